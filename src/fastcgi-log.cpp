// SPDX-License-Identifier: ISC
// The FastCGI loop's fault lines, bounded per cause and peer.

#include "fastcgi-log.h"

#include <sys/socket.h>

#include "fastcgi-access.h"
#include "say.h"

using namespace std;

namespace {

// A cause of a fault is logged once a minute per peer, with how many
// more there were meanwhile: a server that misbehaves once tends to do
// so at every request, and a second one must still be seen.
constexpr int64_t log_every_ms = 60000;
// The causes and peers remembered for that; past it, the one logged
// longest ago is forgotten.
constexpr size_t log_memory = 256;

} // namespace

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

void fault_log::report(unsigned cause, const string &peer, const string &line, int64_t now_ms)
{
	seen *s = find(cause, peer);
	if (s && now_ms - s->logged < log_every_ms) {
		s->since++;
		return;
	}
	const unsigned since = s ? s->since : 0;
	if (!s)
		s = room();
	*s = {cause, peer, now_ms, 0};
	say(since ? line + " (" + to_string(since) + " more like it since its last line)" : line);
}

fault_log::seen *fault_log::find(unsigned cause, const string &peer)
{
	for (seen &e : recent)
		if (e.cause == cause && e.peer == peer)
			return &e;
	return nullptr;
}

// Where a cause and peer not seen within the minute are kept: past
// log_memory of them, in place of the one logged longest ago.
fault_log::seen *fault_log::room()
{
	if (recent.size() < log_memory) {
		recent.emplace_back();
		return &recent.back();
	}
	seen *oldest = &recent[0];
	for (seen &e : recent)
		if (e.logged < oldest->logged)
			oldest = &e;
	return oldest;
}
