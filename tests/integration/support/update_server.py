#!/usr/bin/env python3
"""Loopback stand-in for the update service: serves the files of a folder.

GET /NAME answers the file ROOT/NAME; when ROOT/NAME.status exists, its number is the status
and the answer has no body. Protocol with the test:

  stdout, first line:      "PORT <number>" once the server listens on 127.0.0.1
  stdout, one per request: "REQUEST <json>" with the path and the headers (names in lower case)
  stdin:                   closing it stops the server, which then prints "DONE" and exits
"""

import argparse
import http.server
import json
import os

from line_protocol import line_reporter, serve_until_input_closes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    root = parser.parse_args().root
    report = line_reporter()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, format, *args):
            pass

        def do_GET(self):
            name = self.path.split("?", 1)[0].lstrip("/")
            report("REQUEST " + json.dumps({"path": self.path,
                                            "headers": {k.lower(): v for k, v in self.headers.items()}}))
            path = os.path.join(root, name)
            if os.path.exists(path + ".status"):
                with open(path + ".status") as status:
                    code = int(status.read().strip())
                self.send_response(code)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if not os.path.isfile(path):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(path, "rb") as file:
                body = file.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    serve_until_input_closes(server, report)


if __name__ == "__main__":
    main()
