/* SPDX-License-Identifier: ISC */
/*
 * The ideal FastCGI backend, the limit of any: on the listening socket
 * spawn-fcgi gives it (standard input), it answers each request with
 * the page of a fixed date, its three records canned, with one read and
 * one write, and does nothing else: no parameters read, no clock, no
 * bound on anything.  Each read's records are walked only far enough to
 * count the requests whose input has ended (an empty STDIN record),
 * which a web server sends with the rest of its request.
 */
#include <stdint.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#define PAGE "Content-type: text/html\n\n<html><head><title>Fecha y Hora</title></head>\n<body>\n" \
	"<p>Fecha y Hora actuales:Fri Mar 11 09:07:03 2011\n</p>\n</body></html>\n"
/* STDOUT of 149 bytes padded by 3, the empty STDOUT, END_REQUEST. */
static const char answer[] = "\1\6\0\1\0\225\3\0" PAGE "\0\0\0" "\1\6\0\1\0\0\0\0"
	"\1\3\0\1\0\10\0\0" "\0\0\0\0\0\0\0\0";

/* Where each connection is in its records, across reads. */
static struct {
	unsigned char header[8];
	size_t have, skip;
} peers[65536];

int main(void)
{
	const int poller = epoll_create1(0);
	struct epoll_event e = {.events = EPOLLIN, .data.fd = 0}, events[64];
	if (poller < 0 || epoll_ctl(poller, EPOLL_CTL_ADD, 0, &e) != 0)
		return 1;
	char out[64 * (sizeof answer - 1)];
	for (;;) {
		const int n = epoll_wait(poller, events, 64, -1);
		for (int i = 0; i < n; i++) {
			const int fd = events[i].data.fd;
			if (fd == 0) {
				e.data.fd = accept(0, NULL, NULL);
				if (e.data.fd > 0 && e.data.fd < 65536 && epoll_ctl(poller, EPOLL_CTL_ADD, e.data.fd, &e) == 0)
					peers[e.data.fd].have = peers[e.data.fd].skip = 0;
				continue;
			}
			unsigned char in[16384];
			const ssize_t got = read(fd, in, sizeof in);
			if (got <= 0) {
				close(fd);
				continue;
			}
			size_t requests = 0, at = 0;
			while (at < (size_t)got) {
				if (peers[fd].skip) {
					const size_t s = peers[fd].skip < (size_t)got - at ? peers[fd].skip : (size_t)got - at;
					peers[fd].skip -= s;
					at += s;
					continue;
				}
				peers[fd].header[peers[fd].have++] = in[at++];
				if (peers[fd].have < 8)
					continue;
				const unsigned char *h = peers[fd].header;
				peers[fd].have = 0;
				peers[fd].skip = (size_t)(h[4] << 8 | h[5]) + h[6];
				requests += h[1] == 5 && peers[fd].skip == 0 && requests < 64;
			}
			for (size_t r = 0; r < requests; r++)
				memcpy(out + r * (sizeof answer - 1), answer, sizeof answer - 1);
			if (requests && write(fd, out, requests * (sizeof answer - 1)) < 0)
				close(fd);
		}
	}
}
