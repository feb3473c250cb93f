#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
# fastcgi-request.py ADDRESS PORT: sends one FastCGI GET request for the
# page, as a web server would, and prints "answered" if the page came
# back, "refused" if the connection was refused, or closed with nothing
# sent back, within 5 seconds, or "dropped" if it could not be made in
# 2 seconds (a firewall drops its packets).  A connection left open
# longer is none of these, and fails.
import socket
import struct
import sys


def record(kind, content):
    return struct.pack(">BBHHBx", 1, kind, 1, len(content), 0) + content


def pair(name, value):
    return bytes([len(name), len(value)]) + name + value


request = (record(1, struct.pack(">HB5x", 1, 0))
           + record(4, pair(b"REQUEST_METHOD", b"GET") + pair(b"SCRIPT_NAME", b"/cgi-bin/fecha"))
           + record(4, b"") + record(5, b""))
answer = b""
try:
    peer = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=2)
except TimeoutError:
    sys.exit(print("dropped"))
try:
    with peer:
        peer.settimeout(5)
        peer.sendall(request)
        while chunk := peer.recv(65536):
            answer += chunk
except (ConnectionRefusedError, ConnectionResetError, BrokenPipeError):
    pass
if b"Fecha y Hora actuales:" in answer:
    print("answered")
elif not answer:
    print("refused")
else:
    sys.exit(f"neither the page nor nothing: {answer!r}")
