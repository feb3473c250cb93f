# Loaded by every .bats file.  CTest hands in the binaries; the
# environment is pinned so that only what a test sets can vary.

bats_require_minimum_version 1.5.0

: "${FECHA:?FECHA must name the shipped fecha binary}"

export LC_ALL=C TZ=UTC
unset REQUEST_METHOD QUERY_STRING CONTENT_LENGTH CONTENT_TYPE

FIXTURES="$BATS_TEST_DIRNAME/fixtures"
EXAMPLE_DATE="Fri Mar 11 09:07:03 2011"
out="$BATS_TEST_TMPDIR/out"
export err="$BATS_TEST_TMPDIR/err"

# A missing tool fails the test: a skipped check is a check not made.
need() {
	command -v "$1" >/dev/null || {
		echo "$1 is not installed (make check installs it)" >&2
		return 1
	}
}

# faketime works through the dynamic loader, so only the dynamically
# linked build can be given a fixed clock.  The clock stands still at
# the given second since the epoch.
fecha_at() {
	[ -f "$FAKETIME_LIBRARY" ] || {
		echo "libfaketime is not installed (make check installs it)" >&2
		return 1
	}
	local epoch=$1
	shift
	FAKETIME_FMT=%s FAKETIME="$epoch" LD_PRELOAD="$FAKETIME_LIBRARY" \
		"$FECHA_DYNAMIC" "$@"
}

# The page of the example, with another date text in its place.
expected_page() {
	sed "s/$EXAMPLE_DATE/$1/" "$FIXTURES/page-2011-03-11.txt"
}

# Compares the bytes in $out with the page for a date text.
assert_page_for() {
	if ! expected_page "$1" | cmp -s - "$out"; then
		echo "expected the page for '$1', got:" >&2
		od -c "$out" >&2
		return 1
	fi
}
