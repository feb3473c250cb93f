// SPDX-License-Identifier: ISC
/*
 * The listening socket, from wherever it is handed over.  Whichever way
 * it comes, it ends up on descriptor 0, as lighttpd, spawn-fcgi and
 * systemd's StandardInput=socket pass it, so that the server loop knows
 * one socket only.
 *
 * A TCP socket fecha binds itself is offered to the next fecha started
 * on the same address (handover.cpp), which then shares the very socket.
 * Where no fecha offers one, it takes SO_REUSEPORT, so that a new process
 * can bind the same address while the old one still serves, or is
 * stopped: the kernel spreads new connections over both until the old
 * one closes its socket.  A Unix socket cannot be shared so; the new process binds a
 * name of its own beside it and renames it over the path, which from
 * then on leads to the new socket while the old one drains what it was
 * given.
 */

#include "listen.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "address.h"
#include "handover.h"

using namespace std;

namespace {

// systemd's first passed descriptor (SD_LISTEN_FDS_START).
constexpr int first_passed_fd = 3;

bool bound_here = false;

bool fail(const string &what)
{
	cerr << "fecha: " << what << endl;
	return false;
}

listener refuse(const string &what)
{
	fail(what);
	return listener::failed;
}

bool onto_standard_input(int fd)
{
	if (dup2(fd, 0) < 0)
		return fail(string("cannot move the listening socket to standard input: ") + strerror(errno));
	close(fd);
	return true;
}

// The address of the socket on standard input, for the log.
string listening_address()
{
	socket_address a;
	a.length = sizeof a.storage;
	if (getsockname(0, reinterpret_cast<sockaddr *>(&a.storage), &a.length) != 0)
		return "?";
	return describe(a);
}

void say_listening(const string &where, const string &how)
{
	cerr << "fecha " FECHA_VERSION ": listening on " << where << how
	     << " (pid " << getpid() << ")" << endl;
}

// sd_listen_fds(3)'s protocol: LISTEN_PID names the process the
// descriptors are for, LISTEN_FDS how many there are from descriptor 3.
// The variables are removed, as sd_listen_fds does, so that they are
// not taken again for a process they were not meant for.
listener activated()
{
	const char *for_pid = getenv("LISTEN_PID");
	const char *count = getenv("LISTEN_FDS");
	if (!for_pid || !count)
		return listener::none;
	const string pid = for_pid, fds = count;
	unsetenv("LISTEN_PID");
	unsetenv("LISTEN_FDS");
	unsetenv("LISTEN_FDNAMES");
	if (pid != to_string(getpid()))
		return listener::none;
	if (fds == "0")
		return listener::none;
	if (fds != "1")
		return refuse("LISTEN_FDS: '" + fds + "': socket activation passes fecha one listening socket, "
		    "not more");
	if (!is_listening(first_passed_fd)) {
		// A launcher that moved the socket to standard input, as
		// sh -c 'exec fecha <&3 3<&-' does under an activator, leaves
		// the variables as they were: the socket is then there.
		if (is_listening(0))
			return listener::none;
		return refuse("LISTEN_FDS: descriptor 3 is no listening socket");
	}
	if (!onto_standard_input(first_passed_fd))
		return listener::failed;
	say_listening(listening_address(), ", passed by socket activation");
	return listener::ready;
}

// The name, beside PATH in its directory, that a Unix socket is bound
// under before it is renamed over PATH: PATH.PID, or, for a path too
// near a Unix socket's limit for that, DIR/.PID.  False if neither fits.
bool own_name(const string &path, string &name, socket_address &own)
{
	const string pid = to_string(getpid());
	const string directory = path.substr(0, path.rfind('/') + 1);
	string problem;
	for (const string &candidate : {path + "." + pid, directory + "." + pid}) {
		name = candidate;
		if (parse_address(name.c_str(), own, problem))
			return true;
	}
	return false;
}

// A Unix socket at PATH, bound under a name of its own and renamed over
// PATH once it listens, so that the path never lacks a listener.
bool bind_unix(int fd, const socket_address &address)
{
	const string path = describe(address);
	struct stat there;
	if (lstat(path.c_str(), &there) == 0 && !S_ISSOCK(there.st_mode))
		return fail("FECHA_LISTEN: " + path + " exists and is no socket");
	socket_address own;
	string own_path;
	if (!own_name(path, own_path, own))
		return fail("FECHA_LISTEN: cannot listen on " + path + ": the name it is bound under first, beside it in its "
		    "directory, is longer than a Unix socket's path may be (" + to_string(sizeof sockaddr_un::sun_path - 1) +
		    " bytes)");
	// What a fecha of this pid left there, never another file.
	if (lstat(own_path.c_str(), &there) == 0 && S_ISSOCK(there.st_mode))
		unlink(own_path.c_str());
	if (bind(fd, own.get(), own.length) != 0)
		return fail("FECHA_LISTEN: cannot listen on " + path + ": " + strerror(errno));
	if (listen(fd, SOMAXCONN) != 0 || rename(own_path.c_str(), path.c_str()) != 0) {
		const int e = errno;
		unlink(own_path.c_str());
		return fail("FECHA_LISTEN: cannot listen on " + path + ": " + strerror(e));
	}
	return true;
}

bool bind_inet(int fd, const socket_address &address)
{
	const int si = 1, no = 0;
	// Another fecha may hold the address until it has stopped: both
	// listen at once meanwhile.  An address in TIME_WAIT is free.
	if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si) != 0 ||
	    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &si, sizeof si) != 0)
		return fail(string("FECHA_LISTEN: cannot share the address: ") + strerror(errno));
	// [::] takes IPv4 clients too, whatever the system's default.
	if (address.family() == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no) != 0)
		return fail(string("FECHA_LISTEN: cannot take IPv4 on an IPv6 socket: ") + strerror(errno));
	if (bind(fd, address.get(), address.length) != 0 || listen(fd, SOMAXCONN) != 0)
		return fail("FECHA_LISTEN: cannot listen on " + describe(address) + ": " + strerror(errno));
	return true;
}

listener bound()
{
	const char *text = getenv("FECHA_LISTEN");
	if (!text)
		return listener::none;
	socket_address address;
	string problem;
	if (!parse_address(text, address, problem))
		return refuse("FECHA_LISTEN: " + problem);
	if (address.family() != AF_UNIX) {
		int from_pid = 0;
		const int given = taken_over(address, from_pid);
		if (given >= 0) {
			if (!onto_standard_input(given))
				return listener::failed;
			bound_here = true;
			offer(address);
			say_listening(describe(address), ", taken over from pid " + to_string(from_pid));
			return listener::ready;
		}
	}
	const int fd = socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return refuse(string("FECHA_LISTEN: socket: ") + strerror(errno));
	const bool ok = address.family() == AF_UNIX ? bind_unix(fd, address) : bind_inet(fd, address);
	if (!ok || !onto_standard_input(fd))
		return listener::failed;
	bound_here = address.family() != AF_UNIX;
	if (bound_here)
		offer(address);
	// A Unix socket's own name is the one it was bound under.
	say_listening(describe(address), "");
	return listener::ready;
}

} // namespace

bool is_listening(int fd)
{
	// Only a listening socket means FastCGI: not a connected or reset
	// one, which some hosts leave as a CGI program's standard input.
	int listening = 0;
	socklen_t length = sizeof listening;
	return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening;
}

listener take_listener()
{
	listener found = activated();
	if (found == listener::none)
		found = bound();
	if (found == listener::none && is_listening(0))
		found = listener::ready;
	return found;
}

void stop_queueing()
{
	withdraw_offer();
	// A backlog of none, for a socket of its own that others share an
	// address with: a connection the kernel sends here from now on is
	// made by SYN cookie, which any socket of the group takes once this
	// one is closed, or is left for the client to send again to the
	// socket that remains.  What already waits is accepted.  A socket
	// handed over or taken is another fecha's too, which may still
	// serve it, and keeps its backlog.
	if (bound_here && !shared_by_handover())
		listen(0, 0);
}
