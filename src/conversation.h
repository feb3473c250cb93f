// SPDX-License-Identifier: ISC
// One FastCGI connection's side of a Windows server loop, whatever
// carries its bytes (a named pipe, a socket): the protocol, what it has
// not taken yet, the bounds that the loop looks at as time passes, and
// its fault lines.

#ifndef FECHA_CONVERSATION_H
#define FECHA_CONVERSATION_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "bounds.h"
#include "fastcgi-log.h"
#include "fastcgi-protocol.h"

class conversation {
public:
	// PEER names the other end in the log, whose lines FAULTS bounds.
	// SILENCE_IS_IDLE: a connection that has sent nothing yet is only
	// idle, not stalled.
	conversation(std::int64_t now, std::string peer, fault_log &faults, bool silence_is_idle)
	    : last_progress(now), peer(std::move(peer)), faults(faults), silence_is_idle(silence_is_idle)
	{
	}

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
	std::int64_t idle_until() const { return last_progress + bounds::idle_ms; }

	// What the bounds say at NOW, looked at a tick apart.
	enum class verdict : std::uint8_t {
		none, // nothing overdue
		cut,  // stalled, or idle too long: closed at once
		send, // a request ended by its bound: its answer is sent
	};
	verdict bound(const fastcgi::instant &now);
	// The last answer is not read, where the loop waits for the server
	// to read it before it closes.
	void unread_at_close(std::int64_t now);

private:
	void report(fastcgi::fault cause, std::int64_t now);

	fastcgi::connection protocol;
	// Bytes read that the protocol did not take: its output was full.
	std::string unread;
	// The last byte read or sent; a connection the protocol faulted is
	// given no more time for what it sends after.
	std::int64_t last_progress;
	const std::string peer;
	fault_log &faults;
	bool silence_is_idle;
	bool reported = false; // its fault logged (or let be by the rate)
};

#endif
