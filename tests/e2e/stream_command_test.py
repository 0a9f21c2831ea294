"""Approved shell commands through the real page: output streams to the page's channel and one
final record ends it, a large output arrives byte for byte, a cancel or a page change stops the
command's process group, an orphan it leaves is reaped once it ends, a command the service did
not approve runs nothing, and the keep-awake helper that a command's activity starts is the one
the program's PATH finds."""

import json
import os
import secrets
import tempfile
import time
import unittest
from pathlib import Path

from harness import (Outcome, ProgramTestCase, command_name, descendants, group_alive, invoke,
                     lingering_zombies, wait_until)
from loopback import LoopbackServer, Response

PAGE = "<!doctype html><meta charset=utf-8><title>e2e</title><p>page</p>"
ENDPOINT = "/api/desktop/authorized-operation"

# Starts a stream command from the page. The page keeps what arrives in window.stream (records,
# counters and the invocation's answer) and, when `verify` names a repeating pattern, checks every
# character of the output against it instead of keeping the text.
_START = """
const [authorizationId, message, verify, extraArgs, done] = arguments;
const stream = window.stream = { records: [], stdout: '', chars: 0, mismatches: 0, recordCount: 0,
                                 final: null, answer: null };
const channel = new window.__KESH__.Channel();
channel.onmessage = (record) => {
  stream.recordCount++;
  if (record.type === 'stdout' && verify) {
    const data = record.data;
    for (let i = 0; i < data.length; i++)
      if (data.charCodeAt(i) !== verify.charCodeAt((stream.chars + i) % verify.length)) stream.mismatches++;
    stream.chars += data.length;
    return;
  }
  stream.records.push(record);
  if (record.type === 'stdout') stream.stdout += record.data;
  if (record.type === 'exit' || record.type === 'error') stream.final = record;
};
window.__KESH__.invoke('execute_authorized_stream_command',
                       { authorizationId, message, onEvent: channel, ...extraArgs })
  .then((value) => { stream.answer = { ok: true, value: value }; },
        (error) => { stream.answer = { ok: false, value: error }; });
done(true);
"""

_WAIT_ENDED = """
const done = arguments[0];
const look = () => {
  const stream = window.stream;
  if (stream.answer && (!stream.answer.ok || stream.final))
    done({ answer: stream.answer, records: stream.records, stdout: stream.stdout, chars: stream.chars,
           mismatches: stream.mismatches, recordCount: stream.recordCount, final: stream.final });
  else setTimeout(look, 20);
};
look();
"""


# A stand-in keep-awake helper: it writes down its arguments and then, as the real one does once
# the block is granted, runs the command that follows its options (the program's script, which
# says "ready" and waits on `tail --pid` for the program).
FAKE_INHIBITOR = """#!/bin/sh
printf '%s\\n' "$@" >> "$0.ran"
echo --- >> "$0.ran"
while [ $# -gt 0 ]; do case "$1" in --*) shift ;; *) break ;; esac; done
exec "$@"
"""


def private_inhibitor():
    """A folder that only the program's PATH names, with a stand-in systemd-inhibit in it; answers
    the file it writes when it runs."""
    folder = Path(tempfile.mkdtemp(prefix="bin-"))
    fake = folder / "systemd-inhibit"
    fake.write_text(FAKE_INHIBITOR)
    fake.chmod(0o755)
    return folder, Path(f"{fake}.ran")


class StreamCommandTest(ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        cls.approved = set()
        cls.site = LoopbackServer().start()
        cls.site.route("/", PAGE)
        cls.site.route("/elsewhere", PAGE)
        cls.site.route(ENDPOINT, cls.authorize)
        # The system's own helper stays where it is (if this machine has one): the program must
        # look further than the system folders, through its own PATH.
        folder, cls.inhibitor_ran = private_inhibitor()
        path = f"{folder}{os.pathsep}{os.environ.get('PATH', '/usr/bin:/bin')}"
        cls.start_program("stream", sites=(cls.site,), script_timeout_ms=150000, env={"PATH": path})

    @classmethod
    def authorize(cls, request):
        approved = request.json().get("id") in cls.approved
        return Response(json.dumps({"approved": approved}), "application/json")

    def setUp(self):
        self.program.open(self.site.url("/"))

    def start(self, command, approve=True, verify=None, args=None, **extra):
        authorization_id = secrets.token_hex(32)
        if approve:
            self.approved.add(authorization_id)
        message = {"type": "command", "commandId": "e2e-" + secrets.token_hex(4), "command": command, **extra}
        self.session.execute_async(_START, authorization_id, message, verify, args or {})
        return message["commandId"]

    def wait_ended(self):
        return self.session.execute_async(_WAIT_ENDED)

    def wait_for_stdout(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            stdout = self.session.execute("return window.stream.stdout;")
            if text in stdout:
                return stdout
            time.sleep(0.05)
        self.fail(f"no {text!r} in the output within {timeout} s")

    def test_output_streams_then_one_exit_record(self):
        # Malformed diagnostic arguments and flags only switch their diagnostics off.
        self.start(
            "printf hello; exit 3",
            args={"onAuthorizationDiagnostic": 5, "onAuthorizationIoDiagnostic": "__KESH_CHANNEL__:x",
                  "includeStreamFenceOrigin": "true", "includeConnectorTcpProgress": 1},
        )
        ended = self.wait_ended()
        self.assertEqual(ended["answer"], {"ok": True, "value": None})
        self.assertEqual(ended["records"], [{"type": "stdout", "data": "hello"}, {"type": "exit", "exitCode": 3}])

    def test_large_output_arrives_byte_for_byte(self):
        pattern = "abcdefghijklmnopqrstuvwxyz0123456789\n"
        size = 256 * 1024 * 1024
        self.start(f"yes {pattern.strip()} | head -c {size}", verify=pattern, timeout=140000)
        ended = self.wait_ended()
        self.assertEqual(ended["answer"], {"ok": True, "value": None})
        self.assertEqual(ended["final"], {"type": "exit", "exitCode": 0})
        self.assertEqual(ended["chars"], size)
        self.assertEqual(ended["mismatches"], 0)

    def test_cancel_stops_the_command(self):
        command_id = self.start("echo $$; exec sleep 100")
        group = int(self.wait_for_stdout("\n").split()[0])
        self.assertTrue(group_alive(group))
        self.assertEqual(invoke(self.session, "cancel_stream_command", {"commandId": command_id}), Outcome(True, True))
        ended = self.wait_ended()
        self.assertEqual(ended["final"], {"type": "exit", "exitCode": -1})
        self.assertEqual(ended["answer"], {"ok": True, "value": None})
        self.assertFalse(group_alive(group))

    def test_navigating_away_stops_the_command(self):
        self.start("echo $$; exec sleep 100")
        group = int(self.wait_for_stdout("\n").split()[0])
        self.program.open(self.site.url("/elsewhere"))
        deadline = time.monotonic() + 10
        while group_alive(group) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(group_alive(group))
        self.assertTrue(
            any("streamed command(s) from the previous page" in line.message and "stopping 1" in line.message
                for line in self.program.log.own_lines()),
            self.program.log.text(),
        )

    def test_only_the_approved_environment_reaches_the_command(self):
        self.start('printf "%s|%s" "$KESH_E2E_NAME" "${X-unset}"', env={"KESH_E2E_NAME": "a=b"})
        ended = self.wait_ended()
        self.assertEqual(ended["records"], [{"type": "stdout", "data": "a=b|unset"}, {"type": "exit", "exitCode": 0}])
        # A name the environment cannot hold as given would set X to "injected=": refused, and
        # nothing runs.
        marker = Path(tempfile.gettempdir()) / ("stream-e2e-" + secrets.token_hex(4))
        self.start(f"touch '{marker}'", env={"X=injected": ""})
        ended = self.wait_ended()
        self.assertEqual(ended["answer"], {"ok": False, "value": "Invalid authorized command"})
        self.assertEqual(ended["recordCount"], 0)
        self.assertFalse(marker.exists())

    def test_orphans_are_reaped_while_the_web_process_lives_on(self):
        # An orphan in a session of its own, that no stop of the command's group reaches.
        self.start("setsid sleep 0.2 >/dev/null 2>&1 & echo $!")
        ended = self.wait_ended()
        self.assertEqual(ended["final"], {"type": "exit", "exitCode": 0})
        orphan = int(ended["stdout"].split()[0])
        deadline = time.monotonic() + 10
        while Path(f"/proc/{orphan}").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(Path(f"/proc/{orphan}").exists(), "the orphan was never reaped")
        self.assertEqual(lingering_zombies(self.program.driver.process.pid), [])
        below = descendants(self.program.driver.process.pid)
        self.assertTrue(any(command_name(pid).startswith("WebKitWebProces") for pid in below))
        self.start("printf later")
        self.assertEqual(self.wait_ended()["records"], [{"type": "stdout", "data": "later"},
                                                        {"type": "exit", "exitCode": 0}])

    def test_keep_awake_helper_is_found_through_the_programs_path(self):
        self.start("printf busy")
        self.assertEqual(self.wait_ended()["final"], {"type": "exit", "exitCode": 0})
        ran = wait_until(lambda: self.inhibitor_ran.exists() and self.inhibitor_ran.read_text(),
                         "the keep-awake helper on the program's PATH starting", timeout=15)
        arguments = ran.split("---\n")[0].splitlines()
        self.assertEqual(arguments[0], "--what=idle", ran)
        self.assertEqual(int(arguments[-1]), self.program.pid(), ran)
        self.program.log.wait_for("keep-awake acquired for Agent activity", timeout=15)

    def test_command_without_approval_runs_nothing(self):
        marker = Path(tempfile.gettempdir()) / ("stream-e2e-" + secrets.token_hex(4))
        self.start(f"touch '{marker}'", approve=False)
        ended = self.wait_ended()
        self.assertEqual(ended["answer"], {"ok": False, "value": "Zozivud operation was not authorized"})
        self.assertEqual(ended["recordCount"], 0)
        self.assertFalse(marker.exists())

    def test_bad_channel_is_refused_before_any_approval(self):
        before = len(self.site.requests_to(ENDPOINT))
        prefix = "invalid args `onEvent` for command `execute_authorized_stream_command`: "
        for on_event, expected in (
            (None, prefix + "command execute_authorized_stream_command missing required key onEvent"),
            (5, prefix + "invalid type: integer `5`, expected a string"),
            ("channel-1", prefix + 'invalid channel reference "channel-1"'),
        ):
            with self.subTest(on_event=on_event):
                args = {"authorizationId": secrets.token_hex(32), "message": {"type": "command"}}
                if on_event is not None:
                    args["onEvent"] = on_event
                self.assertEqual(invoke(self.session, "execute_authorized_stream_command", args), Outcome(False, expected))
        self.assertEqual(len(self.site.requests_to(ENDPOINT)), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
