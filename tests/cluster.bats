#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# fecha past one machine, as it is deployed: three backend hosts, each
# running fecha under spawn-fcgi, behind nginx and HAProxy on a balancer
# host, made from the deploy files, under load from a client host, with
# faults between them; the hosts are network namespaces (cluster.bash).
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

# A line of the run's figures, for README.
record() { # TEXT
	echo "$*" >>"$cluster_dir/figures"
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

@test "each balancer spreads the load over the three backends, and every page is exact" {
	local balancer name port requests seconds backend
	start_balancer nginx-alone nginx-upstream 81 backend-1
	start_balancer haproxy-alone haproxy 8081 backend-1
	for balancer in "${balancers[@]}" nginx-alone:81 haproxy-alone:8081; do
		name=${balancer%:*} port=${balancer#*:}
		load_through "$port" 5 >"$report"
		all_served "$report"
		requests=$(figure requests "$report") seconds=$(figure seconds "$report")
		record "$name: $(awk -v n="$requests" -v s="$seconds" 'BEGIN { printf "%.0f", n / s }') req/s;" \
			"$(for backend in backend-1 backend-2 backend-3; do printf '%s %s; ' "$backend" "$(figure "$backend" "$report")"; done)" \
			"p99 $(figure p99_ms "$report") ms"
		# A fifth of the pages at least from each backend it has.
		for backend in backend-1 backend-2 backend-3; do
			[[ $name == *-alone && $backend != backend-1 ]] && continue
			[ "$(figure "$backend" "$report")" -ge $((requests / 5)) ] || {
				echo "$name sent $backend too few:" >&2
				cat "$report" >&2
				return 1
			}
		done
	done
	stop_balancer nginx-alone
	stop_balancer haproxy-alone
}
