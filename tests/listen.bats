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
	# The handover's directory is the test's own.
	export XDG_RUNTIME_DIR=$BATS_TEST_TMPDIR/run
	mkdir -m 700 "$XDG_RUNTIME_DIR"
	handover=$XDG_RUNTIME_DIR/fecha
}

teardown() {
	stop_fastcgi
	stop_others
	# Its peers, and whatever else it left in the background.
	end_jobs
	[ -z "${shared:-}" ] || rm -rf "$shared"
}

# Stops the other fechas a test started, stopped (SIGSTOP) or not
# (end_processes).
stop_others() {
	local status=0
	end_processes ${others[@]+"${others[@]}"} || status=1
	others=()
	return "$status"
}

# Runs a command as another user than the tests'.
as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)

# A directory that user can reach, $shared, with its runtime
# directory, $shared/run, as a login would make it.
nobody_runtime_directory() {
	need setpriv
	shared=$(mktemp -d /tmp/fecha-listen.XXXXXX)
	chmod 755 "$shared"
	mkdir -m 700 "$shared/run"
	chown nobody:nogroup "$shared/run"
}

# One GET to ADDRESS (a Unix socket's path or HOST:PORT) into $out.
ask_at() { # ADDRESS
	"${peer[@]}" ask "$1" >"$out"
}

# Fails unless the fecha PID offers its socket on ADDRESS to the next
# fecha, or does within 5 s.
offers() { # PID ADDRESS
	for _ in $(seq 50); do
		# The socket keeps the name it was bound under, beside the one
		# it is found at.
		[ -S "$handover/$2" ] && ss -Hxlp | grep -F " $handover/$2." | grep -qF "pid=$1," && return 0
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
# $first, and in $others, which teardown stops.
first_on_free_port() {
	port=$(free_port 127.0.0.1)
	on_port
	first=$fastcgi_pid
	others=("$first")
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

@test "a fecha started on the address of one that serves, with a setting it cannot read, says so and exits 1 before it touches a socket: the one that serves goes on, on a Unix path as over TCP" {
	need "$FECHA_PROBE"
	local port first
	port=$(free_port 127.0.0.1)
	for address in "$socket" "127.0.0.1:$port"; do
		start_listening env FECHA_LISTEN="$address" "${fecha[@]}"
		first=$fastcgi_pid
		while IFS='|' read -r setting problem; do
			run -1 env FECHA_LISTEN="$address" "$setting" timeout 10 "${fecha[@]}" </dev/null 3>&-
			[ "$output" = "fecha: ${setting%%=*}: $problem" ]
			run_on_target "$FECHA_PROBE" "$address"
		done <<-EOF
			FCGI_WEB_SERVER_ADDRS=10.0.0.0/33|'10.0.0.0/33': an IPv4 subnet's prefix length is 0 to 32
			FECHA_MEMORY_MIB=0|"0" is not a number of MiB from 1 to 4095
			FECHA_LISTEN_MODE=0999|'0999' is no mode: give the octal mode of FECHA_LISTEN's Unix socket, such as 0660, at most 0777
		EOF
		# Nothing was asked of it.
		diff - "$log" <<<"$(listening_line "$address" "$first")"
		stop_fastcgi
	done
}

@test "a fecha started on the address of one that serves, with too few descriptors free to serve, says so and exits 1 before it touches a socket" {
	need "$FECHA_PROBE"
	need prlimit
	local port first
	port=$(free_port 127.0.0.1)
	# Room for the socket, and none for the loop's or the handover's.
	while IFS='|' read -r address needed; do
		start_listening env FECHA_LISTEN="$address" "${fecha[@]}"
		first=$fastcgi_pid
		run -1 env FECHA_LISTEN="$address" timeout 10 prlimit --nofile=4 -- "${fecha[@]}" </dev/null 3>&-
		[ "$output" = "fecha: FECHA_LISTEN: too few descriptors free to serve on $address: $needed are needed besides those open, and the limit (RLIMIT_NOFILE) is 4" ]
		run_on_target "$FECHA_PROBE" "$address"
		diff - "$log" <<<"$(listening_line "$address" "$first")"
		stop_fastcgi
	done <<-EOF
		$socket|2
		127.0.0.1:$port|7
	EOF
}

@test "a fecha started with standard input, output or error closed opens it on /dev/null, and serves" {
	local port
	port=$(free_port 127.0.0.1)
	for closed in 0 1 2; do
		# Only the descriptor under test is closed.
		eval 'FECHA_LISTEN="127.0.0.1:$port" "${fecha[@]}" </dev/null >>"$log" 2>&1 3>&- 4>&- '"$closed"'>&- &'
		fastcgi_pid=$!
		for _ in $(seq 50); do
			[ -n "$(ss -Hltn "sport = :$port")" ] && break
			sleep 0.1
		done
		ask_at "127.0.0.1:$port"
		[ "$(wc -c <"$out")" -eq 149 ]
		# Standard input is the listening socket by now.
		[ "$closed" -eq 0 ] || [ "$(readlink "/proc/$fastcgi_pid/fd/$closed")" = /dev/null ]
		kill -TERM "$fastcgi_pid"
		exited_with 0
	done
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

# The pid in the line a fecha wrote in LOG once it listened.
listening_pid() { # LOG
	sed -n 's/.*listening on .* (pid \([0-9]*\))$/\1/p' "$1"
}

# Fails unless strace's CALLS show LINE written to standard error in
# one call, or do within 5 s.
written_whole() { # CALLS LINE
	for _ in $(seq 50); do
		grep -qF "write(2, \"$2\\n\", " "$1" && return 0
		sleep 0.1
	done
	echo "not written in one call: $2" >&2
	return 1
}

# bats test_tags=system-calls
@test "the line a fecha writes once it listens, and the one it writes as it hands its socket over, each leave in one write" {
	need strace
	local port first second
	port=$(free_port 127.0.0.1)
	for n in 1 2; do
		log=$BATS_TEST_TMPDIR/$n.log start_listening env FECHA_LISTEN="127.0.0.1:$port" \
			strace -qq -s 256 -e trace=write -o "$BATS_TEST_TMPDIR/$n.calls" "${fecha[@]}"
		others+=("$(listening_pid "$BATS_TEST_TMPDIR/$n.log")" "$fastcgi_pid")
	done
	fastcgi_pid=
	first=$(listening_pid "$BATS_TEST_TMPDIR/1.log")
	second=$(listening_pid "$BATS_TEST_TMPDIR/2.log")
	written_whole "$BATS_TEST_TMPDIR/1.calls" "$(listening_line "127.0.0.1:$port" "$first")"
	written_whole "$BATS_TEST_TMPDIR/2.calls" "$(listening_line "127.0.0.1:$port" "$second" "taken over from pid $first")"
	written_whole "$BATS_TEST_TMPDIR/1.calls" "fecha: handed the listening socket over to pid $second"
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
	others+=("$second")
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
	first=$(listening_pid "$log")
	fastcgi_pid=$first
	others=("$tracer")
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
	offers "$first" "127.0.0.1:$port"
	on_port "$third"
	diff - "$third" <<<"$(listening_line "127.0.0.1:$port" "$fastcgi_pid" "taken over from pid $first")"
	stop_fastcgi
	fastcgi_pid=$first
	stop_fastcgi
	wait "$tracer"
}

# bats test_tags=descriptors
@test "what answers for the handover with no socket, a socket that does not listen on the address, or more than one, is not taken and not kept: fecha binds the address itself" {
	local port other inode
	port=$(free_port 127.0.0.1)
	other=$(free_port 127.0.0.1)
	for passed in nothing closed elsewhere connected unix two many; do
		python3 - "$handover/127.0.0.1:$port" "$passed" "$other" "$port" >"$BATS_TEST_TMPDIR/impostor" 3>&- <<-'EOF' &
			import os, socket, sys
			name, passed, other, port = sys.argv[1:]
			os.makedirs(os.path.dirname(name), mode=0o700, exist_ok=True)
			offer = socket.socket(socket.AF_UNIX)
			offer.bind(name)
			offer.listen(1)
			print("ready", flush=True)
			asking, _ = offer.accept()
			os.unlink(name)
			def listening():
			    s = socket.socket()
			    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
			    s.bind(("127.0.0.1", int(other)))
			    s.listen(1)
			    return s
			if passed == "nothing":
			    asking.send(b"x")
			elif passed == "closed":
			    pass
			elif passed == "elsewhere":
			    sent = [listening()]
			elif passed == "connected":
			    s = listening()
			    sent = [socket.create_connection(("127.0.0.1", int(other)))]
			elif passed == "unix":
			    # Bound to a relative path that reads as the address asked for.
			    os.chdir(os.path.dirname(os.path.dirname(name)))
			    sent = [socket.socket(socket.AF_UNIX)]
			    sent[0].bind(f"127.0.0.1:{port}")
			    sent[0].listen(1)
			else:
			    # More than fecha takes, and more than it has room for.
			    sent = [listening() for _ in range(2 if passed == "two" else 16)]
			if passed not in ("nothing", "closed"):
			    socket.send_fds(asking, [b"x"], [s.fileno() for s in sent])
			    # What fecha may hold of them.
			    print(*(os.fstat(s.fileno()).st_ino for s in sent), flush=True)
			asking.close()
		EOF
		holder=$!
		for _ in $(seq 50); do [ -s "$BATS_TEST_TMPDIR/impostor" ] && break; sleep 0.1; done
		on_port
		diff - "$log" <<<"$(listening_line "127.0.0.1:$port" "$fastcgi_pid")"
		ask_at "127.0.0.1:$port"
		[ "$(wc -c <"$out")" -eq 149 ]
		wait "$holder"
		for inode in $(sed 1d "$BATS_TEST_TMPDIR/impostor"); do
			[ -z "$(find "/proc/$fastcgi_pid/fd" -lname "socket:\[$inode\]")" ]
		done
		stop_fastcgi
	done
}

@test "the handover's name is in a directory of fecha's user alone: another user who binds it first, or would, leaves the handover as it was" {
	need setpriv
	local port first second=$BATS_TEST_TMPDIR/second.log
	port=$(free_port 127.0.0.1)
	# The name older fechas offered at, and the one in the directory.
	# Debian's python3, which that user can run.
	"${as_nobody[@]}" /usr/bin/python3 - "127.0.0.1:$port" "$handover" >"$BATS_TEST_TMPDIR/squatter" 2>&1 3>&- <<-'EOF' &
		import os, socket, sys, time
		address, directory = sys.argv[1:]
		held = []
		for name in ("\0fecha-listen " + address, directory + "/" + address):
		    try:
		        if name[0] == "/":
		            os.makedirs(directory, exist_ok=True)
		        held.append(socket.socket(socket.AF_UNIX))
		        held[-1].bind(name)
		        held[-1].listen(1)
		        print("bound", flush=True)
		    except OSError as e:
		        print(e.strerror, flush=True)
		time.sleep(60)
	EOF
	for _ in $(seq 50); do [ "$(wc -l <"$BATS_TEST_TMPDIR/squatter")" -eq 2 ] && break; sleep 0.1; done
	diff - "$BATS_TEST_TMPDIR/squatter" <<-'EOF'
		bound
		Permission denied
	EOF
	on_port
	first=$fastcgi_pid
	others=("$first")
	on_port "$second"
	diff - "$second" <<<"$(listening_line "127.0.0.1:$port" "$fastcgi_pid" "taken over from pid $first")"
}

# bats test_tags=other-user
@test "the handover's directory and offer are made with their modes under any umask: fechas of another user than root started under umask 0777 or 0277 hand the socket over" {
	local port first second=$BATS_TEST_TMPDIR/second.log
	nobody_runtime_directory
	handover=$shared/run/fecha
	for mask in 0777 0277; do
		rm -rf "$handover"
		port=$(free_port 127.0.0.1)
		start_listening sh -c 'umask "$0"; exec "$@"' "$mask" env FECHA_LISTEN="127.0.0.1:$port" \
			XDG_RUNTIME_DIR="$shared/run" "${as_nobody[@]}" "${fecha[@]}"
		first=$fastcgi_pid
		others=("$first")
		[ "$(stat -c %a "$handover")" = 700 ]
		offers "$first" "127.0.0.1:$port"
		log=$second start_listening sh -c 'umask "$0"; exec "$@"' "$mask" env FECHA_LISTEN="127.0.0.1:$port" \
			XDG_RUNTIME_DIR="$shared/run" "${as_nobody[@]}" "${fecha[@]}"
		diff - "$second" <<<"$(listening_line "127.0.0.1:$port" "$fastcgi_pid" "taken over from pid $first")"
		stop_fastcgi
		stop_others
	done
}

# bats test_tags=other-user
@test "a handover's directory that is not fecha's user's alone is said once, and no fecha hands the socket over there: the next binds beside; one that cannot be made is not said" {
	local port first second=$BATS_TEST_TMPDIR/second.log said
	nobody_runtime_directory
	# Another user made it first.
	mkdir -m 755 "$shared/run/fecha"
	port=$(free_port 127.0.0.1)
	said="fecha: no handover of the listening socket on 127.0.0.1:$port: $shared/run/fecha is uid 0's with mode 0755, not this user's (uid $(id -u nobody)) alone"
	for to in "$log" "$second"; do
		log=$to start_listening env FECHA_LISTEN="127.0.0.1:$port" XDG_RUNTIME_DIR="$shared/run" \
			"${as_nobody[@]}" "${fecha[@]}"
		others+=("$fastcgi_pid")
		diff - "$to" <<-EOF
			$said
			$(listening_line "127.0.0.1:$port" "$fastcgi_pid")
		EOF
	done
	[ "$(ls -A "$shared/run/fecha")" = "" ]
	stop_others
	# With no place for one, as on a container's read-only root: not a
	# word of it.
	log=$second start_listening env FECHA_LISTEN="127.0.0.1:$port" XDG_RUNTIME_DIR="$shared/none/run" \
		"${as_nobody[@]}" "${fecha[@]}"
	diff - "$second" <<<"$(listening_line "127.0.0.1:$port" "$fastcgi_pid")"
}

# bats test_tags=other-user
@test "each side of the handover checks the other's user: a process of another user that asks is not handed the socket, and a fecha takes none it offers" {
	local port
	nobody_runtime_directory
	port=$(free_port 127.0.0.1)
	start_listening env FECHA_LISTEN="127.0.0.1:$port" XDG_RUNTIME_DIR="$shared/run" "${as_nobody[@]}" "${fecha[@]}"
	# root, whom no mode stops, asks as a fecha would.
	python3 - "$shared/run/fecha/127.0.0.1:$port" >"$out" <<-'EOF'
		import socket, sys
		asking = socket.socket(socket.AF_UNIX)
		asking.settimeout(5)
		asking.connect(sys.argv[1])
		data, fds, _, _ = socket.recv_fds(asking, 1, 4)
		print(len(data), len(fds))
	EOF
	[ "$(cat "$out")" = "0 0" ]
	diff - "$log" <<<"$(listening_line "127.0.0.1:$port" "$fastcgi_pid")"
	stop_fastcgi
	# And offers the socket it listens on at the address, in that
	# user's own directory: the new fecha binds the address itself,
	# which that socket holds.
	python3 - "$shared/run/fecha/127.0.0.1:$port" "$port" >"$BATS_TEST_TMPDIR/impostor" 3>&- <<-'EOF' &
		import os, socket, sys, time
		name, port = sys.argv[1:]
		s = socket.socket(); s.bind(("127.0.0.1", int(port))); s.listen(1)
		offer = socket.socket(socket.AF_UNIX)
		offer.bind(name)
		os.chmod(name, 0o777)
		offer.listen(1)
		print("ready", flush=True)
		offer.settimeout(15)
		asking, _ = offer.accept()
		socket.send_fds(asking, [b"x"], [s.fileno()])
		# The address stays held until the test ends.
		time.sleep(60)
	EOF
	for _ in $(seq 50); do [ -s "$BATS_TEST_TMPDIR/impostor" ] && break; sleep 0.1; done
	run -1 env FECHA_LISTEN="127.0.0.1:$port" XDG_RUNTIME_DIR="$shared/run" timeout 10 \
		"${as_nobody[@]}" "${fecha[@]}" </dev/null 3>&-
	[ "$output" = "fecha: FECHA_LISTEN: cannot listen on 127.0.0.1:$port: Address already in use" ]
}

@test "a Unix socket of FECHA_LISTEN has the mode FECHA_LISTEN_MODE gives, 0660 unless told, under any umask, and goes at a clean stop unless another fecha's has taken its path" {
	local first second=$BATS_TEST_TMPDIR/second.log
	while read -r mask mode expected; do
		start_listening sh -c 'umask "$0"; exec "$@"' "$mask" env FECHA_LISTEN="$socket" \
			${mode#-} "${fecha[@]}"
		[ "$(stat -c %a "$socket")" = "$expected" ]
		ask_at "$socket"
		[ "$(wc -c <"$out")" -eq 149 ]
		kill -TERM "$fastcgi_pid"
		exited_with 0
		[ ! -e "$socket" ]
	done <<-'EOF'
		000 - 660
		077 FECHA_LISTEN_MODE=0666 666
		022 FECHA_LISTEN_MODE=600 600
		000 FECHA_LISTEN_MODE=0640 640
	EOF
	# What another fecha has renamed over the path is that one's.
	start_listening env FECHA_LISTEN="$socket" "${fecha[@]}"
	first=$fastcgi_pid
	others=("$first")
	log=$second start_listening env FECHA_LISTEN="$socket" "${fecha[@]}"
	kill -TERM "$first"
	wait "$first"
	ask_at "$socket"
	[ "$(wc -c <"$out")" -eq 149 ]
	stop_fastcgi
	[ ! -e "$socket" ]
	# A mode fecha cannot read is refused before any socket is made.
	for mode in '' 0999 1777 07777 rw-rw---- 0x1ff -1 '0660 ' +660; do
		run -1 env FECHA_LISTEN="$socket" FECHA_LISTEN_MODE="$mode" timeout 10 "${fecha[@]}" </dev/null 3>&-
		[ "$output" = "fecha: FECHA_LISTEN_MODE: '$mode' is no mode: give the octal mode of FECHA_LISTEN's Unix socket, such as 0660, at most 0777" ]
		[ ! -e "$socket" ]
	done
}

# bats test_tags=system-calls
@test "a Unix socket of FECHA_LISTEN in a directory another user may write gets its mode as it is bound: a symlink that user puts at its name before it listens changes no file's mode" {
	need strace
	nobody_runtime_directory
	local directory=$shared/sockets secret=$BATS_TEST_TMPDIR/secret
	mkdir -m 777 "$directory"
	install -m 600 /dev/null "$secret"
	# That user swaps the name while the bind is held up for 2 s.
	"${as_nobody[@]}" sh -c 'for _ in $(seq 50); do
		for name in "$1"/fecha.socket.*; do
			[ -S "$name" ] && rm "$name" && exec ln -s "$2" "$name"
		done
		sleep 0.1
	done' - "$directory" "$secret" &
	holder=$!
	start_listening strace -f -qq -o /dev/null -e trace=bind -e inject=bind:delay_exit=2000000 \
		env FECHA_LISTEN="$directory/fecha.socket" "${fecha[@]}"
	others=("$fastcgi_pid")
	fastcgi_pid=$(listening_pid "$log")
	wait "$holder"
	[ "$(stat -c %a "$secret")" = 600 ]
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

@test "socket activation of an abstract Unix socket: its name said as ss writes it" {
	need systemd-socket-activate
	local name=@fecha-listen-$$-$RANDOM
	"$(command -v systemd-socket-activate)" -l "$name" -E TZ -- "${fecha[@]}" </dev/null >"$log" 2>&1 3>&- &
	fastcgi_pid=$!
	for _ in $(seq 50); do
		ss -Hxl | grep -qF " $name " && break
		sleep 0.1
	done
	# The first connection starts fecha.
	python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect("\0" + sys.argv[1][1:])' "$name"
	for _ in $(seq 50); do
		grep -qF ': listening on ' "$log" && break
		sleep 0.1
	done
	grep -qxF "$(listening_line "$name" "$fastcgi_pid" "passed by socket activation")" "$log"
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

@test "TZ naming a zone with no file, or a file that is no zone, and no rule: said once at start, and the page as the C library gives it (UTC); a zone or a rule, colon or not: not a word, and the page in it" {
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
			fecha: TZ names the zone $zone, $said: the page shows what the C library makes of it without one (UTC)
			$(listening_line "127.0.0.1:$port" "$fastcgi_pid")
		EOF
	done <<-EOF
		Europe/Nowhere|which has no file /usr/share/zoneinfo/Europe/Nowhere
		Europe|whose file /usr/share/zoneinfo/Europe is no zone file
		$BATS_TEST_TMPDIR/zone|whose file $BATS_TEST_TMPDIR/zone is no zone file
		<>5|which has no file /usr/share/zoneinfo/<>5
		AB5|which has no file /usr/share/zoneinfo/AB5
		<A B>5|which has no file /usr/share/zoneinfo/<A B>5
	EOF
	# A zone that is there, a rule (the C library reads one after a
	# colon too), or none: not a word, and the page's date the one the
	# C library gives date(1).
	while read -r zone; do
		kill -TERM "$fastcgi_pid"
		exited_with 0
		TZ=$zone FAKETIME_FMT=%s FAKETIME=1299834423 \
			start_listening env FECHA_LISTEN="127.0.0.1:$port" "${fecha_on_fake_clock[@]}"
		ask_at "127.0.0.1:$port"
		[ "$(wc -l <"$log")" -eq 1 ]
		grep -qF "<p>Fecha y Hora actuales:$(TZ=$zone date -d @1299834423 '+%a %b %e %H:%M:%S %Y')" "$out"
	done <<-'EOF'
		Europe/Madrid
		:Asia/Kolkata
		/usr/share/zoneinfo/UTC
		CET-1CEST,M3.5.0,M10.5.0/3
		<+0545>-5:45
		UTC0
		:EST5
		:GMT+5
		<A1B>-3

	EOF
}
