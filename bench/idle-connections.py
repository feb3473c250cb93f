#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
# idle-connections SOCKET COUNT: opens COUNT connections to the FastCGI
# Unix socket SOCKET, makes one request on each with FCGI_KEEP_CONN, as
# a server's kept-alive pool does, and then holds them all idle.  Says
# "ready" on standard output once every one has its answer, and holds
# them until standard input closes.
import socket
import struct
import sys


def record(kind, request_id, content=b""):
    padding = -len(content) % 8
    return struct.pack(">BBHHBx", 1, kind, request_id, len(content), padding) + content + bytes(padding)


method = b"\x0e\x03REQUEST_METHODGET"
request = (record(1, 1, struct.pack(">HB5x", 1, 1)) + record(4, 1, method) + record(4, 1)
           + record(5, 1))
path, count = sys.argv[1], int(sys.argv[2])
held = []
for _ in range(count):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.sendall(request)
    held.append(s)
for s in held:
    answer = b""
    # The answer ends with END_REQUEST: 16 bytes.
    while not answer.endswith(struct.pack(">BBHHBx", 1, 3, 1, 8, 0) + bytes(8)):
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("idle-connections: a connection closed before its answer")
        answer += chunk
print("ready", flush=True)
sys.stdin.read()
