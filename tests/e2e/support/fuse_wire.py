"""What the tests' small file systems say to the kernel over /dev/fuse (linux/fuse.h), spoken
with the Python standard library only: the request and answer headers, the opcodes they use, the
answer to INIT, the mount and its lazy undoing."""

import ctypes
import os
import struct

# Opcodes.
LOOKUP, FORGET, GETATTR, OPEN, READ, STATFS, RELEASE, FLUSH = 1, 2, 3, 14, 15, 17, 18, 25
INIT, OPENDIR, READDIR, RELEASEDIR, INTERRUPT, DESTROY, BATCH_FORGET = 26, 27, 28, 29, 36, 38, 42
# Requests the kernel expects no answer to.
NO_ANSWER = (FORGET, BATCH_FORGET, INTERRUPT, DESTROY)

IN_HEADER = struct.Struct("<IIQQIIIHH")  # len opcode unique nodeid uid gid pid extlen padding
OUT_HEADER = struct.Struct("<IiQ")  # len error unique
# fuse_attr: ino size blocks atime mtime ctime, atimensec mtimensec ctimensec mode nlink uid gid
# rdev blksize flags
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")
ROOT = 1
MS_NOSUID, MS_NODEV = 2, 4
MNT_DETACH = 2

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_char_p]
_libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]


def init_answer(body, max_write):
    """The answer to INIT: protocol 7 at the kernel's minor version or 31, no optional features."""
    _, minor = struct.unpack_from("<II", body)
    # major minor max_readahead flags max_background congestion max_write time_gran max_pages
    # map_alignment flags2 unused[7]
    return struct.pack("<IIIIHHIIHHI28x", 7, min(minor, 31), 0, 0, 16, 12, max_write, 1, 0, 0, 0)


def reply(device, unique, error=0, body=b""):
    """Answers request `unique` with `body`, or with the error number `error`."""
    os.write(device, OUT_HEADER.pack(OUT_HEADER.size + len(body), -error, unique) + body)


def mount(device, mount_point, name, flags=0, extra_options=""):
    """Mounts the file system served on `device` at `mount_point`; answers 0 or an error number."""
    options = f"fd={device},rootmode=40000,user_id={os.getuid()},group_id={os.getgid()}{extra_options}"
    if _libc.mount(name.encode(), os.fsencode(mount_point), f"fuse.{name}".encode(), flags,
                   options.encode()) != 0:
        return ctypes.get_errno()
    return 0


def mount_points():
    """Every mount point there is, as bytes."""
    with open("/proc/self/mountinfo", "rb") as table:
        # The fifth field is the mount point, with spaces and the like written as octal escapes.
        return [line.split()[4].decode("unicode_escape").encode("latin-1") for line in table]


def is_mounted(mount_point):
    return os.fsencode(os.path.abspath(mount_point)) in mount_points()


def detach(mount_point):
    """Lazily unmounts `mount_point`; answers 0, or an error number when it was not mounted."""
    if _libc.umount2(os.fsencode(mount_point), MNT_DETACH) != 0:
        return ctypes.get_errno()
    return 0
