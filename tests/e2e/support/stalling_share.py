"""A folder that stops answering, as a network share does when its server goes away: a small
file system served by this process through the kernel's FUSE device (root only), with one
read-only folder of files. While it is stalled, every request that reaches it (looking up a
name, asking a file's status, opening, reading) waits until it is resumed; nothing is cached, so
every path lookup under it reaches it. The test process must not touch the folder itself while
it is stalled. A share can also stall only where a file is opened, or only where its bytes are
read (from some offset on), as one that dropped while its files were open, or a drive that
fetches content only when it is read: what comes before answers as usual. A share can also be
slow rather than stalled: given a rate, it serves the bytes of its reads no faster than that,
one request after another, as a share behind a slow link does.

    with StallingShare({"report.txt": b"..."}) as share:
        share.path                # the mount point
        with share.stalled():     # or stalled(at="open"), stalled(at="read", beyond=offset)
            ...                   # calls that reach the share wait here
            share.holding.wait()  # set once a request waits
            share.wait_held(2)    # until two requests wait
        share.looked_up           # the names looked up so far, in order, each with the name
                                  # of the thread that looked it up
        share.rate = 1 << 20      # bytes a second from now on (None: as fast as it can)
        share.opens, share.served # opens and bytes read so far, by file name
"""

import collections
import contextlib
import errno
import os
import stat
import struct
import tempfile
import threading
import time

from fuse_wire import FLUSH, GETATTR, IN_HEADER, INIT, LOOKUP, MS_NODEV, MS_NOSUID, NO_ANSWER, OPEN
from fuse_wire import OPENDIR, READ, READDIR, RELEASE, RELEASEDIR, ROOT, STATFS, detach, init_answer
from fuse_wire import mount, reply


class Unavailable(Exception):
    """The kernel's FUSE device cannot be used here."""


def _attributes(node, mode, size):
    # ino, size, blocks, atime, mtime, ctime, their nanoseconds, mode, nlink, uid, gid, rdev,
    # blksize, flags
    return struct.pack("<QQQQQQIIIIIIIIII", node, size, (size + 511) // 512, 0, 1_700_000_000, 0,
                       0, 0, 0, mode, 1, 0, 0, 0, 4096, 0)


def _thread_name(thread_id):
    """The name of the thread that made a request (the kernel names its thread id), or ""."""
    try:
        with open(f"/proc/{thread_id}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return ""


class StallingShare:
    def __init__(self, files):
        self._names = list(files)
        self._contents = [files[name] for name in self._names]
        # What stalls now (a test on a request's opcode and body; None when nothing does), and the
        # requests held meanwhile, answered in order once the share resumes.
        self._stalls = None
        self._held = []
        self._changed = threading.Condition()
        self.holding = threading.Event()
        self.looked_up = []
        self.rate = None
        self.opens = collections.Counter()
        self.served = collections.Counter()
        self._device = None
        self._thread = None
        self.path = None

    # ---- mounting -------------------------------------------------------------------------

    def __enter__(self):
        try:
            self._device = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
        except OSError as error:
            raise Unavailable(f"/dev/fuse: {error.strerror}") from error
        self.path = tempfile.mkdtemp(prefix="stalling-share-")
        if code := mount(self._device, self.path, "kesh-share", MS_NOSUID | MS_NODEV, ",allow_other"):
            os.close(self._device)
            os.rmdir(self.path)
            raise Unavailable(f"mount: {os.strerror(code)}")
        self._thread = threading.Thread(target=self._serve, name="stalling-share", daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.resume()
        detach(self.path)
        os.close(self._device)  # ends the connection: anything still waiting on it fails
        self._thread.join(10)
        os.rmdir(self.path)

    @contextlib.contextmanager
    def stalled(self, at="lookup", beyond=0):
        """Requests wait until resumed: every request ("lookup": names, status, opens, reads),
        only opens ("open"), or only reads of bytes at `beyond` or later ("read")."""
        stalls = {
            "lookup": lambda opcode, body: True,
            "open": lambda opcode, body: opcode == OPEN,
            "read": lambda opcode, body: opcode == READ and struct.unpack_from("<QQ", body)[1] >= beyond,
        }[at]
        with self._changed:
            self.holding.clear()
            self._stalls = stalls
        try:
            yield
        finally:
            self.resume()

    def resume(self):
        """Answers what waits, and everything after it."""
        with self._changed:
            self._stalls = None
            held, self._held = self._held, []
        for request in held:
            self._answer_request(*request)

    def wait_held(self, count, timeout=60):
        """Whether `count` requests wait at once within `timeout` seconds."""
        with self._changed:
            return self._changed.wait_for(lambda: len(self._held) >= count, timeout)

    # ---- serving --------------------------------------------------------------------------

    def _serve(self):
        while True:
            try:
                request = os.read(self._device, 1 << 20 | 4096)
            except OSError as error:
                if error.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                    continue
                return  # unmounted or closed
            if not request:
                return
            _, opcode, unique, node, _, _, caller, *_ = IN_HEADER.unpack_from(request)
            body = request[IN_HEADER.size:]
            if opcode in NO_ANSWER:
                continue
            if opcode == LOOKUP:
                self.looked_up.append((body.split(b"\0", 1)[0].decode("utf-8", "replace"), _thread_name(caller)))
            with self._changed:
                if opcode != INIT and self._stalls and self._stalls(opcode, body):
                    self._held.append((unique, opcode, node, body))
                    self.holding.set()
                    self._changed.notify_all()
                    continue
            self._answer_request(unique, opcode, node, body)

    def _answer_request(self, unique, opcode, node, body):
        error, payload = self._answer(opcode, node, body)
        if opcode in (OPEN, READ) and node != ROOT:
            name = self._names[node - 2]
            if opcode == OPEN:
                self.opens[name] += 1
            else:
                self.served[name] += len(payload)
                if self.rate:
                    time.sleep(len(payload) / self.rate)
        try:
            reply(self._device, unique, error, payload)
        except OSError:
            pass  # the caller was interrupted, or the share is going

    def _node_attributes(self, node):
        if node == ROOT:
            return _attributes(ROOT, stat.S_IFDIR | 0o555, 0)
        return _attributes(node, stat.S_IFREG | 0o444, len(self._contents[node - 2]))

    def _answer(self, opcode, node, body):
        if opcode == INIT:
            return 0, init_answer(body, 1 << 17)
        if opcode == LOOKUP:
            name = body.split(b"\0", 1)[0].decode("utf-8", "replace")
            if node != ROOT or name not in self._names:
                return errno.ENOENT, b""
            child = self._names.index(name) + 2
            # Nothing is cached: every lookup and status query reaches the share.
            return 0, struct.pack("<QQQQII", child, 0, 0, 0, 0, 0) + self._node_attributes(child)
        if opcode == GETATTR:
            return 0, struct.pack("<QII", 0, 0, 0) + self._node_attributes(node)
        if opcode in (OPEN, OPENDIR):
            return 0, struct.pack("<QII", 0, 0, 0)
        if opcode == READ:
            _, offset, size = struct.unpack_from("<QQI", body)
            return 0, self._contents[node - 2][offset:offset + size]
        if opcode == READDIR:
            _, offset, size = struct.unpack_from("<QQI", body)
            entries = [(ROOT, ".", stat.S_IFDIR), (ROOT, "..", stat.S_IFDIR)]
            entries += [(index + 2, name, stat.S_IFREG) for index, name in enumerate(self._names)]
            out = b""
            for position, (child, name, kind) in enumerate(entries[offset:], start=offset + 1):
                encoded = name.encode()
                record = struct.pack("<QQII", child, position, len(encoded), kind >> 12) + encoded
                record += b"\0" * (-len(record) % 8)
                if len(out) + len(record) > size:
                    break
                out += record
            return 0, out
        if opcode in (RELEASE, RELEASEDIR, FLUSH):
            return 0, b""
        if opcode == STATFS:
            return 0, struct.pack("<QQQQQIIII24x", 0, 0, 0, 0, 0, 4096, 255, 4096, 0)
        return errno.ENOSYS, b""
