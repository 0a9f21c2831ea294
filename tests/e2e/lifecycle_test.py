"""get_desktop_os_info through the real page: what the lifecycle receipt told this start about a
previous run that was killed, this run's launch id, the operating system and host, and the page
generation that every load started in the main web view advances."""

import json
import os
import re
import signal
import socket
import unittest
from pathlib import Path

from harness import AutomatedProgram, Program, invoke
from loopback import LoopbackServer

RECEIPT = Path(os.environ.get("XDG_DATA_HOME", "")) / "com.kesh.zarariza" / "native-lifecycle.json"
PAGE = "<!doctype html><meta charset=utf-8><title>e2e</title><p>page</p>"


def expected_release():
    """The version text of this machine's os-release for the common case of a numeric VERSION_ID."""
    for path in ("/etc/os-release", "/usr/lib/os-release"):
        try:
            text = Path(path).read_text(errors="replace")
        except OSError:
            continue
        match = re.search(r'^VERSION_ID=["\']?([0-9]+(?:\.[0-9]+){0,2})["\']?\s*$', text, re.MULTILINE)
        if not match:
            return None
        parts = [int(part) for part in match.group(1).split(".")] + [0, 0]
        return "{}.{}.{}".format(*parts[:3])
    return "Unknown"


class LifecycleTest(unittest.TestCase):
    def test_page_reads_the_findings_of_a_killed_run_and_the_page_generation(self):
        with Program("killed") as killed:
            killed.wait_initialized()
            killed_launch_id = json.loads(RECEIPT.read_text())["launchId"]
            killed.send_signal(signal.SIGKILL)
            self.assertEqual(killed.wait(timeout=10), -signal.SIGKILL)
        self.assertIs(json.loads(RECEIPT.read_text())["cleanExit"], False)

        site = LoopbackServer().start()
        site.route("/", PAGE)
        site.route("/second", PAGE)
        try:
            with AutomatedProgram("reader") as program:
                program.open(site.url("/"))
                outcome = invoke(program.session, "get_desktop_os_info")
                self.assertTrue(outcome.ok, outcome)
                info = outcome.value
                self.assertEqual(info["platform"], "linux")
                self.assertEqual(info["arch"], "x64")
                release = expected_release()
                if release is not None:
                    self.assertEqual(info["release"], release)
                self.assertEqual(info["hostname"], socket.gethostname())

                lifecycle = info["lifecycle"]
                receipt = json.loads(RECEIPT.read_text())
                self.assertEqual(lifecycle["launchId"], receipt["launchId"])
                self.assertNotEqual(lifecycle["launchId"], killed_launch_id)
                self.assertEqual(lifecycle["previousExit"], "unclean")
                self.assertEqual(lifecycle["previousWebProcessTermination"], "none")
                self.assertEqual(lifecycle["webProcessTermination"], "none")
                self.assertGreaterEqual(lifecycle["pageGeneration"], 1)
                self.assertEqual(
                    sorted(info), sorted(["platform", "arch", "release", "hostname", "lifecycle"])
                )

                # One more load started in the main web view: one more page generation.
                program.open(site.url("/second"))
                later = invoke(program.session, "get_desktop_os_info").value["lifecycle"]
                self.assertEqual(later["pageGeneration"], lifecycle["pageGeneration"] + 1)
                self.assertEqual(later["launchId"], lifecycle["launchId"])

                lines = [line.message for line in program.log.own_lines()]
                self.assertIn(
                    f"Zozivud page generation {later['pageGeneration']} after main page load; "
                    "stopping 0 streamed command(s) from the previous page",
                    lines,
                )
        finally:
            site.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
