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

static char block[16384];

static void drop_bytes(unsigned long long left)
{
#ifdef _WIN32
	// Text mode would turn CR LF into LF and stop at a Ctrl-Z.
	_setmode(_fileno(stdin), _O_BINARY);
#endif
	// Unbuffered, so that not a byte past the body is taken.
	setvbuf(stdin, nullptr, _IONBF, 0);
	while (left > 0) {
		size_t wanted = left < sizeof block ? size_t(left) : sizeof block;
		size_t got = fread(block, 1, wanted, stdin);
		if (got == 0)
			break;
		left -= got;
	}
}

#ifdef _WIN32
// Windows has no wait with a timeout on every kind of handle that can
// be standard input (anonymous pipes have none), so a thread reads and
// counts what it takes while the main thread watches the count; the
// process's exit ends the thread wherever it is blocked.
static volatile LONG taken;

static DWORD WINAPI read_to_end(void *input)
{
	DWORD got;
	while (ReadFile(input, block, sizeof block, &got, nullptr) && got > 0)
		InterlockedExchangeAdd(&taken, LONG(got));
	return 0;
}

static void drop_until_idle()
{
	HANDLE input = (HANDLE)_get_osfhandle(_fileno(stdin));
	if (input == INVALID_HANDLE_VALUE)
		return;
	HANDLE reader = CreateThread(nullptr, 0, read_to_end, input, 0, nullptr);
	if (!reader)
		return;
	LONG seen = 0;
	ULONGLONG since = GetTickCount64();
	while (WaitForSingleObject(reader, 50) == WAIT_TIMEOUT) {
		LONG count = InterlockedCompareExchange(&taken, 0, 0);
		if (count != seen) {
			seen = count;
			since = GetTickCount64();
		} else if (GetTickCount64() - since >= ULONGLONG(idle_ms)) {
			return;
		}
	}
}
#else
static void drop_until_idle()
{
	pollfd input = {0, POLLIN, 0};
	for (;;) {
		int ready = poll(&input, 1, idle_ms);
		if (ready == 0)
			return;
		if (ready < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		ssize_t got = read(0, block, sizeof block);
		if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
			return;
	}
}
#endif

void drop_request_body()
{
	const char *length = getenv("CONTENT_LENGTH");
	if (length && *length && strspn(length, "0123456789") == strlen(length)) {
		const unsigned long long left = strtoull(length, nullptr, 10);
		if (left > 0)
			drop_bytes(left);
		return;
	}
	if (getenv("HTTP_TRANSFER_ENCODING"))
		drop_until_idle();
}
