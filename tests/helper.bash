# SPDX-License-Identifier: ISC
# Loaded by every .bats file.  CTest hands in the binaries; the
# environment is pinned so that only what a test sets can vary.

bats_require_minimum_version 1.5.0

: "${FECHA:?FECHA must name the shipped fecha binary}"

export LC_ALL=C TZ=UTC
unset REQUEST_METHOD QUERY_STRING CONTENT_LENGTH CONTENT_TYPE

FIXTURES="$BATS_TEST_DIRNAME/fixtures"
EXAMPLE_DATE="Fri Mar 11 09:07:03 2011"
out="$BATS_TEST_TMPDIR/out"
export err="$BATS_TEST_TMPDIR/err"

# A missing tool fails the test: a skipped check is a check not made.
need() {
	command -v "$1" >/dev/null || {
		echo "$1 is not installed (make check installs it)" >&2
		return 1
	}
}

# A TCP port free on ADDRESS (127.0.0.1 unless given), IPv4 or IPv6.
free_port() { # [ADDRESS]
	python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET)
s.bind((sys.argv[1], 0))
print(s.getsockname()[1])' "${1:-127.0.0.1}"
}

# A memory figure of the process PID from /proc/PID/status, in KiB:
# its resident set (VmRSS) unless FIELD names another, such as its peak
# (VmHWM).
rss_kib() { # PID [FIELD]
	awk -v field="${2:-VmRSS}:" '$1 == field { print $2 }' "/proc/$1/status"
}

# The target's emulator, a command and its options (qemu-user for a
# foreign Linux target, Wine for Windows), or nothing for this machine.
read -ra emulator <<<"${FECHA_EMULATOR:-}"

# Runs PROGRAM, built for the target, as the target runs it.
run_on_target() { # PROGRAM [ARG...]
	"${emulator[@]}" "$@"
}

# The command that runs the shipped binary, for timeout and env too.
fecha=("${emulator[@]}" "$FECHA")

# The command that runs fecha on faketime's clock, which the caller's
# FAKETIME variables set.  faketime works through the dynamic loader:
# here it is loaded into the dynamically linked build; on a foreign
# target into qemu-user itself, which answers the guest's clock calls
# from its own, so that the shipped static binary runs on the fixed
# clock.
if [ ${#emulator[@]} -gt 0 ]; then
	fecha_on_fake_clock=("$(command -v env)" LD_PRELOAD="$FAKETIME_LIBRARY" "${emulator[@]}" -U LD_PRELOAD "$FECHA")
else
	fecha_on_fake_clock=("$(command -v env)" LD_PRELOAD="$FAKETIME_LIBRARY" "$FECHA_DYNAMIC")
fi

need_faketime() {
	[ -f "$FAKETIME_LIBRARY" ] || {
		echo "libfaketime is not installed (make check installs it)" >&2
		return 1
	}
}

# fecha with its clock standing still at EPOCH, seconds since the epoch.
fecha_at() { # EPOCH [ARG...]
	need_faketime || return 1
	local epoch=$1
	shift
	FAKETIME_FMT=%s FAKETIME="$epoch" "${fecha_on_fake_clock[@]}" "$@"
}

# Configures and builds a copy of the source tree in DIR/src, for the
# same target, in DIR/build and under umask 002, as another builder
# would, somewhere else and later, with the same maintainer; with
# CMAKE_ARGs, configured so.
build_elsewhere() { # DIR [CMAKE_ARG...]
	local dir=$1
	shift
	mkdir -p "$dir/src"
	tar -C "$FECHA_SOURCE_DIR" --exclude='./build*' --exclude=./dist -cf - . | tar -C "$dir/src" -xf -
	(
		umask 002
		cmake -S "$dir/src" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release \
			${TOOLCHAIN_FILE:+--toolchain "$TOOLCHAIN_FILE"} \
			-DBUILD_TESTING=OFF "$@" >/dev/null
		cmake --build "$dir/build" >/dev/null
	)
}

# The page of the example, with another date text in its place.
expected_page() {
	sed "s/$EXAMPLE_DATE/$1/" "$FIXTURES/page-2011-03-11.txt"
}

# Compares the bytes in FILE (default $out) with the page for a date
# text; with --body, with the five page lines alone, as a client gets them.
assert_page_for() { # [--body] DATE [FILE]
	local first_line=1
	if [ "$1" = --body ]; then
		first_line=3
		shift
	fi
	local file=${2:-$out}
	if ! expected_page "$1" | tail -n +"$first_line" | cmp -s - "$file"; then
		echo "expected the page for '$1' in $file, got:" >&2
		od -c "$file" >&2
		return 1
	fi
}

# The date text on the paragraph line of a page or page body in FILE.
date_text_of() {
	sed -n 's/^<p>Fecha y Hora actuales://p' "$1"
}

# Fails unless TEXT has asctime's fixed form and, read in the local time
# zone, falls between BEFORE and AFTER, in seconds since the epoch.  A
# one-digit day may be padded with a space (glibc) or a zero (Windows):
# both fill the two characters of the form.
dated_within() { # BEFORE AFTER TEXT
	local shown
	[[ $3 =~ ^[A-Z][a-z]{2}\ [A-Z][a-z]{2}\ [\ 0-9][0-9]\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ [0-9]{4}$ ]] || {
		echo "'$3' is not a date text in the fixed form" >&2
		return 1
	}
	shown=$(date -d "$3" +%s)
	if [ "$shown" -lt "$1" ] || [ "$shown" -gt "$2" ]; then
		echo "'$3' is not between $(date -d "@$1") and $(date -d "@$2")" >&2
		return 1
	fi
}

# Ends each PID, running or stopped (SIGSTOP), and what it started,
# with SIGTERM, and waits for them; fails if one is still there 15 s
# later (fecha's own bound is 10 s), when it is killed.  Only a stopped
# process is sent SIGCONT, and before SIGTERM: a SIGCONT that reaches a
# sanitized build as it exits clears the SIGSTOP by which its leak
# check's tracer halts it, and the check then waits for that stop for
# ever while the process spins.  What it started goes at once, not once
# it has ended: a shell's child outlives the shell, and strace holds
# SIGTERM back until its program ends.
end_processes() { # PID...
	local pid status=0 all=()
	for pid in "$@"; do
		all+=("$pid")
		mapfile -t -O "${#all[@]}" all < <(descendants "$pid")
	done
	for pid in ${all[@]+"${all[@]}"}; do
		[ "$(process_state "$pid")" != T ] || kill -CONT "$pid" 2>/dev/null || true
		kill -TERM "$pid" 2>/dev/null || true
	done
	for pid in ${all[@]+"${all[@]}"}; do
		for _ in $(seq 150); do
			case $(process_state "$pid") in '' | Z) break ;; esac
			sleep 0.1
		done
		case $(process_state "$pid") in
		'' | Z) ;;
		*)
			echo "pid $pid still running 15 s after SIGTERM: killed" >&2
			ps -o pid,ppid,stat,args -p "$pid" >&2 || true
			kill -KILL "$pid" 2>/dev/null || true
			status=1
			;;
		esac
		wait "$pid" 2>/dev/null || true
	done
	return "$status"
}

# The children of PID, theirs, and so on, but for those that run their
# parent's own program, which are the parent's to end: a sanitized
# fecha's leak check is one, and must end with it.
descendants() { # PID
	local child
	for child in $(pgrep -P "$1"); do
		[ "$(readlink "/proc/$child/exe")" != "$(readlink "/proc/$1/exe")" ] || continue
		echo "$child"
		descendants "$child"
	done
}

# What a test started in the background and has not awaited, ended
# (end_processes): every teardown's last step, pass or fail.
end_jobs() {
	local pids
	mapfile -t pids < <(jobs -p)
	end_processes ${pids[@]+"${pids[@]}"}
}

# The state letter of PID (R, S, T, Z...), or nothing once it is gone.
process_state() { # PID
	local rest
	read -r rest 2>/dev/null <"/proc/$1/stat" || return 0
	rest=${rest##*) }
	echo "${rest%% *}"
}

# Whether PID is traced by TRACER.
traced_by() { # PID TRACER
	[ "$(awk '/^TracerPid:/ { print $2 }' "/proc/$1/status")" = "$2" ]
}

# Traces the fecha processes PIDS with strace and its OPTIONs, writing
# to OUTPUT, until stop_tracing; returns once every one is traced.
trace_fecha() { # OUTPUT PIDS OPTION...
	local output=$1 pids=$2 pid attach=()
	shift 2
	[ -n "$pids" ] || { echo "no fecha process to trace" >&2; return 1; }
	for pid in $pids; do attach+=(-p "$pid"); done
	strace -qq -e signal=none -o "$output" "$@" "${attach[@]}" &
	tracer=$!
	for pid in $pids; do
		for _ in $(seq 100); do
			traced_by "$pid" "$tracer" && break
			sleep 0.05
		done
		traced_by "$pid" "$tracer"
	done
}

# The tracer of trace_fecha ended, and awaited.
stop_tracing() {
	kill -INT "$tracer"
	wait "$tracer" || true
	tracer=
}
