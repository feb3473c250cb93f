#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
# fastcgi-request.py ADDRESS PORT: sends one FastCGI GET request for the
# page, as a web server would, and prints "answered" if the page came
# back, "refused" if the connection was refused, or closed with nothing
# sent back, within 5 seconds, or "dropped" if it could not be made in
# 2 seconds (a firewall drops its packets).  A connection left open
# longer is none of these, and fails.
import socket
import sys

from fastcgi_records import request

answer = b""
try:
    peer = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=2)
except TimeoutError:
    sys.exit(print("dropped"))
try:
    with peer:
        peer.settimeout(5)
        peer.sendall(request(1, keep=False))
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
