#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# fecha-probe [ADDRESS], as an orchestrator runs it: 0 for a fecha that
# answers with the page, 1 and the reason, within its bound, for one
# that does not, or for no fecha at all.

setup() {
	load helper
	load fastcgi
	: "${FECHA_PROBE:?FECHA_PROBE must name the built fecha-probe}"
	need python3
}

teardown() {
	stop_fastcgi
	end_jobs
}

probe() { # ADDRESS...
	run_on_target "$FECHA_PROBE" "$@"
}

@test "a fecha that answers passes, on TCP over IPv4 and IPv6 and on a Unix socket, and says nothing" {
	local port
	port=$(free_port 127.0.0.1)
	for address in "127.0.0.1:$port" "[::1]:$port" "$socket"; do
		start_listening env FECHA_LISTEN="$address" "${fecha[@]}"
		run -0 --separate-stderr probe "$address"
		[ -z "$output" ] && [ -z "$stderr" ]
		stop_fastcgi
	done
	# fecha as spawn-fcgi starts it, in a zone east of UTC.
	TZ=Asia/Kathmandu start_fastcgi "${fecha[@]}"
	run -0 probe "$socket"
}

@test "without an address, the probe asks the fecha of its FECHA_LISTEN, on the loopback when fecha listens on every address" {
	local port
	port=$(free_port 127.0.0.1)
	for address in "0.0.0.0:$port" "[::]:$port" "$socket"; do
		start_listening env FECHA_LISTEN="$address" "${fecha[@]}"
		FECHA_LISTEN=$address run -0 --separate-stderr probe
		[ -z "$output" ] && [ -z "$stderr" ]
		stop_fastcgi
	done
	FECHA_LISTEN=0.0.0.0:$port run -1 probe
	[ "$output" = "fecha-probe: 127.0.0.1:$port: cannot connect: Connection refused" ]
	FECHA_LISTEN=localhost:$port run -1 probe
	[ "${output%%\'*}" = "fecha-probe: FECHA_LISTEN: " ]
}

@test "a stopped fecha fails the probe within its bound of 2 s, though the kernel still takes the connection" {
	local port started
	port=$(free_port 127.0.0.1)
	start_listening env FECHA_LISTEN="127.0.0.1:$port" "${fecha[@]}"
	kill -STOP "$fastcgi_pid"
	started=$(date +%s%N)
	run -1 probe "127.0.0.1:$port"
	[ "$output" = "fecha-probe: 127.0.0.1:$port: no answer within 2 s" ]
	# 2 s, and some room on a machine others share.
	(( $(date +%s%N) - started < 3500000000 ))
	(( $(date +%s%N) - started >= 1900000000 ))
}

@test "no fecha at the address: a closed port, a Unix socket path with no listener, fail the probe at once" {
	local port
	port=$(free_port 127.0.0.1)
	run -1 probe "127.0.0.1:$port"
	[ "$output" = "fecha-probe: 127.0.0.1:$port: cannot connect: Connection refused" ]
	run -1 probe "$socket"
	[ "$output" = "fecha-probe: $socket: cannot connect: No such file or directory" ]
}

@test "a Unix socket whose listener's queue is full fails the probe at once, and says so" {
	# A listener that accepts nothing, its queue filled.
	python3 - "$socket" >"$BATS_TEST_TMPDIR/full" 3>&- <<-'EOF' &
		import socket, sys, time
		listener = socket.socket(socket.AF_UNIX)
		listener.bind(sys.argv[1])
		listener.listen(0)
		waiting = []
		while True:
		    waiting.append(socket.socket(socket.AF_UNIX))
		    waiting[-1].setblocking(False)
		    try:
		        waiting[-1].connect(sys.argv[1])
		    except BlockingIOError:
		        break
		print("full", flush=True)
		time.sleep(60)
	EOF
	impostor=$!
	for _ in $(seq 50); do [ -s "$BATS_TEST_TMPDIR/full" ] && break; sleep 0.1; done
	run -1 probe "$socket"
	[ "$output" = "fecha-probe: $socket: cannot connect: the listener's queue is full" ]
}

# A peer on a free port that answers each connection's first bytes with
# BYTES (a Python bytes expression), possibly none, and closes it; it
# is stopped in the teardown.  Sets port.
impostor() { # BYTES
	port=$(free_port 127.0.0.1)
	python3 -c 'import socket, sys, time
bytes, port = eval(sys.argv[1]), int(sys.argv[2])
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port)); s.listen(8)
while True:
    c, _ = s.accept()
    c.recv(65536)
    c.sendall(bytes)
    c.close()' "$1" "$port" 3>&- &
	impostor=$!
	for _ in $(seq 50); do
		[ -n "$(ss -Hltn "sport = :$port")" ] && return 0
		sleep 0.1
	done
	return 1
}

@test "something else at the address fails the probe, each with its reason" {
	# What the impostor sends, and the reason.
	while IFS='|' read -r bytes reason; do
		impostor "$bytes"
		run -1 probe "127.0.0.1:$port"
		[ "$output" = "fecha-probe: 127.0.0.1:$port: $reason" ] || { echo "$bytes: $output" >&2; return 1; }
		kill "$impostor"
		wait "$impostor" || true
		impostor=
	done <<-'EOF'
		b""|closed unanswered
		b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"|the answer is not FastCGI
		b"\x01\x06\x00\x01\x00\x10\x00"|closed before the end of the answer
		b"\x01\x06\x00\x02\x00\x00\x00\x00"|the answer is not FastCGI
		b"\x01\x03\x00\x01\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"|the answer is not the page
		b"\x01\x03\x00\x01\x00\x08\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00"|the request was not completed
		b"\x01\x06\x00\x01\x00\x05\x03\x00hello\x00\x00\x00\x01\x03\x00\x01\x00\x08\x00\x00" + bytes(8)|the answer is not the page
		(b"\x01\x06\x00\x01\xff\xf8\x00\x00" + bytes(65528)) * 2|the answer is longer than the page
	EOF
}

@test "a fecha that answers with the page of a clock fault, with no date, fails the probe" {
	need_faketime
	echo "1969-12-31 23:59:59" >"$BATS_TEST_TMPDIR/clock"
	FAKETIME_TIMESTAMP_FILE=$BATS_TEST_TMPDIR/clock FAKETIME_NO_CACHE=1 \
		start_fastcgi "${fecha_on_fake_clock[@]}"
	run -1 probe "$socket"
	[ "$output" = "fecha-probe: $socket: the answer is not the page" ]
}

@test "an address the probe cannot read, or none, or more than one: a message and exit 1" {
	local no_address="is no address: give HOST:PORT with HOST an IPv4 address, [IPv6]:PORT, or the path of a Unix socket"
	for address in "" localhost:9000 127.0.0.1 127.0.0.1:0 "[::1]" ::1:9000 --help; do
		run -1 probe "$address"
		[ "$output" = "fecha-probe: '$address' $no_address" ]
	done
	local usage="usage: fecha-probe [ADDRESS] (HOST:PORT, [IPv6]:PORT, or a Unix socket's path; by default FECHA_LISTEN's)"
	FECHA_LISTEN= run -1 probe
	[ "$output" = "$usage" ]
	run -1 probe 127.0.0.1:9000 127.0.0.1:9001
	[ "$output" = "$usage" ]
}
