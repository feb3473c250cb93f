# SPDX-License-Identifier: ISC
# Around each bats run: whatever its tests start inherits a mark in its
# environment, and none of it may be running once the run is over.

leftovers=$(dirname "${BASH_SOURCE[0]}")/leftovers

setup_suite() {
	export FECHA_TESTS_RUN="$BATS_RUN_TMPDIR"
}

teardown_suite() {
	"$leftovers" "FECHA_TESTS_RUN=$FECHA_TESTS_RUN"
}
