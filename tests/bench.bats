#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# The benchmark script, run with tiny counts: it measures, it does not
# judge, so this checks only that it reports every contender, at every
# paced rate.

setup() {
	load helper
}

@test "the benchmark prints a row of figures for every contender, process, served and paced, and draws the chart" {
	BENCH_DIR="$BATS_TEST_TMPDIR/bench" BENCH_RUNS=3 BENCH_SECONDS=1 BENCH_PACED_SECONDS=0.2 \
		BENCH_PACED_ROUNDS=1 run -0 --separate-stderr \
		"$FECHA_SOURCE_DIR/tools/bench" "$FECHA_BUILD_DIR"
	# Each table's rows: their labels and column counts, every one a figure.
	while IFS='|' read -r columns contender; do
		row=$(grep -F "| $contender |" <<<"$output")
		[ "$(awk -F'|' '{ print NF - 2 }' <<<"$row")" -eq "$columns" ] || {
			echo "no row of $columns columns for '$contender' in: $output" >&2
			return 1
		}
		[[ $row != *"| - |"* ]]
	done <<-'EOF'
		10|no C library: start and exit (the process limit)
		10|empty static C program (floor)
		10|static C, the page in one write
		10|fecha, static PIE in traced order (shipped)
		10|fecha, dynamically linked
		10|POSIX shell CGI with date
		10|Perl CGI
		10|PHP CGI (php-cgi)
		10|Python CGI
		10|fecha as a CGI program, through fcgiwrap (4 workers)
		10|Perl CGI, through fcgiwrap (4 workers)
		10|fecha as FastCGI, 1 process
		10|fecha as FastCGI, 1 process, built to sleep at once (no look-again)
		10|fecha as FastCGI, 1 process holding 10,000 idle connections
		10|fecha as FastCGI, 4 processes
		10|PHP under php-fpm, 4 children
		10|fecha as FastCGI, 4 processes, through HAProxy
		10|nginx's own date, a server-side include (ceiling)
		10|a static file
		3|connections held
	EOF
	# The paced table: a row for each contender at each rate.
	local contender rate
	while read -r contender; do
		for rate in 100 1,000 5,000 10,000; do
			row=$(grep -F "| $contender | $rate |" <<<"$output")
			[ "$(awk -F'|' '{ print NF - 2 }' <<<"$row")" -eq 9 ] || {
				echo "no paced row for '$contender' at $rate req/s in: $output" >&2
				return 1
			}
			[[ $row != *"| - |"* ]]
		done
	done <<-'EOF'
		fecha as built, 1 process, 1 connection
		fecha built to sleep at once (no look-again), 1 process, 1 connection
		PHP under php-fpm, 4 children, 1 connection
		fecha as built, 1 process, 4 connections
		fecha as built, 4 processes, 4 connections
	EOF
	[[ $(grep -F "| empty static C program (floor) |" <<<"$output") == *"| 1.00 | 0.00 |"* ]]
	[[ $(file -b "$BATS_TEST_TMPDIR/bench/bench.png") == "PNG image data"* ]]
}
