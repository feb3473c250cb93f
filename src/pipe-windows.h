// SPDX-License-Identifier: ISC
// The named pipe that IIS and mod_fcgid start fecha.exe with, its
// server end on standard input, as one connection after another.

#ifndef FECHA_PIPE_WINDOWS_H
#define FECHA_PIPE_WINDOWS_H

#include <cstddef>
#include <cstdint>

#include <windows.h>

#include "bounds.h"

// The pipe's calls, each made by a thread of its own while the server
// loop waits for it to return, for the shutdown event, or for a bound.
// IIS makes the pipe for overlapped calls and mod_fcgid does not, and a
// handle does not say which it is: made from a thread of their own, both
// kinds of call wait where they are made, and both can be cancelled.
class pipe_calls {
public:
	enum class call : std::uint8_t {
		connect,    // ConnectNamedPipe, under _FCGI_MUTEX_ if there is one
		read,       // into received()
		write,      // the bytes given to begin()
		disconnect, // FlushFileBuffers, so that the server has every byte, then DisconnectNamedPipe
		cut,        // DisconnectNamedPipe alone: what is unread is lost
	};
	// False, with GetLastError() set, if its thread or events cannot be
	// had.
	bool start(HANDLE pipe, HANDLE mutex);
	void begin(call what, const char *data = nullptr, std::size_t length = 0);
	// Set once the call begun returns.
	HANDLE returned() const { return done; }
	// After it returns: whether it did what it was asked, the bytes read
	// or written, and the error if not.
	bool succeeded() const { return ok; }
	DWORD bytes() const { return count; }
	DWORD error() const { return failure; }
	const unsigned char *received() const { return buffer; }
	// Asks the call in progress to return at once; asked again, as the
	// thread may not have made it yet when first asked.
	void cancel();

private:
	static DWORD WINAPI run(void *self);
	void make_call();

	HANDLE pipe = INVALID_HANDLE_VALUE;
	HANDLE mutex = nullptr;
	HANDLE thread = nullptr;
	HANDLE asked = nullptr, done = nullptr;
	// The event overlapped calls on IIS's pipe complete by.
	HANDLE completed = nullptr;
	call what = call::read;
	const char *data = nullptr;
	std::size_t length = 0;
	bool ok = false;
	DWORD count = 0, failure = 0;
	unsigned char buffer[bounds::read_size];
};

#endif
