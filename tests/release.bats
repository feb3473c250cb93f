#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# make release, as a packager makes it and as its users receive it: one
# release of every target, tested as it is made under umask 077, and a
# second from a clone whose own build tree is configured otherwise, under
# umask 022, which must give the same bytes; what the archives and packages
# hold; and the source tarball built where a git repository lies around
# it.  Run by make check-targets.

bats_require_minimum_version 1.5.0
load release

setup_file() {
	export FECHA_SOURCE_DIR=${FECHA_SOURCE_DIR:-$BATS_TEST_DIRNAME/..}
	export TARGETS=${TARGETS:?TARGETS must list the release targets}
	export LC_ALL=C
	read -ra targets <<<"$TARGETS"
	version=$("$FECHA_SOURCE_DIR/tools/version")
	export version dist=$BATS_FILE_TMPDIR/dist

	# The commit of the release: this tree's, with its maintainer.
	export release_tree=$BATS_FILE_TMPDIR/release-tree
	git clone -q "$FECHA_SOURCE_DIR" "$release_tree"
	commit_maintainer "$release_tree" "$release_maintainer"

	# Checked under a umask that keeps files private, as a packager's
	# may: the servers the tests start must still reach what they serve.
	(umask 077 && "$release_tree/tools/release" "$dist" "${targets[@]}" \
		2>"$BATS_FILE_TMPDIR/release.log") || {
		cat "$BATS_FILE_TMPDIR/release.log" >&3
		return 1
	}

	# A developer's build/ linked dynamically, with the cache that says
	# so, must change nothing; nor must the usual umask.
	local clone=$BATS_FILE_TMPDIR/clone
	git clone -q "$release_tree" "$clone"
	(cd "$clone" && cmake --preset default -DFECHA_STATIC=OFF -DBUILD_TESTING=OFF >/dev/null)
	cmake --build "$clone/build" >/dev/null
	(umask 022 && "$clone/tools/release" --no-check "$BATS_FILE_TMPDIR/again" "${targets[@]}" \
		2>"$BATS_FILE_TMPDIR/again.log") || {
		cat "$BATS_FILE_TMPDIR/again.log" >&3
		return 1
	}
}

# The archive of TARGET's binary, listed into $BATS_TEST_TMPDIR/list
# and unpacked into $BATS_TEST_TMPDIR/unpacked.
unpack() { # TARGET
	local archive
	mkdir -p "$BATS_TEST_TMPDIR/unpacked"
	case $1 in
	*-mingw32)
		archive=$dist/fecha-$version-$1.zip
		unzip -Z1 "$archive" >"$BATS_TEST_TMPDIR/list"
		unzip -q -o "$archive" -d "$BATS_TEST_TMPDIR/unpacked"
		;;
	*)
		archive=$dist/fecha-$version-$1.tar.gz
		tar -tzf "$archive" >"$BATS_TEST_TMPDIR/list"
		tar -C "$BATS_TEST_TMPDIR/unpacked" -xzf "$archive"
		;;
	esac
}

@test "a second release, from a clone whose build/ is linked dynamically and under umask 022, gives the same bytes as the first, checked under umask 077" {
	diff -r "$dist" "$BATS_FILE_TMPDIR/again"
	# An archive for each target, a package for each Linux one, the
	# source and the sums.
	local target files=2
	read -ra targets <<<"$TARGETS"
	for target in "${targets[@]}"; do
		[[ $target == *-mingw32 ]] || files=$((files + 1))
		files=$((files + 1))
	done
	[ "$(find "$dist" -type f | wc -l)" -eq "$files" ]
}

@test "each archive holds the stripped binary, LICENSE, README.md, NOTICES and their sums, and SHA256SUMS in dist/ verifies every file of the release" {
	read -ra targets <<<"$TARGETS"
	[ -f "$dist/fecha-$version.tar.gz" ]
	for target in "${targets[@]}"; do
		unpack "$target"
		binary=fecha
		[[ $target != *-mingw32 ]] || binary=fecha.exe
		for file in "$binary" LICENSE NOTICES README.md SHA256SUMS; do
			grep -qx "fecha-$version-$target/$file" "$BATS_TEST_TMPDIR/list"
		done
		[[ $(file -b "$BATS_TEST_TMPDIR/unpacked/fecha-$version-$target/$binary") != *"not stripped"* ]]
		# The archive's sums name the stripped binary as it holds it.
		(cd "$BATS_TEST_TMPDIR/unpacked/fecha-$version-$target" && sha256sum -c --strict SHA256SUMS) |
			grep -qx "$binary: OK"
	done
	# Every archive, package and the source, checked where they lie.
	(cd "$dist" && sha256sum -c --strict SHA256SUMS) >"$BATS_TEST_TMPDIR/checked"
	[ "$(grep -c ': OK$' "$BATS_TEST_TMPDIR/checked")" -eq "$(find "$dist" -type f ! -name SHA256SUMS | wc -l)" ]
}

@test "each archive's NOTICES carries the notices and licence texts of what its binary contains" {
	read -ra targets <<<"$TARGETS"
	for target in "${targets[@]}"; do
		unpack "$target"
		notices=$BATS_TEST_TMPDIR/unpacked/fecha-$version-$target/NOTICES
		# Every binary: libstdc++ and libgcc, GPL-3 with the runtime
		# library exception, in full.
		grep -q 'libstdc++' "$notices"
		grep -q '^                    GNU GENERAL PUBLIC LICENSE$' "$notices"
		grep -q 'Version 3, 29 June 2007' "$notices"
		grep -q '^GCC RUNTIME LIBRARY EXCEPTION$' "$notices"
		grep -q 'requirements of the license of GCC\.$' "$notices"
		case $target in
		*-mingw32)
			# mingw-w64's runtime and winpthreads: ZPL-2.1, MIT.
			grep -q winpthreads "$notices"
			grep -q 'Redistributions in binary form must reproduce the accompanying' "$notices"
			grep -q 'The above copyright notice and this permission notice shall be' "$notices"
			# No C library of Debian's: GCC's notices name glibc's
			# files that GCC holds, but no glibc package is linked in.
			run ! grep -Eq '^libc6-dev[a-z0-9-]* \(source ' "$notices"
			;;
		*)
			# glibc: the LGPL-2.1 in full, and the versions linked in.
			grep -q 'GNU C Library' "$notices"
			grep -q '^                  GNU LESSER GENERAL PUBLIC LICENSE$' "$notices"
			grep -q 'Version 2.1, February 1999' "$notices"
			grep -Eq '^[a-z0-9.+-]+ \(= [^)]+\)(, [a-z0-9.+-]+ \(= [^)]+\))+\.$' "$notices"
			# The resolver's inet_pton, of the Internet Software Consortium.
			grep -Eq '(^| )inet_pton\.o( |$)' "$notices"
			grep -q 'Portions Copyright (c) 1996-1999 by Internet Software Consortium\.' "$notices"
			run ! grep -q winpthreads "$notices"
			;;
		esac
		# Nothing that no longer is in any binary.
		run ! grep -qi 'fastcgi application library\|libfcgi\|Open Market' "$notices"
	done
}

@test "the stripped fecha.exe carries no date" {
	read -ra targets <<<"$TARGETS"
	for target in "${targets[@]}"; do
		[[ $target == *-mingw32 ]] || continue
		unpack "$target"
		"$target-objdump" -p "$BATS_TEST_TMPDIR/unpacked/fecha-$version-$target/fecha.exe" |
			grep -Eq '^Time/Date[[:space:]]+Thu Jan  1 00:00:00 1970$'
	done
}

@test "there is one package per Linux target, of its architecture, naming the release's maintainer" {
	read -ra targets <<<"$TARGETS"
	for target in "${targets[@]}"; do
		[[ $target != *-mingw32 ]] || continue
		arch=$(dpkg-architecture -t "$target" -q DEB_HOST_ARCH 2>/dev/null)
		package=$dist/fecha_$version-1_$arch.deb
		[ "$(dpkg-deb -f "$package" Architecture)" = "$arch" ]
		[ "$(dpkg-deb -f "$package" Maintainer)" = "$release_maintainer" ]
		dpkg-deb --fsys-tarfile "$package" | tar -xOf - ./usr/share/doc/fecha/changelog.Debian.gz |
			zcat | grep -q "^ -- $release_maintainer  "
	done
}

@test "a release refuses to be made without a real maintainer in debian/control and debian/changelog" {
	local maintainer clone=$BATS_TEST_TMPDIR/clone
	for maintainer in "fecha maintainers <fecha@example.invalid>" "nobody"; do
		rm -rf "$clone"
		git clone -q "$release_tree" "$clone"
		commit_maintainer "$clone" "$maintainer"
		run -1 "$clone/tools/release" "$BATS_TEST_TMPDIR/refused" x86_64-linux-gnu
		[[ $output == *"maintainer is '$maintainer'"*debian/control*debian/changelog* ]]
		[ ! -e "$BATS_TEST_TMPDIR/refused" ]
	done
}

@test "the source tarball, unpacked inside another git repository, builds, passes its build checks and gives the same package with dpkg-buildpackage" {
	# Its package is compared with the release's of this machine's target.
	[[ " $TARGETS " == *" x86_64-linux-gnu "* ]] || skip "the release has no x86_64-linux-gnu package to compare"
	local outer=$BATS_TEST_TMPDIR/outer
	git init -q "$outer"
	GIT_AUTHOR_DATE=2020-01-01T00:00:00Z GIT_COMMITTER_DATE=2020-01-01T00:00:00Z \
		git -C "$outer" -c user.name=Someone -c user.email=someone@example.org \
		commit -q --allow-empty -m 'Another project'
	tar -C "$outer" -xzf "$dist/fecha-$version.tar.gz"
	local source=$outer/fecha-$version
	[ ! -e "$source/.git" ]
	(cd "$source" && cmake --preset default >/dev/null)
	cmake --build "$source/build" >/dev/null
	# The package is the release's, byte for byte, whose tests ran as it
	# was made: what the repository around can change is the build's
	# own checks (its version, layout, package and a rebuild elsewhere).
	ctest --test-dir "$source/build" -R '^build$' --output-on-failure >"$BATS_TEST_TMPDIR/tests.log" || {
		cat "$BATS_TEST_TMPDIR/tests.log" >&2
		return 1
	}
	(cd "$source" && dpkg-buildpackage -us -uc -b >"$BATS_TEST_TMPDIR/package.log" 2>&1) || {
		tail -n 30 "$BATS_TEST_TMPDIR/package.log" >&2
		return 1
	}
	cmp "$dist/fecha_${version}-1_amd64.deb" "$outer/fecha_${version}-1_amd64.deb"
}
