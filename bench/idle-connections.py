#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
# idle-connections SOCKET COUNT: opens COUNT connections to the FastCGI
# Unix socket SOCKET, makes one request on each with FCGI_KEEP_CONN, as
# a server's kept-alive pool does, and then holds them all idle.  Says
# "ready" on standard output once every one has its answer, and holds
# them until standard input closes.
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from fastcgi_records import PATIENCE, Records, request  # noqa: E402

path, count = sys.argv[1], int(sys.argv[2])
held = []
for _ in range(count):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.sendall(request(1))
    held.append(s)
for s in held:
    if Records(s).response(1, time.monotonic() + PATIENCE) is None:
        sys.exit("idle-connections: a connection closed before its answer")
print("ready", flush=True)
sys.stdin.read()
