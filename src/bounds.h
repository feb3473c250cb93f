// SPDX-License-Identifier: ISC
/*
 * The bounds of a FastCGI server loop, whatever it waits with (epoll, or
 * a Windows pipe's overlapped reads): how long a connection may idle,
 * how long a stop may take, how often the bounds are looked at, and how
 * much memory the connections may hold.  What one connection's protocol
 * allows (a record's stall, a request's length, its output) is in
 * fastcgi-protocol.h.
 */

#ifndef FECHA_BOUNDS_H
#define FECHA_BOUNDS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "fastcgi-protocol.h"

namespace bounds {

// Between requests, a kept connection may wait this long, longer than
// nginx's keepalive_timeout (60 s) and HAProxy's idle pool, so that the
// server is the one that closes it.
constexpr std::int64_t idle_ms = 300000;
// After a signal to stop, the connections already made have this long
// to be answered.
constexpr std::int64_t drain_ms = 10000;
// On stop, a kept connection between requests is closed once nothing
// has come on it for this long: a client that just had an answer sends
// its next request sooner, which is answered first.
constexpr std::int64_t drain_quiet_ms = 200;
// How often the bounds are looked at, and what could not be done tried
// again: the bounds are seconds.
constexpr int tick_ms = 250;
// What one read takes.  A connection holds at most this much input the
// protocol has not taken (its output was full), beside its output.
constexpr std::size_t read_size = 16384;

// The memory every connection together may hold, by default: fecha
// itself takes about 2 MiB, and the kernel's side of its sockets is
// charged beside it, so that 32 MiB fits the 64 MiB the shipped
// container limits give.  FECHA_MEMORY_MIB sets another.
constexpr std::size_t memory_default_mib = 32;
// What FECHA_MEMORY_MIB may say: one connection's most needs 1 MiB,
// and the budget in bytes fits a 32-bit size_t (4,095 MiB is 1.6
// million connections at rest, more than any descriptor limit gives).
constexpr std::size_t memory_least_mib = 1, memory_most_mib = 4095;
// What a connection costs at rest, counted against the memory budget:
// its state here, its descriptor, and the kernel's side of its socket
// (a Unix socket's measured 2 KiB, three quarters of it the kernel's;
// TCP's is larger), so that the budget bounds their number too: 32 MiB
// is 13,107 connections.
constexpr std::size_t connection_rest = 2560;
// The most one read can add to what a connection holds: the read kept
// unread, and an output string grown past its budget (a string doubles
// its room as it grows).  A read is taken only while the budget has
// room for this.
constexpr std::size_t read_most = read_size + 2 * (fastcgi::output_budget + fastcgi::answer_most);

// FECHA_MEMORY_MIB's TEXT (unset: null), read once at start: the budget
// in bytes, or 0 with PROBLEM said.
std::size_t memory_budget(const char *text, std::string &problem);

} // namespace bounds

#endif
