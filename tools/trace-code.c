/* SPDX-License-Identifier: ISC */
/*
 * trace-code OUT PROGRAM [ARG...]: runs PROGRAM one instruction at a
 * time and writes to OUT, one per line in hex, the offset into
 * PROGRAM's file mapping of every instruction it executes, each once,
 * in the order they first ran.  Offsets outside the program (the vDSO)
 * are left out.
 *
 * It runs natively, on this CPU: an emulator or valgrind would choose
 * other variants of the C library's string functions than a real run.
 * x86-64 Linux only.
 */

#define _GNU_SOURCE
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

static void fail(const char *what)
{
	perror(what);
	exit(1);
}

/* The lowest and highest address of the program's own mappings. */
static void program_span(pid_t pid, const char *program,
    unsigned long *low, unsigned long *high)
{
	char maps[64], line[PATH_MAX + 128], *path = realpath(program, NULL);
	snprintf(maps, sizeof maps, "/proc/%d/maps", (int)pid);
	FILE *in = fopen(maps, "r");
	if (!in || !path)
		fail(program);
	*low = ULONG_MAX, *high = 0;
	while (fgets(line, sizeof line, in)) {
		unsigned long start, end;
		char *name = strchr(line, '/');
		line[strcspn(line, "\n")] = '\0';
		if (!name || strcmp(name, path) != 0 ||
		    sscanf(line, "%lx-%lx", &start, &end) != 2)
			continue;
		if (start < *low)
			*low = start;
		if (end > *high)
			*high = end;
	}
	fclose(in);
	free(path);
	if (*low >= *high) {
		fprintf(stderr, "trace-code: %s is not mapped\n", program);
		exit(1);
	}
}

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: trace-code OUT PROGRAM [ARG...]\n");
		return 2;
	}
	FILE *out = fopen(argv[1], "w");
	if (!out)
		fail(argv[1]);

	pid_t pid = fork();
	if (pid < 0)
		fail("fork");
	if (pid == 0) {
		/* A fixed load address, the same in every mapping read below. */
		personality(ADDR_NO_RANDOMIZE);
		ptrace(PTRACE_TRACEME, 0, NULL, NULL);
		execv(argv[2], argv + 2);
		fail(argv[2]);
	}

	int status;
	if (waitpid(pid, &status, 0) < 0 || !WIFSTOPPED(status)) {
		fprintf(stderr, "trace-code: %s did not start\n", argv[2]);
		return 1;
	}
	unsigned long low, high;
	program_span(pid, argv[2], &low, &high);

	/* One bit per byte of the program: has an instruction there run? */
	size_t size = high - low;
	unsigned char *seen = calloc(size / 8 + 1, 1);
	if (!seen)
		fail("calloc");
	for (;;) {
		struct user_regs_struct regs;
		if (ptrace(PTRACE_GETREGS, pid, NULL, &regs) < 0)
			fail("ptrace");
		unsigned long at = regs.rip - low;
		if (regs.rip >= low && at < size && !(seen[at / 8] & 1 << at % 8)) {
			seen[at / 8] |= (unsigned char)(1 << at % 8);
			fprintf(out, "%lx\n", at);
		}
		if (ptrace(PTRACE_SINGLESTEP, pid, NULL, NULL) < 0)
			fail("ptrace");
		if (waitpid(pid, &status, 0) < 0)
			fail("waitpid");
		if (WIFEXITED(status) || WIFSIGNALED(status))
			break;
	}
	if (fclose(out) != 0)
		fail(argv[1]);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "trace-code: %s failed\n", argv[2]);
		return 1;
	}
	return 0;
}
