#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# fecha as a FastCGI program under load: one process through nginx
# keeps its memory and serves nginx's kept connections all at once, an
# upstream of several loses no request when one of them dies, and
# HAProxy's kept, multiplexed connections serve request after request.

setup() {
	load helper
	load hosts
	pages="$BATS_TEST_TMPDIR/pages"
}

teardown() {
	[ -n "${BATS_TEST_COMPLETED:-}" ] || show_server_logs
	[ -z "${SERVER_PID:-}" ] || { stop_server TERM; keep_server_logs "scaling-$BATS_TEST_NUMBER"; }
	end_jobs
}

# load_for COUNT: wrk through the server until COUNT requests have been
# answered, in 2-second rounds, 60 at most, failing on any error or any
# status but 200.
load_for() {
	local done=0 rounds=0 report answered
	while [ "$done" -lt "$1" ]; do
		rounds=$((rounds + 1))
		[ "$rounds" -le 60 ] || { echo "$done answered in 60 rounds" >&2; return 1; }
		report=$(wrk -t 2 -c 8 -d 2s "$URL")
		[[ $report != *"Non-2xx"* && $report != *"Socket errors"* ]] || {
			echo "$report" >&2
			return 1
		}
		answered=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' <<<"$report")
		done=$((done + answered))
	done
}

@test "one process answers 100,000 requests through nginx in the memory it had after 10,000" {
	need wrk
	start_server nginx-fastcgi
	pid=$(pgrep -f "$SERVER_DIR/srv/cgi-bin/fecha")
	[ "$(wc -w <<<"$pid")" -eq 1 ]
	load_for 10000
	settled=$(rss_kib "$pid")
	load_for 100000
	now=$(rss_kib "$pid")
	echo "RSS after 10,000 requests: $settled KiB; after 100,000 more: $now KiB" >&2
	(( now * 10 <= settled * 11 ))
	# The same process throughout.
	[ "$(pgrep -f "$SERVER_DIR/srv/cgi-bin/fecha")" = "$pid" ]
}

@test "through nginx's kept-alive pool, one process serves 5,000 requests from 50 clients with no stall, and keeps the pool's connections open" {
	start_server nginx-fastcgi
	pid=$(pgrep -f "$SERVER_DIR/srv/cgi-bin/fecha")
	# A request held behind another connection's would wait for fecha's
	# stall bound (5 s) or longer.
	assert_load_served 5000 50 4
	[ -z "$(server_errors)" ]
	# Once the load is over, nginx's idle connections are still fecha's:
	# its sockets beside the listening one on standard input.
	kept=$(find "/proc/$pid/fd" -lname 'socket:*' | wc -l)
	echo "connections kept open: $((kept - 1))" >&2
	[ "$kept" -gt 1 ]
}

@test "a backend killed in the middle of the load costs no client a request" {
	export FECHA_BACKENDS=3
	start_server nginx-upstream
	mkdir "$pages"
	before=$(date +%s)
	curl -s --parallel --parallel-max 20 --max-time 30 \
		-o "$pages/#1" -w '%{http_code}\n' "$URL?n=[1-5000]" >"$BATS_TEST_TMPDIR/statuses" &
	client=$!
	# Once a fifth of the load is answered.
	until [ "$(wc -l <"$SERVER_DIR/srv/logs/access.log")" -ge 1000 ]; do
		kill -0 "$client"
		sleep 0.05
	done
	kill -KILL "$(cat "$SERVER_DIR/srv/run/backend-2.pid")"
	# ...and before the rest.
	[ "$(wc -l <"$SERVER_DIR/srv/logs/access.log")" -lt 5000 ]
	wait "$client" || true
	after=$(date +%s)

	assert_all_served 5000 "$pages" "$BATS_TEST_TMPDIR/statuses" "$before" "$after"
}

@test "10,000 requests through HAProxy, over backend connections kept open and shared, get no error" {
	need wrk
	export FECHA_BACKENDS=2
	start_server haproxy
	grep -Eq '^[[:space:]]*option keep-conn$' "$SERVER_DIR/srv/fecha.conf"
	grep -Eq '^[[:space:]]*option mpxs-conns$' "$SERVER_DIR/srv/fecha.conf"
	load_for 10000
}
