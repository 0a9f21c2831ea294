"""Self-update as this build ships it: the page cannot reach the updater, and the real menu item
"Check for Updates…" (chosen with the keyboard through the X server's test extension) opens the
"Update Error" dialog, since the build's endpoint list is empty. Closing that dialog ends the
flow, so the item starts a new one afterwards."""

import ctypes
import re
import subprocess
import time
import unittest

from harness import Outcome, ProgramTestCase, invoke, wait_until
from loopback import LoopbackServer
from xtest import XTestDisplay

PAGE = "<!doctype html><meta charset=utf-8><title>e2e</title><p>page</p>"
CHECK_FAILED = "Failed to check for updates: no update endpoints are configured"


class Keyboard(XTestDisplay):
    """Key presses through XTEST, as a user's keyboard would send them."""

    def __init__(self):
        super().__init__()
        self.x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]

    def focus(self, window, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.x11.XSetInputFocus(self.display, window, 2, 0)  # RevertToParent, CurrentTime
        self.x11.XFlush(self.display)

    def press(self, *names):
        for name in names:
            code = self.code(name)
            self.xtst.XTestFakeKeyEvent(self.display, code, True, 0)
            self.xtst.XTestFakeKeyEvent(self.display, code, False, 0)
            self.x11.XFlush(self.display)
            time.sleep(0.2)  # lets the toolkit open each menu before the next key


def mapped_window(title):
    """(id, x, y, width, height) of the viewable top-level window titled `title`, or None."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for match in re.finditer(r'^\s*(0x[0-9a-f]+) "' + re.escape(title) + r'":.*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)', tree, re.M):
        info = subprocess.run(["xwininfo", "-id", match[1]], capture_output=True, text=True).stdout
        if "IsViewable" in info:
            x = re.search(r"Absolute upper-left X:\s+(-?\d+)", info)
            y = re.search(r"Absolute upper-left Y:\s+(-?\d+)", info)
            return int(match[1], 16), int(x[1]), int(y[1]), int(match[2]), int(match[3])
    return None


class UpdateTest(ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = LoopbackServer().start()
        cls.site.route("/", PAGE)
        cls.start_program("update", sites=(cls.site,))

    def test_the_page_cannot_reach_the_updater(self):
        self.program.open(self.site.url("/"))
        for command in ("check", "download", "install", "download_and_install"):
            with self.subTest(command=command):
                name = f"plugin:updater|{command}"
                self.assertEqual(invoke(self.session, name, {}), Outcome(False, f"Command {name} not found"))

    def choose_check_for_updates(self, keyboard):
        window, x, y, width, height = wait_until(lambda: mapped_window("Orvanta Vedurere"), "the main window", interval=0.1)
        keyboard.focus(window, x + width // 2, y + height // 2)
        # F10 opens the menu bar at "File"; Left wraps round to "Help", whose one item is ours.
        keyboard.press("F10", "Left", "Down", "Return")

    def test_menu_item_opens_the_update_error_dialog_once_per_flow(self):
        keyboard = Keyboard()
        try:
            for attempt in (1, 2):
                with self.subTest(attempt=attempt):
                    self.choose_check_for_updates(keyboard)
                    dialog = wait_until(lambda: mapped_window("Update Error"), "the \"Update Error\" dialog", interval=0.1)
                    lines = [line for line in self.program.log.own_lines() if CHECK_FAILED in line.message]
                    self.assertEqual([line.level for line in lines], ["error"] * attempt)
                    # The dialog's one button answers it; the flow ends and the item is free again.
                    keyboard.focus(dialog[0], dialog[1] + dialog[3] // 2, dialog[2] + dialog[4] // 2)
                    keyboard.press("Return")
                    wait_until(lambda: mapped_window("Update Error") is None, "the dialog closing", interval=0.1)
        finally:
            keyboard.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
