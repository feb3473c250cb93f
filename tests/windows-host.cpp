// SPDX-License-Identifier: ISC
/*
 * A Windows web server's side of FastCGI, for the tests under Wine: it
 * starts a fecha.exe as IIS or Apache's mod_fcgid does and plays the
 * server's part on its named pipe, step by step as its arguments say.
 *
 *   windows-host iis|fcgid[+mutex] PROGRAM STEP...
 *   windows-host cgi PROGRAM console|nul|file|anonymous|named OUTPUT [TIMES]
 *
 * iis: the pipe made for overlapped calls, one instance, its client end
 * opened before the start, and every request on that one connection.
 * fcgid: a pipe made for calls that wait, a connection made for each
 * request and closed by fecha after it.  Both start PROGRAM with the
 * pipe's server end as standard input, no standard output or error,
 * DETACHED_PROCESS, _FCGI_X_PIPE_ and _FCGI_SHUTDOWN_EVENT_; +mutex, and
 * _FCGI_MUTEX_, a mutex the host holds until it releases it.  The steps:
 *
 *   send FILE            FILE's bytes, on a new connection if there is none
 *   answer FILE N        the bytes up to the Nth END_REQUEST, into FILE
 *   bytes FILE N         the next N bytes, into FILE
 *   closed FILE          every byte until fecha closes the connection
 *   hang-up              the server closes its end
 *   silent MS            no byte comes for MS ms
 *   release              the mutex released
 *   repeat N FILE OUT    N times FILE and its answer (fcgid: each on a
 *                        connection of its own), every answer the first,
 *                        which goes to OUT; the time taken on standard error
 *   shutdown             the shutdown event set
 *   sleep MS
 *   idle MS              MS ms, in which fecha may spend no more than a
 *                        tenth of that on the CPU; what it spent printed
 *   exits MS             fecha ends within MS ms; its exit status printed
 *
 * cgi: PROGRAM started with standard input of that kind (named: the
 * server end of a named pipe), standard output into the file OUTPUT,
 * no standard error, as a CGI host starts it; prints its exit status.
 * TIMES times, one after another, the time taken on standard error.
 *
 * Any failure is said on standard error and ends the run with status 1,
 * and whatever fecha is still running is ended.
 */

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

using namespace std;

namespace {

// How long any one step may take, on a machine others share.
constexpr DWORD patience_ms = 30000;
constexpr DWORD pipe_buffer = 65536;

PROCESS_INFORMATION fecha = {};

[[noreturn]] void fail(const char *what, const string &detail = string())
{
	fprintf(stderr, "windows-host: %s%s%s (error %lu)\n", what, detail.empty() ? "" : ": ",
	    detail.c_str(), GetLastError());
	if (fecha.hProcess)
		TerminateProcess(fecha.hProcess, 255);
	exit(1);
}

string read_file(const char *name)
{
	FILE *f = fopen(name, "rb");
	if (!f)
		fail("cannot read", name);
	string data;
	char block[65536];
	size_t got;
	while ((got = fread(block, 1, sizeof block, f)) > 0)
		data.append(block, got);
	fclose(f);
	return data;
}

void write_file(const char *name, const string &data)
{
	FILE *f = fopen(name, "wb");
	if (!f || fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0)
		fail("cannot write", name);
}

void start(const char *program, HANDLE in, HANDLE out, bool inherit_all)
{
	STARTUPINFOA si = {};
	si.cb = sizeof si;
	si.dwFlags = STARTF_USESTDHANDLES;
	si.hStdInput = in;
	si.hStdOutput = out;
	si.hStdError = INVALID_HANDLE_VALUE;
	string command = string("\"") + program + "\"";
	if (!CreateProcessA(program, &command[0], nullptr, nullptr, inherit_all, DETACHED_PROCESS, nullptr,
	        nullptr, &si, &fecha))
		fail("cannot start", program);
}

DWORD wait_for_exit(DWORD ms)
{
	if (WaitForSingleObject(fecha.hProcess, ms) != WAIT_OBJECT_0)
		fail("fecha still runs after", to_string(ms) + " ms");
	DWORD status;
	GetExitCodeProcess(fecha.hProcess, &status);
	return status;
}

// What fecha has spent on the CPU so far.
ULONGLONG cpu_ms()
{
	FILETIME created, exited, kernel, user;
	if (!GetProcessTimes(fecha.hProcess, &created, &exited, &kernel, &user))
		fail("GetProcessTimes");
	auto ms = [](const FILETIME &t) { return (ULONGLONG(t.dwHighDateTime) << 32 | t.dwLowDateTime) / 10000; };
	return ms(kernel) + ms(user);
}

// The server's end of the conversation: a client end of the pipe, each
// call overlapped, so that a write and a read can wait at once.
class server {
public:
	server(bool iis, bool mutex, const char *program);
	// A connection per request, closed by fecha after its answer.
	const bool per_request;
	void send(const string &data);
	string answer(unsigned ends);
	string bytes(size_t count);
	string closed();
	void hang_up();
	void shutdown() { SetEvent(event); }
	void silent(DWORD ms);
	void release() { ReleaseMutex(mutex); }

private:
	void connect();
	bool read_some(DWORD ms = patience_ms, bool may_time_out = false);
	void join_writer();
	static DWORD WINAPI write_all(void *self);

	string name;
	HANDLE client = INVALID_HANDLE_VALUE;
	HANDLE event = nullptr;
	HANDLE mutex = nullptr;
	HANDLE writer = nullptr;
	// What the overlapped calls complete by, each reset as its call
	// begins.
	HANDLE read_done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
	HANDLE write_done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
	string pending; // read, not yet given to a step
	string to_write;
	bool write_failed = false;
};

server::server(bool iis, bool held, const char *program) : per_request(!iis)
{
	name = "\\\\.\\pipe\\fecha-host-" + to_string(GetCurrentProcessId());
	SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
	HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | (iis ? FILE_FLAG_OVERLAPPED : 0),
	    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, iis ? 1 : PIPE_UNLIMITED_INSTANCES, pipe_buffer, pipe_buffer, 0,
	    &inheritable);
	if (pipe == INVALID_HANDLE_VALUE)
		fail("CreateNamedPipe", name);
	event = CreateEventA(&inheritable, TRUE, FALSE, nullptr);
	if (!event)
		fail("CreateEvent");
	if (!SetEnvironmentVariableA("_FCGI_X_PIPE_", name.c_str())
	    || !SetEnvironmentVariableA("_FCGI_SHUTDOWN_EVENT_", to_string(uintptr_t(event)).c_str()))
		fail("SetEnvironmentVariable");
	if (held) {
		mutex = CreateMutexA(&inheritable, TRUE, nullptr);
		if (!mutex || !SetEnvironmentVariableA("_FCGI_MUTEX_", to_string(uintptr_t(mutex)).c_str()))
			fail("CreateMutex");
	}
	if (iis)
		connect();
	start(program, pipe, INVALID_HANDLE_VALUE, TRUE);
	CloseHandle(pipe);
}

void server::connect()
{
	for (;;) {
		client = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
		    FILE_FLAG_OVERLAPPED, nullptr);
		if (client != INVALID_HANDLE_VALUE)
			return;
		// Between connections the pipe is busy until fecha waits
		// for the next.
		if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeA(name.c_str(), patience_ms))
			fail("cannot connect to", name);
	}
}

DWORD WINAPI server::write_all(void *self)
{
	auto &s = *static_cast<server *>(self);
	OVERLAPPED o = {};
	o.hEvent = s.write_done;
	for (size_t at = 0; at < s.to_write.size();) {
		DWORD wrote = 0;
		const DWORD length = DWORD(min<size_t>(s.to_write.size() - at, 1 << 20));
		if (!WriteFile(s.client, s.to_write.data() + at, length, nullptr, &o) && GetLastError() != ERROR_IO_PENDING) {
			s.write_failed = true;
			break;
		}
		if (WaitForSingleObject(o.hEvent, patience_ms) != WAIT_OBJECT_0) {
			CancelIoEx(s.client, &o);
			s.write_failed = true;
		}
		if (!GetOverlappedResult(s.client, &o, &wrote, TRUE))
			s.write_failed = true;
		if (s.write_failed)
			break;
		at += wrote;
	}
	return 0;
}

void server::join_writer()
{
	if (!writer)
		return;
	WaitForSingleObject(writer, INFINITE);
	CloseHandle(writer);
	writer = nullptr;
}

void server::send(const string &data)
{
	join_writer();
	if (client == INVALID_HANDLE_VALUE)
		connect();
	to_write = data;
	// What the pipe's buffer takes is written at once; more, from a
	// thread, as fecha reads no more while its answers are not read.
	if (data.size() <= pipe_buffer) {
		write_all(this);
		return;
	}
	writer = CreateThread(nullptr, 0, write_all, this, 0, nullptr);
	if (!writer)
		fail("CreateThread");
}

// False at the connection's end; what comes within MS ms, if it MAY TIME
// OUT.
bool server::read_some(DWORD ms, bool may_time_out)
{
	char block[65536];
	OVERLAPPED o = {};
	o.hEvent = read_done;
	DWORD got = 0;
	bool ok = ReadFile(client, block, sizeof block, nullptr, &o) || GetLastError() == ERROR_IO_PENDING;
	if (ok && WaitForSingleObject(o.hEvent, ms) != WAIT_OBJECT_0) {
		CancelIoEx(client, &o);
		const bool came = GetOverlappedResult(client, &o, &got, TRUE);
		if (may_time_out) {
			pending.append(block, came ? got : 0);
			return true;
		}
		fail("no answer within", to_string(patience_ms) + " ms, after " + to_string(pending.size()) + " bytes");
	}
	ok = ok && GetOverlappedResult(client, &o, &got, TRUE);
	if (!ok) {
		const DWORD error = GetLastError();
		if (error != ERROR_BROKEN_PIPE && error != ERROR_PIPE_NOT_CONNECTED)
			fail("ReadFile");
		return false;
	}
	pending.append(block, got);
	return true;
}

void server::silent(DWORD ms)
{
	read_some(ms, true);
	if (!pending.empty())
		fail("bytes came when none should have", to_string(pending.size()));
}

string server::answer(unsigned ends)
{
	size_t at = 0;
	while (ends > 0) {
		if (pending.size() >= at + 8) {
			const auto *h = reinterpret_cast<const unsigned char *>(pending.data() + at);
			const size_t whole = 8 + (size_t(h[4]) << 8 | h[5]) + h[6];
			if (pending.size() >= at + whole) {
				ends -= h[1] == 3;
				at += whole;
				continue;
			}
		}
		if (!read_some())
			fail("the connection closed unanswered after", to_string(pending.size()) + " bytes");
	}
	const string answered = pending.substr(0, at);
	pending.erase(0, at);
	return answered;
}

string server::bytes(size_t count)
{
	while (pending.size() < count)
		if (!read_some())
			fail("the connection closed after", to_string(pending.size()) + " bytes of " + to_string(count));
	const string got = pending.substr(0, count);
	pending.erase(0, count);
	return got;
}

string server::closed()
{
	while (read_some()) {
	}
	join_writer();
	hang_up();
	string all;
	all.swap(pending);
	return all;
}

void server::hang_up()
{
	join_writer();
	CloseHandle(client);
	client = INVALID_HANDLE_VALUE;
}

int serve(bool iis, bool mutex, const char *program, int argc, char **argv)
{
	server host(iis, mutex, program);
	for (int i = 0; i < argc; i++) {
		const string step = argv[i];
		auto operand = [&](int n) -> const char * {
			if (i + n >= argc)
				fail("missing operands of", step);
			return argv[i + n];
		};
		if (step == "send") {
			host.send(read_file(operand(1)));
			i += 1;
		} else if (step == "answer") {
			write_file(operand(1), host.answer(unsigned(atoi(operand(2)))));
			i += 2;
		} else if (step == "bytes") {
			write_file(operand(1), host.bytes(size_t(atol(operand(2)))));
			i += 2;
		} else if (step == "closed") {
			write_file(operand(1), host.closed());
			i += 1;
		} else if (step == "hang-up") {
			host.hang_up();
		} else if (step == "silent") {
			host.silent(DWORD(atoi(operand(1))));
			i += 1;
		} else if (step == "release") {
			host.release();
		} else if (step == "repeat") {
			const int times = atoi(operand(1));
			const string request = read_file(operand(2));
			string first;
			const ULONGLONG from = GetTickCount64();
			for (int n = 0; n < times; n++) {
				host.send(request);
				const string got = host.answer(1);
				if (host.per_request && !host.closed().empty())
					fail("more after the answer, at", to_string(n));
				if (n == 0)
					first = got;
				else if (got != first)
					fail("answer differs from the first, at", to_string(n));
			}
			const ULONGLONG took = GetTickCount64() - from;
			fprintf(stderr, "%d answers in %llu ms\n", times, took);
			write_file(operand(3), first);
			i += 3;
		} else if (step == "shutdown") {
			host.shutdown();
		} else if (step == "idle") {
			const DWORD ms = DWORD(atoi(operand(1)));
			const ULONGLONG before = cpu_ms();
			Sleep(ms);
			const ULONGLONG spent = cpu_ms() - before;
			printf("cpu %llu ms\n", spent);
			if (spent > ms / 10)
				fail("fecha spent on the CPU, in ms", to_string(spent));
			i += 1;
		} else if (step == "sleep") {
			Sleep(DWORD(atoi(operand(1))));
			i += 1;
		} else if (step == "exits") {
			printf("exit %lu\n", wait_for_exit(DWORD(atoi(operand(1)))));
			i += 1;
		} else {
			fail("no such step", step);
		}
	}
	if (WaitForSingleObject(fecha.hProcess, 0) == WAIT_TIMEOUT)
		TerminateProcess(fecha.hProcess, 255);
	return 0;
}

// Standard input of KIND for a CGI run, inheritable.
HANDLE input_of(const string &kind)
{
	SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
	if (kind == "nul" || kind == "file") {
		const char *path = kind == "nul" ? "NUL" : "windows-host-input.txt";
		if (kind == "file")
			write_file(path, "a=1");
		return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, &inheritable, OPEN_EXISTING, 0, nullptr);
	}
	if (kind == "console") {
		// A console of its own, whatever it was started with.
		FreeConsole();
		if (!AllocConsole())
			fail("AllocConsole");
		return CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
		    &inheritable, OPEN_EXISTING, 0, nullptr);
	}
	if (kind == "anonymous") {
		HANDLE read_end, write_end;
		if (!CreatePipe(&read_end, &write_end, &inheritable, 0))
			fail("CreatePipe");
		return read_end; // the write end kept open: a body that never ends
	}
	if (kind == "named")
		return CreateNamedPipeA(("\\\\.\\pipe\\fecha-cgi-" + to_string(GetCurrentProcessId())).c_str(),
		    PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, &inheritable);
	fail("no such input", kind);
}

int cgi(const char *program, const string &kind, const char *output, int times)
{
	SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
	HANDLE in = input_of(kind);
	if (in == INVALID_HANDLE_VALUE)
		fail("cannot open the input", kind);
	const ULONGLONG from = GetTickCount64();
	DWORD status = 0;
	for (int n = 0; n < times && status == 0; n++) {
		HANDLE out = CreateFileA(output, GENERIC_WRITE, 0, &inheritable, CREATE_ALWAYS, 0, nullptr);
		if (out == INVALID_HANDLE_VALUE)
			fail("cannot create", output);
		start(program, in, out, TRUE);
		CloseHandle(out);
		status = wait_for_exit(patience_ms);
		CloseHandle(fecha.hProcess);
		CloseHandle(fecha.hThread);
		fecha = PROCESS_INFORMATION();
	}
	if (times > 1)
		fprintf(stderr, "%d runs in %llu ms\n", times, GetTickCount64() - from);
	printf("exit %lu\n", status);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	// Exit statuses printed as Linux reads them, with no CR.
	_setmode(_fileno(stdout), _O_BINARY);
	if (argc < 3)
		fail("usage: windows-host iis|fcgid[+mutex] PROGRAM STEP... | cgi PROGRAM KIND OUTPUT [TIMES]");
	const string style = argv[1];
	if (style == "cgi" && (argc == 5 || argc == 6))
		return cgi(argv[2], argv[3], argv[4], argc == 6 ? atoi(argv[5]) : 1);
	const string kind = style.substr(0, style.find('+'));
	const bool mutex = style.size() > kind.size();
	if ((kind == "iis" || kind == "fcgid") && (!mutex || style == kind + "+mutex"))
		return serve(kind == "iis", mutex, argv[2], argc - 3, argv + 3);
	fail("no such style", style);
}
