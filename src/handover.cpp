// SPDX-License-Identifier: ISC
/*
 * Two processes bound to one address by SO_REUSEPORT have two sockets,
 * and the kernel resets what is queued on one when it closes: a
 * connection it sent there between the last accept and the close is
 * lost.  One socket that both hold loses nothing, as a socket that
 * systemd keeps loses nothing.  So a fecha that binds FECHA_LISTEN's
 * TCP address offers its very socket to the next fecha started on it:
 *
 *   the fecha that serves ADDRESS        a new fecha on ADDRESS
 *   ------------------------------       -----------------------------
 *   listens at DIR/ADDRESS (offered)
 *                                        connects to DIR/ADDRESS, and
 *                                        checks the other's user
 *   accepts, checks the other's user,
 *   removes DIR/ADDRESS, sends one byte
 *   with the socket (SCM_RIGHTS) ------> takes it if it listens on
 *   and watches the line (handed)        ADDRESS, and keeps the line
 *                                        open while it has the socket;
 *                                        offers it at DIR/ADDRESS
 *   <----------------------------------- closes the line at its stop
 *   offers it again (waiting, offered)
 *
 * Both then accept from the socket until the old one stops, and the old
 * one's stop closes nothing but its own descriptor; the new one stopped
 * first (a rollback) leaves the old one serving it, and offering it
 * again.  The new one waits answer_s for the whole exchange, and binds
 * the address beside the old one if it gets nothing in that time (the
 * old one is stopped or stalled).  Where the name is taken (by a
 * stalled fecha it bound beside), or no descriptor is free for an ask,
 * the offer waits and is tried again at the loop's ticks, so that some
 * fecha that serves the address always offers it.
 *
 * DIR, the handover's directory, is $XDG_RUNTIME_DIR/fecha, or
 * /run/fecha for root, or /tmp/fecha-UID: made with mode 0700 and used
 * only while it is a directory of this user's alone, so that no other
 * user can take the name first and turn the handover off, or answer in
 * its place.  One that is not is said once, and the socket is neither
 * asked for nor offered there; nor where the directory cannot be made.
 * Each side still checks the other's user (root passes every mode), and
 * the received socket must listen on the address asked for.
 */

#include "handover.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "monotonic.h"
#include "say.h"

using namespace std;

handover listener_handover;

namespace {

// A fecha that serves hands the socket over at once; one that is
// stopped or stalled never does, and the new one binds beside it.
constexpr int answer_s = 2;
// Asks come one fecha at a time; a stalled fecha's queue holds two
// (the kernel takes one past the backlog), which then wait their bound
// and give up.
constexpr int offer_backlog = 1;
// Descriptors one answer may bring before the kernel truncates it: one
// is asked for, and the rest, up to this, are seen and closed; past it
// the kernel passes these many and drops the others.
constexpr size_t passed_most = 4;

string handover_directory()
{
	const char *runtime = getenv("XDG_RUNTIME_DIR");
	if (runtime && runtime[0] == '/')
		return string(runtime) + "/fecha";
	if (geteuid() == 0)
		return "/run/fecha";
	return "/tmp/fecha-" + to_string(geteuid());
}

// A receive on FD waits LEFT_MS at most; with none left, false (a
// timeout of zero would wait for ever).
bool wait_at_most(int fd, int64_t left_ms)
{
	if (left_ms <= 0)
		return false;
	const timeval bound = {time_t(left_ms / 1000), suseconds_t(left_ms % 1000 * 1000)};
	return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0;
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

// The family too: a Unix socket bound to the relative path
// "127.0.0.1:9000" reads as that address.
bool listens_on(int fd, const socket_address &address)
{
	const socket_address bound = bound_address(fd);
	return is_listening(fd) && bound.family() == address.family() && describe(bound) == describe(address);
}

// The descriptor that came alone with one byte on FD, or -1.  Every
// other descriptor the kernel passed is closed, or it would stay open
// for the process's life.
int received(int fd)
{
	char byte;
	iovec data = {&byte, 1};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * passed_most)];
	msghdr message = {};
	message.msg_iov = &data;
	message.msg_iovlen = 1;
	message.msg_control = control;
	message.msg_controllen = sizeof control;
	const ssize_t got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
	if (got < 0)
		return -1;
	int passed = -1;
	size_t count = 0;
	for (cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
		if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
			continue;
		const size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		for (size_t i = 0; i < n; i++) {
			int d;
			memcpy(&d, CMSG_DATA(header) + i * sizeof d, sizeof d);
			if (count++ == 0)
				passed = d;
			else
				close(d);
		}
	}
	if (got == 1 && !(message.msg_flags & MSG_CTRUNC) && count == 1)
		return passed;
	if (passed >= 0)
		close(passed);
	return -1;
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

void close_and_forget(int &fd)
{
	if (fd >= 0)
		close(fd);
	fd = -1;
}

} // namespace

void handover::say_once(cause c, const string &why)
{
	if (said[size_t(c)])
		return;
	said[size_t(c)] = true;
	say("no handover of the listening socket on " + describe(address) + ": " + why);
}

// The offer's name in the handover's directory, made if need be; false,
// said once, if the directory is not this user's alone.
bool handover::directory_usable()
{
	const string directory = handover_directory();
	name = directory + "/" + describe(address);
	socket_address at;
	string problem;
	if (!parse_address(name.c_str(), at, problem) || !socket_file::own_name(name, at)) {
		say_once(cause::directory, name + " is longer than a Unix socket's path may be");
		return false;
	}
	// 0700 whatever the umask, which would otherwise leave a directory
	// this user cannot use, and that every later fecha finds.
	const mode_t umask_was = umask(0077);
	const int made = mkdir(directory.c_str(), 0700);
	umask(umask_was);
	if (made != 0 && errno != EEXIST) {
		// A container's read-only root, often without /tmp, has no
		// room for a handover, and no second fecha to hand over to.
		if (errno != EROFS && errno != ENOENT)
			say_once(cause::directory, "cannot make " + directory + ": " + strerror(errno));
		return false;
	}
	struct stat there;
	if (lstat(directory.c_str(), &there) != 0) {
		say_once(cause::directory, directory + ": " + strerror(errno));
		return false;
	}
	if (!S_ISDIR(there.st_mode) || there.st_uid != geteuid() || (there.st_mode & 077) != 0) {
		char mode[8];
		snprintf(mode, sizeof mode, "%04o", unsigned(there.st_mode & 07777));
		say_once(cause::directory, directory + (S_ISDIR(there.st_mode) ? "" : ", no directory,") + " is uid " +
		    to_string(there.st_uid) + "'s with mode " + mode + ", not this user's (uid " + to_string(geteuid()) +
		    ") alone");
		return false;
	}
	return true;
}

int handover::take(const socket_address &asked, int &from_pid)
{
	address = asked;
	socket_address at;
	string problem;
	if (!directory_usable() || !parse_address(name.c_str(), at, problem))
		return -1;
	const int asking = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (asking < 0)
		return -1;
	// The bound covers the connect too: a fecha stalled with its queue
	// full of asks that gave up takes no more, and a connect to it waits
	// as long as a send would.
	const int64_t deadline = monotonic_ms() + answer_s * 1000;
	const timeval bound = {answer_s, 0};
	int passed = -1;
	if (setsockopt(asking, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0 &&
	    connect(asking, at.get(), at.length) == 0 && same_user(asking, from_pid) &&
	    wait_at_most(asking, deadline - monotonic_ms()))
		passed = received(asking);
	if (passed >= 0 && listens_on(passed, asked)) {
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

void handover::offer(const socket_address &offered_address)
{
	address = offered_address;
	events = epoll_create1(EPOLL_CLOEXEC);
	listener = events < 0 ? -1 : fcntl(0, F_DUPFD_CLOEXEC, 3);
	if (listener < 0) {
		say(string("cannot offer the listening socket to the next fecha: ") + strerror(errno));
		close_and_forget(events);
		return;
	}
	if (!directory_usable()) {
		close_and_forget(listener);
		close_and_forget(events);
		return;
	}
	state = offer_state::waiting;
	try_again();
}

void handover::try_again()
{
	if (state != offer_state::waiting)
		return;
	if (offered < 0) {
		// Where the name is taken (by a fecha stalled, or one that is
		// handed the socket and has not let it go yet), or no
		// descriptor is free, the loop tries again at its next tick.
		offered = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		if (offered < 0)
			return;
		if (!offered_file.bind_beside(offered, name, 0600, offer_backlog) || !offered_file.place_if_free()) {
			if (errno != EADDRINUSE && errno != EMFILE && errno != ENFILE)
				say_once(cause::name, "cannot offer it at " + name + ": " + strerror(errno));
			close_and_forget(offered);
			return;
		}
	}
	epoll_event asked = {};
	asked.events = EPOLLIN;
	if (epoll_ctl(events, EPOLL_CTL_ADD, offered, &asked) == 0)
		state = offer_state::offered;
}

void handover::ready()
{
	switch (state) {
	case offer_state::offered:
		answer_asks();
		break;
	case offer_state::handed:
		// The fecha it went to has let it go (it never sends): this
		// one, still serving it, offers it again.
		close_and_forget(taker);
		state = offer_state::waiting;
		try_again();
		break;
	case offer_state::none:
	case offer_state::waiting:
		break;
	}
}

// Hands the socket to the first fecha that still asks.
void handover::answer_asks()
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
			if (epoll_ctl(events, EPOLL_CTL_DEL, offered, nullptr) != 0)
				let_name_go(); // made anew at the next tick
			state = offer_state::waiting;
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
		hand_to(asking, pid);
		return;
	}
}

void handover::hand_to(int asking, int pid)
{
	// The name is let go first, so that the new fecha can offer the
	// socket in its turn.
	let_name_go();
	state = offer_state::waiting;
	if (!send_descriptor(asking, listener)) {
		close(asking);
		try_again();
		return;
	}
	shared_socket = true;
	epoll_event gone = {};
	gone.events = EPOLLIN | EPOLLRDHUP;
	if (epoll_ctl(events, EPOLL_CTL_ADD, asking, &gone) == 0) {
		taker = asking;
		state = offer_state::handed;
	} else {
		// Not told when the taker goes: offered again at once.
		close(asking);
		try_again();
	}
	say("handed the listening socket over to pid " + to_string(pid));
}

void handover::let_name_go()
{
	offered_file.remove();
	close_and_forget(offered);
}

void handover::withdraw()
{
	state = offer_state::none;
	// The offer's name first, free for the fecha the line below tells.
	let_name_go();
	for (int *fd : {&listener, &taker, &giver, &events})
		close_and_forget(*fd);
}
