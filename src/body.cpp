// SPDX-License-Identifier: ISC
/*
 * The request body.  Servers such as Apache's mod_cgid and fcgiwrap
 * write the whole body to the program, and fail the request if it exits
 * without taking it; so fecha takes it, after the page, and drops it.
 *
 * CGI allows reading no more than CONTENT_LENGTH bytes.  A host that
 * relays a chunked body sets no length but passes Transfer-Encoding on;
 * such a body ends where the host closes standard input, and some hosts
 * never close it, so that read stops after a second with no byte.
 * Without either, there is no body to wait for.
 */

#include "body.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <poll.h>
#include <unistd.h>
#endif

// Hosts pass on a body as they receive it, with gaps of milliseconds
// between its pieces on any working connection; a second of silence
// means the host has sent all it will but keeps standard input open,
// and costs the client no more than that second.
static const int idle_ms = 1000;

static char bloque[16384];

static void drop_bytes(unsigned long long resto)
{
#ifdef _WIN32
	// Text mode would turn CR LF into LF and stop at a Ctrl-Z.
	_setmode(_fileno(stdin), _O_BINARY);
#endif
	// Unbuffered, so that not a byte past the body is taken.
	setvbuf(stdin, nullptr, _IONBF, 0);
	while (resto > 0) {
		size_t pedido = resto < sizeof bloque ? size_t(resto) : sizeof bloque;
		size_t leido = fread(bloque, 1, pedido, stdin);
		if (leido == 0)
			break;
		resto -= leido;
	}
}

#ifdef _WIN32
// Windows has no wait with a timeout on every kind of handle that can
// be standard input (anonymous pipes have none), so a thread reads and
// counts what it takes while the main thread watches the count; the
// process's exit ends the thread wherever it is blocked.
static volatile LONG tomados;

static DWORD WINAPI read_to_end(void *entrada)
{
	DWORD leido;
	while (ReadFile(entrada, bloque, sizeof bloque, &leido, nullptr) && leido > 0)
		InterlockedExchangeAdd(&tomados, LONG(leido));
	return 0;
}

static void drop_until_idle()
{
	HANDLE entrada = (HANDLE)_get_osfhandle(_fileno(stdin));
	if (entrada == INVALID_HANDLE_VALUE)
		return;
	HANDLE lector = CreateThread(nullptr, 0, read_to_end, entrada, 0, nullptr);
	if (!lector)
		return;
	LONG visto = 0;
	ULONGLONG desde = GetTickCount64();
	while (WaitForSingleObject(lector, 50) == WAIT_TIMEOUT) {
		LONG ahora = InterlockedCompareExchange(&tomados, 0, 0);
		if (ahora != visto) {
			visto = ahora;
			desde = GetTickCount64();
		} else if (GetTickCount64() - desde >= ULONGLONG(idle_ms)) {
			return;
		}
	}
}
#else
static void drop_until_idle()
{
	pollfd entrada = {0, POLLIN, 0};
	for (;;) {
		int listo = poll(&entrada, 1, idle_ms);
		if (listo == 0)
			return;
		if (listo < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		ssize_t leido = read(0, bloque, sizeof bloque);
		if (leido == 0 || (leido < 0 && errno != EINTR && errno != EAGAIN))
			return;
	}
}
#endif

void drop_request_body()
{
	const char *longitud = getenv("CONTENT_LENGTH");
	if (longitud && *longitud && strspn(longitud, "0123456789") == strlen(longitud)) {
		const unsigned long long resto = strtoull(longitud, nullptr, 10);
		if (resto > 0)
			drop_bytes(resto);
		return;
	}
	if (getenv("HTTP_TRANSFER_ENCODING"))
		drop_until_idle();
}
