"""plugin:shell|open from the real page with very long paths: the validation answers without
exhausting the main thread's stack, a refused path starts nothing, an accepted one reaches the
launcher intact, and the program keeps answering. A fake xdg-open first on PATH records what it
was given, so nothing real is ever opened."""

import shutil
import tempfile
import unittest
from pathlib import Path

from harness import Outcome, ProgramTestCase, fake_launcher_path, invoke, wait_until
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
        path = fake_launcher_path(
            cls.folder, f'printf \'%s\' "$*" > "{cls.record}.part" && mv "{cls.record}.part" "{cls.record}"')
        cls.site = LoopbackServer().start()
        cls.site.route("/", PAGE)
        env = {"PATH": path, "SHELL": "/bin/sh"}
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
        wait_until(self.record.exists, "the launcher's start", timeout)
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
