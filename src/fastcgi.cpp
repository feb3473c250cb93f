// SPDX-License-Identifier: ISC
/*
 * The FastCGI server loop.  lighttpd's bin-path, spawn-fcgi, Apache's
 * mod_fcgid and systemd's StandardInput=socket start a FastCGI program
 * with its listening socket on standard input; fecha then serves every
 * connection made to it, each with as many requests as the server
 * sends, in one thread: every socket is non-blocking and epoll says
 * which one has something to do, so a connection that stalls costs one
 * descriptor and no one else's time.  Several processes may share the
 * listening socket (spawn-fcgi -F, lighttpd's max-procs).
 */

#include "fastcgi.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <vector>

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fastcgi-access.h"
#include "fastcgi-protocol.h"
#include "handover.h"
#include "listen.h"
#include "look-again.h"
#include "monotonic.h"

using namespace std;
using fastcgi::fault;

namespace {

// Between requests, a kept connection may wait this long, longer than
// nginx's keepalive_timeout (60 s) and HAProxy's idle pool, so that the
// server is the one that closes it.
constexpr int64_t idle_ms = 300000;
// After a signal to stop, the connections already made have this long
// to be answered.
constexpr int64_t drain_ms = 10000;
// On stop, a kept connection between requests is closed once nothing
// has come on it for this long: a client that just had an answer sends
// its next request sooner, which is answered first, and the connection
// closed as that answer leaves, before the client can send another.
constexpr int64_t drain_quiet_ms = 200;
// How often the bounds are looked at, and a listener out of descriptors
// or an offer not made yet tried again: the bounds are seconds.
constexpr int tick_ms = 250;
// What one read takes.  A connection holds at most this much input the
// protocol has not taken (its output was full), beside its output
// (output_budget and answer_most).
constexpr size_t read_size = 16384;
// glibc keeps what a closed connection's buffers held inside its heap,
// where one block still in use above them keeps them all: 1,000 slow
// readers' 74 MB stayed 18 MB after they had closed.  Once a connection
// that held this much closes, the next sweep gives the free pages back
// (a kept connection between requests holds a few hundred bytes).
constexpr size_t trim_after = 32768;

const int stop_signals[] = {SIGTERM, SIGUSR1, SIGHUP, SIGINT, SIGQUIT};
volatile sig_atomic_t stop_requested = 0;
// The handler wakes the loop through this descriptor, which epoll
// watches: a wait that began just before the signal still ends.
int stop_wakeup = -1;

void ask_to_stop(int)
{
	const int saved = errno;
	stop_requested = 1;
	const uint64_t one = 1;
	if (write(stop_wakeup, &one, sizeof one) < 0) {
		// Already signalled: the counter is full or the loop awake.
	}
	errno = saved;
}

fastcgi::instant now()
{
	return {monotonic_us() / 1000, time(nullptr)};
}

// A call that sets the server up, or changes what it waits on, failed:
// it cannot serve as it should.
[[noreturn]] void cannot_serve(const char *what)
{
	cerr << "fecha: cannot serve FastCGI: " << what << ": " << strerror(errno) << endl;
	exit(1);
}

// One line in the error log per cause, at its first occurrence: a
// server or peer that misbehaves once tends to do so at every request.
void log_once(fault cause)
{
	static bool logged[size_t(fault::request_too_long) + 1];
	if (cause == fault::none || logged[size_t(cause)])
		return;
	logged[size_t(cause)] = true;
	cerr << "fecha: " << fastcgi::describe(cause) << " (logged once)" << endl;
}

struct peer {
	fastcgi::connection protocol;
	// Bytes read that the protocol did not take: its output was full.
	string unread;
	// The last byte read or sent; a connection the protocol faulted is
	// given no more time for what it sends after.
	int64_t last_progress;
	bool ended = false;   // the server sent all it will
	bool watched = false; // by epoll, for these events:
	uint32_t events = 0;

	explicit peer(int64_t now) : last_progress(now) {}
	bool reading() const
	{
		return !ended && protocol.open() && unread.empty() && !protocol.output_full();
	}
	bool done() const { return (ended || !protocol.open()) && protocol.output().empty(); }
};

// The server's life: it takes connections, then (on a signal to stop)
// takes those the backlog still holds, then has let the listening
// socket go; past listening, it ends once every connection is closed,
// or at the deadline.
enum class life { listening, draining, gone };

class server {
public:
	explicit server(const access_list &allowed) : allowed(allowed) {}
	int run();

private:
	void set_up();
	void stop(life next, int64_t now);
	void accept_queued(size_t at_most, int64_t now);
	void take_turn(int64_t now);
	void watch_listener();
	void readable(int fd, const fastcgi::instant &now);
	void feed(int fd, const fastcgi::instant &now);
	void flush(int fd, const fastcgi::instant &now);
	void watch(int fd);
	void close_quiet(int fd);
	void drop(int fd);
	void sweep(const fastcgi::instant &now);

	const access_list &allowed;
	int poller = -1;
	vector<unique_ptr<peer>> peers; // by descriptor
	size_t open_connections = 0;
	life state = life::listening;
	int64_t deadline = 0;           // past listening, when the loop ends
	bool out_of_descriptors = false; // accept found none free
	bool trim_wanted = false;        // a connection that held much closed
	bool listener_watched = false;
};

void server::set_up()
{
	poller = epoll_create1(EPOLL_CLOEXEC);
	if (poller < 0)
		cannot_serve("epoll");
	stop_wakeup = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (stop_wakeup < 0)
		cannot_serve("eventfd");
	epoll_event wakeup = {};
	wakeup.events = EPOLLIN;
	wakeup.data.fd = stop_wakeup;
	if (epoll_ctl(poller, EPOLL_CTL_ADD, stop_wakeup, &wakeup) != 0)
		cannot_serve("epoll_ctl");
	// A new fecha on the same address asks here for the socket, and
	// one it was handed to says here that it let it go.
	if (offer_socket() >= 0) {
		epoll_event asked = {};
		asked.events = EPOLLIN;
		asked.data.fd = offer_socket();
		if (epoll_ctl(poller, EPOLL_CTL_ADD, offer_socket(), &asked) != 0)
			cannot_serve("epoll_ctl");
	}
	const int flags = fcntl(0, F_GETFL);
	if (flags < 0 || fcntl(0, F_SETFL, flags | O_NONBLOCK) != 0)
		cannot_serve("fcntl");

	// A signal only sets a flag that the loop reads between events, so
	// it never cuts into a request half answered.
	struct sigaction on_stop = {};
	on_stop.sa_handler = ask_to_stop;
	on_stop.sa_flags = SA_RESTART;
	sigemptyset(&on_stop.sa_mask);
	for (int s : stop_signals)
		if (sigaction(s, &on_stop, nullptr) != 0)
			cannot_serve("sigaction");

	rlimit descriptors;
	if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0)
		cannot_serve("getrlimit");
	if (descriptors.rlim_cur != RLIM_INFINITY)
		fastcgi::connection::set_max_conns(descriptors.rlim_cur > 16 ? unsigned(descriptors.rlim_cur - 8) : 8);
	else
		fastcgi::connection::set_max_conns(65536);
	watch_listener();
	if (!listener_watched)
		cannot_serve("epoll_ctl");
}

// The listening socket is watched while connections are taken from it
// and a descriptor is free for them.
void server::watch_listener()
{
	const bool wanted = state != life::gone && !out_of_descriptors;
	if (wanted == listener_watched)
		return;
	if (wanted) {
		// One process of those sharing the socket wakes for a
		// connection, not all of them.
		epoll_event e = {};
		e.events = EPOLLIN | EPOLLEXCLUSIVE;
		if (epoll_ctl(poller, EPOLL_CTL_ADD, 0, &e) != 0) {
			e.events = EPOLLIN;
			if (epoll_ctl(poller, EPOLL_CTL_ADD, 0, &e) != 0)
				return; // tried again at the next turn
		}
	} else if (epoll_ctl(poller, EPOLL_CTL_DEL, 0, nullptr) != 0) {
		// Still watched, it would wake every wait.
		cannot_serve("epoll_ctl");
	}
	listener_watched = wanted;
}

// EPOLLEXCLUSIVE wakes the first of the processes queued on the socket,
// always the same one while it stays there: 400 connections went
// 373/0/27/0 to four processes.  A process takes one connection per
// wakeup and then queues again, at the end, so that the next connection
// wakes the next process.
void server::take_turn(int64_t now)
{
	accept_queued(1, now);
	if (!listener_watched)
		return;
	if (epoll_ctl(poller, EPOLL_CTL_DEL, 0, nullptr) != 0)
		return; // still watched, where it was in the queue
	listener_watched = false;
	watch_listener();
}

void server::stop(life next, int64_t now)
{
	const bool letting_go = next == life::gone && state != life::gone;
	if (state == life::listening) {
		deadline = now + drain_ms;
		stop_queueing();
	}
	if (next > state)
		state = next;
	watch_listener();
	if (letting_go) {
		// Closed, so that a process that shares the socket takes every
		// connection from now on rather than this one queue them to be
		// reset; /dev/null in its place keeps descriptor 0 from being
		// taken by a connection, since 0 is the listener to the loop.
		const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
		if (null < 0 || dup2(null, 0) < 0)
			::close(0);
		if (null > 0)
			::close(null);
	}
}

void server::accept_queued(size_t at_most, int64_t now)
{
	// Past the deadline the loop ends before a connection taken now
	// could be answered; left in the backlog, it is answered by another
	// process on the socket, or the next one where the socket outlives
	// this one (socket activation).
	if (state != life::listening && now > deadline)
		return;
	for (size_t n = 0; n < at_most; n++) {
		sockaddr_storage from;
		socklen_t length = sizeof from;
		const int fd = accept4(0, reinterpret_cast<sockaddr *>(&from), &length,
		    SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0) {
			switch (errno) {
			case EAGAIN:
				// Every connection already made is taken: one
				// stopping lets the socket go.
				if (state == life::draining)
					stop(life::gone, now);
				return;
			case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
				// No descriptor free: the connection waits in the
				// backlog until one is, as the server expects.
				out_of_descriptors = true;
				watch_listener();
				return;
			case EINVAL: case EBADF: case ENOTSOCK: case EOPNOTSUPP:
				stop(life::gone, now);
				return;
			default: // reset before it was taken, or refused by a filter
				continue;
			}
		}
		if (!allowed.allows(reinterpret_cast<const sockaddr *>(&from))) {
			static bool told = false;
			if (!told)
				cerr << "fecha: refused a connection from " << describe(reinterpret_cast<const sockaddr *>(&from))
				     << ", which FCGI_WEB_SERVER_ADDRS does not list (logged once)" << endl;
			told = true;
			::close(fd);
			continue;
		}
		if (from.ss_family == AF_INET || from.ss_family == AF_INET6) {
			// Responses leave whole; waiting for an ACK before sending
			// the next on a kept connection would cost a delayed ACK.
			// Without it the answers are the same, later.
			const int on = 1;
			setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
		}
		if (size_t(fd) >= peers.size())
			peers.resize(size_t(fd) + 1);
		peers[size_t(fd)] = make_unique<peer>(now);
		open_connections++;
		watch(fd);
	}
}

// What epoll watches a connection for follows from its state: what it
// may read, and whether output waits.
void server::watch(int fd)
{
	peer &p = *peers[size_t(fd)];
	const uint32_t wanted = (p.reading() ? EPOLLIN : 0u) | (p.protocol.output().empty() ? 0u : EPOLLOUT);
	if (p.watched && wanted == p.events)
		return;
	epoll_event e = {};
	e.events = wanted;
	e.data.fd = fd;
	if (epoll_ctl(poller, p.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e) != 0) {
		drop(fd); // it cannot be watched: no memory for it
		return;
	}
	p.watched = true;
	p.events = wanted;
}

void server::drop(int fd)
{
	const peer &p = *peers[size_t(fd)];
	if (p.protocol.output_held() + p.unread.capacity() >= trim_after)
		trim_wanted = true;
	// Closing it takes it out of epoll's set: no other descriptor
	// refers to its socket.
	::close(fd);
	peers[size_t(fd)].reset();
	open_connections--;
	// A descriptor is free again: the listener is watched from the
	// next turn.
	out_of_descriptors = false;
}

// Closes a connection at rest unless the server sent something more
// on it, which is then read and answered first.
void server::close_quiet(int fd)
{
	char next;
	const ssize_t waiting = recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT);
	if (waiting <= 0)
		drop(fd);
}

void server::readable(int fd, const fastcgi::instant &now)
{
	static unsigned char block[read_size];
	peer &p = *peers[size_t(fd)];
	if (!p.reading()) {
		// A hangup or an error with reading paused: what is owed is
		// sent, or the send says the connection is gone.
		flush(fd, now);
		return;
	}
	const ssize_t got = read(fd, block, sizeof block);
	if (got < 0) {
		if (errno == EAGAIN || errno == EINTR)
			return;
		drop(fd);
		return;
	}
	if (got == 0) {
		// The server has sent all it will; what is answered still
		// goes out.
		p.ended = true;
		flush(fd, now);
		return;
	}
	p.last_progress = now.ms;
	const size_t taken = p.protocol.take(block, size_t(got), now);
	if (taken < size_t(got) && p.protocol.open())
		p.unread.assign(reinterpret_cast<const char *>(block) + taken, size_t(got) - taken);
	log_once(p.protocol.fault());
	flush(fd, now);
}

// Gives the protocol what it left unread, as its output makes room.
void server::feed(int fd, const fastcgi::instant &now)
{
	peer &p = *peers[size_t(fd)];
	if (p.unread.empty() || p.protocol.output_full())
		return;
	const size_t taken = p.protocol.take(reinterpret_cast<const unsigned char *>(p.unread.data()),
	    p.unread.size(), now);
	p.unread.erase(0, p.protocol.open() ? taken : p.unread.size());
	log_once(p.protocol.fault());
}

void server::flush(int fd, const fastcgi::instant &now)
{
	peer &p = *peers[size_t(fd)];
	for (;;) {
		const string_view output = p.protocol.output();
		if (output.empty())
			break;
		const ssize_t sent = send(fd, output.data(), output.size(), MSG_NOSIGNAL);
		if (sent < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN)
				break;
			drop(fd);
			return;
		}
		p.protocol.sent(size_t(sent));
		if (p.protocol.fault() == fault::none)
			p.last_progress = now.ms;
		feed(fd, now);
	}
	// Closed at once, with no lingering wait for the server to close
	// first: the server has the whole answer.
	if (p.done()) {
		drop(fd);
		return;
	}
	// On stop, a kept connection is closed as its last answer leaves.
	if (state != life::listening && p.protocol.at_rest() && p.unread.empty()) {
		close_quiet(fd);
		if (!peers[size_t(fd)])
			return;
	}
	watch(fd);
}

void server::sweep(const fastcgi::instant &now)
{
	for (size_t fd = 0; fd < peers.size(); fd++) {
		peer *p = peers[fd].get();
		if (!p)
			continue;
		// A connection that stalled is closed for it, whatever else
		// is overdue.
		const int64_t quiet = now.ms - p->last_progress;
		fault stall = p->protocol.stall();
		if (stall != fault::none && quiet > fastcgi::stall_ms) {
			log_once(stall);
			drop(int(fd));
			continue;
		}
		const bool kept = p->protocol.expire(now);
		if (p->protocol.ended_one())
			log_once(fault::request_too_long);
		if (!kept) {
			// Closed once what the bound ended is sent, as for any
			// fault, or when its stall says so.
			log_once(p->protocol.fault());
			flush(int(fd), now);
			continue;
		}
		// A connection quiet since the last look is between bursts,
		// and keeps no room for them.
		if (quiet >= tick_ms) {
			p->protocol.shrink();
			if (p->unread.empty())
				p->unread.shrink_to_fit();
		}
		stall = p->protocol.stall();
		if (stall == fault::none && p->unread.empty()
		    && (quiet > idle_ms || (state != life::listening && quiet >= drain_quiet_ms)))
			close_quiet(int(fd));
		else if (!p->protocol.output().empty())
			// What the bound ended, or the rest of what waits.
			flush(int(fd), now);
	}
}

int server::run()
{
	set_up();
	epoll_event events[256];
	int64_t next_sweep = 0;
	bool busy_wakeup = false;
	int64_t woke_us = 0;
	look_again looks;
	for (;;) {
		const int64_t before = monotonic_us() / 1000;
		if (stop_requested)
			stop(life::draining, before);
		// Every connection already made is served: those the backlog
		// holds are taken as descriptors free for them, and the socket
		// is let go only once accept finds it empty.  Out of
		// descriptors, accept fails even with the backlog empty, and
		// the descriptor a closed connection frees brings no event.
		if (state == life::draining && !out_of_descriptors)
			accept_queued(SIZE_MAX, before);
		if (state != life::listening && (before > deadline || (state == life::gone && open_connections == 0)))
			return 0;
		// What the loop waits on follows from its state, each turn.
		watch_listener();
		const int wait_ms = open_connections || out_of_descriptors || trim_wanted || state != life::listening ||
		    offer_pending() ? tick_ms : -1;
		int n = 0;
		const int64_t look_us = busy_wakeup ? looks.after_busy_wakeup(monotonic_us() - woke_us) : 0;
		if (look_us) {
			// Yielding the CPU between looks.  A look that finds
			// only the listener ready goes on: the kernel's
			// exclusive wakeup passes over a process that is not
			// asleep but shows it the listener all the same, so
			// that the processes that looked took most connections
			// (400 went 41/133/38/188); one that sleeps is woken
			// for it and takes it in its turn.  Still ready, the
			// listener is this one's once its look finds work of
			// its own or ends, at most window_us later.  The
			// tries are bounded too, at more than a window's worth
			// (each takes two system calls, well over 0.25 µs):
			// under a clock that stands still, as a fixed test
			// clock does, the window would never end.
			const int64_t from = monotonic_us();
			int64_t at = from;
			int64_t tries = 0;
			do {
				n = epoll_wait(poller, events, int(size(events)), 0);
				if (n == 1 && events[0].data.fd == 0 && listener_watched)
					n = 0;
				if (n == 0)
					sched_yield();
				at = monotonic_us();
			} while (n == 0 && at < from + look_us && ++tries < 4 * look_us);
			looks.looked(n > 0, at - from);
		}
		if (n == 0)
			n = epoll_wait(poller, events, int(size(events)), wait_ms);
		busy_wakeup = n > 0;
		woke_us = monotonic_us();
		const fastcgi::instant at = now();
		for (int i = 0; i < n; i++) {
			const int fd = events[i].data.fd;
			if (fd == 0 && listener_watched) {
				// A Unix socket shut down says so by a hangup, and
				// accept then finds nothing rather than failing.
				if (events[i].events & EPOLLHUP)
					stop(life::gone, at.ms);
				else if (state == life::draining)
					accept_queued(SIZE_MAX, at.ms);
				else
					take_turn(at.ms);
				continue;
			}
			if (fd == offer_socket()) {
				hand_over();
				continue;
			}
			if (fd == stop_wakeup) {
				// Emptied, so that it wakes no further wait; the
				// flag says the rest.
				uint64_t signalled;
				if (read(stop_wakeup, &signalled, sizeof signalled) < 0)
					signalled = 0;
				continue;
			}
			if (fd == 0 || size_t(fd) >= peers.size() || !peers[size_t(fd)])
				continue;
			if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))
				readable(fd, at);
			else if (events[i].events & EPOLLOUT)
				flush(fd, at);
		}
		// The bounds are seconds: a look at every connection a tick
		// is enough, and costs a busy process nothing per request.
		if (at.ms >= next_sweep) {
			sweep(at);
			// Descriptors may have come free elsewhere (ENFILE).
			out_of_descriptors = false;
			// The offer's name may be free now, or a descriptor for an
			// ask.
			offer_again();
#ifdef __GLIBC__
			if (trim_wanted)
				malloc_trim(0);
#endif
			trim_wanted = false;
			next_sweep = at.ms + tick_ms;
		}
	}
}

} // namespace

int serve_fastcgi()
{
	access_list allowed;
	string problem;
	if (!allowed.parse(getenv("FCGI_WEB_SERVER_ADDRS"), problem)) {
		cerr << "fecha: FCGI_WEB_SERVER_ADDRS: " << problem << endl;
		return 1;
	}
	server fastcgi_server(allowed);
	return fastcgi_server.run();
}
