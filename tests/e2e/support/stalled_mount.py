"""A file system that does not answer: a FUSE mount whose folder "stalled" never finishes its
lookup, so a process that enters it (chdir, stat, open) waits in the kernel as on a network mount
whose server is gone. Everything else answers at once: the mount point itself, and "missing" for
any other name. The waiting process ends on SIGKILL, as on a real mount: the kernel asks the
server to interrupt the lookup, and the server gives up on it.

The server speaks the kernel's FUSE protocol on /dev/fuse itself (Python standard library only,
root needed for the mount). It records the process id of every caller that it leaves waiting.

    with StalledMount(folder) as mount:      # skips the test where nothing can be mounted
        ... mount.stalled_path ...           # never touch it from the test itself
        mount.wait_stalled()                 # the pids left waiting so far

The mount is always undone: the server detaches it and ends when the test closes it, when it is
sent SIGTERM and when the test process dies (parent-death signal). Ending the server (even by
SIGKILL) fails every lookup still waiting, so nothing stays stuck behind it.
"""

import ctypes
import errno
import os
import signal
import struct
import subprocess
import sys
import time
import unittest
from pathlib import Path

STALLED_NAME = "stalled"

# Opcodes of the kernel's FUSE protocol (linux/fuse.h).
LOOKUP, FORGET, GETATTR, INIT, OPENDIR, READDIR, RELEASEDIR = 1, 2, 3, 26, 27, 28, 29
INTERRUPT, BATCH_FORGET = 36, 42
NO_ANSWER = (FORGET, BATCH_FORGET, INTERRUPT)
IN_HEADER = struct.Struct("<IIQQIIIHH")  # len opcode unique nodeid uid gid pid extlen padding
OUT_HEADER = struct.Struct("<IiQ")  # len error unique
# fuse_attr: ino size blocks atime mtime ctime, atimensec mtimensec ctimensec mode nlink uid gid
# rdev blksize flags
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")
ROOT_MODE = 0o040755
MNT_DETACH = 2
PR_SET_PDEATHSIG = 1

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_char_p]
_libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]


def _detach(mount_point):
    """Lazily unmounts `mount_point`; nothing happens when it is not mounted."""
    if _libc.umount2(os.fsencode(mount_point), MNT_DETACH) != 0:
        return ctypes.get_errno()
    return 0


def is_mounted(mount_point):
    wanted = os.fsencode(os.path.abspath(mount_point))
    with open("/proc/self/mountinfo", "rb") as table:
        # Field 5 is the mount point, with spaces and the like escaped as octal.
        return any(line.split()[4].decode("unicode_escape").encode("latin-1") == wanted for line in table)


# ---------------------------------------------------------------------------------------------
# The server (a process of its own: python3 stalled_mount.py MOUNT_POINT RECORD_FILE)


def _reply(device, unique, error=0, body=b""):
    os.write(device, OUT_HEADER.pack(OUT_HEADER.size + len(body), -error, unique) + body)


def _root_attributes():
    now = int(time.time())
    return ATTR.pack(1, 0, 0, now, now, now, 0, 0, 0, ROOT_MODE, 2, 0, 0, 0, 4096, 0)


def serve(mount_point, record_file):
    signal.signal(signal.SIGTERM, lambda *_: _end(mount_point))
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if os.getppid() == 1:  # the test is gone already
        sys.exit(0)
    device = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
    options = f"fd={device},rootmode={ROOT_MODE & 0o170000:o},user_id={os.getuid()},group_id={os.getgid()}"
    if _libc.mount(b"kesh-stalled", os.fsencode(mount_point), b"fuse.kesh-stalled", 0, options.encode()) != 0:
        print(f"mount failed: {os.strerror(ctypes.get_errno())}", flush=True)
        sys.exit(1)
    print("ready", flush=True)
    waiting = set()  # the unique ids of the lookups left waiting
    with open(record_file, "a") as record:
        while True:
            try:
                request = os.read(device, 1 << 17)
            except OSError as error:
                if error.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                    continue  # ENOENT: a request that was interrupted before we read it
                break  # ENODEV: unmounted or aborted
            _, opcode, unique, node, _, _, pid, _, _ = IN_HEADER.unpack_from(request)
            body = request[IN_HEADER.size:]
            if opcode == INIT:
                major, minor = struct.unpack_from("<II", body)
                # major minor max_readahead flags max_background congestion max_write time_gran
                # max_pages map_alignment flags2 unused[7]
                answer = struct.pack("<IIIIHHIIHHI7I", 7, min(minor, 31), 0, 0, 16, 12, 4096, 1, 1, 0, 0, *[0] * 7)
                _reply(device, unique, body=answer)
            elif opcode == LOOKUP and node == 1 and body.split(b"\0", 1)[0] == STALLED_NAME.encode():
                waiting.add(unique)
                record.write(f"{pid}\n")
                record.flush()
            elif opcode == INTERRUPT:
                (interrupted,) = struct.unpack_from("<Q", body)
                if interrupted in waiting:
                    waiting.discard(interrupted)
                    _reply(device, interrupted, errno.EINTR)
            elif opcode == GETATTR and node == 1:
                _reply(device, unique, body=struct.pack("<QII", 1, 0, 0) + _root_attributes())
            elif opcode == LOOKUP:
                _reply(device, unique, errno.ENOENT)
            elif opcode == OPENDIR and node == 1:
                _reply(device, unique, body=struct.pack("<QIi", 0, 0, 0))  # fh open_flags backing_id
            elif opcode in (READDIR, RELEASEDIR):
                _reply(device, unique)  # an empty listing: "stalled" is found only by its name
            elif opcode not in NO_ANSWER:
                _reply(device, unique, errno.ENOSYS)
    _end(mount_point)


def _end(mount_point):
    _detach(mount_point)
    os._exit(0)


# ---------------------------------------------------------------------------------------------
# The test's side


class StalledMount:
    def __init__(self, folder):
        self.folder = Path(folder)
        self.mount_point = self.folder / "mount"
        self.stalled_path = str(self.mount_point / STALLED_NAME)
        self.record = self.folder / "stalled-callers"
        self.server = None

    def start(self):
        """Mounts the file system; raises unittest.SkipTest where this machine cannot."""
        if not os.path.exists("/dev/fuse"):
            raise unittest.SkipTest("no /dev/fuse: a stalled mount cannot be made here")
        if os.geteuid() != 0:
            raise unittest.SkipTest("mounting a FUSE file system needs root here")
        self.mount_point.mkdir(parents=True, exist_ok=True)
        self.record.write_text("")
        self.server = subprocess.Popen(
            [sys.executable, "-u", __file__, str(self.mount_point), str(self.record)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
        )
        line = self.server.stdout.readline().strip()
        if line != "ready":
            self.close()
            raise unittest.SkipTest(f"the stalled mount could not be made: {line or 'the server ended'}")
        return self

    def stalled_callers(self):
        """The pids of the processes left waiting so far, in order."""
        return [int(line) for line in self.record.read_text().split()]

    def wait_stalled(self, count=1, timeout=15):
        """Waits until `count` callers were left waiting; answers their pids."""
        deadline = time.monotonic() + timeout
        while len(callers := self.stalled_callers()) < count:
            if time.monotonic() >= deadline:
                raise AssertionError(f"{count} caller(s) never reached the stalled folder (saw {callers})")
            time.sleep(0.05)
        return callers

    def close(self):
        """Ends the server (which fails every waiting lookup) and makes sure nothing stays
        mounted, whatever state the test left."""
        if self.server is not None and self.server.poll() is None:
            self.server.send_signal(signal.SIGTERM)
            try:
                self.server.wait(5)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        if self.server is not None:
            self.server.stdout.close()
        if is_mounted(self.mount_point):
            _detach(self.mount_point)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2])
