#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# Faults: standard output that cannot take the page, and a clock that
# cannot give a local date.

setup() {
	load helper
}

# Runs "$@" with SIGPIPE at its default action, as lighttpd and
# Apache start CGI programs, whatever the calling shell ignores, and
# fails unless it exits 0 with nothing on standard error.
exits_0_silently() {
	local status=0
	env --default-signal=PIPE "$@" 2>"$err" || status=$?
	if [ "$status" -ne 0 ] || [ -s "$err" ]; then
		echo "$* exited $status, saying: $(cat "$err")" >&2
		return 1
	fi
}

@test "with standard output closed, on a full disk or a broken pipe, the run exits 0 and says nothing" {
	for program in "$FECHA" "$FECHA_DYNAMIC"; do
		exits_0_silently "${emulator[@]}" "$program" >&-
		exits_0_silently "${emulator[@]}" "$program" >/dev/full

		# A pipe whose reader has gone before the first write.
		mkfifo "$BATS_TEST_TMPDIR/pipe"
		exec {reader}<>"$BATS_TEST_TMPDIR/pipe" {writer}>"$BATS_TEST_TMPDIR/pipe"
		exec {reader}<&-
		exits_0_silently "${emulator[@]}" "$program" >&"$writer"
		exec {writer}>&-
		rm "$BATS_TEST_TMPDIR/pipe"
	done
}

@test "a clock that cannot be read or converted gives a whole 500 page and one line on standard error" {
	need_faketime
	while IFS='|' read -r format clock message; do
		FAKETIME_FMT=$format FAKETIME=$clock "${fecha_on_fake_clock[@]}" >"$out" 2>"$err"
		cmp "$FIXTURES/page-no-clock.txt" "$out"
		[ "$(cat "$err")" = "fecha: $message" ]
	done <<-'EOF'
		%Y-%m-%d %T|1969-12-31 23:59:59|cannot read the clock
		%s|253402300800|cannot convert the clock's time to a local date
		%s|+67768036191676800|cannot convert the clock's time to a local date
	EOF

	# HEAD keeps the status and the header block.
	REQUEST_METHOD=HEAD fecha_at 253402300800 >"$out" 2>/dev/null
	head -n 3 "$FIXTURES/page-no-clock.txt" | cmp - "$out"
}
