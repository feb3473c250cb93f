// SPDX-License-Identifier: ISC
// FastCGI: one process answering request after request.

#ifndef FECHA_FASTCGI_H
#define FECHA_FASTCGI_H

#include "fastcgi-access.h"

// Answers FastCGI requests on standard input, from the peers ALLOWED
// lists, until the socket closes or SIGTERM or SIGUSR1 comes; returns
// the exit status.
int serve_fastcgi(const access_list &allowed);

#endif
