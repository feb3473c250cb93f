// SPDX-License-Identifier: ISC
/*
 * fecha-probe [ADDRESS]: asks the FastCGI fecha at ADDRESS for the
 * page, as a web server would, and exits 0 if the answer is the page
 * with a date, or 1 with the reason on standard error.  For an
 * orchestrator's health checks, in an image that has no shell: a port
 * that accepts connections says nothing of a process that is stopped
 * or stalled, whose kernel still completes them.  Without ADDRESS it
 * asks the fecha of its own environment's FECHA_LISTEN, as a health
 * check run inside fecha's container has it, so that a container given
 * another address is not unhealthy for it.  It is never run as a CGI
 * program, so its argument is its own.
 */

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "address.h"
#include "fastcgi-record.h"
#include "monotonic.h"
#include "page.h"

using namespace std;

namespace {

// The whole exchange, from connect to the last byte.  fecha answers a
// GET in well under a millisecond; one that has not in 2 s is stopped,
// stalled, or too loaded to be sent more.  Kubernetes and Swarm time a
// probe out on their own too, and then count it as a failure anyway.
constexpr int bound_ms = 2000;
// The page is 149 bytes: an answer past this is some other thing.
constexpr size_t answer_budget = 65536;
constexpr uint16_t request_id = 1;

struct failure {
	string why;
};

class exchange {
public:
	exchange(const socket_address &to, int64_t deadline) : deadline(deadline)
	{
		fd = socket(to.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		if (fd < 0)
			throw failure{string("socket: ") + strerror(errno)};
		if (connect(fd, to.get(), to.length) != 0) {
			// A Unix socket's connect is never in progress: EAGAIN is
			// a backlog with no room, which a wait does not make.
			if (errno == EAGAIN && to.family() == AF_UNIX)
				throw failure{"cannot connect: the listener's queue is full"};
			if (errno != EINPROGRESS)
				throw failure{string("cannot connect: ") + strerror(errno)};
			wait_for(POLLOUT, "no connection");
			int error = 0;
			socklen_t length = sizeof error;
			getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
			if (error)
				throw failure{string("cannot connect: ") + strerror(error)};
		}
	}
	~exchange() { close(fd); }

	void send_all(const string &bytes)
	{
		for (size_t at = 0; at < bytes.size();) {
			const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
			if (n >= 0) {
				at += size_t(n);
				continue;
			}
			if (errno != EAGAIN && errno != EINTR)
				throw failure{string("cannot send the request: ") + strerror(errno)};
			wait_for(POLLOUT, "the request not taken");
		}
	}

	// Bytes that came, or none once the connection is closed.
	string receive()
	{
		char bytes[4096];
		for (;;) {
			const ssize_t n = recv(fd, bytes, sizeof bytes, 0);
			if (n >= 0)
				return string(bytes, size_t(n));
			if (errno != EAGAIN && errno != EINTR)
				throw failure{string("cannot read the answer: ") + strerror(errno)};
			wait_for(POLLIN, "no answer");
		}
	}

private:
	void wait_for(short event, const char *what)
	{
		const int64_t left = deadline - monotonic_ms();
		pollfd p = {fd, event, 0};
		if (left <= 0 || poll(&p, 1, int(left)) == 0)
			throw failure{string(what) + " within " + to_string(bound_ms / 1000) + " s"};
	}

	int fd;
	int64_t deadline;
};

string request()
{
	string out;
	const char begin[8] = {0, char(fastcgi::RESPONDER), 0};
	fastcgi::append_record(out, fastcgi::BEGIN_REQUEST, request_id, begin, sizeof begin);
	string params;
	fastcgi::append_pair(params, "GATEWAY_INTERFACE", "CGI/1.1");
	fastcgi::append_pair(params, "REQUEST_METHOD", "GET");
	fastcgi::append_pair(params, "SCRIPT_NAME", "/fecha");
	fastcgi::append_pair(params, "SERVER_PROTOCOL", "HTTP/1.1");
	fastcgi::append_record(out, fastcgi::PARAMS, request_id, params.data(), params.size());
	fastcgi::append_record(out, fastcgi::PARAMS, request_id, nullptr, 0);
	fastcgi::append_record(out, fastcgi::STDIN, request_id, nullptr, 0);
	return out;
}

// The response's STDOUT, read record by record to the END_REQUEST.
string response(exchange &peer)
{
	string in, stdout_text;
	size_t at = 0;
	for (;;) {
		while (in.size() - at >= fastcgi::header_length) {
			const unsigned char *h = reinterpret_cast<const unsigned char *>(in.data() + at);
			const size_t length = size_t(h[4] << 8 | h[5]), padding = h[6];
			const uint16_t id = uint16_t(h[2] << 8 | h[3]);
			if (h[0] != fastcgi::version_1 || id != request_id || padding > 7)
				throw failure{"the answer is not FastCGI"};
			if (in.size() - at < fastcgi::header_length + length + padding)
				break;
			const string content = in.substr(at + fastcgi::header_length, length);
			at += fastcgi::header_length + length + padding;
			if (h[1] == fastcgi::STDOUT) {
				stdout_text += content;
			} else if (h[1] == fastcgi::END_REQUEST) {
				if (content.size() != 8 || content[4] != fastcgi::REQUEST_COMPLETE)
					throw failure{"the request was not completed"};
				return stdout_text;
			} else {
				throw failure{"the answer is not FastCGI"};
			}
		}
		const string more = peer.receive();
		if (more.empty())
			throw failure{in.empty() ? "closed unanswered" : "closed before the end of the answer"};
		in += more;
		if (in.size() > answer_budget)
			throw failure{"the answer is longer than the page"};
	}
}

// Whether TEXT is a date text in asctime's fixed form.
bool is_date_text(const string &text)
{
	const char *const form = "Aaa Aaa _9 99:99:99 9999\n";
	if (text.size() != strlen(form))
		return false;
	for (size_t i = 0; i < text.size(); i++) {
		const unsigned char c = static_cast<unsigned char>(text[i]);
		const bool fits = form[i] == 'A' ? isupper(c) : form[i] == 'a' ? islower(c)
		    : form[i] == '9' ? isdigit(c) : form[i] == '_' ? c == ' ' || isdigit(c) : c == form[i];
		if (!fits)
			return false;
	}
	return true;
}

// Fails unless TEXT is the page as fecha writes it for some instant:
// the same bytes as this program's own page but for the date text.
void check_page(const string &text)
{
	ostringstream own;
	answer(own, time_t(1299834423), false);
	const string model = own.str();
	const string label = "actuales:";
	const size_t date = model.find(label) + label.size(), after = model.find('\n', date) + 1;
	if (text.size() != model.size() || text.compare(0, date, model, 0, date) != 0 ||
	    text.compare(after, string::npos, model, after, string::npos) != 0)
		throw failure{"the answer is not the page"};
	if (!is_date_text(text.substr(date, after - date)))
		throw failure{"the page has no date"};
}

// A fecha listening on every address of a family is asked on its
// loopback, which every network namespace has.
void toward_loopback(socket_address &address)
{
	if (address.family() == AF_INET) {
		sockaddr_in &v4 = reinterpret_cast<sockaddr_in &>(address.storage);
		if (v4.sin_addr.s_addr == htonl(INADDR_ANY))
			v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	} else if (address.family() == AF_INET6) {
		sockaddr_in6 &v6 = reinterpret_cast<sockaddr_in6 &>(address.storage);
		if (IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr))
			v6.sin6_addr = in6addr_loopback;
	}
}

} // namespace

int main(int argc, char **argv)
{
	const char *const listen = getenv("FECHA_LISTEN");
	if (argc > 2 || (argc == 1 && (listen == nullptr || *listen == '\0'))) {
		cerr << "usage: fecha-probe [ADDRESS] (HOST:PORT, [IPv6]:PORT, or a Unix socket's path;"
		     << " by default FECHA_LISTEN's)" << endl;
		return 1;
	}
	const char *const text = argc == 2 ? argv[1] : listen;
	socket_address address;
	string problem;
	if (!parse_address(text, address, problem)) {
		cerr << "fecha-probe: " << (argc == 2 ? "" : "FECHA_LISTEN: ") << problem << endl;
		return 1;
	}
	if (argc == 1)
		toward_loopback(address);
	try {
		exchange peer(address, monotonic_ms() + bound_ms);
		peer.send_all(request());
		check_page(response(peer));
	} catch (const failure &f) {
		cerr << "fecha-probe: " << (argc == 2 ? string(text) : describe(address)) << ": " << f.why << endl;
		return 1;
	}
	return 0;
}
