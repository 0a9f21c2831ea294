"""A small W3C WebDriver client for WebKitWebDriver (Python standard library only).

The driver starts the program itself (with the capabilities below) and talks to its web view
through the engine's automation channel; the program must be started with --automation, which
makes it allow automation and hand its main web view to the driver.
"""

import base64
import http.client
import json
import os
import subprocess
import time

DRIVER_BINARY = "WebKitWebDriver"


class WebDriverError(Exception):
    """An error answer of the driver: HTTP status, the W3C error code and its message."""

    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.status = status
        self.error = error
        self.message = message


def _listening_port(pid):
    """The TCP port a process listens on, read from /proc (the driver does not print it)."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except FileNotFoundError:
        return None
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as lines:
                next(lines)
                for line in lines:
                    fields = line.split()
                    # fields: sl local_address rem_address st ... inode(9)
                    if fields[3] == "0A" and fields[9] in inodes:
                        return int(fields[1].rsplit(":", 1)[1], 16)
        except FileNotFoundError:
            continue
    return None


class Driver:
    """The WebKitWebDriver process. Its standard error, and that of the program it starts,
    goes to `log_path`."""

    def __init__(self, log_path, env=None):
        self.log_path = log_path
        self.env = env
        self.process = None
        self.port = None

    def start(self, timeout=15):
        log = open(self.log_path, "ab")
        try:
            # --port=0: the kernel picks a free port; read it back from /proc, which no other
            # test can race for.
            self.process = subprocess.Popen(
                [DRIVER_BINARY, "--port=0"], stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=self.env
            )
        finally:
            log.close()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"{DRIVER_BINARY} exited with status {self.process.returncode}")
            self.port = _listening_port(self.process.pid)
            if self.port:
                return self
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"{DRIVER_BINARY} did not start listening within {timeout} s")

    def request(self, method, path, body=None, timeout=120):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            payload = None if body is None else json.dumps(body).encode()
            headers = {"Content-Type": "application/json; charset=utf-8"} if payload is not None else {}
            connection.request(method, path, body=payload, headers=headers)
            response = connection.getresponse()
            text = response.read().decode("utf-8", "replace")
        except TimeoutError:
            raise TimeoutError(f"no answer to {method} {path} within {timeout} s") from None
        finally:
            connection.close()
        try:
            answer = json.loads(text) if text else {}
        except json.JSONDecodeError:
            raise WebDriverError(response.status, "invalid answer", text[:500]) from None
        value = answer.get("value") if isinstance(answer, dict) else None
        if response.status >= 400:
            value = value if isinstance(value, dict) else {}
            raise WebDriverError(response.status, value.get("error", "unknown error"), value.get("message", text[:500]))
        return value

    def new_session(self, binary, args=(), timeout=60, page_load_strategy=None):
        """`page_load_strategy` "none": commands do not wait for a navigation under way, so a
        test can act in a document while its replacement is still loading."""
        capabilities = {
            "capabilities": {
                "alwaysMatch": {
                    "webkitgtk:browserOptions": {"binary": str(binary), "args": list(args)},
                }
            }
        }
        if page_load_strategy:
            capabilities["capabilities"]["alwaysMatch"]["pageLoadStrategy"] = page_load_strategy
        value = self.request("POST", "/session", capabilities, timeout=timeout)
        return Session(self, value["sessionId"], value.get("capabilities", {}))

    def stop(self, timeout=10):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


class Session:
    """One WebDriver session: the program's main web view."""

    def __init__(self, driver, session_id, capabilities):
        self.driver = driver
        self.id = session_id
        self.capabilities = capabilities

    def _call(self, method, path="", body=None, timeout=120):
        return self.driver.request(method, f"/session/{self.id}{path}", body, timeout=timeout)

    def set_timeouts(self, script_ms=None, page_load_ms=None, implicit_ms=None):
        body = {}
        if script_ms is not None:
            body["script"] = script_ms
        if page_load_ms is not None:
            body["pageLoad"] = page_load_ms
        if implicit_ms is not None:
            body["implicit"] = implicit_ms
        self._call("POST", "/timeouts", body)

    # `timeout` (seconds) bounds the wait for the driver's answer, for a test that must fail,
    # not hang, when the program stops answering.

    def navigate(self, url, timeout=120):
        self._call("POST", "/url", {"url": url}, timeout=timeout)

    def current_url(self, timeout=120):
        return self._call("GET", "/url", timeout=timeout)

    def execute(self, script, *args, timeout=120):
        """Runs `script` as a function body with `arguments`; answers its return value."""
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)}, timeout=timeout)

    def execute_async(self, script, *args, timeout=120):
        """Runs `script` with a completion callback as its last argument; answers the value the
        script passes to it (or fails with a script time-out)."""
        return self._call("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout)

    def wait_until(self, script, *args, timeout=20, interval=0.1):
        """Polls `script` until it returns a truthy value; answers that value."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.execute(script, *args)
            if value:
                return value
            if time.monotonic() >= deadline:
                raise TimeoutError(f"condition not met within {timeout} s: {script}")
            time.sleep(interval)

    def find_element(self, css):
        value = self._call("POST", "/element", {"using": "css selector", "value": css})
        return value

    def switch_to_frame(self, frame):
        """`frame`: an index, an element reference from find_element, or None for the top."""
        self._call("POST", "/frame", {"id": frame})

    def window_handles(self):
        return self._call("GET", "/window/handles")

    def window_handle(self):
        return self._call("GET", "/window")

    def switch_to_window(self, handle):
        self._call("POST", "/window", {"handle": handle})

    def set_window_rect(self, **rect):
        """Moves or resizes the window: any of x, y, width, height."""
        return self._call("POST", "/window/rect", rect)

    def click(self, element):
        """A real pointer click on `element` (a user gesture, unlike a script's click())."""
        element_id = next(iter(element.values()))
        self._call("POST", f"/element/{element_id}/click", {})

    def switch_to_parent_frame(self):
        self._call("POST", "/frame/parent", {})

    def screenshot(self):
        """The viewport as PNG bytes."""
        return base64.b64decode(self._call("GET", "/screenshot"))

    def element_screenshot(self, element):
        """One element's box as PNG bytes."""
        element_id = next(iter(element.values()))
        return base64.b64decode(self._call("GET", f"/element/{element_id}/screenshot"))

    def delete(self):
        self._call("DELETE", timeout=60)
