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
#include <ctime>
#include <iostream>
#include <streambuf>

#include "fastcgi-record.h"
#include "page.h"

using namespace std;

namespace fastcgi {

namespace {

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
	if (r.phase == pair_reader::past_budget)
		return false;
	while (length > 0) {
		if (r.phase < 2) { // a length: one byte, or four with the top bit set
			uint32_t &into = r.phase == 0 ? r.name_length : r.value_length;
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
				r.phase = pair_reader::past_budget;
				return false;
			}
			if (++r.phase == 2) {
				r.candidates = 0;
				for (size_t k = 0; k < count; k++)
					if (strlen(names[k]) == r.name_length)
						r.candidates = uint8_t(r.candidates | 1u << k);
			}
		} else if (r.phase == 2) { // the name
			const size_t n = min<size_t>(length, r.name_length - r.done);
			for (size_t k = 0; k < count; k++)
				if ((r.candidates >> k & 1) && memcmp(names[k] + r.done, bytes, n) != 0)
					r.candidates = uint8_t(r.candidates & ~(1u << k));
			r.done += uint32_t(n);
			bytes += n;
			length -= n;
		} else { // the value
			const size_t n = min<size_t>(length, r.value_length - r.done);
			if (r.candidates && r.done < sizeof r.value) {
				const size_t kept = min(n, sizeof r.value - r.done);
				memcpy(r.value + r.done, bytes, kept);
			}
			r.done += uint32_t(n);
			bytes += n;
			length -= n;
		}
		if (r.phase == 2 && r.done == r.name_length) {
			r.phase = 3;
			r.done = 0;
		}
		if (r.phase == 3 && r.done == r.value_length) {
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
	return true;
}

// cout's buffer while answer() writes a request's response.
class appending : public streambuf {
public:
	string text;

protected:
	int_type overflow(int_type c) override
	{
		if (c != traits_type::eof())
			text.push_back(char(c));
		return traits_type::not_eof(c);
	}
	streamsize xsputn(const char *s, streamsize n) override
	{
		text.append(s, size_t(n));
		return n;
	}
};

appending pagina;

} // namespace

unsigned connection::max_conns = 1;

bool connection::take(const unsigned char *bytes, size_t length, int64_t now)
{
	while (length > 0 && !closing) {
		if (header_used < sizeof header) {
			const size_t n = min(length, sizeof header - header_used);
			memcpy(header + header_used, bytes, n);
			header_used = uint8_t(header_used + n);
			bytes += n;
			length -= n;
			if (header_used == sizeof header && !header_done(now))
				return false;
			continue;
		}
		if (content_left > 0) {
			const size_t n = min<size_t>(length, content_left);
			content_left -= uint32_t(n);
			if (!content(bytes, n))
				return false;
			bytes += n;
			length -= n;
			if (content_left == 0) {
				if (!record_done(now))
					return false;
				if (padding_left == 0)
					header_used = 0;
			}
			continue;
		}
		const size_t n = min<size_t>(length, padding_left);
		padding_left -= uint32_t(n);
		bytes += n;
		length -= n;
		if (padding_left == 0)
			header_used = 0;
	}
	return !closing;
}

bool connection::header_done(int64_t now)
{
	if (header[0] != version_1)
		return fail(fault::bad_version);
	type = header[1];
	id = uint16_t(header[2] << 8 | header[3]);
	record_length = uint16_t(header[4] << 8 | header[5]);
	content_left = record_length;
	padding_left = header[6];

	if (id == 0) {
		values = pair_reader();
		values_asked = 0;
	} else if (type == BEGIN_REQUEST) {
		if (record_length != sizeof begin)
			return fail(fault::bad_begin);
		begin_used = 0;
	} else if (request *r = find(id)) {
		// Records for a request not in progress are dropped (an
		// aborted one's rest, say); for one in progress, each stream
		// in its turn.
		if (type == PARAMS && r->params_done)
			return fail(fault::out_of_order);
		if (type == STDIN && !r->params_done)
			return fail(fault::out_of_order);
		if (type != PARAMS && type != STDIN && type != ABORT_REQUEST)
			return fail(fault::out_of_order);
	}
	if (content_left == 0) {
		if (!record_done(now))
			return false;
		if (padding_left == 0)
			header_used = 0;
	}
	return true;
}

bool connection::content(const unsigned char *bytes, size_t length)
{
	if (id == 0) {
		if (type == GET_VALUES)
			read_pairs(values, bytes, length, value_names,
			    [this](size_t k, string_view) { values_asked = uint8_t(values_asked | 1u << k); });
		return true;
	}
	if (type == BEGIN_REQUEST) {
		memcpy(begin + begin_used, bytes, length);
		begin_used = uint8_t(begin_used + length);
		return true;
	}
	request *r = find(id);
	if (!r || type != PARAMS)
		return true; // STDIN is dropped as it comes
	r->params_taken += uint32_t(length);
	if (r->params_taken > params_budget)
		return fail(fault::params_too_long);
	if (!read_pairs(r->params, bytes, length, method_name, [r](size_t, string_view v) {
		    memcpy(r->method, v.data(), v.size());
		    r->method[v.size()] = '\0';
	    }))
		return fail(fault::params_too_long);
	return true;
}

bool connection::record_done(int64_t now)
{
	if (id == 0) {
		if (type == GET_VALUES) {
			reply_values();
		} else {
			const char body[8] = {char(type)};
			put_record(UNKNOWN_TYPE, 0, body, sizeof body);
		}
		return true;
	}
	if (type == BEGIN_REQUEST)
		return begin_request(now);
	request *r = find(id);
	if (!r)
		return true;
	if (type == ABORT_REQUEST) {
		end_request(id, REQUEST_COMPLETE);
		finish(id, r->keep_conn);
	} else if (record_length == 0 && type == PARAMS) {
		r->params_done = true;
	} else if (record_length == 0 && type == STDIN) {
		respond(*r);
		finish(id, r->keep_conn);
	}
	return true;
}

bool connection::begin_request(int64_t now)
{
	if (find(id))
		return fail(fault::bad_begin);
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
	r.began = now;
	r.hora = time(nullptr);
	requests.push_back(r);
	return true;
}

void connection::respond(request &r)
{
	// The method is what the pair reader kept: a value too long for
	// it is no method that asks for the header block alone.
	streambuf *const before = cout.rdbuf(&pagina);
	pagina.text.clear();
	answer(time_t(r.hora), is_head(r.method));
	cout.rdbuf(before);
	cout.clear();
	for (size_t at = 0; at < pagina.text.size(); at += 0xffff)
		put_record(STDOUT, r.id, pagina.text.data() + at, min<size_t>(0xffff, pagina.text.size() - at));
	put_record(STDOUT, r.id, nullptr, 0);
	end_request(r.id, REQUEST_COMPLETE);
}

void connection::end_request(uint16_t request_id, uint8_t status)
{
	const char body[8] = {0, 0, 0, 0, char(status)};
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
	append_record(salida, record_type, request_id, data, length);
}

request *connection::find(uint16_t request_id)
{
	for (request &r : requests)
		if (r.id == request_id)
			return &r;
	return nullptr;
}

int64_t connection::oldest_request() const
{
	int64_t oldest = requests.empty() ? 0 : requests.front().began;
	for (const request &r : requests)
		oldest = min(oldest, r.began);
	return oldest;
}

bool connection::fail(fastcgi::fault why)
{
	falla = why;
	closing = true;
	return false;
}

} // namespace fastcgi
