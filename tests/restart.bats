#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# A lone FastCGI backend restarted under load, behind nginx, loses no
# request, each way fecha supports: its socket kept by the activator
# while fecha stops and starts again (as systemd keeps fecha.socket's),
# or a new fecha started on FECHA_LISTEN's address before the old one
# stops, which hands it its socket.

setup() {
	load helper
	load hosts
	load load
	need nginx
	need wrk
	need systemd-socket-activate
	backend_port=$(free_port)
	report=$BATS_TEST_TMPDIR/report
	backend_log=$BATS_TEST_TMPDIR/backend.log
}

teardown() {
	[ -n "${BATS_TEST_COMPLETED:-}" ] || { show_server_logs; cat "$backend_log" >&2; }
	[ -z "${SERVER_PID:-}" ] || { stop_server TERM; keep_server_logs "restart-$BATS_TEST_NUMBER"; }
	# The fechas, the activator and the load, pass or fail.
	end_jobs
}

# nginx with deploy/nginx-upstream.conf around the one backend at
# $backend_port, with its kept connections to it (kept) or a new
# connection for each request (fresh), which puts every request through
# the listening socket's backlog.
start_nginx() { # kept|fresh
	FECHA_UPSTREAM=127.0.0.1:$backend_port start_server nginx-upstream
	[ "$1" = kept ] && return 0
	sed -i -e '/^[[:space:]]*keepalive/d' -e '/fastcgi_keep_conn/d' "$SERVER_DIR/srv/fecha.conf"
	# A reload: the old workers end once idle, the new ones read the file.
	kill -HUP "$(cat "$SERVER_DIR/srv/run/nginx.pid")"
	for _ in $(seq 50); do
		[ "$(pgrep -c -P "$(cat "$SERVER_DIR/srv/run/nginx.pid")")" -eq 2 ] && break
		sleep 0.1
	done
	curl -sf -o /dev/null "$URL"
}

# wrk through nginx for SECONDS, every response checked, into $report.
load_for() { # SECONDS
	wrk -t 2 -c 32 -d "$1s" --timeout 10s -s "$BATS_TEST_DIRNAME/cluster.lua" "$URL" -- 100000000 0=UTC \
		>"$report"
}

# Waits until a fecha has said, in $backend_log, that it listens COUNT
# times, within 10 s.  Every fecha appends to the log, so that the old
# one's lines and the new one's fall one after another.
started() { # COUNT
	for _ in $(seq 100); do
		[ "$(grep -c ': listening on ' "$backend_log")" -ge "$1" ] && return 0
		sleep 0.1
	done
	echo "fecha did not start listening" >&2
	return 1
}

# RESTARTS times, one every 1.5 s under load: in the RESTARTS + 2
# seconds of the load, every response the page, and no error.
restart_under_load() { # RESTARTS COMMAND...
	local restarts=$1 client i
	shift
	load_for $((restarts * 3 / 2 + 2)) &
	client=$!
	for i in $(seq "$restarts"); do
		sleep 1.5
		"$@"
		started $((i + 1))
	done
	wait "$client"
	all_served "$report"
	echo "# $(figure requests "$report") requests, $(figure errors "$report") errors," \
		"$(figure wrong "$report") not the page, $restarts restarts" >&3
}

# The activator's way, as systemd restarts a socket unit's service: the
# old fecha stopped, and then a new one started, while connections wait
# in the socket's backlog (SIGHUP); or the new one started first, and
# the old one stopped (SIGUSR1).
keeper_restart() { # HUP|USR1
	kill -"$1" "$keeper"
}

# A new fecha on FECHA_LISTEN's address, handed the old one's socket,
# and then the old one stopped.
rebind() {
	local old=$fecha_pid before
	before=$(grep -c ': listening on ' "$backend_log")
	FECHA_LISTEN=127.0.0.1:$backend_port "$FECHA" </dev/null 2>>"$backend_log" 3>&- &
	fecha_pid=$!
	started $((before + 1))
	grep -q "taken over from pid $old (pid $fecha_pid)\$" "$backend_log"
	kill -TERM "$old"
	wait "$old"
}

@test "restarted under load with its socket kept by the activator, stopped first or started first, through nginx kept or fresh connections: no client error" {
	local pool signal
	for pool in kept fresh; do
		for signal in HUP USR1; do
			: >"$backend_log"
			# The activator hands the socket over at the first connection.
			systemd-socket-activate -l "127.0.0.1:$backend_port" \
				"$BATS_TEST_DIRNAME/socket-keeper" "$FECHA" </dev/null >/dev/null 2>>"$backend_log" 3>&- &
			keeper=$!
			start_nginx "$pool"
			started 1
			echo "# socket kept, SIG$signal, $pool connections:" >&3
			restart_under_load 4 keeper_restart "$signal"
			kill -TERM "$keeper"
			wait "$keeper"
			stop_server TERM
			SERVER_PID=
		done
	done
}

@test "restarted under load by a new fecha on the same FECHA_LISTEN address, handed the socket before the old one stops, through nginx kept or fresh connections: no client error" {
	local pool
	for pool in kept fresh; do
		: >"$backend_log"
		FECHA_LISTEN=127.0.0.1:$backend_port "$FECHA" </dev/null 2>>"$backend_log" 3>&- &
		fecha_pid=$!
		started 1
		start_nginx "$pool"
		echo "# FECHA_LISTEN, $pool connections:" >&3
		restart_under_load 4 rebind
		kill -TERM "$fecha_pid"
		wait "$fecha_pid"
		stop_server TERM
		SERVER_PID=
	done
}
