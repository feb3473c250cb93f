# SPDX-License-Identifier: ISC
# Loaded by the tests that put fecha under load through a balancer with
# wrk and cluster.lua, which checks every response and reports in one
# line of NAME=VALUE words.

# The value of NAME in REPORT's last line (0 if it has none).
figure() { # NAME REPORT
	tail -n 1 "$2" | tr ' ' '\n' | sed -n "s/^$1=//p" | grep . || echo 0
}

# Fails unless REPORT shows responses, every one of them the page, and
# no error.
all_served() { # REPORT
	local requests errors wrong
	requests=$(figure requests "$1") errors=$(figure errors "$1") wrong=$(figure wrong "$1")
	if [ "$requests" -eq 0 ] || [ "$errors" -ne 0 ] || [ "$wrong" -ne 0 ]; then
		echo "$1: $requests responses, $errors errors, $wrong not the page:" >&2
		cat "$1" >&2
		return 1
	fi
}
