// SPDX-License-Identifier: ISC
/*
 * The response: a CGI header block and a short page in Spanish with the
 * date and time at which the request started, in the process's local
 * time zone.
 */

#include "page.h"

#include <cstring>
#include <ctime>
#include <iostream>
#include <string_view>

#include "say.h"

using namespace std;

// A 32-bit time_t stops reading the clock at 2038-01-19 03:14:07 UTC.
static_assert(sizeof(time_t) >= 8,
    "fecha needs a 64-bit time_t: on 32-bit glibc define _TIME_BITS=64 "
    "and _FILE_OFFSET_BITS=64; with mingw-w64 on i686 define "
    "__MINGW_USE_VC2005_COMPAT");

bool is_head(string_view method)
{
	// Methods are case-sensitive: "head" is some other method, and
	// gets the page like any other; a method is its whole value, so
	// "HEAD" and a NUL byte after it is some other method too.
	return method == "HEAD";
}

// asctime's text for the local time of hora, or null where there is
// none.  A FastCGI process answers thousands of requests a second, and
// with TZ unset glibc looks at /etc/localtime again at every localtime:
// the text of a second is made once, at its first request.
static const char *date_text(time_t hora)
{
	static time_t made_for = (time_t)-1;
	static const char *text = nullptr;
	if (hora != made_for) {
		const tm *local = localtime(&hora);
		text = local ? asctime(local) : nullptr;
		made_for = hora;
	}
	return text;
}

// The stream is named cout, as the page's own: CGI passes std::cout,
// FastCGI a stream into its request's output.
void answer(ostream &cout, time_t hora, bool header_only)
{
	// The text is made before anything is written, so that a clock
	// fault can still change the status; (time_t)-1 is how time()
	// says it failed.
	const char *date = hora == (time_t)-1 ? nullptr : date_text(hora);
	// asctime's fixed form is 24 characters and a newline; past year
	// 9999 it grows, and the page would no longer be well-formed.
	const bool valid = date && strlen(date) == 25;

	if (!valid) {
		say(hora == (time_t)-1 ? "cannot read the clock" : "cannot convert the clock's time to a local date");
		cout << "Status: 500 Internal Server Error" << endl;
		date = "no disponible\n";
	}

	// The empty line closes the CGI header block, and endl flushes it
	// to the server before any of the page is written.
	cout << "Content-type: text/html" << endl << endl;
	// A response to HEAD carries no body; hosts that pass one on
	// would read it as the start of the next response.
	if (header_only)
		return;
	cout << "<html><head><title>Fecha y Hora</title></head>" << endl;
	cout << "<body>" << endl;
	// The date text brings its own newline, so "</p>" opens the next
	// line and the flush after it covers both.
	cout << "<p>Fecha y Hora actuales:" << date << "</p>" << endl;
	cout << "</body></html>" << endl;
}
