// SPDX-License-Identifier: ISC
/*
 * libFuzzer's bytes as a FastCGI server's: each input is taken by a new
 * connection whole, a byte at a time, and in pieces of sizes the input
 * itself picks.  Whatever the bytes, every record sent back is well
 * formed, its padding zeros, and how the bytes were split changes
 * nothing that comes back, nor the log's line for what closed it.
 */

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fastcgi-protocol.h"

using namespace std;

namespace {

[[noreturn]] void fault(const char *what, const string &records, size_t at)
{
	fprintf(stderr, "%s, at byte %zu of the output\n", what, at);
	for (size_t i = at; i < records.size() && i < at + 32; i++)
		fprintf(stderr, " %02x", unsigned(static_cast<unsigned char>(records[i])));
	fprintf(stderr, "\n");
	abort();
}

// What fecha may send: END_REQUEST, STDOUT, GET_VALUES_RESULT and
// UNKNOWN_TYPE, each on its kind of id, padded with zeros to a
// multiple of 8.
void check(const string &records)
{
	size_t at = 0;
	while (at < records.size()) {
		if (records.size() - at < 8)
			fault("half a record header", records, at);
		const auto byte = [&](size_t i) { return unsigned(static_cast<unsigned char>(records[at + i])); };
		const unsigned type = byte(1), id = byte(2) << 8 | byte(3);
		const size_t length = byte(4) << 8 | byte(5), padding = byte(6);
		if (byte(0) != 1 || byte(7) != 0)
			fault("not a version 1 header", records, at);
		if ((length + padding) % 8 != 0 || padding > 7)
			fault("not padded to a multiple of 8", records, at);
		if (records.size() - at - 8 < length + padding)
			fault("a record longer than the output", records, at);
		const bool management = type == 10 || type == 11;
		if ((type != 3 && type != 6 && !management) || management != (id == 0))
			fault("a record fecha does not send", records, at);
		if ((type == 3 || type == 11) && length != 8)
			fault("END_REQUEST or UNKNOWN_TYPE not of 8 bytes", records, at);
		for (size_t i = 0; i < padding; i++)
			if (byte(8 + length + i) != 0)
				fault("padding that is not zeros", records, at);
		at += 8 + length + padding;
	}
}

// What the connection sends back for DATA taken in pieces of the sizes
// PIECE gives, until it asks to close.  The wall clock stands still, so
// that the same bytes give the same pages however long a run takes; the
// monotonic one moves a millisecond a piece, never far enough for a
// bound.
template <class Piece>
string exchange(const uint8_t *data, size_t size, Piece piece)
{
	fastcgi::connection c;
	string sent;
	fastcgi::instant now = {0, 1299834423};
	for (size_t at = 0; at < size && c.open();) {
		const size_t n = min(size - at, piece());
		// What the connection leaves, its output full, it takes once
		// the output is sent, as the server loop gives it again.
		for (size_t taken = 0; taken < n && c.open();) {
			taken += c.take(data + at + taken, n - taken, now);
			const string_view output = c.output();
			check(string(output));
			sent += output;
			c.sent(output.size());
		}
		// The loop gives back a quiet connection's room between pieces.
		c.shrink();
		now.ms++;
		at += n;
	}
	// The log's line for a fault, which names what broke it.
	return sent + '\n' + c.explain(c.fault());
}

void same(const string &split, const string &whole, const char *how)
{
	if (split == whole)
		return;
	size_t at = 0;
	while (at < split.size() && at < whole.size() && split[at] == whole[at])
		at++;
	fprintf(stderr, "taken %s, the input gets another answer than taken whole\n", how);
	fault("taken whole", whole, at);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const string whole = exchange(data, size, [size] { return size; });
	same(exchange(data, size, [] { return size_t(1); }), whole, "a byte at a time");
	// Piece sizes from 1 to 256, from the input's own bytes.
	size_t next = 0;
	const auto picked = [&] { return size_t(data[next++ % size]) + 1; };
	if (size > 0)
		same(exchange(data, size, picked), whole, "in pieces");
	return 0;
}
