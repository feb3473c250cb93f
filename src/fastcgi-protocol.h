// SPDX-License-Identifier: ISC
/*
 * One FastCGI connection, as a state machine over the bytes a server
 * sends: it takes them as they come, in pieces of any size, and appends
 * to its output the records to send back.  It holds no socket and reads
 * no clock: the caller says what time it is, so the same code serves a
 * socket, a pipe, or a fuzzer's bytes.
 */

#ifndef FECHA_FASTCGI_PROTOCOL_H
#define FECHA_FASTCGI_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace fastcgi {

// The header block a server passes on as PARAMS is at most a few tens
// of KiB from nginx (4 x 8 KiB header buffers), HAProxy (16 KiB
// buffers) and lighttpd (8 KiB by default), and about 800 KiB from
// Apache (100 fields of 8 KiB): 1 MiB takes any of them.  Nothing of it
// is kept but whether the method is HEAD.
constexpr std::uint32_t params_budget = 1u << 20;
// HAProxy opens up to the FCGI_MAX_REQS it is told on a multiplexed
// connection: the requests in progress at once on one connection.
constexpr std::size_t requests_per_connection = 64;
// Once this much output waits for a server that does not read it, no
// more input is taken: a connection's output is at most this and the
// answer to the one record that crossed it (answer_most).
constexpr std::size_t output_budget = 65536;
// The most one record can bring back: a request's answer (its STDOUT
// record, the empty one that ends the stream, END_REQUEST), the page
// at most 200 bytes.  Every request ended at once by the request bound
// brings back 24.
constexpr std::size_t answer_most = 8 + 200 + 8 + 16 + requests_per_connection * 24;
// A server writes a record, and a request's records, at once: a
// connection that leaves one half sent, or opens and sends nothing, for
// this long has stalled.  A record that belongs to no request in
// progress (a management record, a BEGIN_REQUEST, the rest of an ended
// request's stream) is whole within this long of its first byte, and
// the rest of one the request bound cut off, of its request's end (see
// expire()).
constexpr std::int64_t stall_ms = 5000;
// A request whose body still trickles in this long after it began is
// ended, alone: a server relays a body as it receives it only where it
// does not buffer it first (nginx does, by default).
constexpr std::int64_t request_ms = 30000;

// The caller's clocks at one moment: a monotonic one, in milliseconds,
// for the bounds, and the wall clock, for the page (time()'s reading,
// (time_t)-1 where it has none).
struct instant {
	std::int64_t ms;
	std::time_t wall;
};

// Why fecha closed a connection, or ended a request, rather than the
// server; see connection::explain() for each one's line in the log.
enum class fault : std::uint8_t {
	none,
	bad_version,      // a record of another protocol version
	bad_begin,        // BEGIN_REQUEST of the wrong length
	repeated_begin,   // BEGIN_REQUEST for an id in progress
	params_too_long,  // PARAMS past params_budget
	pair_too_long,    // a name or value said to be longer than params_budget
	out_of_order,     // STDIN before the end of PARAMS, DATA, or an unknown type
	slow_record,      // a record of no request not whole stall_ms after it became one
	silent,           // nothing sent for stall_ms after connecting
	stalled_record,   // no byte for stall_ms in the middle of a record
	stalled_request,  // no record for stall_ms while a request is in progress
	unread_output,    // none of fecha's output read for stall_ms
	request_too_long, // a request unfinished request_ms after it began: ended alone
};

// A name-value pair stream (PARAMS, GET_VALUES), read a byte range at
// a time; names and values may be split anywhere, even in a length.
enum class pair_phase : std::uint8_t { name_length, value_length, name, value, past_budget };
struct pair_reader {
	pair_phase phase = pair_phase::name_length;
	std::uint8_t length_bytes = 0; // of a four-byte length, those read
	std::uint8_t candidates = 0;   // the known names the name may still be
	std::uint32_t name_length = 0, value_length = 0;
	std::uint32_t done = 0; // of the name or value, the bytes read
	char value[8] = {};     // the start of a known name's value
};

struct request {
	std::uint16_t id;
	bool keep_conn;
	bool params_done;
	bool head; // REQUEST_METHOD is exactly HEAD
	std::uint32_t params_taken;
	std::int64_t began; // on the monotonic clock
	std::time_t hora;   // the page's time: the wall clock at BEGIN_REQUEST
	pair_reader params;
};

// Where a record is in its bytes.
enum class phase : std::uint8_t { header, content, padding };
// Where a record's content goes, chosen once its header is whole.
enum class destination : std::uint8_t {
	values,       // GET_VALUES: the names asked, answered at its end
	unknown_type, // another management record: answered UNKNOWN_TYPE
	begin,        // BEGIN_REQUEST's body, kept until whole
	params,       // a request's PARAMS, read for its method
	body,         // a request's STDIN, dropped as it comes; empty, it ends the request
	abort,        // ABORT_REQUEST: the request ends
	dropped,      // a record for no request in progress
	cut_off,      // the rest of a record whose request the bound ended, dropped
};

class connection {
public:
	// Takes up to LENGTH bytes the server sent, appending the records to
	// send back to output(), and returns how many it took: fewer once
	// output_budget bytes of output wait (the caller gives the rest again
	// once some is sent), or once the connection is to close.
	std::size_t take(const unsigned char *bytes, std::size_t length, const instant &now);
	// Ends each request that has run past request_ms, and says false if
	// the connection is to close for a record overdue (fault() says so).
	bool expire(const instant &now);

	// The output not sent yet, and how much of it was sent.
	std::string_view output() const { return std::string_view(out).substr(sent_bytes); }
	void sent(std::size_t length);
	bool output_full() const { return out.size() - sent_bytes >= output_budget; }
	// The memory its output holds, used or not.
	std::size_t output_held() const { return out.capacity(); }
	// Gives back the room a burst of answers took, once they are sent:
	// a connection between bursts holds what a few answers need, or,
	// ALL, nothing.
	void shrink(bool all = false);

	// False once the connection is to be closed, when its output is
	// sent: the server asked for it, or what it sent is not FastCGI
	// (then fault() says why).
	bool open() const { return !closing; }
	fastcgi::fault fault() const { return why; }
	// Neither a record half taken, nor a request in progress, nor output
	// waiting: a kept connection between requests.
	bool at_rest() const
	{
		return record_phase == phase::header && header_used == 0 && requests.empty()
		    && sent_bytes == out.size();
	}
	// What it is waiting for, if the server sends nothing more: the stall
	// it would be closed for, or fault::none when at rest.
	fastcgi::fault stall() const;
	// The log's words for WHY, fault() or stall(): what fecha did, and
	// the offending value (a version, a length, a record's type).
	std::string explain(fastcgi::fault why) const;
	// A request the bound ended, since the last call: for the log.
	bool ended_one()
	{
		const bool was = ended_request;
		ended_request = false;
		return was;
	}

	// What GET_VALUES answers; set once per process.
	static void set_max_conns(unsigned conns) { max_conns = conns; }

private:
	bool header_done(const instant &now);
	bool content(const unsigned char *bytes, std::size_t length);
	bool record_done(const instant &now);
	bool begin_request(const instant &now);
	void respond(request &r);
	void end_request(std::uint16_t id, std::uint8_t status, std::uint32_t app_status = 0);
	void finish(std::uint16_t id, bool keep_conn);
	void reply_values();
	void put_record(std::uint8_t type, std::uint16_t id, const char *data, std::size_t length);
	request *find(std::uint16_t id);
	bool fail(fastcgi::fault cause, std::uint32_t value);

	std::string out;
	std::size_t sent_bytes = 0;
	std::vector<request> requests;
	phase record_phase = phase::header;
	destination to = destination::dropped;
	unsigned char header[8] = {};
	unsigned char begin[8] = {};
	std::uint8_t header_used = 0, begin_used = 0;
	std::uint8_t type = 0;
	std::uint16_t id = 0;
	std::uint16_t record_length = 0;
	std::uint32_t content_left = 0, padding_left = 0;
	// Where a record of no request is bound from, on the monotonic
	// clock: its first byte, or see expire().
	std::int64_t record_bound_from = 0;
	pair_reader values;
	std::uint8_t values_asked = 0;
	bool heard = false; // a first byte came
	bool closing = false;
	bool ended_request = false;
	fastcgi::fault why = fault::none;
	std::uint32_t why_value = 0;  // the offending value, for the log
	std::uint16_t last_ended = 0; // the last request the bound ended

	static unsigned max_conns;
};

} // namespace fastcgi

#endif
