// SPDX-License-Identifier: ISC
/*
 * TZ is either a file's name (":Europe/Madrid", "Europe/Madrid", or a
 * path), or a POSIX rule ("CET-1CEST,M3.5.0,M10.5.0/3").  The C library
 * looks for the file first and, finding none, reads the value as a rule;
 * what is neither is UTC.  An image with no zoneinfo files turns every
 * zone name into UTC so.
 */

#include "zone.h"

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <string>

#include <unistd.h>

using namespace std;

// Whether TEXT starts as a POSIX rule does: a zone abbreviation (three
// letters or more, or anything in angle brackets) and an offset.
static bool is_rule(const string &text)
{
	size_t at = 0;
	if (text[0] == '<') {
		at = text.find('>');
		if (at == string::npos)
			return false;
		at++;
	} else {
		while (at < text.size() && isalpha(static_cast<unsigned char>(text[at])))
			at++;
		if (at < 3)
			return false;
	}
	if (at < text.size() && (text[at] == '+' || text[at] == '-'))
		at++;
	return at < text.size() && isdigit(static_cast<unsigned char>(text[at]));
}

void say_if_zone_missing()
{
	const char *tz = getenv("TZ");
	if (!tz)
		return;
	const bool file_only = tz[0] == ':';
	const string name = file_only ? tz + 1 : tz;
	if (name.empty() || (!file_only && is_rule(name)))
		return;
	const char *dir = getenv("TZDIR");
	const string path = name[0] == '/' ? name : string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + name;
	if (access(path.c_str(), R_OK) == 0)
		return;
	cerr << "fecha: TZ names the zone " << name << ", which has no file " << path
	     << ": the page shows what the C library makes of it without one (UTC)" << endl;
}
