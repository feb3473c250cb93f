// SPDX-License-Identifier: ISC
// How long a FastCGI fecha waits, on any platform: for a kept
// connection between requests, and for what it had begun when told to
// stop.  The bounds on a connection in a request are the protocol's
// (fastcgi-protocol.h).

#ifndef FECHA_BOUNDS_H
#define FECHA_BOUNDS_H

#include <cstdint>

// Between requests, a kept connection may wait this long, longer than
// nginx's keepalive_timeout (60 s) and HAProxy's idle pool, so that the
// server is the one that closes it.
constexpr std::int64_t idle_ms = 300000;
// After a signal to stop, the connections already made have this long
// to be answered.
constexpr std::int64_t drain_ms = 10000;
// How often the bounds are looked at while a request is in progress:
// the bounds are seconds.
constexpr int tick_ms = 250;

#endif
