"""A loopback HTTP server with routes a test configures (Python standard library only).

The server listens on 127.0.0.1 only. Pages for the program are addressed as
http://localhost:PORT/... (a granted origin); the same server under http://127.0.0.1:PORT/ is a
different origin, and a second server gives a cross-origin frame.
"""

import http.server
import json
import threading


class Response:
    def __init__(self, body=b"", content_type="text/html; charset=utf-8", status=200, headers=None):
        self.body = body.encode() if isinstance(body, str) else body
        self.content_type = content_type
        self.status = status
        self.headers = dict(headers or {})


class Request:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body.decode())


class LoopbackServer:
    """Routes map a path (without query) to a Response or to a function of the Request that
    answers one. Every request is recorded in `requests`."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        self._lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                path = self.path.split("?", 1)[0]
                request = Request(self.command, self.path, dict(self.headers), body)
                with server._lock:
                    server.requests.append(request)
                    route = server.routes.get(path)
                if route is None:
                    response = Response("not found", "text/plain", 404)
                elif callable(route):
                    response = route(request)
                else:
                    response = route
                self.send_response(response.status)
                self.send_header("Content-Type", response.content_type)
                self.send_header("Content-Length", str(len(response.body)))
                self.send_header("Cache-Control", "no-store")
                for name, value in response.headers.items():
                    self.send_header(name, value)
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(response.body)

            do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = do_OPTIONS = _answer

            def log_message(self, format, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def route(self, path, response=None, **kwargs):
        """Serves `response` (a Response, a function of the Request, or text with the keyword
        arguments of Response) at `path`."""
        if response is None or isinstance(response, (str, bytes)):
            response = Response(response or b"", **kwargs)
        with self._lock:
            self.routes[path] = response
        return self

    def url(self, path="/", host="localhost"):
        return f"http://{host}:{self.port}{path}"

    def origin(self, host="localhost"):
        return f"http://{host}:{self.port}"

    def requests_to(self, path):
        with self._lock:
            return [request for request in self.requests if request.path.split("?", 1)[0] == path]

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
