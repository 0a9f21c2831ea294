"""The program's end and its keeper, each test with programs of its own (the program under test
must be the only instance on its bus): the exit stops the stream commands that still run; nothing
that a command or a terminal started outlives the program, however it ends; and a keeper that was
killed is replaced, so commands and terminals still start."""

import json
import os
import secrets
import signal
import time
import unittest

from harness import (AutomatedProgram, alive, children, close_program, command_name, describe_processes, group_alive,
                     invoke, kill_processes_with, parent, processes_with)
from loopback import LoopbackServer, Response
from page_commands import create_terminal, start_stream, wait_stream, wait_terminal

PAGE = "<!doctype html><meta charset=utf-8><title>e2e</title><p>page</p>"
KEEPER = "kesh-keeper"
GUARDIAN = "kesh-guardian"
# Everything a command or a terminal started ends within 2 s of the program's end; the rest is
# room for a busy machine to schedule the kills and for the system's init to reap (about 1.3 s
# late here) what the keeper leaves it.
OUTLIVE_LIMIT = 4

_START = """
const [authorizationId, message, done] = arguments;
window.stdout = '';
const channel = new window.__KESH__.Channel();
channel.onmessage = (record) => { if (record.type === 'stdout') window.stdout += record.data; };
window.__KESH__.invoke('execute_authorized_stream_command', { authorizationId, message, onEvent: channel });
done(true);
"""


def unique_number():
    """Digits that mark what a test starts (sleep takes them as the fraction of its seconds)."""
    return f"{secrets.randbelow(10**8):08d}"


def approving_site():
    """A site whose authorization endpoint approves every message."""
    site = LoopbackServer().start()
    site.route("/", PAGE)
    site.route("/api/desktop/authorized-operation", Response(json.dumps({"approved": True}), "application/json"))
    return site


class StreamCommandExitTest(unittest.TestCase):
    def test_exit_stops_running_commands(self):
        site = approving_site()
        try:
            with AutomatedProgram("exiting") as program:
                program.open(site.url("/"))
                message = {"type": "command", "commandId": "e2e-exit", "command": "echo $$; exec sleep 100"}
                program.session.execute_async(_START, secrets.token_hex(32), message)
                deadline = time.monotonic() + 20
                while "\n" not in program.session.execute("return window.stdout;"):
                    self.assertLess(time.monotonic(), deadline, "the command printed nothing")
                    time.sleep(0.05)
                group = int(program.session.execute("return window.stdout;").split()[0])
                self.assertTrue(group_alive(group))
            # Closing the session closed the window and ended the program through its exit work.
        finally:
            site.stop()
        self.assertFalse(group_alive(group))
        # The exit work confirmed the stop (keep-awake's own complaints about this machine aside).
        problems = [line for line in program.log.problems() if not line.target.endswith("::keep_awake")]
        self.assertEqual(problems, [], program.log.text())


class ProgramWorkTest(unittest.TestCase):
    """A program per test, on a site that approves everything."""

    def start_program(self, name):
        site = approving_site()
        self.addCleanup(site.stop)
        self.program = AutomatedProgram(name, script_timeout_ms=60000).start()
        self.addCleanup(close_program, self.program)
        self.program.open(site.url("/"))
        self.session = self.program.session

    def stream(self, key, command):
        message = {"type": "command", "commandId": f"{key}-{secrets.token_hex(4)}", "command": command}
        start_stream(self.session, key, secrets.token_hex(32), message)

    def terminal(self, key, command=""):
        message = {"type": "pty_create", "sessionId": key, "command": command, "cols": 80, "rows": 24}
        created = create_terminal(self.session, key, secrets.token_hex(32), message)
        self.assertTrue(created["ok"], created)
        return created["value"]["pid"]

    def type(self, key, text):
        message = {"type": "pty_input", "sessionId": key, "data": text}
        typed = invoke(self.session, "execute_authorized_pty_input", {"authorizationId": secrets.token_hex(32), "message": message})
        self.assertTrue(typed.ok, typed.value)

    def wait_output(self, key, text):
        terminal = wait_terminal(self.session, key, text)
        self.assertNotIn("timedOut", terminal, f"no {text!r} in the terminal: {terminal}")
        return terminal["output"]

    def wait_ended(self, key):
        stream = wait_stream(self.session, key)
        self.assertTrue(stream["ended"], f"the command {key} did not end: {stream}")
        return stream


class NothingOutlivesTheProgramTest(ProgramWorkTest):
    """Processes that a terminal and a finished command left behind, in groups and sessions of
    their own, deaf to the hang-up, end with the program: whether it quits or is killed."""

    def leave_processes_behind(self, marker):
        # Typed into an interactive shell: job control puts the job in a group of its own.
        self.terminal("left")
        self.type("left", f"nohup sleep 6001.{marker} >/dev/null 2>&1 &\n"
                          f"setsid sleep 6001.{marker} </dev/null >/dev/null 2>&1 &\n"
                          "echo typed-$((6 * 7))\n")
        self.wait_output("left", "typed-42")
        # A command that has exited already: what it started is nobody's child any more.
        self.stream("finished", f"nohup sleep 6002.{marker} >/dev/null 2>&1 & "
                                f"setsid sleep 6002.{marker} </dev/null >/dev/null 2>&1 & echo started")
        self.assertEqual(self.wait_ended("finished")["final"], {"type": "exit", "exitCode": 0})
        for number in ("6001", "6002"):
            left = lambda: len(processes_with(f"sleep {number}.{marker}")) == 2
            deadline = time.monotonic() + 10
            while not left() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(left(), f"sleep {number} did not start twice")

    def test_processes_left_behind_end_with_the_program(self):
        endings = {
            "quit": lambda program, pid: program.close(),  # the window closes: the program quits
            "SIGKILL": lambda program, pid: os.kill(pid, signal.SIGKILL),
        }
        for ending, end in endings.items():
            with self.subTest(ending):
                marker = unique_number()
                self.addCleanup(kill_processes_with, marker)
                self.start_program(f"left-behind-{ending}")
                try:
                    self.leave_processes_behind(marker)
                    pid = self.program.pid()
                    end(self.program, pid)
                    deadline = time.monotonic() + 30
                    while alive(pid):
                        self.assertLess(time.monotonic(), deadline, "the program did not end")
                        time.sleep(0.02)
                    ended = time.monotonic()
                    while processes_with(marker) and time.monotonic() < ended + OUTLIVE_LIMIT:
                        time.sleep(0.05)
                    left = processes_with(marker)
                    self.assertEqual(left, [], f"still running {OUTLIVE_LIMIT} s after the program ended: "
                                               f"{describe_processes(left)}")
                finally:
                    # The next program must be the only one on the bus.
                    close_program(self.program)


class KilledKeeperTest(ProgramWorkTest):
    def keepers(self, program_pid):
        # Each the only child of a guardian, a child of the program.
        guardians = [child for child in children(program_pid) if command_name(child).strip() == GUARDIAN]
        return [keeper for guardian in guardians for keeper in children(guardian)
                if command_name(keeper).strip() == KEEPER]

    def test_killed_keeper_is_replaced(self):
        marker = unique_number()
        self.addCleanup(kill_processes_with, marker)
        self.start_program("keeper-killed")
        pid = self.program.pid()
        self.stream("running", f"echo started; exec sleep 6004.{marker}")
        self.assertIn("started", wait_stream(self.session, "running", "started")["stdout"])
        keepers = self.keepers(pid)
        self.assertEqual(len(keepers), 1, f"the program's children: {describe_processes(children(pid))}")
        keeper = keepers[0]

        os.kill(keeper, signal.SIGKILL)
        # The work under way at that moment ends (how it is reported is not the point here).
        self.wait_ended("running")

        # Later work starts under a new keeper, under a new guardian, a child of the program.
        self.stream("later", "echo parent=$PPID")
        later = self.wait_ended("later")
        self.assertEqual(later["final"], {"type": "exit", "exitCode": 0}, later)
        started_by = int(later["stdout"].split("parent=", 1)[1].split()[0])
        self.assertNotEqual(started_by, keeper)
        guardian = parent(started_by)
        self.assertEqual((command_name(started_by).strip(), command_name(guardian).strip(), parent(guardian)),
                         (KEEPER, GUARDIAN, pid), f"the command was started by {describe_processes([started_by])}")

        shell = self.terminal("after", "echo parent=$PPID; exec sleep 100")
        output = self.wait_output("after", "parent=")
        self.assertEqual(parent(shell), started_by, output)
        self.assertEqual(invoke(self.session, "execute_pty_kill", {"sessionId": "after"}).ok, True)
        terminal = wait_terminal(self.session, "after", exits=1)
        self.assertEqual(terminal["exits"], [{"exitCode": 1, "sessionId": "after", "type": "exit"}])


if __name__ == "__main__":
    unittest.main(verbosity=2)
