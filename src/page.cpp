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

using namespace std;

// A 32-bit time_t stops reading the clock at 2038-01-19 03:14:07 UTC.
static_assert(sizeof(time_t) >= 8,
    "fecha needs a 64-bit time_t: on 32-bit glibc define _TIME_BITS=64 "
    "and _FILE_OFFSET_BITS=64; with mingw-w64 on i686 define "
    "__MINGW_USE_VC2005_COMPAT");

bool is_head(const char *method)
{
	// Methods are case-sensitive: "head" is some other method, and
	// gets the page like any other.
	return method && strcmp(method, "HEAD") == 0;
}

// asctime's text for the local time of hora, or null where there is
// none.  A FastCGI process answers thousands of requests a second, and
// with TZ unset glibc looks at /etc/localtime again at every localtime:
// the text of a second is made once, at its first request.
static const char *date_text(time_t hora)
{
	static time_t hecho_para = (time_t)-1;
	static const char *texto = nullptr;
	if (hora != hecho_para) {
		const tm *local = localtime(&hora);
		texto = local ? asctime(local) : nullptr;
		hecho_para = hora;
	}
	return texto;
}

void answer(time_t hora, bool header_only)
{
	// The text is made before anything is written, so that a clock
	// fault can still change the status; (time_t)-1 is how time()
	// says it failed.
	const char *fecha = hora == (time_t)-1 ? nullptr : date_text(hora);
	// asctime's fixed form is 24 characters and a newline; past year
	// 9999 it grows, and the page would no longer be well-formed.
	const bool valida = fecha && strlen(fecha) == 25;

	if (!valida) {
		cerr << "fecha: " << (hora == (time_t)-1 ? "cannot read the clock"
		    : "cannot convert the clock's time to a local date")
		    << endl;
		cout << "Status: 500 Internal Server Error" << endl;
		fecha = "no disponible\n";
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
	cout << "<p>Fecha y Hora actuales:" << fecha << "</p>" << endl;
	cout << "</body></html>" << endl;
}
