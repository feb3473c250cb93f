// SPDX-License-Identifier: ISC
// FastCGI 1.0's records as they go on the wire, for both of its ends:
// fecha's responder and fecha-probe, which asks as a web server would.

#ifndef FECHA_FASTCGI_RECORD_H
#define FECHA_FASTCGI_RECORD_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace fastcgi {

constexpr std::uint8_t version_1 = 1;
constexpr std::size_t header_length = 8;

enum : std::uint8_t {
	BEGIN_REQUEST = 1, ABORT_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT,
	STDERR, DATA, GET_VALUES, GET_VALUES_RESULT, UNKNOWN_TYPE,
};
enum : std::uint8_t { REQUEST_COMPLETE = 0, CANT_MPX_CONN, OVERLOADED, UNKNOWN_ROLE };
constexpr std::uint16_t RESPONDER = 1;
constexpr std::uint8_t KEEP_CONN = 1;

// Appends one record of TYPE for request ID with LENGTH bytes of DATA
// (at most 65535) to OUT, padded to a multiple of 8 with zeros: nothing
// of the sender's memory leaves in the padding.
void append_record(std::string &out, std::uint8_t type, std::uint16_t id,
    const char *data, std::size_t length);

// Appends NAME and VALUE to OUT as a name-value pair, each length in
// one byte or, past 127, four.
void append_pair(std::string &out, const std::string &name, const std::string &value);

} // namespace fastcgi

#endif
