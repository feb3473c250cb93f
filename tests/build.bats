#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# The build: what ships, where it installs, what it refuses.

setup() {
	load helper
}

@test "the shipped binary is a static PIE: no loader, full RELRO over the GOT, immediate binding, a canary in main" {
	readelf -hW "$FECHA" >"$out"
	grep -Eq '^ *Type: +DYN ' "$out"
	readelf -lW "$FECHA" >"$out"
	run ! grep -q INTERP "$out"
	# The GOT lies inside the segment made read-only after relocation.
	read -r relro_start relro_size < <(awk '$1 == "GNU_RELRO" { print $3, $6 }' "$out")
	read -r got_start got_size < <(readelf -SW "$FECHA" |
		sed 's/^ *\[ *[0-9]*\]//' | awk '$1 == ".got" { print "0x" $3, "0x" $5 }')
	[ -n "$relro_start" ] && [ -n "$got_start" ]
	(( got_start >= relro_start && got_start + got_size <= relro_start + relro_size ))
	readelf -dW "$FECHA" | grep -Eq '\(FLAGS\) +BIND_NOW|\(FLAGS_1\) +Flags: NOW'
	objdump -d --disassemble=main "$FECHA" | grep -q 'call.*<__stack_chk_fail'
}

@test "installing puts fecha under lib/cgi-bin of the prefix, inside DESTDIR" {
	DESTDIR="$BATS_TEST_TMPDIR/root" \
		cmake --install "$FECHA_BUILD_DIR" --prefix /srv/www >/dev/null
	[ -x "$BATS_TEST_TMPDIR/root/srv/www/lib/cgi-bin/fecha" ]
	cmp "$FECHA" "$BATS_TEST_TMPDIR/root/srv/www/lib/cgi-bin/fecha"
}

@test "a build with a 32-bit time_t stops with a message that says what to define" {
	run ! "$CXX" -m32 -fsyntax-only "$FECHA_SOURCE_DIR/src/page.cpp"
	[[ $output == *"fecha needs a 64-bit time_t"*"_TIME_BITS=64"* ]]
	# The same 32-bit target with the definitions it names compiles.
	"$CXX" -m32 -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 -fsyntax-only \
		"$FECHA_SOURCE_DIR/src/page.cpp"
}

# make_package DIR: the Debian package of the build, made into DIR.
make_package() {
	cpack -G DEB --config "$FECHA_BUILD_DIR/CPackConfig.cmake" -B "$1" >/dev/null
	package=$(echo "$1"/fecha_*.deb)
	[ -f "$package" ]
}

@test "the Debian package holds the stripped fecha, its copyright and changelog, and passes lintian" {
	need lintian
	make_package "$BATS_TEST_TMPDIR"

	dpkg-deb -c "$package" | awk '{ print $1, $6 }' >"$out"
	diff - "$out" <<-'EOF'
		drwxr-xr-x ./usr/
		drwxr-xr-x ./usr/lib/
		drwxr-xr-x ./usr/lib/cgi-bin/
		-rwxr-xr-x ./usr/lib/cgi-bin/fecha
		drwxr-xr-x ./usr/share/
		drwxr-xr-x ./usr/share/doc/
		drwxr-xr-x ./usr/share/doc/fecha/
		-rw-r--r-- ./usr/share/doc/fecha/changelog.gz
		-rw-r--r-- ./usr/share/doc/fecha/copyright
		drwxr-xr-x ./usr/share/lintian/
		drwxr-xr-x ./usr/share/lintian/overrides/
		-rw-r--r-- ./usr/share/lintian/overrides/fecha
	EOF

	run -0 dpkg-deb -f "$package" Package Depends Description
	[[ ${lines[0]} == "Package: fecha" ]]
	[[ $output == *'Spanish page, "Fecha y Hora",'* ]]
	[[ $output != *Depends* ]]
	[[ $(dpkg-deb -f "$package" Built-Using) == *"glibc (= "*")"* ]]

	dpkg -x "$package" "$BATS_TEST_TMPDIR/root"
	installed=$BATS_TEST_TMPDIR/root/usr/lib/cgi-bin/fecha
	[[ $(file -b "$installed") == *", stripped" ]]
	"$installed" >"$out"
	[ "$(wc -c <"$out")" -eq 149 ]
	# The changelog's newest entry is this version.
	[[ $(zcat "$BATS_TEST_TMPDIR/root/usr/share/doc/fecha/changelog.gz" | head -n 1) == \
		"fecha ($(dpkg-deb -f "$package" Version)) unstable; urgency=medium" ]]

	lintian -I -E --pedantic --fail-on error,warning "$package"
}

@test "a build in another directory, later and under umask 002, gives the same binary and package" {
	local copy="$BATS_TEST_TMPDIR/elsewhere"
	mkdir -p "$copy/src"
	tar -C "$FECHA_SOURCE_DIR" --exclude='./build*' -cf - . | tar -C "$copy/src" -xf -
	(
		umask 002
		cmake -S "$copy/src" -B "$copy/build" -DCMAKE_BUILD_TYPE=Release \
			-DBUILD_TESTING=OFF >/dev/null
		cmake --build "$copy/build" >/dev/null
		cpack -G DEB --config "$copy/build/CPackConfig.cmake" -B "$copy/package" >/dev/null
	)
	cmp "$FECHA" "$copy/build/fecha"
	make_package "$BATS_TEST_TMPDIR/here"
	cmp "$package" "$copy/package/$(basename "$package")"
}
