"""The X display's pixels, read directly through libX11 (ctypes), to see when a window's page
first paints without adding anything to the program: a few full-width rows of the root window
are read per sample (one XGetImage round trip each, well under a millisecond on Xvfb)."""

import ctypes
import ctypes.util
import statistics
import time

_ALL_PLANES = 0xFFFFFFFF
_Z_PIXMAP = 2


class _XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, enough to read the pixels of a 24/32-bit image.
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
        ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
        ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
    ]


def _library():
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
    x11.XRootWindow.restype = ctypes.c_ulong
    x11.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XGetImage.restype = ctypes.POINTER(_XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
    return x11


class Screen:
    """The display named by DISPLAY. `rows` sampled rows, spread over its middle half, so that a
    window of at least half the screen's height shows on every one of them."""

    def __init__(self, rows=5):
        self._x11 = _library()
        self._display = self._x11.XOpenDisplay(None)
        if not self._display:
            raise RuntimeError("the X display cannot be opened")
        screen = self._x11.XDefaultScreen(self._display)
        self._root = self._x11.XRootWindow(self._display, screen)
        self.width = self._x11.XDisplayWidth(self._display, screen)
        self.height = self._x11.XDisplayHeight(self._display, screen)
        self._rows = [self.height // 4 + index * (self.height // 2) // max(1, rows - 1) for index in range(rows)]
        self._rows = [min(row, self.height - 1) for row in self._rows]

    def close(self):
        if self._display:
            self._x11.XCloseDisplay(self._display)
            self._display = None

    def count(self, colour, tolerance=1):
        """The pixels on the sampled rows within `tolerance` of `colour` in every channel."""
        # Each channel's bytes mapped to 1 where they match, 0 elsewhere; a pixel matches where
        # all three do. Done with byte-string operations, so a sample costs well under 1 ms.
        tables = [bytes(1 if abs(value - wanted) <= tolerance else 0 for value in range(256)) for wanted in colour]
        found = 0
        for row in self._rows:
            image = self._x11.XGetImage(self._display, self._root, 0, row, self.width, 1, _ALL_PLANES, _Z_PIXMAP)
            if not image:
                raise RuntimeError("the display's pixels cannot be read")
            try:
                header = image.contents
                if header.bits_per_pixel != 32:
                    raise RuntimeError(f"unsupported display depth: {header.bits_per_pixel} bits per pixel")
                width = header.width  # read before the image is freed
                data = ctypes.string_at(header.data, width * 4)
            finally:
                self._x11.XDestroyImage(image)
            # Little-endian 32-bit pixels: blue, green, red, unused.
            matches = -1
            for channel, table in zip((2, 1, 0), tables):
                matches &= int.from_bytes(data[channel::4].translate(table), "little")
            found += matches.to_bytes(width, "little").count(1)
        return found

    def wait_clear(self, colour, pixels, timeout):
        deadline = time.monotonic() + timeout
        while self.count(colour) >= pixels:
            if time.monotonic() >= deadline:
                raise RuntimeError("the display still shows the page's colour before the launch")
            time.sleep(0.05)

    def wait_painted(self, colour, pixels, started, timeout, ended):
        """Samples until at least `pixels` of `colour` show. Answers the time.monotonic() at which
        the first sample that shows them was asked for (the paint reached the display between
        that and the sample before; None if `ended()` or the timeout came first) and the gaps
        between samples in milliseconds: (median, longest). A gap is long while the display
        server is busy with other clients' requests, the program's among them."""
        previous = started
        gaps = []
        while True:
            asked = time.monotonic()
            shown = self.count(colour) >= pixels
            now = time.monotonic()
            gaps.append((now - previous) * 1000)
            previous = now
            if shown:
                return asked, statistics.median(gaps), max(gaps)
            if ended() or now - started > timeout:
                return None, statistics.median(gaps), max(gaps)
            time.sleep(0.001)
