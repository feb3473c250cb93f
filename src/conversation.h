// SPDX-License-Identifier: ISC
// One FastCGI connection's side of a server loop, whatever carries its
// bytes: the protocol, what it has not taken yet, and the bounds that
// the loop looks at as time passes.

#ifndef FECHA_CONVERSATION_H
#define FECHA_CONVERSATION_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "bounds.h"
#include "fastcgi-protocol.h"

class conversation {
public:
	// SILENCE_IS_IDLE: a connection that has sent nothing yet is only
	// idle, not stalled.
	conversation(std::int64_t now, bool silence_is_idle) : last_progress(now), silence_is_idle(silence_is_idle) {}

	// The bytes read from the server.
	void received(const unsigned char *bytes, std::size_t length, const fastcgi::instant &now);
	// LENGTH bytes of output() sent: what was left unread is taken as
	// room comes.
	void sent(std::size_t length, const fastcgi::instant &now);
	std::string_view output() const { return protocol.output(); }
	// Whether more may be read: the connection is open and the protocol
	// took everything read so far.
	bool reading() const { return protocol.open() && unread.empty() && !protocol.output_full(); }
	// Nothing more to send, and nothing more to be read.
	bool over() const { return !protocol.open() && protocol.output().empty(); }
	// A kept connection between requests.
	bool at_rest() const { return protocol.at_rest() && unread.empty(); }
	// Until when it may stay at rest: its idle bound.
	std::int64_t idle_until() const { return last_progress + idle_ms; }

	// What the bounds say at NOW, looked at a tick apart.
	enum class verdict : std::uint8_t {
		none, // nothing overdue
		cut,  // stalled, or idle too long: closed at once
		send, // a request ended by its bound: its answer is sent
	};
	verdict bound(const fastcgi::instant &now);

private:
	fastcgi::connection protocol;
	// Bytes read that the protocol did not take: its output was full.
	std::string unread;
	// The last byte read or sent; a connection the protocol faulted is
	// given no more time for what it sends after.
	std::int64_t last_progress;
	bool silence_is_idle;
};

#endif
