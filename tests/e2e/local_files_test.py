"""Local files through the real page: the user picks a file in the native chooser (typed into it
through the X server, as a user would), the page reads that file's metadata, preview and whole
content and is refused the file right next to it; a file picked on a share that stops answering
holds neither the window nor more whole reads than their turns; cancelling answers an empty list;
generated attachments stay inside their folder."""

import base64
import os
import shutil
import tempfile
import threading
import unittest
from pathlib import Path

from chooser import START_PICK, Keyboard, pick, type_path
from harness import ProgramTestCase, invoke, next_frame, wait_until
from loopback import LoopbackServer
from stalling_share import StallingShare, Unavailable

# The page allows connections to its own origin only, as a real page may: large answers still
# reach it.
PAGE = ("<!doctype html><meta charset=utf-8>"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"connect-src 'self'\">"
        "<title>e2e</title><p>page</p>")

_KEY_ORDER = """
const [path, done] = arguments;
window.__KESH__.invoke('get_local_file_metadata', { path }).then(
  (value) => done(Object.keys(value)), (error) => done(error));
"""

# The driver does not keep an object's key order: the page reads it.
_READ_WITH_KEYS = """
const [path, done] = arguments;
window.__KESH__.invoke('read_local_file', { path }).then(
  (value) => done({ ok: true, keys: Object.keys(value), value }), (error) => done({ ok: false, value: error }));
"""

# Calls started in the page and not awaited: their outcomes gather in window.started, in the order
# they arrive.
_START_CALLS = """
const [calls, done] = arguments;
window.started = window.started || [];
for (const [name, command, args] of calls)
  window.__KESH__.invoke(command, args).then(
    (value) => window.started.push({ name, ok: true, value }),
    (error) => window.started.push({ name, ok: false, value: error }));
done(true);
"""

# Whole reads beyond their turns, and the program's other work, while two stall on the share.
_SHARE_FILES = {"report.txt": b"on the share\n"}


class LocalFilesTest(ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = LoopbackServer().start()
        cls.site.route("/", PAGE)
        cls.start_program("local-files", sites=(cls.site,))
        # Typed key by key into the chooser: letters, digits and "/._-" only.
        cls.folder = Path(tempfile.mkdtemp(prefix="local-files-")).resolve()
        (cls.folder / "picked.md").write_text("# picked\n")
        (cls.folder / "neighbour.txt").write_text("not picked\n")

        cls.share = None

    @classmethod
    def tearDownClass(cls):
        if cls.share:
            cls.share.__exit__(None, None, None)
        shutil.rmtree(cls.folder, ignore_errors=True)
        super().tearDownClass()

    def setUp(self):
        self.program.open(self.site.url("/"))
        self.keyboard = Keyboard()
        self.addCleanup(self.keyboard.close)

    def pick(self, keys):
        answer = pick(self.session, self.keyboard, keys)
        if answer is None:
            self.fail("the pick never answered")
        return answer

    def test_pick_then_read_only_what_was_picked(self):
        picked = str(self.folder / "picked.md")

        self.assertEqual(self.pick(lambda: type_path(self.session, self.keyboard, picked)),
                         {"ok": True, "value": [picked]})

        self.assertEqual(self.session.execute_async(_KEY_ORDER, picked),
                         ["path", "name", "mediaType", "size", "lastModified"])
        preview = invoke(self.session, "read_local_preview_file", {"path": picked})
        self.assertTrue(preview.ok, preview.value)
        self.assertEqual(preview.value["base64"], "IyBwaWNrZWQK")
        self.assertEqual(preview.value["mediaType"], "text/markdown")
        self.assertEqual(preview.value["size"], 9)

        neighbour = str(self.folder / "neighbour.txt")
        for command in ("get_local_file_metadata", "read_local_file", "read_local_preview_file"):
            with self.subTest(command=command):
                refused = invoke(self.session, command, {"path": neighbour})
                self.assertEqual(refused.value, "Select this file in the Zozivud picker first")

        missing = invoke(self.session, "read_local_file", {})
        self.assertEqual(missing.value, "invalid args `path` for command `read_local_file`: "
                                        "command read_local_file missing required key path")

    def start_pick(self):
        before = self.keyboard.viewable_windows()
        self.session.execute_async(START_PICK)
        self.keyboard.point_at_new_window(before)
        return before

    def test_one_chooser_per_window(self):
        before = self.start_pick()
        # While it is open, a second pick or a save answers as a cancel, and no window is added.
        self.assertEqual(invoke(self.session, "pick_local_files"), (True, []))
        self.assertEqual(invoke(self.session, "save_file_with_dialog",
                                {"filename": "report.txt", "content": "x"}), (True, None))
        self.assertEqual(len(self.keyboard.viewable_windows()), len(before) + 1)
        self.keyboard.press("Escape")
        self.assertEqual(wait_until(lambda: self.session.execute("return window.pick;"), "the pick's answer"),
                         {"ok": True, "value": []})

    def test_a_new_document_closes_the_chooser_and_gains_nothing(self):
        typed = str(self.folder / "typed.txt")
        Path(typed).write_text("typed\n")
        before = self.start_pick()
        self.keyboard.type("/")
        next_frame(self.session)
        self.keyboard.type(typed[1:])
        next_frame(self.session)
        # The page goes before the user confirms: its chooser goes with it.
        self.program.open(self.site.url("/?next"))
        wait_until(lambda: len(self.keyboard.viewable_windows()) == len(before), "the chooser closed")
        self.keyboard.press("Return")
        next_frame(self.session)
        self.assertEqual(invoke(self.session, "get_local_file_metadata", {"path": typed}).value,
                         "Select this file in the Zozivud picker first")

    def test_attachment_write_to_a_fifo_answers_at_once(self):
        written = invoke(self.session, "write_generated_text_attachment",
                         {"attachmentId": "fifo", "fileName": "a.txt", "content": "x"})
        self.assertTrue(written.ok, written.value)
        path = Path(written.value["path"])
        path.unlink()
        os.mkfifo(path)
        self.addCleanup(path.unlink)
        # A reader that never reads: a blocking write of more than a pipe holds would never end.
        reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        refused = invoke(self.session, "write_generated_text_attachment",
                         {"attachmentId": "fifo", "fileName": "a.txt", "content": "x" * (1 << 20)})
        self.assertEqual(refused, (False, "Write error: not a regular file"))
        # The window still answers, and the update gate was released (a removal takes it again).
        self.assertEqual(invoke(self.session, "remove_generated_text_attachment",
                                {"attachmentId": "fifo", "fileName": "missing.txt"}), (True, None))

    def test_whole_read_of_a_large_file(self):
        # Large enough to travel as a large answer does, with bytes of every value.
        whole = self.folder / "whole.bin"
        content = os.urandom(3 * 1024 * 1024 + 1)
        whole.write_bytes(content)
        picked = str(whole)
        self.assertEqual(self.pick(lambda: type_path(self.session, self.keyboard, picked)),
                         {"ok": True, "value": [picked]})

        read = self.session.execute_async(_READ_WITH_KEYS, picked)
        self.assertTrue(read["ok"], read["value"])
        self.assertEqual(read["keys"], ["path", "name", "mediaType", "size", "lastModified", "base64"])
        self.assertEqual(read["value"]["size"], len(content))
        self.assertEqual(read["value"]["mediaType"], "application/octet-stream")
        self.assertEqual(base64.b64decode(read["value"]["base64"], validate=True), content)

    def picked_on_share(self):
        """The share's file, picked once for the class; skips where FUSE cannot be mounted."""
        if LocalFilesTest.share is None:
            try:
                LocalFilesTest.share = StallingShare(_SHARE_FILES).__enter__()
            except Unavailable as error:
                self.skipTest(f"no share can be mounted here: {error}")
            path = os.path.join(LocalFilesTest.share.path, "report.txt")
            self.assertEqual(self.pick(lambda: type_path(self.session, self.keyboard, path)),
                             {"ok": True, "value": [path]})
        return os.path.join(LocalFilesTest.share.path, "report.txt")

    def started(self):
        return self.session.execute("return window.started;")

    def answered(self, action):
        """What `action` (a call into the page) answers while the share holds what reached it;
        should the window hang instead, the share is resumed first so that the test ends."""
        outcome = []

        def act():
            try:
                outcome.append(action())
            except BaseException as error:  # handed to the test's thread
                outcome.append(error)
        worker = threading.Thread(target=act)
        worker.start()
        worker.join(60)
        if worker.is_alive():
            self.share.resume()
            worker.join()
            self.fail("the window stopped answering while a call waited on the share")
        if isinstance(outcome[0], BaseException):
            raise outcome[0]
        return outcome[0]

    def start_calls(self, calls):
        self.answered(lambda: self.session.execute_async(_START_CALLS, calls))

    def assert_window_answers(self):
        self.assertEqual(self.answered(lambda: invoke(self.session, "get_dev_auth_port")), (True, 0))

    def test_metadata_of_a_file_on_a_stalled_share_leaves_the_window_answering(self):
        path = self.picked_on_share()
        with self.share.stalled():
            self.start_calls([["metadata", "get_local_file_metadata", {"path": path}]])
            self.assertTrue(self.share.holding.wait(60), "the metadata call never reached the share")
            self.assert_window_answers()
            self.assertEqual(self.started(), [])
        outcome = wait_until(self.started, "the metadata answer")
        self.assertEqual(len(outcome), 1)
        self.assertTrue(outcome[0]["ok"], outcome[0]["value"])
        self.assertEqual({key: outcome[0]["value"][key] for key in ("path", "name", "mediaType", "size")},
                         {"path": path, "name": "report.txt", "mediaType": "text/plain", "size": 13})

    def test_whole_reads_beyond_their_turns_wait_without_holding_the_window(self):
        on_share = self.picked_on_share()
        local = self.folder / "local.txt"
        local.write_bytes(b"local\n")
        self.assertEqual(self.pick(lambda: type_path(self.session, self.keyboard, str(local))),
                         {"ok": True, "value": [str(local)]})
        with self.share.stalled():
            # Two reads take both turns and stall on the share; three more wait behind them.
            self.start_calls([[f"share {index}", "read_local_file", {"path": on_share}] for index in range(2)])
            self.assertTrue(self.share.holding.wait(60), "no read reached the share")
            self.start_calls([[f"local {index}", "read_local_file", {"path": str(local)}] for index in range(3)])
            self.assert_window_answers()
            self.assertEqual(self.started(), [])
        outcomes = wait_until(lambda: len(self.started()) == 5 and self.started(), "five answers")
        # A read behind the two starts only once one of them has answered.
        self.assertTrue(outcomes[0]["name"].startswith("share"), outcomes[0]["name"])
        for outcome in outcomes:
            with self.subTest(read=outcome["name"]):
                self.assertTrue(outcome["ok"], outcome["value"])
                expected = _SHARE_FILES["report.txt"] if outcome["name"].startswith("share") else b"local\n"
                self.assertEqual(base64.b64decode(outcome["value"]["base64"]), expected)

    def test_cancel_answers_an_empty_list(self):
        self.assertEqual(self.pick(lambda: self.keyboard.press("Escape")), {"ok": True, "value": []})

    def test_generated_attachments_stay_in_their_folder(self):
        written = invoke(self.session, "write_generated_text_attachment",
                         {"attachmentId": "../../.ssh", "fileName": ".env", "content": "pasted"})
        self.assertTrue(written.ok, written.value)
        path = Path(written.value["path"])
        self.assertEqual(path.parent.name, "_.._.ssh")
        self.assertEqual(path.parent.parent.name, "generated-text-attachments")
        self.assertEqual(path.name, "env")
        self.assertEqual(path.read_text(), "pasted")

        read = invoke(self.session, "read_generated_text_attachment",
                      {"attachmentId": "../../.ssh", "fileName": ".env"})
        self.assertEqual(read.value["content"], "pasted")
        removed = invoke(self.session, "remove_generated_text_attachment",
                         {"attachmentId": "../../.ssh", "fileName": ".env"})
        self.assertEqual(removed.value, None)
        self.assertFalse(path.exists())


if __name__ == "__main__":
    unittest.main(verbosity=2)
