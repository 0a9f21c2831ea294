#!/usr/bin/env python3
"""Loopback authorization endpoints, each failing in one chosen way.

Written on plain sockets so it can send what a well-behaved HTTP library would not: repeated
header fields, bytes that are not ASCII, a body that stops half way. Anything that starts with a
TLS handshake is answered the way a plain-HTTP server answers it: "400 Bad Request" in clear
text, then the connection is closed. Protocol with the test:

  --modes:             one listening port on 127.0.0.1 per mode, each failing its own way
  stdout:              "PORT <mode> <number>" for each, then "READY"
  stdin:               closing it stops the server, which then prints "DONE" and exits
"""

import argparse
import socket
import sys
import threading

VALID_ID = b"iad1::fra1::abcde-1700000000000-0123456789ab"

ANSWERS = {
    # The hosting provider's edge challenged the request.
    "challenge": b"HTTP/1.1 403 Forbidden\r\n"
    b"x-vercel-mitigated: challenge\r\n"
    b"x-vercel-id: " + VALID_ID + b"\r\n"
    b"retry-after: 0120\r\n"
    b"content-length: 0\r\n\r\n",
    # Header values a reader must survive: a trailing blank, a repeated field, a non-ASCII byte.
    "odd_headers": b"HTTP/1.1 403 Forbidden\r\n"
    b"x-vercel-mitigated: deny \r\n"
    b"x-vercel-id: first\r\n"
    b"x-vercel-id: second\r\n"
    b"retry-after: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
    b"x-other: \xff\xfe" + b"a" * 60000 + b"\r\n"
    b"content-length: 0\r\n\r\n",
    "redirect": b"HTTP/1.1 302 Found\r\n"
    b"location: /api/desktop/authorized-operation?followed\r\n"
    b"x-vercel-id: " + VALID_ID + b"\r\n"
    b"content-length: 17\r\n\r\n"
    b'{"approved":true}',
    "not_json": b"HTTP/1.1 200 OK\r\ncontent-type: text/html\r\ncontent-length: 21\r\n\r\n"
    b"<html>approved</html>",
    "approved_false": b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
    b"content-length: 18\r\n\r\n"
    b'{"approved":false}',
    "approved": b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
    b"content-length: 17\r\n\r\n"
    b'{"approved":true}',
}

STALLED_HEAD = (
    b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 64\r\n\r\n"
    b'{"approved":'
)


def read_request(connection):
    """Reads one request (head and body), or the first bytes of a TLS handshake."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(65536)
        if not chunk:
            return data
        data += chunk
        if data[:1] == b"\x16":
            return data
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = connection.recv(65536)
        if not chunk:
            break
        body += chunk
    return data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--modes", required=True, nargs="+",
                        choices=sorted(ANSWERS) + ["silent", "stall_body"])
    arguments = parser.parse_args()

    stopping = threading.Event()

    def serve(connection, mode):
        with connection:
            request = read_request(connection)
            if request[:1] == b"\x16":
                connection.sendall(b"HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n"
                                   b"connection: close\r\n\r\n")
                return
            if mode == "silent":
                stopping.wait(30)
            elif mode == "stall_body":
                connection.sendall(STALLED_HEAD)
                stopping.wait(30)
            else:
                connection.sendall(ANSWERS[mode])
                connection.shutdown(socket.SHUT_WR)
                stopping.wait(2)

    def accept_loop(listener, mode):
        while not stopping.is_set():
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(connection, mode), daemon=True).start()

    listeners = []
    for mode in arguments.modes:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        listeners.append(listener)
        threading.Thread(target=accept_loop, args=(listener, mode), daemon=True).start()
        sys.stdout.write(f"PORT {mode} {listener.getsockname()[1]}\n")
    sys.stdout.write("READY\n")
    sys.stdout.flush()

    sys.stdin.read()
    stopping.set()
    for listener in listeners:
        listener.close()
    sys.stdout.write("DONE\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
