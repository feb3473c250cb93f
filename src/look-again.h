// SPDX-License-Identifier: ISC
// When a FastCGI process that has just worked looks again for more
// work before it sleeps, and for how long.
#ifndef FECHA_LOOK_AGAIN_H
#define FECHA_LOOK_AGAIN_H

#include <cstdint>

// Under load the server's next request comes within microseconds, but a
// process that sleeps for it waits to be woken on its CPU again, which
// on some virtual machines costs tens of them: looking again for a while
// instead gave 1.3 to 1.5 times the rate through nginx there.  At a
// steady moderate rate, though, the next request is further off than a
// wakeup costs, and a look only burns CPU (at 10,000 req/s, a look of
// 100 µs after every request kept a core busy).  So a process looks
// again only while looking pays.  A look that finds work within about
// what a wakeup costs won the difference; one that waits longer lost
// the time past it, and one that finds nothing all it spent.  While the
// looks have won more than they lost of late, every busy wakeup looks;
// a look that loses, when they have not, doubles the number of busy
// wakeups that follow with no look (up to max_skipped), and one that
// wins halves it: a burst of work after a pause brings the looks back at
// once, a steady rate with a late request now and then keeps them, and
// a steady moderate rate pays for one short look in max_skipped + 1
// requests.
class look_again {
public:
	// The longest look, in microseconds, set by the build (0: never).
	static constexpr int64_t window_us = FECHA_LOOK_AGAIN_US;
	// About what a wakeup costs: a look that waits longer for its work
	// has spent more than it saved.  Saturated through nginx, 81 % of
	// the looks found work within 25 µs and 93 % within 40; paced at
	// 10,000 req/s, most found it only after 80 µs.  At 25, the late
	// tail under a loaded machine turned the balance and cost a fifth
	// to a half of the rate the looks win; 40 keeps it, and still loses
	// at every paced rate up to 10,000 req/s.
	static constexpr int64_t pays_within_us = 40;
	// What the looks won, less what they lost, is kept within this of
	// 0 either way: a long run of wins covers one look that finds
	// nothing but not two, and a long pause is forgotten within a few
	// looks that win.
	static constexpr int64_t balance_most_us = window_us;
	// At most this many busy wakeups with no look between two looks.
	static constexpr unsigned max_skipped = 63;

	// How long to look after a busy wakeup: 0, or the window; while the
	// looks lose, only as long as a look may pay.
	int64_t after_busy_wakeup()
	{
		if (window_us == 0)
			return 0;
		if (skip > 0) {
			skip--;
			return 0;
		}
		return balance_us < 0 && pays_within_us < window_us ? pays_within_us : window_us;
	}

	// What the look found, and after how long.
	void looked(bool found, int64_t after_us)
	{
		const int64_t won = (found ? pays_within_us : 0) - after_us;
		balance_us += won;
		if (balance_us > balance_most_us)
			balance_us = balance_most_us;
		if (balance_us < -balance_most_us)
			balance_us = -balance_most_us;
		if (won >= 0 || balance_us >= 0) {
			skipped /= 2;
			return;
		}
		skipped = skipped * 2 + 1;
		if (skipped > max_skipped)
			skipped = max_skipped;
		skip = skipped;
	}

private:
	unsigned skip = 0;     // busy wakeups left with no look
	unsigned skipped = 0;  // how many the last look that lost left
	int64_t balance_us = 0;
};

#endif
