#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# The Windows build, fecha.exe, run under Wine.  faketime does not reach
# a program under Wine, so the fixed-clock tests stay on the Linux builds;
# here the clock is the real one.

setup() {
	load helper
	[ ${#emulator[@]} -gt 0 ] || { echo "FECHA_EMULATOR must name Wine" >&2; return 1; }
}

@test "the response is the Linux page with every line ended by CR LF, the date's own included" {
	before=$(date +%s)
	"${fecha[@]}" >"$out"
	after=$(date +%s)
	[ "$(wc -c <"$out")" -eq 156 ]
	[ "$(grep -c $'\r$' "$out")" -eq 7 ]
	[ "$(tr -cd '\r' <"$out" | wc -c)" -eq 7 ]

	tr -d '\r' <"$out" >"$out.lf"
	date_text=$(date_text_of "$out.lf")
	assert_page_for "$date_text" "$out.lf"
	dated_within "$before" "$after" "$date_text"
}

@test "with standard output closed, on a full disk or a broken pipe, the run exits 0" {
	"${fecha[@]}" >&-
	"${fecha[@]}" >/dev/full

	mkfifo "$BATS_TEST_TMPDIR/pipe"
	exec {reader}<>"$BATS_TEST_TMPDIR/pipe" {writer}>"$BATS_TEST_TMPDIR/pipe"
	exec {reader}<&-
	env --default-signal=PIPE "${fecha[@]}" >&"$writer"
	exec {writer}>&-
}

@test "the body is read as bytes, CR LF and Ctrl-Z included, up to CONTENT_LENGTH" {
	printf 'a\r\nb\032c!rest' >"$BATS_TEST_TMPDIR/body"
	exec {body}<"$BATS_TEST_TMPDIR/body"
	CONTENT_LENGTH=7 "${fecha[@]}" <&"$body" >"$out"
	[ "$(cat <&"$body")" = rest ]
	exec {body}<&-
	[ "$(wc -c <"$out")" -eq 156 ]
}

@test "a HEAD request gets the header block alone, in CR LF" {
	REQUEST_METHOD=HEAD "${fecha[@]}" >"$out"
	[ "$(cat "$out")" = $'Content-type: text/html\r\n\r' ]
	[ "$(wc -c <"$out")" -eq 27 ]
}

@test "a body announced by Transfer-Encoding alone is read to its end; input kept open costs about a second" {
	export HTTP_TRANSFER_ENCODING=chunked REQUEST_METHOD=POST
	{
		head -c 300000 /dev/urandom
		sleep 0.5
		head -c 100000 /dev/zero
	} | "${fecha[@]}" >"$out"
	[ "${PIPESTATUS[0]}" -eq 0 ]
	[ "$(wc -c <"$out")" -eq 156 ]

	# fecha answers before it reads the body, so the wait runs from the
	# answer's first byte to the end of its output; Wine's start, which
	# can take seconds after a run whose reader thread was cut off, is
	# left out.
	mkfifo "$BATS_TEST_TMPDIR/stdin"
	exec {idle}<>"$BATS_TEST_TMPDIR/stdin"
	printf '4\r\npart\r\n' >&"$idle"
	timeout 20 "${fecha[@]}" <&"$idle" | {
		head -c 1 >"$out"
		date +%s%N >"$BATS_TEST_TMPDIR/answered"
		cat >>"$out"
		date +%s%N >"$BATS_TEST_TMPDIR/ended"
	}
	exec {idle}<&-
	[ "$(wc -c <"$out")" -eq 156 ]
	took=$(( ($(cat "$BATS_TEST_TMPDIR/ended") - $(cat "$BATS_TEST_TMPDIR/answered")) / 1000000 ))
	echo "took $took ms" >&2
	(( took >= 900 && took < 4000 ))
}

@test "fecha.exe is a console program for its target that imports only KERNEL32, the C runtime and 64-bit time" {
	need file
	[[ $(file -b "$FECHA") == "$FILE_TYPE"* ]]

	"$OBJDUMP" -p "$FECHA" >"$out"
	[ "$(sed -n 's/^[[:space:]]*DLL Name: //p' "$out" | sort | tr '\n' ' ')" = "KERNEL32.dll msvcrt.dll " ]
	grep -qw _time64 "$out"
	grep -qw _localtime64 "$out"
	run ! grep -Eqw '(_time32|time|_localtime32|localtime)' "$out"
}

@test "fecha.exe asks for ASLR, DEP and no terminal-server shims, needs Windows 6.0, and has no link time" {
	"$OBJDUMP" -p "$FECHA" >"$out"
	for flag in DYNAMIC_BASE NX_COMPAT TERMINAL_SERVICE_AWARE; do
		grep -Eq "^[[:space:]]+$flag\$" "$out"
	done
	grep -Eq '^MajorOSystemVersion[[:space:]]+6$' "$out"
	grep -Eq '^MajorSubsystemVersion[[:space:]]+6$' "$out"
	grep -Eq '^Time/Date[[:space:]]+Thu Jan  1 00:00:00 1970$' "$out"
}

@test "a build in another directory, under umask 002, gives the same fecha.exe" {
	build_elsewhere "$BATS_TEST_TMPDIR/elsewhere"
	cmp "$FECHA" "$BATS_TEST_TMPDIR/elsewhere/build/fecha.exe"
}
