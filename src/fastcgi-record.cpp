// SPDX-License-Identifier: ISC
// FastCGI records and name-value pairs, encoded.

#include "fastcgi-record.h"

using namespace std;

namespace fastcgi {

// Encodes into the caller's string, appending only: append_pair writes bare content with no
// header, which append_record can then frame.
void append_record(string &out, uint8_t type, uint16_t id, const char *data, size_t length)
{
	// The outer % 8 turns 8 into 0 when the length is already a multiple; 13 gives 3.
	const size_t padding = (8 - length % 8) % 8;
	const char head[header_length] = {char(version_1), char(type), char(id >> 8), char(id & 0xff),
	    char(length >> 8), char(length & 0xff), char(padding), 0};
	out.append(head, sizeof head);
	out.append(data, length);
	out.append(padding, '\0');
}

static void append_length(string &out, size_t length)
{
	if (length < 0x80) {
		out.push_back(char(length));
		return;
	}
	// The top bit marks the four-byte form, high byte first: 300 becomes 80 00 01 2c.
	out.push_back(char(0x80 | (length >> 24 & 0x7f)));
	out.push_back(char(length >> 16 & 0xff));
	out.push_back(char(length >> 8 & 0xff));
	out.push_back(char(length & 0xff));
}

void append_pair(string &out, const string &name, const string &value)
{
	// Both lengths go before either string.
	append_length(out, name.size());
	append_length(out, value.size());
	out += name;
	out += value;
}

} // namespace fastcgi
