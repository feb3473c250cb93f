// SPDX-License-Identifier: ISC
/*
 * Two processes bound to one address by SO_REUSEPORT have two sockets,
 * and the kernel resets what is queued on one when it closes: a
 * connection it sent there between the last accept and the close is
 * lost.  One socket that both hold loses nothing, as a socket that
 * systemd keeps loses nothing.  So a fecha that binds FECHA_LISTEN's
 * TCP address offers its socket on an abstract Unix socket named after
 * that address, and a new fecha started on the same address asks there
 * first: it gets the very socket, both accept from it until the old one
 * stops, and the old one's stop closes nothing but its own descriptor.
 *
 * Abstract names belong to the network namespace and have no file
 * modes: each side checks that the other runs as the same user, who
 * could take the socket from the process anyway.  The received socket
 * must listen on the address asked for.
 */

#include "handover.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace std;

namespace {

// A fecha that serves hands the socket over at once; one that is
// stopped or stalled never does, and the new one binds beside it.
constexpr int answer_s = 2;

int offered = -1;           // the abstract socket the offer is made on
int offered_listener = -1;  // the listening socket, apart from descriptor 0
bool given = false;

// The abstract name of ADDRESS's offer, in NAME; its length.
socklen_t offer_name(const socket_address &address, sockaddr_un &name)
{
	const string text = "fecha-listen " + describe(address);
	name = {};
	name.sun_family = AF_UNIX;
	// The first byte NUL: abstract, no file.
	const size_t length = min(text.size(), sizeof name.sun_path - 1);
	memcpy(name.sun_path + 1, text.data(), length);
	return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + length);
}

// The peer of the Unix socket FD runs as this process's user: its pid.
bool same_user(int fd, int &pid)
{
	ucred peer = {};
	socklen_t length = sizeof peer;
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != geteuid())
		return false;
	pid = peer.pid;
	return true;
}

bool listens_on(int fd, const socket_address &address)
{
	int listening = 0;
	socklen_t length = sizeof listening;
	socket_address bound;
	bound.length = sizeof bound.storage;
	return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening &&
	       getsockname(fd, reinterpret_cast<sockaddr *>(&bound.storage), &bound.length) == 0 &&
	       describe(bound) == describe(address);
}

// The descriptor that came with one byte on FD, or -1.
int received(int fd)
{
	char byte;
	iovec data = {&byte, 1};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
	msghdr message = {};
	message.msg_iov = &data;
	message.msg_iovlen = 1;
	message.msg_control = control;
	message.msg_controllen = sizeof control;
	if (recvmsg(fd, &message, MSG_CMSG_CLOEXEC) != 1 || (message.msg_flags & MSG_CTRUNC))
		return -1;
	const cmsghdr *header = CMSG_FIRSTHDR(&message);
	if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
	    header->cmsg_len != CMSG_LEN(sizeof(int)))
		return -1;
	int passed;
	memcpy(&passed, CMSG_DATA(header), sizeof passed);
	return passed;
}

bool send_descriptor(int fd, int passed)
{
	char byte = 0;
	iovec data = {&byte, 1};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	msghdr message = {};
	message.msg_iov = &data;
	message.msg_iovlen = 1;
	message.msg_control = control;
	message.msg_controllen = sizeof control;
	cmsghdr *header = CMSG_FIRSTHDR(&message);
	header->cmsg_level = SOL_SOCKET;
	header->cmsg_type = SCM_RIGHTS;
	header->cmsg_len = CMSG_LEN(sizeof(int));
	memcpy(CMSG_DATA(header), &passed, sizeof passed);
	return sendmsg(fd, &message, MSG_NOSIGNAL) == 1;
}

} // namespace

int taken_over(const socket_address &address, int &from_pid)
{
	const int asking = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (asking < 0)
		return -1;
	sockaddr_un name;
	const socklen_t length = offer_name(address, name);
	const timeval bound = {answer_s, 0};
	int passed = -1;
	if (connect(asking, reinterpret_cast<const sockaddr *>(&name), length) == 0 &&
	    same_user(asking, from_pid) &&
	    setsockopt(asking, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0)
		passed = received(asking);
	close(asking);
	if (passed >= 0 && !listens_on(passed, address)) {
		close(passed);
		passed = -1;
	}
	return passed;
}

void offer(const socket_address &address)
{
	sockaddr_un name;
	const socklen_t length = offer_name(address, name);
	offered = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (offered < 0)
		return;
	offered_listener = fcntl(0, F_DUPFD_CLOEXEC, 3);
	if (offered_listener < 0 || bind(offered, reinterpret_cast<const sockaddr *>(&name), length) != 0 ||
	    listen(offered, 1) != 0)
		withdraw_offer();
}

int offer_socket()
{
	return offered;
}

void hand_over()
{
	const int asking = accept4(offered, nullptr, nullptr, SOCK_CLOEXEC);
	if (asking < 0)
		return;
	int pid = 0;
	if (!same_user(asking, pid)) {
		close(asking);
		return;
	}
	// The name is let go first, so that the new fecha can offer the
	// socket in its turn.
	const int listener = offered_listener;
	offered_listener = -1;
	withdraw_offer();
	given = send_descriptor(asking, listener);
	close(asking);
	close(listener);
	if (given)
		cerr << "fecha: handed the listening socket over to pid " << pid << endl;
}

bool handed_over()
{
	return given;
}

void withdraw_offer()
{
	if (offered >= 0)
		close(offered);
	if (offered_listener >= 0)
		close(offered_listener);
	offered = offered_listener = -1;
}
