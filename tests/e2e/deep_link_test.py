"""The login hand-off on a real desktop: at setup the program registers its link scheme (a desktop
entry that the desktop's own tools accept, even for a program path with blanks, quotes and "%");
a login link opened through the desktop starts a second launch, which reaches the running
instance over the session bus, and window "main" goes to the callback page of the link's origin.
A used state never works twice."""

import os
import secrets
import shlex
import subprocess
import tempfile
import unittest
import urllib.parse
from pathlib import Path

from harness import PROGRAM, Outcome, Program, ProgramTestCase, invoke, log_path, wait_until
from loopback import LoopbackServer

PAGE = "<!doctype html><meta charset=utf-8><title>e2e</title><p>page</p>"
ENTRY_NAME = f"{PROGRAM.name}-handler.desktop"
MIME_TYPE = "x-scheme-handler/rizedav"


def desktop_exec_value(path):
    """The Exec value a desktop entry needs to start `path` with one URL: the path quoted, with
    the quoting escapes, "%" doubled, and then the backslashes of a string value doubled."""
    quoted = "".join("\\" + c if c in '"`$\\' else "%%" if c == "%" else c for c in path)
    value = ('"' + quoted + '" %u').replace("\\", "\\\\")
    # GLib ignores an entry whose program path holds "%%": such a path is started through env.
    return "env " + value if "%" in path else value


class DeepLinkTest(ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        # The program as an application image at an awkward path: the entry's Exec must survive
        # blanks, double quotes, "$", a backslash and "%". The image records the arguments the desktop gave it.
        cls.image_dir = Path(tempfile.mkdtemp(prefix="deep-link-")) / 'app 100% "x" $HOME \\ b'
        cls.image_dir.mkdir()
        cls.arguments_file = cls.image_dir.parent / "arguments"
        cls.image = cls.image_dir / "kesh run.sh"
        cls.image.write_text(
            "#!/bin/sh\n"
            f"printf '%s\\n' \"$@\" >> {shlex.quote(str(cls.arguments_file))}\n"
            f"exec {shlex.quote(str(PROGRAM))} \"$@\"\n"
        )
        cls.image.chmod(0o755)
        cls.site = LoopbackServer().start()
        cls.site.route("/", PAGE)
        cls.site.route("/desktop-callback", PAGE)
        cls.start_program("deep-link", sites=(cls.site,), env={"APPIMAGE": str(cls.image)})
        cls.program.log.wait_for("Deep links registered successfully")

    def setUp(self):
        self.program.open(self.site.url("/"))

    def link(self, state, token):
        query = urllib.parse.urlencode({"token": token, "desktop_state": state, "origin": self.site.origin()})
        return f"rizedav://auth?{query}"

    def callback_url(self, state, token):
        return self.site.url(f"/desktop-callback?token={token}&desktop_state={state}")

    def prepare_state(self):
        outcome = invoke(self.session, "prepare_desktop_auth_state")
        self.assertTrue(outcome.ok, outcome)
        self.assertRegex(outcome.value, r"^[0-9a-f]{64}$")
        return outcome.value

    def test_scheme_registration_is_accepted_by_the_desktop_tools(self):
        data_home = Path(os.environ["XDG_DATA_HOME"])
        entry = data_home / "applications" / ENTRY_NAME
        self.assertEqual(
            entry.read_text(),
            "[Desktop Entry]\nType=Application\nName=Orvanta Vedurere\n"
            f"Exec={desktop_exec_value(str(self.image))}\nTerminal=false\nMimeType={MIME_TYPE}\n"
            "NoDisplay=true\n",
        )
        validated = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True)
        self.assertEqual((validated.returncode, validated.stdout, validated.stderr), (0, "", ""))
        query = subprocess.run(["xdg-mime", "query", "default", MIME_TYPE], capture_output=True, text=True)
        self.assertEqual(query.stdout.strip(), ENTRY_NAME)
        self.assertEqual([line for line in self.program.log.problems() if "register" in line.message or "ended" in line.message], [])

    def test_login_link_opened_by_the_desktop_reaches_the_callback_once(self):
        state = self.prepare_state()
        token = secrets.token_hex(32)
        link = self.link(state, token)
        # The desktop's own launcher: it finds the entry through the registered default handler and
        # starts the image with the link, which hands it to this instance and ends.
        with open(log_path("gio-open"), "ab") as output:
            opened = subprocess.run(["gio", "open", link], stdout=output, stderr=output, timeout=60)
        self.assertEqual(opened.returncode, 0)
        expected = self.callback_url(state, token)
        wait_until(lambda: self.session.current_url() == expected, f"navigation to {expected}")
        self.assertEqual(len(self.site.requests_to("/desktop-callback")), 1)
        self.assertEqual(self.arguments_file.read_text(), link + "\n")
        self.program.log.wait_for("Processing deep link from CLI arg: rizedav://auth")

        # The same link once more, as a plain second launch: the state is used up.
        second = Program("reused-link", args=[link]).start()
        self.assertEqual(second.wait(timeout=30), 0)
        self.program.log.wait_for("Auth deep link missing valid desktop auth state")
        self.assertEqual(self.session.current_url(), expected)
        self.assertEqual(len(self.site.requests_to("/desktop-callback")), 1)

        # Login tokens and states never reach a log.
        self.assertNotIn(token, self.program.log.text())
        self.assertNotIn(state, self.program.log.text())

    def test_malformed_link_leaves_the_state_usable(self):
        state = self.prepare_state()
        token = secrets.token_hex(32)
        bad = Program("bad-token", args=[self.link(state, token[:-1]), "rizedav://auth?error=denied"]).start()
        self.assertEqual(bad.wait(timeout=30), 0)
        self.program.log.wait_for("Auth deep link received with an error")
        self.assertTrue(any(line.message == "Invalid token format in deep link" for line in self.program.log.own_lines()))
        self.assertEqual(self.session.current_url(), self.site.url("/"))

        good = Program("good-token", args=[self.link(state, token)]).start()
        self.assertEqual(good.wait(timeout=30), 0)
        expected = self.callback_url(state, token)
        wait_until(lambda: self.session.current_url() == expected, f"navigation to {expected}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
