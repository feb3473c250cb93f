// SPDX-License-Identifier: ISC
// The look-again's decisions on a clock of this test's own: a process
// that works each request for a fixed time, sleeps when its look finds
// nothing and is woken some time after the next request comes, fed
// requests at a steady rate, back to back, or both in turn.  Its speed
// is no concern here; what it decides is.
#include "look-again.h"

#include <cstdio>
#include <initializer_list>

namespace {

// What a paced request costs fecha to answer, and how long a sleeping
// process takes to be woken, on the machine of doc/performance.md.
constexpr int64_t work_us = 18;
constexpr int64_t wakeup_us = 30;

struct totals {
	long wakeups = 0;   // busy wakeups, after each of which a look may come
	long looks = 0;
	long found = 0;     // looks that found work
	int64_t worked_us = 0;
	int64_t looked_us = 0;
};

// A process and its clock.
struct process {
	look_again looks;
	int64_t now = 0;
	totals seen;

	// Serves COUNT requests, the next one coming GAP_US after the one
	// before (0: already waiting when a request is done).
	void serve(long count, int64_t gap_us)
	{
		int64_t next = now;
		for (long i = 0; i < count; i++) {
			if (next > now)
				now = next + wakeup_us; // asleep, then woken
			now += work_us;
			seen.worked_us += work_us;
			seen.wakeups++;
			next += gap_us;
			const int64_t look_us = looks.after_busy_wakeup(work_us);
			if (look_us == 0)
				continue;
			seen.looks++;
			// Each look polls at least once, for about a microsecond.
			const int64_t found_after = next > now ? next - now : 1;
			const bool found = found_after <= look_us;
			const int64_t spent = found ? found_after : look_us;
			now += spent;
			seen.looked_us += spent;
			seen.found += found;
			looks.looked(found, spent);
		}
	}
};

int failures = 0;

void check(bool holds, const char *what, long rate, const totals &t)
{
	if (holds)
		return;
	failures++;
	char pace[32] = "back to back";
	if (rate)
		snprintf(pace, sizeof pace, "at %ld req/s", rate);
	fprintf(stderr, "look-again: %s, %s: %ld wakeups, %ld looks (%ld found work), "
	    "%lld µs worked, %lld µs looked\n", pace, what, t.wakeups, t.looks, t.found,
	    (long long)t.worked_us, (long long)t.looked_us);
}

// However the requests come, the looks spend at most a fifth of the
// time worked and what the sleeps they saved would have cost, and one
// window before anything was earned.
bool within_budget(const totals &t)
{
	return t.looked_us <= t.worked_us / look_again::worked_per_look_us
	    + t.found * look_again::sleep_saved_us + look_again::window_us;
}

} // namespace

int main()
{
	const long rates[] = {100, 1000, 5000, 10000, 20000, 25000, 40000};
	if (look_again::window_us == 0) {
		// The build that sleeps at once never looks.
		process p;
		p.serve(10000, 0);
		check(p.seen.looks == 0, "the build with no look-again looked", 0, p.seen);
		return failures ? 1 : 0;
	}
	for (const long rate : rates) {
		process p;
		p.serve(20000, 1000000 / rate);
		check(within_budget(p.seen), "the looks spent more than the work paid for", rate, p.seen);
	}
	// Far apart, where a look finds nothing: at most one look in
	// max_skipped + 1 wakeups, once the first few have lost.
	for (const long rate : {100L, 1000L, 5000L}) {
		process p;
		p.serve(20000, 1000000 / rate);
		check(p.seen.found == 0 && p.seen.looks <= 20000 / (look_again::max_skipped + 1) + 7,
		    "looks that found nothing went on", rate, p.seen);
	}
	// Back to back, every look finds work at once: after the first,
	// every wakeup looks.
	process saturated;
	saturated.serve(20000, 0);
	check(saturated.seen.looks >= 20000 - 1 && saturated.seen.found == saturated.seen.looks,
	    "not every wakeup looked", 0, saturated.seen);
	check(within_budget(saturated.seen), "the looks spent more than the work paid for", 0,
	    saturated.seen);
	// A burst after a steady moderate rate: the looks are back within
	// max_skipped + 1 wakeups, and then look at every one.
	process burst;
	burst.serve(10000, 1000);
	const totals before = burst.seen;
	burst.serve(1000, 0);
	const long looks = burst.seen.looks - before.looks;
	check(looks >= 1000 - long(look_again::max_skipped) - 1, "a burst after a pause did not bring the looks back",
	    0, burst.seen);
	return failures ? 1 : 0;
}
