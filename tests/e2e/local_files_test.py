"""Local files through the real page: the user picks a file in the native chooser (typed into it
through the X server, as a user would), the page reads that file's metadata and preview and is
refused the file right next to it; cancelling answers an empty list; generated attachments stay
inside their folder."""

import ctypes
import os
import shutil
import tempfile
import time
import unittest
from pathlib import Path

from harness import ProgramTestCase, invoke, next_frame, wait_until
from loopback import LoopbackServer
from xtest import XTestDisplay

PAGE = "<!doctype html><meta charset=utf-8><title>e2e</title><p>page</p>"

_START_PICK = """
const done = arguments[0];
window.pick = null;
window.__KESH__.invoke('pick_local_files').then(
  (value) => { window.pick = { ok: true, value: value }; },
  (error) => { window.pick = { ok: false, value: error }; });
done(true);
"""

_KEY_ORDER = """
const [path, done] = arguments;
window.__KESH__.invoke('get_local_file_metadata', { path }).then(
  (value) => done(Object.keys(value)), (error) => done(error));
"""


class WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("window_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class Keyboard(XTestDisplay):
    """Key presses through the X server's test extension, into the window under the pointer."""

    NAMES = {"/": "slash", ".": "period", "-": "minus", "_": "underscore"}

    def __init__(self):
        super().__init__(missing="no X display to type into")
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 4
        self.x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
        self.x11.XFree.argtypes = [ctypes.c_void_p]

    def viewable_windows(self):
        """The root window's children that are mapped and viewable, with their geometry."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        screen_root = self.x11.XDefaultRootWindow(self.display)
        if not self.x11.XQueryTree(self.display, screen_root, ctypes.byref(root), ctypes.byref(parent),
                                   ctypes.byref(children), ctypes.byref(count)):
            return {}
        windows = {}
        for index in range(count.value):
            attributes = WindowAttributes()
            if self.x11.XGetWindowAttributes(self.display, children[index], ctypes.byref(attributes)) and \
                    attributes.map_state == 2 and attributes.width > 100:
                windows[children[index]] = attributes
        self.x11.XFree(children)
        return windows

    def point_at_new_window(self, before, timeout=30):
        """Waits for a window that was not in `before` and puts the pointer in its middle: without
        a window manager the keyboard follows the pointer."""
        def new_windows():
            return [attributes for window, attributes in self.viewable_windows().items() if window not in before]

        window = wait_until(new_windows, "a chooser window", timeout)[0]
        self.move_pointer(window.x + window.width // 2, window.y + window.height // 2)

    def press(self, name, shifted=False):
        shift = self.code("Shift_L")
        if shifted:
            self.xtst.XTestFakeKeyEvent(self.display, shift, True, 0)
        self.xtst.XTestFakeKeyEvent(self.display, self.code(name), True, 0)
        self.xtst.XTestFakeKeyEvent(self.display, self.code(name), False, 0)
        if shifted:
            self.xtst.XTestFakeKeyEvent(self.display, shift, False, 0)
        self.x11.XFlush(self.display)

    def type(self, text):
        for character in text:
            assert character in self.NAMES or character.isascii() and character.isalnum(), character
            self.press(self.NAMES.get(character, character.lower()),
                       shifted=character.isupper() or character == "_")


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
        before = self.keyboard.viewable_windows()
        self.session.execute_async(_START_PICK)
        self.keyboard.point_at_new_window(before)
        keys()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            answer = self.session.execute("return window.pick;")
            if answer is not None:
                return answer
            time.sleep(0.05)
        self.fail("the pick never answered")

    def test_pick_then_read_only_what_was_picked(self):
        picked = str(self.folder / "picked.md")

        def choose():
            # The first "/" opens the chooser's location entry; the rest goes there once the
            # program has drawn a frame since (keys that reach an entry not yet shown are lost).
            self.keyboard.type("/")
            next_frame(self.session)
            self.keyboard.type(picked[1:])
            next_frame(self.session)
            self.keyboard.press("Return")

        self.assertEqual(self.pick(choose), {"ok": True, "value": [picked]})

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
        self.session.execute_async(_START_PICK)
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
