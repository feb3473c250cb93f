// SPDX-License-Identifier: ISC
/*
 * Linked into a test-only fecha.exe: its clock is the instant in the
 * FIXED_CLOCK variable, in seconds since the epoch.  faketime does not
 * reach a program under Wine, so the link wraps the C runtime's _time64
 * import instead (--wrap of its __imp_ pointer, through which the
 * runtime's headers call it); the conversion and the date text are still
 * the real runtime's _localtime64 and asctime.  Without the variable the
 * clock cannot be read, as time() says: (time_t)-1.
 */

#include <cstdlib>
#include <ctime>

static __time64_t __cdecl fixed_time64(__time64_t *instant)
{
	const char *set = getenv("FIXED_CLOCK");
	const __time64_t now = set ? _strtoi64(set, nullptr, 10) : -1;
	if (instant)
		*instant = now;
	return now;
}

// The import's pointer that the program's calls go through, in place of
// the runtime's own.
extern "C" {
__time64_t(__cdecl *FIXED_CLOCK_IMPORT)(__time64_t *) = fixed_time64;
}
