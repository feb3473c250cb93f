#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# fecha's FastCGI responder under what operations bring: a server that
# reads slower than fecha answers, one that half-closes with answers
# waiting, a stop under load or at the descriptor limit, a multiplexed
# connection whose one request relays a slow body.  Each of these once
# cost memory without bound, a core, or requests already received.

setup() {
	load helper
	load fastcgi
	need python3
	need prlimit
	need_faketime
	operations=("$(command -v python3)" "$BATS_TEST_DIRNAME/fastcgi-operations.py")
	peer=("$(command -v python3)" "$BATS_TEST_DIRNAME/fastcgi-peer.py")
	page=$FIXTURES/page-2011-03-11.txt
}

teardown() {
	stop_fastcgi
	end_jobs
}

# fecha on the fixed clock of the page fixture, its bounds on the real
# monotonic clock.
start_fecha() { # [PRLIMIT_OPTION...]
	FAKETIME_FMT=%s FAKETIME=1299834423 FAKETIME_DONT_FAKE_MONOTONIC=1 \
		start_fastcgi "$(command -v prlimit)" "$@" "${fecha_on_fake_clock[@]}"
}

kib() { # FIELD PID: a memory figure of /proc/PID/status
	awk -v field="$1:" '$1 == field { print $2 }' "/proc/$2/status"
}

@test "a server that reads answers at 5 MB/s through a 4 KiB buffer while sending kept requests at once costs fecha at most a few hundred KiB, given back when it closes" {
	send_buffer=4096 start_fecha
	"${peer[@]}" ask "$address" >"$out"
	cmp "$page" "$out"
	before=$(kib VmRSS "$fastcgi_pid")
	"${operations[@]}" slow "$address" "$page" 5 5000000
	peak=$(kib VmHWM "$fastcgi_pid")
	after=$(kib VmRSS "$fastcgi_pid")
	echo "RSS $before KiB, peak $peak KiB, $after KiB once closed" >&2
	(( peak <= before + 4096 ))
	(( after <= before + 1024 ))
}

# bats test_tags=descriptors,resident-memory
@test "1,000 connections that never read cost fecha at most its output budget and one read each, all given back once they close" {
	send_buffer=4096 start_fecha --nofile=2048
	read -r before peak after < <("${operations[@]}" unread "$address" - "$fastcgi_pid" 1000)
	echo "RSS $before KiB, peak $peak KiB ($(( (peak - before) / 1000 )) KiB a connection), $after KiB once closed" >&2
	# 64 KiB of answers waiting, the answer to the record that crossed
	# them, and a read of 16 KiB the protocol did not take: 82 KiB,
	# and room for the allocator's own.
	(( peak - before <= 1000 * 100 ))
	(( after <= before + 2048 ))
}

@test "a server that half-closes with answers waiting costs no CPU meanwhile, and gets every answer" {
	send_buffer=4096 start_fecha
	"${operations[@]}" half-close "$address" "$page" "$fastcgi_pid" 300
	kill -0 "$fastcgi_pid"
}

@test "SIGTERM under kept-alive load: no connection closed holding a request, and fecha exits 0" {
	for _ in 1 2 3; do
		rm -f "$socket"
		start_fecha
		"${operations[@]}" stop "$socket" "$page" "$fastcgi_pid" 64
		exited_with 0
	done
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
