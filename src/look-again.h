// SPDX-License-Identifier: ISC
// When a FastCGI process that has just worked looks again for more
// work before it sleeps, and for how long.
#ifndef FECHA_LOOK_AGAIN_H
#define FECHA_LOOK_AGAIN_H

#include <cstdint>

// Under load the server's next request comes within microseconds, but a
// process that sleeps for it waits to be woken on its CPU again, which
// on some virtual machines costs tens of them: looking again for a while
// instead gave 1.2 to 1.5 times the rate through nginx there, for less
// CPU per request.  But a look costs all the CPU it spends, whether it
// finds work or not: at 20,000 req/s a look found the next request
// after some 30 µs nearly every time, and cost 1.6 times the CPU of a
// process that sleeps at once.  So the looks are paid for: every
// microsecond worked earns them a fifth of one, and a look that finds
// work earns back part of the sleep it spared; a look lasts no longer
// than what they have earned (up to one window).  However the requests
// come, the looks then add at most a fifth to the CPU the work and the
// sleeps take.  And a look that finds nothing doubles the number of
// busy wakeups that follow with no look (up to max_skipped), and makes
// the looks short until one finds work again, which halves it: a steady
// moderate rate, whose next request is further off than a look lasts,
// pays for one short look in max_skipped + 1 wakeups, and a burst of
// work after a pause brings the looks back within a few.
class look_again {
public:
	// The longest look, in microseconds, set by the build (0: never).
	static constexpr int64_t window_us = FECHA_LOOK_AGAIN_US;
	// The looks spend at most one microsecond for this many worked.
	static constexpr int64_t worked_per_look_us = 5;
	// A look shorter than this would cost more in its system calls
	// (an epoll_wait and a sched_yield, about a microsecond) than the
	// chance it has of finding anything.
	static constexpr int64_t shortest_look_us = 2;
	// A look that finds work saves the sleep and the wakeup it would
	// otherwise have been, which cost the process 9 to 10 µs of CPU on
	// a virtual machine (a reply on a socket pair, read blocking against
	// read polling); half of that is given back to the looks.
	static constexpr int64_t sleep_saved_us = 5;
	// While the looks find nothing, one lasts at most this long:
	// saturated through nginx, most looks found work within 25 µs, and
	// at a steady moderate rate, where none does, one such look in
	// max_skipped + 1 wakeups costs well under a microsecond a request.
	static constexpr int64_t losing_look_us = 25;
	// At most this many busy wakeups with no look between two looks.
	static constexpr unsigned max_skipped = 63;

	// How long to look after a busy wakeup that took WORKED_US from the
	// wakeup to now: 0, or at most the window.
	int64_t after_busy_wakeup(int64_t worked_us)
	{
		if (window_us == 0)
			return 0;
		earn(worked_us > 0 ? worked_us : 0);
		if (skip > 0) {
			skip--;
			return 0;
		}
		int64_t most = earned / worked_per_look_us;
		if (skipped > 0 && most > losing_look_us)
			most = losing_look_us;
		return most < shortest_look_us ? 0 : most;
	}

	// What the look found, and after how long: all of that is spent,
	// found or not.
	void looked(bool found, int64_t after_us)
	{
		earn(((found ? sleep_saved_us : 0) - (after_us > 0 ? after_us : 0)) * worked_per_look_us);
		if (found) {
			skipped /= 2;
			return;
		}
		skipped = skipped * 2 + 1;
		if (skipped > max_skipped)
			skipped = max_skipped;
		skip = skipped;
	}

private:
	// What is earned is kept within a window's worth either way: a look
	// that overran its length (its process was not given the CPU back
	// at once) pays for it from what comes next, up to a window.
	void earn(int64_t us)
	{
		constexpr int64_t most = window_us * worked_per_look_us;
		earned += us;
		if (earned > most)
			earned = most;
		if (earned < -most)
			earned = -most;
	}

	unsigned skip = 0;    // busy wakeups left with no look
	unsigned skipped = 0; // how many the last look that found nothing left
	int64_t earned = 0;   // µs worked and not yet spent on looks, × worked_per_look_us
};

#endif
