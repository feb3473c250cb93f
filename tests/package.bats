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
	# registration (this machine's init is not systemd).
	export root=$BATS_FILE_TMPDIR/root machine=fecha-h23-package-$$
	cp -a "$FECHA_SYSTEMD_ROOT" "$root"
	systemd-nspawn -q -D "$root" -M "$machine" --register=no --keep-unit --private-network \
		--bind="$BATS_FILE_TMPDIR/test:/test" --console=passive -b </dev/null >"$BATS_FILE_TMPDIR/boot.log" 2>&1 &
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
	load_pid=
}

# A test's clients, stopped also when it fails.
teardown() {
	[ -z "$load_pid" ] || stop_load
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

@test "enabled as README.Debian says, fecha.socket serves a request through systemd" {
	inside systemctl enable --now fecha.socket 2>/dev/null
	listening
	assert_served
	[ "$(main_pid)" -gt 0 ]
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
	inside find / /run -xdev \( -path /proc -o -path /sys -o -path /test -o -path /var/log/journal \) -prune \
		-o -name '*fecha*' -print >"$out"
	diff /dev/null "$out"
	inside systemctl daemon-reload
	[ -z "$(inside systemctl list-units --all --plain --no-legend 'fecha*')" ]
	[ "$(inside systemctl is-system-running)" = running ]
	run ! listening
	[ -z "$(fecha_processes)" ]
}
