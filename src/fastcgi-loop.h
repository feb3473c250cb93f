// SPDX-License-Identifier: ISC
// FastCGI: one process answering request after request.

#ifndef FECHA_FASTCGI_LOOP_H
#define FECHA_FASTCGI_LOOP_H

#include <cstddef>

#include "fastcgi-access.h"

// What the loop is told at start, read before any socket is touched.
struct fastcgi_settings {
	access_list allowed; // FCGI_WEB_SERVER_ADDRS: the peers that may connect
	size_t memory = 0;   // FECHA_MEMORY_MIB: the bytes every connection together may hold
};

// Reads them from the environment; false, said, for one it cannot read.
bool read_fastcgi_settings(fastcgi_settings &settings);

// Answers FastCGI requests on standard input until the socket closes or
// SIGTERM or SIGUSR1 comes; returns the exit status.
int serve_fastcgi(const fastcgi_settings &settings);

#endif
