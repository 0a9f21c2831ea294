#!/usr/bin/env python3
"""Loopback stand-in for the service's authorization endpoint.

Started by the authorization tests with the page's message text, the expected authorization id
and a mode. It recomputes the message digest on its own (a canonical JSON writer written here,
independently of the desktop code), checks every request against it and answers as the mode
says. Protocol with the test:

  stdout, first line:      "PORT <number>" once the server listens on 127.0.0.1
  stdout, one per request: "REQUEST <json>" with what the server saw and the problems it found
  stdin:                   closing it stops the server, which then prints "DONE" and exits
"""

import argparse
import decimal
import hashlib
import http.server
import json
import math
import threading

from line_protocol import line_reporter, serve_until_input_closes

ENDPOINT_PATH = "/api/desktop/authorized-operation"


def read_page_message(text):
    """Parses the page's text as the desktop reads it: integers that fit 64 bits stay integers,
    every other number (fraction, exponent, beyond 64 bits, minus zero) is a double, and a key
    named twice keeps its last value."""

    def parse_int(literal):
        if literal == "-0":
            return -0.0
        value = int(literal)
        if -(2**63) <= value < 2**64:
            return value
        return float(literal)

    def refuse_constant(name):
        raise ValueError(f"not JSON: {name}")

    return json.loads(text, parse_int=parse_int, parse_constant=refuse_constant)


def canonical_float(value):
    if value == 0:
        return "-0.0" if math.copysign(1.0, value) < 0 else "0.0"
    if not math.isfinite(value):
        raise ValueError("non-finite number")
    sign = "-" if value < 0 else ""
    # repr gives the shortest digits that read back as the same double.
    digits_tuple = decimal.Decimal(repr(abs(value))).as_tuple()
    digits = "".join(str(d) for d in digits_tuple.digits).rstrip("0")
    exponent = digits_tuple.exponent + (len(digits_tuple.digits) - len(digits))
    digits = digits.lstrip("0") or "0"
    # value = 0.<digits> scaled: first digit's decimal exponent
    first_exponent = len(digits) - 1 + exponent
    if -5 <= first_exponent < 16:
        if exponent >= 0:
            return sign + digits + "0" * exponent + ".0"
        point = len(digits) + exponent
        if point > 0:
            return sign + digits[:point] + "." + digits[point:]
        return sign + "0." + "0" * (-point) + digits
    mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return f"{sign}{mantissa}e{first_exponent}"


def canonical_string(text):
    out = ['"']
    short = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}
    for character in text:
        if character in short:
            out.append(short[character])
        elif ord(character) < 0x20:
            out.append("\\u%04x" % ord(character))
        else:
            out.append(character)
    out.append('"')
    return "".join(out)


def canonical(value):
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return canonical_float(value)
    if isinstance(value, str):
        return canonical_string(value)
    if isinstance(value, list):
        return "[" + ",".join(canonical(element) for element in value) + "]"
    if isinstance(value, dict):
        keys = sorted(value, key=lambda key: key.encode("utf-8"))
        return "{" + ",".join(canonical_string(key) + ":" + canonical(value[key]) for key in keys) + "}"
    raise TypeError(type(value))


def expected_digest(page_text):
    message = read_page_message(page_text)
    message.pop("authorizationId", None)
    message.pop("operationChannel", None)
    return hashlib.sha256(canonical(message).encode("utf-8")).hexdigest()


ANSWERS = {
    "approved": (200, b'{"approved":true,"expiresInSeconds":30}'),
    "approved_string": (200, b'{"approved":"true"}'),
    "approved_number": (200, b'{"approved":1}'),
    "approved_false": (200, b'{"approved":false}'),
    "approved_missing": (200, b'{"status":"ok"}'),
    "array": (200, b"[]"),
    "not_json": (200, b"<html>approved</html>"),
    "redirect": (302, b'{"approved":true}'),
    "no_content": (204, b""),
    "server_error": (500, b'{"approved":true}'),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", required=True, choices=sorted(ANSWERS) + ["silent", "stall_body"])
    parser.add_argument("--message", required=True, help="the page's message text")
    parser.add_argument("--id", required=True, help="the authorization id the page gave")
    arguments = parser.parse_args()

    digest = expected_digest(arguments.message)
    stopping = threading.Event()
    report = line_reporter()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, format, *args):
            pass

        def do_GET(self):
            self.send_error(405)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            problems = []
            if self.path != ENDPOINT_PATH:
                problems.append(f"path {self.path}")
            if self.headers.get_all("Content-Type") != ["application/json"]:
                problems.append(f"content type {self.headers.get_all('Content-Type')}")
            if self.headers.get_all("Accept") != ["*/*"]:
                problems.append(f"accept {self.headers.get_all('Accept')}")
            expected_names = {"host", "accept", "content-type", "content-length"}
            extra = sorted(name.lower() for name in self.headers if name.lower() not in expected_names)
            if extra:
                problems.append(f"extra headers {extra}")
            expected_body = json.dumps({"digest": digest, "id": arguments.id}, separators=(",", ":"))
            if body != expected_body.encode("ascii"):
                problems.append(f"body {body!r}, expected {expected_body}")
            report("REQUEST " + json.dumps({"path": self.path, "body": body.decode("utf-8", "replace"),
                                            "problems": problems}))

            if problems:
                self.answer(403, b'{"approved":false}')
            elif arguments.mode == "silent":
                stopping.wait(30)
            elif arguments.mode == "stall_body":
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "64")
                self.end_headers()
                self.wfile.write(b'{"approved":')
                self.wfile.flush()
                stopping.wait(30)
            else:
                self.answer(*ANSWERS[arguments.mode])

        def answer(self, status, body):
            self.send_response(status)
            if status == 302:
                self.send_header("Location", ENDPOINT_PATH + "?followed")
            if status != 204:
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    serve_until_input_closes(server, report, poll_interval=0.05, on_stop=stopping.set)


if __name__ == "__main__":
    main()
