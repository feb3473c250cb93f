#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# A target whose time_t is 32 bits by default: the source refuses it,
# naming what to define, and compiles once that is defined.

setup() {
	load helper
}

@test "a build with a 32-bit time_t stops with a message that says what to define" {
	: "${TIME_T_DEFINITIONS:?TIME_T_DEFINITIONS must name what the target defines}"
	run ! "$CXX" -fsyntax-only "$FECHA_SOURCE_DIR/src/page.cpp"
	[[ $output == *"fecha needs a 64-bit time_t"*"${TIME_T_DEFINITIONS%% *}"* ]]
	read -ra definitions <<<"$TIME_T_DEFINITIONS"
	"$CXX" "${definitions[@]/#/-D}" -fsyntax-only "$FECHA_SOURCE_DIR/src/page.cpp"
}
