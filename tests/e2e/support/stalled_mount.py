"""A file system that does not answer: a FUSE mount whose folder "stalled" never finishes its
lookup, so a process that enters it (chdir, stat, open) waits in the kernel as on a network mount
whose server is gone. Everything else answers at once: the mount point itself, and "missing" for
any other name. The waiting process ends on SIGKILL, as on a real mount: the kernel asks the
server to interrupt the lookup, and the server gives up on it. `release()` lets the share come
back without the folder: every lookup of it, waiting or later, then fails as a missing name.
Run as `python3 stalled_mount.py MOUNT_POINT RECORD_FILE ignore-interrupts`, the server never
answers the kernel's interrupts either: a process left waiting then stays in the kernel even
after SIGKILL, until the server ends (a start that cannot be killed).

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

from fuse_wire import ATTR, GETATTR, IN_HEADER, INIT, INTERRUPT, LOOKUP, NO_ANSWER, OPENDIR, READDIR
from fuse_wire import RELEASEDIR, ROOT, detach, init_answer, is_mounted, mount, reply

STALLED_NAME = "stalled"
ROOT_MODE = 0o040755
PR_SET_PDEATHSIG = 1


# ---------------------------------------------------------------------------------------------
# The server (a process of its own: python3 stalled_mount.py MOUNT_POINT RECORD_FILE
# [ignore-interrupts])


def _root_attributes():
    now = int(time.time())
    return ATTR.pack(1, 0, 0, now, now, now, 0, 0, 0, ROOT_MODE, 2, 0, 0, 0, 4096, 0)


def serve(mount_point, record_file, answer_interrupts=True):
    signal.signal(signal.SIGTERM, lambda *_: _end(mount_point))
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if os.getppid() == 1:  # the test is gone already
        sys.exit(0)
    device = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
    if error := mount(device, mount_point, "kesh-stalled"):
        print(f"mount failed: {os.strerror(error)}", flush=True)
        sys.exit(1)
    print("ready", flush=True)
    waiting = set()  # the unique ids of the lookups left waiting
    released = False

    def release(*_):
        nonlocal released
        released = True
        for unique in list(waiting):
            waiting.discard(unique)
            reply(device, unique, errno.ENOENT)

    signal.signal(signal.SIGUSR1, release)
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
                reply(device, unique, body=init_answer(body, 4096))
            elif (opcode == LOOKUP and node == ROOT and not released
                  and body.split(b"\0", 1)[0] == STALLED_NAME.encode()):
                waiting.add(unique)
                record.write(f"{pid}\n")
                record.flush()
            elif opcode == INTERRUPT:
                (interrupted,) = struct.unpack_from("<Q", body)
                if answer_interrupts and interrupted in waiting:
                    waiting.discard(interrupted)
                    reply(device, interrupted, errno.EINTR)
            elif opcode == GETATTR and node == ROOT:
                reply(device, unique, body=struct.pack("<QII", 1, 0, 0) + _root_attributes())
            elif opcode == LOOKUP:
                reply(device, unique, errno.ENOENT)
            elif opcode == OPENDIR and node == ROOT:
                reply(device, unique, body=struct.pack("<QIi", 0, 0, 0))  # fh open_flags backing_id
            elif opcode in (READDIR, RELEASEDIR):
                reply(device, unique)  # an empty listing: "stalled" is found only by its name
            elif opcode not in NO_ANSWER:
                reply(device, unique, errno.ENOSYS)
    _end(mount_point)


def _end(mount_point):
    detach(mount_point)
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

    def release(self):
        """Answers every lookup of the stalled folder, waiting or later, as a missing name
        (ENOENT): a share that came back without it."""
        self.server.send_signal(signal.SIGUSR1)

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
            detach(self.mount_point)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2], answer_interrupts=sys.argv[3:] != ["ignore-interrupts"])
