#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# fecha's FastCGI responder under what operations bring: a server that
# reads slower than fecha answers, one that half-closes with answers
# waiting, a stop under load or at the descriptor limit, a multiplexed
# connection whose one request relays a slow body.  Each of these once
# cost memory without bound, a core, or requests already received.

setup() {
	load helper
	load peer
	setup_peer
	operations=("$(command -v python3)" "$BATS_TEST_DIRNAME/fastcgi-operations.py")
}

teardown() {
	stop_fastcgi
	end_jobs
	# A memory cgroup a test made, once its processes have left it.
	if [ -n "${group:-}" ]; then
		for _ in $(seq 50); do
			rmdir "$group" 2>/dev/null && break
			sleep 0.1
		done
	fi
}

@test "a server that reads answers at 5 MB/s through a 4 KiB buffer while sending kept requests at once costs fecha at most a few hundred KiB, given back when it closes" {
	send_buffer=4096 start_fecha
	"${peer[@]}" ask "$address" >"$out"
	cmp "$page" "$out"
	before=$(rss_kib "$fastcgi_pid")
	"${operations[@]}" slow "$address" "$page" 5 5000000
	peak=$(rss_kib "$fastcgi_pid" VmHWM)
	after=$(rss_kib "$fastcgi_pid")
	echo "RSS $before KiB, peak $peak KiB, $after KiB once closed" >&2
	(( peak <= before + 4096 ))
	(( after <= before + 1024 ))
}

# bats test_tags=descriptors,resident-memory
@test "1,000 connections that never read cost fecha at most its output budget and one read each, all given back once they close" {
	# A memory budget that holds them all.
	FECHA_MEMORY_MIB=256 send_buffer=4096 start_fecha --nofile=2048
	read -r before peak after < <("${operations[@]}" unread "$address" - "$fastcgi_pid" 1000)
	echo "RSS $before KiB, peak $peak KiB ($(( (peak - before) / 1000 )) KiB a connection), $after KiB once closed" >&2
	# 64 KiB of answers waiting, the answer to the record that crossed
	# them, and a read of 16 KiB the protocol did not take: 82 KiB,
	# and room for the allocator's own.
	(( peak - before <= 1000 * 100 ))
	(( after <= before + 2048 ))
}

# bats test_tags=descriptors,resident-memory
@test "1,500 connections that never read, under a memory limit of 64 MiB: fecha stays within its budget, stops reading and taking connections past it, and answers once they are closed" {
	local memory=/sys/fs/cgroup/memory
	[ -w "$memory/cgroup.procs" ] || { echo "a memory cgroup (v1) of its own needs root" >&2; return 1; }
	group=$memory/fecha-flood-$$-$BATS_TEST_NUMBER
	mkdir "$group"
	echo $((64 << 20)) >"$group/memory.limit_in_bytes"
	# No swap to stretch the limit.
	[ ! -e "$group/memory.memsw.limit_in_bytes" ] || echo $((64 << 20)) >"$group/memory.memsw.limit_in_bytes"
	# fecha in the group from its start, in the shipped default budget.
	send_buffer=4096 start_fecha --nofile=2048 sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$group"
	read -r before peak after < <("${operations[@]}" unread "$address" - "$fastcgi_pid" 1500)
	echo "RSS $before KiB, peak $peak KiB, $after KiB once closed" >&2
	kill -0 "$fastcgi_pid"
	grep -qx 'oom_kill 0' "$group/memory.oom_control"
	# The budget and what fecha is beside it, well under the limit.
	(( peak <= 40 * 1024 ))
	"${peer[@]}" ask "$address" >"$out"
	cmp "$page" "$out"
}

# bats test_tags=descriptors
@test "the default memory budget holds a kept-alive pool of 10,000 idle connections" {
	start_fecha --nofile=10240
	"${operations[@]}" idle "$socket" "$page" 10000
}

@test "past the memory budget, with most of it held by kept connections at rest: the connections that read nothing are closed for it, and fecha then reads and answers again" {
	# 300 connections at rest are three quarters of 1 MiB.
	FECHA_MEMORY_MIB=1 send_buffer=4096 start_fecha --nofile=512
	"${operations[@]}" paused "$address" "$page" 300 4
	# Whatever record fecha had half read when it stopped reading.
	sed 's/none of its [0-9]* bytes/none of its N bytes/' "$log" | diff - <(
		echo "fecha: closed a FastCGI connection from 127.0.0.1: none of its N bytes of answers read for 5 s")
}

@test "FECHA_MEMORY_MIB that is no number of MiB from 1 to 4,095: fecha refuses to start, and says so in one line, whatever the value holds" {
	while IFS= read -r value; do
		rm -f "$socket"
		run -1 env FECHA_MEMORY_MIB="$value" spawn-fcgi -n -s "$socket" -- "${fecha[@]}"
		[ "$output" = "fecha: FECHA_MEMORY_MIB: \"$value\" is not a number of MiB from 1 to 4095" ]
	done <<-'EOF'
		0
		4096
		1048577
		18446744073709551617
		-1
		32M
		 32
		0x20

	EOF
	# A value's control characters are said as such: what it quotes
	# forges no line of the log.
	rm -f "$socket"
	run -1 env FECHA_MEMORY_MIB=$'32\nfecha: forged\r\x1b[2K' spawn-fcgi -n -s "$socket" -- "${fecha[@]}"
	[ "$output" = 'fecha: FECHA_MEMORY_MIB: "32\x0afecha: forged\x0d\x1b[2K" is not a number of MiB from 1 to 4095' ]
}

@test "a server that half-closes with answers waiting costs no CPU meanwhile, and gets every answer" {
	send_buffer=4096 start_fecha
	"${operations[@]}" half-close "$address" "$page" "$fastcgi_pid" 300
	kill -0 "$fastcgi_pid"
}

@test "SIGTERM under kept-alive load on a Unix socket: every GET sent is answered or refused as it is sent, none closed once taken, and fecha exits 0" {
	for _ in 1 2 3; do
		rm -f "$socket"
		start_fecha
		"${operations[@]}" stop "$socket" "$page" "$fastcgi_pid" 64
		exited_with 0
	done
}

# bats test_tags=system-calls
@test "on stop, a kept connection is shut for reading before it is closed: a GET sent while fecha's close is held 2 s is refused as it is sent, not reset once taken" {
	need strace
	start_fecha
	trace_fecha /dev/null "$fastcgi_pid" -e trace=close -e inject=close:delay_enter=2000000
	# On the signal, fecha lets the listening socket go, and waits 2 s
	# in the close(2) of what takes its place; then it closes the kept
	# connection, and waits 2 s more in that close: the GET comes
	# between.
	"${operations[@]}" crossing "$socket" "$page" "$fastcgi_pid" 3
	exited_with 0
}

# Each request of a server that sends the next as soon as it has an
# answer finds fecha just after it worked: it looks again before it
# sleeps, and only a look asks epoll without waiting.
# bats test_tags=system-calls
@test "requests one after another on a kept connection find fecha looking again for work before it sleeps" {
	need strace
	start_fecha
	trace_fecha "$BATS_TEST_TMPDIR/calls" "$fastcgi_pid" -e trace=epoll_wait
	"${peer[@]}" kept "$socket" "$page" 2000
	stop_tracing
	grep -q '^epoll_wait(.*, 0) ' "$BATS_TEST_TMPDIR/calls" ||
		{ echo "fecha never looked again; it waited:" >&2; sort "$BATS_TEST_TMPDIR/calls" | uniq -c | sort -rn | head >&2; return 1; }
}

# bats test_tags=descriptors
@test "SIGTERM with every descriptor taken by kept connections: the GETs on them and those queued in the backlog are answered, then fecha exits 0" {
	# As many connections as descriptors are left: 59 beside the
	# standard streams and fecha's own two (and faketime's).
	start_fecha --nofile=64
	"${peer[@]}" ask "$socket" >"$out"
	free=$((64 - $(find "/proc/$fastcgi_pid/fd" -mindepth 1 | wc -l)))
	"${peer[@]}" queued "$socket" "$page" "$fastcgi_pid" 5 "$free" 11
	exited_with 0
}

@test "on a multiplexed connection, a request whose body trickles past 30 s is ended alone, and the request beside it is answered (on a clock 5 times as fast)" {
	FAKETIME="+0 x5" start_fastcgi "${fecha_on_fake_clock[@]}"
	"${operations[@]}" multiplexed "$socket" - 5
	kill -0 "$fastcgi_pid"
}

@test "on a multiplexed connection, a request ended by the 30 s bound in the middle of its body's record has the rest of that record dropped, and the request beside it is answered (on a clock 5 times as fast)" {
	FAKETIME="+0 x5" start_fastcgi "${fecha_on_fake_clock[@]}"
	"${operations[@]}" multiplexed "$socket" - 5 bytes
	kill -0 "$fastcgi_pid"
}

# bats test_tags=descriptors
@test "past its drain deadline, a fecha with every descriptor taken accepts none of the GETs queued in the backlog: the next fecha on the socket, which outlives it, answers them all" {
	FAKETIME_FMT=%s FAKETIME=1299834423 FAKETIME_DONT_FAKE_MONOTONIC=1 \
		"${operations[@]}" deadline "$socket" "$page" "$(command -v prlimit)" --nofile=16 "${fecha_on_fake_clock[@]}"
}
