#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# The Debian package as an administrator lives with it, under a real
# systemd booted in a container (systemd-nspawn -b, a copy of the root
# that tools/systemd-root makes): installed, enabled as README.Debian
# says, serving through fecha.socket, upgraded to a rebuilt version,
# removed and installed again, each while clients load the socket and
# every answer is checked, and purged; and the set-up that README.Debian,
# fecha(8) and doc/deploying.md give, followed as written.  The tests run
# in order, each on what the one before left.  Run by make check-package,
# as root.

bats_require_minimum_version 1.5.0

setup_file() {
	: "${FECHA_BUILD_DIR:?}" "${FECHA_SOURCE_DIR:?}" "${FECHA_SYSTEMD_ROOT:?}"
	export LC_ALL=C
	# What the container sees of the test, as /test: the packages, the
	# clients that load the socket and what they write.
	local shared=$BATS_FILE_TMPDIR/test next=$BATS_FILE_TMPDIR/next
	mkdir -p "$shared"
	"$FECHA_SOURCE_DIR/tools/deb" "$BATS_FILE_TMPDIR/package" --host-arch amd64
	cp "$BATS_FILE_TMPDIR"/package/fecha_*.deb "$shared/"
	# The next version: the same source, with a newer changelog entry,
	# as a packager's "dch" writes it.
	mkdir -p "$next/src"
	tar -C "$FECHA_SOURCE_DIR" --exclude='./build*' --exclude=./dist -cf - . | tar -C "$next/src" -xf -
	local version
	version=$("$FECHA_SOURCE_DIR/tools/version")
	{
		printf 'fecha (%s.%s-1) unstable; urgency=medium\n\n  * The next version.\n\n' \
			"${version%.*}" "$((${version##*.} + 1))"
		printf ' -- Next Packager <next@example.org>  %s\n\n' "$(date -R)"
		cat "$FECHA_SOURCE_DIR/debian/changelog"
	} >"$next/src/debian/changelog"
	"$next/src/tools/deb" "$next/package" --host-arch amd64
	cp "$next"/package/fecha_*.deb "$shared/"
	export old_version next_version
	old_version=$(dpkg-deb -f "$BATS_FILE_TMPDIR"/package/fecha_*.deb Version)
	next_version=$(dpkg-deb -f "$next"/package/fecha_*.deb Version)
	dpkg --compare-versions "$next_version" gt "$old_version"
	cp "$BATS_TEST_DIRNAME/socket-client" "$shared/"
	sed 's/Fri Mar 11 09:07:03 2011/DATE/' "$BATS_TEST_DIRNAME/fixtures/page-2011-03-11.txt" >"$shared/page"

	# The container: a copy of the root, booted with its own network
	# (nothing it opens is reachable from here) and no machine
	# registration (this machine's init is not systemd); the source and
	# build trees at their own path, for "make uninstall".
	export root=$BATS_FILE_TMPDIR/root machine=fecha-h23-package-$$
	cp -a "$FECHA_SYSTEMD_ROOT" "$root"
	systemd-nspawn -q -D "$root" -M "$machine" --register=no --keep-unit --private-network \
		--bind="$BATS_FILE_TMPDIR/test:/test" --bind="$FECHA_SOURCE_DIR" --console=passive -b </dev/null >"$BATS_FILE_TMPDIR/boot.log" 2>&1 &
	echo $! >"$BATS_FILE_TMPDIR/nspawn.pid"
	# Its init is nspawn's child once that has become systemd, and up
	# once systemd answers that it runs.
	local leader='' state='' tries
	for tries in $(seq 600); do
		leader=$(ps -o pid= --ppid "$(cat "$BATS_FILE_TMPDIR/nspawn.pid")" | tr -d ' ') || true
		if [ -n "$leader" ] && [ "$(ps -o comm= -p "$leader")" = systemd ]; then
			state=$(nsenter -t "$leader" -m -u -i -n -p -r -w systemctl is-system-running 2>/dev/null) || true
			[ "$state" != running ] || break
		fi
		sleep 0.1
	done
	[ "$state" = running ] || {
		echo "the container's systemd did not come up (${state:-no answer}):" >&3
		tail -n 20 "$BATS_FILE_TMPDIR/boot.log" >&3
		return 1
	}
	echo "$leader" >"$BATS_FILE_TMPDIR/leader"
}

# The container halts on nspawn's SIGTERM; a second SIGTERM ends it at
# once, and KILL whatever still runs after that.
teardown_file() {
	local nspawn tries
	nspawn=$(cat "$BATS_FILE_TMPDIR/nspawn.pid" 2>/dev/null) || return 0
	kill -TERM "$nspawn" 2>/dev/null || true
	for tries in $(seq 300); do
		kill -0 "$nspawn" 2>/dev/null || break
		[ "$tries" -ne 200 ] || kill -TERM "$nspawn" 2>/dev/null || true
		sleep 0.1
	done
	kill -KILL "$nspawn" 2>/dev/null || true
	wait "$nspawn" 2>/dev/null || true
	rm -rf "/run/systemd/nspawn/propagate/$machine" "$root"
}

setup() {
	load helper
	leader=$(cat "$BATS_FILE_TMPDIR/leader")
	load_pid='' server=''
}

# A test's clients and server, stopped also when it fails.
teardown() {
	[ -z "$load_pid" ] || stop_load
	[ -z "$server" ] || inside systemctl stop "$server"
}

# Runs COMMAND inside the container, as its root, with its own PATH.
inside() { # COMMAND [ARG...]
	nsenter -t "$leader" -m -u -i -n -p -r -w -- \
		env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"
}

# A GET through /run/fecha.socket, as a web server's FastCGI sends it.
request() {
	inside env REQUEST_METHOD=GET SCRIPT_NAME=/cgi-bin/fecha SERVER_PROTOCOL=HTTP/1.1 \
		GATEWAY_INTERFACE=CGI/1.1 timeout 10 cgi-fcgi -bind -connect /run/fecha.socket
}

# Asks for the page through /run/fecha.socket: the page's exact bytes,
# dated between the asking and the answer.
assert_served() {
	local before after
	before=$(date +%s)
	request >"$out"
	after=$(date +%s)
	assert_page_for "$(date_text_of "$out")"
	dated_within "$before" "$after" "$(date_text_of "$out")"
}

# Succeeds if something listens on /run/fecha.socket in the container.
listening() {
	inside awk '$NF == "/run/fecha.socket" { found = 1 } END { exit !found }' /proc/net/unix
}

# The pids of the container's processes that run a program named fecha.
fecha_processes() {
	inside sh -c 'for p in /proc/[0-9]*; do
		case $(readlink "$p/exe" 2>/dev/null) in */fecha | */fecha" (deleted)") echo "${p#/proc/}" ;; esac
	done'
}

main_pid() {
	inside systemctl show -P MainPID fecha.service
}

# Asks the web server on port 80 for /cgi-bin/fecha: the page's exact
# body, dated between the asking and the answer.  A reload goes on after
# systemctl has returned (nginx's and lighttpd's old processes answer a
# while), so the asking goes on for up to 10 seconds until one succeeds.
assert_web_served() {
	local before after tries
	before=$(date +%s)
	for tries in $(seq 50); do
		inside curl -sS --fail --max-time 10 http://127.0.0.1/cgi-bin/fecha >"$out" 2>"$err" && break
		sleep 0.2
	done
	cat "$err" >&2
	after=$(date +%s)
	assert_page_for --body "$(date_text_of "$out")"
	dated_within "$before" "$after" "$(date_text_of "$out")"
}

# Runs the documented LINES in the container's shell, as an administrator
# types them, stopping at the first that fails.
as_written() { # LINES
	inside sh -e -x -c "$1"
}

# What the documents leave to the administrator's hand: the line that
# includes SNIPPET in the server block of nginx's default site.
include_in_site() { # SNIPPET
	inside sed -i "s|^\tserver_name _;\$|&\n\tinclude $1;|" /etc/nginx/sites-available/default
	inside grep -q "include $1;" /etc/nginx/sites-available/default
}

# The web server SERVER running, as installing its package leaves it
# (the root has them installed but not enabled, so that they do not
# fight over port 80), and stopped when the test ends.
running_server() { # SERVER
	inside systemctl start "$1"
	server=$1
	answering
}

# Waits up to 10 seconds until a web server answers on port 80: lighttpd,
# started, takes a moment to handle the signal of a reload, which until
# then ends it.
answering() {
	local tries
	for tries in $(seq 100); do
		! inside curl -s -o /dev/null --max-time 5 http://127.0.0.1/ || return 0
		sleep 0.1
	done
	echo "$server does not answer on port 80" >&2
	return 1
}

# Starts clients that load /run/fecha.socket in the container until
# stop_load, each answer checked (tests/socket-client), in
# $BATS_FILE_TMPDIR/test/load-NAME.
start_load() { # NAME
	load_dir=$BATS_FILE_TMPDIR/test/load-$1
	mkdir "$load_dir"
	inside /test/socket-client /run/fecha.socket /test/page "/test/load-$1" 4 &
	load_pid=$!
}

stop_load() {
	touch "$load_dir/stop"
	wait "$load_pid" || true
	load_pid=
}

# How many answers the clients have had of KIND (ok, refused, unanswered, bad).
answers() { # KIND
	cat "$load_dir"/*.log | grep -cx "$1" || true
}

# Waits up to a minute until the clients have had COUNT answers of KIND.
wait_for_answers() { # COUNT KIND
	local tries
	for tries in $(seq 600); do
		[ "$(answers "$2")" -lt "$1" ] || return 0
		sleep 0.1
	done
	echo "the clients had $(answers "$2") answers $2, not $1" >&2
	return 1
}

# The clients' answers, one count for each kind, as the test's figures.
tally() {
	local kind line=
	for kind in ok refused unanswered bad; do
		line="$line $kind $(answers "$kind")"
	done
	echo "# ${BATS_TEST_DESCRIPTION%%:*}:$line" >&3
	ls "$load_dir"/bad-* >/dev/null 2>&1 && head -n 5 "$load_dir"/bad-* >&2
	return 0
}

# Succeeds if, in every client's order of answers, KIND comes after no
# answer of LATER: what they saw changed once.
kinds_in_order() { # KIND LATER
	local log
	for log in "$load_dir"/*.log; do
		awk -v first="$1" -v later="$2" '$0 == later { seen = 1 } $0 == first && seen { exit 1 }' "$log"
	done
}

@test "installed, the units are there but neither enabled nor started: nothing listens" {
	inside dpkg -i "/test/fecha_${old_version}_amd64.deb" >"$out" 2>&1 || { cat "$out"; return 1; }
	inside systemctl cat fecha.socket fecha.service >/dev/null
	run -1 inside systemctl is-enabled fecha.socket fecha.service
	[ "$output" = $'disabled\ndisabled' ]
	run -3 inside systemctl is-active fecha.socket fecha.service
	run ! listening
	[ -z "$(fecha_processes)" ]
}

@test "enabled as README.Debian and fecha(8) say, fecha.socket serves a request through systemd" {
	inside systemctl enable --now fecha.socket 2>/dev/null
	listening
	assert_served
	[ "$(main_pid)" -gt 0 ]
}

@test "fecha(8)'s TZDIR: the zone TZ names is read from the zone files there" {
	# A zone of the test's own name, 5:45 ahead of UTC, that only TZDIR
	# holds: without it, the C library would show UTC.
	inside mkdir -p /tmp/zones/Far
	inside cp /usr/share/zoneinfo/Asia/Kathmandu /tmp/zones/Far/Away
	local before after
	before=$(date +%s)
	inside env REQUEST_METHOD=GET TZDIR=/tmp/zones TZ=Far/Away /usr/lib/cgi-bin/fecha >"$out"
	after=$(date +%s)
	TZ=Asia/Kathmandu dated_within "$before" "$after" "$(date_text_of "$out")"
	inside rm -r /tmp/zones
}

@test "README.Debian's health check: fecha-probe asks the socket for the page" {
	as_written '/usr/sbin/fecha-probe /run/fecha.socket'
}

@test "README.Debian's lighttpd line serves the package's program as /cgi-bin/fecha" {
	running_server lighttpd
	as_written 'lighty-enable-mod cgi && systemctl reload lighttpd'
	assert_web_served
}

@test "README.Debian's Apache line serves the package's program as /cgi-bin/fecha: a2enmod cgid, then a restart" {
	running_server apache2
	as_written 'a2enmod cgid && systemctl restart apache2'
	assert_web_served
}

@test "README.Debian's nginx line, the example's location with the package's path, serves /cgi-bin/fecha through fcgiwrap" {
	running_server nginx
	as_written 'sed "s|/usr/local/lib/cgi-bin/fecha|/usr/lib/cgi-bin/fecha|" /usr/share/doc/fecha/examples/nginx.conf >/etc/nginx/snippets/fecha.conf'
	include_in_site snippets/fecha.conf
	as_written 'systemctl reload nginx'
	assert_web_served
	# The administrator's own file, not the package's, undone for the
	# purge's check that nothing of fecha is left.
	inside sed -i '/include snippets\/fecha.conf;/d' /etc/nginx/sites-available/default
	inside rm /etc/nginx/snippets/fecha.conf
}

@test "upgraded under load, the running fecha is restarted on the new program and no request is lost: every answer whole, none refused or unanswered" {
	old_pid=$(main_pid)
	[ "$old_pid" -gt 0 ]
	start_load upgrade
	wait_for_answers 200 ok
	inside dpkg -i "/test/fecha_${next_version}_amd64.deb" >"$out" 2>&1 || { cat "$out"; return 1; }
	local done_at
	done_at=$(answers ok)
	wait_for_answers $((done_at + 200)) ok
	stop_load
	tally
	[ "$(answers bad)" -eq 0 ]
	[ "$(answers unanswered)" -eq 0 ]
	[ "$(answers refused)" -eq 0 ]
	[ "$(inside dpkg-query -W -f='${Version}' fecha)" = "$next_version" ]
	[ "$(inside systemctl is-enabled fecha.socket)" = enabled ]
	listening
	assert_served
	# Served by a new process of the new program, not the old one, whose
	# file was deleted under it.
	new_pid=$(main_pid)
	[ "$new_pid" -gt 0 ]
	[ "$new_pid" != "$old_pid" ]
	[ "$(inside readlink "/proc/$new_pid/exe")" = /usr/lib/cgi-bin/fecha ]
	[ "$(fecha_processes)" = "$new_pid" ]
}

@test "removed under load, the units stop: answers stay whole until the socket goes, then connections are refused; nothing listens, no fecha runs, and systemd runs on untroubled" {
	start_load remove
	wait_for_answers 200 ok
	inside dpkg --remove fecha >"$out" 2>&1 || { cat "$out"; return 1; }
	wait_for_answers 200 refused
	stop_load
	tally
	[ "$(answers bad)" -eq 0 ]
	kinds_in_order ok refused
	run -3 inside systemctl is-active fecha.socket fecha.service
	run ! listening
	[ -z "$(fecha_processes)" ]
	run ! request
	# The administrator's enabling is kept until purge, as a configuration
	# file is: a link to a unit that is gone, which systemd passes over.
	inside systemctl daemon-reload
	[ "$(inside systemctl is-system-running)" = running ]
}

@test "installed again under load after removal, fecha.socket is enabled as the administrator left it and listens again: refused, then whole answers" {
	start_load reinstall
	wait_for_answers 100 refused
	inside dpkg -i "/test/fecha_${next_version}_amd64.deb" >"$out" 2>&1 || { cat "$out"; return 1; }
	wait_for_answers 200 ok
	stop_load
	tally
	[ "$(answers bad)" -eq 0 ]
	[ "$(answers unanswered)" -eq 0 ]
	kinds_in_order refused ok
	[ "$(inside systemctl is-enabled fecha.socket)" = enabled ]
	assert_served
}

@test "purged, nothing of fecha is left: no unit, link, state, process or socket" {
	inside dpkg --purge fecha >"$out" 2>&1 || { cat "$out"; return 1; }
	inside find / /run -xdev \( -path /proc -o -path /sys -o -path /test -o -path "$FECHA_SOURCE_DIR" -o -path /var/log/journal \) -prune \
		-o -name '*fecha*' -print >"$out"
	diff /dev/null "$out"
	inside systemctl daemon-reload
	[ -z "$(inside systemctl list-units --all --plain --no-legend 'fecha*')" ]
	[ "$(inside systemctl is-system-running)" = running ]
	run ! listening
	[ -z "$(fecha_processes)" ]
}

@test "installed by hand, doc/deploying.md's lines for lighttpd, Apache and nginx serve it as written" {
	# "make install" is this, and the build, which the container has not
	# the compilers for.
	inside cmake --install "$FECHA_BUILD_DIR" --prefix /usr/local >/dev/null
	running_server lighttpd
	as_written 'cp /usr/local/share/doc/fecha/examples/lighttpd.conf /etc/lighttpd/conf-available/50-fecha.conf
		lighty-enable-mod fecha && systemctl reload lighttpd'
	assert_web_served
	inside systemctl stop lighttpd
	running_server apache2
	as_written 'cp /usr/local/share/doc/fecha/examples/apache.conf /etc/apache2/conf-available/fecha.conf
		a2enmod cgid
		a2enconf fecha && systemctl restart apache2'
	assert_web_served
	inside systemctl stop apache2
	running_server nginx
	as_written 'cp /usr/local/share/doc/fecha/examples/nginx.conf /etc/nginx/snippets/fecha.conf'
	include_in_site snippets/fecha.conf
	as_written 'systemctl reload nginx'
	assert_web_served
}

@test "doc/deploying.md's busybox lines serve it, the server in the foreground as a service manager runs it" {
	as_written 'mkdir -p /srv/www/cgi-bin
		cp /usr/local/lib/cgi-bin/fecha /srv/www/cgi-bin/fecha'
	inside systemd-run --quiet --unit=fecha-busybox \
		busybox httpd -f -p 80 -h /srv/www -c /usr/local/share/doc/fecha/examples/busybox-httpd.conf
	server=fecha-busybox
	answering
	assert_web_served
	# In the foreground: the service is the server itself, still running.
	[ "$(inside systemctl is-active fecha-busybox)" = active ]
}

@test "make uninstall stops and disables the running socket of fecha(8)'s units under /usr/local, then removes what make install put there" {
	as_written 'systemctl daemon-reload && systemctl enable --now fecha.socket'
	assert_served
	[ "$(inside systemctl show -P FragmentPath fecha.socket)" = /usr/local/lib/systemd/system/fecha.socket ]
	inside make -C "$FECHA_SOURCE_DIR" uninstall >"$out" 2>&1 || { cat "$out"; return 1; }
	run ! listening
	[ -z "$(fecha_processes)" ]
	run -3 inside systemctl is-active fecha.socket fecha.service
	inside find /usr/local /etc/systemd -name '*fecha*' >"$out"
	diff /dev/null "$out"
	[ "$(inside systemctl is-system-running)" = running ]
}
