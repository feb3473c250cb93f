#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# The Windows build, fecha.exe, run under Wine.  faketime does not reach
# a program under Wine: the shipped fecha.exe runs on the real clock, and
# a test-only build of the same program, whose _time64 is wrapped to read
# FIXED_CLOCK, shows the pages of fixed instants.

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

# The page of fecha.exe on the fixed clock at EPOCH, under the TZ given.
fixed_clock_page() { # EPOCH TZ
	FIXED_CLOCK=$1 TZ=$2 "${emulator[@]}" "$FECHA_FIXED_CLOCK" | tr -d '\r'
}

@test "past 2038, to the last second of 3000, the runtime's own conversion gives the right page, in a POSIX-form zone too" {
	# instant, fecha.exe's TZ, the same zone as GNU date reads it
	while read -r instant zone date_zone; do
		# Microsoft's C runtime pads a one-digit day with a zero.
		text=$(TZ=$date_zone date -d "@$instant" '+%a %b %d %H:%M:%S %Y')
		fixed_clock_page "$instant" "$zone" >"$out"
		assert_page_for "$text"
	done <<-'EOF'
		2147483647 UTC UTC
		2147483648 UTC UTC
		4102444799 UTC UTC
		32503680000 UTC UTC
		32535215999 UTC UTC
		2147483648 NPT-5:45 Asia/Kathmandu
		4102444799 CET-1CEST,M3.5.0,M10.5.0/3 Europe/Madrid
		4084012800 CET-1CEST,M3.5.0,M10.5.0/3 Europe/Madrid
	EOF
}

@test "a clock that cannot be read gets the 500 page" {
	env -u FIXED_CLOCK "${emulator[@]}" "$FECHA_FIXED_CLOCK" | tr -d '\r' >"$out"
	cmp "$FIXTURES/page-no-clock.txt" "$out"
}

@test "arguments change nothing: there is no option, --version included" {
	FIXED_CLOCK=2147483648 "${emulator[@]}" "$FECHA_FIXED_CLOCK" >"$out.plain"
	for args in --version '/?' '-h --help'; do
		# shellcheck disable=SC2086
		FIXED_CLOCK=2147483648 "${emulator[@]}" "$FECHA_FIXED_CLOCK" $args >"$out"
		cmp "$out.plain" "$out"
	done
}

@test "fecha.exe names its product, version and licence in the resource Windows shows as its properties" {
	/usr/bin/python3 - "$FECHA" >"$out" <<-'EOF'
		import sys
		import pefile
		pe = pefile.PE(sys.argv[1])
		fixed = pe.VS_FIXEDFILEINFO[0]
		print("FixedFileVersion=%d.%d.%d" % (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xffff,
		                                   fixed.FileVersionLS >> 16))
		for info in pe.FileInfo[0]:
		    for table in getattr(info, "StringTable", []):
		        for key, value in table.entries.items():
		            print("%s=%s" % (key.decode(), value.decode()))
	EOF
	cat "$out" >&2
	grep -qx "FixedFileVersion=$FECHA_VERSION" "$out"
	grep -qx "FileVersion=$FECHA_VERSION" "$out"
	grep -qx "ProductVersion=$FECHA_VERSION" "$out"
	grep -qx 'ProductName=fecha' "$out"
	grep -qx 'OriginalFilename=fecha.exe' "$out"
	grep -q '^LegalCopyright=.*ISC licence' "$out"
	strings "$FECHA" | grep -qx "fecha $FECHA_VERSION (ISC licence)"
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

@test "fecha.exe is a console program for its target that imports only KERNEL32, the C runtime, Winsock and 64-bit time" {
	need file
	[[ $(file -b "$FECHA") == "$FILE_TYPE"* ]]

	"$OBJDUMP" -p "$FECHA" >"$out"
	[ "$(sed -n 's/^[[:space:]]*DLL Name: //p' "$out" | sort | tr '\n' ' ')" = "KERNEL32.dll WS2_32.dll msvcrt.dll " ]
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
