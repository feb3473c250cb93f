// SPDX-License-Identifier: ISC
// The socket addresses fecha listens on and fecha-probe connects to,
// written as FECHA_LISTEN and fecha-probe's argument take them, and
// what a socket handed to fecha is.

#ifndef FECHA_ADDRESS_H
#define FECHA_ADDRESS_H

#include <string>

#include "sockets.h"

struct socket_address {
	sockaddr_storage storage = {};
	socklen_t length = 0;
	const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
	int family() const { return storage.ss_family; }
};

// Reads TEXT: HOST:PORT with HOST an IPv4 address, [IPv6]:PORT, or the
// path of a Unix socket (anything with a slash).  False, with PROBLEM
// said, for anything else.  Names are not looked up: a static program
// has no resolver it can trust, and an address that changes under a
// running process would not be followed anyway.
bool parse_address(const char *text, socket_address &address, std::string &problem);

// ADDRESS as parse_address takes it.
std::string describe(const socket_address &address);

// The address the socket FD is bound to, or one of no family (which
// describe() writes as "?").  These two take POSIX descriptors: Windows
// sockets are handles.
socket_address bound_address(int fd);

// Whether FD is a socket that listens.
bool is_listening(int fd);

#endif
