"""plugin:shell|open from the real page with very long paths: the validation answers without
exhausting the main thread's stack, a refused path starts nothing, an accepted one reaches the
launcher intact, and the program keeps answering. A fake xdg-open first on PATH records what it
was given, so nothing real is ever opened."""

import os
import shutil
import tempfile
import time
import unittest
from pathlib import Path

from harness import Outcome, ProgramTestCase, invoke
from loopback import LoopbackServer

PAGE = "<!doctype html><meta charset=utf-8><title>e2e</title><p>page</p>"
REFUSAL = (
    "argument at position 0 does not match the validation pattern "
    r"^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+"
)
# Long enough that a regular-expression engine recursing per character overflows the stack.
LONG = 60000


class ShellOpenTest(ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = Path(tempfile.mkdtemp(prefix="shell-open-"))
        cls.record = cls.folder / "opened"
        launchers = cls.folder / "bin"
        launchers.mkdir()
        fake = launchers / "xdg-open"
        fake.write_text(f'#!/bin/sh\nprintf \'%s\' "$*" > "{cls.record}.part" && mv "{cls.record}.part" "{cls.record}"\n')
        fake.chmod(0o755)
        cls.site = LoopbackServer().start()
        cls.site.route("/", PAGE)
        env = {"PATH": f"{launchers}{os.pathsep}{os.environ.get('PATH', '/usr/bin:/bin')}", "SHELL": "/bin/sh"}
        cls.start_program("shell-open", sites=(cls.site,), env=env)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.program.open(self.site.url("/"))
        self.record.unlink(missing_ok=True)

    def assert_still_answering(self):
        self.assertEqual(invoke(self.session, "get_dev_auth_port"), Outcome(True, 0))

    def wait_for_record(self, timeout=30):
        deadline = time.monotonic() + timeout
        while not self.record.exists():
            if time.monotonic() >= deadline:
                self.fail(f"the launcher was not started within {timeout} s")
            time.sleep(0.05)
        return self.record.read_text()

    def test_long_refused_paths_answer_the_refusal(self):
        for path in ("https://a\n" + "b" * LONG, "file:///" + "a" * LONG, "a" * LONG):
            with self.subTest(start=path[:10]):
                self.assertEqual(invoke(self.session, "plugin:shell|open", {"path": path}), Outcome(False, REFUSAL))
        self.assert_still_answering()
        # Every refusal was answered before the launcher could start, so none ever did.
        self.assertFalse(self.record.exists())

    def test_long_accepted_path_reaches_the_launcher_intact(self):
        path = "https://example.invalid/" + "a" * LONG
        self.assertEqual(invoke(self.session, "plugin:shell|open", {"path": path}), Outcome(True, None))
        self.assertEqual(self.wait_for_record(), path)
        self.assert_still_answering()


if __name__ == "__main__":
    unittest.main(verbosity=2)
