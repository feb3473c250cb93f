/* SPDX-License-Identifier: ISC */
/*
 * paced SOCKET RATE SECONDS CONNECTIONS SCRIPT PID...: an open-loop
 * FastCGI client.  It opens CONNECTIONS kept connections to the Unix
 * socket SOCKET and, for SECONDS, sends one GET at each tick of a clock
 * of RATE per second, to each connection in turn.  Sending and
 * receiving are apart: the main thread sends each request at its
 * absolute time (clock_nanosleep) and never waits for an answer, and a
 * thread of its own reads the answers as they come, so that a slow
 * answer delays no later request, and a server that falls behind
 * finds its requests queued, as a real client's would be.  A request's
 * latency runs from its due time, not from when it was sent.  SCRIPT is
 * the SCRIPT_FILENAME sent (php-fpm's script; fecha ignores it).
 *
 * It prints one line: the rate answered (req/s), the CPU time the
 * processes PID... spent per request (µs) and in all (% of one CPU),
 * the 99th percentile of latency (µs), and how late the sends were, at
 * the 99th percentile and at most (µs).  CPU time is the scheduler's
 * run time of every thread of each process, /proc/PID/task/N/schedstat:
 * in nanoseconds rather than the 10 ms ticks of /proc/PID/stat, which a
 * process at 100 req/s barely reaches in seconds.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* An answer later than this after the last send is taken as lost. */
static const int patience_ms = 10000;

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

/* Every thread's run time, of every process: a thread that ended is
 * counted in none, so the processes are read while they run. */
static int64_t cpu_ns(int count, char **pids)
{
	int64_t sum = 0;
	for (int i = 0; i < count; i++) {
		char path[300];
		snprintf(path, sizeof path, "/proc/%s/task", pids[i]);
		DIR *tasks = opendir(path);
		if (!tasks)
			fail(path);
		const struct dirent *task;
		while ((task = readdir(tasks))) {
			if (task->d_name[0] == '.')
				continue;
			snprintf(path, sizeof path, "/proc/%s/task/%s/schedstat", pids[i], task->d_name);
			FILE *f = fopen(path, "r");
			long long ns;
			if (!f)
				continue; /* ended meanwhile */
			if (fscanf(f, "%lld", &ns) == 1)
				sum += ns;
			fclose(f);
		}
		closedir(tasks);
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

/* Reads records up to a request's END_REQUEST. */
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

/* What the two threads share: the sender writes due[i] before it sends
 * request i, the receiver reads it after that request's answer. */
static int connections;
static long total;
static int *fds;
static int64_t *due, *latency;
static long answered;
static int64_t last_answer;
static _Atomic int64_t sends_end;

/* Request i goes on connection i % connections, and each connection
 * answers in turn: the nth answer on connection c is request
 * c + n * connections. */
static void *receive(void *unused)
{
	(void)unused;
	long *next = calloc((size_t)connections, sizeof *next);
	struct pollfd *polled = calloc((size_t)connections, sizeof *polled);
	if (!next || !polled)
		fail("calloc");
	for (int c = 0; c < connections; c++)
		polled[c] = (struct pollfd){.fd = fds[c], .events = POLLIN};
	while (answered < total) {
		const int ready = poll(polled, (nfds_t)connections, 100);
		if (ready < 0 && errno != EINTR)
			fail("poll");
		if (ready <= 0) {
			if (sends_end && now_ns() > sends_end + (int64_t)patience_ms * 1000000)
				break;
			continue;
		}
		for (int c = 0; c < connections; c++) {
			if (!(polled[c].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			answer(fds[c]);
			const long i = c + next[c]++ * connections;
			last_answer = now_ns();
			latency[answered++] = last_answer - due[i];
		}
	}
	free(next);
	free(polled);
	return NULL;
}

int main(int argc, char **argv)
{
	if (argc < 7) {
		fprintf(stderr, "usage: paced SOCKET RATE SECONDS CONNECTIONS SCRIPT PID...\n");
		return 2;
	}
	const double rate = atof(argv[2]), seconds = atof(argv[3]);
	connections = atoi(argv[4]);
	total = (long)(rate * seconds);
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
	fds = calloc((size_t)connections, sizeof *fds);
	due = calloc((size_t)total, sizeof *due);
	latency = calloc((size_t)total, sizeof *latency);
	int64_t *late = calloc((size_t)total, sizeof *late);
	if (!fds || !due || !latency || !late)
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
	const int64_t start = now_ns() + 1000000;
	for (long i = 0; i < total; i++)
		due[i] = start + i * period;
	pthread_t receiver;
	if ((errno = pthread_create(&receiver, NULL, receive, NULL)) != 0)
		fail("pthread_create");
	for (long i = 0; i < total; i++) {
		const struct timespec at = {(time_t)(due[i] / 1000000000), (long)(due[i] % 1000000000)};
		while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) == EINTR)
			;
		late[i] = now_ns() - due[i];
		/* Blocks only while the socket's buffer is full: a server
		 * that far behind makes the sends late, which they say. */
		if (write(fds[i % connections], request, r) != (ssize_t)r)
			fail("write");
	}
	sends_end = now_ns();
	if ((errno = pthread_join(receiver, NULL)) != 0)
		fail("pthread_join");
	const int64_t cpu = cpu_ns(argc - 6, argv + 6) - cpu_before;
	if (answered < total)
		fprintf(stderr, "paced: %ld of %ld requests answered\n", answered, total);
	if (answered == 0)
		return 1;
	const int64_t elapsed = last_answer - start;
	qsort(latency, (size_t)answered, sizeof *latency, by_value);
	qsort(late, (size_t)total, sizeof *late, by_value);
	printf("%.0f %.2f %.2f %.1f %.1f %.1f\n", (double)answered * 1e9 / (double)elapsed,
	    (double)cpu / 1e3 / (double)answered, 100.0 * (double)cpu / (double)elapsed,
	    (double)latency[answered * 99 / 100] / 1e3, (double)late[total * 99 / 100] / 1e3,
	    (double)late[total - 1] / 1e3);
	return answered == total ? 0 : 1;
}
