# SPDX-License-Identifier: ISC
"""FastCGI records as a web server writes and reads them, for the tests,
the fixtures' writer and the bench: one encoder and one reader, each
record fecha sends checked as it is read (version 1, a length that
fits, padding of at most 7 bytes, all zeros)."""

import os
import signal
import socket
import struct
import sys
import time

BEGIN_REQUEST, ABORT_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT = 1, 2, 3, 4, 5, 6
GET_VALUES, GET_VALUES_RESULT, UNKNOWN_TYPE = 9, 10, 11
RESPONDER, AUTHORIZER, FILTER = 1, 2, 3
KEEP_CONN = 1
REQUEST_COMPLETE, OVERLOADED, UNKNOWN_ROLE = 0, 2, 3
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


def app_status_of(content):
    """END_REQUEST's content: the application's status, the protocol's."""
    return struct.unpack(">IB3x", content)


def head_of(page):
    return page[:page.index(b"\n\n") + 2]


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
        # Whether the end was a reset: fecha closed with bytes unread.
        self.reset = False

    def read(self, deadline):
        """The bytes that arrive until DEADLINE, or b"" at the end."""
        self.connection.settimeout(max(0.001, deadline - time.monotonic()))
        try:
            return self.connection.recv(1 << 20)
        except ConnectionResetError:
            self.reset = True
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


def expect_page(page, response, what):
    """Fails unless RESPONSE is PAGE, or with no PAGE, a page of any date."""
    if response is None or (response != page if page is not None
                            else b"<p>Fecha y Hora actuales:" not in response):
        sys.exit(f"{what}: expected the page, got {response!r}")


def connect(address, source=None, receive_buffer=None):
    """A connection to ADDRESS, from SOURCE; with RECEIVE_BUFFER, one
    whose receive buffer is that small, so that what it has not read
    stays in fecha's."""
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
    if receive_buffer:
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    connection.settimeout(PATIENCE)
    # A Unix socket whose backlog is full refuses a connect with a
    # timeout (EAGAIN) where a blocking one would wait: it waits here
    # too, as long as an answer may take.
    deadline = time.monotonic() + PATIENCE
    while True:
        try:
            connection.connect(target)
            return connection
        except BlockingIOError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.001)


def cpu_seconds(pid):
    """The CPU time process PID has used, user and system."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stop_and_wait(pid):
    """Stops process PID with SIGSTOP, and returns once it is stopped."""
    os.kill(pid, signal.SIGSTOP)
    while open(f"/proc/{pid}/stat").read().rpartition(")")[2].split()[0] != "T":
        time.sleep(0.01)
