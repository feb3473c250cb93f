#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# The build: what ships, where it installs, what it refuses.

setup() {
	load helper
}

@test "the shipped binary is static, for its target: no loader, the GOT read-only once it runs, a canary in main" {
	need file
	[[ $(file -b "$FECHA") == "$FILE_TYPE"* ]]
	"$READELF" -lW "$FECHA" >"$out"
	run ! grep -q INTERP "$out"
	# The GOT, and the PLT's part of it where it has its own, lie inside
	# the segment made read-only after relocation.
	read -r relro_start relro_size < <(awk '$1 == "GNU_RELRO" { print $3, $6 }' "$out")
	[ -n "$relro_start" ]
	"$READELF" -SW "$FECHA" | sed 's/^ *\[ *[0-9]*\]//' |
		awk '$1 == ".got" || $1 == ".got.plt" { print $1, "0x" $3, "0x" $5 }' >"$out"
	grep -q '^\.got ' "$out"
	while read -r section start size; do
		(( start >= relro_start && start + size <= relro_start + relro_size )) || {
			echo "$section is outside GNU_RELRO" >&2
			return 1
		}
	done <"$out"
	"$OBJDUMP" -d --disassemble=main "$FECHA" | grep -q '<__stack_chk_fail'
}

# bats test_tags=static-pie
@test "the shipped binary is a static PIE, loaded at a new address each run, bound at once" {
	"$READELF" -hW "$FECHA" | grep -Eq '^ *Type: +DYN '
	"$READELF" -dW "$FECHA" | grep -Eq '\(FLAGS\) +BIND_NOW|\(FLAGS_1\) +Flags: NOW'
}

# bats test_tags=symbol-order
@test "the functions a request runs lie together at the start of the code" {
	# Laid out as they come, they would be spread over all of it; in
	# order, with the rest of their sections, they take under a third.
	read -r text text_start text_size < <("$READELF" -SW "$FECHA" |
		sed 's/^ *\[ *\([0-9]*\)\]/\1/' | awk '$2 == ".text" { print $1, "0x" $4, "0x" $6 }')
	grep -v '^#' "$FECHA_SYMBOL_ORDER" >"$out"
	last=$("$READELF" -sW "$FECHA" | awk -v text="$text" 'NR == FNR { listed[$1]; next }
		$7 == text && $8 in listed { print toupper($2) }' "$out" - | sort | tail -n 1)
	(( 16#$last < text_start + text_size / 3 ))
}

@test "installing puts fecha under lib/cgi-bin of the prefix, inside DESTDIR" {
	DESTDIR="$BATS_TEST_TMPDIR/root" \
		cmake --install "$FECHA_BUILD_DIR" --prefix /srv/www >/dev/null
	[ -x "$BATS_TEST_TMPDIR/root/srv/www/lib/cgi-bin/fecha" ]
	cmp "$FECHA" "$BATS_TEST_TMPDIR/root/srv/www/lib/cgi-bin/fecha"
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
	# The sources of the C library, the C++ runtime and whatever else is
	# linked in, two at least.
	[[ $(dpkg-deb -f "$package" Built-Using) =~ ^[a-z0-9.+-]+\ \(=\ [^\)]+\)(,\ [a-z0-9.+-]+\ \(=\ [^\)]+\))+$ ]]

	dpkg -x "$package" "$BATS_TEST_TMPDIR/root"
	installed=$BATS_TEST_TMPDIR/root/usr/lib/cgi-bin/fecha
	[[ $(file -b "$installed") == *", stripped" ]]
	run_on_target "$installed" >"$out"
	[ "$(wc -c <"$out")" -eq 149 ]
	# The changelog's newest entry is this version.
	[[ $(zcat "$BATS_TEST_TMPDIR/root/usr/share/doc/fecha/changelog.gz" | head -n 1) == \
		"fecha ($(dpkg-deb -f "$package" Version)) unstable; urgency=medium" ]]

	lintian -I -E --pedantic --fail-on error,warning "$package"
}

@test "a build in another directory, later and under umask 002, gives the same binary and package" {
	local copy="$BATS_TEST_TMPDIR/elsewhere"
	build_elsewhere "$copy"
	(umask 002 && cpack -G DEB --config "$copy/build/CPackConfig.cmake" -B "$copy/package" >/dev/null)
	cmp "$FECHA" "$copy/build/fecha"
	make_package "$BATS_TEST_TMPDIR/here"
	cmp "$package" "$copy/package/$(basename "$package")"
}
