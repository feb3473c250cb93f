#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# The benchmark script, run with tiny counts: it measures, it does not
# judge, so this checks only that it reports every contender.

setup() {
	load helper
}

@test "the benchmark prints a row of figures for every contender, process and served, and draws the chart" {
	BENCH_DIR="$BATS_TEST_TMPDIR/bench" BENCH_RUNS=3 BENCH_SECONDS=1 run -0 --separate-stderr \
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
		9|fecha as a CGI program, through fcgiwrap (4 workers)
		9|Perl CGI, through fcgiwrap (4 workers)
		9|fecha as FastCGI, 1 process
		9|fecha as FastCGI, 1 process holding 10,000 idle connections
		9|fecha as FastCGI, 4 processes
		9|PHP under php-fpm, 4 children
		9|fecha as FastCGI, 4 processes, through HAProxy
		9|nginx's own date, a server-side include (ceiling)
		9|a static file
	EOF
	[[ $(grep -F "| empty static C program (floor) |" <<<"$output") == *"| 1.00 | 0.00 |"* ]]
	[[ $(file -b "$BATS_TEST_TMPDIR/bench/bench.png") == "PNG image data"* ]]
}
