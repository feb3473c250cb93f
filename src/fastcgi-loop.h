// SPDX-License-Identifier: ISC
// FastCGI: one process answering request after request.

#ifndef FECHA_FASTCGI_LOOP_H
#define FECHA_FASTCGI_LOOP_H

// Answers FastCGI requests on standard input until the socket closes or
// SIGTERM or SIGUSR1 comes; returns the exit status.
int serve_fastcgi();

#endif
