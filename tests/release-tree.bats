#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# What a release takes from the tree it is made in, and what its users
# check it with, on a release of two targets (this machine's and
# Windows's) without their tests, from a clone holding files that git
# does not track; and the one fetch of a device's busybox that its tests
# need.  Quick beside release.bats; run by make check-targets.

bats_require_minimum_version 1.5.0
load release

setup_file() {
	export FECHA_SOURCE_DIR=${FECHA_SOURCE_DIR:-$BATS_TEST_DIRNAME/..}
	export LC_ALL=C
	version=$("$FECHA_SOURCE_DIR/tools/version")
	export version dist=$BATS_FILE_TMPDIR/dist

	# A site's own example and notes, which the build's globs of
	# deploy/ and doc/ would take; made where make release runs, in the
	# tree itself.
	local clone=$BATS_FILE_TMPDIR/clone
	git clone -q "$FECHA_SOURCE_DIR" "$clone"
	commit_maintainer "$clone" "$release_maintainer"
	echo 'server.port = 8081' >"$clone/deploy/site-local.conf"
	echo '# Our site' >"$clone/doc/site-notes.md"
	(cd "$clone" && tools/release --no-check "$dist" x86_64-linux-gnu i686-w64-mingw32) \
		2>"$BATS_FILE_TMPDIR/release.log" || {
		cat "$BATS_FILE_TMPDIR/release.log" >&3
		return 1
	}
}

@test "files that git does not track are in neither the package nor the source, and the release says it left them out" {
	dpkg-deb -c "$dist/fecha_$version-1_amd64.deb" >"$BATS_TEST_TMPDIR/package"
	grep -q '/usr/share/doc/fecha/examples/nginx\.conf$' "$BATS_TEST_TMPDIR/package"
	run ! grep -q 'site-local\|site-notes' "$BATS_TEST_TMPDIR/package"
	tar -tzf "$dist/fecha-$version.tar.gz" >"$BATS_TEST_TMPDIR/source"
	grep -q "^fecha-$version/deploy/nginx\.conf\$" "$BATS_TEST_TMPDIR/source"
	run ! grep -q 'site-local\|site-notes' "$BATS_TEST_TMPDIR/source"
	grep -qx 'release: left out, as git does not track them: deploy/site-local.conf doc/site-notes.md' \
		"$BATS_FILE_TMPDIR/release.log"
}

@test "sha256sum -c SHA256SUMS in dist/ checks every file of the release, and each archive's own SHA256SUMS its files" {
	(cd "$dist" && sha256sum -c --strict SHA256SUMS)
	[ "$(wc -l <"$dist/SHA256SUMS")" -eq "$(find "$dist" -type f ! -name SHA256SUMS | wc -l)" ]
	local unpacked=$BATS_TEST_TMPDIR/unpacked
	mkdir "$unpacked"
	tar -C "$unpacked" -xzf "$dist/fecha-$version-x86_64-linux-gnu.tar.gz"
	unzip -q "$dist/fecha-$version-i686-w64-mingw32.zip" -d "$unpacked"
	for archive in fecha-$version-x86_64-linux-gnu:fecha fecha-$version-i686-w64-mingw32:fecha.exe; do
		(cd "$unpacked/${archive%:*}" && sha256sum -c --strict SHA256SUMS)
		# Every file but the sums themselves, the binary first.
		cut -c67- "$unpacked/${archive%:*}/SHA256SUMS" >"$BATS_TEST_TMPDIR/summed"
		printf '%s\n' "${archive#*:}" LICENSE NOTICES README.md | cmp - "$BATS_TEST_TMPDIR/summed"
	done
}

@test "busybox-for fetches a target's busybox once: a fresh tree then gets it without the network" {
	export FECHA_CACHE=$BATS_TEST_TMPDIR/cache
	"$FECHA_SOURCE_DIR/tools/busybox-for" armhf "$BATS_TEST_TMPDIR/first"
	# A network namespace of the test's own, with no way out.
	unshare --net --map-root-user "$FECHA_SOURCE_DIR/tools/busybox-for" armhf "$BATS_TEST_TMPDIR/second"
	cmp "$BATS_TEST_TMPDIR/first/busybox" "$BATS_TEST_TMPDIR/second/busybox"
	file -b "$BATS_TEST_TMPDIR/second/busybox" | grep -q '^ELF 32-bit LSB executable, ARM, EABI5.*statically linked'
}
