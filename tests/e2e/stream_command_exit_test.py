"""The program's exit stops the stream commands that still run (a session of its own, since the
program under test must be the only instance on its bus)."""

import json
import secrets
import time
import unittest

from harness import AutomatedProgram, group_alive
from loopback import LoopbackServer, Response

PAGE = "<!doctype html><meta charset=utf-8><title>e2e</title><p>page</p>"

_START = """
const [authorizationId, message, done] = arguments;
window.stdout = '';
const channel = new window.__KESH__.Channel();
channel.onmessage = (record) => { if (record.type === 'stdout') window.stdout += record.data; };
window.__KESH__.invoke('execute_authorized_stream_command', { authorizationId, message, onEvent: channel });
done(true);
"""


class StreamCommandExitTest(unittest.TestCase):
    def test_exit_stops_running_commands(self):
        site = LoopbackServer().start()
        site.route("/", PAGE)
        site.route("/api/desktop/authorized-operation", Response(json.dumps({"approved": True}), "application/json"))
        try:
            with AutomatedProgram("exiting") as program:
                program.open(site.url("/"))
                message = {"type": "command", "commandId": "e2e-exit", "command": "echo $$; exec sleep 100"}
                program.session.execute_async(_START, secrets.token_hex(32), message)
                deadline = time.monotonic() + 20
                while "\n" not in program.session.execute("return window.stdout;"):
                    self.assertLess(time.monotonic(), deadline, "the command printed nothing")
                    time.sleep(0.05)
                group = int(program.session.execute("return window.stdout;").split()[0])
                self.assertTrue(group_alive(group))
            # Closing the session closed the window and ended the program through its exit work.
        finally:
            site.stop()
        self.assertFalse(group_alive(group))
        # The exit work confirmed the stop (keep-awake's own complaints about this machine aside).
        problems = [line for line in program.log.problems() if not line.target.endswith("::keep_awake")]
        self.assertEqual(problems, [], program.log.text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
