"""A web process that dies under the main web view: the shell's termination hook reaches the
program, which logs the termination by name and records it in the lifecycle receipt."""

import json
import os
import signal
import time
import unittest
from pathlib import Path

from harness import AutomatedProgram, command_name, descendants
from loopback import LoopbackServer

PAGE = "<!doctype html><meta charset=utf-8><title>e2e</title><p>page</p>"
RECEIPT = Path(os.environ.get("XDG_DATA_HOME", "")) / "com.kesh.zarariza" / "native-lifecycle.json"


def web_processes(pid):
    return [child for child in descendants(pid) if command_name(child).startswith("WebKitWebProces")]


class WebProcessTest(unittest.TestCase):
    def test_a_crashed_web_process_is_logged_and_recorded(self):
        site = LoopbackServer().start()
        site.route("/", PAGE)
        try:
            with AutomatedProgram("crash") as program:
                # A loaded page: the web process is past its start-up hand-shake.
                program.open(site.url("/"))
                self.assertEqual(json.loads(RECEIPT.read_text())["webProcessTermination"], "none")
                victims = web_processes(program.driver.process.pid)
                self.assertTrue(victims, "no web process found")
                for pid in victims:
                    os.kill(pid, signal.SIGKILL)
                program.log.wait_for("Zozivud web process terminated: Crashed", 30)
                # The receipt is written right after that line.
                deadline = time.monotonic() + 30
                while json.loads(RECEIPT.read_text())["webProcessTermination"] != "crashed":
                    self.assertLess(time.monotonic(), deadline, "the receipt kept its termination")
                    time.sleep(0.05)
        finally:
            site.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
