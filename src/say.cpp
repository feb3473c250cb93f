// SPDX-License-Identifier: ISC
// One log line, one write.

#include "say.h"

#include <cerrno>

#include <unistd.h>

void say(const std::string &text)
{
	say_line("fecha: " + text);
}

void say_line(const std::string &text)
{
	const std::string line = text + "\n";
	// A log that takes part of a line takes the rest in the same call;
	// one that fails is no one's to tell.
	size_t at = 0;
	while (at < line.size()) {
		const ssize_t n = write(2, line.data() + at, line.size() - at);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		at += size_t(n);
	}
}
