#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# The benchmark script, run with tiny counts: it measures, it does not
# judge, so this checks only that it reports every contender.

setup() {
	load helper
}

@test "the benchmark prints a row of figures for every contender and draws the chart" {
	BENCH_DIR="$BATS_TEST_TMPDIR/bench" BENCH_RUNS=3 BENCH_SECONDS=1 run -0 --separate-stderr \
		"$FECHA_SOURCE_DIR/tools/bench" "$FECHA_BUILD_DIR"
	for contender in "empty static C program (floor)" "static C, the page in one write" \
		"fecha, static (shipped)" "fecha, dynamically linked" \
		"POSIX shell CGI with date" "Python CGI"; do
		row=$(grep -F "| $contender |" <<<"$output")
		# Fourteen columns, every one a figure.
		[ "$(awk -F'|' '{ print NF - 2 }' <<<"$row")" -eq 14 ]
		[[ $row != *"| - |"* ]]
	done
	[[ $(grep -F "| empty static C program (floor) |" <<<"$output") == *"| 1.00 |"* ]]
	[[ $(file -b "$BATS_TEST_TMPDIR/bench/bench.png") == "PNG image data"* ]]
}
