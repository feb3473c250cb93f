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
  fastcgi-peer.py queued ADDRESS PAGE PID COUNT [KEPT ASKING]
      makes KEPT kept connections, each answered once; then stops fecha
      (PID) with SIGSTOP, sends a GET on ASKING of the kept ones, makes
      COUNT connections, each sending a GET, while it cannot take them;
      then sends SIGTERM and SIGCONT, and fails unless every GET is
      answered with PAGE.
  fastcgi-peer.py faulted ADDRESS COUNT
      sends COUNT kept GETs and a record header of no FastCGI version
      over a connection that reads nothing, then a byte every half
      second; fails unless fecha closes the connection stall_ms (5 s)
      after the header that broke it (not before, nor more than 3 s
      after).
  fastcgi-peer.py padded ADDRESS PAGE
      sends a POST whose body record of 16 bytes comes a byte every half
      second, inside every bound, and its 8 bytes of padding 0.7 s
      after the last: 8.7 s from its header, past the bound of a record
      of no request; fails unless the answer is PAGE.
  fastcgi-peer.py faults ADDRESS NAME.in COUNT [SECONDS COUNT]...
      sends NAME.in on COUNT connections in turn, each until fecha
      closes it; then, after SECONDS, on COUNT more, and so on.
  fastcgi-peer.py sources HOST:PORT NAME.in FIRST COUNT
      sends NAME.in once from each of COUNT source addresses, the
      FIRST-th of 127.0.1.1, 127.0.1.2, ... on, each until fecha closes
      its connection.
  fastcgi-peer.py listen HOST PORT SEND_BUFFER COMMAND...
      runs COMMAND (fecha) with a TCP socket listening on HOST:PORT as
      its standard input, its send buffer SEND_BUFFER bytes: every
      connection accepted inherits it, as from systemd's SendBuffer=,
      so that what a peer does not read waits in fecha.

Every record that fecha sends is checked as it is read: version 1, a
length that fits, padding of at most 7 bytes, all zeros."""

import os
import signal
import socket
import struct
import sys
import threading
import time

from fastcgi_records import (
    ABORT_REQUEST, AUTHORIZER, BEGIN_REQUEST, END_REQUEST, FILTER, GET_VALUES,
    GET_VALUES_RESULT, KEEP_CONN, OVERLOADED, PARAMS, PATIENCE, RESPONDER, STDIN, STDOUT, UNKNOWN_ROLE,
    UNKNOWN_TYPE, Records, begin, cgi_params, check_records, connect, end_request, head_of,
    pairs, record, reply, request, stop_and_wait, expect_page)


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
        # As many requests in progress at once on one connection as
        # FCGI_MAX_REQS says, and not one more: the one past them is
        # refused as overloaded, and the others are answered.
        "requests-65": (
            b"".join(begin(i) for i in range(1, 66))
            + b"".join(record(PARAMS, i, cgi_params(b"GET")) + record(PARAMS, i) + record(STDIN, i)
                       for i in range(1, 65)),
            end_request(65, OVERLOADED) + b"".join(reply(i, page) for i in range(1, 65))),
        # Roles other than the responder are refused, the connection
        # kept if asked for; an authorizer's page would mean "allowed".
        "role-authorizer": (begin(1, AUTHORIZER, keep=False) + record(PARAMS, 1), end_request(1, UNKNOWN_ROLE)),
        "role-filter": (begin(1, FILTER) + record(PARAMS, 1) + record(STDIN, 1) + request(1),
                        end_request(1, UNKNOWN_ROLE) + get_page),
        "role-unknown": (begin(1, 0xffff) + request(2), end_request(1, UNKNOWN_ROLE) + reply(2, page)),
        # A method is its whole value: HEAD and a NUL byte after it is
        # no HEAD, and gets the page.
        "head-nul": (begin(1) + record(PARAMS, 1, pairs((b"REQUEST_METHOD", b"HEAD\0X")))
                     + record(PARAMS, 1) + record(STDIN, 1), get_page),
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


def get(connection, request_id=1, keep=False):
    connection.sendall(request(request_id, keep=keep))
    return Records(connection).response(request_id, time.monotonic() + PATIENCE)



def kept(address, page, count):
    """COUNT GETs one after another on one kept connection, each answered
    with the page."""
    connection = connect(address)
    for sent in range(int(count)):
        if get(connection, keep=True) != page:
            sys.exit(f"kept: GET {sent + 1} of {count} not answered with the page")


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
        # A management record of 1,000 bytes, a byte a second: it
        # belongs to no request.
        "unowned-trickle": (struct.pack(">BBHHBx", 1, GET_VALUES, 0, 1000, 0), b"x"),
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


def queued(address, page, pid, count, kept=0, asking=0):
    pid, count, kept, asking = int(pid), int(count), int(kept), int(asking)
    held = [connect(address) for _ in range(kept)]
    for n, connection in enumerate(held):
        expect_page(page, get(connection, keep=True), f"kept connection {n}")
    stop_and_wait(pid)
    for connection in held[:asking]:
        connection.sendall(request(1))
    connections = [connect(address) for _ in range(count)]
    for connection in connections:
        connection.sendall(request(1, keep=False))
    os.kill(pid, signal.SIGTERM)
    os.kill(pid, signal.SIGCONT)
    deadline = time.monotonic() + PATIENCE
    unanswered = []
    for n, connection in enumerate(held[:asking] + connections):
        if Records(connection).response(1, deadline) != page:
            unanswered.append(n)
    if unanswered:
        sys.exit(f"{len(unanswered)} of {asking} kept and {count} queued GETs unanswered: {unanswered}")


def faulted(address, count):
    connection = connect(address, receive_buffer=4096)
    connection.sendall(b"".join(request(1) for _ in range(int(count))) + b"\x02" + request(1)[1:8])
    broken = time.monotonic()
    while time.monotonic() - broken < 20:
        time.sleep(0.5)
        try:
            connection.send(b"x")
        except OSError:
            after = time.monotonic() - broken
            if not 4.75 <= after <= 8:
                sys.exit(f"closed {after:.1f} s after the fault, not 5 s")
            return
    sys.exit("still open 20 s after the fault, still taking bytes")


def padded(address, page):
    connection = connect(address)
    connection.sendall(begin(1) + record(PARAMS, 1, cgi_params(b"POST")) + record(PARAMS, 1)
                       + struct.pack(">BBHHBx", 1, STDIN, 1, 16, 8))
    for _ in range(16):
        time.sleep(0.5)
        connection.sendall(b"x")
    time.sleep(0.7)
    connection.sendall(bytes(8) + record(STDIN, 1))
    expect_page(page, Records(connection).response(1, time.monotonic() + PATIENCE), "the padded POST")


def faults(address, sent_file, *counts_and_pauses):
    with open(sent_file, "rb") as f:
        sent = f.read()
    for n, step in enumerate(counts_and_pauses):
        if n % 2:
            time.sleep(float(step))
            continue
        for _ in range(int(step)):
            fault_once(address, sent)


def fault_once(address, sent, source=None):
    connection = connect(address, source)
    connection.sendall(sent)
    while Records(connection).read(time.monotonic() + PATIENCE):
        pass
    connection.close()


def sources(address, sent_file, first, count):
    with open(sent_file, "rb") as f:
        sent = f.read()
    for n in range(int(first), int(first) + int(count)):
        fault_once(address, sent, f"127.0.{1 + n // 250}.{1 + n % 250}")


def listen(host, port, send_buffer, *command):
    listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, int(send_buffer))
    listener.bind((host, int(port)))
    listener.listen(128)
    os.dup2(listener.fileno(), 0)
    listener.close()
    os.execvp(command[0], command)


def main(command, *arguments):
    page = None
    if command not in ("ask", "faulted", "faults", "sources", "listen") and arguments[1] != "-":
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
    elif command == "kept":
        kept(arguments[0], page, *arguments[2:])
    elif command == "padded":
        padded(arguments[0], page)
    elif command == "faults":
        faults(*arguments)
    elif command == "sources":
        sources(*arguments)
    elif command == "faulted":
        faulted(*arguments)
    elif command == "listen":
        listen(*arguments)
    else:
        sys.exit(f"fastcgi-peer.py: unknown command {command}")


if __name__ == "__main__":
    try:
        main(*sys.argv[1:])
    except OSError as error:  # a refusal, a reset, a timeout
        sys.exit(f"fastcgi-peer.py {sys.argv[1]}: {error!r}")
