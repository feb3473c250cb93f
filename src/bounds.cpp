// SPDX-License-Identifier: ISC
// The settings of the loop's bounds.

#include "bounds.h"

#include <cerrno>
#include <cstdlib>

using namespace std;

namespace bounds {

size_t memory_budget(const char *text, string &problem)
{
	if (!text)
		return memory_default_mib << 20;
	char *end = nullptr;
	errno = 0;
	const unsigned long long mib = strtoull(text, &end, 10);
	// The first character must be a digit because strtoull skips spaces and accepts a minus sign;
	// this also refuses empty text. *end refuses a tail, as in 32M, and errno an overflow.
	if (*text < '0' || *text > '9' || *end || errno || mib < memory_least_mib || mib > memory_most_mib) {
		problem = string("\"") + text + "\" is not a number of MiB from " + to_string(memory_least_mib) + " to "
		    + to_string(memory_most_mib);
		return 0;
	}
	return size_t(mib) << 20;
}

} // namespace bounds
