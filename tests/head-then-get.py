# SPDX-License-Identifier: ISC
# head-then-get.py PORT PATH COUNT: COUNT times, sends a HEAD and then a
# GET on one connection, and fails unless the HEAD's answer is a 200
# header with no byte after it and the GET's a 200 with the page.  A
# server that keeps no connection alive (busybox httpd) may close it
# after the HEAD; the GET then goes on a new one.
import select
import socket
import sys

port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])


def ask(connection, method, close):
    # Nothing after the empty line: a stray line end ahead of the next
    # request is a malformed request to Go's server (Caddy).
    connection_header = "Connection: close\r\n" if close else ""
    connection.sendall(
        f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        f"{connection_header}\r\n".encode())


def head_answer(connection):
    answer = b""
    while b"\n\n" not in answer.replace(b"\r\n", b"\n"):
        piece = connection.recv(4096)
        if not piece:
            sys.exit(f"HEAD: the connection closed after {answer!r}")
        answer += piece
    # Bytes that follow the header, now or a little later, would be
    # read as the next answer on this connection.
    while select.select([connection], [], [], 0.2)[0]:
        piece = connection.recv(4096)
        if not piece:
            return answer, False
        answer += piece
    return answer, True


for i in range(count):
    connection = socket.create_connection(("127.0.0.1", port), timeout=10)
    ask(connection, "HEAD", close=False)
    answer, kept = head_answer(connection)
    header, _, rest = answer.replace(b"\r\n", b"\n").partition(b"\n\n")
    if not header.startswith(b"HTTP/1.1 200") or rest:
        sys.exit(f"pair {i}: HEAD got {answer!r}")
    if not kept:
        connection.close()
        connection = socket.create_connection(("127.0.0.1", port), timeout=10)
    ask(connection, "GET", close=True)
    answer = b""
    while piece := connection.recv(65536):
        answer += piece
    connection.close()
    if not answer.startswith(b"HTTP/1.1 200") or b"<title>Fecha y Hora</title>" not in answer \
            or b"</body></html>" not in answer:
        sys.exit(f"pair {i}: GET after HEAD got {answer[:80]!r}")
