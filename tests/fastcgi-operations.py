# SPDX-License-Identifier: ISC
"""A FastCGI web server as operations meet one: it reads slowly, it
half-closes, it keeps relaying a slow body, it is under load when fecha
is stopped.  ADDRESS is a Unix socket's path or HOST:PORT; PAGE is the
page, or - to take any response for it (on a clock that runs fast).

  fastcgi-operations.py slow ADDRESS PAGE SECONDS RATE
      sends kept GETs on one connection as fast as fecha takes them and
      reads their answers at RATE bytes a second for SECONDS; fails
      unless what it read is the answers, whole and in turn.
  fastcgi-operations.py half-close ADDRESS PAGE PID COUNT
      sends COUNT kept GETs and shuts its side down, reads nothing for
      2 s, then all: fails unless fecha (PID) used under 0.5 s of CPU
      meanwhile, and every GET is answered.
  fastcgi-operations.py stop ADDRESS PAGE PID CONNECTIONS
      on each of CONNECTIONS kept connections, sends the next GET as
      soon as the last answer has come; after 1 s sends fecha (PID)
      SIGTERM, and goes on until each connection is closed: fails if
      fecha closed one with a GET sent and unanswered (a GET whose send
      fails was refused, and is no failure).
  fastcgi-operations.py crossing ADDRESS PAGE PID SECONDS
      on a kept connection, one GET answered; then sends fecha (PID)
      SIGTERM and, SECONDS later, while fecha closes the connection
      (its close held by a tracer), another GET: fails unless that GET
      is refused as it is sent, or answered.
  fastcgi-operations.py idle ADDRESS PAGE CONNECTIONS
      opens CONNECTIONS kept connections, each with one GET answered,
      as a server's kept-alive pool does, and holds them idle: fails
      unless every GET and one more on each is answered.
  fastcgi-operations.py unread ADDRESS PAGE PID CONNECTIONS
      makes CONNECTIONS kept connections that each send 64 KiB of the
      smallest requests (no PARAMS, no body: 32 bytes that bring 184
      back) and read nothing; once fecha (PID) takes no more, prints its
      resident memory before, at the peak and once they are closed, in
      KiB, as BEFORE PEAK AFTER.
  fastcgi-operations.py paused ADDRESS PAGE KEPT FLOODS
      makes KEPT kept connections, each answered once, and holds them
      at rest; FLOODS more send kept GETs and read nothing, until fecha
      closes them: fails unless a GET on a new connection, and one on
      each kept connection, is then answered.
  fastcgi-operations.py multiplexed ADDRESS PAGE SPEED [HOW]
      on one connection, request 1 relays its body a record a second,
      without end; request 2 begins 25 s later, relays a record a second
      and ends at 40 s.  HOW "bytes": request 2 begins at 22 s, and from
      24 s request 1's body is one record of 16 bytes sent a byte a
      second, across 30 s; request 2's body follows it, at 41 s.  The
      seconds are fecha's clock's, which runs SPEED times as fast: fails
      unless request 1 alone is ended, at 30 s, and request 2 is
      answered.
  fastcgi-operations.py deadline SOCKET PAGE FECHA...
      holds a listening Unix socket at SOCKET, as systemd holds a socket
      unit's, and runs FECHA... (at a descriptor limit) on it as its
      standard input: a GET answered, its every descriptor left is taken
      by a request whose body trickles, 5 GETs wait in the backlog, and
      it is sent SIGTERM.  Stopped (SIGSTOP) 2.5 s later and continued
      past its 10 s drain deadline, it finds those requests stalled;
      once it has ended, a second FECHA... runs on the socket: fails
      if either ends with a status other than 0, or a GET queued is not
      answered."""

import os
import resource
import signal
import socket
import subprocess
import sys
import threading
import time

from fastcgi_records import (
    END_REQUEST, PARAMS, PATIENCE, REQUEST_COMPLETE, STDIN, STDOUT, Records, app_status_of,
    begin, cgi_params, connect, cpu_seconds, expect_page, record, reply, request, stop_and_wait)


def slow(address, page, seconds, rate):
    seconds, rate = float(seconds), float(rate)
    connection = connect(address, receive_buffer=4096)
    done = threading.Event()

    def write():
        block = b"".join(request(1) for _ in range(1000))
        try:
            while not done.is_set():
                connection.sendall(block)
        except OSError:
            pass  # closed at the end

    writer = threading.Thread(target=write)
    writer.start()
    answer = reply(1, page)
    start, taken, at = time.monotonic(), 0, 0
    while (elapsed := time.monotonic() - start) < seconds:
        if taken > rate * elapsed:
            time.sleep(taken / rate - elapsed)
            continue
        piece = connection.recv(65536)
        if not piece:
            sys.exit(f"closed after {taken} bytes")
        # Compared a stretch at a time with the answers in turn.
        expected = answer * (len(piece) // len(answer) + 2)
        offset = at % len(answer)
        if page is not None and piece != expected[offset:offset + len(piece)]:
            sys.exit(f"at byte {taken} came {piece[:64]!r}")
        taken += len(piece)
        at += len(piece)
    done.set()
    connection.shutdown(socket.SHUT_RDWR)
    connection.close()
    writer.join()
    print(f"read {taken} bytes in {seconds:.0f} s")


def half_close(address, page, pid, count):
    pid, count = int(pid), int(count)
    connection = connect(address, receive_buffer=4096)
    connection.sendall(b"".join(request(1) for _ in range(count)))
    connection.shutdown(socket.SHUT_WR)
    before = cpu_seconds(pid)
    time.sleep(2)
    used = cpu_seconds(pid) - before
    reader = Records(connection)
    deadline = time.monotonic() + PATIENCE
    answered = 0
    while answered < count:
        response = reader.response(1, deadline)
        if response is None:
            break
        expect_page(page, response, f"answer {answered}")
        answered += 1
    failures = []
    if used > 0.5:
        failures.append(f"fecha used {used:.2f} s of CPU in 2 s, its output waiting")
    if answered < count:
        failures.append(f"{answered} of {count} GETs answered")
    if failures:
        sys.exit("\n".join(failures))


def stop(address, page, pid, connections):
    pid, connections = int(pid), int(connections)
    answered, failures = [0] * connections, []
    stopped = threading.Event()

    def client(n):
        connection = connect(address)
        reader = Records(connection)
        while True:
            try:
                connection.sendall(request(1))
            except OSError:
                return  # closed before this GET was sent
            response = reader.response(1, time.monotonic() + PATIENCE)
            if response is None:
                how = "reset" if reader.reset else "closed"
                failures.append(f"connection {n}: {how} with a GET sent, after {answered[n]} answers"
                                f"{', once stopped' if stopped.is_set() else ''}")
                return
            expect_page(page, response, f"connection {n}")
            answered[n] += 1

    clients = [threading.Thread(target=client, args=(n,)) for n in range(connections)]
    for c in clients:
        c.start()
    time.sleep(1)
    os.kill(pid, signal.SIGTERM)
    stopped.set()
    for c in clients:
        c.join(PATIENCE)
    print(f"{sum(answered)} answers on {connections} connections")
    if failures:
        sys.exit("\n".join(failures))


def crossing(address, page, pid, seconds):
    connection = connect(address)
    reader = Records(connection)
    expect_page(page, get_on(connection, reader), "the first GET")
    os.kill(int(pid), signal.SIGTERM)
    time.sleep(float(seconds))
    try:
        connection.sendall(request(1))
    except OSError:
        return  # refused as it was sent: the server knows it was not taken
    response = reader.response(1, time.monotonic() + PATIENCE)
    if response is None:
        sys.exit(f"the GET sent as fecha closed the connection: {'reset' if reader.reset else 'closed'} unanswered")
    expect_page(page, response, "the GET sent as fecha closed the connection")


def get_on(connection, reader):
    connection.sendall(request(1))
    return reader.response(1, time.monotonic() + PATIENCE)


def room_for(connections):
    """Raises this process's descriptor limit, as far as its hard limit
    allows, to hold CONNECTIONS and 64 more of its own."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < connections + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, connections + 64), hard))


def idle(address, page, connections):
    connections = int(connections)
    room_for(connections)
    held = [connect(address) for _ in range(connections)]
    for round_ in ("first", "second"):
        for connection in held:
            connection.sendall(request(1))
        for n, connection in enumerate(held):
            expect_page(page, Records(connection).response(1, time.monotonic() + PATIENCE),
                        f"the {round_} GET on idle connection {n}")


def memory_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def settled_rss(pid):
    """fecha's resident memory once it has stayed put for a second."""
    last, since = memory_kib(pid, "VmRSS"), time.monotonic()
    while time.monotonic() - since < 1:
        time.sleep(0.2)
        now = memory_kib(pid, "VmRSS")
        if now != last:
            last, since = now, time.monotonic()
    return last


def unread(address, page, pid, connections):
    pid, connections = int(pid), int(connections)
    room_for(connections)
    before = settled_rss(pid)
    smallest = begin(1) + record(PARAMS, 1) + record(STDIN, 1)
    sent = smallest * (65536 // len(smallest))
    held = []
    for _ in range(connections):
        connection = connect(address, receive_buffer=4096)
        connection.setblocking(False)
        held.append([connection, 0])
    # As much as each takes, until none takes more.
    quiet_since = time.monotonic()
    while time.monotonic() - quiet_since < 1:
        still = False
        for h in held:
            if h[1] < len(sent):
                try:
                    h[1] += h[0].send(sent[h[1]:])
                    still = True
                except BlockingIOError:
                    pass
        if still:
            quiet_since = time.monotonic()
        time.sleep(0.05)
    settled_rss(pid)
    peak = memory_kib(pid, "VmHWM")
    for connection, _ in held:
        connection.close()
    after = settled_rss(pid)
    print(before, peak, after)


def paused(address, page, kept, floods):
    kept, floods = int(kept), int(floods)
    room_for(kept + floods)
    pool = []
    for n in range(kept):
        connection = connect(address)
        pool.append((connection, Records(connection)))
        expect_page(page, get_on(*pool[-1]), f"the GET on kept connection {n}")
    flooding = []
    sent = request(1) * 4000
    for _ in range(floods):
        connection = connect(address, receive_buffer=4096)
        connection.setblocking(False)
        flooding.append([connection, 0])
    until = time.monotonic() + PATIENCE
    while flooding and time.monotonic() < until:
        for f in flooding:
            try:
                f[1] += f[0].send(sent[f[1]:] or b"x")
            except BlockingIOError:
                pass
            except OSError:  # closed by fecha
                f[0].close()
                f[0] = None
        flooding = [f for f in flooding if f[0]]
        time.sleep(0.1)
    if flooding:
        sys.exit(f"{len(flooding)} connections that read nothing still open after {PATIENCE} s")
    connection = connect(address)
    expect_page(page, get_on(connection, Records(connection)), "the GET on a new connection once the floods closed")
    for n, kept_one in enumerate(pool):
        expect_page(page, get_on(*kept_one), f"the GET on kept connection {n} once the floods closed")


def multiplexed_schedule(how):
    """What is sent at each second, from the first."""
    if how == "records":
        sent = [record(STDIN, 1, b"x") for _ in range(40)]
        sent[24] += begin(2) + record(PARAMS, 2, cgi_params(b"POST")) + record(PARAMS, 2)
        for second in range(26, 41):
            sent[second - 1] += record(STDIN, 2, b"y" * 100)
        sent[39] += record(STDIN, 2)
        return sent
    if how == "bytes":
        sent = [record(STDIN, 1, b"x") for _ in range(23)]
        sent[21] += begin(2) + record(PARAMS, 2, cgi_params(b"POST")) + record(PARAMS, 2)
        trickled = record(STDIN, 1, b"z" * 16)
        sent.append(trickled[:8])
        sent += [bytes([b]) for b in trickled[8:]]
        sent.append(record(STDIN, 2, b"y" * 100) + record(STDIN, 2))
        return sent
    sys.exit(f"multiplexed: unknown way {how}")


def multiplexed(address, page, speed, how="records"):
    speed = float(speed)
    schedule = multiplexed_schedule(how)
    connection = connect(address)
    start = time.monotonic()
    done = threading.Event()

    def at(second):
        """Waits until SECOND on fecha's clock, counted from the start."""
        time.sleep(max(0.0, start + second / speed - time.monotonic()))

    def write():
        connection.sendall(begin(1) + record(PARAMS, 1, cgi_params(b"POST")) + record(PARAMS, 1))
        for second, sent in enumerate(schedule, 1):
            at(second)
            if done.is_set():
                return
            connection.sendall(sent)

    writer = threading.Thread(target=write)
    writer.start()
    reader = Records(connection)
    deadline = start + len(schedule) / speed + PATIENCE
    ended, response = None, b""
    try:
        while (got := reader.next(deadline)) is not None:
            kind, request_id, content = got
            now = (time.monotonic() - start) * speed
            if (kind, request_id, content) == (STDOUT, 1, b""):
                continue
            if (kind, request_id) == (END_REQUEST, 1) and ended is None:
                ended = now
                if app_status_of(content) != (1, REQUEST_COMPLETE):
                    sys.exit(f"request 1 ended with {content!r}, not status 1")
            elif (kind, request_id) == (STDOUT, 2):
                response += content
            elif (kind, request_id) == (END_REQUEST, 2):
                if app_status_of(content) != (0, REQUEST_COMPLETE):
                    sys.exit(f"request 2 ended with {content!r}")
                break
            else:
                sys.exit(f"unexpected record {got!r} at {now:.1f} s")
        else:
            sys.exit(f"the connection closed at {(time.monotonic() - start) * speed:.1f} s")
    finally:
        done.set()
        writer.join()
    if ended is None or not 29 <= ended <= 30 + 3 * speed:
        sys.exit(f"request 1 ended at {ended} s, not 30 s")
    expect_page(page, response, "request 2")


def descriptors(pid):
    """How many descriptors process PID has open, and may have."""
    with open(f"/proc/{pid}/limits") as f:
        limit = next(int(line.split()[3]) for line in f if line.startswith("Max open files"))
    return len(os.listdir(f"/proc/{pid}/fd")), limit


def deadline(address, page, *command):
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(address)
    listener.listen(128)
    started = []

    def start():
        started.append(subprocess.Popen(command, stdin=listener.fileno(), stdout=subprocess.DEVNULL))
        return started[-1]

    def ended(process, what):
        try:
            status = process.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            sys.exit(f"{what} still running {PATIENCE} s after its drain deadline")
        if status != 0:
            sys.exit(f"{what} ended with status {status}, not 0")

    try:
        first = start()
        connection = connect(address)
        connection.sendall(request(1, keep=False))
        reader = Records(connection)
        expect_page(page, reader.response(1, time.monotonic() + PATIENCE), "the first GET")
        if reader.next(time.monotonic() + PATIENCE) is not None:
            sys.exit("a record after the first GET's answer")
        connection.close()  # and closed by fecha first
        used, limit = descriptors(first.pid)
        held = [connect(address) for _ in range(limit - used)]
        for connection in held:
            connection.sendall(begin(1) + record(PARAMS, 1, cgi_params(b"POST")) + record(PARAMS, 1))
        patience = time.monotonic() + PATIENCE
        while descriptors(first.pid)[0] < limit:
            if time.monotonic() > patience:
                sys.exit(f"fecha took {descriptors(first.pid)[0] - used} of {len(held)} connections")
            time.sleep(0.05)
        queued = [connect(address) for _ in range(5)]
        for connection in queued:
            connection.sendall(request(1, keep=False))
        stopped = time.monotonic()
        first.send_signal(signal.SIGTERM)
        # The bodies trickle until fecha stalls, which it finds once
        # continued past its deadline.
        for second in range(1, 3):
            time.sleep(max(0.0, stopped + second - time.monotonic()))
            for connection in held:
                connection.sendall(record(STDIN, 1, b"z"))
        time.sleep(max(0.0, stopped + 2.5 - time.monotonic()))
        stop_and_wait(first.pid)
        time.sleep(max(0.0, stopped + 11.5 - time.monotonic()))
        first.send_signal(signal.SIGCONT)
        ended(first, "the first fecha")
        second = start()
        patience = time.monotonic() + PATIENCE
        unanswered = []
        for n, connection in enumerate(queued):
            response = Records(connection).response(1, patience)
            if response is None or page is not None and response != page:
                unanswered.append(n)
        if unanswered:
            sys.exit(f"{len(unanswered)} of {len(queued)} queued GETs unanswered: {unanswered}")
        second.send_signal(signal.SIGTERM)
        ended(second, "the second fecha")
    finally:
        for process in started:
            if process.poll() is None:
                process.kill()
                process.wait()


def main(command, address, page_file, *arguments):
    page = None
    if page_file != "-":
        with open(page_file, "rb") as f:
            page = f.read()
    commands = {"slow": slow, "half-close": half_close, "stop": stop, "crossing": crossing, "idle": idle, "unread": unread, "paused": paused,
                "multiplexed": multiplexed, "deadline": deadline}
    if command not in commands:
        sys.exit(f"fastcgi-operations.py: unknown command {command}")
    commands[command](address, page, *arguments)


if __name__ == "__main__":
    try:
        main(*sys.argv[1:])
    except OSError as error:  # a refusal, a reset, a timeout
        sys.exit(f"fastcgi-operations.py {sys.argv[1]}: {error!r}")
