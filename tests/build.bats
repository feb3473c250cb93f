#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# The build: what ships, where it installs, what it refuses.

setup() {
	load helper
	installed=()
}

# What a test installed outside its own directory, removed pass or fail.
teardown() {
	[ ${#installed[@]} -eq 0 ] || rm -rf "${installed[@]}"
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

# The documents of doc/, one a line: every file there but the manual
# pages' sources, which are installed as the pages.
documents() {
	(cd "$FECHA_SOURCE_DIR/doc" && LC_ALL=C ls) | grep -v '\.8\.in$'
}

# The manual pages of the build, one a line: fecha's, and the probe's
# where FastCGI is built.
pages() {
	echo fecha
	[ -z "${FECHA_PROBE:-}" ] || echo fecha-probe
}

@test "installing puts fecha and fecha-probe, their manual pages, documents, examples and units under the prefix, and uninstalling removes them" {
	local root=$BATS_TEST_TMPDIR/root
	mkdir -p "$root/srv/www/share/doc/other"
	DESTDIR="$root" cmake --install "$FECHA_BUILD_DIR" --prefix /srv/www >/dev/null
	cmp "$FECHA" "$root/srv/www/lib/cgi-bin/fecha"
	(cd "$root" && find . ! -type d | sort) >"$out"
	# What a system without dpkg expects: no Debian changelog or
	# copyright file, the manual page as it is.
	{
		echo ./srv/www/lib/cgi-bin/fecha
		echo ./srv/www/lib/systemd/system/fecha.service
		echo ./srv/www/lib/systemd/system/fecha.socket
		{ echo LICENSE; echo NEWS; echo README.md; documents; } | sed 's|^|./srv/www/share/doc/fecha/|'
		(cd "$FECHA_SOURCE_DIR/deploy" && ls) | sed 's|^|./srv/www/share/doc/fecha/examples/|'
		pages | sed 's|.*|./srv/www/share/man/man8/&.8|'
		[ -z "${FECHA_PROBE:-}" ] || echo ./srv/www/sbin/fecha-probe
	} | sort | diff - "$out"
	[ -x "$root/srv/www/lib/cgi-bin/fecha" ]
	documents | while read -r document; do
		cmp "$FECHA_SOURCE_DIR/doc/$document" "$root/srv/www/share/doc/fecha/$document"
	done
	grep -qx 'ExecStart=/srv/www/lib/cgi-bin/fecha' "$root/srv/www/lib/systemd/system/fecha.service"

	"$FECHA_SOURCE_DIR/tools/uninstall" "$FECHA_BUILD_DIR" /srv/www "$root" >/dev/null
	(cd "$root" && find . ! -type d) >"$out"
	diff /dev/null "$out"
	[ ! -e "$root/srv/www/share/doc/fecha" ]
	[ -d "$root/srv/www/share/doc/other" ]
}

@test "installed under umask 027 or 077, directories and programs are 0755, other files 0644, and the web server's user runs fecha and reads every file" {
	local mask root
	for mask in 027 077; do
		# Outside bats's own private directories, for www-data to reach.
		root=$(mktemp -d /tmp/fecha-install.XXXXXX)
		installed+=("$root")
		chmod 755 "$root"
		(umask "$mask" && DESTDIR="$root" cmake --install "$FECHA_BUILD_DIR" --prefix /usr/local >/dev/null)
		# The programs: fecha, and fecha-probe where it is built.
		find "$root/usr" \( -type d -o -path '*/cgi-bin/fecha' -o -path '*/sbin/fecha-probe' \) ! -perm 0755 -printf "%m %p (umask $mask)\n" \
			-o -type f ! -path '*/cgi-bin/fecha' ! -path '*/sbin/fecha-probe' ! -perm 0644 -printf "%m %p (umask $mask)\n" >"$out"
		diff /dev/null "$out"
		run_as_www_data "$root/usr/local/lib/cgi-bin/fecha" >"$out"
		[ "$(head -n 1 "$out")" = "Content-type: text/html" ]
		# From /, since find goes back to where it started, which a
		# build made under the same umask keeps from www-data.
		(cd / && setpriv --reuid=www-data --regid=www-data --clear-groups \
			find "$root/usr" -type f -exec cat {} + >/dev/null)
		rm -rf "$root"
	done
}

# PROGRAM run as a web server runs it, as www-data, with a GET.
run_as_www_data() { # PROGRAM
	env -i PATH=/usr/bin:/bin GATEWAY_INTERFACE=CGI/1.1 SERVER_PROTOCOL=HTTP/1.1 \
		REQUEST_METHOD=GET SCRIPT_NAME=/cgi-bin/fecha \
		setpriv --reuid=www-data --regid=www-data --clear-groups "${emulator[@]}" "$1" </dev/null
}

@test "the manual pages render without a warning" {
	need groff
	need man
	local page
	for page in $(pages); do
		run -0 --separate-stderr groff -man -ww -z "$FECHA_BUILD_DIR/$page.8"
		[ -z "$stderr" ]
		# As lintian reads it.
		run -0 --separate-stderr env LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
			man --warnings -E UTF-8 -l -Tutf8 -Z "$FECHA_BUILD_DIR/$page.8"
		[ -z "$stderr" ]
		[[ $(man -l -P cat "$FECHA_BUILD_DIR/$page.8" 2>/dev/null) == *"EXIT STATUS"* ]]
	done
}

@test "the manual page names every example that ships, among its files" {
	need man
	local example missing=
	# The page's words as a reader sees them, on lines wide enough that
	# no name is broken.
	LC_ALL=C MANWIDTH=1000 man -E ascii -l -P cat "$FECHA_BUILD_DIR/fecha.8" 2>/dev/null |
		tr -s '[:space:],;' '\n' >"$BATS_TEST_TMPDIR/words"
	# Every file of deploy/, as make install and the package take them.
	for example in "$FECHA_SOURCE_DIR"/deploy/*; do
		grep -Fxq "${example##*/}" "$BATS_TEST_TMPDIR/words" || missing="$missing ${example##*/}"
	done
	[ -z "$missing" ] || { echo "not in the manual page:$missing" >&2; return 1; }
}

# make_package DIR [DPKG-BUILDPACKAGE-OPTION...]: the Debian package of
# the source, for the build's target, as dpkg-buildpackage builds it
# (tools/deb), into DIR.
make_package() {
	local dir=$1 arch
	shift
	arch=$(dpkg-architecture -t "$("$CXX" -dumpmachine)" -q DEB_HOST_ARCH 2>/dev/null)
	"$FECHA_SOURCE_DIR/tools/deb" "$dir" --host-arch "$arch" "$@"
	package=$(echo "$dir"/fecha_*.deb)
	[ -f "$package" ]
}

# the_package: $package is the package as make_package makes it, made once
# for the tests that only read it.
the_package() {
	local dir=$BATS_FILE_TMPDIR/package
	if [ -f "$dir/made" ]; then
		package=$(echo "$dir"/fecha_*.deb)
	else
		make_package "$dir"
		touch "$dir/made"
	fi
}

# A field's value: source packages and versions, "NAME (= VERSION), ...".
sources_field='^[a-z0-9.+-]+ \(= [^)]+\)(, [a-z0-9.+-]+ \(= [^)]+\))*$'

@test "the Debian package holds the stripped fecha and fecha-probe, their documents, examples, manual pages and units, and passes lintian" {
	need lintian
	the_package

	# The documents over 4 KiB compressed, as debhelper compresses them
	# (Debian Policy 12.3), the chart as it is.
	dpkg-deb -c "$package" | awk '{ print $1, $6 }' | LC_ALL=C sort >"$out"
	{
		cat <<-'EOF'
			drwxr-xr-x ./
			drwxr-xr-x ./lib/
			drwxr-xr-x ./lib/systemd/
			drwxr-xr-x ./lib/systemd/system/
			-rw-r--r-- ./lib/systemd/system/fecha.service
			-rw-r--r-- ./lib/systemd/system/fecha.socket
			drwxr-xr-x ./usr/
			drwxr-xr-x ./usr/lib/
			drwxr-xr-x ./usr/lib/cgi-bin/
			-rwxr-xr-x ./usr/lib/cgi-bin/fecha
			drwxr-xr-x ./usr/share/
			drwxr-xr-x ./usr/share/doc/
			drwxr-xr-x ./usr/share/doc/fecha/
			-rw-r--r-- ./usr/share/doc/fecha/NEWS.gz
			-rw-r--r-- ./usr/share/doc/fecha/README.Debian
			-rw-r--r-- ./usr/share/doc/fecha/README.md.gz
			-rw-r--r-- ./usr/share/doc/fecha/changelog.Debian.gz
			-rw-r--r-- ./usr/share/doc/fecha/copyright
			drwxr-xr-x ./usr/share/doc/fecha/examples/
		EOF
		(cd "$FECHA_SOURCE_DIR/deploy" && LC_ALL=C ls) | sed 's|^|-rw-r--r-- ./usr/share/doc/fecha/examples/|'
		documents | while read -r document; do
			if [[ $document == *.md ]] && [ "$(stat -c %s "$FECHA_SOURCE_DIR/doc/$document")" -gt 4096 ]; then
				document=$document.gz
			fi
			echo "-rw-r--r-- ./usr/share/doc/fecha/$document"
		done
		cat <<-'EOF'
			drwxr-xr-x ./usr/share/lintian/
			drwxr-xr-x ./usr/share/lintian/overrides/
			-rw-r--r-- ./usr/share/lintian/overrides/fecha
			drwxr-xr-x ./usr/share/man/
			drwxr-xr-x ./usr/share/man/man8/
		EOF
		pages | sed 's|.*|-rw-r--r-- ./usr/share/man/man8/&.8.gz|'
		[ -z "${FECHA_PROBE:-}" ] || printf '%s\n' 'drwxr-xr-x ./usr/sbin/' '-rwxr-xr-x ./usr/sbin/fecha-probe'
	} | LC_ALL=C sort | diff - "$out"

	run -0 dpkg-deb -f "$package" Package Version Depends Recommends Suggests Homepage Description
	[[ ${lines[0]} == "Package: fecha" ]]
	[[ ${lines[1]} == "Version: $FECHA_VERSION-1" ]]
	[[ $output == *$'\nRecommends: lighttpd | apache2 | httpd-cgi\nSuggests: spawn-fcgi\n'* ]]
	[[ $output == *'Spanish page, "Fecha y Hora",'* ]]
	[[ $output != *Depends:* && $output != *Homepage:* ]]
	# The sources of all that is linked in, the C library, the C++
	# runtime and whatever else, and, of them, the C library's, whose
	# LGPL asks for its source.
	static_built_using=$(dpkg-deb -f "$package" Static-Built-Using)
	built_using=$(dpkg-deb -f "$package" Built-Using)
	[[ $static_built_using =~ $sources_field && $static_built_using == *,* ]]
	[[ $built_using =~ $sources_field && $built_using != *,* ]]
	[[ ", $static_built_using, " == *", $built_using, "* ]]

	dpkg -x "$package" "$BATS_TEST_TMPDIR/root"
	local doc=$BATS_TEST_TMPDIR/root/usr/share/doc/fecha
	installed=$BATS_TEST_TMPDIR/root/usr/lib/cgi-bin/fecha
	[[ $(file -b "$installed") == *", stripped" ]]
	[ -z "${FECHA_PROBE:-}" ] || [[ $(file -b "$BATS_TEST_TMPDIR/root/usr/sbin/fecha-probe") == *", stripped" ]]
	run_on_target "$installed" >"$out"
	[ "$(wc -c <"$out")" -eq 149 ]
	# The changelog's newest entry is this package, and NEWS's this version.
	[[ $(zcat "$doc/changelog.Debian.gz" | head -n 1) == \
		"fecha ($(dpkg-deb -f "$package" Version)) unstable; urgency=medium" ]]
	[[ $(grep -m 1 '^\* ' "$FECHA_SOURCE_DIR/NEWS") == "* $FECHA_VERSION ("* ]]
	zcat "$doc/NEWS.gz" | cmp - "$FECHA_SOURCE_DIR/NEWS"
	zcat "$doc/README.md.gz" | cmp - "$FECHA_SOURCE_DIR/README.md"
	cmp "$FECHA_SOURCE_DIR/debian/README.Debian" "$doc/README.Debian"
	documents | while read -r document; do
		if [ -f "$doc/$document.gz" ]; then
			zcat "$doc/$document.gz" | cmp - "$FECHA_SOURCE_DIR/doc/$document"
		else
			cmp "$FECHA_SOURCE_DIR/doc/$document" "$doc/$document"
		fi
	done
	for example in "$FECHA_SOURCE_DIR"/deploy/*; do
		cmp "$example" "$doc/examples/$(basename "$example")"
	done

	lintian -I -E --pedantic --fail-on error,warning,info,pedantic "$package"
}

# The maintainer script SCRIPT of the package $package, in $BATS_TEST_TMPDIR/control.
script() { # SCRIPT
	[ -d "$BATS_TEST_TMPDIR/control" ] || dpkg-deb -e "$package" "$BATS_TEST_TMPDIR/control"
	cat "$BATS_TEST_TMPDIR/control/$1"
}

@test "the package's scripts restart only fecha.service on an upgrade, never the socket that holds the waiting requests, and stop the socket on removal" {
	the_package
	# What systemctl does on an upgrade: the preinst nothing, the postinst
	# a try-restart of the service and a start of the socket, which leaves
	# a running one as it is (and starts one whose enabling outlived a
	# removal).
	run ! grep -q 'deb-systemd-invoke\|systemctl [a-z-]*\(stop\|restart\)' <(script preinst 2>/dev/null)
	[ "$(script postinst | grep -o 'deb-systemd-invoke [a-z-]* .*>' | sort)" = \
		"$(printf '%s\n' "deb-systemd-invoke start 'fecha.socket' >" "deb-systemd-invoke try-restart 'fecha.service' >")" ]
	# Stopped on removal: the socket, and the service that requires it.
	[ "$(script prerm | grep -o 'deb-systemd-invoke [a-z-]* .*>')" = "deb-systemd-invoke stop 'fecha.socket' >" ]
	grep -qx 'Requires=fecha.socket' "$FECHA_SOURCE_DIR/deploy/fecha.service"
}

@test "the package has the same bytes under umask 022, 002, 027 and 077" {
	local mask
	for mask in 022 002 027 077; do
		(umask "$mask" && make_package "$BATS_TEST_TMPDIR/$mask")
	done
	local name
	name=$(basename "$BATS_TEST_TMPDIR"/022/fecha_*.deb)
	for mask in 002 027 077; do
		cmp "$BATS_TEST_TMPDIR/022/$name" "$BATS_TEST_TMPDIR/$mask/$name"
	done
}

@test "the package's systemd units pass systemd-analyze verify where it installs them, and are hardened" {
	need systemd-analyze
	the_package
	local root=$BATS_TEST_TMPDIR/root
	dpkg -x "$package" "$root"
	grep -qx 'ExecStart=/usr/lib/cgi-bin/fecha' "$root/lib/systemd/system/fecha.service"
	# The units they name (sockets.target and the rest) are this
	# machine's; fecha, its units and the manual page they name are the
	# package's.
	mkdir -p "$root/usr/lib/systemd/system"
	cp -an /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
	run -0 env MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" fecha.socket fecha.service
	[ -z "$output" ]
	# An exposure of 2.0 or lower: "OK" or "SAFE".
	run -0 systemd-analyze security --offline=yes --threshold=20 --root="$root" fecha.service
	[[ ${lines[-1]} =~ exposure\ level\ for\ fecha\.service:\ (0\.[0-9]|1\.[0-9]|2\.0)\  ]]
}

# What PROGRAM is, started with a listening socket as its standard input:
# "fastcgi" if it waits on the socket for connections, "cgi" if it
# answers at once with the page.
program_kind() { # PROGRAM
	local status=0
	python3 -c 'import os, socket, sys
listener = socket.socket(socket.AF_UNIX)
listener.bind(sys.argv[1])
listener.listen()
os.dup2(listener.fileno(), 0)
os.execvp(sys.argv[2], sys.argv[2:])' "$BATS_TEST_TMPDIR/kind.socket" \
		timeout 3 "${emulator[@]}" "$1" >"$BATS_TEST_TMPDIR/kind.out" || status=$?
	rm -f "$BATS_TEST_TMPDIR/kind.socket"
	if [ "$status" -eq 124 ]; then
		echo fastcgi
	elif [ "$status" -eq 0 ] && head -n 1 "$BATS_TEST_TMPDIR/kind.out" | grep -qx 'Content-type: text/html'; then
		echo cgi
	else
		echo "$1 neither waited nor answered (status $status)" >&2
		return 1
	fi
}

@test "the package's description says FastCGI, and its program answers FastCGI" {
	need python3
	the_package
	dpkg -x "$package" "$BATS_TEST_TMPDIR/root"
	[[ $(dpkg-deb -f "$package" Description) == *FastCGI* ]]
	[ "$(program_kind "$BATS_TEST_TMPDIR/root/usr/lib/cgi-bin/fecha")" = fastcgi ]
}

# bats test_tags=native
@test "linked dynamically (the build profile pkg.fecha.dynamic), the package depends on the libraries the program loads, and names no source of theirs" {
	make_package "$BATS_TEST_TMPDIR" -Ppkg.fecha.dynamic
	depends=$(dpkg-deb -f "$package" Depends)
	echo "Depends: $depends" >&2
	[[ $depends == *libc6* && $depends == *libstdc++6* ]]
	[ -z "$(dpkg-deb -f "$package" Built-Using Static-Built-Using)" ]
}

@test "a build in another directory, later, in another time zone and under umask 002, gives the same binary and package" {
	local copy="$BATS_TEST_TMPDIR/elsewhere" arch
	build_elsewhere "$copy"
	cmp "$FECHA" "$copy/build/fecha"
	the_package
	arch=$(dpkg-deb -f "$package" Architecture)
	(umask 002 && TZ=Pacific/Kiritimati "$copy/src/tools/deb" "$copy/package" --host-arch "$arch")
	cmp "$package" "$copy/package/$(basename "$package")"
}
