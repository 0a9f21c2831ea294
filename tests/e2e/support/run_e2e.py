#!/usr/bin/env python3
"""Runs one end-to-end test in its own session: a fresh home and XDG folders, its own session
bus (dbus-run-session) and its own X display (xvfb-run). Tests never share state, and two
program instances started by one test meet on the same bus, as two launches by one user do.

usage: run_e2e.py --program PATH --artifacts DIR [--timeout SECONDS] TEST_SCRIPT [ARGS...]

The test's logs stay in DIR/<test name>/; their tails are printed when the test fails. Exit
status 77 (reported as skipped) means a tool the session needs is not installed.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from fuse_wire import detach, mount_points

SUPPORT = Path(__file__).resolve().parent
SCREEN = "-screen 0 1600x1000x24"
TOOLS = ("dbus-run-session", "xvfb-run", "xauth", "Xvfb", "WebKitWebDriver")
SKIPPED = 77
# Variables of the developer's own session that would let a test reach outside its sandbox.
DROPPED = (
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "SESSION_MANAGER",
    "XDG_SESSION_ID", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "XDG_DATA_DIRS_OVERRIDE",
    "KESH_ALLOWED_HOSTS", "http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
    "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "APPIMAGE", "APPDIR",
)


def test_environment(home, logs, arguments):
    env = {name: value for name, value in os.environ.items() if name not in DROPPED}
    folders = {
        "HOME": home / "home",
        "XDG_CONFIG_HOME": home / "config",
        "XDG_DATA_HOME": home / "data",
        "XDG_CACHE_HOME": home / "cache",
        "XDG_STATE_HOME": home / "state",
        "XDG_RUNTIME_DIR": home / "runtime",
        "TMPDIR": home / "tmp",
    }
    for name, folder in folders.items():
        folder.mkdir(parents=True, exist_ok=True)
        env[name] = str(folder)
    os.chmod(folders["XDG_RUNTIME_DIR"], 0o700)
    env.update(
        KESH_E2E_PROGRAM=str(Path(arguments.program).resolve()),
        KESH_E2E_LOGS=str(logs),
        KESH_E2E_ARTIFACTS=str(Path(arguments.artifacts).resolve()),
        KESH_E2E_STARTED=str(home / "started"),
        KESH_LOG=env.get("KESH_E2E_LOG", "info"),
        KESH_LOG_STYLE="never",
        GDK_BACKEND="x11",
        PYTHONPATH=os.pathsep.join(filter(None, [str(SUPPORT), env.get("PYTHONPATH")])),
        PYTHONDONTWRITEBYTECODE="1",
    )
    return env


def detach_mounts_under(folder):
    """Detaches whatever a test left mounted under its home (a file-system fixture whose test was
    killed before its clean-up), so that removing the home, or any later step, never walks into a
    mount that does not answer."""
    prefix = os.fsencode(str(folder).rstrip("/") + "/")
    for point in sorted((p for p in mount_points() if p.startswith(prefix)), key=len, reverse=True):
        detach(point)


def wait_unreaped(process, timeout):
    """Waits up to `timeout` s for the session's leader to end, without reaping it: while its
    zombie stands, its process id (the session's group id) cannot be given to another process,
    so signalling the group can only reach what the test started. Answers whether it ended."""
    deadline = time.monotonic() + timeout
    while True:
        if os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


def stop_group(process):
    """Ends the whole session: the bus, the display and every program the test started. The
    leader must not have been reaped yet (see wait_unreaped); this reaps it."""
    for number, grace in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
        try:
            os.killpg(process.pid, number)
        except ProcessLookupError:
            return
        try:
            process.wait(grace)
            return
        except subprocess.TimeoutExpired:
            continue


def run_once(arguments, script, logs):
    home = Path(tempfile.mkdtemp(prefix=f"kesh-e2e-{script.stem}-"))
    try:
        env = test_environment(home, logs, arguments)
        # xvfb-run -a looks for a free display from -n upwards; starting each run at a different
        # number keeps parallel tests from racing for the same one.
        first_display = 100 + (os.getpid() * 7) % 800
        command = [
            "dbus-run-session", "--",
            "xvfb-run", "-a", "-n", str(first_display), "-e", str(logs / "xvfb.log"), "-s", SCREEN,
            "sh", "-c", 'touch "$KESH_E2E_STARTED" && exec "$@"', "sh",
            sys.executable, "-u", str(script), *arguments.test_arguments,
        ]
        process = subprocess.Popen(command, env=env, cwd=str(home), start_new_session=True)

        def forward(number, frame):
            stop_group(process)
            sys.exit(128 + number)

        previous = {number: signal.signal(number, forward) for number in (signal.SIGTERM, signal.SIGINT)}
        ended = False
        try:
            ended = wait_unreaped(process, arguments.timeout)
            if not ended:
                print(f"run_e2e: {script.name} did not finish within {arguments.timeout} s",
                      flush=True)
        finally:
            # What the leader left behind (the bus, the display) ends with it; the leader is
            # reaped only here, after the group was signalled.
            stop_group(process)
            for number, handler in previous.items():
                signal.signal(number, handler)
        status = process.wait() if ended else 124
        started = (home / "started").exists()
        return status, started
    finally:
        detach_mounts_under(home)
        shutil.rmtree(home, ignore_errors=True)


def print_log_tails(logs, lines=60):
    for path in sorted(logs.glob("*.log")):
        text = path.read_text(errors="replace").splitlines()
        if not text:
            continue
        print(f"---- {path} (last {min(lines, len(text))} lines)")
        print("\n".join(text[-lines:]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--timeout", type=float, default=170)
    parser.add_argument("script")
    parser.add_argument("test_arguments", nargs=argparse.REMAINDER)
    arguments = parser.parse_args()

    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        print(f"run_e2e: skipped, not installed: {', '.join(missing)}", flush=True)
        return SKIPPED

    script = Path(arguments.script).resolve()
    logs = Path(arguments.artifacts).resolve() / script.stem
    shutil.rmtree(logs, ignore_errors=True)
    logs.mkdir(parents=True)

    for attempt in range(3):
        begun = time.monotonic()
        status, started = run_once(arguments, script, logs)
        if started or status == 0:
            break
        # The display or the bus did not come up (another run took the display first): retry.
        print(f"run_e2e: session did not start (status {status}); retrying", flush=True)
        time.sleep(0.5 + attempt)
    print(f"run_e2e: {script.stem} finished with status {status} in {time.monotonic() - begun:.1f} s", flush=True)
    if status != 0:
        print_log_tails(logs)
    return status


if __name__ == "__main__":
    sys.exit(main())
