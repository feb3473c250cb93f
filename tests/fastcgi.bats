#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# fecha as a FastCGI program, as spawn-fcgi starts it (with its listening
# socket on standard input), and libfcgi's cgi-fcgi or the tests' own
# peer (fastcgi-peer.py) as the web server.

setup() {
	load helper
	load fastcgi
	need cgi-fcgi
	peer=("$(command -v python3)" "$BATS_TEST_DIRNAME/fastcgi-peer.py")
}

teardown() {
	stop_fastcgi
	end_jobs
}

# One request, with the CGI variables the caller sets.
ask() {
	REQUEST_METHOD=${REQUEST_METHOD:-GET} SCRIPT_NAME=/cgi-bin/fecha \
		cgi-fcgi -bind -connect "$socket"
}

@test "one process answers request after request with the CGI response, HEAD with the header block alone" {
	need_faketime
	FAKETIME_FMT=%s FAKETIME=1299834423 start_fastcgi "${fecha_on_fake_clock[@]}"
	for _ in 1 2 3; do
		ask >"$out"
		cmp "$FIXTURES/page-2011-03-11.txt" "$out"
	done
	REQUEST_METHOD=HEAD ask >"$out"
	head -n 2 "$FIXTURES/page-2011-03-11.txt" | cmp - "$out"
	# A body of 2 MB is taken and dropped, and the next request served.
	head -c 2000000 /dev/urandom >"$BATS_TEST_TMPDIR/body"
	REQUEST_METHOD=POST CONTENT_LENGTH=2000000 ask <"$BATS_TEST_TMPDIR/body" >"$out"
	cmp "$FIXTURES/page-2011-03-11.txt" "$out"
	ask >"$out"
	cmp "$FIXTURES/page-2011-03-11.txt" "$out"
	kill -0 "$fastcgi_pid"
}

@test "a clock fault gives that request the 500 page and one line on standard error, and the next is served" {
	need_faketime
	# faketime reads the clock, standing still, from the file at every call.
	echo "1969-12-31 23:59:59" >"$BATS_TEST_TMPDIR/clock"
	FAKETIME_TIMESTAMP_FILE=$BATS_TEST_TMPDIR/clock FAKETIME_NO_CACHE=1 \
		start_fastcgi "${fecha_on_fake_clock[@]}"
	ask >"$out"
	cmp "$FIXTURES/page-no-clock.txt" "$out"
	echo "2011-03-11 09:07:03" >"$BATS_TEST_TMPDIR/clock"
	ask >"$out"
	cmp "$FIXTURES/page-2011-03-11.txt" "$out"
	[ "$(cat "$log")" = "fecha: cannot read the clock" ]
}

@test "SIGTERM and SIGUSR1 let the request in progress finish, then fecha exits 0" {
	for signal in TERM USR1; do
		rm -f "$socket"
		start_fastcgi "${fecha[@]}"
		mkfifo "$BATS_TEST_TMPDIR/body-$signal"
		REQUEST_METHOD=POST CONTENT_LENGTH=10 ask <"$BATS_TEST_TMPDIR/body-$signal" >"$out" &
		client=$!
		exec {body}>"$BATS_TEST_TMPDIR/body-$signal"
		printf 12345 >&"$body"
		# The request is in progress once fecha holds its connection, a
		# socket beside the listening one.
		for _ in $(seq 100); do
			[ "$(find "/proc/$fastcgi_pid/fd" -lname 'socket:*' | wc -l)" -ge 2 ] && break
			sleep 0.05
		done
		sleep 0.2
		kill -"$signal" "$fastcgi_pid"
		sleep 0.5
		kill -0 "$fastcgi_pid"
		printf 67890 >&"$body"
		exec {body}>&-
		wait "$client"
		[ "$(wc -c <"$out")" -eq 149 ]
		status=0
		wait "$fastcgi_pid" || status=$?
		fastcgi_pid=
		[ "$status" -eq 0 ] || { echo "SIG$signal: exit $status" >&2; return 1; }
	done
}

# bats test_tags=descriptors
@test "when its listening socket is shut down, fecha ends its loop and exits 0, having opened nothing else" {
	need python3
	python3 - "$FECHA" "$socket" 3>&- <<-'EOF'
		import os, socket, subprocess, sys, time
		fecha, path = sys.argv[1], sys.argv[2]
		listener = socket.socket(socket.AF_UNIX)
		listener.bind(path)
		listener.listen(8)
		program = subprocess.Popen([fecha], stdin=listener.fileno())
		for _ in range(3):
		    page = subprocess.run(["cgi-fcgi", "-bind", "-connect", path],
		                          env={"REQUEST_METHOD": "GET"}, capture_output=True).stdout
		    assert len(page) == 149, page
		# Between requests: the socket, the standard streams, the
		# descriptor that waits on them and the one a signal wakes it
		# by, nothing more.
		descriptors = sorted(int(fd) for fd in os.listdir(f"/proc/{program.pid}/fd"))
		assert descriptors == [0, 1, 2, 3, 4], descriptors
		kinds = [os.readlink(f"/proc/{program.pid}/fd/{fd}") for fd in (3, 4)]
		assert kinds == ["anon_inode:[eventpoll]", "anon_inode:[eventfd]"], kinds
		listener.shutdown(socket.SHUT_RDWR)
		assert program.wait(timeout=5) == 0, program.returncode
	EOF
}

# bats test_tags=descriptors
@test "a connection fecha cannot take, with no descriptor free, leaves it listening, and the request is served once one is" {
	need prlimit
	# Descriptors 0 to 2 and fecha's own two, and no more: accept
	# fails with EMFILE.
	spawn-fcgi -n -s "$socket" -- "$(command -v prlimit)" --nofile=5:64 "$FECHA" \
		</dev/null >"$log" 2>&1 3>&- 4>&- &
	fastcgi_pid=$!
	for _ in $(seq 50); do
		[ -S "$socket" ] && break
		sleep 0.1
	done
	ask >"$out" &
	client=$!
	sleep 1
	kill -0 "$fastcgi_pid"
	[ ! -s "$out" ]
	prlimit --pid "$fastcgi_pid" --nofile=64:64
	wait "$client"
	[ "$(wc -c <"$out")" -eq 149 ]
	ask >"$out"
	[ "$(wc -c <"$out")" -eq 149 ]
}

@test "FCGI_WEB_SERVER_ADDRS lets in the IPv4, IPv6 and IPv4-mapped peers it lists, or whose subnet it lists, with spaces after commas, and no other" {
	need python3
	local port
	# The listening address, the list, the address connected to and
	# from, and the page, or the refusal with the peer as fecha saw it.
	while IFS='|' read -r listener allowed to from answer; do
		port=$(free_port "$listener")
		listen=(-a "$listener" -p "$port")
		FCGI_WEB_SERVER_ADDRS=$allowed start_fastcgi "${fecha[@]}"
		if [ "$answer" = page ]; then
			"${peer[@]}" ask "[$to]:$port" "$from" >"$out"
			[ "$(wc -c <"$out")" -eq 149 ]
			[ ! -s "$log" ]
		else
			run -1 "${peer[@]}" ask "[$to]:$port" "$from"
			[ "$output" = "closed unanswered" ]
			[ "$(cat "$log")" = "fecha: refused a connection from ${answer#refused }, which FCGI_WEB_SERVER_ADDRS does not list" ]
		fi
		kill -TERM "$fastcgi_pid"
		exited_with 0
	done <<-'EOF'
		127.0.0.1|127.0.0.2|127.0.0.1|127.0.0.1|refused 127.0.0.1
		127.0.0.1|127.0.0.1|127.0.0.1|127.0.0.2|refused 127.0.0.2
		127.0.0.1|::1|127.0.0.1|127.0.0.1|refused 127.0.0.1
		127.0.0.1|127.0.0.2, 127.0.0.1|127.0.0.1|127.0.0.1|page
		127.0.0.1|::ffff:127.0.0.1|127.0.0.1|127.0.0.1|page
		127.0.0.1||127.0.0.1|127.0.0.2|page
		::1|::2|::1|::1|refused ::1
		::1|127.0.0.1|::1|::1|refused ::1
		::1|127.0.0.1,  ::1|::1|::1|page
		::ffff:127.0.0.1|127.0.0.1|127.0.0.1|127.0.0.1|page
		::ffff:127.0.0.1|::ffff:127.0.0.1|127.0.0.1|127.0.0.1|page
		::ffff:127.0.0.1|::1, 127.0.0.2|127.0.0.1|127.0.0.1|refused ::ffff:127.0.0.1
		127.0.0.1|127.0.0.0/8|127.0.0.1|127.0.0.2|page
		127.0.0.1|127.0.0.0/31|127.0.0.1|127.0.0.2|refused 127.0.0.2
		127.0.0.1|127.0.0.2/31|127.0.0.1|127.0.0.3|page
		127.0.0.1|127.0.0.128/25|127.0.0.1|127.0.0.127|refused 127.0.0.127
		127.0.0.1|127.0.0.1/32|127.0.0.1|127.0.0.1|page
		127.0.0.1|10.0.0.0/8, 0.0.0.0/0|127.0.0.1|127.0.0.9|page
		::1|::/127|::1|::1|page
		::1|::2/127|::1|::1|refused ::1
		::1|fd00::/8, ::1/128|::1|::1|page
		::1|fd00::/8|::1|::1|refused ::1
		::ffff:127.0.0.1|127.0.0.0/8|127.0.0.1|127.0.0.9|page
		::ffff:127.0.0.1|::ffff:127.0.0.0/104|127.0.0.1|127.0.0.9|page
		::ffff:127.0.0.1|::ffff:127.0.0.0/126|127.0.0.1|127.0.0.9|refused ::ffff:127.0.0.9
	EOF
}

@test "FCGI_WEB_SERVER_ADDRS with an entry that is no address or subnet: fecha refuses to start, and says which" {
	local not_an_address="is not an IPv4 or IPv6 address or subnet; give addresses or subnets separated by commas, such as 127.0.0.1, ::1, 10.0.0.0/8"
	while IFS='|' read -r allowed entry problem; do
		rm -f "$socket"
		run -1 env FCGI_WEB_SERVER_ADDRS="$allowed" timeout 10 spawn-fcgi -n -s "$socket" -- "${fecha[@]}" </dev/null 3>&- 4>&-
		[ "$output" = "fecha: FCGI_WEB_SERVER_ADDRS: '$entry'${problem:- $not_an_address}" ]
	done <<-'EOF'
		localhost|localhost|
		127.0.0.1, localhost|localhost|
		127.0.0.1,,::1||
		127.0.0.1, ||
		127.0.0.1;::1|127.0.0.1;::1|
		[::1]|[::1]|
		10.0.0.0/33|10.0.0.0/33|: an IPv4 subnet's prefix length is 0 to 32
		10.0.0.0/|10.0.0.0/|: an IPv4 subnet's prefix length is 0 to 32
		10.0.0.0/8/8|10.0.0.0/8/8|: an IPv4 subnet's prefix length is 0 to 32
		10.0.0.0/-1|10.0.0.0/-1|: an IPv4 subnet's prefix length is 0 to 32
		10.0.0.0/0x8|10.0.0.0/0x8|: an IPv4 subnet's prefix length is 0 to 32
		fd00::/129|fd00::/129|: an IPv6 subnet's prefix length is 0 to 128
		fd00::/ 8|fd00::/ 8|: an IPv6 subnet's prefix length is 0 to 128
		10.0.0/8|10.0.0/8|
		/8|/8|
	EOF
}

# bats test_tags=system-calls
@test "run as a CGI program, fecha makes one system call for FastCGI: the check for a listening socket" {
	need strace
	# A zone given as a rule and output to a file: the same calls on
	# every machine like this one.
	TZ=UTC0 strace -qq -o "$BATS_TEST_TMPDIR/calls" "$FECHA" >"$out" </dev/null 3>&-
	# From the program's first call of its own to its exit: the CGI
	# run's calls, one check for FastCGI among them.
	diff - <(sed -n '/^rt_sigaction(SIGPIPE/,$s/(.*//p' "$BATS_TEST_TMPDIR/calls") <<-'EOF'
		rt_sigaction
		getsockopt
		openat
		newfstatat
		write
		write
		write
		write
		write
		write
		exit_group
	EOF
	grep -q '^getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN' "$BATS_TEST_TMPDIR/calls"
}
