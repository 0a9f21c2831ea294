"""Reads of files picked on a share that is slow or stops answering (where a file is opened, at
its first bytes or mid-file), two to eight of them waiting on it at once: the picked local files'
metadata, previews and whole reads answer meanwhile, and every read of the share answers its
file's exact content once the share answers, each file served about once. The local files test's
page, program and helpers, in a session of their own."""

import contextlib
import os
import unittest

from harness import wait_until
from local_files_test import _SHARE_FILES, _WAITING_FILES, _WAITS, ANSWER, LocalFilesTest


# How long the local calls may wait behind reads of the slow share that were started before them.
SLOW_SHARE_ANSWER = 90


class ShareReadsTest(LocalFilesTest):
    def test_reads_waiting_on_a_share_leave_picked_local_files_answering(self):
        share_files = {name: self.picked_on_share(name) for name in _WAITING_FILES}
        content = os.urandom(3 << 19)
        local = self.picked_local("beside-the-waiting.bin", content)
        local_calls = [["local metadata", "get_local_file_metadata", {"path": str(local)}],
                       ["local preview", "read_local_preview_file", {"path": str(local)}],
                       ["local whole", "read_local_file", {"path": str(local)}]]
        for share_kind, wait in _WAITS.items():
            for count in (2, 4, 8):
                with self.subTest(share=share_kind, reads=count):
                    self.program.open(self.site.url(f"/?{share_kind.replace(' ', '-')}-{count}"))
                    names = _WAITING_FILES[:count]
                    share_reads = [[name, "read_local_file" if index % 2 == 0 else "read_local_preview_file",
                                    {"path": share_files[name]}] for index, name in enumerate(names)]
                    stall = contextlib.nullcontext() if "rate" in wait else self.share.stalled(**wait)
                    self.share.opens.clear()
                    self.share.served.clear()
                    self.share.rate = wait.get("rate")
                    try:
                        with stall:
                            self.start_calls(share_reads)
                            if "rate" not in wait:
                                self.assertTrue(self.share.wait_held(count), "the share's reads never reached it")
                            self.start_calls(local_calls)
                            local_answers = lambda timeout: wait_until(  # noqa: E731
                                lambda: len([o for o in self.started() if o["name"].startswith("local")]) == 3
                                and self.started(), "the local calls", timeout=timeout)
                            if "rate" in wait:
                                # Reads of the slow share that make progress keep their turns: the
                                # local reads come after those ahead of them, at the share's pace.
                                answered = local_answers(SLOW_SHARE_ANSWER)
                            else:
                                answered = self.answered(lambda: local_answers(ANSWER))
                            local_outcomes = {o["name"]: o for o in answered if o["name"].startswith("local")}
                            self.assertTrue(local_outcomes["local metadata"]["ok"], local_outcomes)
                            self.assertEqual(local_outcomes["local metadata"]["value"]["size"], len(content))
                            self.assert_reads_answer([local_outcomes["local preview"], local_outcomes["local whole"]],
                                                     {"local preview": content, "local whole": content})
                        outcomes = wait_until(lambda: len(self.started()) == count + 3 and self.started(),
                                              "the share's reads", timeout=120)
                    finally:
                        self.share.rate = None
                    self.assert_reads_answer([o for o in outcomes if not o["name"].startswith("local")],
                                             {name: _SHARE_FILES[name] for name in names})
                    # Each read went on from where it stopped: the share served its file about
                    # once, never over and over.
                    for name in names:
                        self.assertLessEqual(self.share.opens[name], 2, name)
                        self.assertLessEqual(self.share.served[name], 2 * len(_SHARE_FILES[name]), name)


def load_tests(loader, tests, pattern):
    # Only this file's tests: those of the class it builds on run in their own session.
    return loader.loadTestsFromNames(
        [f"{ShareReadsTest.__name__}.{name}" for name in vars(ShareReadsTest) if name.startswith("test_")],
        __import__(__name__))


if __name__ == "__main__":
    unittest.main(verbosity=2)
