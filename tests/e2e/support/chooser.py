"""The native file chooser as a user drives it: key presses through the X server into the chooser
window that a pick opened, the path typed into its location entry."""

import ctypes
import time

from harness import next_frame, wait_until
from xtest import XTestDisplay

START_PICK = """
const done = arguments[0];
window.pick = null;
window.__KESH__.invoke('pick_local_files').then(
  (value) => { window.pick = { ok: true, value: value }; },
  (error) => { window.pick = { ok: false, value: error }; });
done(true);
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


def pick(session, keyboard, keys, timeout=30):
    """Starts pick_local_files in the page, points at the chooser it opens, runs `keys()` there and
    returns the pick's outcome ({"ok", "value"}); None when it never answers."""
    before = keyboard.viewable_windows()
    session.execute_async(START_PICK)
    keyboard.point_at_new_window(before)
    keys()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        answer = session.execute("return window.pick;")
        if answer is not None:
            return answer
        time.sleep(0.05)
    return None


def type_path(session, keyboard, path):
    """Chooses `path` (letters, digits and "/._-" only): the first "/" opens the chooser's
    location entry; the rest goes there once the program has drawn a frame since (keys that reach
    an entry not yet shown are lost)."""
    keyboard.type("/")
    next_frame(session)
    keyboard.type(path[1:])
    next_frame(session)
    keyboard.press("Return")
