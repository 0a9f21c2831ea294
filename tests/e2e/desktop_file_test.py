"""Approved desktop file requests through the real page: a write the service approved lands
inside its project folder and reads back, an approved write outside the folder is refused, as is
any approved request that climbs out of its folder by a ".." (with a leading "./" or not), a
message that differs from the one approved (another digest) writes nothing, and the file
bridge's probe answers without any approval."""

import os
import tempfile
import unittest
from pathlib import Path

from approvals import ENDPOINT, approved_site
from harness import Outcome, ProgramTestCase, invoke

PAGE = "<!doctype html><meta charset=utf-8><title>e2e</title><p>files</p>"


class DesktopFileTest(ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        cls.site, cls.approvals = approved_site(PAGE)
        cls.start_program("desktop-file", sites=(cls.site,))

    def setUp(self):
        self.program.open(self.site.url("/"))
        self.folder = Path(tempfile.mkdtemp(prefix="desktop-file-"))
        self.root = self.folder / "project"
        self.outside = self.folder / "outside"
        self.root.mkdir()
        self.outside.mkdir()

    def request(self, message, sent=None):
        """Has the service approve `message`, then sends `sent` (by default the same message)."""
        return invoke(self.session, "authorized_desktop_file_request",
                      {"authorizationId": self.approvals.approve(message), "message": sent if sent is not None else message})

    def write_message(self, path, content):
        return {"type": "file_write", "path": str(path), "content": content, "allowedRoot": str(self.root),
                "operationChannel": "files"}

    def test_approved_write_inside_the_root_reads_back(self):
        target = self.root / "src" / "notes.txt"
        self.assertEqual(self.request(self.write_message(target, "one\ntwo\n")), Outcome(True, {"ok": True}))
        self.assertEqual(target.read_text(), "one\ntwo\n")
        read = self.request({"type": "file_read", "path": str(target), "range": [2]})
        self.assertEqual(read, Outcome(True, {"content": "two\n", "path": str(target), "sizeBytes": 8,
                                              "startLine": 2, "totalLines": 2, "truncated": False}))

    def test_approved_write_outside_the_root_is_refused(self):
        target = self.outside / "escape.txt"
        self.assertEqual(self.request(self.write_message(target, "x")),
                         Outcome(False, f"Path is outside the allowed project folder: {target}"))
        (self.root / "link").symlink_to(self.outside)
        self.assertEqual(self.request(self.write_message(self.root / "link" / "escape.txt", "x")).ok, False)
        self.assertEqual(list(self.outside.iterdir()), [])

    def test_dot_dot_after_the_root_never_leaves_it(self):
        """ROOT/link/../victim.txt reads to an approver as a file inside the project; with `link`
        pointing to a folder outside, it would name the file beside that folder."""
        (self.outside / "sub").mkdir()
        victim = self.outside / "victim.txt"
        victim.write_text("outside\n")
        (self.root / "link").symlink_to(self.outside / "sub")
        path = f"{self.root}/link/../victim.txt"
        for kind in ("file_read", "file_stat", "file_list", "file_remove"):
            with self.subTest(kind):
                self.assertEqual(self.request({"type": kind, "path": path, "allowedRoot": str(self.root)}),
                                 Outcome(False, f"Path is outside the allowed project folder: {path}"))
        self.assertEqual(victim.read_text(), "outside\n")

    def test_leading_dot_spells_the_same_path(self):
        """A folder named relative to the program's working directory: ./ROOT/link/../victim.txt
        climbs out of ROOT as ROOT/link/../victim.txt does, and ./ROOT/link/secret is resolved
        below ROOT, where the link is not followed out."""
        (self.outside / "sub").mkdir()
        victim = self.outside / "victim.txt"
        victim.write_text("outside\n")
        (self.outside / "sub" / "secret").write_text("secret\n")
        (self.root / "link").symlink_to(self.outside / "sub")
        relative = os.path.relpath(self.root, os.readlink(f"/proc/{self.program.pid()}/cwd"))
        path = f"./{relative}/link/../victim.txt"
        for kind in ("file_read", "file_remove"):
            with self.subTest(kind):
                self.assertEqual(self.request({"type": kind, "path": path, "allowedRoot": relative}),
                                 Outcome(False, f"Path is outside the allowed project folder: {path}"))
        self.assertEqual(self.request({"type": "file_read", "path": f"./{relative}/link/secret", "allowedRoot": relative}),
                         Outcome(False, "Metadata error: Invalid cross-device link (os error 18)"))
        self.assertEqual(victim.read_text(), "outside\n")

    def test_tampered_message_writes_nothing(self):
        approved = self.write_message(self.root / "f.txt", "what the service saw")
        tampered = dict(approved, content="something else")
        self.assertEqual(self.request(approved, sent=tampered), Outcome(False, "Zozivud operation was not authorized"))
        self.assertFalse((self.root / "f.txt").exists())

    def test_probe_answers_without_approval(self):
        before = len(self.site.requests_to(ENDPOINT))
        self.assertEqual(invoke(self.session, "probe_desktop_file_bridge"),
                         Outcome(True, {"kind": "not_file", "path": "."}))
        self.assertEqual(len(self.site.requests_to(ENDPOINT)), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
