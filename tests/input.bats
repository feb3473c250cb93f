#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# Nothing a request carries reaches the page: arguments, the CGI
# variables a server sets and the request body change no byte, but
# for HEAD, which gets the header block alone.

setup() {
	load helper
}

example_page_with() {
	fecha_at 1299834423 "$@" >"$out"
	cmp "$FIXTURES/page-2011-03-11.txt" "$out"
}

@test "command-line arguments change no byte of the page" {
	example_page_with --help
	example_page_with -v "a b" '' "$(printf 'x\ny')"
	example_page_with "?nombre=<b>valor</b>"
}

@test "the CGI variables of any request but HEAD change no byte of the page" {
	while read -r method query; do
		GATEWAY_INTERFACE=CGI/1.1 SERVER_PROTOCOL=HTTP/1.1 \
			REQUEST_METHOD=$method QUERY_STRING=$query \
			SCRIPT_NAME=/cgi-bin/fecha REMOTE_ADDR=127.0.0.1 \
			HTTP_ACCEPT_LANGUAGE=en-US example_page_with </dev/null
	done <<-'EOF'
		GET -
		GET tz=Asia/Tokyo&lang=en
		head -
		POST -
		DELETE id=1
		OPTIONS *
		BREW pot=1
	EOF
}

@test "a request body on standard input changes no byte of the page" {
	printf 'a=1&b=2' >"$BATS_TEST_TMPDIR/body"
	REQUEST_METHOD=POST CONTENT_LENGTH=7 \
		CONTENT_TYPE=application/x-www-form-urlencoded \
		example_page_with <"$BATS_TEST_TMPDIR/body"
	head -c 100000 /dev/urandom >"$BATS_TEST_TMPDIR/body"
	REQUEST_METHOD=PUT CONTENT_LENGTH=100000 \
		example_page_with <"$BATS_TEST_TMPDIR/body"
}

@test "the body is read up to CONTENT_LENGTH and not a byte further" {
	printf '0123456789' >"$BATS_TEST_TMPDIR/body"
	while read -r length left; do
		# The descriptor's offset, shared with the program, tells how
		# much of the body it took.
		exec {body}<"$BATS_TEST_TMPDIR/body"
		CONTENT_LENGTH=$length example_page_with <&"$body"
		rest=$(cat <&"$body")
		[ "$rest" = "$left" ] || {
			echo "CONTENT_LENGTH=$length left '$rest', not '$left'" >&2
			return 1
		}
		exec {body}<&-
	done <<-'EOF'
		7 789
		1 123456789
		0 0123456789
		10
		100000
		18446744073709551615
		18446744073709551616
		100000000000000000000000
	EOF
}

@test "a body that comes in pieces, as a server relays it, is read across them up to CONTENT_LENGTH and not a byte further" {
	# Ten pieces of 10,000 bytes a tenth of a second apart, then what
	# follows the body, on a pipe the test holds open.
	mkfifo "$BATS_TEST_TMPDIR/stdin"
	exec {pipe}<>"$BATS_TEST_TMPDIR/stdin"
	{
		exec {pipe}<&-
		for _ in $(seq 10); do
			head -c 10000 /dev/zero | tr '\0' b
			sleep 0.1
		done
		printf 'after'
	} >"$BATS_TEST_TMPDIR/stdin" &
	writer=$!
	status=0
	REQUEST_METHOD=POST CONTENT_LENGTH=100000 timeout 10 "${fecha[@]}" <&"$pipe" >"$out" || status=$?
	rest=
	read -r -t 5 -N 5 rest <&"$pipe" || true
	# Closed, the pipe ends a writer that the program left blocked.
	exec {pipe}<&-
	wait "$writer" || true
	[ "$status" -eq 0 ]
	[ "$(wc -c <"$out")" -eq 149 ]
	[ "$rest" = after ] || {
		echo "after the body came '$rest', not 'after'" >&2
		return 1
	}
}

@test "without a usable CONTENT_LENGTH the run never waits for input" {
	# Standard input stays open with nothing on it, as a terminal's does.
	mkfifo "$BATS_TEST_TMPDIR/stdin"
	exec {idle}<>"$BATS_TEST_TMPDIR/stdin"
	for length in unset "" abc -1 12abc " 7" 7.0 +7; do
		if [ "$length" = unset ]; then
			timeout 5 env -u CONTENT_LENGTH "${fecha[@]}" <&"$idle" >"$out"
		else
			CONTENT_LENGTH=$length timeout 5 "${fecha[@]}" <&"$idle" >"$out"
		fi
		[ "$(wc -c <"$out")" -eq 149 ]
	done
	exec {idle}<&-
}

# Runs fecha with an announced chunked body and fails unless it writes
# the whole page and returns after at least MIN and under MAX milliseconds.
returns_within() { # MIN MAX
	local start took
	start=$(date +%s%N)
	HTTP_TRANSFER_ENCODING=chunked REQUEST_METHOD=POST timeout 10 "${fecha[@]}" >"$out"
	took=$(( ($(date +%s%N) - start) / 1000000 ))
	[ "$(wc -c <"$out")" -eq 149 ] || return 1
	(( took >= $1 && took < $2 )) || {
		echo "returned after $took ms, not within $1 to $2 ms" >&2
		return 1
	}
}

@test "a body announced by Transfer-Encoding alone is read to its end, through pauses under a second" {
	# A writer that finds the program gone fails with a broken pipe.
	{
		head -c 2000000 /dev/urandom
		sleep 0.5
		head -c 100000 /dev/zero
	} | HTTP_TRANSFER_ENCODING=chunked REQUEST_METHOD=POST "${fecha[@]}" >"$out"
	[ "${PIPESTATUS[0]}" -eq 0 ]
	[ "$(wc -c <"$out")" -eq 149 ]

	# From a file, the whole file.
	head -c 300000 /dev/urandom >"$BATS_TEST_TMPDIR/body"
	exec {body}<"$BATS_TEST_TMPDIR/body"
	HTTP_TRANSFER_ENCODING=chunked "${fecha[@]}" <&"$body" >"$out"
	[ -z "$(head -c 1 <&"$body")" ]
	exec {body}<&-
}

@test "an announced body on input that stays open costs about a second; on closed input, nothing" {
	mkfifo "$BATS_TEST_TMPDIR/stdin"
	exec {idle}<>"$BATS_TEST_TMPDIR/stdin"
	printf '4\r\npart\r\n' >&"$idle"
	returns_within 900 3000 <&"$idle"
	exec {idle}<&-

	# The host has written the body and closed its end.
	printf '0\r\n\r\n' | returns_within 0 800
	returns_within 0 800 </dev/null
	returns_within 0 800 <&-
}
