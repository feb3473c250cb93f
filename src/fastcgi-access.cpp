// SPDX-License-Identifier: ISC
/*
 * FCGI_WEB_SERVER_ADDRS, the list that libfcgi's programs read: the
 * addresses of the web servers that may connect over TCP.  An IPv4
 * server reaching a dual-stack socket arrives as an IPv4-mapped IPv6
 * address, and is matched as the IPv4 address it is.  An orchestrator
 * gives its balancer an address from a subnet that changes as it moves
 * it: a subnet (10.0.0.0/8, fd00::/8) lets in every address in it.
 */

#include "fastcgi-access.h"

#include <cstring>

using namespace std;

static bool mapped_v4(const in6_addr &a, in_addr &v4)
{
	if (!IN6_IS_ADDR_V4MAPPED(&a))
		return false;
	memcpy(&v4, a.s6_addr + 12, sizeof v4);
	return true;
}

// Whether the first PREFIX bits of A and B are the same.
static bool same_prefix(const unsigned char *a, const unsigned char *b, unsigned prefix)
{
	const unsigned whole = prefix / 8, rest = prefix % 8;
	if (memcmp(a, b, whole) != 0)
		return false;
	const unsigned char mask = static_cast<unsigned char>(0xff00u >> rest);
	return rest == 0 || ((a[whole] ^ b[whole]) & mask) == 0;
}

// Reads TEXT, the digits after an entry's slash, as a prefix length of
// at most BITS.
static bool parse_prefix(const string &text, unsigned bits, unsigned &prefix)
{
	if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != string::npos)
		return false;
	prefix = unsigned(stoul(text));
	return prefix <= bits;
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
		const size_t slash = entry.find('/');
		const string address = entry.substr(0, slash);
		const string length = slash == string::npos ? "" : entry.substr(slash + 1);
		const bool has_prefix = slash != string::npos;
		in_addr a4;
		in6_addr a6;
		unsigned prefix = 32;
		if (inet_pton(AF_INET, address.c_str(), &a4) == 1) {
			if (has_prefix && !parse_prefix(length, 32, prefix)) {
				problem = "'" + entry + "': an IPv4 subnet's prefix length is 0 to 32";
				return false;
			}
			v4.push_back({a4, prefix});
		} else if (inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
			prefix = 128;
			if (has_prefix && !parse_prefix(length, 128, prefix)) {
				problem = "'" + entry + "': an IPv6 subnet's prefix length is 0 to 128";
				return false;
			}
			// A mapped subnet inside the mapped range is the IPv4
			// subnet it maps.
			if (mapped_v4(a6, a4) && prefix >= 96)
				v4.push_back({a4, prefix - 96});
			else
				v6.push_back({a6, prefix});
		} else {
			problem = "'" + entry + "' is not an IPv4 or IPv6 address or subnet; give addresses "
			    "or subnets separated by commas, such as 127.0.0.1, ::1, 10.0.0.0/8";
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
			for (const subnet<in6_addr> &listed : v6)
				if (same_prefix(listed.first.s6_addr, a6.s6_addr, listed.prefix))
					return true;
			return false;
		}
	} else {
		return true;
	}
	for (const subnet<in_addr> &listed : v4)
		if (same_prefix(reinterpret_cast<const unsigned char *>(&listed.first.s_addr),
		        reinterpret_cast<const unsigned char *>(&a4.s_addr), listed.prefix))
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
