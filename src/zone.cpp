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
#include <cstring>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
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

// Whether PATH is a file the C library reads as a zone: a regular file
// that starts as one does (a directory such as Europe, or any other
// file, is read as a rule, or as UTC).
static bool is_zone_file(const string &path)
{
	// Not blocked by a FIFO.
	const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return false;
	struct stat file;
	char magic[4];
	const bool zone = fstat(fd, &file) == 0 && S_ISREG(file.st_mode) &&
	    read(fd, magic, sizeof magic) == ssize_t(sizeof magic) && memcmp(magic, "TZif", sizeof magic) == 0;
	close(fd);
	return zone;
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
	struct stat there;
	if (stat(path.c_str(), &there) != 0)
		cerr << "fecha: TZ names the zone " << name << ", which has no file " << path;
	else if (!is_zone_file(path))
		cerr << "fecha: TZ names the zone " << name << ", whose file " << path << " is no zone file";
	else
		return;
	cerr << ": the page shows what the C library makes of it without one (UTC)" << endl;
}
