// SPDX-License-Identifier: ISC
/*
 * The FastCGI server loop on Windows.  IIS and Apache's mod_fcgid start
 * fecha.exe with the server end of a named pipe on standard input and
 * no standard output or error; the server connects to the pipe and
 * sends its requests, IIS all of them on one connection it made before
 * the start, mod_fcgid each on a connection of its own.  One connection
 * at a time: the pipe has one instance per process.  The server ends
 * the process by an event it names in _FCGI_SHUTDOWN_EVENT_, and
 * TerminateProcess after a while.
 *
 * What fecha would say on standard error goes to OutputDebugString
 * where there is none, which a debugger or Sysinternals' DebugView
 * shows: IIS turns anything on standard error into an error page, and
 * has no error log of the program's own.  FECHA_LISTEN makes it listen
 * on TCP instead (tcp-windows.cpp).
 */

#include "sockets.h"

#include "fastcgi-windows.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include <windows.h>

#include "bounds.h"
#include "conversation.h"
#include "monotonic.h"
#include "pipe-windows.h"
#include "say.h"
#include "tcp-windows.h"

using namespace std;

namespace {

bool absent(HANDLE h)
{
	// Wine gives a program started with no handle NULL, Windows
	// INVALID_HANDLE_VALUE.
	return h == nullptr || h == INVALID_HANDLE_VALUE;
}

fastcgi::instant now()
{
	return {monotonic_ms(), time(nullptr)};
}

// A call that sets the server up failed: it cannot serve as it should.
int cannot_serve(const char *what, const string &value = string())
{
	say("cannot serve FastCGI: " + (what + value) + ": error " + to_string(GetLastError()));
	return 1;
}

// Who is at the other end, for the log: the server's process.
string server_of(HANDLE pipe)
{
	ULONG pid;
	return GetNamedPipeClientProcessId(pipe, &pid) ? "pid " + to_string(pid) : "the pipe's server";
}

// The handle a server names in a variable, inherited: IIS's shutdown
// event and the mutex its processes accept under.
bool inherited(const char *name, HANDLE &handle)
{
	handle = nullptr;
	const char *value = getenv(name);
	if (!value || !*value)
		return true;
	char *end;
	const unsigned long long number = strtoull(value, &end, 10);
	DWORD flags;
	handle = reinterpret_cast<HANDLE>(uintptr_t(number));
	return *end == '\0' && GetHandleInformation(handle, &flags);
}

// Where the one connection is: each stage is the call the pipe's thread
// is making.
enum class stage : uint8_t {
	accepting, // waiting for the server to connect
	reading,   // for what the server sends
	writing,   // the answers
	closing,   // the connection, once the server has read every byte, or at once
};

class pipe_server {
public:
	pipe_server(HANDLE pipe, HANDLE shutdown, HANDLE mutex) : pipe(pipe), shutdown(shutdown), mutex(mutex) {}
	int run();

private:
	void begin(stage next);
	void returned(const fastcgi::instant &at);
	void bound(const fastcgi::instant &at);
	void next_call();
	bool at_rest() const;
	DWORD wait_ms(int64_t at) const;

	HANDLE pipe, shutdown, mutex;
	pipe_calls calls;
	stage where = stage::accepting;
	unique_ptr<conversation> talk;
	fault_log faults;
	bool cancelled = false;  // the call in progress asked to end
	bool cut = false;        // and then the connection closed, unflushed
	bool stopping = false;   // the shutdown event came
	int64_t deadline = 0;    // stopping, when the loop ends
	int64_t next_look = 0;   // at the bounds
	int64_t closing_since = 0;
};

bool pipe_server::at_rest() const
{
	return where == stage::accepting || (where == stage::reading && talk->at_rest());
}

void pipe_server::begin(stage next)
{
	where = next;
	cancelled = false;
	switch (where) {
	case stage::accepting:
		calls.begin(pipe_calls::call::connect);
		break;
	case stage::reading:
		calls.begin(pipe_calls::call::read);
		break;
	case stage::writing: {
		const string_view output = talk->output();
		calls.begin(pipe_calls::call::write, output.data(), output.size());
		break;
	}
	case stage::closing:
		closing_since = monotonic_ms();
		calls.begin(cut ? pipe_calls::call::cut : pipe_calls::call::disconnect);
		break;
	}
}

// What the call that returned means for the connection, and the next
// call: the loop's one switch over where it is.
void pipe_server::returned(const fastcgi::instant &at)
{
	switch (where) {
	case stage::accepting:
		if (!calls.succeeded()) {
			// The server connected and closed before the call, or the
			// call was cancelled: the next connection is waited for.
			cut = true;
			begin(stage::closing);
			return;
		}
		// IIS connects as it starts the program, not as a request
		// comes, and only the server can connect to its pipe: a
		// connection that has sent nothing is kept as an idle one.
		talk = make_unique<conversation>(at.ms, server_of(pipe), faults, true);
		cut = false;
		begin(stage::reading);
		return;
	case stage::reading:
		if (!calls.succeeded()) {
			// A read cancelled to send what a bound ended goes on to
			// send it; any other end is the server's, or a bound's.
			if (cancelled && !cut && !talk->output().empty()) {
				begin(stage::writing);
				return;
			}
			cut = true;
			begin(stage::closing);
			return;
		}
		if (calls.bytes() > 0)
			talk->received(calls.received(), calls.bytes(), at);
		break;
	case stage::writing:
		if (!calls.succeeded()) {
			cut = true;
			begin(stage::closing);
			return;
		}
		talk->sent(calls.bytes(), at);
		break;
	case stage::closing:
		talk.reset();
		begin(stage::accepting);
		return;
	}
	next_call();
}

// After a read or a write: what is owed is sent, then the connection
// closed if it is to be, or read on.
void pipe_server::next_call()
{
	if (!talk->output().empty())
		begin(stage::writing);
	else if (talk->over())
		begin(stage::closing);
	else
		begin(stage::reading);
}

// The bounds on the connection, where the thread reads, writes or
// flushes for it: a stalled or idle one is cut, and what a bound ended
// is sent at once, where the thread waits to read.
void pipe_server::bound(const fastcgi::instant &at)
{
	if (cancelled)
		return;
	// The flush waits for the server to read the last answer: one it
	// does not read is bound as any other.
	if (where == stage::closing && !cut && at.ms - closing_since > fastcgi::stall_ms) {
		talk->unread_at_close(at.ms);
		cancelled = true;
		calls.cancel();
		return;
	}
	if (where != stage::reading && where != stage::writing)
		return;
	switch (talk->bound(at)) {
	case conversation::verdict::none:
		return;
	case conversation::verdict::cut:
		cut = true;
		break;
	case conversation::verdict::send:
		if (where != stage::reading)
			return;
		break;
	}
	cancelled = true;
	calls.cancel();
}

// How long the loop may wait: for a connection at rest, until its idle
// bound; in a request, until the next look at the bounds; stopping, no
// later than the deadline.
DWORD pipe_server::wait_ms(int64_t at) const
{
	int64_t wait = -1;
	if (cancelled)
		wait = 100;
	else if (where == stage::reading && talk->at_rest())
		wait = max<int64_t>(0, talk->idle_until() + 1 - at);
	else if (where != stage::accepting)
		wait = max<int64_t>(0, next_look - at);
	if (stopping)
		wait = wait < 0 ? max<int64_t>(0, deadline - at) : min(wait, max<int64_t>(0, deadline - at));
	return wait < 0 ? INFINITE : DWORD(wait);
}

int pipe_server::run()
{
	if (!calls.start(pipe, mutex))
		return cannot_serve("the pipe's thread");
	// One connection: what GET_VALUES says.
	fastcgi::connection::set_max_conns(1);
	begin(stage::accepting);
	for (;;) {
		const int64_t before = monotonic_ms();
		if (stopping && (at_rest() || before > deadline))
			break;
		HANDLE waited[] = {calls.returned(), shutdown};
		const DWORD n = shutdown && !stopping ? 2 : 1;
		const DWORD woke = WaitForMultipleObjects(n, waited, FALSE, wait_ms(before));
		const fastcgi::instant at = now();
		switch (woke) {
		case WAIT_OBJECT_0:
			returned(at);
			break;
		case WAIT_OBJECT_0 + 1:
			// Answered what it has begun, the process ends.
			stopping = true;
			deadline = at.ms + bounds::drain_ms;
			break;
		case WAIT_TIMEOUT:
			// Not ended yet: the thread may not have been in the call
			// when it was asked.
			if (cancelled)
				calls.cancel();
			break;
		default:
			return cannot_serve("WaitForMultipleObjects");
		}
		// The bounds are seconds: a look a tick is enough, however busy
		// the pipe.
		if (at.ms >= next_look) {
			bound(at);
			next_look = at.ms + bounds::tick_ms;
		}
	}
	// One finish: the call the thread may still be in (a wait for the
	// next connection or request) ends with the process.
	return 0;
}

} // namespace

bool windows_fastcgi_asked()
{
	const char *listen = getenv("FECHA_LISTEN");
	if (listen && *listen)
		return true;
	DWORD flags;
	return absent(GetStdHandle(STD_OUTPUT_HANDLE)) && absent(GetStdHandle(STD_ERROR_HANDLE))
	    && GetNamedPipeInfo(GetStdHandle(STD_INPUT_HANDLE), &flags, nullptr, nullptr, nullptr)
	    && (flags & PIPE_SERVER_END);
}

int serve_windows_fastcgi()
{
	const char *listen = getenv("FECHA_LISTEN");
	if (listen && *listen)
		return serve_tcp(listen);
	HANDLE shutdown, mutex;
	if (!inherited("_FCGI_SHUTDOWN_EVENT_", shutdown))
		return cannot_serve("_FCGI_SHUTDOWN_EVENT_ ", getenv("_FCGI_SHUTDOWN_EVENT_"));
	if (!inherited("_FCGI_MUTEX_", mutex))
		return cannot_serve("_FCGI_MUTEX_ ", getenv("_FCGI_MUTEX_"));
	pipe_server server(GetStdHandle(STD_INPUT_HANDLE), shutdown, mutex);
	return server.run();
}
