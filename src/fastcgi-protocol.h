// SPDX-License-Identifier: ISC
/*
 * One FastCGI connection, as a state machine over the bytes a server
 * sends: it takes them as they come, in pieces of any size, and appends
 * to its output the records to send back.  It holds no socket and reads
 * no clock but through answer(), so the same code serves a socket, a
 * pipe, or a fuzzer's bytes.
 */

#ifndef FECHA_FASTCGI_PROTOCOL_H
#define FECHA_FASTCGI_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fastcgi {

// What a connection may cost.  The header block a server passes on as
// PARAMS is at most a few tens of KiB from nginx (4 x 8 KiB header
// buffers), HAProxy (16 KiB buffers) and lighttpd (8 KiB by default),
// and about 800 KiB from Apache (100 fields of 8 KiB): 1 MiB takes any
// of them.  Nothing of it is kept but the request method.
constexpr std::uint32_t params_budget = 1u << 20;
// Requests in progress at once on one connection: HAProxy opens up to
// the FCGI_MAX_REQS it is told on a multiplexed connection.
constexpr std::size_t requests_per_connection = 64;

// Why a connection was closed by fecha rather than by the server.
enum class fault {
	none,
	bad_version,       // a record of another protocol version
	bad_begin,         // BEGIN_REQUEST of the wrong length or for an id in progress
	params_too_long,   // PARAMS past params_budget
	out_of_order,      // STDIN before the end of PARAMS, DATA, or an unknown type
};

// A name-value pair stream (PARAMS, GET_VALUES), read a byte range at
// a time; names and values may be split anywhere, even in a length.
struct pair_reader {
	std::uint32_t name_length = 0, value_length = 0, done = 0;
	std::uint8_t length_bytes = 0, phase = 0;
	static constexpr std::uint8_t past_budget = 4; // a phase: nothing more is read
	std::uint8_t candidates = 0; // the known names the name may still be
	char value[8] = {};          // the start of a known name's value
};

struct request {
	std::uint16_t id;
	bool keep_conn;
	bool params_done;
	std::uint32_t params_taken;
	std::int64_t began; // on the caller's clock
	long long hora;     // the page's time, read at BEGIN_REQUEST
	pair_reader params;
	char method[8]; // NUL-terminated; a longer value is kept as none

};

class connection {
public:
	// Takes LENGTH bytes the server sent.  The records to send back
	// are appended to out(); false means the connection is to be
	// closed once out() is sent: the server asked for it, or what it
	// sent is not FastCGI (then fault() says why).
	// NOW is the caller's clock (a monotonic one), kept for
	// oldest_request().
	bool take(const unsigned char *bytes, std::size_t length, std::int64_t now);

	std::string &out() { return salida; }
	fastcgi::fault fault() const { return falla; }
	// Whether a record is half received or a request is in progress:
	// the server owes fecha more bytes.
	bool busy() const { return header_used || content_left || padding_left || !requests.empty(); }
	bool has_requests() const { return !requests.empty(); }
	// When the oldest request in progress began (its BEGIN_REQUEST),
	// on the clock given to take().
	std::int64_t oldest_request() const;

	// What GET_VALUES answers; set once per process.
	static void set_max_conns(unsigned conns) { max_conns = conns; }

private:
	bool header_done(std::int64_t now);
	bool content(const unsigned char *bytes, std::size_t length);
	bool record_done(std::int64_t now);
	bool begin_request(std::int64_t now);
	void respond(request &r);
	void end_request(std::uint16_t id, std::uint8_t status);
	void finish(std::uint16_t id, bool keep_conn);
	void reply_values();
	void put_record(std::uint8_t type, std::uint16_t id, const char *data, std::size_t length);
	request *find(std::uint16_t id);
	bool fail(fastcgi::fault why);

	std::string salida;
	std::vector<request> requests;
	unsigned char header[8] = {};
	unsigned char begin[8] = {};
	std::uint8_t header_used = 0, begin_used = 0;
	std::uint8_t type = 0;
	std::uint16_t id = 0;
	std::uint16_t record_length = 0;
	std::uint32_t content_left = 0, padding_left = 0;
	pair_reader values;
	std::uint8_t values_asked = 0;
	bool closing = false;
	fastcgi::fault falla = fault::none;

	static unsigned max_conns;
};

} // namespace fastcgi

#endif
