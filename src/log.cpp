// SPDX-License-Identifier: ISC
#include "log.h"

#include <cerrno>

#include <unistd.h>

void log_line(std::string line)
{
	line += '\n';
	// A log is a file opened to append, or a pipe, which takes a line
	// whole up to PIPE_BUF (4096 bytes, far more than a line of ours);
	// a longer one, or a write a signal cut short, goes on where it
	// stopped.  A log that cannot be written loses the line: there is
	// nowhere else to say so.
	for (size_t done = 0; done < line.size();) {
		const ssize_t n = write(2, line.data() + done, line.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		done += size_t(n);
	}
}
