#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# fecha's FastCGI responder against a peer that misbehaves, as anyone
# with access to its socket may: records that once broke a FastCGI
# library, kept as fixtures of bytes, connections that stall or idle,
# and a stop signal meanwhile.  After each, fecha answers the next
# request with the page, in the memory it had, and no connection waits
# for another.

setup() {
	load helper
	load fastcgi
	need python3
	need prlimit
	need_faketime
	peer=("$(command -v python3)" "$BATS_TEST_DIRNAME/fastcgi-peer.py")
	page=$FIXTURES/page-2011-03-11.txt
	cases=$FIXTURES/fastcgi
}

teardown() {
	stop_fastcgi
	end_jobs
}

# fecha on the fixed clock of the page fixture, under LIMIT... (prlimit
# options).  Its stall bounds run on the real monotonic clock.
start_fecha() { # [LIMIT...]
	FAKETIME_FMT=%s FAKETIME=1299834423 FAKETIME_DONT_FAKE_MONOTONIC=1 \
		start_fastcgi "$(command -v prlimit)" "$@" "${fecha_on_fake_clock[@]}"
}

@test "the fixtures of bytes are those the peer writes" {
	"${peer[@]}" fixtures "$BATS_TEST_TMPDIR/cases" "$page"
	diff -r "$cases" "$BATS_TEST_TMPDIR/cases"
}

@test "each hostile case gets its exact answer or closes its own connection, one log line a cause, and fecha serves the next in the memory it had" {
	# 1,024 descriptors, of which GET_VALUES offers 1,016.
	start_fecha --nofile=1024
	"${peer[@]}" ask "$socket" >"$out"
	cmp "$page" "$out"
	before=$(rss_kib "$fastcgi_pid")
	while read -r name times then; do
		"${peer[@]}" case "$socket" "$page" "$cases/$name.in" "$times" "$cases/$name.out" "$then"
		now=$(rss_kib "$fastcgi_pid")
		echo "$name x $times: RSS $before KiB, then $now KiB" >&2
		(( now <= before + before / 10 )) || return 1
	done <<-'EOF'
		get-values-mpxs-4 1 kept
		get-values-mpxs-3855 1 kept
		get-values-all 1 kept
		params-name-7ffffffe 1 closed
		params-name-7fffffff 1 closed
		params-name-512mib 1 closed
		unknown-type 10000000 kept
		pipelined 2 kept
		pipelined 3 kept
		pipelined 1000 kept
		multiplexed 1 kept
		head-nul 1 kept
		role-authorizer 1 closed
		role-filter 1 kept
		role-unknown 1 kept
		bad-version 1 closed
		begin-too-long 1 closed
	EOF
	diff - "$log" <<-'EOF'
		fecha: closed a FastCGI connection: PARAMS longer than 1 MiB (logged once)
		fecha: closed a FastCGI connection: a record of another FastCGI version (logged once)
		fecha: closed a FastCGI connection: a malformed or repeated BEGIN_REQUEST (logged once)
	EOF
}

# bats test_tags=address-limit
@test "with 256 MiB of address space, a name said to be 512 MiB or 2 GiB long closes its connection and fecha serves the next" {
	start_fecha --as=$((256 << 20))
	for name in "$cases"/params-name-*.in; do
		"${peer[@]}" case "$socket" "$page" "$name" 1 "${name%.in}.out" closed
	done
	kill -0 "$fastcgi_pid"
}

@test "a connection that stalls costs no one else's time: every GET meanwhile is answered within 100 ms, and fecha closes the stalled one after its bound, with one log line a cause" {
	start_fecha
	# A way of stalling and the seconds fecha gives it: 5 without
	# progress in a record or request, or with nothing sent; 5 for a
	# record of no request from its first byte, however it trickles; 30
	# for a request from its start, which is then ended, and 5 more for
	# the rest of the record it left half sent, which then closes the
	# connection; a kept connection idle between requests is no stall,
	# and stays.
	"${peer[@]}" stalls "$socket" "$page" half-header:5 no-params-end:5 silent:5 unowned-trickle:5 \
		trickle:35 kept-idle:-
	sort "$log" | diff - <(sort <<-'EOF'
		fecha: closed a FastCGI connection: no byte for 5 s in the middle of a record (logged once)
		fecha: closed a FastCGI connection: no record for 5 s in a request in progress (logged once)
		fecha: closed a FastCGI connection: nothing sent in the 5 s after connecting (logged once)
		fecha: closed a FastCGI connection: a record of no request not whole 5 s after it became one (logged once)
		fecha: ended a FastCGI request: still unfinished after 30 s (logged once)
	EOF
	)
}

@test "after a record that is not FastCGI, with answers unread, a connection trickling bytes is closed 5 s later and nothing more is read" {
	send_buffer=4096 start_fecha
	"${peer[@]}" faulted "$address" 100
	kill -0 "$fastcgi_pid"
}

@test "a kept connection idle between requests is closed after 300 s, longer than a server keeps one idle (on a clock 60 times as fast)" {
	FAKETIME="+0 x60" start_fastcgi "${fecha_on_fake_clock[@]}"
	"${peer[@]}" stalls "$socket" - kept-idle:5
}

@test "SIGTERM while one client trickles its body and another stalls in its request: idle connections are closed at once, and fecha exits 0 within 10 s" {
	start_fecha
	# The request in progress has until the end of the 10 s, the
	# stalled one its 5 s (opened last, just before the signal).
	"${peer[@]}" stalls "$socket" "$page" --stop "$fastcgi_pid" trickle:10 kept-idle:0 no-params-end:5
	exited_with 0
}

@test "SIGTERM while 50 connections wait in the backlog of a stopped fecha: every one is answered, then it exits 0" {
	start_fecha
	"${peer[@]}" queued "$socket" "$page" "$fastcgi_pid" 50
	exited_with 0
}
