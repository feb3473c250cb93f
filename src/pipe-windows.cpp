// SPDX-License-Identifier: ISC
/*
 * The pipe's calls, made by a thread of their own.  On a pipe made for
 * overlapped calls (IIS), a call given an OVERLAPPED may return before
 * it is done and is then waited for; on one that is not (mod_fcgid),
 * the same call waits in it.  Either way the thread waits, and the
 * server loop, which waits for the thread, can end the call: CancelIoEx
 * ends an overlapped one, CancelSynchronousIo one that waits in place.
 */

#include "pipe-windows.h"

namespace {

// A call of either kind: started with an OVERLAPPED, and waited for if
// the pipe made it overlapped.
bool finish(HANDLE pipe, OVERLAPPED &overlapped, BOOL started, DWORD &count)
{
	if (started)
		return GetOverlappedResult(pipe, &overlapped, &count, FALSE) != 0;
	if (GetLastError() != ERROR_IO_PENDING)
		return false;
	return GetOverlappedResult(pipe, &overlapped, &count, TRUE) != 0;
}

} // namespace

bool pipe_calls::start(HANDLE pipe_end, HANDLE connect_mutex)
{
	pipe = pipe_end;
	mutex = connect_mutex;
	asked = CreateEventA(nullptr, FALSE, FALSE, nullptr);
	done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
	completed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
	if (!asked || !done || !completed)
		return false;
	thread = CreateThread(nullptr, 0, run, this, 0, nullptr);
	return thread != nullptr;
}

void pipe_calls::begin(call c, const char *bytes, std::size_t size)
{
	what = c;
	data = bytes;
	length = size;
	SetEvent(asked);
}

void pipe_calls::cancel()
{
	// Neither finds a call if the thread has not made it yet, or has
	// returned from it.
	CancelIoEx(pipe, nullptr);
	CancelSynchronousIo(thread);
}

DWORD WINAPI pipe_calls::run(void *self)
{
	auto &calls = *static_cast<pipe_calls *>(self);
	for (;;) {
		if (WaitForSingleObject(calls.asked, INFINITE) != WAIT_OBJECT_0)
			return 1;
		calls.make_call();
		SetEvent(calls.done);
	}
}

void pipe_calls::make_call()
{
	// Each call resets the event as it begins.
	OVERLAPPED overlapped = {};
	overlapped.hEvent = completed;
	count = 0;
	switch (what) {
	case call::connect: {
		// The mutex is the server's, shared by the processes on one
		// pipe name: one of them at a time waits for a connection.
		// Abandoned by a process that ended holding it, it is ours.
		if (mutex && WaitForSingleObject(mutex, INFINITE) == WAIT_FAILED) {
			ok = false;
			break;
		}
		// IIS connects before it starts the program: the normal case.
		ok = ConnectNamedPipe(pipe, &overlapped) || GetLastError() == ERROR_PIPE_CONNECTED
		    || (GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(pipe, &overlapped, &count, TRUE));
		break;
	}
	case call::read:
		ok = finish(pipe, overlapped, ReadFile(pipe, buffer, bounds::read_size, nullptr, &overlapped), count);
		break;
	case call::write:
		ok = finish(pipe, overlapped, WriteFile(pipe, data, DWORD(length), nullptr, &overlapped), count);
		break;
	case call::disconnect:
		// A server that has gone needs no flush, and says so by an error.
		FlushFileBuffers(pipe);
		ok = DisconnectNamedPipe(pipe) != 0;
		break;
	case call::cut:
		ok = DisconnectNamedPipe(pipe) != 0;
		break;
	}
	failure = ok ? 0 : GetLastError();
	if (what == call::connect && mutex)
		ReleaseMutex(mutex);
}
