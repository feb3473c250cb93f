// SPDX-License-Identifier: ISC
/*
 * fecha: a CGI program that answers every request with a short page,
 * "Fecha y Hora", showing the server's local date and time.
 *
 * The web server starts it once per request with standard output
 * connected back to the server.  It reads no arguments, and the page
 * depends only on the clock and on the process's time zone.  A request
 * body is read and dropped, never looked at.  Started with a listening
 * socket instead (on standard input, by socket activation, or bound to
 * FECHA_LISTEN's address), or on Windows with a named pipe's server end,
 * it answers FastCGI requests with the same response.
 */

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "body.h"
#include "page.h"
#ifdef FECHA_FASTCGI
#include "fastcgi-loop.h"
#include "listen.h"
#include "zone.h"
#endif
#ifdef FECHA_WINDOWS_FASTCGI
#include "fastcgi-windows.h"
#endif

int main()
{
#ifdef SIGPIPE
	// A client that hangs up closes the pipe under us; the run must
	// still end normally rather than be killed mid-write.
	signal(SIGPIPE, SIG_IGN);
#endif
#ifdef FECHA_FASTCGI
	// Every setting is read and checked before a socket is touched.
	listen_settings where;
	switch (find_listener(where)) {
	case listener::failed:
		return 1;
	case listener::found: {
		fastcgi_settings settings;
		if (!read_fastcgi_settings(settings))
			return 1;
		say_if_zone_missing();
		if (!take_listener(where))
			return 1;
		return serve_fastcgi(settings);
	}
	case listener::none:
		break;
	}
#endif
#ifdef FECHA_WINDOWS_FASTCGI
	if (windows_fastcgi_asked())
		return serve_windows_fastcgi();
#endif

	// The page shows the moment the run started, however slow the
	// writes that follow.
	time_t hora;
	time(&hora);
	const char *method = getenv("REQUEST_METHOD");
	answer(std::cout, hora, is_head(method ? method : ""));
	drop_request_body();
	return 0;
}
