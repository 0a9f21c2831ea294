"""A stop signal ends the program through its exit handler: status 0, promptly, with no warning,
and the lifecycle receipt marks the exit clean."""

import json
import os
import re
import signal
import unittest
from pathlib import Path

from harness import Program

RECEIPT = Path(os.environ.get("XDG_DATA_HOME", "")) / "com.kesh.zarariza" / "native-lifecycle.json"
# GLib's own report of a programming error in this process.
CRITICAL = re.compile(r"^\(kesh-security-desktop:\d+\): [\w-]+-CRITICAL \*\*", re.MULTILINE)


class ShutdownTest(unittest.TestCase):
    def test_stop_signal_exits_cleanly(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number.name), Program(f"program-{number.name}") as program:
                program.wait_initialized()
                program.send_signal(number)
                self.assertEqual(program.wait(timeout=5), 0)
                self.assertEqual(program.log.problems(), [])
                self.assertIsNone(CRITICAL.search(program.log.text()), program.log.text())
                receipt = json.loads(RECEIPT.read_text())
                self.assertIs(receipt["cleanExit"], True, receipt)
                self.assertRegex(receipt["launchId"], "^[0-9a-f]{32}$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
