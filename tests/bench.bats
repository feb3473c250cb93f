#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# The benchmark script, run with tiny counts.  It measures and does not
# judge, and tiny counts on a shared machine say little of speed; so
# this checks that every contender ran and was measured, and what holds
# whatever the machine's load: instructions, which callgrind counts
# exactly, the errors, and relations of orders of magnitude.

setup() {
	load helper
	# Outside bats's own directory, which nginx's workers, another
	# user, cannot enter.
	bench=$(mktemp -d "${TMPDIR:-/tmp}/fecha-bench.XXXXXX")
	chmod 755 "$bench"
}

teardown() {
	rm -rf "$bench"
}

@test "the benchmark measures every contender, its baselines, the ideal backend and Go, keeps its paced rates, and draws the chart" {
	BENCH_DIR="$bench" BENCH_RUNS=3 BENCH_SECONDS=1 BENCH_PACED_SECONDS=0.5 \
		BENCH_PACED_ROUNDS=1 BENCH_RATES="1000 5000" run -0 --separate-stderr \
		"$FECHA_SOURCE_DIR/tools/bench" "$FECHA_BUILD_DIR"
	python3 - "$output" <<-'PY'
		import re, sys
		tables, rows = {}, None
		for line in sys.argv[1].splitlines():
		    if not line.startswith("|"):
		        rows = None
		        continue
		    cells = [c.strip() for c in line.strip("|").split("|")]
		    if rows is None:
		        rows = tables.setdefault(cells[0], [])
		    elif not set(cells[0]) <= set("-:"):
		        rows.append(cells)
		failures = []
		def check(holds, what):
		    if not holds:
		        failures.append(what)
		def number(cell):
		    return float(cell.replace(",", "")) if re.fullmatch(r"[\d,]+(\.\d+)?", cell) else None

		def table(first, count, columns, blank=()):
		    """The table's rows, by label: COUNT of them, each of COLUMNS
		    figures, every one a number but the BLANK ones."""
		    found = tables.get(first, [])
		    check(len(found) == count, f"{first}: {len(found)} rows, not {count}")
		    for cells in found:
		        check(len(cells) == columns, f"{first}: {cells[0]}: {len(cells)} cells, not {columns}")
		        for i, cell in enumerate(cells[1:], 1):
		            check(number(cell) is not None or (i in blank and cell == ""),
		                  f"{first}: {cells[0]}: column {i} is '{cell}'")
		    return {cells[0]: [number(c) for c in cells[1:]] for cells in found}

		run = table("contender", 9, 10)
		served = table("served on 127.0.0.1", 13, 14, blank=(8, 9, 13))
		paced = table("paced on kept connections, open loop", 14, 11, blank=(5, 6, 7, 8))
		goal = tables.get("look-again, × no look-again", [])
		check([r[0] for r in goal] == ["CPU per request", "p99", "req/s", "CPU per request at most 1.20"],
		      f"the look-again's rows: {goal}")
		for cells in goal[:3]:
		    check(len(cells) == 4 and all(number(c) is not None for c in cells[1:]), f"look-again: {cells}")
		check(len(goal) == 4 and goal[3][1] in ("yes", "no"), f"look-again: {goal[3:]}")

		# Instructions, exactly counted: the process limit runs none of
		# the C library's, the floor fewer than fecha, and fecha linked
		# statically fewer than dynamically.
		ins = lambda label: run.get(label, [0])[0]
		check(ins("no C library: start and exit (the process limit)") < ins("empty static C program (floor)")
		      < ins("fecha, static PIE in traced order (shipped)") < ins("fecha, dynamically linked"),
		      "instructions out of order")
		# Served: no errors; FastCGI serves more than a process a request
		# does, and the ideal backend spends less per request than PHP.
		check(all(r[11] == 0 for r in served.values()), "errors served")
		go = "Go's net/http/fcgi, 1 process (GOMAXPROCS as Go sets it)"
		check(served.get(go, [0] * 12)[0] > 0 and served[go][11] == 0, f"Go served: {served.get(go)}")
		rate = lambda label: served.get(label, [0])[0]
		check(rate("fecha as FastCGI, 1 process") > 2 * rate("fecha as a CGI program, through fcgiwrap (4 workers)"),
		      "FastCGI no faster than CGI")
		cpu = lambda label: served.get(label, [0] * 9)[7] or 0
		ideal = "the ideal FastCGI backend: a canned answer, one read and one write (the limit)"
		php = "PHP under php-fpm, Debian's php.ini with OPcache, pm = static, 4 children"
		check(0 < cpu(ideal) < cpu(php), "the ideal backend's CPU is not below php-fpm's")
		# Paced, open loop: every contender answered about the rate
		# sent, at each rate.
		for label in ("fecha as built, 1 process, 1 connection", ideal.split(":")[0] + ", 1 process, 1 connection",
		              "fecha built to sleep at once (no look-again), 1 process, 1 connection",
		              go.split(" (")[0] + ", 1 connection"):
		    rows = [cells for cells in tables.get("paced on kept connections, open loop", []) if cells[0] == label]
		    check([c[1] for c in rows] == ["1,000", "5,000"], f"{label}: rates {[c[1] for c in rows]}")
		    for cells in rows:
		        check(number(cells[2]) >= 0.9 * number(cells[1]), f"{label}: {cells[2]} answered of {cells[1]} sent")
		shares = tables.get("4 processes on one socket, 400 kept connections", [])
		check(len(shares) == 1 and len(shares[0]) == 3 and number(shares[0][2]) is not None, f"shares: {shares}")
		if failures:
		    sys.exit("\n".join(failures) + "\n\n" + sys.argv[1])
	PY
	[[ $(file -b "$bench/bench.png") == "PNG image data"* ]]
}
