#!/usr/bin/env python3
"""Benchmarks: each figure of the program printed next to its reference, measured in the same run
and the same session (one dbus-run-session with one xvfb-run display, as the end-to-end tests
use), and next to its target where one is set.

    python3 benchmarks/run_benchmarks.py --build build-bench [--quick] [--suite bridge]
    python3 benchmarks/run_benchmarks.py --build build-bench --profile

--profile does not measure: it samples the program's main thread with perf while the page runs
concurrent invokes, and sorts the time into the steps of the command bridge.

--build is a build directory configured with -DKESH_GUI=ON that holds the program and
benchmarks/webkit_floor. The table goes to standard output; the figures as JSON, the raw
measurements and every log go to BUILD/benchmark-artifacts/. Exit status: 0 all targets met,
3 a target missed (with --check only; otherwise 0), 1 a benchmark failed, 77 a tool is missing.
"""

import argparse
import shutil
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # as inside the session: no caches left in the source tree
BENCHMARKS = Path(__file__).resolve().parent
E2E_SUPPORT = BENCHMARKS.parent / "tests" / "e2e" / "support"
sys.path[:0] = [str(E2E_SUPPORT)]

import run_e2e  # noqa: E402  the end-to-end runner: its session set-up is reused as it is

# Every suite in benchmarks/suites/ that runs by default, in this order.
SUITES = ("bridge", "stream", "startup", "answer")
PROGRAM_NAME = "kesh-security-desktop"
MISSED = 3


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, type=Path, help="build directory (configured with KESH_GUI=ON)")
    parser.add_argument("--quick", action="store_true", help="fewer calls and messages, one round")
    parser.add_argument("--rounds", type=int, help="rounds per suite; figures are medians over rounds "
                                                   "(default 1 with --quick, else 3)")
    parser.add_argument("--suite", action="append", choices=SUITES, help="run only this suite (repeatable)")
    parser.add_argument("--floor", type=Path, help="the floor program (default BUILD/benchmarks/webkit_floor)")
    parser.add_argument("--program", type=Path, help=f"the program (default BUILD/{PROGRAM_NAME})")
    parser.add_argument("--timeout", type=float, default=1800, help="time limit for the whole session, seconds")
    parser.add_argument("--check", action="store_true", help="exit with status 3 when a target is missed")
    parser.add_argument("--profile", action="store_true",
                        help="profile the program's bridge with perf instead of measuring")
    arguments = parser.parse_args()

    build = arguments.build.resolve()
    program = (arguments.program or build / PROGRAM_NAME).resolve()
    floor = (arguments.floor or build / "benchmarks" / "webkit_floor").resolve()
    needed = [(program, "the program")] + ([] if arguments.profile else [(floor, "the floor program")])
    for path, what in needed:
        if not path.is_file():
            print(f"run_benchmarks: {what} is missing: {path} (build it first)", file=sys.stderr)
            return 1
    missing = [tool for tool in run_e2e.TOOLS if shutil.which(tool) is None]
    if missing:
        print(f"run_benchmarks: not installed: {', '.join(missing)}", file=sys.stderr)
        return run_e2e.SKIPPED

    rounds = arguments.rounds or (1 if arguments.quick else 3)
    artifacts = build / "benchmark-artifacts"
    logs = artifacts / "in_session"
    shutil.rmtree(logs, ignore_errors=True)
    logs.mkdir(parents=True)
    script = BENCHMARKS / "support" / "in_session.py"
    if arguments.profile:
        if shutil.which("perf") is None:
            print("run_benchmarks: perf is not installed", file=sys.stderr)
            return run_e2e.SKIPPED
        script = BENCHMARKS / "support" / "profile_in_session.py"
        session_arguments = ["--logs", str(logs), "--loops", "1" if arguments.quick else "3"]
    else:
        session_arguments = [
            "--floor", str(floor),
            "--json", str(artifacts / "figures.json"),
            "--logs", str(logs),
            "--rounds", str(rounds),
            "--step-timeout", "600",
            *(["--quick"] if arguments.quick else []),
            *(arguments.suite or SUITES),
        ]
    # The end-to-end runner's own arguments: the program, the artifact folder, the time limit.
    runner_arguments = argparse.Namespace(
        program=str(program), artifacts=str(artifacts), timeout=arguments.timeout,
        test_arguments=session_arguments)
    status_file = logs / "status"
    for attempt in range(3):
        status, started = run_e2e.run_once(runner_arguments, script, logs)
        if status_file.exists():
            status = int(status_file.read_text())
        if started or status == 0:
            break
        print(f"run_benchmarks: the session did not start (status {status}); retrying", flush=True)
        time.sleep(0.5 + attempt)
    if status == MISSED:
        return MISSED if arguments.check else 0
    if status != 0:
        run_e2e.print_log_tails(logs)
    return status


if __name__ == "__main__":
    sys.exit(main())
