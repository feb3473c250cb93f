#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# Where a FastCGI fecha's listening socket comes from besides standard
# input: an address of its own, FECHA_LISTEN, or systemd's socket
# activation protocol; never its arguments.

setup() {
	load helper
	load fastcgi
	need python3
	peer=("$(command -v python3)" "$BATS_TEST_DIRNAME/fastcgi-peer.py")
	# Few enough for a test to hold them all.
	descriptor_limit=32
}

teardown() {
	stop_fastcgi
	# The other fechas a test started, stopped (SIGSTOP) or not, and
	# its peers.
	end_jobs
}

# One GET to ADDRESS (a Unix socket's path or HOST:PORT) into $out.
ask_at() { # ADDRESS
	"${peer[@]}" ask "$1" >"$out"
}

# Fails unless the fecha PID offers its socket on ADDRESS to the next
# fecha, or does within 5 s.
offers() { # PID ADDRESS
	for _ in $(seq 50); do
		ss -Hxlp | grep -F "@fecha-listen $2 " | grep -qF "pid=$1," && return 0
		sleep 0.1
	done
	echo "fecha ($1) does not offer its socket on $2" >&2
	return 1
}

# The backlog of the socket listening on 127.0.0.1:PORT.
backlog() { # PORT
	ss -Hltn "sport = :$1" | awk '{ print $3 }'
}

# A fecha on FECHA_LISTEN=127.0.0.1:$port, its output in LOG (or $log).
on_port() { # [LOG]
	log=${1:-$log} start_listening env FECHA_LISTEN="127.0.0.1:$port" "${fecha[@]}"
}

# A test's first fecha, on a free loopback port, $port: its pid in
# $first.
first_on_free_port() {
	port=$(free_port 127.0.0.1)
	on_port
	first=$fastcgi_pid
}

# The fecha PID, stopped (SIGSTOP), told to stop and let go on, and
# its end awaited.
end_stopped() { # PID
	kill -TERM "$1"
	kill -CONT "$1"
	wait "$1"
}

@test "FECHA_LISTEN binds HOST:PORT, [IPv6]:PORT or a Unix socket's path, says so in one line, and answers there" {
	local port longest
	port=$(free_port 127.0.0.1)
	# As long as a Unix socket's path may be (107 bytes).
	longest=$BATS_TEST_TMPDIR/$(printf '%0*d' $((106 - ${#BATS_TEST_TMPDIR})) 0)
	# The address given, the one fecha reports, and one to connect to.
	while IFS='|' read -r given reported connect; do
		start_listening env FECHA_LISTEN="$given" "${fecha[@]}"
		diff - "$log" <<<"$(listening_line "$reported" "$fastcgi_pid")"
		ask_at "$connect"
		[ "$(wc -c <"$out")" -eq 149 ]
		kill -TERM "$fastcgi_pid"
		exited_with 0
	done <<-EOF
		127.0.0.1:$port|127.0.0.1:$port|127.0.0.1:$port
		[::1]:$port|[::1]:$port|[::1]:$port
		[::]:$port|[::]:$port|127.0.0.1:$port
		[::ffff:127.0.0.1]:$port|[::ffff:127.0.0.1]:$port|127.0.0.1:$port
		$socket|$socket|$socket
		$socket|$socket|$socket
		$longest|$longest|$longest
		$longest|$longest|$longest
	EOF
}

@test "FECHA_LISTEN that is no address, or one fecha cannot listen on: fecha says which and why, and exits 1" {
	local port held_port
	port=$(free_port 127.0.0.1)
	# A socket that does not share its address holds this one.
	python3 -c 'import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1], flush=True); time.sleep(60)' >"$BATS_TEST_TMPDIR/held" 3>&- &
	holder=$!
	for _ in $(seq 50); do [ -s "$BATS_TEST_TMPDIR/held" ] && break; sleep 0.1; done
	held_port=$(cat "$BATS_TEST_TMPDIR/held")
	: >"$BATS_TEST_TMPDIR/file"
	local no_address="is no address: give HOST:PORT with HOST an IPv4 address, [IPv6]:PORT, or the path of a Unix socket"
	local long tight
	long=/tmp/$(printf '%0120d' 0)
	# 107 bytes, with no room beside it in its directory.
	tight=/tmp/$(printf '%0100d' 0)/s
	while IFS='|' read -r given problem; do
		run -1 env FECHA_LISTEN="$given" timeout 10 "${fecha[@]}" </dev/null 3>&-
		[ "$output" = "fecha: FECHA_LISTEN: ${problem:-'$given' $no_address}" ]
	done <<-EOF
		|
		9000|
		127.0.0.1|
		127.0.0.1:|
		127.0.0.1:0|
		127.0.0.1:65536|
		127.0.0.1:9x|
		localhost:9000|
		::1:9000|
		[::1]|
		[::1:9000|
		[127.0.0.1]:9000|
		--listen=127.0.0.1:9000|
		192.0.2.1:$port|cannot listen on 192.0.2.1:$port: Cannot assign requested address
		127.0.0.1:$held_port|cannot listen on 127.0.0.1:$held_port: Address already in use
		$BATS_TEST_TMPDIR/no/such/dir/fecha.socket|cannot listen on $BATS_TEST_TMPDIR/no/such/dir/fecha.socket: No such file or directory
		$BATS_TEST_TMPDIR/file|$BATS_TEST_TMPDIR/file exists and is no socket
		$long|'$long' is longer than a Unix socket's path may be (107 bytes)
		$tight|cannot listen on $tight: the name it is bound under first, beside it in its directory, is longer than a Unix socket's path may be (107 bytes)
	EOF
}

@test "a new fecha on the address of one still running is handed its socket over TCP, binds a Unix socket's path anew, and the old one's stop leaves the new one answering" {
	local port first second=$BATS_TEST_TMPDIR/second.log
	port=$(free_port 127.0.0.1)
	for address in "127.0.0.1:$port" "[::1]:$port" "$socket"; do
		start_listening env FECHA_LISTEN="$address" "${fecha[@]}"
		first=$fastcgi_pid
		log=$second start_listening env FECHA_LISTEN="$address" "${fecha[@]}"
		if [[ $address == /* ]]; then
			diff - "$second" <<<"$(listening_line "$address" "$fastcgi_pid")"
		else
			diff - "$second" <<<"$(listening_line "$address" "$fastcgi_pid" "taken over from pid $first")"
			grep -qxF "fecha: handed the listening socket over to pid $fastcgi_pid" "$log"
			# One socket, the two processes' descriptors of it.
			[ "$(readlink "/proc/$first/fd/0")" = "$(readlink "/proc/$fastcgi_pid/fd/0")" ]
		fi
		kill -TERM "$first"
		wait "$first"
		for _ in 1 2 3; do
			ask_at "$address"
			[ "$(wc -c <"$out")" -eq 149 ]
		done
		stop_fastcgi
	done
}

@test "new fechas beside a stopped one, started one after another, bind the address themselves, each within the handover's bound of 2 s" {
	local port first began
	first_on_free_port
	kill -STOP "$first"
	# The stopped one's queue fills with asks that gave up: the third
	# finds no room in it.
	for n in 1 2 3 4; do
		[ "$n" -eq 1 ] || stop_fastcgi
		began=$(date +%s%N)
		on_port "$BATS_TEST_TMPDIR/new-$n.log"
		(( ($(date +%s%N) - began) / 1000000 < 4000 ))
		diff - "$BATS_TEST_TMPDIR/new-$n.log" <<<"$(listening_line "127.0.0.1:$port" "$fastcgi_pid")"
		[ "$(readlink "/proc/$first/fd/0")" != "$(readlink "/proc/$fastcgi_pid/fd/0")" ]
	done
	end_stopped "$first"
	ask_at "127.0.0.1:$port"
	[ "$(wc -c <"$out")" -eq 149 ]
}

@test "a fecha that bound beside a stopped one hands its socket over to the next fecha once the stopped one is gone" {
	local port first second third=$BATS_TEST_TMPDIR/third.log
	first_on_free_port
	kill -STOP "$first"
	on_port "$BATS_TEST_TMPDIR/second.log"
	second=$fastcgi_pid
	end_stopped "$first"
	offers "$second" "127.0.0.1:$port"
	on_port "$third"
	diff - "$third" <<<"$(listening_line "127.0.0.1:$port" "$fastcgi_pid" "taken over from pid $second")"
	[ "$(readlink "/proc/$second/fd/0")" = "$(readlink "/proc/$fastcgi_pid/fd/0")" ]
	ask_at "127.0.0.1:$port"
	[ "$(wc -c <"$out")" -eq 149 ]
}

@test "a fecha handed the socket that stops first leaves the socket's backlog as it was, and the one that handed it over hands it to the next fecha" {
	local port first backlog third=$BATS_TEST_TMPDIR/third.log
	first_on_free_port
	backlog=$(backlog "$port")
	on_port "$BATS_TEST_TMPDIR/second.log"
	grep -qF ", taken over from pid $first " "$BATS_TEST_TMPDIR/second.log"
	stop_fastcgi
	[ "$(backlog "$port")" = "$backlog" ]
	offers "$first" "127.0.0.1:$port"
	on_port "$third"
	diff - "$third" <<<"$(listening_line "127.0.0.1:$port" "$fastcgi_pid" "taken over from pid $first")"
	ask_at "127.0.0.1:$port"
	[ "$(wc -c <"$out")" -eq 149 ]
}

# bats test_tags=system-calls
@test "a fecha out of descriptors when asked for its socket tries the ask again at its ticks, not at every wait, and an ask that went away leaves its offer standing" {
	need strace
	need prlimit
	local port first second=$BATS_TEST_TMPDIR/second.log third=$BATS_TEST_TMPDIR/third.log tracer
	port=$(free_port 127.0.0.1)
	# strace counts its attempts to accept.
	start_listening env FECHA_LISTEN="127.0.0.1:$port" strace -f -qq -e trace=accept4 \
		-o "$BATS_TEST_TMPDIR/calls" prlimit --nofile="$descriptor_limit" -- "${fecha[@]}"
	tracer=$fastcgi_pid
	first=$(sed -n 's/.*listening on .* (pid \([0-9]*\))$/\1/p' "$log")
	fastcgi_pid=$first
	# Kept connections, more than it has descriptors for.
	python3 - "$BATS_TEST_DIRNAME" "$port" "$descriptor_limit" >"$BATS_TEST_TMPDIR/held" 3>&- <<-'EOF' &
		import socket, sys, time
		sys.path.insert(0, sys.argv[1])
		from fastcgi_records import request
		held = []
		for _ in range(int(sys.argv[3]) + 8):
		    held.append(socket.create_connection(("127.0.0.1", int(sys.argv[2]))))
		    held[-1].sendall(request(1, keep=True))
		print("held", flush=True)
		time.sleep(60)
	EOF
	holder=$!
	for _ in $(seq 50); do
		grep -qF EMFILE "$BATS_TEST_TMPDIR/calls" && break
		sleep 0.1
	done
	grep -qF EMFILE "$BATS_TEST_TMPDIR/calls"
	# The ask waits its bound, and the new fecha binds beside.
	on_port "$second"
	diff - "$second" <<<"$(listening_line "127.0.0.1:$port" "$fastcgi_pid")"
	# Meanwhile, a few attempts a second for the listener and the
	# offer, not a loop that takes the CPU.
	(( $(grep -c 'accept4(' "$BATS_TEST_TMPDIR/calls") < 100 ))
	stop_fastcgi
	kill "$holder"
	wait "$holder" || true
	holder=
	offers "$first" "127.0.0.1:$port"
	on_port "$third"
	diff - "$third" <<<"$(listening_line "127.0.0.1:$port" "$fastcgi_pid" "taken over from pid $first")"
	stop_fastcgi
	fastcgi_pid=$first
	stop_fastcgi
	wait "$tracer"
}

@test "what answers for the handover with no socket, or a socket that does not listen on the address, is not taken: fecha binds the address itself" {
	local port other
	port=$(free_port 127.0.0.1)
	other=$(free_port 127.0.0.1)
	for passed in nothing closed elsewhere connected; do
		python3 - "127.0.0.1:$port" "$passed" "$other" >"$BATS_TEST_TMPDIR/impostor" 3>&- <<-'EOF' &
			import socket, sys
			address, passed, other = sys.argv[1:]
			offer = socket.socket(socket.AF_UNIX)
			offer.bind("\0fecha-listen " + address)
			offer.listen(1)
			print("ready", flush=True)
			asking, _ = offer.accept()
			if passed == "nothing":
			    asking.send(b"x")
			elif passed == "closed":
			    pass
			elif passed == "elsewhere":
			    s = socket.socket(); s.bind(("127.0.0.1", int(other))); s.listen(1)
			    socket.send_fds(asking, [b"x"], [s.fileno()])
			else:
			    s = socket.socket(); s.bind(("127.0.0.1", int(other))); s.listen(1)
			    c = socket.create_connection(("127.0.0.1", int(other)))
			    socket.send_fds(asking, [b"x"], [c.fileno()])
			asking.close()
		EOF
		holder=$!
		for _ in $(seq 50); do [ -s "$BATS_TEST_TMPDIR/impostor" ] && break; sleep 0.1; done
		on_port
		diff - "$log" <<<"$(listening_line "127.0.0.1:$port" "$fastcgi_pid")"
		ask_at "127.0.0.1:$port"
		[ "$(wc -c <"$out")" -eq 149 ]
		wait "$holder"
		holder=
		stop_fastcgi
	done
}

# COMMAND under systemd-socket-activate on 127.0.0.1:PORT, its output in
# $log, once the activator listens; the activator starts COMMAND at the
# first connection, as the same process ($fastcgi_pid).
activated() { # PORT COMMAND...
	local port=$1
	shift
	"$(command -v systemd-socket-activate)" -l "127.0.0.1:$port" -E TZ -- "$@" \
		</dev/null >"$log" 2>&1 3>&- &
	fastcgi_pid=$!
	for _ in $(seq 50); do
		[ -n "$(ss -Hltn "sport = :$port")" ] && break
		sleep 0.1
	done
}

@test "socket activation: the one socket systemd-socket-activate passes, said so in one line" {
	need systemd-socket-activate
	local port
	port=$(free_port 127.0.0.1)
	activated "$port" "${fecha[@]}"
	ask_at "127.0.0.1:$port"
	[ "$(wc -c <"$out")" -eq 149 ]
	ask_at "127.0.0.1:$port"
	[ "$(wc -c <"$out")" -eq 149 ]
	grep -qxF "$(listening_line "127.0.0.1:$port" "$fastcgi_pid" "passed by socket activation")" "$log"
}

@test "socket activation whose socket a launcher moved to standard input, the variables left set: fecha serves it there" {
	need systemd-socket-activate
	local port
	port=$(free_port 127.0.0.1)
	activated "$port" sh -c 'exec "$0" "$@" <&3 3<&-' "${fecha[@]}"
	ask_at "127.0.0.1:$port"
	[ "$(wc -c <"$out")" -eq 149 ]
	! grep -F LISTEN_FDS "$log"
}

@test "socket activation meant for another process, or for none, is not taken: the run is a CGI one" {
	while read -r pid fds; do
		LISTEN_PID=$pid LISTEN_FDS=$fds fecha_at 1299834423 >"$out" 3</dev/null
		cmp "$FIXTURES/page-2011-03-11.txt" "$out"
	done <<-'EOF'
		1 1
		0 1
		x 1
	EOF
}

@test "socket activation that passes more than one socket, or no listening socket: fecha says so and exits 1" {
	need python3
	while IFS='|' read -r fds problem; do
		run -1 python3 - "$fds" "${fecha[@]}" <<-'EOF'
			import os, socket, subprocess, sys
			fds, fecha = sys.argv[1], sys.argv[2:]
			a, b = socket.socket(), socket.socket()
			a.bind(("127.0.0.1", 0)); a.listen(1)
			def passed():
			    os.dup2(a.fileno() if fds != "none" else b.fileno(), 3)
			    os.dup2(a.fileno(), 4)
			    os.environ["LISTEN_PID"] = str(os.getpid())
			    os.environ["LISTEN_FDS"] = "1" if fds == "none" else fds
			sys.exit(subprocess.run(fecha, preexec_fn=passed, stdin=subprocess.DEVNULL,
			                        close_fds=False, timeout=10).returncode)
		EOF
		[ "$output" = "fecha: LISTEN_FDS: $problem" ]
	done <<-'EOF'
		2|'2': socket activation passes fecha one listening socket, not more
		none|descriptor 3 is no listening socket
	EOF
}

@test "run as CGI with a query string's words as arguments, addresses and options among them, fecha gives the page" {
	local port
	port=$(free_port 127.0.0.1)
	GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET QUERY_STRING="127.0.0.1:$port+--listen+$socket" \
		fecha_at 1299834423 "127.0.0.1:$port" --listen "[::1]:$port" "$socket" -b FECHA_LISTEN \
		LISTEN_FDS 3 </dev/null >"$out"
	cmp "$FIXTURES/page-2011-03-11.txt" "$out"
	[ ! -e "$socket" ]
}

# bats test_tags=system-calls
@test "run as CGI with addresses as arguments, fecha opens no socket" {
	need strace
	GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET strace -f -qq -e trace=socket,bind,listen,connect \
		-o "$BATS_TEST_TMPDIR/calls" "$FECHA" 127.0.0.1:9000 --listen "$socket" </dev/null >"$out" 3>&-
	[ "$(wc -c <"$out")" -eq 149 ]
	diff /dev/null "$BATS_TEST_TMPDIR/calls"
}

@test "TZ naming a zone with no file, or a file that is no zone: said once at start, and the page as the C library gives it (UTC)" {
	need_faketime
	local port
	port=$(free_port 127.0.0.1)
	echo 'Europe/Madrid' >"$BATS_TEST_TMPDIR/zone"
	# The zone, and what fecha says of it.
	while IFS='|' read -r zone said; do
		[ -z "${fastcgi_pid:-}" ] || { kill -TERM "$fastcgi_pid"; exited_with 0; }
		TZ=$zone FAKETIME_FMT=%s FAKETIME=1299834423 \
			start_listening env FECHA_LISTEN="127.0.0.1:$port" "${fecha_on_fake_clock[@]}"
		for _ in 1 2; do
			ask_at "127.0.0.1:$port"
			cmp "$FIXTURES/page-2011-03-11.txt" "$out"
		done
		diff - "$log" <<-EOF
			$(listening_line "127.0.0.1:$port" "$fastcgi_pid")
			fecha: TZ names the zone $zone, $said: the page shows what the C library makes of it without one (UTC)
		EOF
	done <<-EOF
		Europe/Nowhere|which has no file /usr/share/zoneinfo/Europe/Nowhere
		Europe|whose file /usr/share/zoneinfo/Europe is no zone file
		$BATS_TEST_TMPDIR/zone|whose file $BATS_TEST_TMPDIR/zone is no zone file
	EOF
	# A zone that is there, a rule, or none: not a word.
	while read -r zone; do
		kill -TERM "$fastcgi_pid"
		exited_with 0
		TZ=$zone start_listening env FECHA_LISTEN="127.0.0.1:$port" "${fecha[@]}"
		ask_at "127.0.0.1:$port"
		[ "$(wc -l <"$log")" -eq 1 ]
	done <<-'EOF'
		Europe/Madrid
		:Asia/Kolkata
		/usr/share/zoneinfo/UTC
		CET-1CEST,M3.5.0,M10.5.0/3
		<+0545>-5:45
		UTC0

	EOF
}
