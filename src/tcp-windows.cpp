// SPDX-License-Identifier: ISC
/*
 * The FastCGI server loop on TCP, for Windows: the connections made to
 * the address FECHA_LISTEN names, each with as many requests as the
 * server sends, in one thread.  Every socket has an event that Winsock
 * sets when it can be read or written (WSAEventSelect), and one wait
 * watches them all, beside the listener and the stop: a wait watches 64
 * handles at most, so 62 connections are served at once and more wait
 * in the backlog, as the server expects of a busy backend.  Ctrl-C,
 * Ctrl-Break and the console's close stop fecha.exe as a signal does on
 * Linux: what is in progress is answered, then it exits 0.
 */

#include "sockets.h"

#include "tcp-windows.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "address.h"
#include "bounds.h"
#include "conversation.h"
#include "monotonic.h"
#include "fastcgi-access.h"
#include "fastcgi-log.h"
#include "say.h"

using namespace std;

namespace {

// The stop, the listener and the connections: what one wait can watch.
constexpr size_t most_connections = MAXIMUM_WAIT_OBJECTS - 2;

HANDLE stop_asked, stopped;

BOOL WINAPI on_console(DWORD event)
{
	SetEvent(stop_asked);
	// A closed console, a logoff or a shutdown ends the process as the
	// handler returns: it returns once the loop has finished, which
	// Windows waits for 5 s at most.
	if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
		WaitForSingleObject(stopped, DWORD(bounds::drain_ms));
	return TRUE;
}

int cannot_serve(const string &what)
{
	say("cannot serve FastCGI: " + what + ": error " + to_string(WSAGetLastError()));
	return 1;
}

struct peer {
	SOCKET socket;
	WSAEVENT ready;
	conversation talk;
	bool ended = false; // the server sent all it will

	// Anyone the access list lets in may connect: one that sends
	// nothing is closed as on Linux.
	peer(SOCKET s, WSAEVENT e, int64_t now, const string &who, fault_log &faults)
	    : socket(s), ready(e), talk(now, who, faults, false)
	{
	}
	~peer()
	{
		closesocket(socket);
		WSACloseEvent(ready);
	}
};

class tcp_server {
public:
	tcp_server(SOCKET listener, const access_list &allowed) : listener(listener), allowed(allowed) {}
	int run();

private:
	int set_up();
	void accept_queued(const fastcgi::instant &at);
	bool serve(peer &p, const fastcgi::instant &at);
	void sweep(const fastcgi::instant &at);

	SOCKET listener;
	const access_list &allowed;
	fault_log faults;
	WSAEVENT listening = WSA_INVALID_EVENT;
	vector<unique_ptr<peer>> peers;
	bool stopping = false;
	int64_t deadline = 0;  // stopping, when the loop ends
	int64_t next_look = 0; // at the bounds
};

int tcp_server::set_up()
{
	stop_asked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
	stopped = CreateEventA(nullptr, TRUE, FALSE, nullptr);
	listening = WSACreateEvent();
	if (!stop_asked || !stopped || listening == WSA_INVALID_EVENT)
		return cannot_serve("CreateEvent");
	if (!SetConsoleCtrlHandler(on_console, TRUE))
		return cannot_serve("SetConsoleCtrlHandler");
	if (WSAEventSelect(listener, listening, FD_ACCEPT) != 0)
		return cannot_serve("WSAEventSelect");
	fastcgi::connection::set_max_conns(unsigned(most_connections));
	return 0;
}

void tcp_server::accept_queued(const fastcgi::instant &at)
{
	while (peers.size() < most_connections) {
		sockaddr_storage from;
		int length = sizeof from;
		const SOCKET s = accept(listener, reinterpret_cast<sockaddr *>(&from), &length);
		if (s == INVALID_SOCKET) {
			// Every connection made is taken, or one was reset
			// before it was.
			if (WSAGetLastError() == WSAECONNRESET)
				continue;
			return;
		}
		const sockaddr *address = reinterpret_cast<const sockaddr *>(&from);
		const string who = describe(address);
		if (!allowed.allows(address)) {
			faults.refused(who, at.ms);
			closesocket(s);
			continue;
		}
		// Responses leave whole: no wait for an ACK before the next.
		const BOOL on = TRUE;
		setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
		const WSAEVENT e = WSACreateEvent();
		if (e == WSA_INVALID_EVENT || WSAEventSelect(s, e, FD_READ | FD_WRITE | FD_CLOSE) != 0) {
			// No room to watch it: the server sees it closed.
			closesocket(s);
			if (e != WSA_INVALID_EVENT)
				WSACloseEvent(e);
			continue;
		}
		peers.push_back(make_unique<peer>(s, e, at.ms, who, faults));
		serve(*peers.back(), at);
	}
}

// Reads what has come and sends what is owed, until neither moves;
// false once the connection is to be closed.
bool tcp_server::serve(peer &p, const fastcgi::instant &at)
{
	static unsigned char block[bounds::read_size];
	for (bool moved = true; moved;) {
		moved = false;
		if (!p.ended && p.talk.reading()) {
			const int got = recv(p.socket, reinterpret_cast<char *>(block), int(bounds::read_size), 0);
			if (got > 0) {
				p.talk.received(block, size_t(got), at);
				moved = true;
			} else if (got == 0) {
				p.ended = true;
			} else if (WSAGetLastError() != WSAEWOULDBLOCK) {
				return false;
			}
		}
		const string_view output = p.talk.output();
		if (!output.empty()) {
			const int sent = send(p.socket, output.data(), int(min<size_t>(output.size(), INT32_MAX)), 0);
			if (sent > 0) {
				p.talk.sent(size_t(sent), at);
				moved = true;
			} else if (WSAGetLastError() != WSAEWOULDBLOCK) {
				return false;
			}
		}
	}
	// Closed once the server has the whole answer; on stop, a kept
	// connection as its last answer leaves, nothing more having come.
	if (p.talk.output().empty() && (p.ended || p.talk.over()))
		return false;
	return !(stopping && p.talk.at_rest());
}

void tcp_server::sweep(const fastcgi::instant &at)
{
	for (auto &p : peers) {
		const conversation::verdict v = p->talk.bound(at);
		if (v == conversation::verdict::cut || !serve(*p, at))
			p.reset();
	}
	peers.erase(remove(peers.begin(), peers.end(), nullptr), peers.end());
}

int tcp_server::run()
{
	if (const int failed = set_up())
		return failed;
	vector<HANDLE> waited;
	for (;;) {
		const int64_t before = monotonic_ms();
		if (stopping && (peers.empty() || before > deadline))
			break;
		// The wait: for the stop, for a connection while there is room
		// for one, for each connection's socket; a tick while any is
		// open, for the bounds.
		waited.clear();
		if (!stopping)
			waited.push_back(stop_asked);
		if (listener != INVALID_SOCKET && peers.size() < most_connections)
			waited.push_back(listening);
		for (const auto &p : peers)
			waited.push_back(p->ready);
		int64_t wait = peers.empty() ? -1 : max<int64_t>(0, next_look - before);
		if (stopping)
			wait = max<int64_t>(0, deadline - before);
		if (WaitForMultipleObjects(DWORD(waited.size()), waited.data(), FALSE,
		        wait < 0 ? INFINITE : DWORD(wait)) == WAIT_FAILED)
			return cannot_serve("WaitForMultipleObjects");
		const fastcgi::instant at = {monotonic_ms(), time(nullptr)};

		// The handlers, for whatever is ready.
		if (!stopping && WaitForSingleObject(stop_asked, 0) == WAIT_OBJECT_0) {
			// The connections already made are served, then the
			// listener let go, so that the server's next ones are
			// refused rather than left unanswered.
			stopping = true;
			deadline = at.ms + bounds::drain_ms;
			accept_queued(at);
			closesocket(listener);
			listener = INVALID_SOCKET;
			next_look = at.ms;
		}
		WSANETWORKEVENTS happened;
		if (listener != INVALID_SOCKET && WaitForSingleObject(listening, 0) == WAIT_OBJECT_0) {
			WSAEnumNetworkEvents(listener, listening, &happened);
			accept_queued(at);
		}
		for (auto &p : peers)
			if (WaitForSingleObject(p->ready, 0) == WAIT_OBJECT_0) {
				WSAEnumNetworkEvents(p->socket, p->ready, &happened);
				if (!serve(*p, at))
					p.reset();
			}
		peers.erase(remove(peers.begin(), peers.end(), nullptr), peers.end());

		// The bounds are seconds: a look a tick is enough, and costs a
		// busy process nothing per request.
		if (at.ms >= next_look) {
			sweep(at);
			next_look = at.ms + bounds::tick_ms;
		}
	}
	// One finish: what was not answered by the deadline is closed, and
	// a console handler waiting for the end may return.
	peers.clear();
	SetEvent(stopped);
	return 0;
}

} // namespace

int serve_tcp(const char *text)
{
	socket_address address;
	string problem;
	if (!parse_address(text, address, problem)) {
		say("FECHA_LISTEN: " + problem);
		return 1;
	}
	if (address.family() != AF_INET && address.family() != AF_INET6) {
		say(string("FECHA_LISTEN: '") + text + "': fecha.exe listens on TCP only, HOST:PORT or [IPv6]:PORT");
		return 1;
	}
	access_list allowed;
	if (!allowed.parse(getenv("FCGI_WEB_SERVER_ADDRS"), problem)) {
		say("FCGI_WEB_SERVER_ADDRS: " + problem);
		return 1;
	}
	WSADATA winsock;
	if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0)
		return cannot_serve("WSAStartup");
	// Not inherited, and the address fecha.exe's alone: on Windows
	// another program could otherwise bind the same port and take
	// connections from under it.
	const SOCKET listener = WSASocketW(address.family(), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
	    WSA_FLAG_NO_HANDLE_INHERIT);
	const BOOL on = TRUE;
	if (listener == INVALID_SOCKET)
		return cannot_serve("socket");
	if (setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on), sizeof on) != 0)
		return cannot_serve("SO_EXCLUSIVEADDRUSE");
	if (bind(listener, address.get(), address.length) != 0)
		return cannot_serve("bind " + describe(address));
	if (listen(listener, SOMAXCONN) != 0)
		return cannot_serve("listen " + describe(address));
	say_line("fecha " FECHA_VERSION ": listening on " + describe(address) + " (pid " + to_string(GetCurrentProcessId())
	    + ")");
	tcp_server server(listener, allowed);
	return server.run();
}
