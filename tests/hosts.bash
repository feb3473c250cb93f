# SPDX-License-Identifier: ISC
# Loaded by the tests that run fecha under a web server through
# tools/serve: the server runs in a session of its own, on 127.0.0.1 at
# a free port, from a scratch directory that Apache's www-data can read,
# and is stopped, pass or fail, with its logs kept under the build tree.

# start_server HOST: sets SERVER_PID (its process group), PORT, URL
# and SERVER_DIR.  The server takes the system's time zone.
start_server() {
	need curl
	need python3
	SERVER_DIR=$(mktemp -d "${TMPDIR:-/tmp}/fecha-$1.XXXXXX")
	chmod 755 "$SERVER_DIR"
	PORT=$(free_port)
	URL="http://127.0.0.1:$PORT/cgi-bin/fecha"
	PORT=$PORT setsid env -u TZ --default-signal=INT,TERM \
		${FECHA_TZ:+FECHA_TZ="$FECHA_TZ"} \
		"$FECHA_SOURCE_DIR/tools/serve" "$1" "$FECHA" "$SERVER_DIR/srv" \
		</dev/null >"$SERVER_DIR/serve.log" 2>&1 3>&- &
	SERVER_PID=$!
	export SERVER_PID PORT URL SERVER_DIR

	for _ in $(seq 100); do
		curl -s -o /dev/null "$URL" && return 0
		kill -0 "$SERVER_PID" 2>/dev/null || break
		sleep 0.1
	done
	echo "$1 did not start listening on port $PORT" >&2
	show_server_logs
	return 1
}

# Stops the whole process group and waits, ten seconds at most, until
# none of it is left.
stop_server() {
	local signal=${1:-TERM}
	kill -"$signal" -- "-$SERVER_PID" 2>/dev/null || true
	for _ in $(seq 100); do
		pgrep -g "$SERVER_PID" >/dev/null || return 0
		sleep 0.1
	done
	echo "still running after SIG$signal:" >&2
	pgrep -a -g "$SERVER_PID" >&2
	kill -KILL -- "-$SERVER_PID" 2>/dev/null || true
	return 1
}

keep_server_logs() { # NAME
	local kept="$FECHA_BUILD_DIR/tests/logs/$1"
	rm -rf "$kept"
	mkdir -p "$kept"
	cp -r "$SERVER_DIR/serve.log" "$SERVER_DIR/srv/logs/." "$kept/" 2>/dev/null || true
	rm -rf "$SERVER_DIR"
}

show_server_logs() {
	local log
	for log in "$SERVER_DIR/serve.log" "$SERVER_DIR"/srv/logs/*; do
		[ -f "$log" ] || continue
		echo "--- $log" >&2
		tail -n 20 "$log" >&2
	done
}

# Lines of the server's error log that report a fault, not a start,
# a stop or a request body buffered to disk.
server_errors() {
	grep -hvE 'server (started|stopped)|:notice\]|^\[NOTICE\]|^\[INFO\]|^starting new worker|is ready to serve requests|a client request body is buffered' \
		"$SERVER_DIR"/srv/logs/error.log "$SERVER_DIR"/srv/logs/fcgiwrap.log \
		2>/dev/null || true
}

# Fails unless BODY-FILE is the five page lines, dated between BEFORE
# and AFTER in the zone the server's program has: FECHA_TZ where the
# server was given one, the system's otherwise.  Its own returns, since
# callers may test it with ||, which turns off -e.
assert_served_page() { # BODY-FILE BEFORE AFTER
	local text
	text=$(date_text_of "$1")
	assert_page_for --body "$text" "$1" || return 1
	(
		if [ -n "${FECHA_TZ:-}" ]; then TZ=$FECHA_TZ; else unset TZ; fi
		dated_within "$2" "$3" "$text"
	)
}

# Sends COUNT requests for the page, PARALLEL at a time, each given
# SECONDS at most, and fails unless every one got the page dated within
# the run.
assert_load_served() { # COUNT PARALLEL SECONDS
	local pages="$BATS_TEST_TMPDIR/load" before after
	mkdir "$pages"
	before=$(date +%s)
	curl -s --parallel --parallel-max "$2" --max-time "$3" \
		-o "$pages/#1" -w '%{http_code}\n' "$URL?n=[1-$1]" >"$pages.statuses" || true
	after=$(date +%s)
	assert_all_served "$1" "$pages" "$pages.statuses" "$before" "$after"
}

# Fails unless COUNT requests were answered 200 (one status a line in
# STATUSES) with bodies in PAGES that are each the page, dated between
# BEFORE and AFTER in the system's zone.
assert_all_served() { # COUNT PAGES STATUSES BEFORE AFTER
	local blank text
	[ "$(sort -u "$3")" = 200 ] || { echo "statuses: $(sort "$3" | uniq -c)" >&2; return 1; }
	[ "$(wc -l <"$3")" -eq "$1" ] || return 1
	# Every body is the page once its date is blanked out...
	[ "$(find "$2" -type f | wc -l)" -eq "$1" ] || return 1
	blank=$(expected_page "" | tail -n +3)
	sed -s 's/^\(<p>Fecha y Hora actuales:\).*/\1/' "$2"/* |
		cmp - <(for _ in $(seq "$1"); do printf '%s\n' "$blank"; done) || return 1
	# ...and every date is well formed and within the run.
	sed -sn 's/^<p>Fecha y Hora actuales://p' "$2"/* | sort -u >"$2.dates"
	while read -r text; do
		(unset TZ && dated_within "$4" "$5" "$text") || return 1
	done <"$2.dates"
}
