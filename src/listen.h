// SPDX-License-Identifier: ISC
// Where a FastCGI fecha's listening socket comes from.

#ifndef FECHA_LISTEN_H
#define FECHA_LISTEN_H

#include <sys/types.h>

#include "address.h"

enum class listener {
	none,   // no socket: a CGI run
	found,  // a socket is to be had where the settings say
	failed, // a setting is wrong; said on standard error
};

// Where the socket is to come from, read and checked before any socket
// is touched: a fecha that would fail at its start never takes a socket
// from the fecha that serves it.
struct listen_settings {
	enum class from { activation, address, standard_input } source = from::standard_input;
	socket_address address; // FECHA_LISTEN's
	mode_t mode = 0660;     // FECHA_LISTEN_MODE: a Unix socket's, for the server and its group
};

// Looks for the listening socket in systemd's socket activation
// (LISTEN_PID, LISTEN_FDS), in FECHA_LISTEN, which names an address to
// bind, with FECHA_LISTEN_MODE, or on standard input, in that order.
// Nothing comes from the command line: a CGI run's arguments are a
// query string's words.
listener find_listener(listen_settings &settings);

// Takes the socket SETTINGS found and puts it on standard input, where
// the server loop accepts, and says so in one line.  False, said, if
// it cannot be had.
bool take_listener(const listen_settings &settings);

// Before the last connections are taken from the backlog at a stop:
// the socket is offered no more, a Unix socket's path fecha made leads
// to it no more, and a socket fecha bound itself, shared by
// SO_REUSEPORT with the process that replaces it, takes no more than
// it can hand over.
void stop_queueing();

#endif
