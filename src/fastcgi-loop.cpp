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
 *
 * Each turn of the loop: the server's life says whether it ends, a
 * wait for what epoll says is ready, a handler for each ready
 * descriptor by what it is (the listener, the stop's wakeup, the
 * handover's offer, a connection), and, once a tick, the bounds.
 */

#include "fastcgi-loop.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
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

#include "bounds.h"
#include "fastcgi-access.h"
#include "fastcgi-log.h"
#include "fastcgi-protocol.h"
#include "handover.h"
#include "listen.h"
#include "look-again.h"
#include "monotonic.h"
#include "say.h"

using namespace std;
using fastcgi::fault;
using namespace bounds;

namespace {

// glibc keeps what a closed connection's buffers held inside its heap,
// where one block still in use above them keeps them all.  Once a
// connection that held this much closes, the next tick gives the free
// pages back (a kept connection between requests holds a few hundred
// bytes).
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

// A call that sets the server up, or changes what it waits on, failed:
// it cannot serve as it should.
[[noreturn]] void cannot_serve(const char *what)
{
	say(string("cannot serve FastCGI: ") + what + ": " + strerror(errno));
	exit(1);
}

// What a descriptor epoll watches is, kept in its event's data beside
// the descriptor: a connection's descriptor is never mistaken for the
// listener's.
enum class source : uint8_t { listener, wakeup, handover, connection };

epoll_event watched_for(uint32_t events, source what, int fd)
{
	epoll_event e = {};
	e.events = events;
	e.data.u64 = uint64_t(uint32_t(fd)) << 8 | uint64_t(what);
	return e;
}

source source_of(const epoll_event &e)
{
	return source(e.data.u64 & 0xff);
}

int fd_of(const epoll_event &e)
{
	return int(uint32_t(e.data.u64 >> 8));
}

// The server's life: it takes connections, then (on a signal to stop)
// takes those the backlog still holds, then has let the listening
// socket go; past listening, it ends once every connection is closed,
// or at the deadline.  Every change of it is here.
class life {
public:
	bool listening() const { return phase == listening_; }
	bool draining() const { return phase == draining_; }
	bool gone() const { return phase == gone_; }
	// Past its deadline, a connection taken now could not be answered.
	bool may_accept(int64_t now_ms) const { return listening() || now_ms <= deadline; }
	bool over(int64_t now_ms, size_t open_connections) const
	{
		return !listening() && (now_ms > deadline || (gone() && open_connections == 0));
	}
	// The signal to stop: true the first time.
	bool stop(int64_t now_ms)
	{
		if (!listening())
			return false;
		phase = draining_;
		deadline = now_ms + drain_ms;
		return true;
	}
	// The listening socket let go, or gone, after stop(): true the
	// first time.
	bool let_go()
	{
		if (gone())
			return false;
		phase = gone_;
		return true;
	}

private:
	enum { listening_, draining_, gone_ } phase = listening_;
	int64_t deadline = 0;
};

struct peer {
	fastcgi::connection protocol;
	// Bytes read that the protocol did not take: its output was full.
	string unread;
	// The last byte read or sent; a connection the protocol faulted is
	// given no more time for what it sends after.
	int64_t last_progress;
	size_t counted = 0;   // against the memory budget
	bool ended = false;   // the server sent all it will
	bool retired = false; // shut for reading, at rest: see retire()
	bool reported = false; // its fault logged (or let be by the rate)
	bool watched = false; // by epoll, for these events:
	uint32_t events = 0;

	explicit peer(int64_t now) : last_progress(now) {}
	bool wants_input() const
	{
		return !ended && protocol.open() && unread.empty() && !protocol.output_full();
	}
	bool done() const { return (ended || !protocol.open()) && protocol.output().empty(); }
	size_t holds() const { return connection_rest + protocol.output_held() + unread.capacity(); }
};

class server {
public:
	server(const access_list &allowed, size_t memory) : allowed(allowed), budget(memory) {}
	int run();

private:
	void set_up();
	int wait(epoll_event *events, int room);
	void dispatch(const epoll_event &e, const fastcgi::instant &now);
	void tick(const fastcgi::instant &now);

	void stop(int64_t now);
	void let_go(int64_t now);
	void watch_listener();
	void take_turn(int64_t now);
	void accept_queued(size_t at_most, int64_t now);
	bool room_to_read() const { return held + read_most <= budget; }
	bool room_to_accept() const { return held + connection_rest + read_most <= budget; }

	void readable(int fd, uint32_t events, const fastcgi::instant &now);
	void feed(int fd, const fastcgi::instant &now);
	void flush(int fd, const fastcgi::instant &now);
	void watch(int fd);
	void count(peer &p);
	void retire(int fd, const fastcgi::instant &now);
	void drop(int fd);
	void report(int fd, fault cause, int64_t now);

	const access_list &allowed;
	const size_t budget;       // bytes every connection together may hold
	size_t held = 0;           // what they hold
	size_t held_at_tick = 0;   // at the last tick
	bool reading_paused = false; // a connection found no room to read
	int poller = -1;
	vector<unique_ptr<peer>> peers; // by descriptor
	size_t open_connections = 0;
	life state;
	bool out_of_descriptors = false; // accept found none free
	bool trim_wanted = false;        // a connection that held much closed
	bool listener_watched = false;
	int64_t next_tick = 0;
	bool busy_wakeup = false;
	int64_t woke_us = 0; // when the last wait returned: the moment its events are handled at
	look_again looks;
	fault_log faults;
};

void server::set_up()
{
	poller = epoll_create1(EPOLL_CLOEXEC);
	if (poller < 0)
		cannot_serve("epoll");
	stop_wakeup = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (stop_wakeup < 0)
		cannot_serve("eventfd");
	epoll_event wakeup = watched_for(EPOLLIN, source::wakeup, stop_wakeup);
	if (epoll_ctl(poller, EPOLL_CTL_ADD, stop_wakeup, &wakeup) != 0)
		cannot_serve("epoll_ctl");
	// A new fecha on the same address asks here for the socket, and
	// one it was handed to says here that it let it go.
	if (listener_handover.descriptor() >= 0) {
		epoll_event asked = watched_for(EPOLLIN, source::handover, listener_handover.descriptor());
		if (epoll_ctl(poller, EPOLL_CTL_ADD, listener_handover.descriptor(), &asked) != 0)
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

	// What GET_VALUES offers: as many connections as descriptors are
	// left, and as the memory budget holds at rest.
	rlimit descriptors;
	if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0)
		cannot_serve("getrlimit");
	size_t conns = 65536;
	if (descriptors.rlim_cur != RLIM_INFINITY)
		conns = descriptors.rlim_cur > 16 ? size_t(descriptors.rlim_cur - 8) : 8;
	if (conns > budget / connection_rest)
		conns = budget / connection_rest;
	fastcgi::connection::set_max_conns(unsigned(conns));
	watch_listener();
	if (!listener_watched)
		cannot_serve("epoll_ctl");
}

int server::run()
{
	set_up();
	epoll_event events[256];
	for (;;) {
		const int64_t before = monotonic_ms();
		if (stop_requested)
			stop(before);
		// Every connection already made is served: those the backlog
		// holds are taken as descriptors free for them, and the socket
		// is let go only once accept finds it empty.  Out of
		// descriptors, accept fails even with the backlog empty, and
		// the descriptor a closed connection frees brings no event.
		if (state.draining() && !out_of_descriptors)
			accept_queued(SIZE_MAX, before);
		if (state.over(before, open_connections))
			return 0;
		watch_listener();
		const int n = wait(events, int(size(events)));
		const fastcgi::instant at = {woke_us / 1000, time(nullptr)};
		for (int i = 0; i < n; i++)
			dispatch(events[i], at);
		if (at.ms >= next_tick)
			tick(at);
	}
}

// Waits for something to do: at most a tick while anything has a bound
// or is to be tried again, or for ever.
int server::wait(epoll_event *events, int room)
{
	const int wait_ms = open_connections || out_of_descriptors || trim_wanted || reading_paused ||
	    !state.listening() || listener_handover.waiting() ? tick_ms : -1;
	int n = 0;
	// The look again: a process that has just worked looks for more
	// before it sleeps (look-again.h says when it pays).  A look that
	// finds only the listener ready goes on: the kernel's exclusive
	// wakeup passes over a process that is not asleep but shows it the
	// listener all the same, so that the processes that looked would
	// take most connections; one that sleeps is woken for it and takes
	// it in its turn.  Still ready, the listener is this one's once its
	// look finds work of its own or ends, at most window_us later.  The
	// tries are bounded too, at more than a window's worth (each takes
	// two system calls, well over 0.25 µs): under a clock that stands
	// still, as a fixed test clock does, the window would never end.
	int64_t from = 0, look_us = 0;
	if (busy_wakeup) {
		from = monotonic_us();
		look_us = looks.after_busy_wakeup(from - woke_us);
	}
	if (look_us) {
		int64_t at = from;
		int64_t tries = 0;
		do {
			n = epoll_wait(poller, events, room, 0);
			if (n == 1 && source_of(events[0]) == source::listener)
				n = 0;
			if (n == 0)
				sched_yield();
			at = monotonic_us();
		} while (n == 0 && at < from + look_us && ++tries < 4 * look_us);
		looks.looked(n > 0, at - from);
	}
	if (n == 0)
		n = epoll_wait(poller, events, room, wait_ms);
	busy_wakeup = n > 0;
	woke_us = monotonic_us();
	return n < 0 ? 0 : n;
}

void server::dispatch(const epoll_event &e, const fastcgi::instant &now)
{
	switch (source_of(e)) {
	case source::listener:
		if (!listener_watched)
			return; // let go earlier in this turn
		// A Unix socket shut down says so by a hangup, and accept then
		// finds nothing rather than failing.
		if (e.events & EPOLLHUP)
			let_go(now.ms);
		else if (state.draining())
			accept_queued(SIZE_MAX, now.ms);
		else
			take_turn(now.ms);
		return;
	case source::wakeup: {
		// Emptied, so that it wakes no further wait; the flag says
		// the rest.
		uint64_t signalled;
		if (read(stop_wakeup, &signalled, sizeof signalled) < 0)
			signalled = 0;
		return;
	}
	case source::handover:
		listener_handover.ready();
		return;
	case source::connection: {
		const int fd = fd_of(e);
		// Closed earlier in this turn.
		if (size_t(fd) >= peers.size() || !peers[size_t(fd)])
			return;
		if (e.events & (EPOLLIN | EPOLLERR | EPOLLHUP))
			readable(fd, e.events, now);
		else if (e.events & EPOLLOUT)
			flush(fd, now);
		return;
	}
	}
}

// The bounds are seconds: a look at every connection a tick is enough,
// and costs a busy process nothing per request.
void server::tick(const fastcgi::instant &now)
{
	// With room in the budget again, a quarter of it, what paused
	// reading reads on: not every connection at every tick while the
	// budget stays about full.  Connections at rest can hold more than
	// three quarters of it: with room for a read, reading resumes too
	// once waiting gives nothing more back, or no one would read again.
	const bool paused = reading_paused;
	const bool resume = paused && room_to_read() && (held + read_most <= budget - budget / 4 || held >= held_at_tick);
	held_at_tick = held;
	if (resume)
		reading_paused = false;
	for (size_t fd = 0; fd < peers.size(); fd++) {
		peer *p = peers[fd].get();
		if (!p)
			continue;
		// A connection that waits for room in the budget in the middle
		// of a request, with nothing of its own unsent, is not the one
		// that stalls.  One at rest keeps its idle bound: the budget
		// comes back as those close.
		if (paused && p->protocol.output().empty() && p->protocol.stall() != fault::none)
			p->last_progress = now.ms;
		// A connection that stalled is closed for it, whatever else
		// is overdue.
		const int64_t quiet = now.ms - p->last_progress;
		fault stall = p->protocol.stall();
		if (stall != fault::none && quiet > fastcgi::stall_ms) {
			report(int(fd), stall, now.ms);
			drop(int(fd));
			continue;
		}
		const bool kept = p->protocol.expire(now);
		if (p->protocol.ended_one())
			report(int(fd), fault::request_too_long, now.ms);
		if (!kept) {
			// Closed once what the bound ended is sent, as for any
			// fault, or when its stall says so.
			report(int(fd), p->protocol.fault(), now.ms);
			flush(int(fd), now);
			continue;
		}
		// A connection quiet since the last look is between bursts,
		// and keeps no room for them; with reading paused, none waits
		// for room that answers already sent hold.
		if (quiet >= tick_ms || paused) {
			p->protocol.shrink(paused);
			if (p->unread.empty())
				p->unread.shrink_to_fit();
			count(*p);
		}
		stall = p->protocol.stall();
		if (stall == fault::none && p->unread.empty()
		    && (quiet > idle_ms || (!state.listening() && quiet >= drain_quiet_ms)))
			retire(int(fd), now);
		else if (!p->protocol.output().empty())
			// What the bound ended, or the rest of what waits.
			flush(int(fd), now);
		else if (resume)
			watch(int(fd));
	}
	// Descriptors may have come free elsewhere (ENFILE).
	out_of_descriptors = false;
	// The offer's name may be free now, or a descriptor for an ask.
	listener_handover.try_again();
#ifdef __GLIBC__
	if (trim_wanted)
		malloc_trim(0);
#endif
	trim_wanted = false;
	next_tick = now.ms + tick_ms;
}

void server::stop(int64_t now)
{
	if (state.stop(now))
		stop_queueing();
	watch_listener();
}

void server::let_go(int64_t now)
{
	stop(now);
	if (!state.let_go())
		return;
	watch_listener();
	// Closed, so that a process that shares the socket takes every
	// connection from now on rather than this one queue them to be
	// reset; /dev/null in its place keeps descriptor 0 from being
	// taken by a connection.
	const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
	if (null < 0 || dup2(null, 0) < 0)
		::close(0);
	if (null > 0)
		::close(null);
}

// The listening socket is watched while connections are taken from it,
// a descriptor is free for them and the memory budget has room.
void server::watch_listener()
{
	const bool wanted = !state.gone() && !out_of_descriptors && room_to_accept();
	if (wanted == listener_watched)
		return;
	if (wanted) {
		// One process of those sharing the socket wakes for a
		// connection, not all of them.
		epoll_event e = watched_for(EPOLLIN | EPOLLEXCLUSIVE, source::listener, 0);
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
// always the same one while it stays there.  A process takes one
// connection per wakeup and then queues again, at the end, so that the
// next connection wakes the next process.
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

void server::accept_queued(size_t at_most, int64_t now)
{
	// Left in the backlog, a connection is answered by another process
	// on the socket, or the next one where the socket outlives this one
	// (socket activation).
	if (!state.may_accept(now))
		return;
	for (size_t n = 0; n < at_most && room_to_accept(); n++) {
		sockaddr_storage from;
		socklen_t length = sizeof from;
		const int fd = accept4(0, reinterpret_cast<sockaddr *>(&from), &length,
		    SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0) {
			switch (errno) {
			case EAGAIN:
				// Every connection already made is taken: one
				// stopping lets the socket go.
				if (state.draining())
					let_go(now);
				return;
			case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
				// No descriptor free: the connection waits in the
				// backlog until one is, as the server expects.
				out_of_descriptors = true;
				watch_listener();
				return;
			case EINVAL: case EBADF: case ENOTSOCK: case EOPNOTSUPP:
				let_go(now);
				return;
			default: // reset before it was taken, or refused by a filter
				continue;
			}
		}
		const sockaddr *address = reinterpret_cast<const sockaddr *>(&from);
		if (!allowed.allows(address)) {
			faults.refused(describe(address), now);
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
		count(*peers[size_t(fd)]);
		watch(fd);
	}
	// Out of room in the budget: the rest wait in the backlog.
	watch_listener();
}

// What the connection holds, against the budget.
void server::count(peer &p)
{
	const size_t now_held = p.holds();
	held = held - p.counted + now_held;
	p.counted = now_held;
}

// What epoll watches a connection for follows from its state: what it
// may read, and whether output waits.
void server::watch(int fd)
{
	peer &p = *peers[size_t(fd)];
	const bool reading = p.wants_input() && !reading_paused;
	const uint32_t wanted = (reading ? EPOLLIN : 0u) | (p.protocol.output().empty() ? 0u : EPOLLOUT);
	if (p.watched && wanted == p.events)
		return;
	epoll_event e = watched_for(wanted, source::connection, fd);
	if (epoll_ctl(poller, p.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e) != 0) {
		drop(fd); // it cannot be watched: no memory for it
		return;
	}
	p.watched = true;
	p.events = wanted;
}

void server::drop(int fd)
{
	peer &p = *peers[size_t(fd)];
	if (p.protocol.output_held() + p.unread.capacity() >= trim_after)
		trim_wanted = true;
	held -= p.counted;
	// Closing it takes it out of epoll's set: no other descriptor
	// refers to its socket.
	::close(fd);
	peers[size_t(fd)].reset();
	open_connections--;
	// A descriptor is free again: the listener is watched from the
	// next turn.
	out_of_descriptors = false;
}

// Closes a kept connection at rest.  FastCGI has no word for "no more
// requests here": the server may send one as fecha closes.  Shut for
// reading first, a Unix socket refuses what the server sends from then
// on (its send fails, and it knows the request was not taken), and
// what came before is still read and answered; the connection then
// ends as if the server had closed it.  Over TCP the shutdown refuses
// nothing: a request that crosses the close is reset, and the server
// sees an error on a kept connection, which nginx sends again.
void server::retire(int fd, const fastcgi::instant &now)
{
	peer &p = *peers[size_t(fd)];
	if (!p.retired) {
		p.retired = true;
		shutdown(fd, SHUT_RD);
	}
	readable(fd, EPOLLIN, now);
}

void server::readable(int fd, uint32_t events, const fastcgi::instant &now)
{
	static unsigned char block[read_size];
	peer &p = *peers[size_t(fd)];
	if (p.wants_input() && !room_to_read()) {
		// The budget is full: no more is read until it has room.
		reading_paused = true;
		watch(fd);
		if (!peers[size_t(fd)])
			return; // it could not be watched, and is closed
	}
	if (!p.wants_input() || reading_paused) {
		// A hangup or an error with reading paused: what is owed is
		// sent, or the send says the connection is gone.
		flush(fd, now);
		if (peers[size_t(fd)] && (events & (EPOLLHUP | EPOLLERR)) && p.protocol.output().empty())
			drop(fd);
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
	report(fd, p.protocol.fault(), now.ms);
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
	report(fd, p.protocol.fault(), now.ms);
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
	count(p);
	// Closed at once, with no lingering wait for the server to close
	// first: the server has the whole answer.
	if (p.done()) {
		drop(fd);
		return;
	}
	// On stop, a kept connection is closed as its last answer leaves.
	if (!state.listening() && !p.retired && p.protocol.at_rest() && p.unread.empty()) {
		retire(fd, now);
		return;
	}
	watch(fd);
}

void server::report(int fd, fault cause, int64_t now)
{
	peer &p = *peers[size_t(fd)];
	// A fault is the connection's once; a request the bound ended is
	// one of its requests.
	if (cause == fault::none || (p.reported && cause != fault::request_too_long))
		return;
	p.reported = cause != fault::request_too_long;
	const string who = peer_of(fd);
	const string what = cause == fault::request_too_long ? "ended a FastCGI request from " : "closed a FastCGI connection from ";
	faults.report(unsigned(cause), who, what + who + ": " + p.protocol.explain(cause), now);
}

} // namespace

bool read_fastcgi_settings(fastcgi_settings &settings)
{
	string problem;
	if (!settings.allowed.parse(getenv("FCGI_WEB_SERVER_ADDRS"), problem)) {
		say("FCGI_WEB_SERVER_ADDRS: " + problem);
		return false;
	}
	settings.memory = bounds::memory_budget(getenv("FECHA_MEMORY_MIB"), problem);
	if (!settings.memory) {
		say("FECHA_MEMORY_MIB: " + problem);
		return false;
	}
	return true;
}

int serve_fastcgi(const fastcgi_settings &settings)
{
	server fastcgi_server(settings.allowed, settings.memory);
	return fastcgi_server.run();
}
