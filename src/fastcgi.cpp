// SPDX-License-Identifier: ISC
/*
 * The FastCGI loop.  lighttpd's bin-path, spawn-fcgi, Apache's mod_fcgid
 * and systemd's StandardInput=socket start a FastCGI program with its
 * listening socket on standard input; fecha then answers request after
 * request in one process, each with the response a CGI run gives,
 * through libfcgi.
 */

#include "fastcgi.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <iostream>

#include <sys/socket.h>

#include <fcgiapp.h>
#include <fcgio.h>

#include "page.h"

using namespace std;

bool started_as_fastcgi()
{
	// Unlike libfcgi's FCGX_IsCGI, this takes nothing but a listening
	// socket for FastCGI (not a connected or reset one) and changes no
	// signal handler.
	int escucha = 0;
	socklen_t largo = sizeof escucha;
	return getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &escucha, &largo) == 0 && escucha;
}

namespace {

// libfcgi's streambuf sends a record, with a write of its own, at each
// flush; here the response stays in the request's buffer until the
// request finishes, and leaves in one write.
class whole_response : public fcgi_streambuf {
public:
	explicit whole_response(FCGX_Stream *salida) : fcgi_streambuf(salida) {}

protected:
	int sync() override { return 0; }
};

volatile sig_atomic_t terminar = 0;

void finish_and_stop(int)
{
	terminar = 1;
	FCGX_ShutdownPending();
}

void drop_body(FCGX_Stream *entrada)
{
	static char bloque[16384];
	while (FCGX_GetStr(bloque, sizeof bloque, entrada) > 0)
		;
}

} // namespace

int serve_fastcgi()
{
	// Without SA_RESTART, so that the signal ends the wait for the next
	// request; it is held back while a request is answered, which it
	// then lets finish.
	struct sigaction parar = {};
	parar.sa_handler = finish_and_stop;
	sigemptyset(&parar.sa_mask);
	sigaction(SIGTERM, &parar, nullptr);
	sigaction(SIGUSR1, &parar, nullptr);
	sigset_t retenidas;
	sigemptyset(&retenidas);
	sigaddset(&retenidas, SIGTERM);
	sigaddset(&retenidas, SIGUSR1);

	FCGX_Request peticion;
	if (FCGX_Init() != 0 || FCGX_InitRequest(&peticion, 0, FCGI_FAIL_ACCEPT_ON_INTR) != 0) {
		cerr << "fecha: cannot set up FastCGI" << endl;
		return 1;
	}
	streambuf *const salida_cgi = cout.rdbuf();
	while (!terminar) {
		const int aceptada = FCGX_Accept_r(&peticion);
		if (aceptada == -EINVAL || aceptada == -EBADF || aceptada == -ENOTSOCK)
			break; // the listening socket is shut or gone
		if (aceptada < 0) {
			// A connection reset before it was taken, or no descriptor
			// free for it: the socket still listens, and the server
			// still counts on this process.
			const timespec pausa = {0, 10 * 1000 * 1000};
			nanosleep(&pausa, nullptr);
			continue;
		}
		sigprocmask(SIG_BLOCK, &retenidas, nullptr);
		time_t hora;
		time(&hora);
		// nginx stops sending a body once the answer has begun, so the
		// body goes first; an aborted request just ends it early.
		drop_body(peticion.in);
		{
			whole_response salida(peticion.out);
			cout.rdbuf(&salida);
			answer(hora, is_head(FCGX_GetParam("REQUEST_METHOD", peticion.envp)));
			cout.rdbuf(salida_cgi);
		}
		// A client that hung up leaves the stream failed; the next
		// request starts clean.
		cout.clear();
		FCGX_Finish_r(&peticion);
		sigprocmask(SIG_UNBLOCK, &retenidas, nullptr);
	}
	return 0;
}
