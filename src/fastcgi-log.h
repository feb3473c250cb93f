// SPDX-License-Identifier: ISC
// The FastCGI loop's fault lines: who, what, and how often.

#ifndef FECHA_FASTCGI_LOG_H
#define FECHA_FASTCGI_LOG_H

#include <cstdint>
#include <string>
#include <vector>

#include "fastcgi-protocol.h"

// Who is at the other end of connection FD, for the log and its rate:
// an address, or on a Unix socket (whose peers have none) the process
// that connected.  The Windows loops name their peers themselves.
std::string peer_of(int fd);

// The fault lines: each one names the peer and the offending value, at
// most once a minute per cause and peer, and a bounded number a minute
// in all.
class fault_log {
public:
	// CAUSE by PEER: LINE goes to the log unless a line of that cause
	// and peer did within the minute.
	void report(unsigned cause, const std::string &peer, const std::string &line, std::int64_t now_ms);
	// PEER refused for its address, which FCGI_WEB_SERVER_ADDRS does not
	// list: a cause beside the faults' own.
	void refused(const std::string &peer, std::int64_t now_ms);

private:
	struct seen {
		unsigned cause;
		std::string peer;
		std::int64_t logged;
		unsigned since; // not logged since
	};
	seen *find(unsigned cause, const std::string &peer);
	seen *room(std::int64_t now_ms);
	std::vector<seen> recent;
	unsigned unlogged = 0; // lines left out since the last one, past log_memory a minute
};

#endif
