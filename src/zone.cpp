// SPDX-License-Identifier: ISC
/*
 * TZ is either a file's name (":Europe/Madrid", "Europe/Madrid", or a
 * path), or a POSIX rule ("CET-1CEST,M3.5.0,M10.5.0/3").  glibc drops a
 * leading colon, looks for the file and, finding none, reads the value
 * as a rule, colon or not (":EST5" is UTC-5); what is neither is UTC.
 * An image with no zoneinfo files turns every zone name into UTC so.
 */

#include "zone.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "say.h"

using namespace std;

// Whether TEXT starts as a POSIX rule does for glibc: a zone
// abbreviation of three characters or more (letters, or in angle
// brackets letters, digits, '+' and '-'), and an offset.
static bool is_rule(const string &text)
{
	size_t at = 0;
	if (text[0] == '<') {
		at = 1;
		while (at < text.size() && (isalnum(static_cast<unsigned char>(text[at])) || text[at] == '+' || text[at] == '-'))
			at++;
		if (at < 4 || at == text.size() || text[at] != '>')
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
	const string name = tz[0] == ':' ? tz + 1 : tz;
	if (name.empty())
		return;
	const char *dir = getenv("TZDIR");
	const string path = name[0] == '/' ? name : string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + name;
	if (is_zone_file(path) || is_rule(name))
		return;
	struct stat there;
	const string why = stat(path.c_str(), &there) != 0 ? "which has no file " + path
	                                                   : "whose file " + path + " is no zone file";
	say("TZ names the zone " + name + ", " + why
	    + ": the page shows what the C library makes of it without one (UTC)");
}
