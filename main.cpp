/*
 * fecha: a CGI program that answers every request with a short page,
 * "Fecha y Hora", showing the server's local date and time.
 *
 * The web server starts it once per request with standard output
 * connected back to the server.  It reads no arguments, and the page
 * depends only on the clock and on the process's time zone.  A request
 * body is read and dropped, never looked at.
 */

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

using namespace std;

// A 32-bit time_t stops reading the clock at 2038-01-19 03:14:07 UTC.
static_assert(sizeof(time_t) >= 8,
    "fecha needs a 64-bit time_t: on 32-bit glibc define _TIME_BITS=64 "
    "and _FILE_OFFSET_BITS=64; with mingw-w64 on i686 define "
    "__MINGW_USE_VC2005_COMPAT");

int main()
{
#ifdef SIGPIPE
	// A client that hangs up closes the pipe under us; the run must
	// still end normally rather than be killed mid-write.
	signal(SIGPIPE, SIG_IGN);
#endif

	// The page shows the moment the run started, however slow the
	// writes that follow; (time_t)-1 is how time() says it failed.
	time_t hora = time(nullptr);
	const tm *local = hora == (time_t)-1 ? nullptr : localtime(&hora);
	const char *fecha = local ? asctime(local) : nullptr;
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
	cout << "<html><head><title>Fecha y Hora</title></head>" << endl;
	cout << "<body>" << endl;
	// The date text brings its own newline, so "</p>" opens the next
	// line and the flush after it covers both.
	cout << "<p>Fecha y Hora actuales:" << fecha << "</p>" << endl;
	cout << "</body></html>" << endl;

	// Servers such as Apache's mod_cgid and fcgiwrap write the whole
	// request body to us, and fail the request if we exit without
	// taking it.  CGI allows reading no more than CONTENT_LENGTH bytes,
	// and without a length there is no body to wait for.
	const char *longitud = getenv("CONTENT_LENGTH");
	unsigned long long resto = 0;
	if (longitud && strspn(longitud, "0123456789") == strlen(longitud))
		resto = strtoull(longitud, nullptr, 10);
	if (resto > 0) {
#ifdef _WIN32
		// Text mode would turn CR LF into LF and stop at a Ctrl-Z.
		_setmode(_fileno(stdin), _O_BINARY);
#endif
		// Unbuffered, so that not a byte past the body is taken.
		setvbuf(stdin, nullptr, _IONBF, 0);
		static char bloque[16384];
		while (resto > 0) {
			size_t pedido = resto < sizeof bloque ? size_t(resto) : sizeof bloque;
			size_t leido = fread(bloque, 1, pedido, stdin);
			if (leido == 0)
				break;
			resto -= leido;
		}
	}

	return 0;
}
