"""A stream command whose working folder lies on a file system that does not answer (a FUSE mount
that never finishes the lookup, support/stalled_mount.py) delays only itself: while its start
waits in the kernel, other commands and terminals start and end and the page and its reloads
keep answering; a cancel, its time-out, a page change or Quit ends the stalled start, and the
process left waiting is gone (it dies on SIGKILL, as on a real mount). A terminal whose start
stalls is given up by a kill or by its page going away, and its id is free again.

Each WebDriver call here has a bounded wait, so a frozen window fails the test rather than
hanging it; the mount is undone after every test, which also releases a frozen program."""

import contextlib
import secrets
import tempfile
import threading
import time
import unittest

from approvals import approved_site
from harness import AutomatedProgram, ProgramTestCase, alive, invoke, kill_processes_with
from page_commands import create_terminal, start_stream, wait_stream, wait_terminal
from stalled_mount import StalledMount

PAGE = "<!doctype html><meta charset=utf-8><title>e2e</title><p>page</p>"
# How long anything that does not depend on the stalled folder may take to answer: it answers
# within a second when nothing holds it up; a frozen window never does.
ANSWER = 15
# A cancel, a page change or the program's end stops a command within a few seconds (SIGTERM,
# SIGKILL half a second later, then the confirmation); this leaves room for a busy machine.
STOPPED = 10


def wait_gone(pid, timeout):
    deadline = time.monotonic() + timeout
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not alive(pid)


class StalledStart:
    """What the tests share: the site, its approvals and the page-side calls."""

    @contextlib.contextmanager
    def answering(self, what):
        """Fails the test, naming `what`, when the program leaves a WebDriver call unanswered."""
        try:
            yield
        except TimeoutError as error:
            self.fail(f"{what} while a start stalled: {error}")

    def mount_stalled_file_system(self):
        self.marker = "stalled-e2e-" + secrets.token_hex(4)
        self.addCleanup(kill_processes_with, self.marker)
        self.mount = StalledMount(tempfile.mkdtemp(prefix="stalled-"))
        # Undone after every test, first of the clean-ups: ending the server fails the waiting
        # lookup, so a program that froze on it answers again for the clean-ups after it.
        self.addCleanup(self.mount.close)
        self.mount.start()

    def start(self, key, command, **members):
        message = {"type": "command", "commandId": f"{key}-{secrets.token_hex(4)}", "command": command, **members}
        start_stream(self.session, key, self.approvals.approve(message), message, timeout=ANSWER)
        return message["commandId"]

    def start_stalled(self):
        """Starts a command in the stalled folder; answers its id and the process left waiting."""
        command_id = self.start("stalled", f"echo entered {self.marker}", cwd=self.mount.stalled_path)
        (waiting,) = self.mount.wait_stalled()
        return command_id, waiting

    def assert_other_command_runs(self, key="other"):
        self.start(key, f"printf {key}")
        stream = wait_stream(self.session, key, timeout=ANSWER)
        self.assertTrue(stream["ended"], f"the other command did not end within {ANSWER} s: {stream}")
        self.assertEqual(stream["records"], [{"type": "stdout", "data": key}, {"type": "exit", "exitCode": 0}])


class StalledStartTest(StalledStart, ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        cls.site, cls.approvals = approved_site(PAGE)
        cls.start_program("stalled", sites=(cls.site,), script_timeout_ms=60000)

    def setUp(self):
        self.mount_stalled_file_system()
        self.program.open(self.site.url("/"))

    def test_others_run_while_a_start_stalls_and_a_cancel_ends_it(self):
        command_id, waiting = self.start_stalled()

        with self.answering("another command"):
            self.assert_other_command_runs()

        with self.answering("a terminal"):
            message = {"type": "pty_create", "sessionId": "beside", "command": "echo terminal-ready; exec sleep 100"}
            created = create_terminal(self.session, "beside", self.approvals.approve(message), message, timeout=ANSWER)
            self.assertTrue(created["ok"], created)
            terminal = wait_terminal(self.session, "beside", "terminal-ready", timeout=ANSWER)
            self.assertNotIn("timedOut", terminal)
            self.assertEqual(invoke(self.session, "execute_pty_kill", {"sessionId": "beside"}).ok, True)
            self.assertEqual(wait_terminal(self.session, "beside", exits=1, timeout=ANSWER)["exits"],
                             [{"exitCode": 1, "sessionId": "beside", "type": "exit"}])

        # Still waiting in the kernel: nothing above depended on it.
        self.assertTrue(alive(waiting))
        self.assertFalse(wait_stream(self.session, "stalled", timeout=0)["ended"])

        with self.answering("the cancel"):
            cancelled = self.session.execute_async(
                "const [id, done] = arguments; window.__KESH__.invoke('cancel_stream_command', { commandId: id })"
                ".then((value) => done({ ok: true, value }), (error) => done({ ok: false, value: error }));",
                command_id, timeout=ANSWER + STOPPED)
        self.assertTrue(cancelled["ok"], cancelled)
        stalled = wait_stream(self.session, "stalled", timeout=STOPPED)
        self.assertTrue(stalled["ended"], f"the cancelled start did not end: {stalled}")
        self.assertNotIn("entered", stalled["stdout"])
        self.assertTrue(wait_gone(waiting, STOPPED), f"the process left waiting ({waiting}) outlived the cancel")

    def start_stalled_terminal(self, session_id):
        """Creates a terminal in the stalled folder (its answer lands in window.stalledCreation);
        answers the process left waiting."""
        message = {"type": "pty_create", "sessionId": session_id, "command": f"echo entered {self.marker}",
                   "cwd": self.mount.stalled_path}
        with self.answering("a terminal creation"):
            self.session.execute(
                "window.stalledCreation = null; const [authorizationId, message] = arguments;"
                "window.__KESH__.invoke('execute_authorized_pty_create',"
                " { authorizationId, message, onData: new window.__KESH__.Channel() })"
                ".then((value) => { window.stalledCreation = { ok: true, value }; },"
                " (value) => { window.stalledCreation = { ok: false, value }; });",
                self.approvals.approve(message), message, timeout=ANSWER)
        (waiting,) = self.mount.wait_stalled()
        return waiting

    def test_terminal_whose_folder_stalls_holds_up_nothing_and_a_kill_gives_it_up(self):
        session_id = "stalled-terminal"
        waiting = self.start_stalled_terminal(session_id)

        with self.answering("another command"):
            self.assert_other_command_runs()
        with self.answering("the kill"):
            self.assertTrue(invoke(self.session, "execute_pty_kill", {"sessionId": session_id}).ok)
        deadline = time.monotonic() + STOPPED
        while (created := self.session.execute("return window.stalledCreation;", timeout=ANSWER)) is None:
            self.assertLess(time.monotonic(), deadline, "the killed terminal's creation never answered")
            time.sleep(0.05)
        self.assertFalse(created["ok"], created)
        self.assertTrue(wait_gone(waiting, STOPPED), f"the process left waiting ({waiting}) outlived the kill")
        # The id is free again.
        with self.answering("the id's reuse"):
            again = {"type": "pty_create", "sessionId": session_id, "command": "exit 0"}
            self.assertTrue(create_terminal(self.session, "again", self.approvals.approve(again), again,
                                            timeout=ANSWER)["ok"])

    def test_terminal_whose_start_stalls_is_given_up_by_a_page_reload(self):
        session_id = "reloaded-terminal"
        waiting = self.start_stalled_terminal(session_id)
        with self.answering("the page reload"):
            self.session.navigate(self.site.url("/"), timeout=ANSWER)
        # The page that asked is gone, and with it the start: as a kill would give it up.
        self.assertTrue(wait_gone(waiting, STOPPED), f"the process left waiting ({waiting}) outlived its page")
        # The id is the new page's to use (once the given-up creation has let it go).
        again = {"type": "pty_create", "sessionId": session_id, "command": "echo again; exec sleep 100"}
        deadline = time.monotonic() + STOPPED
        with self.answering("the id's reuse"):
            while not (created := create_terminal(self.session, "again", self.approvals.approve(again), again,
                                                  timeout=ANSWER))["ok"]:
                self.assertEqual(created["value"], f"Session '{session_id}' already exists")
                self.assertLess(time.monotonic(), deadline, "the given-up start kept its id")
                time.sleep(0.05)
            self.assertNotIn("timedOut", wait_terminal(self.session, "again", "again", timeout=ANSWER))
            self.assertTrue(invoke(self.session, "execute_pty_kill", {"sessionId": session_id}).ok)

    def test_stream_time_out_counts_while_its_start_stalls(self):
        self.start("timed", f"echo entered {self.marker}", cwd=self.mount.stalled_path, timeout=1000)
        (waiting,) = self.mount.wait_stalled()
        stream = wait_stream(self.session, "timed", timeout=STOPPED)
        self.assertTrue(stream["ended"], f"the stalled command outlived its time-out: {stream}")
        self.assertEqual(stream["records"], [{"type": "error", "message": "Command timed out after 1000ms"}])
        self.assertEqual(stream["answer"], {"ok": True, "value": None})
        self.assertTrue(wait_gone(waiting, STOPPED), f"the process left waiting ({waiting}) outlived the time-out")
        # A start that was given up and ended leaves no fence: later commands run.
        with self.answering("a later command"):
            self.assert_other_command_runs("after-time-out")

    def test_page_reload_answers_and_ends_the_stalled_start(self):
        _, waiting = self.start_stalled()
        with self.answering("the page reload"):
            self.session.navigate(self.site.url("/"), timeout=ANSWER)
            self.assertEqual(self.session.current_url(timeout=ANSWER), self.site.url("/"))
            # The new page's commands run (the stalled one belonged to the page before).
            self.assert_other_command_runs("after-reload")
        self.assertTrue(wait_gone(waiting, STOPPED), f"the process left waiting ({waiting}) outlived its page")


class StalledStartQuitTest(StalledStart, unittest.TestCase):
    """Quit while a start stalls, with a program of its own: the test classes run one after the
    other, each with its own program, so there is only ever one instance on the bus."""

    def test_quit_ends_the_stalled_start(self):
        site, self.approvals = approved_site(PAGE)
        self.addCleanup(site.stop)
        program = AutomatedProgram("stalled-quit", script_timeout_ms=60000).start()
        quitting = threading.Thread(target=program.close, daemon=True)

        def stop_program():
            # After the mount is undone, so a frozen program can take its exit.
            if quitting.is_alive():
                quitting.join(90)
            elif quitting.ident is None:
                program.close()

        self.addCleanup(stop_program)
        self.session = program.session
        self.mount_stalled_file_system()
        program.open(site.url("/"))
        pid = program.pid()
        _, waiting = self.start_stalled()

        quitting.start()  # deletes the session: the window closes and the program quits
        self.assertTrue(wait_gone(pid, ANSWER + STOPPED), "the program did not end while a start stalled")
        # The start of an approved command is its work too: nothing of it outlives the program.
        self.assertTrue(wait_gone(waiting, STOPPED), f"the process left waiting ({waiting}) outlived the program")


if __name__ == "__main__":
    unittest.main(verbosity=2)
