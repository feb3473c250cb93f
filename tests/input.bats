#!/usr/bin/env bats
# Nothing a request carries reaches the page: arguments, the CGI
# variables a server sets and the request body change no byte.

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

@test "the CGI variables of any request change no byte of the page" {
	while read -r method query; do
		GATEWAY_INTERFACE=CGI/1.1 SERVER_PROTOCOL=HTTP/1.1 \
			REQUEST_METHOD=$method QUERY_STRING=$query \
			SCRIPT_NAME=/cgi-bin/fecha REMOTE_ADDR=127.0.0.1 \
			HTTP_ACCEPT_LANGUAGE=en-US example_page_with </dev/null
	done <<-'EOF'
		GET -
		GET tz=Asia/Tokyo&lang=en
		HEAD -
		DELETE id=1
		OPTIONS *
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
