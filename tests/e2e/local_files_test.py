"""Local files through the real page: the user picks a file in the native chooser (typed into it
through the X server, as a user would), the page reads that file's metadata, preview and whole
content and is refused the file right next to it; cancelling answers an empty list; generated
attachments stay inside their folder."""

import base64
import os
import shutil
import tempfile
import unittest
from pathlib import Path

from chooser import START_PICK, Keyboard, pick, type_path
from harness import ProgramTestCase, invoke, next_frame, wait_until
from loopback import LoopbackServer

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

    @classmethod
    def tearDownClass(cls):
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
