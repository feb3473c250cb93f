#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# fecha past one machine, as it is deployed: three backend hosts, each
# running fecha under spawn-fcgi or as systemd starts it, behind nginx
# and HAProxy on a balancer host, made from the deploy files, under load
# from a client host, with faults between them; the hosts are network
# namespaces (cluster.bash).
# Each case runs through both balancers.  The figures of the run go to
# build/tests/cluster/figures.

setup_file() {
	load helper
	load cluster
	cluster_up
	for backend in backend-1 backend-2 backend-3; do
		start_backend "$backend"
	done
	start_balancer nginx nginx-upstream 80 backend-1 backend-2 backend-3
	start_balancer haproxy haproxy 8080 backend-1 backend-2 backend-3
	: >"$cluster_dir/figures"
}

teardown_file() {
	load cluster
	cluster_down
}

setup() {
	load helper
	load cluster
	report=$BATS_TEST_TMPDIR/report
}

teardown() {
	[ -n "${BATS_TEST_COMPLETED:-}" ] || tail -n 20 "$cluster_dir"/*.log "$cluster_dir"/*/logs/error.log >&2
}

# The balancers of every case: name and port.
balancers=(nginx:80 haproxy:8080)

# A line of the run's figures, for doc/past-one-machine.md.
record() { # TEXT
	echo "$*" >>"$cluster_dir/figures"
}

# The pages from each backend in REPORT.
shares() { # REPORT
	local backend
	for backend in backend-1 backend-2 backend-3; do
		printf '%s %s; ' "$backend" "$(figure "$backend" "$1")"
	done
}

# Waits until the balancer on PORT sends BACKEND requests again, ten
# seconds at most: a second of load at a time.
in_use_again() { # PORT BACKEND
	for _ in $(seq 10); do
		load_through "$1" 1 >"$report.again"
		[ "$(figure "$2" "$report.again")" -eq 0 ] || return 0
	done
	echo "$2 is not used again through port $1" >&2
	return 1
}

# The processes that the master of balancer NAME has started.
workers() { # NAME
	pgrep -P "$(cat "$cluster_dir/$1"/run/{nginx,haproxy}.pid 2>/dev/null)" | sort
}

# How many connections balancer NAME holds open to BACKEND.
connections_to() { # NAME BACKEND
	local pids
	pids=$(workers "$1" | paste -sd '|')
	# shellcheck disable=SC2046
	on balancer ss -Htnp state established dst $(upstream "$2") | grep -cE "pid=($pids)," || true
}

@test "each balancer spreads the load over the three backends, every page exact, and keeps its connections to them open" {
	local balancer name port requests seconds backend
	start_balancer nginx-alone nginx-upstream 81 backend-1
	start_balancer haproxy-alone haproxy 8081 backend-1
	for balancer in "${balancers[@]}" nginx-alone:81 haproxy-alone:8081; do
		name=${balancer%:*} port=${balancer#*:}
		load_through "$port" 5 >"$report"
		all_served "$report"
		requests=$(figure requests "$report") seconds=$(figure seconds "$report")
		record "$name: $(awk -v n="$requests" -v s="$seconds" 'BEGIN { printf "%.0f", n / s }') req/s;" \
			"$(shares "$report")" \
			"p99 $(figure p99_ms "$report") ms"
		# A tenth of the pages at least from each backend it has (behind
		# its hubs, backend-3 is a little slower even when not slowed).
		for backend in backend-1 backend-2 backend-3; do
			[[ $name == *-alone && $backend != backend-1 ]] && continue
			[ "$(figure "$backend" "$report")" -ge $((requests / 10)) ] || {
				echo "$name sent $backend too few:" >&2
				cat "$report" >&2
				return 1
			}
			# The load is over, and the balancer's pool is still open.
			[ "$(connections_to "$name" "$backend")" -gt 0 ] || {
				echo "$name keeps no connection to $backend open" >&2
				return 1
			}
		done
	done
	stop nginx-alone TERM
	stop haproxy-alone TERM
}

@test "a host that is not the balancer gets no answer from a backend, by IPv4 or IPv6, and with the deploy file's firewall no connection; the balancer is answered" {
	local stranger from backend family address expected got
	for stranger in refused dropped; do
		if [ "$stranger" = dropped ]; then
			for backend in backend-1 backend-2 backend-3; do
				sed -e "s/192\.0\.2\.10/$(address4 balancer)/" -e "s/2001:db8::10/$(address6 balancer)/" \
					"$FECHA_SOURCE_DIR/deploy/nftables-fecha.nft" | on "$backend" nft -f -
			done
		fi
		while read -r from backend family expected; do
			address=$(address"$family" "$backend")
			got=$(on "$from" python3 "$BATS_TEST_DIRNAME/fastcgi-request.py" "$address" 9000)
			[ "$got" = "${expected/stranger/$stranger}" ] || {
				echo "$from to $backend over IPv$family: $got, not ${expected/stranger/$stranger}" >&2
				return 1
			}
		done <<-'EOF'
			stranger backend-1 4 stranger
			stranger backend-2 6 stranger
			stranger backend-3 4 stranger
			stranger backend-3 6 stranger
			balancer backend-1 4 answered
			balancer backend-2 6 answered
			balancer backend-3 4 answered
			balancer backend-3 6 answered
		EOF
	done
	for backend in backend-1 backend-2 backend-3; do
		on "$backend" nft delete table inet fecha
	done
}

@test "a backend killed in the middle of the load costs no client a request" {
	local balancer port client
	for balancer in "${balancers[@]}"; do
		port=${balancer#*:}
		load_through "$port" 6 >"$report" &
		client=$!
		sleep 2
		stop backend-2 KILL
		wait "$client"
		all_served "$report"
		record "${balancer%:*}, backend-2 killed: $(figure errors "$report") errors in $(figure requests "$report") requests"
		start_backend backend-2
		in_use_again "$port" backend-2
	done
}

# nftables on the switch drops every packet to or from HOST, both ways.
partition() { # HOST
	on switch nft -f - <<-EOF
		table bridge fecha-partition {
			chain forward {
				type filter hook forward priority 0; policy accept;
				iifname "$1" drop
				oifname "$1" drop
			}
		}
	EOF
}

heal() {
	on switch nft delete table bridge fecha-partition
}

@test "a backend cut off from the network in the middle of the load costs no client a request, and is used again once it is back" {
	local balancer port client
	for balancer in "${balancers[@]}"; do
		port=${balancer#*:}
		load_through "$port" 10 >"$report" &
		client=$!
		sleep 2
		partition backend-1
		sleep 4
		heal
		wait "$client"
		all_served "$report"
		record "${balancer%:*}, backend-1 cut off for 4 s: $(figure errors "$report") errors in $(figure requests "$report") requests, p99 $(figure p99_ms "$report") ms"
		in_use_again "$port" backend-1
	done
}

@test "each backend in turn stopped by SIGTERM and started again, under load, costs no client a request" {
	local balancer port client backend
	for balancer in "${balancers[@]}"; do
		port=${balancer#*:}
		load_through "$port" 14 >"$report" &
		client=$!
		sleep 1
		for backend in backend-1 backend-2 backend-3; do
			stop "$backend" TERM
			start_backend "$backend"
			sleep 3
		done
		# The load went on throughout.
		kill -0 "$client"
		wait "$client"
		all_served "$report"
		record "${balancer%:*}, rolling restart: $(figure errors "$report") errors in $(figure requests "$report") requests"
	done
}

@test "a backend behind a slow link is sent a small share, and p99 stays under 2.5 round trips of that link" {
	local balancer port fast
	# 100 ms a round trip, give or take 20.
	slow_down 50 10
	for balancer in "${balancers[@]}"; do
		port=${balancer#*:}
		load_through "$port" 6 >"$report"
		all_served "$report"
		record "${balancer%:*}, backend-3 slowed by 50±10 ms each way:" \
			"$(shares "$report")" \
			"p50 $(figure p50_ms "$report") ms, p99 $(figure p99_ms "$report") ms"
		for fast in backend-1 backend-2; do
			[ "$(figure backend-3 "$report")" -lt $(($(figure "$fast" "$report") / 10)) ] || {
				echo "backend-3 got no less than a tenth of $fast's requests:" >&2
				cat "$report" >&2
				return 1
			}
		done
		# wrk's p99 counts a stalled connection as all the requests it
		# would have sent meanwhile: what a steady stream of clients sees.
		awk -v p99="$(figure p99_ms "$report")" 'BEGIN { exit !(p99 < 250) }' || {
			echo "p99 is not under 250 ms:" >&2
			cat "$report" >&2
			return 1
		}
	done
	slow_down 0
}

@test "each balancer reloaded twice under load costs no client a request" {
	local balancer name port client before
	for balancer in "${balancers[@]}"; do
		name=${balancer%:*} port=${balancer#*:}
		# A connection per request: a kept-alive client connection that
		# the old process closes as a request arrives on it is the
		# client's to send again (browsers do); what must not be lost is
		# a request the balancer has taken.
		load_through "$port" 8 -H "Connection: close" >"$report" &
		client=$!
		for _ in 1 2; do
			sleep 2
			before=$(workers "$name")
			case $name in
			nginx) on balancer nginx -p "$cluster_dir/nginx" -c "$cluster_dir/nginx/server.conf" \
				-e "$cluster_dir/nginx/logs/error.log" -s reload ;;
			haproxy) kill -USR2 "$(cat "$cluster_dir/haproxy/run/haproxy.pid")" ;;
			esac
			sleep 1
			[ "$(workers "$name")" != "$before" ]
		done
		wait "$client"
		all_served "$report"
		record "$name, reloaded twice: $(figure errors "$report") errors in $(figure requests "$report") requests"
	done
}
