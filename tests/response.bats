#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# The response: its exact bytes at fixed instants and in several zones.

setup() {
	load helper
}

@test "09:07:03 on Friday 11 March 2011 gives the 149 bytes of the example page" {
	fecha_at 1299834423 >"$out"
	cmp "$FIXTURES/page-2011-03-11.txt" "$out"
	[ "$(wc -c <"$out")" -eq 149 ]
	[ "$(wc -l <"$out")" -eq 7 ]
}

# The payloads of the program's writes to standard output, one a line.
# A sanitized build's leak check cannot run under ptrace.
writes_of() { # COMMAND...
	ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" strace -qq -e trace=write -e signal=none -o "$BATS_TEST_TMPDIR/writes" \
		-s 100 "$@" >"$out"
	grep -o '^write(1, "[^"]*"' "$BATS_TEST_TMPDIR/writes"
}

@test "the header reaches the server first, and the page follows in six flushed writes" {
	need strace
	need_faketime
	diff - <(FAKETIME_FMT=%s FAKETIME=1299834423 writes_of "${fecha_on_fake_clock[@]}") <<-'EOF'
		write(1, "Content-type: text/html\n"
		write(1, "\n"
		write(1, "<html><head><title>Fecha y Hora</title></head>\n"
		write(1, "<body>\n"
		write(1, "<p>Fecha y Hora actuales:Fri Mar 11 09:07:03 2011\n</p>\n"
		write(1, "</body></html>\n"
	EOF
	cmp "$FIXTURES/page-2011-03-11.txt" "$out"
}

@test "a HEAD request gets the header block alone, in the same two flushed writes" {
	need strace
	diff - <(REQUEST_METHOD=HEAD writes_of "${fecha[@]}") <<-'EOF'
		write(1, "Content-type: text/html\n"
		write(1, "\n"
	EOF
	head -n 2 "$FIXTURES/page-2011-03-11.txt" | cmp - "$out"
	[ "$(wc -c <"$out")" -eq 25 ]
}

@test "each instant shows asctime's 24-character date text and nothing else changes" {
	while read -r epoch date; do
		fecha_at "$epoch" >"$out"
		assert_page_for "$date"
	done <<-'EOF'
		1299369599 Sat Mar  5 23:59:59 2011
		2147483647 Tue Jan 19 03:14:07 2038
		2147483648 Tue Jan 19 03:14:08 2038
		1709208000 Thu Feb 29 12:00:00 2024
		1798761599 Thu Dec 31 23:59:59 2026
		946684800 Sat Jan  1 00:00:00 2000
	EOF
}

@test "the local time zone changes the date text and nothing else, past 2038 too" {
	while read -r zone epoch date; do
		TZ=$zone fecha_at "$epoch" >"$out"
		assert_page_for "$date"
	done <<-'EOF'
		UTC 1299834423 Fri Mar 11 09:07:03 2011
		Europe/Madrid 1299834423 Fri Mar 11 10:07:03 2011
		Europe/Madrid 1309521600 Fri Jul  1 14:00:00 2011
		Asia/Kolkata 1299834423 Fri Mar 11 14:37:03 2011
		Australia/Eucla 1299834423 Fri Mar 11 17:52:03 2011
		America/St_Johns 1299834423 Fri Mar 11 05:37:03 2011
		Pacific/Pago_Pago 1299834423 Thu Mar 10 22:07:03 2011
		CET-1CEST,M3.5.0,M10.5.0/3 1309521600 Fri Jul  1 14:00:00 2011
		Europe/Madrid 2147483648 Tue Jan 19 04:14:08 2038
		Europe/Madrid 2224764000 Sun Jul  1 16:00:00 2040
		America/St_Johns 4102444800 Thu Dec 31 20:30:00 2099
	EOF
}

@test "the page shows the moment the run started even when the server reads slowly" {
	need python3
	# The clock runs from the example's second; the reader holds the
	# first write back for two seconds of it.
	need_faketime
	python3 "$BATS_TEST_DIRNAME/slow-reader.py" 2 \
		env FAKETIME="@2011-03-11 09:07:03" "${fecha_on_fake_clock[@]}" >"$out"
	cmp "$FIXTURES/page-2011-03-11.txt" "$out"
}

@test "the shipped binary, on the real clock, answers with the page dated now" {
	before=$(date +%s)
	"${fecha[@]}" >"$out"
	after=$(date +%s)
	[ "$(wc -c <"$out")" -eq 149 ]
	date_text=$(date_text_of "$out")
	assert_page_for "$date_text"
	dated_within "$before" "$after" "$date_text"
}
