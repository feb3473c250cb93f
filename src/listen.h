// SPDX-License-Identifier: ISC
// Where a FastCGI fecha's listening socket comes from.

#ifndef FECHA_LISTEN_H
#define FECHA_LISTEN_H

enum class listener {
	none,   // no socket: a CGI run
	ready,  // the listening socket is on standard input
	failed, // a socket was asked for and cannot be had; said on standard error
};

// Takes the listening socket from systemd's socket activation
// (LISTEN_PID, LISTEN_FDS), from FECHA_LISTEN, which names an address
// to bind, or from standard input, in that order, and puts it on
// standard input, where the server loop accepts.  Nothing comes from
// the command line: a CGI run's arguments are a query string's words.
listener take_listener();

// Whether FD is a socket that listens.
bool is_listening(int fd);

// Before the last connections are taken from the backlog at a stop:
// the socket is offered no more, and a socket fecha bound itself,
// shared by SO_REUSEPORT with the process that replaces it, takes no
// more than it can hand over.
void stop_queueing();

#endif
