#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# fecha under a real web server, HOST (one of tools/serve's: a CGI host
# or a FastCGI one), with curl as the client.

setup_file() {
	load helper
	load hosts
	: "${HOST:?HOST must name the web server}"
	start_server "$HOST"
	export RUN_STARTED
	RUN_STARTED=$(date +%s)
}

teardown_file() {
	load helper
	load hosts
	stop_server TERM
	keep_server_logs "$HOST"
}

setup() {
	load helper
	load hosts
	body="$BATS_TEST_TMPDIR/body"
	headers="$BATS_TEST_TMPDIR/headers"
}

teardown() {
	[ -n "${BATS_TEST_COMPLETED:-}" ] || show_server_logs
	# A tracer left running holds fecha no longer.
	[ -z "${tracer:-}" ] || stop_tracing
	# A test that starts a server of its own stops it, pass or fail.
	if [ -n "${own_server:-}" ]; then
		stop_server TERM
		keep_server_logs "$HOST-$own_server"
	fi
	end_jobs
}

# request CURL-ARGS...: fetches the page into $body and $headers, and
# fails unless the status is 200, the content type text/html and the
# body the five page lines dated now.
request() {
	local before after status type
	before=$(date +%s)
	curl -sS --max-time 20 -D "$headers" -o "$body" "$@" "$URL"
	after=$(date +%s)
	# The last status line: a large POST may be answered "100 Continue" first.
	status=$(grep '^HTTP/' "$headers" | tail -n 1 | tr -d '\r')
	[[ $status == "HTTP/1.1 200 OK" ]] || { echo "$* got $status" >&2; return 1; }
	type=$(sed -n 's/^[Cc]ontent-[Tt]ype: *//p' "$headers" | tr -d '\r')
	[ "$type" = text/html ] || { echo "$* got content type '$type'" >&2; return 1; }
	assert_served_page "$body" "$before" "$after"
}

@test "a GET answers 200, text/html and exactly the five page lines" {
	request
}

@test "a query string, a small POST and a long URL get the same page; HEAD gets the status alone" {
	request -G --data-urlencode "nombre=María & co"
	request --data "a=1&b=2"
	request -G --data "q=$(head -c 4000 /dev/zero | tr '\0' x)"

	exec {client}<>"/dev/tcp/127.0.0.1/$PORT"
	printf 'HEAD /cgi-bin/fecha HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&"$client"
	timeout 10 cat <&"$client" >"$out"
	exec {client}<&-
	[[ $(head -n 1 "$out") == $'HTTP/1.1 200 OK\r' ]]
	# Nothing follows the empty line that ends the header, which
	# busybox httpd passes on with the program's own line ends.
	[ -z "$(sed -n '/^\r\{0,1\}$/,$p' "$out" | tr -d '\r\n')" ]
}

@test "a HEAD then a GET on one kept-alive connection get two well-formed answers, twenty times over" {
	python3 "$BATS_TEST_DIRNAME/head-then-get.py" "$PORT" /cgi-bin/fecha 20
}

# post_bodies: each body of a SIZE [ENCODING] line on standard input
# sent 20 times, and the page every time, with no error logged.
post_bodies() {
	local size encoding i failures=0
	while read -r size encoding; do
		head -c "$size" /dev/urandom >"$BATS_TEST_TMPDIR/upload"
		for i in $(seq 20); do
			request --data-binary "@$BATS_TEST_TMPDIR/upload" \
				-H 'Content-Type: application/octet-stream' \
				${encoding:+-H "Transfer-Encoding: $encoding"} ||
				failures=$((failures + 1))
		done
	done
	[ "$failures" -eq 0 ]
	[ -z "$(server_errors)" ]
}

@test "POST bodies of 7 bytes to 2 MB with a length, and a small one chunked, get the page every time" {
	post_bodies <<-'EOF'
		65537
		300000
		2000000
		7 chunked
	EOF
}

# HAProxy gives FastCGI a chunked body only as far as one of its buffers
# (16 KiB) holds it: it must know the length it sends as CONTENT_LENGTH.
# bats test_tags=large-chunked-body
@test "chunked POST bodies of 300 KB and 2 MB get the page every time" {
	post_bodies <<-'EOF'
		300000 chunked
		2000000 chunked
	EOF
}

@test "5,000 requests, 50 at a time, all get a page dated within the run, and the log shows no error" {
	assert_load_served 5000 50 30
	[ -z "$(server_errors)" ]
}

# The processes of fecha under the server: none at rest for a CGI host,
# the long-lived ones for a FastCGI host.
fecha_processes() {
	pgrep -f "$SERVER_DIR/srv/cgi-bin/fecha" | sort || true
}

@test "a client that hangs up mid-request leaves no process behind or gone, and the next request answered" {
	local before
	before=$(fecha_processes)
	# A POST that promises a megabyte and sends a little, then a GET
	# that is gone before its answer is read.
	exec {client}<>"/dev/tcp/127.0.0.1/$PORT"
	printf 'POST /cgi-bin/fecha HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\npartial' >&"$client"
	exec {client}>&-
	exec {client}<>"/dev/tcp/127.0.0.1/$PORT"
	printf 'GET /cgi-bin/fecha HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&"$client"
	exec {client}>&-

	for _ in $(seq 50); do
		[ "$(fecha_processes)" = "$before" ] && break
		sleep 0.1
	done
	[ "$(fecha_processes)" = "$before" ] || {
		echo "fecha's processes were: $before; now:" >&2
		pgrep -af "$SERVER_DIR/srv/cgi-bin/fecha" >&2
		return 1
	}
	request
}

@test "a time zone given to the program as the deployment example says reaches the page" {
	# Far from UTC, and from the zone of any likely build machine.
	own_server=zone
	export FECHA_TZ=Asia/Kathmandu
	start_server "$HOST"
	request
}

# HAProxy's runtime API, on the admin socket tools/serve gives it.
haproxy_command() { # COMMAND
	python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
sys.stdout.write(s.makefile().read())' "$SERVER_DIR/srv/run/haproxy.sock" "$1"
}

hold_haproxy_checks() {
	local servers server said
	# show servers state: a version line, a header, then one line a
	# server, its name fourth.
	servers=$(haproxy_command "show servers state fecha" | awk 'NR > 2 && NF { print $4 }')
	[ -n "$servers" ] || { echo "HAProxy named no server of backend fecha" >&2; return 1; }
	for server in $servers; do
		said=$(haproxy_command "disable health fecha/$server")
		[ -z "${said//$'\n'/}" ] || { echo "HAProxy: disable health fecha/$server: $said" >&2; return 1; }
	done
	# A check already sent is answered before fecha is traced.
	sleep 1.5
}

# bats test_tags=kept-connections
@test "a hundred requests one after another reach fecha on the few connections the server keeps open" {
	need strace
	local pages="$BATS_TEST_TMPDIR/pages" before after accepted
	# fecha under spawn-fcgi, one process or several, its pids kept by serve.
	trace_fecha "$BATS_TEST_TMPDIR/accepted" \
		"$(cat "$SERVER_DIR"/srv/run/fecha.pid "$SERVER_DIR"/srv/run/backend-*.pid 2>/dev/null || true)" \
		-z -e trace=accept4

	mkdir "$pages"
	before=$(date +%s)
	curl -s --max-time 30 -o "$pages/#1" -w '%{http_code}\n' "$URL?n=[1-100]" >"$pages.statuses" || true
	after=$(date +%s)
	stop_tracing
	assert_all_served 100 "$pages" "$pages.statuses" "$before" "$after"

	# One connection a request would be a hundred accepted; a server
	# that keeps them opens one for each of its processes or threads
	# that takes a request, and sends the next request on it again.
	accepted=$(grep -c 'accept4(' "$BATS_TEST_TMPDIR/accepted" || true)
	[ "$accepted" -le 20 ] || { echo "fecha accepted $accepted connections for 100 requests" >&2; return 1; }
}

# A FastCGI answer ends with its END_REQUEST record, whether or not the
# connection closes after it: a fecha frozen (SIGSTOP, a container
# paused) between sending an answer and closing its connection must not
# leave the server holding an answer begun, which it can neither end nor
# send to another backend, and its client waiting.  strace holds every
# fecha process for 10 s as each send returns.
# bats test_tags=fastcgi
@test "an answer that fecha sent before it froze, short of closing its connection, reaches the client at once" {
	need strace
	# HAProxy asks each backend for the page every second: the answer to
	# a check would freeze that fecha before the client's request came.
	# Its checks are held, the servers left up.
	[ "$HOST" != haproxy ] || hold_haproxy_checks
	trace_fecha /dev/null "$(fecha_processes)" -e trace=sendto -e inject=sendto:delay_exit=10s
	local status=0
	request --max-time 3 || status=$?
	stop_tracing
	return "$status"
}
