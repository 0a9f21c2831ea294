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

from chooser import Keyboard, pick, type_path
from harness import ProgramTestCase, invoke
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
