# SPDX-License-Identifier: ISC
"""A FastCGI peer for the tests, speaking to fecha as a web server, or
as an attacker with access to its socket, would.  ADDRESS is a Unix
socket's path or HOST:PORT (an IPv6 host in brackets).

  fastcgi-peer.py fixtures DIR PAGE
      writes the hostile cases' fixtures of bytes into DIR: NAME.in,
      what the peer sends, and NAME.out, what fecha must send back,
      exactly; PAGE is the page on the tests' fixed clock.
  fastcgi-peer.py ask ADDRESS [SOURCE]
      one GET from SOURCE (an address to connect from); prints the
      response, or fails with nothing printed if fecha closes the
      connection unanswered.
  fastcgi-peer.py case ADDRESS PAGE NAME.in TIMES NAME.out closed|kept
      sends NAME.in TIMES times over one connection, reading as it
      writes, and fails unless what comes back is NAME.out TIMES times;
      then fecha must close the connection, or, kept, answer a GET on
      it with PAGE.  Last, a GET on a new connection must get PAGE.
  fastcgi-peer.py stalls ADDRESS PAGE [--stop PID] WAY:BOUND...
      opens a connection that stalls in each WAY at once and, while
      they stall, makes a GET every half second on a new connection,
      each answered with PAGE within 100 ms; fails unless fecha closes
      each stalled connection BOUND seconds after it opened (not
      before, nor more than 3 s after); a BOUND of - keeps it open and
      answering to the end.  With --stop, sends fecha (PID) SIGTERM
      once they are open, makes no GET, and counts the bounds from
      there.  With a PAGE of -, makes no GET either, and takes any
      response for the page (on a clock that runs fast, say).
  fastcgi-peer.py queued ADDRESS PAGE PID COUNT
      stops fecha (PID) with SIGSTOP, makes COUNT connections, each
      sending a GET, while it cannot take them; then sends SIGTERM and
      SIGCONT, and fails unless every one is answered with PAGE.

Every record that fecha sends is checked as it is read: version 1, a
length that fits, padding of at most 7 bytes, all zeros."""

import os
import signal
import socket
import struct
import sys
import threading
import time

BEGIN_REQUEST, ABORT_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT = 1, 2, 3, 4, 5, 6
GET_VALUES, GET_VALUES_RESULT, UNKNOWN_TYPE = 9, 10, 11
RESPONDER, AUTHORIZER, FILTER = 1, 2, 3
KEEP_CONN = 1
REQUEST_COMPLETE, UNKNOWN_ROLE = 0, 3
# How long any one answer may take, on a machine others share.
PATIENCE = 30


def record(kind, request_id, content=b"", padding=None):
    if padding is None:
        padding = -len(content) % 8
    return struct.pack(">BBHHBx", 1, kind, request_id, len(content), padding) + content + bytes(padding)


def length(n):
    return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)


def pairs(*items):
    return b"".join(length(len(n)) + length(len(v)) + n + v for n, v in items)


def begin(request_id, role=RESPONDER, keep=True):
    return record(BEGIN_REQUEST, request_id, struct.pack(">HB5x", role, KEEP_CONN if keep else 0))


# What nginx's fastcgi_params pass for a GET.
def cgi_params(method):
    return pairs(
        (b"QUERY_STRING", b""), (b"REQUEST_METHOD", method), (b"CONTENT_TYPE", b""),
        (b"CONTENT_LENGTH", b""), (b"SCRIPT_NAME", b"/cgi-bin/fecha"),
        (b"REQUEST_URI", b"/cgi-bin/fecha"), (b"DOCUMENT_URI", b"/cgi-bin/fecha"),
        (b"DOCUMENT_ROOT", b"/var/www/html"), (b"SERVER_PROTOCOL", b"HTTP/1.1"),
        (b"REQUEST_SCHEME", b"http"), (b"GATEWAY_INTERFACE", b"CGI/1.1"),
        (b"SERVER_SOFTWARE", b"nginx/1.22.1"), (b"REMOTE_ADDR", b"127.0.0.1"),
        (b"REMOTE_PORT", b"40000"), (b"SERVER_ADDR", b"127.0.0.1"), (b"SERVER_PORT", b"80"),
        (b"SERVER_NAME", b"localhost"))


def request(request_id, method=b"GET", keep=True, body=b""):
    return (begin(request_id, keep=keep) + record(PARAMS, request_id, cgi_params(method))
            + record(PARAMS, request_id) + (record(STDIN, request_id, body) if body else b"")
            + record(STDIN, request_id))


def end_request(request_id, status=REQUEST_COMPLETE):
    return record(END_REQUEST, request_id, struct.pack(">IB3x", 0, status))


def reply(request_id, response):
    return record(STDOUT, request_id, response) + record(STDOUT, request_id) + end_request(request_id)


def head_of(page):
    return page[:page.index(b"\n\n") + 2]


def fixtures(directory, page):
    """The hostile cases: each broke a FastCGI library once."""
    mpxs = pairs((b"FCGI_MPXS_CONNS", b""))
    mpxs_reply = record(GET_VALUES_RESULT, 0, pairs((b"FCGI_MPXS_CONNS", b"1")))
    get_page = reply(1, page)
    cases = {
        # The same name asked again and again is answered once: 4 of
        # them overflowed a 64-byte reply buffer, 3,855 (a record's
        # whole 65,535 bytes) crashed the process.
        "get-values-mpxs-4": (record(GET_VALUES, 0, mpxs * 4), mpxs_reply),
        "get-values-mpxs-3855": (record(GET_VALUES, 0, mpxs * 3855), mpxs_reply),
        # Every name fecha knows, and one it does not, which gets no
        # answer; the reply's padding is zeros, not memory.
        "get-values-all": (
            record(GET_VALUES, 0, pairs((b"FCGI_MAX_CONNS", b""), (b"FCGI_MAX_REQS", b""),
                                        (b"FCGI_MPXS_CONNS", b""), (b"FCGI_OTHER", b""))),
            record(GET_VALUES_RESULT, 0, pairs((b"FCGI_MAX_CONNS", b"1016"),
                                               (b"FCGI_MAX_REQS", b"64"), (b"FCGI_MPXS_CONNS", b"1")))),
        # A name's length past any budget, signed or not, and one of
        # 512 MiB in a record of 12 bytes: nothing is allocated for
        # them, and the connection is closed.
        "params-name-7ffffffe": (begin(1) + record(PARAMS, 1, b"\xff\xff\xff\xfe\x01"), b""),
        "params-name-7fffffff": (begin(1) + record(PARAMS, 1, b"\xff\xff\xff\xff\x01"), b""),
        "params-name-512mib": (begin(1) + record(PARAMS, 1, b"\xa0\x00\x00\x00"), b""),
        # Management records of a type fecha does not know: each is
        # answered, and costs nothing kept.
        "unknown-type": (record(200, 0), record(UNKNOWN_TYPE, 0, bytes([200]) + bytes(7))),
        # A kept connection's requests, sent at once, answered in turn.
        "pipelined": (request(1), get_page),
        # Requests of three ids interleaved on one connection, each
        # answered when its body ends.
        "multiplexed": (
            begin(1) + begin(2) + begin(3)
            + record(PARAMS, 3, cgi_params(b"HEAD")) + record(PARAMS, 1, cgi_params(b"GET")[:40])
            + record(PARAMS, 2, cgi_params(b"POST")) + record(PARAMS, 1, cgi_params(b"GET")[40:])
            + record(PARAMS, 2) + record(PARAMS, 3) + record(PARAMS, 1)
            + record(STDIN, 2, b"a=1") + record(STDIN, 1) + record(STDIN, 2) + record(STDIN, 3),
            reply(1, page) + reply(2, page) + reply(3, head_of(page))),
        # Roles other than the responder are refused, the connection
        # kept if asked for; an authorizer's page would mean "allowed".
        "role-authorizer": (begin(1, AUTHORIZER, keep=False) + record(PARAMS, 1), end_request(1, UNKNOWN_ROLE)),
        "role-filter": (begin(1, FILTER) + record(PARAMS, 1) + record(STDIN, 1) + request(1),
                        end_request(1, UNKNOWN_ROLE) + get_page),
        "role-unknown": (begin(1, 0xffff) + request(2), end_request(1, UNKNOWN_ROLE) + reply(2, page)),
        # Not FastCGI 1.0, or a BEGIN_REQUEST that is not one.
        "bad-version": (b"\x02" + request(1)[1:], b""),
        "begin-too-long": (record(BEGIN_REQUEST, 1, struct.pack(">HB6x", RESPONDER, KEEP_CONN)), b""),
    }
    os.makedirs(directory, exist_ok=True)
    for name, (sent, answer) in cases.items():
        check_records(answer)
        for suffix, data in ((".in", sent), (".out", answer)):
            with open(os.path.join(directory, name + suffix), "wb") as f:
                f.write(data)


def check_records(data):
    """Fails unless DATA is whole records with zero padding; returns
    their (type, id, content)."""
    found, at = [], 0
    while at < len(data):
        version, kind, request_id, size, padding = struct.unpack_from(">BBHHBx", data, at)
        if version != 1 or padding > 7 or at + 8 + size + padding > len(data):
            sys.exit(f"not a well-formed record at {at}: {data[at:at + 16]!r}")
        if any(data[at + 8 + size:at + 8 + size + padding]):
            sys.exit(f"padding not zero at {at}: {data[at:at + 8 + size + padding]!r}")
        found.append((kind, request_id, data[at + 8:at + 8 + size]))
        at += 8 + size + padding
    return found


class Records:
    """Record by record from a connection, each checked as it comes."""

    def __init__(self, connection):
        self.connection, self.pending = connection, b""

    def read(self, deadline):
        """The bytes that arrive until DEADLINE, or b"" at the end."""
        self.connection.settimeout(max(0.001, deadline - time.monotonic()))
        try:
            return self.connection.recv(1 << 20)
        except ConnectionResetError:
            return b""

    def next(self, deadline):
        while True:
            if len(self.pending) >= 8:
                size, padding = struct.unpack_from(">HB", self.pending, 4)
                whole = 8 + size + padding
                if len(self.pending) >= whole:
                    data, self.pending = self.pending[:whole], self.pending[whole:]
                    return check_records(data)[0]
            piece = self.read(deadline)
            if not piece:
                if self.pending:
                    sys.exit(f"the connection closed in a record: {self.pending!r}")
                return None
            self.pending += piece

    def response(self, request_id, deadline):
        """The response to REQUEST_ID, None if the connection closes."""
        response = b""
        while (got := self.next(deadline)) is not None:
            kind, got_id, content = got
            if (kind, got_id) == (STDOUT, request_id):
                response += content
            elif (kind, got_id) == (END_REQUEST, request_id):
                if content != struct.pack(">IB3x", 0, REQUEST_COMPLETE):
                    sys.exit(f"request {request_id} ended with {content!r}")
                return response
            else:
                sys.exit(f"unexpected record {got!r}")
        return None


def connect(address, source=None):
    if address.startswith("/"):
        connection = socket.socket(socket.AF_UNIX)
        target = address
    else:
        host, _, port = address.rpartition(":")
        host = host.strip("[]")
        connection = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        target = (host, int(port))
        if source:
            connection.bind((source, 0))
    connection.settimeout(PATIENCE)
    connection.connect(target)
    return connection


def get(connection, request_id=1, keep=False):
    connection.sendall(request(request_id, keep=keep))
    return Records(connection).response(request_id, time.monotonic() + PATIENCE)


def expect_page(page, response, what):
    if response is None or page is not None and response != page:
        sys.exit(f"{what}: expected the page, got {response!r}")


def ask(address, source=None):
    response = get(connect(address, source))
    if response is None:
        sys.exit("closed unanswered")
    sys.stdout.buffer.write(response)


def case(address, page, sent_file, times, answer_file, then):
    with open(sent_file, "rb") as f:
        sent = f.read()
    with open(answer_file, "rb") as f:
        answer = f.read()
    times = int(times)
    connection = connect(address)

    # Written from a thread, since fecha stops reading from a peer that
    # does not read its answers.
    def write():
        block = sent * max(1, (1 << 20) // len(sent))
        left = len(sent) * times
        try:
            while left > 0:
                connection.sendall(block[:left])
                left -= min(left, len(block))
        except OSError:
            pass  # fecha closed the connection: what it sent says why

    writer = threading.Thread(target=write)
    writer.start()
    # The answer expected, TIMES times, compared as it arrives.
    expected = answer * ((1 << 21) // max(1, len(answer)) + 2)
    total, at = len(answer) * times, 0
    reader = Records(connection)
    deadline = time.monotonic() + PATIENCE + times / 100000
    while at < total:
        piece = reader.read(deadline)
        if not piece:
            sys.exit(f"{sent_file}: {at} bytes of {total} came back before the end or {PATIENCE} s")
        offset = at % len(answer)
        for start in range(0, len(piece), 1 << 20):
            chunk = piece[start:start + (1 << 20)]
            if chunk != expected[offset:offset + len(chunk)]:
                sys.exit(f"{sent_file}: at byte {at + start} came {chunk[:64]!r}, "
                         f"not {expected[offset:offset + 64]!r}")
            offset = (offset + len(chunk)) % len(answer)
        at += len(piece)
    if then == "closed":
        rest = reader.read(time.monotonic() + PATIENCE)
        if rest:
            sys.exit(f"{sent_file}: more after the answer: {rest[:64]!r}")
    else:
        connection.settimeout(PATIENCE)
        expect_page(page, get(connection, keep=True), f"{sent_file}: a GET on the same connection")
    writer.join()
    connection.close()
    expect_page(page, get(connect(address)), f"{sent_file}: a GET on a new connection")


def stalls(address, page, *bounds):
    stop = None
    if bounds[0] == "--stop":
        stop, bounds = int(bounds[1]), bounds[2:]
    # Each way of stalling: what it sends at first, and what it keeps
    # sending each second, if anything.
    ways = {
        "half-header": (request(1)[:4], b""),
        "no-params-end": (begin(1) + record(PARAMS, 1, cgi_params(b"GET")), b""),
        "silent": (b"", b""),
        "kept-idle": (request(1), b""),
        # A body of 1,000 bytes, a byte a second.
        "trickle": (begin(1) + record(PARAMS, 1, cgi_params(b"POST")) + record(PARAMS, 1)
                    + struct.pack(">BBHHBx", 1, STDIN, 1, 1000, 0), b"x"),
    }
    stalled = {}
    for name, bound in (b.split(":") for b in bounds):
        first, each_second = ways[name]
        connection = connect(address)
        connection.sendall(first)
        if name == "kept-idle":
            expect_page(page, Records(connection).response(1, time.monotonic() + PATIENCE), name)
        stalled[name] = [connection, each_second, time.monotonic(),
                         None if bound == "-" else float(bound), None]
    longest = max(s[3] or 0 for s in stalled.values()) + 4
    start = time.monotonic()
    if stop:
        os.kill(stop, signal.SIGTERM)
        for s in stalled.values():
            s[2] = start
    slowest, next_second = 0.0, start
    while time.monotonic() - start < longest:
        if stop and all(s[4] is not None for s in stalled.values()):
            break
        if page is not None and not stop:
            asked = time.monotonic()
            expect_page(page, get(connect(address)), "a GET while others stall")
            slowest = max(slowest, time.monotonic() - asked)
        for name, s in stalled.items():
            connection, each_second, _, bound, closed = s
            if closed is not None:
                continue
            connection.setblocking(False)
            try:
                if connection.recv(4096) == b"":
                    s[4] = time.monotonic()
            except BlockingIOError:
                pass
            except ConnectionResetError:
                s[4] = time.monotonic()
            if s[4] is None and each_second and time.monotonic() >= next_second:
                connection.setblocking(True)
                try:
                    connection.sendall(each_second)
                except OSError:
                    s[4] = time.monotonic()
        if time.monotonic() >= next_second:
            next_second += 1
        time.sleep(0.5)
    failures = []
    if slowest > 0.1:
        failures.append(f"a GET took {slowest:.3f} s while others stalled")
    for name, (connection, _, since, bound, closed) in stalled.items():
        after = None if closed is None else closed - since
        if bound is None:
            if after is not None:
                failures.append(f"{name}: closed after {after:.1f} s")
            else:
                connection.setblocking(True)
                connection.settimeout(PATIENCE)
                expect_page(page, get(connection, keep=True), f"{name}: a GET at the end")
        # fecha and the peer read their clocks a moment apart.
        elif after is None or not bound - 0.25 <= after <= bound + 3:
            failures.append(f"{name}: closed after {after} s, not {bound} s")
    if page is not None and not stop:
        print(f"slowest GET while others stalled: {slowest * 1000:.1f} ms")
    if failures:
        sys.exit("\n".join(failures))


def queued(address, page, pid, count):
    pid, count = int(pid), int(count)
    os.kill(pid, signal.SIGSTOP)
    while open(f"/proc/{pid}/stat").read().rpartition(")")[2].split()[0] != "T":
        time.sleep(0.01)
    connections = [connect(address) for _ in range(count)]
    for connection in connections:
        connection.sendall(request(1, keep=False))
    os.kill(pid, signal.SIGTERM)
    os.kill(pid, signal.SIGCONT)
    deadline = time.monotonic() + PATIENCE
    for n, connection in enumerate(connections):
        expect_page(page, Records(connection).response(1, deadline), f"queued connection {n}")


def main(command, *arguments):
    page = None
    if command != "ask" and arguments[1] != "-":
        with open(arguments[1], "rb") as f:
            page = f.read()
    if command == "fixtures":
        fixtures(arguments[0], page)
    elif command == "ask":
        ask(*arguments)
    elif command == "case":
        case(arguments[0], page, *arguments[2:])
    elif command == "stalls":
        stalls(arguments[0], page, *arguments[2:])
    elif command == "queued":
        queued(arguments[0], page, *arguments[2:])
    else:
        sys.exit(f"fastcgi-peer.py: unknown command {command}")


if __name__ == "__main__":
    try:
        main(*sys.argv[1:])
    except OSError as error:  # a refusal, a reset, a timeout
        sys.exit(f"fastcgi-peer.py {sys.argv[1]}: {error!r}")
