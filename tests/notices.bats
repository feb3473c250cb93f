#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# The notices of what the shipped binary contains of others: every
# object that its link map names, traced to the Debian package that
# installed it, whose copyright file the archive's NOTICES and the
# package's copyright file carry.

setup() {
	load helper
	map=$FECHA_BUILD_DIR/fecha.map
	target=$("$CXX" -dumpmachine)
}

# Whether the file FILE holds the text of the file PART, unchanged.
holds() { # FILE PART
	python3 -c 'import sys; sys.exit(open(sys.argv[2]).read() not in open(sys.argv[1]).read())' "$1" "$2"
}

@test "NOTICES names every object of others that the link map names, and carries the copyright file of each one's package" {
	"$FECHA_SOURCE_DIR/tools/linked" "$map" >"$BATS_TEST_TMPDIR/linked"
	"$FECHA_SOURCE_DIR/tools/notices" "$target" "$FECHA_VERSION" "$map" >"$BATS_TEST_TMPDIR/NOTICES"
	# The C++ library at least, and whatever else the linker pulled in.
	grep -q 'libstdc++\.a(' "$BATS_TEST_TMPDIR/linked"
	# Each file as an item of the list, each member as a word of it.
	python3 - "$BATS_TEST_TMPDIR/linked" "$BATS_TEST_TMPDIR/NOTICES" <<-'EOF'
		import re, sys
		notices = open(sys.argv[2]).read()
		words = set(notices.split())
		missing = []
		for line in open(sys.argv[1]):
		    package, obj = line.split(' ', 1)
		    m = re.fullmatch(r'(.*?)(?:\((.*)\))?', obj.strip())
		    if '\n- ' + m[1] not in notices or (m[2] and m[2] not in words):
		        missing.append(obj.strip())
		sys.exit('not in NOTICES: ' + ' '.join(missing) if missing else 0)
	EOF
	for package in $(cut -d' ' -f1 "$BATS_TEST_TMPDIR/linked" | sort -u); do
		holds "$BATS_TEST_TMPDIR/NOTICES" "/usr/share/doc/$package/copyright"
	done
}

# bats test_tags=glibc
@test "what glibc's resolver code brings in, inet_pton's ISC notice, is in NOTICES and the package's copyright" {
	"$FECHA_SOURCE_DIR/tools/linked" "$map" >"$BATS_TEST_TMPDIR/linked"
	grep -q '/libc\.a(inet_pton\.o)$' "$BATS_TEST_TMPDIR/linked"
	"$FECHA_SOURCE_DIR/tools/notices" "$target" "$FECHA_VERSION" "$map" >"$BATS_TEST_TMPDIR/NOTICES"
	grep -q 'Portions Copyright (c) 1996-1999 by Internet Software Consortium\.' "$BATS_TEST_TMPDIR/NOTICES"
	"$FECHA_SOURCE_DIR/tools/deb" "$BATS_TEST_TMPDIR/package" \
		--host-arch "$(dpkg-architecture -t "$target" -q DEB_HOST_ARCH 2>/dev/null)"
	dpkg-deb --fsys-tarfile "$BATS_TEST_TMPDIR"/package/fecha_*.deb |
		tar -xOf - ./usr/share/doc/fecha/copyright >"$BATS_TEST_TMPDIR/copyright"
	grep -q '^ *Portions Copyright (c) 1996-1999 by Internet Software Consortium\.' "$BATS_TEST_TMPDIR/copyright"
	# Each carried copyright file in the package's own, as the format
	# keeps text: one space before each line, " ." for an empty one.
	for package in $(cut -d' ' -f1 "$BATS_TEST_TMPDIR/linked" | sort -u); do
		sed 's/^/ /; s/^ $/ ./' "/usr/share/doc/$package/copyright" >"$BATS_TEST_TMPDIR/expected"
		holds "$BATS_TEST_TMPDIR/copyright" "$BATS_TEST_TMPDIR/expected"
	done
}

@test "an object linked in that no package holds fails the notices, in the map of GNU ld and of lld" {
	local stray=$BATS_TEST_TMPDIR/libstray.a
	printf '!<arch>\n' >"$stray"
	# One input section of the stray archive's member, as each linker
	# writes it.
	printf '%s\n' 'Linker script and memory map' '' \
		'.text           0x0000000000401000     0x1000' \
		" .text          0x0000000000401000       0x40 $stray(stray.o)" >"$BATS_TEST_TMPDIR/gnu.map"
	printf '%s\n' '             VMA              LMA     Size Align Out     In      Symbol' \
		'            1000             1000     1000    16 .text' \
		"            1000             1000       40    16         $stray(stray.o):(.text)" \
		>"$BATS_TEST_TMPDIR/lld.map"
	for format in gnu lld; do
		run -1 "$FECHA_SOURCE_DIR/tools/notices" "$target" "$FECHA_VERSION" "$BATS_TEST_TMPDIR/$format.map"
		[[ $output == *"no installed package holds $stray, linked in as $stray(stray.o)"* ]]
	done
}
