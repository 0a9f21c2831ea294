"""What an end-to-end test needs inside its own display and session bus: the program started
directly or through WebDriver, its log, page calls through the command bridge.

run_e2e.py sets the environment this module reads:
  KESH_E2E_PROGRAM    the executable under test
  KESH_E2E_LOGS       this test's log folder (kept after the run)
  KESH_E2E_ARTIFACTS  the shared artifact folder (screenshots)
"""

import collections
import os
import re
import signal
import subprocess
import time
import unittest
from pathlib import Path

from webdriver import Driver

PROGRAM = Path(os.environ.get("KESH_E2E_PROGRAM", "kesh-security-desktop"))
LOGS = Path(os.environ.get("KESH_E2E_LOGS", "."))
ARTIFACTS = Path(os.environ.get("KESH_E2E_ARTIFACTS", "."))

OWN_TARGET = "kesh_zarariza_desktop_lib"
INITIALIZED_LINE = "Orvanta Vedurere Zozivud initialized"

# "2026-01-01T00:00:00.000000Z info  kesh_zarariza_desktop_lib::module: message"
_LINE = re.compile(r"^\S+Z\s+(?P<level>\w+)\s+(?P<target>" + OWN_TARGET + r"(?:::\w+)*): (?P<message>.*)$")
LogLine = collections.namedtuple("LogLine", "level target message")


class ProgramLog:
    """The standard error of the program (and, under WebDriver, of the driver). Other processes
    of the session (bus, accessibility, web processes) may write here too: the program's own
    lines are those of its log targets."""

    def __init__(self, path):
        self.path = Path(path)

    def text(self):
        try:
            return self.path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def own_lines(self):
        lines = []
        for raw in self.text().splitlines():
            match = _LINE.match(raw)
            if match:
                lines.append(LogLine(match["level"], match["target"], match["message"]))
        return lines

    def problems(self):
        """The program's own warning and error lines."""
        return [line for line in self.own_lines() if line.level not in ("trace", "debug", "info")]

    def wait_for(self, message, timeout=30, process=None):
        """Waits until one of the program's own lines carries `message`."""
        deadline = time.monotonic() + timeout
        while True:
            if any(message in line.message for line in self.own_lines()):
                return
            if process is not None and process.poll() is not None:
                raise AssertionError(f"program exited ({process.returncode}) before logging {message!r}:\n{self.text()}")
            if time.monotonic() >= deadline:
                raise AssertionError(f"no {message!r} within {timeout} s; log:\n{self.text()}")
            time.sleep(0.05)


def environment(overrides=None):
    """This process's environment with `overrides` applied (a value of None removes the name).
    Commands the program runs get a known shell, whatever the developer's own is, and no start-up
    file of theirs: HOME and the XDG folders are the test's own (run_e2e.py)."""
    env = dict(os.environ)
    env["SHELL"] = "/bin/bash" if os.access("/bin/bash", os.X_OK) else "/bin/sh"
    env.pop("BASH_ENV", None)
    env.pop("ENV", None)
    for name, value in (overrides or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def log_path(name):
    LOGS.mkdir(parents=True, exist_ok=True)
    return LOGS / f"{name}.stderr.log"


class Program:
    """The program started directly (no automation). Several may run in one test: they share
    this test's display, session bus and home, as two launches by one user would."""

    def __init__(self, name="program", args=(), env=None):
        self.name = name
        self.args = list(args)
        self.env = environment(env)
        self.log = ProgramLog(log_path(name))
        self.process = None

    def start(self):
        with open(self.log.path, "ab") as stderr:
            self.process = subprocess.Popen(
                [str(PROGRAM), *self.args], stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr, env=self.env
            )
        return self

    def wait_initialized(self, timeout=30):
        self.log.wait_for(INITIALIZED_LINE, timeout, self.process)
        return self

    def send_signal(self, number=signal.SIGTERM):
        self.process.send_signal(number)

    def wait(self, timeout):
        """The exit status, or TimeoutError."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"{self.name} still running after {timeout} s") from None

    def stop(self):
        """Ends the program if it still runs (test clean-up; tests assert exits themselves)."""
        if self.process is None or self.process.poll() is not None:
            return
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class AutomatedProgram:
    """The program started by WebKitWebDriver with --automation; `session` drives its main web
    view. The driver's standard error and the program's share one log."""

    def __init__(self, name="program", args=(), env=None, script_timeout_ms=30000, page_load_strategy=None,
                 program=None):
        self.name = name
        # What the driver starts: the program, or a launcher of it of the same file name (one that
        # starts it in a state of its choosing and then becomes it).
        self.program = Path(program) if program else PROGRAM
        self.log = ProgramLog(log_path(name))
        # The driver starts the program with its own environment.
        self.driver = Driver(self.log.path, environment(env))
        self.args = ["--automation", *args]
        self.script_timeout_ms = script_timeout_ms
        self.page_load_strategy = page_load_strategy
        self.session = None

    def start(self):
        self.driver.start()
        try:
            self.session = self.driver.new_session(self.program, self.args, page_load_strategy=self.page_load_strategy)
            self.session.set_timeouts(script_ms=self.script_timeout_ms, page_load_ms=30000)
        except BaseException:
            self.driver.stop()
            raise
        return self

    def open(self, url):
        """Shows `url` in the main web view (top frame) and waits for its load.

        The loader page that a fresh start shows navigates once on its own (to the production
        origin, which fails offline). A test navigation that starts before that one is cancelled
        by it, so the view then shows the loader page or the production origin instead: the
        navigation is made again (a few times at most, so a view that really goes elsewhere still
        fails here)."""
        self.session.switch_to_frame(None)
        for _ in range(3):
            self.session.navigate(url)
            current = self.session.current_url()
            if current == url:
                return
        raise AssertionError(f"the main web view shows {current}, not {url}")

    def pid(self):
        """The program's process id: the driver's child of the program's name."""
        name = self.program.name[:15]  # the kernel keeps 15 bytes of a command name
        found = [child for child in children(self.driver.process.pid) if command_name(child).strip() == name]
        if len(found) != 1:
            raise AssertionError(f"the driver has {len(found)} program processes: {found}")
        return found[0]

    def close(self):
        """Deletes the session (the program closes its window and exits), then stops the driver."""
        try:
            if self.session is not None:
                self.session.delete()
        finally:
            self.session = None
            self.driver.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


class ProgramTestCase(unittest.TestCase):
    """A test class whose tests drive one program, started once for the class through WebDriver,
    and the loopback sites its pages come from; the program and the sites end with the class."""

    sites = ()

    @classmethod
    def start_program(cls, name, sites=(), **options):
        cls.sites = tuple(sites)
        try:
            cls.program = AutomatedProgram(name, **options).start()
        except BaseException:
            cls.stop_sites()
            raise
        cls.session = cls.program.session

    @classmethod
    def stop_sites(cls):
        for site in cls.sites:
            site.stop()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.program.close()
        finally:
            cls.stop_sites()


def close_program(program):
    """Ends a program that a test left running; of one that is gone already, only the driver is
    left to stop."""
    try:
        running = program.session is not None and alive(program.pid())
    except AssertionError:  # the driver has no program process left
        running = False
    if running:
        program.close()
    else:
        program.session = None
        program.driver.stop()


Outcome = collections.namedtuple("Outcome", "ok value")

_INVOKE = """
const [command, args, done] = arguments;
if (!window.__KESH__) { done({ ok: false, value: '__KESH__ missing' }); return; }
window.__KESH__.invoke(command, args).then(
  (value) => done({ ok: true, value: value }),
  (error) => done({ ok: false, value: error }));
"""


def invoke(session, command, args=None):
    """Calls a command through the page's __KESH__.invoke; answers Outcome(ok, value), where value
    is the answer or the rejection value."""
    answer = session.execute_async(_INVOKE, command, {} if args is None else args)
    return Outcome(answer["ok"], answer["value"])


def next_frame(session):
    """Waits until the page has painted the current state (a screenshot right after a DOM change
    can show an older frame)."""
    session.execute_async(
        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"
    )


def wait_until(condition, what, timeout=30, interval=0.05):
    """Polls `condition` until it answers something true and answers that; fails the test naming
    `what` when `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what} not reached within {timeout} s")
        time.sleep(interval)


def fake_launcher_path(folder, script):
    """Puts a shell `script` named xdg-open in folder/bin and answers a PATH that finds it first, so
    a test sees what the program hands to the desktop without opening anything."""
    launchers = Path(folder) / "bin"
    launchers.mkdir()
    fake = launchers / "xdg-open"
    fake.write_text("#!/bin/sh\n" + script + "\n")
    fake.chmod(0o755)
    return f"{launchers}{os.pathsep}{os.environ.get('PATH', '/usr/bin:/bin')}"


def group_alive(group):
    """Whether any process of the process group is still there."""
    try:
        os.kill(-group, 0)
        return True
    except ProcessLookupError:
        return False


def _stat(pid):
    """The fields of /proc/PID/stat after the command name (state first), or [] when it is gone."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return []
    return stat[stat.rindex(")") + 2 :].split()


def process_state(pid):
    fields = _stat(pid)
    return fields[0] if fields else ""


def command_name(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text()
    except OSError:
        return ""


def parent(pid):
    """The parent's process id, or None when `pid` is gone."""
    fields = _stat(pid)
    return int(fields[1]) if len(fields) > 1 else None


def alive(pid):
    """Whether `pid` runs: there and not a zombie (a zombie has ended; only its reaper has not
    looked yet)."""
    return process_state(pid) not in ("", "Z")


def children(pid):
    """The process ids of `pid`'s direct children (whichever of its threads started them),
    zombies included."""
    return [int(entry.name) for entry in Path("/proc").iterdir()
            if entry.name.isdigit() and len(fields := _stat(entry.name)) > 1 and int(fields[1]) == pid]


def processes_with(marker):
    """The running processes (zombies left out) whose command line holds `marker`: a test gives
    what it starts a unique argument and finds it by that, whoever its parent is by now."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            command_line = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if marker in command_line and alive(entry.name):
            found.append(int(entry.name))
    return found


def kill_processes_with(marker):
    """Test clean-up: SIGKILL to every process whose command line holds `marker`."""
    for pid in processes_with(marker):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def describe_processes(pids):
    """Each of `pids` as "pid (name, parent pid name)", for failure messages."""
    described = []
    for pid in pids:
        up = parent(pid)
        described.append(f"{pid} ({command_name(pid).strip()}, parent {up} {command_name(up).strip() if up else ''})")
    return ", ".join(described)


def descendants(pid):
    """The pids of every process below `pid`, found through /proc."""
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit() and len(fields := _stat(entry.name)) > 1:
            children.setdefault(int(fields[1]), []).append(int(entry.name))
    found, pending = [], [pid]
    while pending:
        for child in children.get(pending.pop(), []):
            found.append(child)
            pending.append(child)
    return found


def lingering_zombies(pid, grace=5.0):
    """The zombies below `pid` that are still there after `grace` seconds. A child that has just
    exited is a zombie until its parent collects it, which the program (and the keeper, for the
    children it started) does soon but not at once, so only one that stays is a fault."""
    deadline = time.monotonic() + grace
    while True:
        zombies = [child for child in descendants(pid) if process_state(child) == "Z"]
        if not zombies or time.monotonic() >= deadline:
            return zombies
        time.sleep(0.05)
