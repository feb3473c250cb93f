// SPDX-License-Identifier: ISC
// Socket addresses as text, both ways, and what a socket is.

#include "address.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

using namespace std;

// Takes plain decimal from 1 to 65535 and stores it in network byte order; on failure the caller's
// port is left as it was.
static bool parse_port(const string &text, in_port_t &port)
{
	// At most five digits keeps the value within 99999, and the digits-only test refuses the sign
	// or leading space that strtoul would take.
	if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != string::npos)
		return false;
	const unsigned long n = strtoul(text.c_str(), nullptr, 10);
	if (n == 0 || n > 65535)
		return false;
	port = htons(in_port_t(n));
	return true;
}

bool parse_address(const char *text, socket_address &address, string &problem)
{
	const string s = text ? text : "";
	address = socket_address();
	// Set ahead of the parsing, so that each bare return false below already has its message. It
	// stays set on success too: only the return value tells the outcome.
	problem = "'" + s + "' is no address: give HOST:PORT with HOST an IPv4 address, "
	    "[IPv6]:PORT, or the path of a Unix socket";
	// The slash is tested before the colon, so a path such as /run/a:1 is not split into host and
	// port.
	if (s.find('/') != string::npos) {
		sockaddr_un &un = reinterpret_cast<sockaddr_un &>(address.storage);
		if (s.size() >= sizeof un.sun_path) {
			problem = "'" + s + "' is longer than a Unix socket's path may be (" +
			    to_string(sizeof un.sun_path - 1) + " bytes)";
			return false;
		}
		un.sun_family = AF_UNIX;
		memcpy(un.sun_path, s.c_str(), s.size() + 1);
		// The length counts the path's NUL: where sun_path is at offset 2, /run/f gives 2 + 6 + 1
		// = 9.
		address.length = socklen_t(offsetof(sockaddr_un, sun_path) + s.size() + 1);
		return true;
	}
	// The last colon, since an IPv6 host has its own: [::1]:9000 splits into [::1] and 9000.
	// Without brackets, ::1:9000 leaves the host ::1, which the IPv4 parse refuses.
	const size_t colon = s.rfind(':');
	if (colon == string::npos)
		return false;
	in_port_t port;
	if (!parse_port(s.substr(colon + 1), port))
		return false;
	const string host = s.substr(0, colon);
	if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
		sockaddr_in6 &in6 = reinterpret_cast<sockaddr_in6 &>(address.storage);
		if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6.sin6_addr) != 1)
			return false;
		in6.sin6_family = AF_INET6;
		in6.sin6_port = port;
		address.length = sizeof in6;
		return true;
	}
	sockaddr_in &in = reinterpret_cast<sockaddr_in &>(address.storage);
	if (inet_pton(AF_INET, host.c_str(), &in.sin_addr) != 1)
		return false;
	in.sin_family = AF_INET;
	in.sin_port = port;
	address.length = sizeof in;
	return true;
}

string describe(const socket_address &address)
{
	char text[INET6_ADDRSTRLEN] = "?";
	switch (address.family()) {
	case AF_UNIX: {
		// Linux's abstract names begin with a NUL and run to the
		// address's end; ss(8) writes them after an @.
		const sockaddr_un &un = reinterpret_cast<const sockaddr_un &>(address.storage);
		const size_t at = offsetof(sockaddr_un, sun_path), length = size_t(address.length);
		if (length > at && un.sun_path[0] == '\0')
			return "@" + string(un.sun_path + 1, length - at - 1);
		return un.sun_path;
	}
	case AF_INET: {
		const sockaddr_in &in = reinterpret_cast<const sockaddr_in &>(address.storage);
		inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
		return string(text) + ":" + to_string(ntohs(in.sin_port));
	}
	case AF_INET6: {
		const sockaddr_in6 &in6 = reinterpret_cast<const sockaddr_in6 &>(address.storage);
		inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
		return "[" + string(text) + "]:" + to_string(ntohs(in6.sin6_port));
	}
	}
	return "?";
}

#ifndef _WIN32
socket_address bound_address(int fd)
{
	socket_address a;
	// getsockname reads this as the room it has and overwrites it with the address's real size,
	// which describe() needs for abstract names.
	a.length = sizeof a.storage;
	if (getsockname(fd, reinterpret_cast<sockaddr *>(&a.storage), &a.length) != 0)
		return socket_address();
	return a;
}

bool is_listening(int fd)
{
	// Only a listening socket means FastCGI: not a connected or reset
	// one, which some hosts leave as a CGI program's standard input.
	int listening = 0;
	socklen_t length = sizeof listening;
	// On a descriptor that is no socket, such as a pipe, getsockopt fails and the answer is false.
	return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening;
}
#endif
