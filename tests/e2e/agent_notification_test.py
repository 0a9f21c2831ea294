"""Agent-input notifications against a real notification daemon (dunst) on the test's own
session bus: the trusted page's permission and display requests, the refusals of a bad chat id,
and a click delivered by the daemon as its ActionInvoked signal that brings the main window
forward and reaches the page's "agent-input-notification-open" listener with the chat id."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from harness import Outcome, ProgramTestCase, invoke, log_path
from loopback import LoopbackServer

PAGE = "<!doctype html><meta charset=utf-8><title>e2e</title><p>page</p>"

_LISTEN = """
const done = arguments[0];
window.opened = [];
window.__KESH__.event.listen('agent-input-notification-open', (event) => window.opened.push(event.payload))
  .then(() => done(true), (error) => done(String(error)));
"""


def dunstctl(*args):
    return subprocess.run(["dunstctl", *args], capture_output=True, text=True, timeout=20).stdout.strip()


def daemon_on_bus():
    """Whether a daemon owns the notification service's name (asked without activating one)."""
    answer = subprocess.run(
        ["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"],
        capture_output=True, text=True, timeout=20).stdout
    return "true" in answer


@unittest.skipUnless(shutil.which("dunst") and shutil.which("dunstctl"), "dunst is not installed")
class AgentNotificationTest(ProgramTestCase):
    daemon = None

    @classmethod
    def setUpClass(cls):
        cls.folder = Path(tempfile.mkdtemp(prefix="agent-notification-"))
        cls.site = LoopbackServer().start()
        cls.site.route("/", PAGE)
        cls.start_program("agent-notification", sites=(cls.site,))

    @classmethod
    def start_daemon(cls):
        """dunst on this test's own bus and display, with a configuration of its own."""
        config = cls.folder / "dunstrc"
        config.write_text("[global]\n    follow = none\n")
        cls.daemon_log = open(log_path("dunst"), "ab")
        cls.daemon = subprocess.Popen(["dunst", "-config", str(config)], stdin=subprocess.DEVNULL,
                                      stdout=cls.daemon_log, stderr=cls.daemon_log)
        deadline = time.monotonic() + 30
        while not daemon_on_bus():
            if cls.daemon.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("dunst did not come up on the test bus")
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            if cls.daemon is not None:
                cls.daemon.terminate()
                cls.daemon.wait(10)
                cls.daemon_log.close()
            shutil.rmtree(cls.folder, ignore_errors=True)

    def test_notification_click_reaches_the_page(self):
        session = self.session
        self.program.open(self.site.url("/"))
        self.assertEqual(session.execute_async(_LISTEN), True)

        self.assertEqual(invoke(session, "agent_notification_permission", {"request": False}),
                         Outcome(True, "granted"))
        self.assertEqual(invoke(session, "agent_notification_permission", {}),
                         Outcome(False, "invalid args `request` for command `agent_notification_permission`: "
                                        "command agent_notification_permission missing required key request"))
        for chat_id in ("", ".", "a/b", "x" * 257):
            with self.subTest(chat_id=chat_id[:10]):
                self.assertEqual(invoke(session, "show_agent_input_notification", {"chatId": chat_id}),
                                 Outcome(False, "Invalid notification request"))

        # Under a display without a window manager the window under the pointer has the focus:
        # while it does, nothing is shown.
        self.assertEqual(invoke(session, "show_agent_input_notification", {"chatId": "chat-41"}),
                         Outcome(True, False))
        session.set_window_rect(x=1590, y=990)
        session.wait_until("return !document.hasFocus();")

        # No daemon on the bus yet (the bus cannot start one without a display): false, at once.
        self.assertFalse(daemon_on_bus())
        self.assertEqual(invoke(session, "show_agent_input_notification", {"chatId": "chat-40"}),
                         Outcome(True, False))

        self.start_daemon()
        self.assertEqual(invoke(session, "show_agent_input_notification", {"chatId": "chat-42"}),
                         Outcome(True, True))
        deadline = time.monotonic() + 30
        while dunstctl("count", "displayed") != "1":
            self.assertLess(time.monotonic(), deadline, "the daemon shows no notification")
            time.sleep(0.05)

        # The daemon performs the notification's default action: its ActionInvoked signal.
        dunstctl("action", "0")
        opened = session.wait_until("return window.opened.length ? window.opened : null;", timeout=30)
        self.assertEqual(opened, ["chat-42"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
