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
	load peer
	setup_peer
	cases=$FIXTURES/fastcgi
}

teardown() {
	stop_fastcgi
	end_jobs
}

# The log, each peer (a process on the Unix socket) said PEER.
log_by_peer() {
	sed 's/from pid [0-9]* (uid [0-9]*):/from PEER:/' "$log"
}

@test "the fixtures of bytes are those the peer writes" {
	"${peer[@]}" fixtures "$BATS_TEST_TMPDIR/cases" "$page"
	diff -r "$cases" "$BATS_TEST_TMPDIR/cases"
}

@test "each hostile case gets its exact answer or closes its own connection, with a log line naming its peer and the value, and fecha serves the next in the memory it had" {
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
		requests-65 1 kept
		head-nul 1 kept
		role-authorizer 1 closed
		role-filter 1 kept
		role-unknown 1 kept
		bad-version 1 closed
		begin-too-long 1 closed
	EOF
	# Each case from a process of its own: a peer of its own.
	log_by_peer | diff - <(cat <<-'EOF'
		fecha: closed a FastCGI connection from PEER: a name or value of 2147483646 bytes in PARAMS, past 1 MiB
		fecha: closed a FastCGI connection from PEER: a name or value of 2147483647 bytes in PARAMS, past 1 MiB
		fecha: closed a FastCGI connection from PEER: a name or value of 536870912 bytes in PARAMS, past 1 MiB
		fecha: closed a FastCGI connection from PEER: a record of FastCGI version 2, not 1
		fecha: closed a FastCGI connection from PEER: a BEGIN_REQUEST of 9 bytes, not 8
	EOF
	)
}

# bats test_tags=system-calls
@test "a fault's line names the peer and the offending value, at most once a minute per cause and peer, each line in one write (on a clock 10 times as fast)" {
	need strace
	FAKETIME="+0 x10" start_fastcgi "${fecha_on_fake_clock[@]}"
	trace_fecha "$BATS_TEST_TMPDIR/writes" "$fastcgi_pid" -s 512 -e trace=write
	# Three faults from one process, one from another, and one more from
	# the first 70 s (on fecha's clock) after its first.
	"${peer[@]}" faults "$socket" "$cases/bad-version.in" 3 7 1 &
	first=$!
	sleep 1
	"${peer[@]}" faults "$socket" "$cases/bad-version.in" 1 &
	second=$!
	wait "$second"
	wait "$first"
	stop_tracing
	uid=$(id -u)
	diff - "$log" <<-EOF
		fecha: closed a FastCGI connection from pid $first (uid $uid): a record of FastCGI version 2, not 1
		fecha: closed a FastCGI connection from pid $second (uid $uid): a record of FastCGI version 2, not 1
		fecha: closed a FastCGI connection from pid $first (uid $uid): a record of FastCGI version 2, not 1 (2 more like it since its last line)
	EOF
	# Each line is one write of all of it.
	[ "$(grep -c '^write(2, "fecha: [^"]*\\n", \([0-9]*\)) = \1$' "$BATS_TEST_TMPDIR/writes")" -eq 3 ]
	[ "$(grep -c '^write(2,' "$BATS_TEST_TMPDIR/writes")" -eq 3 ]
}

@test "faults from 300 peers within a minute: 256 lines, and the next line a minute later says how many were left out (on a clock 5 times as fast)" {
	FAKETIME="+0 x5" send_buffer=65536 start_fastcgi "${fecha_on_fake_clock[@]}"
	"${peer[@]}" sources "$address" "$cases/bad-version.in" 0 300
	sleep 13
	"${peer[@]}" sources "$address" "$cases/bad-version.in" 300 1
	diff - "$log" <<-EOF
		$(for n in $(seq 0 255); do
			echo "fecha: closed a FastCGI connection from 127.0.$((1 + n / 250)).$((1 + n % 250)): a record of FastCGI version 2, not 1"
		done)
		fecha: closed a FastCGI connection from 127.0.2.51: a record of FastCGI version 2, not 1 (44 lines of other peers left out meanwhile, past 256 a minute)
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
	log_by_peer | sort | diff - <(sort <<-'EOF'
		fecha: closed a FastCGI connection from PEER: no byte for 5 s in the middle of a record's header
		fecha: closed a FastCGI connection from PEER: no record for 5 s with 1 request in progress
		fecha: closed a FastCGI connection from PEER: nothing sent in the 5 s after connecting
		fecha: closed a FastCGI connection from PEER: a record of type 9, of no request, not whole 5 s after it became one
		fecha: ended a FastCGI request from PEER: request 1 still unfinished after 30 s
	EOF
	)
}

@test "a body record that trickles within its request's bounds, its padding after 8.5 s, is its request's: the POST is answered" {
	start_fecha
	"${peer[@]}" padded "$socket" "$page"
	[ ! -s "$log" ]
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
