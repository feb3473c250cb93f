// SPDX-License-Identifier: ISC
// The clock that bounds and waits are measured on: one that no setting
// of the date moves.
#ifndef FECHA_MONOTONIC_H
#define FECHA_MONOTONIC_H

#include <cstdint>

#ifdef _WIN32
#include <windows.h>

// Milliseconds since the start, all that the Windows loops' bounds and
// waits need.
inline std::int64_t monotonic_ms()
{
	return std::int64_t(GetTickCount64());
}
#else
#include <ctime>

inline std::int64_t monotonic_us()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return std::int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

inline std::int64_t monotonic_ms()
{
	return monotonic_us() / 1000;
}
#endif

#endif
