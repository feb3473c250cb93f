// SPDX-License-Identifier: ISC
// Which peers may speak FastCGI to fecha: FCGI_WEB_SERVER_ADDRS.

#ifndef FECHA_FASTCGI_ACCESS_H
#define FECHA_FASTCGI_ACCESS_H

#include <string>
#include <vector>

#include "sockets.h"

class access_list {
public:
	// Reads LIST, addresses or subnets (ADDRESS/PREFIX-LENGTH)
	// separated by commas (and spaces): IPv4, IPv6, or IPv4-mapped
	// IPv6.  Unset or empty, it lets every peer in.  False, with
	// PROBLEM said, for an entry that is neither: a list that cannot
	// be read must not silently refuse everyone.
	bool parse(const char *list, std::string &problem);
	// Whether a peer at ADDRESS may connect.  A Unix socket's peers
	// have no address; its file's modes say who may connect.
	bool allows(const sockaddr *address) const;

private:
	// An address is a subnet of its full length.
	template <class address> struct subnet {
		address first;
		unsigned prefix;
	};
	bool any = true;
	std::vector<subnet<in_addr>> v4;
	std::vector<subnet<in6_addr>> v6;
};

// ADDRESS as text, for the log.
std::string describe(const sockaddr *address);

#endif
