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
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <vector>

#include <fcntl.h>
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
#include "look-again.h"

using namespace std;

bool started_as_fastcgi()
{
	// Only a listening socket means FastCGI: not a connected or reset
	// one, which some hosts leave as a CGI program's standard input.
	int escucha = 0;
	socklen_t largo = sizeof escucha;
	return getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &escucha, &largo) == 0 && escucha;
}

namespace {

// The bounds, in milliseconds.  A server writes a record, and a
// request's records, at once: a connection that leaves one half sent,
// or opens and sends nothing, for stall_ms has stalled.  A request
// whose body still trickles in request_ms after it began is cut off: a
// server relays a body as it receives it only where it does not buffer
// it first (nginx does, by default).  Between requests, a kept
// connection may wait idle_ms, longer than nginx's keepalive_timeout
// (60 s) and HAProxy's idle pool, so that the server is the one that
// closes it.  After a signal to stop, the requests in progress have
// drain_ms to finish.
constexpr int64_t stall_ms = 5000;
constexpr int64_t request_ms = 30000;
constexpr int64_t idle_ms = 300000;
constexpr int64_t drain_ms = 10000;
constexpr int tick_ms = 250;
// Once this much output waits for a server that is not reading, fecha
// stops reading from it; the most one read can add is bounded by its
// size (a record of 8 bytes brings at most about 30 back).
constexpr size_t read_size = 16384;
constexpr size_t output_budget = 65536;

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

int64_t now_us()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

int64_t now_ms()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// One line in the error log per cause, at its first occurrence: a
// server or peer that misbehaves once tends to do so at every request.
void log_once(const char *cause)
{
	static vector<const char *> logged;
	for (const char *c : logged)
		if (c == cause)
			return;
	logged.push_back(cause);
	cerr << "fecha: closed a FastCGI connection: " << cause << " (logged once)" << endl;
}

const char *cause_of(fastcgi::fault f)
{
	switch (f) {
	case fastcgi::fault::bad_version: return "a record of another FastCGI version";
	case fastcgi::fault::bad_begin: return "a malformed or repeated BEGIN_REQUEST";
	case fastcgi::fault::params_too_long: return "PARAMS longer than 1 MiB";
	case fastcgi::fault::out_of_order: return "a record out of order for its request";
	case fastcgi::fault::none: break;
	}
	return "closed by the protocol";
}

struct peer {
	fastcgi::connection protocolo;
	size_t sent = 0;
	int64_t last_progress;
	bool ending = false;     // close once the output is sent
	bool reading = true;
	bool writing = false;
	bool heard = false;      // a first byte came

	explicit peer(int64_t now) : last_progress(now) {}
	bool output_pending() { return sent < protocolo.out().size(); }
};

class server {
public:
	explicit server(const access_list &allowed) : permitidos(allowed) {}
	int run();

private:
	void accept_queued(size_t at_most, int64_t now);
	void listen(bool on);
	void take_turns();
	void readable(int fd, int64_t now);
	void flush(int fd, int64_t now);
	void watch(int fd);
	void drop(int fd);
	void sweep(int64_t now);
	void start_draining(int64_t now);

	const access_list &permitidos;
	int sondeo = -1;
	vector<unique_ptr<peer>> peers; // by descriptor
	size_t abiertas = 0;
	bool listening = false;
	bool listener_gone = false;
	int64_t resume_accepting_at = 0;
	bool draining = false;
	int64_t drain_until = 0;
};

void server::listen(bool on)
{
	if (on == listening)
		return;
	if (on) {
		// One process of those sharing the socket wakes for a
		// connection, not all of them.
		epoll_event e = {};
		e.events = EPOLLIN | EPOLLEXCLUSIVE;
		if (epoll_ctl(sondeo, EPOLL_CTL_ADD, 0, &e) != 0) {
			e.events = EPOLLIN;
			epoll_ctl(sondeo, EPOLL_CTL_ADD, 0, &e);
		}
	} else {
		epoll_ctl(sondeo, EPOLL_CTL_DEL, 0, nullptr);
	}
	listening = on;
}

// EPOLLEXCLUSIVE wakes the first of the processes queued on the socket,
// always the same one while it stays there: 400 connections went
// 373/0/27/0 to four processes.  Taking one connection per wakeup and
// then queueing again, at the end, lets the next connection wake the
// next process.
void server::take_turns()
{
	if (!listening)
		return;
	listen(false);
	listen(true);
}

void server::accept_queued(size_t at_most, int64_t now)
{
	for (size_t n = 0; n < at_most; n++) {
		sockaddr_storage desde;
		socklen_t largo = sizeof desde;
		const int fd = accept4(0, reinterpret_cast<sockaddr *>(&desde), &largo,
		    SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0) {
			switch (errno) {
			case EAGAIN:
				return;
			case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
				// No descriptor free: the connection waits in the
				// backlog until one is, as the server expects.
				listen(false);
				resume_accepting_at = now + 100;
				return;
			case EINVAL: case EBADF: case ENOTSOCK: case EOPNOTSUPP:
				listener_gone = true;
				listen(false);
				return;
			default: // reset before it was taken, or refused by a filter
				continue;
			}
		}
		if (!permitidos.allows(reinterpret_cast<const sockaddr *>(&desde))) {
			static bool told = false;
			if (!told)
				cerr << "fecha: refused a connection from " << describe(reinterpret_cast<const sockaddr *>(&desde))
				     << ", which FCGI_WEB_SERVER_ADDRS does not list (logged once)" << endl;
			told = true;
			::close(fd);
			continue;
		}
		if (desde.ss_family == AF_INET || desde.ss_family == AF_INET6) {
			// Responses leave whole; waiting for an ACK before sending
			// the next on a kept connection would cost a delayed ACK.
			const int si = 1;
			setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &si, sizeof si);
		}
		if (size_t(fd) >= peers.size())
			peers.resize(size_t(fd) + 1);
		peers[size_t(fd)] = make_unique<peer>(now);
		abiertas++;
		watch(fd);
	}
}

void server::watch(int fd)
{
	peer &p = *peers[size_t(fd)];
	epoll_event e = {};
	e.events = (p.reading ? EPOLLIN : 0u) | (p.writing ? EPOLLOUT : 0u);
	e.data.fd = fd;
	if (epoll_ctl(sondeo, EPOLL_CTL_MOD, fd, &e) != 0)
		epoll_ctl(sondeo, EPOLL_CTL_ADD, fd, &e);
}

void server::drop(int fd)
{
	epoll_ctl(sondeo, EPOLL_CTL_DEL, fd, nullptr);
	::close(fd);
	peers[size_t(fd)].reset();
	abiertas--;
	// A descriptor is free again.
	if (resume_accepting_at)
		resume_accepting_at = 1;
}

void server::readable(int fd, int64_t now)
{
	static unsigned char bloque[read_size];
	peer &p = *peers[size_t(fd)];
	const ssize_t leido = read(fd, bloque, sizeof bloque);
	if (leido < 0) {
		if (errno == EAGAIN || errno == EINTR)
			return;
		drop(fd);
		return;
	}
	if (leido == 0) {
		// The server has sent all it will; what is answered still
		// goes out.
		p.ending = true;
		p.reading = false;
		flush(fd, now);
		return;
	}
	p.last_progress = now;
	p.heard = true;
	if (!p.protocolo.take(bloque, size_t(leido), now)) {
		if (p.protocolo.fault() != fastcgi::fault::none)
			log_once(cause_of(p.protocolo.fault()));
		p.ending = true;
		p.reading = false;
	}
	flush(fd, now);
}

void server::flush(int fd, int64_t now)
{
	peer &p = *peers[size_t(fd)];
	string &salida = p.protocolo.out();
	while (p.output_pending()) {
		const ssize_t escrito = send(fd, salida.data() + p.sent, salida.size() - p.sent, MSG_NOSIGNAL);
		if (escrito < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN)
				break;
			drop(fd);
			return;
		}
		p.sent += size_t(escrito);
		p.last_progress = now;
	}
	if (!p.output_pending()) {
		salida.clear();
		p.sent = 0;
	}
	// Closed at once, with no lingering wait for the server to close
	// first: the server has the whole answer.
	if (p.ending && !p.output_pending()) {
		drop(fd);
		return;
	}
	const bool reading = !p.ending && salida.size() - p.sent < output_budget;
	const bool writing = p.output_pending();
	if (reading != p.reading || writing != p.writing) {
		p.reading = reading;
		p.writing = writing;
		watch(fd);
	}
}

void server::sweep(int64_t now)
{
	for (size_t fd = 0; fd < peers.size(); fd++) {
		peer *p = peers[fd].get();
		if (!p)
			continue;
		const bool busy = p->protocolo.busy() || p->output_pending() || !p->heard;
		const char *cause = nullptr;
		if (p->protocolo.has_requests() && now - p->protocolo.oldest_request() > request_ms)
			cause = "a request still unfinished after 30 s";
		else if (busy && now - p->last_progress > stall_ms)
			cause = "no progress for 5 s in the middle of a record or request";
		else if (!busy && (draining || now - p->last_progress > idle_ms))
			cause = "";
		if (!cause)
			continue;
		if (*cause)
			log_once(cause);
		drop(int(fd));
	}
}

void server::start_draining(int64_t now)
{
	// Every connection already made is served: those the backlog holds
	// are taken before the socket is let go.
	if (!listener_gone)
		accept_queued(SIZE_MAX, now);
	listen(false);
	draining = true;
	drain_until = now + drain_ms;
}

int server::run()
{
	sondeo = epoll_create1(EPOLL_CLOEXEC);
	if (sondeo < 0) {
		cerr << "fecha: cannot start FastCGI: epoll: " << strerror(errno) << endl;
		return 1;
	}
	stop_wakeup = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (stop_wakeup < 0) {
		cerr << "fecha: cannot start FastCGI: eventfd: " << strerror(errno) << endl;
		return 1;
	}
	epoll_event despertar = {};
	despertar.events = EPOLLIN;
	despertar.data.fd = stop_wakeup;
	epoll_ctl(sondeo, EPOLL_CTL_ADD, stop_wakeup, &despertar);
	const int flags = fcntl(0, F_GETFL);
	fcntl(0, F_SETFL, flags | O_NONBLOCK);

	// A signal only sets a flag that the loop reads between events, so
	// it never cuts into a request half answered.
	struct sigaction parar = {};
	parar.sa_handler = ask_to_stop;
	parar.sa_flags = SA_RESTART;
	sigemptyset(&parar.sa_mask);
	for (int s : stop_signals)
		sigaction(s, &parar, nullptr);

	rlimit abiertos;
	if (getrlimit(RLIMIT_NOFILE, &abiertos) == 0 && abiertos.rlim_cur != RLIM_INFINITY)
		fastcgi::connection::set_max_conns(abiertos.rlim_cur > 16 ? unsigned(abiertos.rlim_cur - 8) : 8);
	else
		fastcgi::connection::set_max_conns(65536);

	listen(true);
	epoll_event sucesos[256];
	int64_t next_sweep = 0;
	bool busy_wakeup = false;
	look_again looks;
	for (;;) {
		const int64_t antes = now_ms();
		if ((stop_requested || listener_gone) && !draining)
			start_draining(antes);
		if (draining && (abiertas == 0 || antes > drain_until))
			return 0;
		if (!draining && resume_accepting_at && antes >= resume_accepting_at) {
			resume_accepting_at = 0;
			listen(true);
		}
		const int espera_ms = abiertas || resume_accepting_at ? tick_ms : -1;
		int n = 0;
		const int64_t look_us = busy_wakeup ? looks.after_busy_wakeup() : 0;
		if (look_us) {
			// Yielding the CPU between looks.
			const int64_t from = now_us();
			int64_t at = from;
			do {
				n = epoll_wait(sondeo, sucesos, int(size(sucesos)), 0);
				if (n == 0)
					sched_yield();
				at = now_us();
			} while (n == 0 && at < from + look_us);
			looks.looked(n > 0, at - from);
		}
		if (n == 0)
			n = epoll_wait(sondeo, sucesos, int(size(sucesos)), espera_ms);
		busy_wakeup = n > 0;
		const int64_t now = now_ms();
		for (int i = 0; i < n; i++) {
			const int fd = sucesos[i].data.fd;
			if (fd == 0 && listening) {
				// A Unix socket shut down says so by a hangup, and
				// accept then finds nothing rather than failing.
				if (sucesos[i].events & EPOLLHUP) {
					listener_gone = true;
					listen(false);
				} else {
					accept_queued(1, now);
					take_turns();
				}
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
			if (sucesos[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))
				readable(fd, now);
			else if (sucesos[i].events & EPOLLOUT)
				flush(fd, now);
		}
		// The bounds are seconds: a look at every connection a tick
		// is enough, and costs a busy process nothing per request.
		if (now >= next_sweep) {
			sweep(now);
			next_sweep = now + tick_ms;
		}
	}
}

} // namespace

int serve_fastcgi()
{
	access_list permitidos;
	string problema;
	if (!permitidos.parse(getenv("FCGI_WEB_SERVER_ADDRS"), problema)) {
		cerr << "fecha: FCGI_WEB_SERVER_ADDRS: " << problema << endl;
		return 1;
	}
	server servidor(permitidos);
	return servidor.run();
}
