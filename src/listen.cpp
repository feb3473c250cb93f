// SPDX-License-Identifier: ISC
/*
 * The listening socket, from wherever it is handed over.  Whichever way
 * it comes, it ends up on descriptor 0, as lighttpd, spawn-fcgi and
 * systemd's StandardInput=socket pass it, so that the server loop knows
 * one socket only.
 *
 * Every setting is read and checked first, and only then is a socket
 * touched: a fecha that would stop at a wrong setting must not have
 * asked the running one for its socket, or renamed its own over the
 * running one's path.
 *
 * A TCP socket fecha binds itself is offered to the next fecha started
 * on the same address (handover.cpp), which then shares the very socket.
 * Where no fecha offers one, it takes SO_REUSEPORT, so that a new process
 * can bind the same address while the old one still serves, or is
 * stopped: the kernel spreads new connections over both until the old
 * one closes its socket.  A Unix socket cannot be shared so; the new
 * process binds a name of its own beside it and renames it over the
 * path, which from then on leads to the new socket while the old one
 * drains what it was given.
 */

#include "listen.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "handover.h"
#include "say.h"
#include "socket-file.h"

using namespace std;

namespace {

// systemd's first passed descriptor (SD_LISTEN_FDS_START).
constexpr int first_passed_fd = 3;
// Descriptors fecha makes for itself once it has a socket bound to
// FECHA_LISTEN, at most at once: the loop's epoll and the eventfd a
// stop wakes it by, and for a TCP address the handover's too (the line
// to the fecha it was taken from, the offer's epoll, the socket's copy,
// the offer and an ask).  Without them it would have taken the address
// from the fecha that serves it and then failed, or served no one.
constexpr int loop_descriptors = 2;
constexpr int handover_descriptors = 5;

bool bound_here = false;   // a TCP socket this fecha bound or was handed
socket_file unix_file;     // a Unix socket's path this fecha made

bool fail(const string &what)
{
	say(what);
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

// Descriptors 0 to 2 closed at start are opened on /dev/null, as
// daemons do: a socket made now would otherwise take one of them, when
// 0 is the listener to the loop and 2 its log.
bool standard_descriptors_open()
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
			continue;
		// The lowest descriptor free, the ones below being open.
		const int null = open("/dev/null", O_RDWR);
		if (null != fd)
			return fail(string("cannot open /dev/null in place of a closed standard descriptor: ") +
			    (null < 0 ? strerror(errno) : "another descriptor came"));
	}
	return true;
}

// Whether the descriptors fecha needs to serve on ADDRESS are free, not
// only under the limit but past those a careless parent left open:
// they are taken and given back before the socket is touched.
bool room_to_serve(const socket_address &address)
{
	const int needed = loop_descriptors + (address.family() == AF_UNIX ? 0 : handover_descriptors);
	int held[loop_descriptors + handover_descriptors];
	int got = 0;
	while (got < needed && (held[got] = fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0)
		got++;
	for (int i = 0; i < got; i++)
		close(held[i]);
	if (got == needed)
		return true;
	rlimit limit;
	const string most = getrlimit(RLIMIT_NOFILE, &limit) != 0 ? "unknown" :
	    limit.rlim_cur == RLIM_INFINITY ? "unlimited" : to_string(limit.rlim_cur);
	return fail("FECHA_LISTEN: too few descriptors free to serve on " + describe(address) + ": " + to_string(needed) +
	    " are needed besides those open, and the limit (RLIMIT_NOFILE) is " + most);
}

void say_listening(const string &where, const string &how)
{
	say_line("fecha " FECHA_VERSION ": listening on " + where + how + " (pid " + to_string(getpid()) + ")");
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
	return listener::found;
}

// FECHA_LISTEN_MODE: an octal mode, the permission bits alone.
bool read_mode(const char *text, mode_t &mode)
{
	const string s = text;
	if (s.empty() || s.size() > 4 || s.find_first_not_of("01234567") != string::npos)
		return false;
	const unsigned long n = strtoul(s.c_str(), nullptr, 8);
	if (n > 0777)
		return false;
	mode = mode_t(n);
	return true;
}

listener addressed(listen_settings &settings)
{
	const char *text = getenv("FECHA_LISTEN");
	if (!text)
		return listener::none;
	string problem;
	if (!parse_address(text, settings.address, problem))
		return refuse("FECHA_LISTEN: " + problem);
	const char *mode = getenv("FECHA_LISTEN_MODE");
	if (mode && !read_mode(mode, settings.mode))
		return refuse("FECHA_LISTEN_MODE: '" + string(mode) + "' is no mode: give the octal mode of "
		    "FECHA_LISTEN's Unix socket, such as 0660, at most 0777");
	if (settings.address.family() == AF_UNIX) {
		const string path = describe(settings.address);
		struct stat there;
		socket_address own;
		if (lstat(path.c_str(), &there) == 0 && !S_ISSOCK(there.st_mode))
			return refuse("FECHA_LISTEN: " + path + " exists and is no socket");
		if (!socket_file::own_name(path, own))
			return refuse("FECHA_LISTEN: cannot listen on " + path + ": the name it is bound under first, beside "
			    "it in its directory, is longer than a Unix socket's path may be (" +
			    to_string(sizeof sockaddr_un::sun_path - 1) + " bytes)");
	}
	return listener::found;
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

// A Unix socket at its path, bound under a name of its own with its
// mode and renamed over the path once it listens, so that the path
// never lacks a listener.
bool bind_unix(int fd, const listen_settings &settings)
{
	if (!unix_file.bind_beside(fd, describe(settings.address), settings.mode, SOMAXCONN) || !unix_file.replace())
		return fail("FECHA_LISTEN: cannot listen on " + describe(settings.address) + ": " + strerror(errno));
	return true;
}

bool bound(const listen_settings &settings)
{
	const socket_address &address = settings.address;
	const string where = describe(address);
	if (address.family() != AF_UNIX) {
		int from_pid = 0;
		const int given = listener_handover.take(address, from_pid);
		if (given >= 0) {
			if (!onto_standard_input(given))
				return false;
			bound_here = true;
			listener_handover.offer(address);
			say_listening(where, ", taken over from pid " + to_string(from_pid));
			return true;
		}
	}
	const int fd = socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return fail(string("FECHA_LISTEN: socket: ") + strerror(errno));
	const bool ok = address.family() == AF_UNIX ? bind_unix(fd, settings) : bind_inet(fd, address);
	if (!ok || !onto_standard_input(fd))
		return false;
	bound_here = address.family() != AF_UNIX;
	if (bound_here)
		listener_handover.offer(address);
	// A Unix socket's own name is the one it was bound under.
	say_listening(where, "");
	return true;
}

} // namespace

listener find_listener(listen_settings &settings)
{
	listener found = activated();
	if (found != listener::none) {
		settings.source = listen_settings::from::activation;
		return found;
	}
	found = addressed(settings);
	if (found != listener::none) {
		settings.source = listen_settings::from::address;
		return found;
	}
	settings.source = listen_settings::from::standard_input;
	return is_listening(0) ? listener::found : listener::none;
}

bool take_listener(const listen_settings &settings)
{
	if (!standard_descriptors_open())
		return false;
	switch (settings.source) {
	case listen_settings::from::activation:
		if (!onto_standard_input(first_passed_fd))
			return false;
		say_listening(describe(bound_address(0)), ", passed by socket activation");
		return true;
	case listen_settings::from::address:
		return room_to_serve(settings.address) && bound(settings);
	case listen_settings::from::standard_input:
		return true;
	}
	return false;
}

void stop_queueing()
{
	listener_handover.withdraw();
	// New connections find no path rather than a socket about to
	// close; those already queued are accepted.
	unix_file.remove();
	// A backlog of none, for a socket of its own that others share an
	// address with: a connection the kernel sends here from now on is
	// made by SYN cookie, which any socket of the group takes once this
	// one is closed, or is left for the client to send again to the
	// socket that remains.  What already waits is accepted.  A socket
	// handed over or taken is another fecha's too, which may still
	// serve it, and keeps its backlog.
	if (bound_here && !listener_handover.shared())
		listen(0, 0);
}
