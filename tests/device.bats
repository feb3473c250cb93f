#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# fecha served as on the device it is built for: under busybox httpd of
# the same architecture, both run by the target's emulator.

setup() {
	load helper
	load hosts
	: "${FECHA_BUSYBOX:?FECHA_BUSYBOX must name a busybox of the target}"
	body="$BATS_TEST_TMPDIR/body"
}

teardown() {
	[ -n "${BATS_TEST_COMPLETED:-}" ] || show_server_logs
	stop_server TERM
	keep_server_logs device
}

@test "busybox httpd of the target's architecture serves the page for a GET and a POST, dated within the run" {
	start_server busybox
	before=$(date +%s)
	curl -sS --max-time 20 -o "$body" "$URL?q=1"
	assert_served_page "$body" "$before" "$(date +%s)"
	head -c 300000 /dev/urandom >"$BATS_TEST_TMPDIR/upload"
	curl -sS --max-time 20 -o "$body" --data-binary "@$BATS_TEST_TMPDIR/upload" "$URL"
	assert_served_page "$body" "$before" "$(date +%s)"
	[ -z "$(server_errors)" ]
}
