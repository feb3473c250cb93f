// SPDX-License-Identifier: ISC
// One FastCGI connection's side of a server loop.

#include "conversation.h"

using namespace std;
using fastcgi::fault;

void conversation::received(const unsigned char *bytes, size_t length, const fastcgi::instant &now)
{
	last_progress = now.ms;
	const size_t taken = protocol.take(bytes, length, now);
	if (taken < length && protocol.open())
		unread.assign(reinterpret_cast<const char *>(bytes) + taken, length - taken);
	log_once(protocol.fault());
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
	log_once(protocol.fault());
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
		log_once(stall);
		return verdict::cut;
	}
	const bool kept = protocol.expire(now);
	if (protocol.ended_one())
		log_once(fault::request_too_long);
	if (!kept)
		log_once(protocol.fault());
	if (!protocol.output().empty())
		return verdict::send;
	// A connection quiet since the last look is between bursts, and
	// keeps no room for them.
	if (quiet >= tick_ms)
		protocol.shrink();
	return stall == fault::none && unread.empty() && quiet > idle_ms ? verdict::cut : verdict::none;
}
