// SPDX-License-Identifier: ISC
// The FastCGI loop's fault lines, bounded per cause and peer.

#include "fastcgi-log.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include "fastcgi-access.h"
#include "say.h"

using namespace std;

namespace {

// A cause of a fault is logged once a minute per peer, with how many
// more there were meanwhile: a server that misbehaves once tends to do
// so at every request, and a second one must still be seen.
constexpr int64_t log_every_ms = 60000;
// The causes and peers remembered for that; past it, the one logged
// longest ago is forgotten, once a minute has passed since its line: a
// peer can be a new one at each connection (a new process on a Unix
// socket, a new source address), and the log takes at most this many
// lines a minute of them all.
constexpr size_t log_memory = 256;

} // namespace

#ifndef _WIN32
string peer_of(int fd)
{
	sockaddr_storage address;
	socklen_t length = sizeof address;
	if (getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
		return "a peer gone";
	if (address.ss_family != AF_UNIX)
		return describe(reinterpret_cast<const sockaddr *>(&address));
	ucred who;
	socklen_t size = sizeof who;
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &size) != 0)
		return "a process";
	return "pid " + to_string(who.pid) + " (uid " + to_string(who.uid) + ")";
}
#endif

void fault_log::report(unsigned cause, const string &peer, const string &line, int64_t now_ms)
{
	seen *s = find(cause, peer);
	if (s && now_ms - s->logged < log_every_ms) {
		s->since++;
		return;
	}
	const unsigned since = s ? s->since : 0;
	if (!s)
		s = room(now_ms);
	if (!s) {
		unlogged++;
		return;
	}
	*s = {cause, peer, now_ms, 0};
	string more;
	if (since)
		more = to_string(since) + " more like it since its last line";
	if (unlogged)
		more += (more.empty() ? "" : "; ") + to_string(unlogged) + " lines of other peers left out meanwhile, past "
		    + to_string(log_memory) + " a minute";
	unlogged = 0;
	say(more.empty() ? line : line + " (" + more + ")");
}

void fault_log::refused(const string &peer, int64_t now_ms)
{
	report(unsigned(fastcgi::fault::none), peer,
	    "refused a connection from " + peer + ", which FCGI_WEB_SERVER_ADDRS does not list", now_ms);
}

fault_log::seen *fault_log::find(unsigned cause, const string &peer)
{
	for (seen &e : recent)
		if (e.cause == cause && e.peer == peer)
			return &e;
	return nullptr;
}

// Where a cause and peer not seen within the minute are kept: past
// log_memory of them, in place of the one logged longest ago, if that
// was a minute ago; or nowhere, and not logged.
fault_log::seen *fault_log::room(int64_t now_ms)
{
	if (recent.size() < log_memory) {
		recent.emplace_back();
		return &recent.back();
	}
	seen *oldest = &recent[0];
	for (seen &e : recent)
		if (e.logged < oldest->logged)
			oldest = &e;
	return now_ms - oldest->logged < log_every_ms ? nullptr : oldest;
}
