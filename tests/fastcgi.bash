# SPDX-License-Identifier: ISC
# Loaded by the FastCGI tests: fecha as spawn-fcgi starts it, with its
# listening socket on standard input, stopped pass or fail.

socket=$BATS_TEST_TMPDIR/fecha.socket
log=$BATS_TEST_TMPDIR/fecha.log
# Where spawn-fcgi makes the socket: a Unix socket unless a test says
# otherwise (-a ADDRESS -p PORT).
listen=(-s "$socket")
# With send_buffer set to a number of bytes, fecha listens instead on
# 127.0.0.1 at a free port, $address, a TCP socket whose connections
# have that small a send buffer: what a peer does not read waits in
# fecha, not in the kernel.
send_buffer=
address=$socket

# start_fastcgi COMMAND...: runs COMMAND (fecha) under spawn-fcgi on
# "${listen[@]}" (or on a small send buffer), its standard error in
# $log, and sets fastcgi_pid once it listens.  The descriptors bats
# keeps open are not passed on.
start_fastcgi() {
	if [ -n "$send_buffer" ]; then
		need python3
		address=127.0.0.1:$(free_port)
		python3 "$BATS_TEST_DIRNAME/fastcgi-peer.py" listen "${address%:*}" "${address##*:}" "$send_buffer" "$@" \
			</dev/null >"$log" 2>&1 3>&- 4>&- &
	else
		need spawn-fcgi
		spawn-fcgi -n "${listen[@]}" -- "$@" </dev/null >"$log" 2>&1 3>&- 4>&- &
	fi
	fastcgi_pid=$!
	# spawn-fcgi puts the socket on standard input just before it
	# starts fecha in its place.
	for _ in $(seq 50); do
		[[ $(readlink "/proc/$fastcgi_pid/fd/0" 2>/dev/null) == socket:* ]] && return 0
		sleep 0.1
	done
	echo "fecha did not start listening" >&2
	cat "$log" >&2
	return 1
}

# Stops fecha (end_processes), stopped (SIGSTOP) or not.
stop_fastcgi() {
	[ -n "${fastcgi_pid:-}" ] || return 0
	local pid=$fastcgi_pid
	fastcgi_pid=
	end_processes "$pid"
}

# Fails unless fecha has ended, or ends within 3 s, with STATUS.
exited_with() { # STATUS
	local status=0
	for _ in $(seq 30); do
		kill -0 "$fastcgi_pid" 2>/dev/null || break
		sleep 0.1
	done
	kill -0 "$fastcgi_pid" 2>/dev/null && { echo "fecha is still running" >&2; return 1; }
	wait "$fastcgi_pid" || status=$?
	fastcgi_pid=
	[ "$status" -eq "$1" ] || { echo "fecha exited with $status, not $1" >&2; return 1; }
}

# start_listening COMMAND...: runs COMMAND (fecha, with FECHA_LISTEN or
# under a socket activator in its environment), its standard error in
# $log, and sets fastcgi_pid once fecha has said where it listens.
start_listening() {
	"$@" </dev/null >"$log" 2>&1 3>&- 4>&- &
	fastcgi_pid=$!
	for _ in $(seq 50); do
		grep -q ': listening on ' "$log" && return 0
		kill -0 "$fastcgi_pid" 2>/dev/null || break
		sleep 0.1
	done
	echo "fecha did not start listening" >&2
	cat "$log" >&2
	return 1
}

# The line fecha writes once it listens on ADDRESS, with WAY if it was
# handed the socket.
listening_line() { # ADDRESS PID [WAY]
	echo "fecha $FECHA_VERSION: listening on $1${3:+, $3} (pid $2)"
}
