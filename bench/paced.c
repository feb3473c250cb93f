/* SPDX-License-Identifier: ISC */
/*
 * paced SOCKET RATE SECONDS CONNECTIONS SCRIPT PID...: a paced (open-loop)
 * FastCGI client.  It opens CONNECTIONS kept connections to the Unix
 * socket SOCKET and, for SECONDS, sends one GET at each tick of a clock
 * of RATE per second, to each connection in turn, whatever the answers'
 * pace: each send waits for its absolute time (clock_nanosleep), so a
 * slow answer delays no later request beyond its own.  SCRIPT is the
 * SCRIPT_FILENAME sent (php-fpm's script; fecha ignores it).
 *
 * It prints one line: the rate reached (req/s), the CPU time the
 * processes PID... spent per request (µs) and in all (% of one CPU), and
 * the 99th percentile of latency (µs).  CPU time is the scheduler's run
 * time of each process, /proc/PID/schedstat: the same time as utime +
 * stime in /proc/PID/stat, in nanoseconds rather than 10 ms ticks, which
 * a process at 100 req/s barely reaches in seconds.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static void fail(const char *what)
{
	fprintf(stderr, "paced: %s: %s\n", what, strerror(errno));
	exit(1);
}

static int64_t now_ns(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static int64_t cpu_ns(int count, char **pids)
{
	int64_t sum = 0;
	for (int i = 0; i < count; i++) {
		char path[64];
		snprintf(path, sizeof path, "/proc/%s/schedstat", pids[i]);
		FILE *f = fopen(path, "r");
		long long ns;
		if (!f || fscanf(f, "%lld", &ns) != 1)
			fail(path);
		fclose(f);
		sum += ns;
	}
	return sum;
}

/* A record's header and content, padded to 8 bytes. */
static size_t record(unsigned char *at, int type, const void *content, size_t length)
{
	const size_t padding = -length % 8;
	const unsigned char header[8] = {1, (unsigned char)type, 0, 1, (unsigned char)(length >> 8),
	    (unsigned char)length, (unsigned char)padding, 0};
	memcpy(at, header, 8);
	memcpy(at + 8, content, length);
	memset(at + 8 + length, 0, padding);
	return 8 + length + padding;
}

static size_t pair(unsigned char *at, const char *name, const char *value)
{
	const size_t n = strlen(name), v = strlen(value);
	if (n > 127 || v > 127) {
		fprintf(stderr, "paced: parameter too long\n");
		exit(2);
	}
	at[0] = (unsigned char)n;
	at[1] = (unsigned char)v;
	memcpy(at + 2, name, n);
	memcpy(at + 2 + n, value, v);
	return 2 + n + v;
}

static void read_all(int fd, unsigned char *into, size_t length)
{
	while (length) {
		const ssize_t n = read(fd, into, length);
		if (n <= 0) {
			if (n < 0 && errno == EINTR)
				continue;
			if (n == 0)
				errno = ECONNRESET;
			fail("read");
		}
		into += n;
		length -= (size_t)n;
	}
}

/* Reads records up to the request's END_REQUEST. */
static void answer(int fd)
{
	unsigned char header[8], content[65536 + 256];
	do {
		read_all(fd, header, 8);
		read_all(fd, content, (size_t)(header[4] << 8 | header[5]) + header[6]);
	} while (header[1] != 3);
}

static int by_value(const void *a, const void *b)
{
	const int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
	return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
	if (argc < 7) {
		fprintf(stderr, "usage: paced SOCKET RATE SECONDS CONNECTIONS SCRIPT PID...\n");
		return 2;
	}
	const double rate = atof(argv[2]), seconds = atof(argv[3]);
	const int connections = atoi(argv[4]);
	const long total = (long)(rate * seconds);
	if (rate <= 0 || total < 1 || connections < 1) {
		fprintf(stderr, "paced: RATE, SECONDS and CONNECTIONS must be positive\n");
		return 2;
	}

	unsigned char request[1024], params[512];
	const unsigned char begin[8] = {0, 1, 1}; /* responder, keep the connection */
	size_t p = 0;
	p += pair(params + p, "GATEWAY_INTERFACE", "CGI/1.1");
	p += pair(params + p, "SERVER_PROTOCOL", "HTTP/1.1");
	p += pair(params + p, "REQUEST_METHOD", "GET");
	p += pair(params + p, "SCRIPT_NAME", "/cgi-bin/fecha");
	p += pair(params + p, "SCRIPT_FILENAME", argv[5]);
	size_t r = record(request, 1, begin, sizeof begin);
	r += record(request + r, 4, params, p);
	r += record(request + r, 4, "", 0);
	r += record(request + r, 5, "", 0);

	struct sockaddr_un to = {.sun_family = AF_UNIX};
	if (strlen(argv[1]) >= sizeof to.sun_path) {
		fprintf(stderr, "paced: socket path too long\n");
		return 2;
	}
	strcpy(to.sun_path, argv[1]);
	int *fds = calloc((size_t)connections, sizeof *fds);
	int64_t *latency = calloc((size_t)total, sizeof *latency);
	if (!fds || !latency)
		fail("calloc");
	for (int c = 0; c < connections; c++) {
		fds[c] = socket(AF_UNIX, SOCK_STREAM, 0);
		if (fds[c] < 0 || connect(fds[c], (struct sockaddr *)&to, sizeof to) != 0)
			fail("connect");
		/* A first request each, outside the measure: the connection
		 * accepted, the responder warm. */
		if (write(fds[c], request, r) != (ssize_t)r)
			fail("write");
		answer(fds[c]);
	}

	const int64_t period = (int64_t)(1e9 / rate);
	const int64_t cpu_before = cpu_ns(argc - 6, argv + 6);
	const int64_t start = now_ns();
	for (long i = 0; i < total; i++) {
		const int64_t due = start + i * period;
		const struct timespec at = {(time_t)(due / 1000000000), (long)(due % 1000000000)};
		while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) == EINTR)
			;
		const int fd = fds[i % connections];
		if (write(fd, request, r) != (ssize_t)r)
			fail("write");
		answer(fd);
		latency[i] = now_ns() - due;
	}
	const int64_t elapsed = now_ns() - start;
	const int64_t cpu = cpu_ns(argc - 6, argv + 6) - cpu_before;
	qsort(latency, (size_t)total, sizeof *latency, by_value);
	printf("%.0f %.2f %.2f %.1f\n", (double)total * 1e9 / (double)elapsed, (double)cpu / 1e3 / (double)total,
	    100.0 * (double)cpu / (double)elapsed, (double)latency[total * 99 / 100] / 1e3);
	return 0;
}
