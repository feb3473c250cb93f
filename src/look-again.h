// SPDX-License-Identifier: ISC
// When a FastCGI process that has just worked looks again for more
// work before it sleeps, and for how long.
#ifndef FECHA_LOOK_AGAIN_H
#define FECHA_LOOK_AGAIN_H

#include <cstdint>

// Under load the server's next request comes within microseconds, but a
// process that sleeps for it waits to be woken on its CPU again, which
// on a virtual machine costs tens of them: looking again for a while
// instead gave 1.3 to 1.5 times the rate through nginx.  At a steady
// moderate rate, though, the next request is further off than a wakeup
// costs, and a look only burns CPU (at 10,000 req/s, a look of 100 µs
// after every request kept a core busy).  So a process looks again only
// while looking pays: a look that finds nothing, or finds work only
// after longer than pays_within_us, doubles the number of busy wakeups
// that follow with no look (up to max_skipped), and one that pays halves
// it: a burst of work after a pause brings the looks back at once, and a
// steady rate with a short gap now and then does not.
class look_again {
public:
	// The longest look, in microseconds, set by the build (0: never).
	static constexpr int64_t window_us = FECHA_LOOK_AGAIN_US;
	// About what a wakeup costs: a look that waits longer for its work
	// has spent more than it saved.
	static constexpr int64_t pays_within_us = 25;
	// At most this many busy wakeups with no look between two looks:
	// a steady rate pays for one look in this many requests.
	static constexpr unsigned max_skipped = 63;

	// How long to look after a busy wakeup: 0, or the window; after a
	// miss, only as long as a look may pay, which is all a steady rate
	// then spends on one.
	int64_t after_busy_wakeup()
	{
		if (window_us == 0)
			return 0;
		if (skip > 0) {
			skip--;
			return 0;
		}
		return skipped_after_miss && pays_within_us < window_us ? pays_within_us : window_us;
	}

	// What the look found, and after how long.
	void looked(bool found, int64_t after_us)
	{
		if (found && after_us <= pays_within_us) {
			skipped_after_miss /= 2;
			return;
		}
		skipped_after_miss = skipped_after_miss * 2 + 1;
		if (skipped_after_miss > max_skipped)
			skipped_after_miss = max_skipped;
		skip = skipped_after_miss;
	}

private:
	unsigned skip = 0;
	unsigned skipped_after_miss = 0;
};

#endif
