// SPDX-License-Identifier: ISC
// One FastCGI connection's side of a Windows server loop.

#include "conversation.h"

using namespace std;
using fastcgi::fault;

void conversation::received(const unsigned char *bytes, size_t length, const fastcgi::instant &now)
{
	last_progress = now.ms;
	const size_t taken = protocol.take(bytes, length, now);
	if (taken < length && protocol.open())
		unread.assign(reinterpret_cast<const char *>(bytes) + taken, length - taken);
	report(protocol.fault(), now.ms);
}

void conversation::sent(size_t length, const fastcgi::instant &now)
{
	protocol.sent(length);
	if (protocol.fault() == fault::none)
		last_progress = now.ms;
	if (unread.empty() || protocol.output_full())
		return;
	const size_t taken = protocol.take(reinterpret_cast<const unsigned char *>(unread.data()), unread.size(), now);
	unread.erase(0, protocol.open() ? taken : unread.size());
	report(protocol.fault(), now.ms);
}

conversation::verdict conversation::bound(const fastcgi::instant &now)
{
	// A connection that stalled is closed for it, whatever else is
	// overdue.
	const int64_t quiet = now.ms - last_progress;
	fault stall = protocol.stall();
	if (stall == fault::silent && silence_is_idle)
		stall = fault::none;
	if (stall != fault::none && quiet > fastcgi::stall_ms) {
		report(stall, now.ms);
		return verdict::cut;
	}
	const bool kept = protocol.expire(now);
	if (protocol.ended_one())
		report(fault::request_too_long, now.ms);
	if (!kept)
		report(protocol.fault(), now.ms);
	if (!protocol.output().empty())
		return verdict::send;
	// A connection quiet since the last look is between bursts, and
	// keeps no room for them.
	if (quiet >= bounds::tick_ms)
		protocol.shrink();
	return stall == fault::none && unread.empty() && quiet > bounds::idle_ms ? verdict::cut : verdict::none;
}

void conversation::unread_at_close(int64_t now)
{
	if (reported)
		return;
	reported = true;
	faults.report(unsigned(fault::unread_output), peer, "closed a FastCGI connection from " + peer
	    + ": its last answer not read for " + to_string(fastcgi::stall_ms / 1000) + " s", now);
}

// The Linux loop's lines: a fault once a connection, each request a
// bound ended.
void conversation::report(fault cause, int64_t now)
{
	if (cause == fault::none || (reported && cause != fault::request_too_long))
		return;
	reported = cause != fault::request_too_long;
	const string what = cause == fault::request_too_long ? "ended a FastCGI request from " : "closed a FastCGI connection from ";
	faults.report(unsigned(cause), peer, what + peer + ": " + protocol.explain(cause), now);
}
