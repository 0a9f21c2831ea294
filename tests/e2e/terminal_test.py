"""Approved terminal sessions through the real page: a shell whose output reaches the page's
channel, typed into, resized and killed, with one exit record at the end; a session ends whole,
whether it is stopped or its shell exits by itself, and its id is free from its exit record on;
and a message other than the one the service approved starts nothing."""

import os
import secrets
import tempfile
import time
import unittest
from pathlib import Path

from approvals import approved_site
from harness import Outcome, ProgramTestCase, describe_processes, invoke, kill_processes_with, processes_with
from page_commands import create_terminal, wait_terminal

PAGE = "<!doctype html><meta charset=utf-8><title>e2e</title><p>page</p>"



def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended; only its reaper has not looked yet.
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] != "Z"


def process_exists(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class TerminalTest(ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        cls.site, cls.approvals = approved_site(PAGE)
        cls.start_program("terminal", sites=(cls.site,), script_timeout_ms=60000)

    def setUp(self):
        self.program.open(self.site.url("/"))

    def approve(self, message):
        return self.approvals.approve(message)

    def create(self, message, authorization_id=None, key=None):
        authorization_id = authorization_id or self.approve(message)
        answer = create_terminal(self.session, key or message["sessionId"], authorization_id, message)
        return Outcome(answer["ok"], answer["value"])

    def authorized(self, command, message):
        return invoke(self.session, command, {"authorizationId": self.approve(message), "message": message})

    def wait(self, session_id, text="", exits=0):
        terminal = wait_terminal(self.session, session_id, text, exits)
        self.assertNotIn("timedOut", terminal, f"no {text!r} and {exits} exit record(s) in {terminal}")
        return terminal

    def test_shell_session_from_create_to_kill(self):
        created = self.create({"type": "pty_create", "sessionId": "e2e", "command": "", "cols": 80, "rows": 24})
        self.assertTrue(created.ok, created.value)
        self.assertEqual(list(created.value), ["pid", "session_id"])
        self.assertEqual(created.value["session_id"], "e2e")
        shell = created.value["pid"]
        self.assertTrue(process_alive(shell))

        typed = self.authorized("execute_authorized_pty_input", {"type": "pty_input", "sessionId": "e2e", "data": "echo h''i\n"})
        self.assertEqual(typed, Outcome(True, None))
        self.wait("e2e", "hi\r\n")

        resized = self.authorized("execute_authorized_pty_resize", {"type": "pty_resize", "sessionId": "e2e", "cols": 101, "rows": 33})
        self.assertEqual(resized, Outcome(True, None))
        self.authorized("execute_authorized_pty_input", {"type": "pty_input", "sessionId": "e2e", "data": "stty size\n"})
        self.wait("e2e", "33 101")

        # A second session under the same id is refused while the first lives.
        again = self.create({"type": "pty_create", "sessionId": "e2e", "command": "true"}, key="duplicate")
        self.assertEqual(again, Outcome(False, "Session 'e2e' already exists"))

        killed = self.authorized("execute_authorized_pty_kill", {"type": "pty_kill", "sessionId": "e2e"})
        self.assertEqual(killed, Outcome(True, None))
        terminal = self.wait("e2e", exits=1)
        self.assertEqual(terminal["exits"], [{"exitCode": 1, "sessionId": "e2e", "type": "exit"}])
        self.assertEqual(terminal["afterExit"], 0)
        deadline = time.monotonic() + 10
        while process_alive(shell) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(process_alive(shell))

        gone = self.authorized("execute_authorized_pty_input", {"type": "pty_input", "sessionId": "e2e", "data": "x"})
        self.assertEqual(gone, Outcome(False, "Session 'e2e' not found"))
        self.assertEqual(invoke(self.session, "execute_pty_kill", {"sessionId": "e2e"}), Outcome(True, None))

    def test_unapproved_kill_by_id_and_invalid_messages(self):
        created = self.create({"type": "pty_create", "sessionId": "plain", "command": "echo ready; exec sleep 100"})
        self.assertTrue(created.ok, created.value)
        self.wait("plain", "ready")
        self.assertEqual(
            self.authorized("execute_authorized_pty_kill", {"type": "pty_kill"}),
            Outcome(False, "Invalid authorized PTY kill"),
        )
        self.assertEqual(
            self.authorized("execute_authorized_pty_resize", {"type": "pty_resize", "sessionId": "plain", "cols": 1, "rows": None}),
            Outcome(False, "Invalid authorized PTY resize"),
        )
        self.assertEqual(invoke(self.session, "execute_pty_kill", {"sessionId": "plain"}), Outcome(True, None))
        self.assertEqual(self.wait("plain", exits=1)["exits"][0]["exitCode"], 1)

    def test_session_ends_when_its_page_is_gone(self):
        created = self.create({"type": "pty_create", "sessionId": "left", "command": "echo ready; exec sleep 100"})
        self.assertTrue(created.ok, created.value)
        self.wait("left", "ready")
        self.program.open(self.site.url("/"))
        deadline = time.monotonic() + 10
        while process_alive(created.value["pid"]) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(process_alive(created.value["pid"]))

    def test_every_process_of_the_session_ends_with_it(self):
        # A job in a group of its own (job control on) and a process that ignores the hang-up.
        command = "set -m; sleep 1000 & job=$!; (trap '' HUP; exec sleep 1001) & echo \"pids $job $! end\"; wait"
        endings = {
            "kill": lambda key: invoke(self.session, "execute_pty_kill", {"sessionId": key}),
            "page gone": lambda key: self.program.open(self.site.url("/")),
        }
        for ending, end in endings.items():
            with self.subTest(ending):
                key = "members-" + ending.replace(" ", "-")
                created = self.create({"type": "pty_create", "sessionId": key, "command": command})
                self.assertTrue(created.ok, created.value)
                output = self.wait(key, " end")["output"]
                members = [int(pid) for pid in output.split("pids ", 1)[1].split(" end", 1)[0].split()]
                end(key)
                deadline = time.monotonic() + 10
                pids = [created.value["pid"], *members]
                while any(process_exists(pid) for pid in pids) and time.monotonic() < deadline:
                    time.sleep(0.05)
                # Gone, not even a zombie left to reap.
                self.assertEqual([pid for pid in pids if process_exists(pid)], [])

    def test_session_whose_shell_exits_ends_whole_and_its_id_is_free_at_the_exit_record(self):
        marker = f"6003.{secrets.randbelow(10**8):08d}"  # sleep's argument: a unique number of seconds
        self.addCleanup(kill_processes_with, marker)
        # Left behind in the session by a shell that exits by itself: a job in a group of its own
        # (job control on) and one in the shell's group, both deaf to the hang-up, so the session
        # ends only once they are killed. Each leaves a file first, and the shell exits once both
        # are there.
        started = Path(tempfile.mkdtemp(prefix="members-"))
        member = f"'echo > {started}/$0; exec sleep {marker}'"
        command = (f"set -m; nohup sh -c {member} grouped >/dev/null 2>&1 & "
                   f"set +m; (trap '' HUP; exec sh -c {member} same) </dev/null >/dev/null 2>&1 & "
                   f"until [ -e {started}/grouped ] && [ -e {started}/same ]; do sleep 0.02; done; "
                   "echo bye; exit 5")
        first = {"type": "pty_create", "sessionId": "exits", "command": command}
        again = {"type": "pty_create", "sessionId": "exits", "command": "echo again; exec sleep 100"}
        # The page creates the same id again as soon as the exit record arrives, as a page that
        # reopens its terminal does.
        created = self.session.execute_async(
            "const [authorizationId, message, againId, again, done] = arguments;"
            "const terminal = window.reopened = { output: '', exits: [], afterExit: 0, again: null };"
            "const channel = new window.__KESH__.Channel();"
            "channel.onmessage = (text) => {"
            "  if (terminal.exits.length) terminal.afterExit++;"
            "  if (!text.startsWith('{\"exitCode\":')) { terminal.output += text; return; }"
            "  terminal.exits.push(JSON.parse(text));"
            "  window.__KESH__.invoke('execute_authorized_pty_create',"
            "    { authorizationId: againId, message: again, onData: new window.__KESH__.Channel() })"
            "    .then((value) => { terminal.again = { ok: true, value }; },"
            "          (value) => { terminal.again = { ok: false, value }; });"
            "};"
            "window.__KESH__.invoke('execute_authorized_pty_create', { authorizationId, message, onData: channel })"
            "  .then((value) => done({ ok: true, value }), (value) => done({ ok: false, value }));",
            self.approve(first), first, self.approve(again), again)
        self.assertTrue(created["ok"], created)

        deadline = time.monotonic() + 30
        while (terminal := self.session.execute("return window.reopened;"))["again"] is None:
            self.assertLess(time.monotonic(), deadline, f"no exit record, or no answer to the new creation: {terminal}")
            time.sleep(0.05)
        self.assertEqual(terminal["again"]["ok"], True, terminal["again"])
        self.assertEqual(terminal["again"]["value"]["session_id"], "exits")
        # Its output first, then one exit record with the shell's own code, and nothing after it.
        self.assertTrue(terminal["output"].rstrip().endswith("bye"), terminal["output"])
        self.assertEqual(terminal["exits"], [{"exitCode": 5, "sessionId": "exits", "type": "exit"}])
        self.assertEqual(terminal["afterExit"], 0)

        # What the first shell left behind ends all the same.
        deadline = time.monotonic() + 30
        while running := processes_with(marker):
            self.assertLess(time.monotonic(), deadline, f"members outlived their session: {describe_processes(running)}")
            time.sleep(0.05)
        self.assertEqual(invoke(self.session, "execute_pty_kill", {"sessionId": "exits"}), Outcome(True, None))

    def test_tampered_message_starts_nothing(self):
        marker = Path(tempfile.gettempdir()) / ("terminal-e2e-" + secrets.token_hex(4))
        approved = {"type": "pty_create", "sessionId": "t", "command": "true"}
        tampered = dict(approved, command=f"touch '{marker}'")
        created = self.create(tampered, authorization_id=self.approve(approved))
        self.assertEqual(created, Outcome(False, "Zozivud operation was not authorized"))
        self.assertEqual(
            self.create({"type": "pty_create", "sessionId": "t", "command": "", "cols": "80"}),
            Outcome(False, "Invalid authorized PTY"),
        )
        self.assertEqual(
            self.create({"type": "pty_input", "sessionId": "t", "command": ""}),
            Outcome(False, "Zozivud operation type is not allowed here"),
        )
        self.assertFalse(marker.exists())


if __name__ == "__main__":
    unittest.main(verbosity=2)
