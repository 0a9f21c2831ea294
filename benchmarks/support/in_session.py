#!/usr/bin/env python3
"""Runs the chosen suites inside the benchmark session (its own bus, X display and home, made by
run_benchmarks.py), prints the table and writes the figures as JSON.

usage: in_session.py --floor PATH --json PATH --logs DIR --rounds N --step-timeout S [--quick]
                     SUITE...
"""

import argparse
import dataclasses
import importlib
import json
import os
import platform
import subprocess
import sys
import time
import traceback
from pathlib import Path

BENCHMARKS = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(BENCHMARKS / "support"), str(BENCHMARKS)]

import report  # noqa: E402

MISSED = 3


@dataclasses.dataclass
class Context:
    program: Path
    floor: Path
    quick: bool
    rounds: int
    step_timeout: float
    logs: Path
    raw: dict

    def progress(self, text):
        print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def webkit_version():
    try:
        return subprocess.run(["pkg-config", "--modversion", "webkit2gtk-4.1"], capture_output=True, text=True,
                              timeout=10).stdout.strip() or None
    except (OSError, subprocess.SubprocessError):
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--floor", required=True, type=Path)
    parser.add_argument("--json", required=True, type=Path)
    parser.add_argument("--logs", required=True, type=Path)
    parser.add_argument("--rounds", type=int, required=True)
    parser.add_argument("--step-timeout", type=float, required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("suites", nargs="+")
    arguments = parser.parse_args()

    context = Context(
        program=Path(os.environ["KESH_E2E_PROGRAM"]),
        floor=arguments.floor,
        quick=arguments.quick,
        rounds=arguments.rounds,
        step_timeout=arguments.step_timeout,
        logs=arguments.logs,
        raw={},
    )
    environment = {"machine": platform.machine(), "webkitgtk": webkit_version(), "quick": arguments.quick,
                   "rounds": arguments.rounds, "before": report.environment_summary()}
    context.progress(f"cores {environment['before']['cores']}, load average {environment['before']['load_average_1min']} "
                     f"(1 min); WebKitGTK {environment['webkitgtk']}; {arguments.rounds} round(s), figures are "
                     "medians over rounds")

    figures = []
    legends = {}
    failed = []
    for name in arguments.suites:
        suite = importlib.import_module(f"suites.{name}")
        legends.update(getattr(suite, "LEGENDS", {}))
        try:
            figures += suite.run(context)
        except Exception:
            failed.append(name)
            print(f"suite {name} failed:\n{traceback.format_exc()}", flush=True)
    environment["after"] = report.environment_summary()

    print()
    print(report.table(figures))
    print()
    print(report.notes(figures, legends))
    load = max(environment["before"]["load_average_1min"], environment["after"]["load_average_1min"])
    if load > (environment["before"]["cores"] or 1) * 0.5:
        print(f"\nwarning: the machine was busy (load average up to {load}); absolute figures are noisy, "
              "the program and its floor were measured alternately under the same load")
    report.write_json(arguments.json, figures, environment)
    with open(arguments.json.with_suffix(".raw.json"), "w") as raw:
        json.dump(context.raw, raw, indent=2)
    missed = [figure.name.strip() for figure in figures if figure.met is False]
    print(f"\ntargets: {sum(1 for f in figures if f.met)} met, {len(missed)} missed"
          + (f" ({', '.join(missed)})" if missed else ""))
    if failed:
        print(f"suites that failed: {', '.join(failed)}")
        return 1
    return MISSED if missed else 0


if __name__ == "__main__":
    status = main()
    # The session's tools may replace this status with their own (xvfb-run does when its clean-up
    # fails), so it is also left where the runner looks for it.
    Path(os.environ["KESH_E2E_LOGS"], "status").write_text(f"{status}\n")
    sys.exit(status)
