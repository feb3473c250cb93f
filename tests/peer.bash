# SPDX-License-Identifier: ISC
# Loaded by the suites that drive fecha's FastCGI responder with the
# test peers (fastcgi-peer.py, fastcgi-operations.py): fecha as
# fastcgi.bash starts it, on the fixed clock of the page fixture.
load fastcgi

# What every such test needs: python3, prlimit and faketime, the peer
# and the page it expects.
setup_peer() {
	need python3
	need prlimit
	need_faketime
	peer=("$(command -v python3)" "$BATS_TEST_DIRNAME/fastcgi-peer.py")
	page=$FIXTURES/page-2011-03-11.txt
}

# fecha on the fixed clock of the page fixture, under LIMIT... (prlimit
# options).  Its bounds run on the real monotonic clock.
start_fecha() { # [LIMIT...]
	FAKETIME_FMT=%s FAKETIME=1299834423 FAKETIME_DONT_FAKE_MONOTONIC=1 \
		start_fastcgi "$(command -v prlimit)" "$@" "${fecha_on_fake_clock[@]}"
}
