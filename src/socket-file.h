// SPDX-License-Identifier: ISC
// A Unix socket's file: bound under a name of its own beside its path,
// put at the path only once the socket listens, so that the path never
// leads to a socket that refuses, and removed at the end only if it is
// still this socket's.

#ifndef FECHA_SOCKET_FILE_H
#define FECHA_SOCKET_FILE_H

#include <string>

#include <sys/types.h>

#include "address.h"

class socket_file {
public:
	// The name beside PATH that its socket is bound under first: PATH.PID,
	// or, for a path too near a Unix socket's limit for that, DIR/.PID.
	// False if neither fits.
	static bool own_name(const std::string &path, socket_address &own);

	// Binds the Unix stream socket FD under its own name beside PATH,
	// with MODE, and makes it listen with BACKLOG.  False with errno set.
	bool bind_beside(int fd, const std::string &path, mode_t mode, int backlog);
	// Renames it over PATH, whatever socket is there.
	bool replace();
	// Links it at PATH unless a socket that listens is there (the file
	// of one closed is replaced).  False with errno set, EADDRINUSE for
	// a socket that listens.
	bool place_if_free();
	// Removes PATH if it still leads to this socket, and the socket's
	// own name if it is left.  What replaced it is another's.
	void remove();

private:
	bool give_up();

	std::string path, own;
	dev_t device = 0;
	ino_t inode = 0;
	bool placed = false;
};

#endif
