#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# make serve: tools/serve in the foreground, as a user runs it from a
# terminal, stopped with Ctrl-C.

setup() {
	load helper
	load hosts
}

teardown() {
	[ -n "${BATS_TEST_COMPLETED:-}" ] || show_server_logs
	[ -z "${SERVER_PID:-}" ] || stop_server KILL
	end_jobs
}

@test "serve answers at the address it prints and Ctrl-C leaves nothing running or listening" {
	start_server lighttpd
	[ "$(head -n 1 "$SERVER_DIR/serve.log")" = "fecha under lighttpd: $URL (Ctrl-C stops it)" ]
	before=$(date +%s)
	curl -sS --max-time 10 -o "$out" "$URL"
	assert_served_page "$out" "$before" "$(date +%s)"

	# Ctrl-C signals the terminal's whole foreground process group.
	stop_server INT
	SERVER_PID=
	run ! curl -s --max-time 5 -o /dev/null "$URL"
	keep_server_logs serve
}

@test "serve refuses a bad port or host with a message that says why" {
	while IFS='|' read -r port host message; do
		PORT=$port run -2 "$FECHA_SOURCE_DIR/tools/serve" "$host" "$FECHA" "$BATS_TEST_TMPDIR/srv"
		[[ $output == *"$message"* ]]
	done <<-'EOF'
		80x|lighttpd|PORT must be a port number, not '80x'
		70000|lighttpd|PORT must be a port number, not '70000'
		8080|iis|usage: serve lighttpd|lighttpd-debian-cgi|apache-event|apache-prefork|nginx|busybox|lighttpd-fastcgi
	EOF
	# A directory that serve did not make is left alone.
	mkdir "$BATS_TEST_TMPDIR/mine"
	touch "$BATS_TEST_TMPDIR/mine/keep"
	run -2 "$FECHA_SOURCE_DIR/tools/serve" lighttpd "$FECHA" "$BATS_TEST_TMPDIR/mine"
	[[ $output == *"was not made by serve"* ]]
	[ -e "$BATS_TEST_TMPDIR/mine/keep" ]
}

@test "serve stopped by SIGTERM to it alone, as a service manager stops it, leaves nothing running" {
	start_server nginx
	# SERVER_PID is serve itself, the leader of its process group.
	kill -TERM "$SERVER_PID"
	for _ in $(seq 100); do
		pgrep -g "$SERVER_PID" >/dev/null || break
		sleep 0.1
	done
	run ! pgrep -a -g "$SERVER_PID"
	SERVER_PID=
	keep_server_logs serve-term
}

@test "under umask 077, as a release may be made, every host serves the page with 200" {
	: "${FECHA_HOSTS:?FECHA_HOSTS must list the hosts of this build}"
	local host status before after failed=
	umask 077
	# The program as a build under that umask leaves it: its owner's alone.
	mkdir "$BATS_TEST_TMPDIR/private"
	install -m 700 "$FECHA" "$BATS_TEST_TMPDIR/private/fecha"
	FECHA=$BATS_TEST_TMPDIR/private/fecha
	for host in $FECHA_HOSTS; do
		start_server "$host"
		before=$(date +%s)
		status=$(curl -sS --max-time 10 -o "$out" -w '%{http_code}' "$URL") || true
		after=$(date +%s)
		if [ "$status" != 200 ] || ! assert_served_page "$out" "$before" "$after"; then
			echo "under $host: status $status" >&2
			show_server_logs
			failed="$failed $host"
		fi
		stop_server TERM
		SERVER_PID=
		keep_server_logs "serve-umask-$host"
	done
	[ -z "$failed" ] || { echo "not served under:$failed" >&2; return 1; }
}
