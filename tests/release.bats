#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# make release, once every target is built: dist/ holds one binary per
# target and a package per Linux target, its sums verify, and a second
# run gives the same bytes.  Run by make check-targets.

setup_file() {
	export FECHA_SOURCE_DIR=${FECHA_SOURCE_DIR:-$BATS_TEST_DIRNAME/..}
	export TARGETS=${TARGETS:?TARGETS must list the release targets}
}

@test "a release holds each target's binary and package, its sums verify, and a second run gives the same bytes" {
	read -ra targets <<<"$TARGETS"
	"$FECHA_SOURCE_DIR/tools/release" "$BATS_TEST_TMPDIR/one" "${targets[@]}" 2>/dev/null
	"$FECHA_SOURCE_DIR/tools/release" "$BATS_TEST_TMPDIR/two" "${targets[@]}" 2>/dev/null
	diff -r "$BATS_TEST_TMPDIR/one" "$BATS_TEST_TMPDIR/two"

	cd "$BATS_TEST_TMPDIR/one"
	sha256sum -c --quiet SHA256SUMS
	version=$(sed -n 's/^  VERSION \([0-9.]*\)$/\1/p' "$FECHA_SOURCE_DIR/CMakeLists.txt")
	[ -f "fecha-$version.tar.gz" ]
	for target in "${targets[@]}"; do
		case $target in
		*-mingw32) unzip -l "fecha-$version-$target.zip" >"$BATS_TEST_TMPDIR/list" ;;
		*) tar -tzvf "fecha-$version-$target.tar.gz" >"$BATS_TEST_TMPDIR/list" ;;
		esac
		for file in LICENSE README.md; do
			grep -q "fecha-$version-$target/$file\$" "$BATS_TEST_TMPDIR/list"
		done
		grep -Eq "fecha-$version-$target/fecha(\.exe)?\$" "$BATS_TEST_TMPDIR/list"
	done
	# One package per Linux target, each of its own architecture.
	for arch in amd64 arm64 armhf armel i386; do
		[ "$(dpkg-deb -f "fecha_${version}_$arch.deb" Architecture)" = "$arch" ]
	done
}
