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
 * The one that handed it over keeps a line to the taker, and offers the
 * socket again once the taker lets it go (stopped first, a rollback).
 * One that finds the name taken (by a stalled fecha it bound beside)
 * tries again at the loop's ticks, so that some fecha that serves the
 * address always offers it.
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
#include <ctime>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "listen.h"
#include "monotonic.h"

using namespace std;

namespace {

// A fecha that serves hands the socket over at once; one that is
// stopped or stalled never does, and the new one binds beside it.
constexpr int answer_s = 2;
// Asks come one fecha at a time; a stalled fecha's queue holds two
// (the kernel takes one past the backlog), which then wait their bound
// and give up.
constexpr int offer_backlog = 1;
// What the offer's own epoll set says is ready.
constexpr uint32_t ask_event = 1, taker_event = 2;

socket_address offered_address;
bool wanted = false;        // offered, and no stop since
int events = -1;            // epoll: an ask, or the taker gone
int offered = -1;           // the abstract socket the offer is made on
bool offered_watched = false;
int offered_listener = -1;  // the listening socket, apart from descriptor 0
int taker = -1;             // a line to the fecha it was handed to, open while that one has it
int giver = -1;             // a line to the fecha it was taken from, open while this one has it
bool shared_socket = false; // handed over or taken: another fecha may hold it

// A receive on FD waits LEFT_MS at most; with none left, false (a
// timeout of zero would wait for ever).
bool wait_at_most(int fd, int64_t left_ms)
{
	if (left_ms <= 0)
		return false;
	const timeval bound = {time_t(left_ms / 1000), suseconds_t(left_ms % 1000 * 1000)};
	return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0;
}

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
	socket_address bound;
	bound.length = sizeof bound.storage;
	return is_listening(fd) &&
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

// Hands the socket to the first fecha that still asks.
void answer_asks()
{
	for (;;) {
		const int asking = accept4(offered, nullptr, nullptr, SOCK_CLOEXEC);
		if (asking < 0) {
			if (errno == EAGAIN)
				return;
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			// No descriptor for it (EMFILE): the ask waits in the
			// queue, and the offer is watched again at the next tick,
			// as the listener is, rather than wake every wait.
			if (epoll_ctl(events, EPOLL_CTL_DEL, offered, nullptr) != 0) {
				close(offered); // made anew at the next tick
				offered = -1;
			}
			offered_watched = false;
			return;
		}
		int pid = 0;
		char byte;
		// An ask that went away (its bound passed while this fecha
		// could not answer) is passed over, and the offer stands.
		if (!same_user(asking, pid) || recv(asking, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
			close(asking);
			continue;
		}
		// The name is let go first, so that the new fecha can offer
		// the socket in its turn.
		close(offered);
		offered = -1;
		offered_watched = false;
		epoll_event gone = {};
		gone.events = EPOLLIN | EPOLLRDHUP;
		gone.data.u32 = taker_event;
		if (!send_descriptor(asking, offered_listener)) {
			close(asking);
			offer_again();
			return;
		}
		shared_socket = true;
		if (epoll_ctl(events, EPOLL_CTL_ADD, asking, &gone) == 0) {
			taker = asking;
		} else {
			// Not told when the taker goes: offered again at once.
			close(asking);
			offer_again();
		}
		cerr << "fecha: handed the listening socket over to pid " << pid << endl;
		return;
	}
}

} // namespace

int taken_over(const socket_address &address, int &from_pid)
{
	const int asking = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (asking < 0)
		return -1;
	sockaddr_un name;
	const socklen_t length = offer_name(address, name);
	// The bound covers the connect too: a fecha stalled with its queue
	// full of asks that gave up takes no more, and a connect to it waits
	// as long as a send would.
	const int64_t deadline = monotonic_ms() + answer_s * 1000;
	const timeval bound = {answer_s, 0};
	int passed = -1;
	if (setsockopt(asking, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0 &&
	    connect(asking, reinterpret_cast<const sockaddr *>(&name), length) == 0 &&
	    same_user(asking, from_pid) && wait_at_most(asking, deadline - monotonic_ms()))
		passed = received(asking);
	if (passed >= 0 && listens_on(passed, address)) {
		// Kept open while this fecha has the socket: the one that
		// handed it over offers it again once this one lets it go.
		giver = asking;
		shared_socket = true;
		return passed;
	}
	if (passed >= 0)
		close(passed);
	close(asking);
	return -1;
}

void offer(const socket_address &address)
{
	offered_address = address;
	events = epoll_create1(EPOLL_CLOEXEC);
	offered_listener = events < 0 ? -1 : fcntl(0, F_DUPFD_CLOEXEC, 3);
	if (offered_listener < 0) {
		cerr << "fecha: cannot offer the listening socket to the next fecha: " << strerror(errno) << endl;
		withdraw_offer();
		return;
	}
	wanted = true;
	offer_again();
}

int offer_socket()
{
	return events;
}

bool offer_pending()
{
	return wanted && taker < 0 && !offered_watched;
}

void offer_again()
{
	if (!offer_pending())
		return;
	if (offered < 0) {
		// Where the name is taken (by a fecha stalled, or one that is
		// handed the socket and has not let it go yet), or no
		// descriptor is free, the loop tries again at its next tick.
		offered = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		if (offered < 0)
			return;
		sockaddr_un name;
		const socklen_t length = offer_name(offered_address, name);
		if (bind(offered, reinterpret_cast<const sockaddr *>(&name), length) != 0 ||
		    listen(offered, offer_backlog) != 0) {
			close(offered);
			offered = -1;
			return;
		}
	}
	epoll_event asked = {};
	asked.events = EPOLLIN;
	asked.data.u32 = ask_event;
	offered_watched = epoll_ctl(events, EPOLL_CTL_ADD, offered, &asked) == 0;
}

void hand_over()
{
	epoll_event ready[2];
	const int n = epoll_wait(events, ready, 2, 0);
	for (int i = 0; i < n; i++) {
		if (ready[i].data.u32 == taker_event) {
			// The fecha it went to has let it go (it never sends):
			// this one, still serving it, offers it again.
			close(taker);
			taker = -1;
			offer_again();
		} else if (offered_watched) {
			answer_asks();
		}
	}
}

bool shared_by_handover()
{
	return shared_socket;
}

void withdraw_offer()
{
	wanted = false;
	offered_watched = false;
	// The offer's name first, free for the fecha the line below tells.
	for (int *fd : {&offered, &offered_listener, &taker, &giver, &events}) {
		if (*fd >= 0)
			close(*fd);
		*fd = -1;
	}
}
