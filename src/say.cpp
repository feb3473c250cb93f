// SPDX-License-Identifier: ISC
// One log line, one write.

#include "say.h"

#include <cerrno>

#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
// mingw's write() takes its count as an unsigned int.
using write_count = unsigned;
#else
using write_count = size_t;
#endif

void say(const std::string &text)
{
	say_line("fecha: " + text);
}

void say_line(const std::string &text)
{
	// A value said in the line (a setting's, a zone's name, a path)
	// that holds a newline or another control character is written as
	// \xNN: one line is one line, and none can be forged by what it
	// quotes.
	static const char hex[] = "0123456789abcdef";
	std::string line;
	for (const char c : text) {
		const unsigned char b = static_cast<unsigned char>(c);
		if (b < 0x20 || b == 0x7f)
			line += {'\\', 'x', hex[b >> 4], hex[b & 0xf]};
		else
			line += c;
	}
	line += '\n';
#ifdef _WIN32
	// IIS and mod_fcgid give fecha.exe no standard error: a debugger
	// or DebugView shows the line.
	const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
	if (!error || error == INVALID_HANDLE_VALUE) {
		OutputDebugStringA(line.c_str());
		return;
	}
#endif
	// A log that takes part of a line takes the rest in the same call;
	// one that fails is no one's to tell.
	size_t at = 0;
	while (at < line.size()) {
		const ssize_t n = write(2, line.data() + at, write_count(line.size() - at));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		at += size_t(n);
	}
}
