// SPDX-License-Identifier: ISC
/*
 * FCGI_WEB_SERVER_ADDRS, the list that libfcgi's programs read: the
 * addresses of the web servers that may connect over TCP.  An IPv4
 * server reaching a dual-stack socket arrives as an IPv4-mapped IPv6
 * address, and is matched as the IPv4 address it is.
 */

#include "fastcgi-access.h"

#include <cstring>

#include <arpa/inet.h>

using namespace std;

static bool mapped_v4(const in6_addr &a, in_addr &v4)
{
	if (!IN6_IS_ADDR_V4MAPPED(&a))
		return false;
	memcpy(&v4, a.s6_addr + 12, sizeof v4);
	return true;
}

bool access_list::parse(const char *list, string &problem)
{
	if (!list || list[strspn(list, " \t")] == '\0')
		return true;
	any = false;
	const string text(list);
	size_t start = 0;
	for (;;) {
		const size_t comma = text.find(',', start);
		string entry = text.substr(start, comma == string::npos ? string::npos : comma - start);
		const size_t first = entry.find_first_not_of(" \t");
		const size_t last = entry.find_last_not_of(" \t");
		entry = first == string::npos ? "" : entry.substr(first, last - first + 1);
		in_addr a4;
		in6_addr a6;
		if (inet_pton(AF_INET, entry.c_str(), &a4) == 1) {
			v4.push_back(a4);
		} else if (inet_pton(AF_INET6, entry.c_str(), &a6) == 1) {
			if (mapped_v4(a6, a4))
				v4.push_back(a4);
			else
				v6.push_back(a6);
		} else {
			problem = "'" + entry + "' is not an IPv4 or IPv6 address; "
			    "give addresses separated by commas, such as 127.0.0.1, ::1";
			return false;
		}
		if (comma == string::npos)
			return true;
		start = comma + 1;
	}
}

bool access_list::allows(const sockaddr *address) const
{
	if (any)
		return true;
	in_addr a4;
	if (address->sa_family == AF_INET) {
		a4 = reinterpret_cast<const sockaddr_in *>(address)->sin_addr;
	} else if (address->sa_family == AF_INET6) {
		const in6_addr &a6 = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
		if (!mapped_v4(a6, a4)) {
			for (const in6_addr &listed : v6)
				if (memcmp(&listed, &a6, sizeof a6) == 0)
					return true;
			return false;
		}
	} else {
		return true;
	}
	for (const in_addr &listed : v4)
		if (listed.s_addr == a4.s_addr)
			return true;
	return false;
}

string describe(const sockaddr *address)
{
	char text[INET6_ADDRSTRLEN] = "?";
	if (address->sa_family == AF_INET)
		inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
	else if (address->sa_family == AF_INET6)
		inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof text);
	return text;
}
