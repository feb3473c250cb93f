#!/usr/bin/env bats
# The build: what ships, where it installs, what it refuses.

setup() {
	load helper
}

@test "the shipped binary is statically linked" {
	run ldd "$FECHA"
	[[ $output == *"not a dynamic executable"* ]]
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

@test "the Debian package holds fecha in /usr/lib/cgi-bin and nothing else" {
	cpack -G DEB --config "$FECHA_BUILD_DIR/CPackConfig.cmake" \
		-B "$BATS_TEST_TMPDIR" >/dev/null
	package=$(echo "$BATS_TEST_TMPDIR"/fecha_*.deb)
	[ -f "$package" ]

	run -0 dpkg-deb -f "$package" Package Depends
	[ "$output" = "Package: fecha" ]

	dpkg-deb -c "$package" | awk '{ print $1, $6 }' >"$out"
	diff - "$out" <<-'EOF'
		drwxr-xr-x ./usr/
		drwxr-xr-x ./usr/lib/
		drwxr-xr-x ./usr/lib/cgi-bin/
		-rwxr-xr-x ./usr/lib/cgi-bin/fecha
	EOF

	dpkg -x "$package" "$BATS_TEST_TMPDIR/root"
	cmp "$FECHA" "$BATS_TEST_TMPDIR/root/usr/lib/cgi-bin/fecha"
	"$BATS_TEST_TMPDIR/root/usr/lib/cgi-bin/fecha" >"$out"
	[ "$(wc -c <"$out")" -eq 149 ]
}
