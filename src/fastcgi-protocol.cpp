// SPDX-License-Identifier: ISC
/*
 * FastCGI 1.0, the responder's side.  Records are taken a byte range
 * at a time and never stored whole: a header of 8 bytes and a
 * BEGIN_REQUEST body of 8 are the only parts kept until complete; the
 * content of every other record is parsed or dropped as it comes, so a
 * record's lengths, whatever they say, cost no memory.
 */

#include "fastcgi-protocol.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <streambuf>

#include "fastcgi-record.h"
#include "page.h"

using namespace std;

namespace fastcgi {

namespace {

// The exit status of a request the bound ended, as a CGI program's that
// failed: it sent no response, and the server makes its own.
constexpr uint32_t ended_unfinished = 1;

const char *const method_name[] = {"REQUEST_METHOD"};
const char *const value_names[] = {"FCGI_MAX_CONNS", "FCGI_MAX_REQS", "FCGI_MPXS_CONNS"};

// Reads PAIRS' bytes, and calls found(k, value) for each pair whose
// name is NAMES[k], with the value's first bytes (a value longer than
// the buffer is passed as empty: no known name has one that long).
// Returns false for a length past params_budget, and for every byte
// range after it.
template <size_t count, class Found>
bool read_pairs(pair_reader &r, const unsigned char *bytes, size_t length,
    const char *const (&names)[count], Found found)
{
	static_assert(count <= 8, "the candidates are a byte's bits");
	// A stream that went past the budget stays past it: read on, its
	// next bytes would be taken as lengths or names where they are
	// not, and what a GET_VALUES record is answered would depend on
	// how its bytes were split.
	while (length > 0 && r.phase != pair_phase::past_budget) {
		switch (r.phase) {
		case pair_phase::name_length:
		case pair_phase::value_length: { // one byte, or four with the top bit set
			uint32_t &into = r.phase == pair_phase::name_length ? r.name_length : r.value_length;
			const unsigned char b = *bytes++;
			length--;
			if (r.length_bytes == 0 && !(b & 0x80)) {
				into = b;
			} else {
				into = (into << 8) | (r.length_bytes == 0 ? b & 0x7f : b);
				if (++r.length_bytes < 4)
					continue;
				r.length_bytes = 0;
			}
			if (into > params_budget) {
				r.phase = pair_phase::past_budget;
				return false;
			}
			if (r.phase == pair_phase::name_length) {
				r.phase = pair_phase::value_length;
				continue;
			}
			r.phase = pair_phase::name;
			r.candidates = 0;
			for (size_t k = 0; k < count; k++)
				if (strlen(names[k]) == r.name_length)
					r.candidates = uint8_t(r.candidates | 1u << k);
			break;
		}
		case pair_phase::name: {
			const size_t n = min<size_t>(length, r.name_length - r.done);
			for (size_t k = 0; k < count; k++)
				if ((r.candidates >> k & 1) && memcmp(names[k] + r.done, bytes, n) != 0)
					r.candidates = uint8_t(r.candidates & ~(1u << k));
			r.done += uint32_t(n);
			bytes += n;
			length -= n;
			break;
		}
		case pair_phase::value: {
			const size_t n = min<size_t>(length, r.value_length - r.done);
			if (r.candidates && r.done < sizeof r.value) {
				const size_t kept = min(n, sizeof r.value - r.done);
				memcpy(r.value + r.done, bytes, kept);
			}
			r.done += uint32_t(n);
			bytes += n;
			length -= n;
			break;
		}
		case pair_phase::past_budget:
			break;
		}
		// A name or value of no bytes is done as soon as its length is.
		if (r.phase == pair_phase::name && r.done == r.name_length) {
			r.phase = pair_phase::value;
			r.done = 0;
		}
		if (r.phase == pair_phase::value && r.done == r.value_length) {
			if (r.candidates) {
				size_t k = 0;
				while (!(r.candidates >> k & 1))
					k++;
				const size_t used = r.value_length < sizeof r.value ? r.value_length : 0;
				found(k, string_view(r.value, used));
			}
			r = pair_reader();
		}
	}
	return r.phase != pair_phase::past_budget;
}

// A stream's buffer that appends what is written to a string: a
// request's page, written into the connection's output in place.  On
// Windows every line ends in CR LF, as the C runtime's text mode writes
// the CGI answer: a FastCGI answer is the same bytes.
class appending : public streambuf {
public:
	explicit appending(string &into) : text(into) {}

protected:
	int_type overflow(int_type c) override
	{
		if (c != traits_type::eof()) {
			const char one = char(c);
			put(&one, 1);
		}
		return traits_type::not_eof(c);
	}
	streamsize xsputn(const char *s, streamsize n) override
	{
		put(s, size_t(n));
		return n;
	}

private:
	void put(const char *s, size_t n)
	{
#ifdef _WIN32
		for (const char *end = s + n; s < end;) {
			const char *line_end = static_cast<const char *>(memchr(s, '\n', size_t(end - s)));
			if (!line_end) {
				text.append(s, size_t(end - s));
				break;
			}
			text.append(s, size_t(line_end - s));
			text.append("\r\n", 2);
			s = line_end + 1;
		}
#else
		text.append(s, n);
#endif
	}

	string &text;
};

} // namespace

unsigned connection::max_conns = 1;

size_t connection::take(const unsigned char *bytes, size_t length, const instant &now)
{
	// What was sent goes, so that the output holds no more than what
	// waits: a server that reads slower than it sends meets the budget.
	out.erase(0, sent_bytes);
	sent_bytes = 0;
	size_t taken = 0;
	while (taken < length && !closing && !output_full()) {
		const unsigned char *at = bytes + taken;
		const size_t left = length - taken;
		switch (record_phase) {
		case phase::header: {
			if (header_used == 0)
				record_bound_from = now.ms;
			heard = true;
			const size_t n = min(left, sizeof header - header_used);
			memcpy(header + header_used, at, n);
			header_used = uint8_t(header_used + n);
			taken += n;
			if (header_used == sizeof header && !header_done(now))
				return taken;
			break;
		}
		case phase::content: {
			const size_t n = min<size_t>(left, content_left);
			content_left -= uint32_t(n);
			taken += n;
			if (!content(at, n) || (content_left == 0 && !record_done(now)))
				return taken;
			break;
		}
		case phase::padding: {
			const size_t n = min<size_t>(left, padding_left);
			padding_left -= uint32_t(n);
			taken += n;
			if (padding_left == 0) {
				record_phase = phase::header;
				header_used = 0;
			}
			break;
		}
		}
	}
	return taken;
}

bool connection::header_done(const instant &now)
{
	if (header[0] != version_1)
		return fail(fault::bad_version, header[0]);
	type = header[1];
	id = uint16_t(header[2] << 8 | header[3]);
	record_length = uint16_t(header[4] << 8 | header[5]);
	content_left = record_length;
	padding_left = header[6];

	const request *r = find(id);
	if (id == 0) {
		to = type == GET_VALUES ? destination::values : destination::unknown_type;
		values = pair_reader();
		values_asked = 0;
	} else if (type == BEGIN_REQUEST) {
		if (record_length != sizeof begin)
			return fail(fault::bad_begin, record_length);
		to = destination::begin;
		begin_used = 0;
	} else if (!r) {
		// The rest of an aborted or ended request, say.
		to = destination::dropped;
	} else if (type == PARAMS && !r->params_done) {
		to = destination::params;
	} else if (type == STDIN && r->params_done) {
		to = destination::body;
	} else if (type == ABORT_REQUEST) {
		to = destination::abort;
	} else {
		return fail(fault::out_of_order, uint32_t(type) << 16 | id);
	}
	record_phase = phase::content;
	return content_left > 0 || record_done(now);
}

bool connection::content(const unsigned char *bytes, size_t length)
{
	switch (to) {
	case destination::values:
		read_pairs(values, bytes, length, value_names,
		    [this](size_t k, string_view) { values_asked = uint8_t(values_asked | 1u << k); });
		return true;
	case destination::begin:
		memcpy(begin + begin_used, bytes, length);
		begin_used = uint8_t(begin_used + length);
		return true;
	case destination::params: {
		request *r = find(id);
		// The bytes within the budget are read first, so that the same
		// bytes fault the same way however they are split.
		const size_t within = min<size_t>(length, params_budget - r->params_taken);
		r->params_taken += uint32_t(within);
		if (!read_pairs(r->params, bytes, within, method_name,
			[r](size_t, string_view v) { r->head = is_head(v); }))
			// The length read last is the one past the budget.
			return fail(fault::pair_too_long,
			    r->params.value_length > r->params.name_length ? r->params.value_length : r->params.name_length);
		if (within < length)
			return fail(fault::params_too_long, id);
		return true;
	}
	case destination::unknown_type:
	case destination::body:
	case destination::abort:
	case destination::dropped:
	case destination::cut_off:
		return true;
	}
	return true;
}

bool connection::record_done(const instant &now)
{
	record_phase = padding_left > 0 ? phase::padding : phase::header;
	if (record_phase == phase::header)
		header_used = 0;
	switch (to) {
	case destination::values:
		reply_values();
		return true;
	case destination::unknown_type: {
		const char body[8] = {char(type)};
		put_record(UNKNOWN_TYPE, 0, body, sizeof body);
		return true;
	}
	case destination::begin:
		return begin_request(now);
	case destination::params:
		if (record_length == 0)
			find(id)->params_done = true;
		return true;
	case destination::body:
		if (record_length == 0) {
			request &r = *find(id);
			respond(r);
			finish(id, r.keep_conn);
		}
		return true;
	case destination::abort: {
		const bool keep_conn = find(id)->keep_conn;
		end_request(id, REQUEST_COMPLETE);
		finish(id, keep_conn);
		return true;
	}
	case destination::dropped:
	case destination::cut_off:
		return true;
	}
	return true;
}

bool connection::begin_request(const instant &now)
{
	if (find(id))
		return fail(fault::repeated_begin, id);
	const uint16_t role = uint16_t(begin[0] << 8 | begin[1]);
	const bool keep_conn = begin[2] & KEEP_CONN;
	if (role != RESPONDER || requests.size() >= requests_per_connection) {
		end_request(id, role != RESPONDER ? UNKNOWN_ROLE : OVERLOADED);
		closing = closing || !keep_conn;
		return true;
	}
	request r = {};
	r.id = id;
	r.keep_conn = keep_conn;
	r.began = now.ms;
	r.hora = now.wall;
	requests.push_back(r);
	return true;
}

void connection::respond(request &r)
{
	// Written in place, after a header whose length is known once the
	// page is: the page is far shorter than a record's 65,535 bytes.
	const size_t head = out.size();
	put_record(STDOUT, r.id, nullptr, 0);
	{
		appending into(out);
		ostream page(&into);
		answer(page, r.hora, r.head);
	}
	const size_t length = out.size() - head - header_length;
	const size_t padding = (8 - length % 8) % 8;
	out[head + 4] = char(length >> 8);
	out[head + 5] = char(length & 0xff);
	out[head + 6] = char(padding);
	out.append(padding, '\0');
	put_record(STDOUT, r.id, nullptr, 0);
	end_request(r.id, REQUEST_COMPLETE);
}

void connection::end_request(uint16_t request_id, uint8_t status, uint32_t app_status)
{
	const char body[8] = {char(app_status >> 24), char(app_status >> 16 & 0xff),
	    char(app_status >> 8 & 0xff), char(app_status & 0xff), char(status)};
	put_record(END_REQUEST, request_id, body, sizeof body);
}

void connection::finish(uint16_t request_id, bool keep_conn)
{
	requests.erase(find_if(requests.begin(), requests.end(),
	    [request_id](const request &r) { return r.id == request_id; }));
	closing = closing || !keep_conn;
}

void connection::reply_values()
{
	// Each name once, however often it was asked: the answer is
	// bounded by the names fecha knows.
	const unsigned numbers[] = {max_conns, unsigned(requests_per_connection), 1};
	string pairs;
	for (size_t k = 0; k < size(value_names); k++) {
		if (!(values_asked >> k & 1))
			continue;
		append_pair(pairs, value_names[k], to_string(numbers[k]));
	}
	put_record(GET_VALUES_RESULT, 0, pairs.data(), pairs.size());
}

void connection::put_record(uint8_t record_type, uint16_t request_id, const char *data, size_t length)
{
	append_record(out, record_type, request_id, data, length);
}

void connection::sent(size_t length)
{
	sent_bytes += length;
	if (sent_bytes < out.size())
		return;
	// All of it: the room stays for the next answers, so that a
	// connection in a burst does not make its buffer again at each send.
	out.clear();
	sent_bytes = 0;
}

void connection::shrink(bool all)
{
	if (sent_bytes == out.size() && out.capacity() > (all ? 0 : 4 * answer_most))
		string().swap(out);
}

request *connection::find(uint16_t request_id)
{
	for (request &r : requests)
		if (r.id == request_id)
			return &r;
	return nullptr;
}

bool connection::expire(const instant &now)
{
	for (size_t k = 0; k < requests.size();) {
		const request &r = requests[k];
		if (now.ms - r.began <= request_ms) {
			k++;
			continue;
		}
		// Its stream closed with no response, as a CGI program that
		// failed; the server answers its client with an error of its
		// own, and the other requests go on.
		const uint16_t ended = r.id;
		put_record(STDOUT, ended, nullptr, 0);
		end_request(ended, REQUEST_COMPLETE, ended_unfinished);
		ended_request = true;
		last_ended = ended;
		if (ended == id && record_phase != phase::header) {
			to = destination::cut_off;
			record_bound_from = now.ms;
		}
		finish(ended, r.keep_conn);
	}
	// The part of a record that belongs to no request has no request's
	// bound: its own is stall_ms from its first byte.  The rest of a
	// record the request bound cut off is no request's from then on: it
	// is dropped as it comes, and bound so from then, not from its first
	// byte, which would close the connection at once, the request's end
	// unsent.  While others are in progress on the connection, it is
	// bound from the last look instead: they wait for it to be whole,
	// and each has its own bound.
	if (record_phase != phase::header && to == destination::cut_off && !requests.empty())
		record_bound_from = now.ms;
	const bool partial = record_phase != phase::header || header_used > 0;
	// A record's padding is its request's as much as its content.
	const bool of_a_request = record_phase != phase::header && find(id)
	    && (to == destination::params || to == destination::body);
	if (!closing && partial && !of_a_request && now.ms - record_bound_from > stall_ms)
		return fail(fault::slow_record, type);
	return true;
}

fastcgi::fault connection::stall() const
{
	if (why != fault::none)
		return why;
	if (!heard)
		return fault::silent;
	// Answers unread come first: with them waiting, fecha may have
	// stopped reading (its output full, or the memory budget), and the
	// rest of a record half taken be there unread.
	if (sent_bytes < out.size())
		return fault::unread_output;
	if (record_phase != phase::header || header_used > 0)
		return fault::stalled_record;
	if (!requests.empty())
		return fault::stalled_request;
	return fault::none;
}

string connection::explain(fastcgi::fault cause) const
{
	const string stall = to_string(stall_ms / 1000) + " s";
	const string record_type = "a record of type " + to_string(type);
	switch (cause) {
	case fault::none: break;
	case fault::bad_version: return "a record of FastCGI version " + to_string(why_value) + ", not 1";
	case fault::bad_begin: return "a BEGIN_REQUEST of " + to_string(why_value) + " bytes, not 8";
	case fault::repeated_begin: return "a BEGIN_REQUEST for request " + to_string(why_value) + ", already in progress";
	case fault::pair_too_long:
		return "a name or value of " + to_string(why_value) + " bytes in PARAMS, past "
		    + to_string(params_budget >> 20) + " MiB";
	case fault::params_too_long:
		return "PARAMS of request " + to_string(why_value) + " past " + to_string(params_budget >> 20) + " MiB";
	case fault::out_of_order:
		return "a record of type " + to_string(why_value >> 16) + " out of order for request "
		    + to_string(why_value & 0xffff);
	case fault::slow_record:
		return "a record of type " + to_string(why_value) + ", of no request, not whole " + stall
		    + " after it became one";
	case fault::silent: return "nothing sent in the " + stall + " after connecting";
	case fault::stalled_record:
		return "no byte for " + stall + " in the middle of "
		    + (record_phase == phase::header ? "a record's header" : record_type);
	case fault::stalled_request:
		return "no record for " + stall + " with " + to_string(requests.size()) + " request"
		    + (requests.size() == 1 ? "" : "s") + " in progress";
	case fault::unread_output:
		return "none of its " + to_string(out.size() - sent_bytes) + " bytes of answers read for " + stall;
	case fault::request_too_long:
		return "request " + to_string(last_ended) + " still unfinished after " + to_string(request_ms / 1000) + " s";
	}
	return "asked to";
}

bool connection::fail(fastcgi::fault cause, uint32_t value)
{
	why = cause;
	why_value = value;
	closing = true;
	return false;
}

} // namespace fastcgi
