#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# fecha's image in a Docker Swarm of one node, deployed from the deploy
# files: three replicas behind HAProxy and nginx, each a service of the
# swarm, under load from the node through both balancers at once while
# replicas are killed, stopped, updated, scaled and frozen
# (orchestrated.bash).
# Every response is checked for the page; the balancers' own rules must
# keep every client request from failing.  The figures of the run go to
# build/tests/orchestrated-figures.

setup_file() {
	# This run's names, for its tests and teardown_file too.
	export FECHA_ORCHESTRATED_RUN=$$
	load helper
	load load
	load orchestrated
	swarm_up
	stack_up
	: >"$figures"
}

teardown_file() {
	load load
	load orchestrated
	swarm_down
}

setup() {
	load helper
	load load
	load orchestrated
	report=$BATS_TEST_TMPDIR/report
	started=$SECONDS
}

# On a failure, beside what failed and why: the tasks of the services
# and their ends, and the balancers' logs, which have a line for each
# request that failed or was retried and for each replica that went
# down or came up (haproxy-resolvers.cfg, nginx-resolver.conf).
teardown() {
	[ -n "${BATS_TEST_COMPLETED:-}" ] || {
		sdocker service ps --no-trunc fo_fecha fo_haproxy fo_nginx >&2
		echo "HAProxy's log:" >&2
		sdocker service logs --tail 200 fo_haproxy >&2
		echo "nginx's log:" >&2
		sdocker service logs --tail 200 fo_nginx >&2
	}
	# A case that failed under its load leaves wrk running.
	end_jobs
}

# The balancers of every case: name and published port.
balancers=(haproxy:8080 nginx:8081)

# Load through both balancers at once, while the case's COMMAND runs and
# for two seconds either side of it; every response the page, none an
# error.  A line of figures for each balancer goes to the run's figures.
under_load() { # CASE COMMAND...
	local case=$1 balancer name begun=$SECONDS
	shift
	for balancer in "${balancers[@]}"; do
		start_load "${balancer#*:}" "$report.${balancer%:*}"
	done
	sleep 2
	"$@" || { echo "$case: $* failed" >&2; return 1; }
	sleep 2
	for balancer in "${balancers[@]}"; do
		end_load "$report.${balancer%:*}" $((SECONDS - begun)) || return 1
	done
	for balancer in "${balancers[@]}"; do
		name=${balancer%:*}
		echo "$case, $name: $(figure requests "$report.$name") requests," \
			"$(figure errors "$report.$name") errors, $(figure wrong "$report.$name") wrong," \
			"$(shares "$report.$name")$((SECONDS - started)) s" >>"$figures"
		all_served "$report.$name" || return 1
	done
}

# The pages from each replica's slot in REPORT.
shares() { # REPORT
	local slot
	for slot in slot-1 slot-2 slot-3; do
		printf '%s %s; ' "$slot" "$(figure "$slot" "$1")"
	done
}

# Waits until the replica of CONTAINER is gone and another is in its
# place, healthy.
replaced() { # CONTAINER
	for _ in $(seq 60); do
		replicas | grep -q "^$1" || break
		sleep 0.5
	done
	! replicas | grep -q "^$1" || { echo "replica $1 is still there" >&2; return 1; }
	converged 3
}

killed() {
	local victim
	victim=$(replicas | head -n 1)
	kill -KILL "$(replica_pid "$victim")"
	replaced "$victim"
}

stopped() {
	local victim
	victim=$(replicas | head -n 1)
	kill -STOP "$(replica_pid "$victim")"
	replaced "$victim"
}

updated() {
	local before
	before=$(replicas | sort)
	sdocker service update --quiet --force --detach=false fo_fecha >/dev/null || return 1
	converged 3 || return 1
	[ -z "$(comm -12 <(echo "$before") <(replicas | sort))" ] || {
		echo "the update left replicas of before it" >&2
		return 1
	}
}

# Frozen (docker pause, the cgroup freezer) for 8 s: Docker runs no
# health check in a paused container, which keeps the health it had,
# and Swarm leaves it in its place.
paused() {
	local victim
	victim=$(replicas | head -n 1)
	sdocker pause "$victim" >/dev/null || return 1
	sleep 8
	replicas | grep -q "^$victim" || { echo "the paused replica $victim was replaced" >&2; return 1; }
	sdocker unpause "$victim" >/dev/null
}

scaled() {
	sdocker service scale --detach=false fo_fecha=1 >/dev/null && converged 1 &&
		sdocker service scale --detach=false fo_fecha=3 >/dev/null && converged 3
}

@test "both balancers spread the load over the three replicas, every page exact, each replica in its own zone" {
	local balancer slot
	under_load steady sleep 4
	for balancer in "${balancers[@]}"; do
		for slot in slot-1 slot-2 slot-3; do
			[ "$(figure "$slot" "$report.${balancer%:*}")" -ge $(($(figure requests "$report.${balancer%:*}") / 10)) ] || {
				echo "${balancer%:*} sent $slot too few:" >&2
				cat "$report.${balancer%:*}" >&2
				return 1
			}
		done
	done
	# HAProxy's readiness: a replica is up.
	[ "$(on_node curl -s -o /dev/null -w '%{http_code}' "http://$node:8080/ready")" = 200 ]
}

@test "a replica killed in the middle of the load is replaced, and costs no client a request" {
	under_load killed killed
}

@test "a replica stopped in the middle of the load is found unhealthy by fecha-probe and replaced, and costs no client a request" {
	under_load stopped stopped
}

@test "a rolling update of every replica costs no client a request" {
	under_load updated updated
}

@test "fecha scaled from three replicas to one and back to three costs no client a request" {
	under_load scaled scaled
}

@test "a replica frozen in the middle of the load is never replaced by Swarm; HAProxy's own check takes it out, nginx waits for it on each request sent there, and neither costs a client a request" {
	under_load paused paused
}
