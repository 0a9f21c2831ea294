"""The keeper, the small executable next to the program that starts its commands, as a launcher,
a killed keeper and a missing one leave it, each test with a program of its own (the program
under test must be the only instance on its bus):

- started with standard input and error closed, the program hands its commands /dev/null, never
  the keeper's socket: a command sees no socket, `cat` reads the end of its input, later commands
  still answer, and a SIGKILL of the program leaves nothing of theirs;
- a keeper killed by a later command's `kill -9 $PPID` leaves nothing that earlier commands left
  running after they ended, whatever session it moved to: its guardian, which holds no socket,
  ends it all;
- a start that waits on a file system that does not answer dies with its keeper: once the share
  comes back, its command never runs;
- run through the dynamic loader, where no keeper is found next to the executable, the program
  says so and starts its commands itself."""

import os
import secrets
import signal
import tempfile
import time
import unittest
from pathlib import Path

from approvals import approved_site
from harness import (PROGRAM, AutomatedProgram, alive, children, close_program, command_name, describe_processes,
                     kill_processes_with, processes_with)
from page_commands import start_stream, wait_stream
from stalled_mount import StalledMount

PAGE = "<!doctype html><meta charset=utf-8><title>e2e</title><p>page</p>"
KEEPER = "kesh-keeper"
GUARDIAN = "kesh-guardian"
# How long anything that does not wait on a stalled folder may take to answer on a busy machine.
ANSWER = 20
# Everything a command started ends within 2 s of the program's end; the rest is room for a busy
# machine and for the system's init, which reaps late here.
OUTLIVE_LIMIT = 4
LOADERS = ("/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1", "/lib/ld-linux.so.2")


def wait_gone(pid, timeout):
    deadline = time.monotonic() + timeout
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not alive(pid)


def launcher(folder, body):
    """A shell script named like the program (so the driver and the tests know it by its name once
    it has become the program) that runs `body` with the program's path in $PROGRAM."""
    path = Path(folder) / PROGRAM.name
    path.write_text(f'#!/bin/sh\nPROGRAM="{PROGRAM.resolve()}"\n{body}\n')
    path.chmod(0o755)
    return path


class KeeperTest(unittest.TestCase):
    def start_program(self, name, program=None):
        self.site, self.approvals = approved_site(PAGE)
        self.addCleanup(self.site.stop)
        self.program = AutomatedProgram(name, script_timeout_ms=60000, program=program).start()
        self.addCleanup(close_program, self.program)
        self.program.open(self.site.url("/"))
        self.session = self.program.session

    def stream(self, key, command, **members):
        message = {"type": "command", "commandId": f"{key}-{secrets.token_hex(4)}", "command": command, **members}
        start_stream(self.session, key, self.approvals.approve(message), message, timeout=ANSWER)

    def run_stream(self, key, command):
        self.stream(key, command)
        stream = wait_stream(self.session, key, timeout=ANSWER)
        self.assertTrue(stream["ended"], f"the command {key} did not end: {stream}")
        self.assertEqual(stream["final"], {"type": "exit", "exitCode": 0}, stream)
        return stream["stdout"]

    def guardian(self):
        guardians = [child for child in children(self.program.pid()) if command_name(child).strip() == GUARDIAN]
        self.assertEqual(len(guardians), 1,
                         f"the program's children: {describe_processes(children(self.program.pid()))}")
        return guardians[0]

    def keeper(self):
        # The guardian's only child.
        guardian = self.guardian()
        keepers = children(guardian)
        self.assertEqual([command_name(child).strip() for child in keepers], [KEEPER],
                         f"the guardian's children: {describe_processes(keepers)}")
        return keepers[0]

    def test_closed_standard_streams_reach_no_command(self):
        folder = tempfile.mkdtemp(prefix="launcher-")
        self.start_program("closed-streams", launcher(folder, 'exec 0<&- 2>&-\nexec "$PROGRAM" "$@"'))

        # No descriptor of the command is a socket: standard input is /dev/null, as the
        # program's own is now, and nothing else of the program's or the keeper's is open.
        listing = self.run_stream("descriptors", "ls -l /proc/self/fd/; readlink /proc/self/fd/0")
        self.assertNotIn("socket:", listing)
        self.assertEqual(listing.splitlines()[-1], "/dev/null", listing)
        # The keeper holds /dev/null on its own streams, never the program's, and so does its
        # guardian, which holds nothing else.
        keeper = self.keeper()
        self.assertEqual([os.readlink(f"/proc/{keeper}/fd/{number}") for number in range(3)], ["/dev/null"] * 3)
        guardian = self.guardian()
        self.assertEqual(sorted(os.readlink(f"/proc/{guardian}/fd/{entry}") for entry in os.listdir(f"/proc/{guardian}/fd")
                                if not os.readlink(f"/proc/{guardian}/fd/{entry}").startswith("anon_inode:")),
                         ["/dev/null"] * 3)
        # A command that reads its input reads its end, and the keeper still answers later ones.
        self.assertEqual(self.run_stream("cat", "cat; echo read-all"), "read-all\n")
        self.assertEqual(self.run_stream("later", "echo later"), "later\n")

        # Killed, the program leaves nothing its commands started.
        marker = f"{secrets.randbelow(10**8):08d}"
        self.addCleanup(kill_processes_with, marker)
        self.stream("running", f"echo started; exec sleep 6005.{marker}")
        self.assertIn("started", wait_stream(self.session, "running", "started", timeout=ANSWER)["stdout"])
        pid = self.program.pid()
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(wait_gone(pid, ANSWER), "the program did not end")
        deadline = time.monotonic() + OUTLIVE_LIMIT
        while (processes_with(marker) or alive(keeper)) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(processes_with(marker), [], "a command outlived the program")
        self.assertFalse(alive(keeper), "the keeper outlived the program")

    def test_what_commands_left_ends_with_a_keeper_killed_by_a_command(self):
        self.start_program("keeper-killed-by-a-command")
        marker = f"{secrets.randbelow(10**8):08d}"
        self.addCleanup(kill_processes_with, marker)
        # Left running by commands that have ended: a background job, one in a session of its own,
        # and a daemon's double fork.
        self.run_stream("job", f"nohup sleep 6001.{marker} >/dev/null 2>&1 & exit 0")
        self.run_stream("setsid", f"setsid sleep 6002.{marker} >/dev/null 2>&1 & exit 0")
        self.run_stream("daemon", f"(setsid sh -c 'sleep 6003.{marker} &' >/dev/null 2>&1 &); exit 0")
        deadline = time.monotonic() + ANSWER
        while len(processes_with(marker)) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(processes_with(marker)), 3, describe_processes(processes_with(marker)))
        keeper = self.keeper()

        self.stream("killer", "kill -9 $PPID")
        self.assertTrue(wait_gone(keeper, ANSWER), "the keeper was not killed")
        deadline = time.monotonic() + ANSWER
        while processes_with(marker) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(processes_with(marker), [], f"outlived their keeper: {describe_processes(processes_with(marker))}")
        # Later commands run under a new keeper.
        self.assertEqual(self.run_stream("after", "echo after"), "after\n")
        self.assertNotEqual(self.keeper(), keeper)

    def test_start_waiting_on_a_stalled_share_dies_with_its_keeper(self):
        self.start_program("keeper-killed-during-start")
        mount = StalledMount(tempfile.mkdtemp(prefix="stalled-"))
        # Undone first of the clean-ups, so a program held up by it can end.
        self.addCleanup(mount.close)
        mount.start()
        marker = Path(tempfile.mkdtemp(prefix="marker-")) / "ran"

        # A terminal falls back to the home folder when its folder turns out missing: once the
        # share comes back without the folder, a start that survived its keeper would run there.
        message = {"type": "pty_create", "sessionId": "stalled", "command": f"touch {marker}",
                   "cwd": mount.stalled_path}
        self.session.execute(
            "window.creation = null; const [authorizationId, message] = arguments;"
            "window.__KESH__.invoke('execute_authorized_pty_create',"
            " { authorizationId, message, onData: new window.__KESH__.Channel() })"
            ".then((value) => { window.creation = { ok: true, value }; },"
            " (value) => { window.creation = { ok: false, value }; });",
            self.approvals.approve(message), message, timeout=ANSWER)
        (waiting,) = mount.wait_stalled()

        os.kill(self.keeper(), signal.SIGKILL)
        # It ends with its keeper while the share still stalls (the kernel interrupts the lookup).
        self.assertTrue(wait_gone(waiting, ANSWER), f"the start ({waiting}) outlived its keeper")
        deadline = time.monotonic() + ANSWER
        while (created := self.session.execute("return window.creation;", timeout=ANSWER)) is None:
            self.assertLess(time.monotonic(), deadline, "the creation never answered")
            time.sleep(0.05)
        self.assertFalse(created["ok"], created)

        mount.release()
        # What comes after still starts, under a new keeper, in the folder the share now lacks.
        self.assertEqual(self.run_stream("after", "echo after"), "after\n")
        time.sleep(1)  # room for a survivor to act, were there one
        self.assertFalse(marker.exists(), "the start ran its command after its keeper died")

    def test_without_a_keeper_commands_start_directly(self):
        loader = next((path for path in LOADERS if os.path.exists(path)), None)
        if loader is None:
            self.skipTest("no dynamic loader found to run the program through")
        folder = Path(tempfile.mkdtemp(prefix="loader-"))
        # The loader under the program's name, so the driver's child is known by it.
        (folder / "loader").mkdir()
        (folder / "loader" / PROGRAM.name).symlink_to(loader)
        self.start_program("through-loader",
                           launcher(folder, f'exec "{folder / "loader" / PROGRAM.name}" "$PROGRAM" "$@"'))

        self.assertIn("started-directly", self.run_stream("direct", "echo started-directly; echo parent=$PPID"))
        stdout = wait_stream(self.session, "direct", timeout=0)["stdout"]
        started_by = int(stdout.split("parent=", 1)[1].split()[0])
        self.assertEqual(started_by, self.program.pid(), f"started by {describe_processes([started_by])}")
        self.assertEqual(self.run_stream("again", "echo again"), "again\n")
        warnings = [line.message for line in self.program.log.problems()
                    if "the process keeper is not available" in line.message]
        self.assertEqual(len(warnings), 1, self.program.log.text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
