#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# fecha.exe as a FastCGI program under Wine, started as IIS and Apache's
# mod_fcgid start one: the server end of a named pipe on standard input,
# no standard output or error.  windows-host plays the server: iis keeps
# one connection, made before the start, on a pipe made for overlapped
# calls; fcgid makes a connection per request on a pipe that is not.
# The pages are those of the test-only build on the fixed clock (see
# windows.bats), 09:07:03 on 11 March 2011.

setup() {
	load helper
	load fastcgi
	[ ${#emulator[@]} -gt 0 ] || { echo "FECHA_EMULATOR must name Wine" >&2; return 1; }
	need python3
	export FIXED_CLOCK=1299834423
	host=("${emulator[@]}" "$WINDOWS_HOST")
	cases=$FIXTURES/fastcgi
	dir=$BATS_TEST_TMPDIR
	records get.in request 1 GET keep
	records get-once.in request 1 GET
	records head.in request 1 HEAD keep
	records head-once.in request 1 HEAD
	records post.in request 1 POST keep a=1
	records post-once.in request 1 POST '' a=1
	# The Windows page: the Linux one with every line ended by CR LF.
	sed 's/$/\r/' "$FIXTURES/page-2011-03-11.txt" >"$dir/page.txt"
	records page.out reply 1 page
	records head.out reply 1 head
}

teardown() {
	stop_fastcgi
}

# Records into DIR/NAME, made by fastcgi_records: request ID METHOD
# [keep [BODY]], a kept GET padded to 512 bytes (padded ID), or reply ID
# page|head (the Windows page or its header).
records() { # NAME KIND ARG...
	python3 - "$dir/$1" "${@:2}" <<-'EOF'
		import os, sys
		sys.path.insert(0, os.environ["FECHA_SOURCE_DIR"] + "/tests")
		from fastcgi_records import STDIN, record, reply, request
		name, kind, request_id, *rest = sys.argv[1:]
		if kind == "padded":
		    data = request(int(request_id))[:-8]
		    data += record(STDIN, int(request_id), padding=512 - 8 - len(data))
		elif kind == "request":
		    method, keep, body = (rest + ["", ""])[:3]
		    data = request(int(request_id), method.encode(), keep == "keep", body.encode())
		else:
		    page = open(name.rsplit("/", 1)[0] + "/page.txt", "rb").read()
		    head = page[:page.index(b"\r\n\r\n") + 4]
		    data = reply(int(request_id), page if rest[0] == "page" else head)
		open(name, "wb").write(data)
	EOF
}

# The harness in STYLE, serving the test-only fecha.exe, its steps in
# the test's directory.
serve() { # STYLE STEP...
	local style=$1
	shift
	(cd "$dir" && timeout 120 "${host[@]}" "$style" "$FECHA_FIXED_CLOCK" "$@")
}

@test "over IIS's kept connection and mod_fcgid's one per request, a GET, a HEAD and a body get the Windows page's exact records" {
	serve iis send get.in answer iis-get 1 send head.in answer iis-head 1 send post.in answer iis-post 1
	serve fcgid send get-once.in closed fcgid-get send head-once.in closed fcgid-head \
		send post-once.in closed fcgid-post
	for style in iis fcgid; do
		cmp "$dir/page.out" "$dir/$style-get"
		cmp "$dir/head.out" "$dir/$style-head"
		cmp "$dir/page.out" "$dir/$style-post"
	done
	# 156 bytes of page, 27 of header, as fecha.exe writes them as CGI.
	[ "$(od -An -tu1 -j5 -N1 "$dir/page.out" | tr -d ' ')" -eq 156 ]
	[ "$(od -An -tu1 -j5 -N1 "$dir/head.out" | tr -d ' ')" -eq 27 ]
}

@test "thousands of requests on IIS's one connection, and hundreds of connections under mod_fcgid, each get the page" {
	serve iis repeat 3000 get.in iis-page
	cmp "$dir/page.out" "$dir/iis-page"
	serve fcgid repeat 300 get-once.in fcgid-page
	cmp "$dir/page.out" "$dir/fcgid-page"
}

@test "four fecha.exe at once, each on the pipe of its own server, answer every request" {
	pids=()
	for n in 1 2 3 4; do
		style=iis
		(( n % 2 )) || style=fcgid
		request=get.in
		[ "$style" = iis ] || request=get-once.in
		serve "$style" repeat 200 "$request" "page-$n" shutdown exits 30000 >"$dir/status-$n" &
		pids+=($!)
	done
	for pid in "${pids[@]}"; do
		wait "$pid"
	done
	for n in 1 2 3 4; do
		cmp "$dir/page.out" "$dir/page-$n"
		[ "$(cat "$dir/status-$n")" = "exit 0" ]
	done
}

@test "the shutdown event at rest ends fecha.exe with 0 at once, on either kind of pipe, connected or not" {
	# Well inside the 10 s a request in progress would have.
	run -0 serve iis shutdown exits 5000
	[ "$output" = "exit 0" ]
	run -0 serve iis send get.in answer iis-page 1 shutdown exits 5000
	[ "$output" = "exit 0" ]
	run -0 serve fcgid shutdown exits 5000
	[ "$output" = "exit 0" ]
	run -0 serve fcgid send get-once.in closed fcgid-page shutdown exits 5000
	[ "$output" = "exit 0" ]
	cmp "$dir/page.out" "$dir/iis-page"
	cmp "$dir/page.out" "$dir/fcgid-page"
}

@test "the shutdown event in the middle of a request lets it be answered, then fecha.exe exits 0, on either kind of pipe" {
	for style in iis fcgid; do
		request=get.in
		[ "$style" = iis ] || request=get-once.in
		# The request but for its last record, the empty STDIN.
		head -c -8 "$dir/$request" >"$dir/first"
		tail -c 8 "$dir/$request" >"$dir/last"
		run -0 serve "$style" send first sleep 500 shutdown sleep 1000 send last answer "$style-page" 1 \
			exits 5000
		[ "$output" = "exit 0" ]
		cmp "$dir/page.out" "$dir/$style-page"
	done
}

@test "with _FCGI_MUTEX_, fecha.exe takes a connection only while it holds the server's mutex" {
	for style in iis fcgid; do
		serve "$style+mutex" send get-once.in silent 1500 release closed "$style-page" \
			send get-once.in closed "$style-next"
		cmp "$dir/page.out" "$dir/$style-page"
		cmp "$dir/page.out" "$dir/$style-next"
	done
}

@test "a server that closes its end in the middle of a request is let go, and the next connection answered" {
	head -c 30 "$dir/get.in" >"$dir/first"
	for style in iis fcgid; do
		serve "$style" send first hang-up send get-once.in closed "$style-page"
		cmp "$dir/page.out" "$dir/$style-page"
	done
}

@test "a record that stalls, a request that stops, answers nobody reads, a last one unread at the close: each connection closed after the protocol's 5 s, said through OutputDebugString, and the next answered" {
	head -c 4 "$dir/get.in" >"$dir/half-header"
	head -c -16 "$dir/get.in" >"$dir/no-params-end"
	# Whole records in every read of fecha's (16 KiB), so that it waits
	# only to send.
	records get-512.in padded 1
	for _ in $(seq 2000); do cat "$dir/get-512.in"; done >"$dir/unread"
	# style, what it sends, how long it reads nothing after, the log's cause
	while read -r style sent unread cause; do
		WINEDEBUG=-all,+debugstr serve "$style" send "$sent" sleep "$unread" closed got send get-once.in closed page \
			2>"$err"
		cmp "$dir/page.out" "$dir/page"
		grep -E "OutputDebugStringA \"fecha: closed a FastCGI connection from pid [0-9]+: $cause\\\\n\"$" "$err"
	done <<-'EOF'
		iis half-header 0 no byte for 5 s in the middle of a record's header
		fcgid half-header 0 no byte for 5 s in the middle of a record's header
		iis no-params-end 0 no record for 5 s with 1 request in progress
		fcgid unread 8000 none of its [0-9]+ bytes of answers read for 5 s
		fcgid get-once.in 8000 its last answer not read for 5 s
	EOF
}

@test "IIS's connection, made before any request, is kept past the 5 s a connection that sends nothing has" {
	serve iis sleep 6500 send get.in answer page 1
	cmp "$dir/page.out" "$dir/page"
}

@test "on either kind of pipe, fecha.exe spends no CPU while it waits: for a connection, between requests, in a request" {
	head -c 40 "$dir/get.in" >"$dir/part"
	run -0 serve iis send get.in answer page 1 idle 2000 send part idle 2000
	run -0 serve fcgid idle 2000 send part idle 2000
}

# The Linux responder's answer to a fixture, in fecha.exe's: the page in
# CR LF, and the one connection a pipe has as FCGI_MAX_CONNS.
windows_answer() { # NAME.out WINDOWS.out
	python3 - "$1" "$2" <<-'EOF'
		import os, sys
		sys.path.insert(0, os.environ["FECHA_SOURCE_DIR"] + "/tests")
		from fastcgi_records import GET_VALUES_RESULT, STDOUT, check_records, record
		linux = check_records(open(sys.argv[1], "rb").read())
		out = b""
		for kind, request_id, content in linux:
		    if kind == STDOUT:
		        content = content.replace(b"\n", b"\r\n")
		    elif kind == GET_VALUES_RESULT:
		        content = content.replace(b"\x0e\x04FCGI_MAX_CONNS1016", b"\x0e\x01FCGI_MAX_CONNS1")
		    out += record(kind, request_id, content)
		open(sys.argv[2], "wb").write(out)
	EOF
}

@test "each hostile fixture over IIS's pipe gets the Linux responder's answer in Windows bytes, or closes its connection, and the next is answered" {
	while read -r name then; do
		windows_answer "$cases/$name.out" "$dir/$name.expected"
		if [ "$then" = closed ]; then
			serve iis send "$cases/$name.in" closed "$name.got" send get-once.in closed "$name.next"
		else
			serve iis send "$cases/$name.in" bytes "$name.got" "$(wc -c <"$dir/$name.expected")" \
				send get-once.in closed "$name.next"
		fi
		cmp "$dir/$name.expected" "$dir/$name.got"
		cmp "$dir/page.out" "$dir/$name.next"
	done <<-'EOF'
		get-values-mpxs-4 kept
		get-values-mpxs-3855 kept
		get-values-all kept
		params-name-7ffffffe closed
		params-name-7fffffff closed
		params-name-512mib closed
		unknown-type kept
		pipelined kept
		multiplexed kept
		head-nul kept
		role-authorizer closed
		role-filter kept
		role-unknown kept
		bad-version closed
		begin-too-long closed
	EOF
}

@test "standard output there, fecha.exe is a CGI program whatever its input: a console, NUL, a file, an anonymous pipe, a named pipe's server end" {
	for input in console nul file anonymous named; do
		(cd "$dir" && "${host[@]}" cgi "$FECHA_FIXED_CLOCK" "$input" "cgi-$input") >"$dir/status"
		[ "$(cat "$dir/status")" = "exit 0" ]
		cmp "$dir/page.txt" "$dir/cgi-$input"
	done
}

# fecha.exe on the fixed clock listening on TCP at ADDRESS, as nginx
# for Windows reaches one; its log (standard error) in $log.
listen_on() { # ADDRESS [VARIABLE=VALUE...]
	address=$1
	shift
	start_listening env FECHA_LISTEN="$address" "$@" "${emulator[@]}" "$FECHA_FIXED_CLOCK"
}

# A Linux client at ADDRESS: KEPT requests of each file on one kept
# connection, then FRESH on a connection each, every answer compared
# with the file's expected records, byte for byte.
tcp_client() { # ADDRESS KEPT FRESH
	python3 - "$@" "$dir" <<-'EOF'
		import os, sys
		sys.path.insert(0, os.environ["FECHA_SOURCE_DIR"] + "/tests")
		from fastcgi_records import connect
		address, kept, fresh, dir = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
		def read(name):
		    return open(os.path.join(dir, name), "rb").read()
		def cases(once):
		    return [(read(method + once + ".in"), read(answer)) for method, answer in
		            (("get", "page.out"), ("head", "head.out"), ("post", "page.out"))]
		def exchange(connection, sent, expected):
		    connection.settimeout(30)
		    connection.sendall(sent)
		    got = b""
		    while len(got) < len(expected) and (piece := connection.recv(65536)):
		        got += piece
		    if got != expected:
		        sys.exit(f"{got!r}, not {expected!r}")
		kept_connection = connect(address)
		for _ in range(kept):
		    for sent, expected in cases(""):
		        exchange(kept_connection, sent, expected)
		for _ in range(fresh):
		    for sent, expected in cases("-once"):
		        connection = connect(address)
		        exchange(connection, sent, expected)
		        if connection.recv(1):
		            sys.exit("more after the answer")
		        connection.close()
	EOF
}

@test "over TCP, on IPv4 and IPv6, a Linux client gets the Windows page's exact records on kept and fresh connections, and Ctrl-C ends fecha.exe with 0" {
	for host in 127.0.0.1 '[::1]'; do
		listen_on "$host:$(free_port "${host//[][]/}")"
		# The log's lines end in CR LF, as Windows writes text.
		tr -d '\r' <"$log" | grep -F ": listening on $address (pid "
		tcp_client "$address" 500 50
		kill -INT "$fastcgi_pid"
		exited_with 0
	done
}

@test "Ctrl-C in the middle of a request over TCP lets it be answered, then fecha.exe exits 0" {
	listen_on "127.0.0.1:$(free_port)"
	python3 - "$address" "$fastcgi_pid" "$dir" <<-'EOF'
		import os, signal, sys, time
		sys.path.insert(0, os.environ["FECHA_SOURCE_DIR"] + "/tests")
		from fastcgi_records import connect
		address, pid, dir = sys.argv[1], int(sys.argv[2]), sys.argv[3]
		sent = open(os.path.join(dir, "get-once.in"), "rb").read()
		expected = open(os.path.join(dir, "page.out"), "rb").read()
		connection = connect(address)
		connection.settimeout(30)
		connection.sendall(sent[:-8])
		time.sleep(0.5)
		os.kill(pid, signal.SIGINT)
		time.sleep(1)
		connection.sendall(sent[-8:])
		got = b""
		while piece := connection.recv(65536):
		    got += piece
		if got != expected:
		    sys.exit(f"{got!r}, not {expected!r}")
	EOF
	exited_with 0
}

@test "over TCP, FCGI_WEB_SERVER_ADDRS turns away a peer it does not list, and a list or an address that cannot be read is refused at start" {
	listen_on "127.0.0.1:$(free_port)" FCGI_WEB_SERVER_ADDRS=127.0.0.2,::1
	run python3 "$BATS_TEST_DIRNAME/fastcgi-peer.py" ask "$address"
	[ "$status" -ne 0 ]
	grep -q "^fecha: refused a connection from 127.0.0.1, which FCGI_WEB_SERVER_ADDRS does not list" "$log"
	kill -INT "$fastcgi_pid"
	exited_with 0

	while read -r listen list said; do
		run -1 env FECHA_LISTEN="$listen" FCGI_WEB_SERVER_ADDRS="$list" "${emulator[@]}" "$FECHA_FIXED_CLOCK"
		[[ $output == *"$said"* ]]
	done <<-'EOF'
		127.0.0.1:0x 127.0.0.1 FECHA_LISTEN: '127.0.0.1:0x' is no address
		/tmp/fecha.socket 127.0.0.1 fecha.exe listens on TCP only
		127.0.0.1:9 10.0.0.0/33 FCGI_WEB_SERVER_ADDRS:
	EOF
}
