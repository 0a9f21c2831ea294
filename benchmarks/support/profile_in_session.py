#!/usr/bin/env python3
"""Inside the benchmark session: where the program's user-interface main thread spends its time
while the page runs 10,000 concurrent invokes. perf samples the program process only, from the
first loop to the last (start-up excluded), with DWARF call graphs; the samples are sorted into
the steps of the bridge.

usage: profile_in_session.py --logs DIR --loops N --frequency HZ
"""

import argparse
import collections
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

BENCHMARKS = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(BENCHMARKS / "support"), str(BENCHMARKS)]

from processes import CpuMeter  # noqa: E402
from suites import bridge  # noqa: E402

# Steps of the bridge, each recognised by a function on the sample's stack. A sample counts in
# every step whose function it holds (URL parsing inside the grant check counts in both).
STEPS = (
    ("the bridge handler, all of it (ShellApp::on_bridge_message)", ("on_bridge_message",)),
    ("  answering: send_reply (the engine's reply, the reply string)", ("send_reply",)),
    ("  URL parsing, every caller (base::Url::parse)", ("base::Url::parse",)),
    ("  grant check (config::check_command_grant)", ("check_command_grant",)),
    ("  request JSON (base::parse_json)", ("base::parse_json",)),
    ("  message properties (jsc_value_object_get_property, _to_string)",
     ("jsc_value_object_get_property", "jsc_value_to_string")),
    ("  page lookup (ChannelHub::page_for)", ("page_for",)),
    ("  logging (spdlog)", ("spdlog",)),
    ("posting to the main thread (shell::post_to_main / run_posted)", ("post_to_main", "run_posted")),
    ("channel delivery (ChannelHub::flush)", ("ChannelHub::flush",)),
    ("signal emission around the handler (g_signal_emit)", ("g_signal_emit",)),
    ("waiting (poll)", ("do_sys_poll",)),
)


def read_samples(text, thread):
    samples = []
    frames = None
    for line in text.splitlines():
        if not line.strip():
            continue
        if not line.startswith("\t"):
            fields = line.split()
            frames = [] if fields and fields[0] == str(thread) else None
            if frames is not None:
                samples.append(frames)
        elif frames is not None:
            # "<address> <symbol>", the symbol possibly followed by " (inlined)"
            parts = line.strip().split(" ", 1)
            name = re.sub(r" \(inlined\)$", "", parts[1] if len(parts) > 1 else "")
            frames.append(name if name and not name.startswith("[unknown]") else "?")
    return samples


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--logs", required=True, type=Path)
    parser.add_argument("--loops", type=int, default=3)
    parser.add_argument("--frequency", type=int, default=999)
    arguments = parser.parse_args()

    from harness import AutomatedProgram
    from loopback import LoopbackServer

    data = arguments.logs / "perf.data"
    site = bridge.serve_scripts(LoopbackServer(), ("measure.js", "program.js"))
    site.route("/", bridge.MEASURED_PAGE)
    with site, AutomatedProgram("profiled", script_timeout_ms=600000) as program:
        program.open(site.url("/"))
        session = program.session
        session.wait_until("return !!window.KeshProgramBench && KeshProgramBench.ready();")
        meter = CpuMeter(program.driver.process.pid)
        bridge.page_call(session, "concurrent", bridge.CONCURRENT)  # warm
        # Sampling with call graphs slows the process down; the shares are applied to the CPU time
        # of a run without it.
        meter.start()
        bridge.page_call(session, "concurrent", bridge.CONCURRENT)
        unprofiled = meter.stop(bridge.CONCURRENT)["ui_main_us"]
        perf = subprocess.Popen(
            ["perf", "record", "-q", "-e", "cpu-clock", "-F", str(arguments.frequency), "--call-graph",
             "dwarf,32768", "-p", str(meter.ui), "-o", str(data)],
            stdout=subprocess.DEVNULL, stderr=open(arguments.logs / "perf.stderr.log", "wb"))
        time.sleep(1)  # perf attaches
        meter.start()
        for _ in range(arguments.loops):
            bridge.page_call(session, "concurrent", bridge.CONCURRENT)
        cpu = meter.stop(arguments.loops * bridge.CONCURRENT)
        perf.send_signal(signal.SIGINT)
        perf.wait(120)
    script = subprocess.run(["perf", "script", "-i", str(data), "-F", "tid,ip,sym"], capture_output=True,
                            text=True, errors="replace", timeout=1200)
    samples = read_samples(script.stdout, meter.ui)
    if not samples:
        print("profile: perf recorded no samples of the main thread (is perf allowed here?)")
        return 1
    per_call = unprofiled
    print(f"UI process main thread: {unprofiled:.1f} us of CPU per call ({cpu['ui_main_us']:.1f} under perf; "
          f"{len(samples)} samples over {arguments.loops} x {bridge.CONCURRENT:,} concurrent invokes).")
    print("us/call: the step's share of the samples times the CPU time per call without perf.")
    print(f"{'share':>6}  {'us/call':>8}  step")
    for name, functions in STEPS:
        count = sum(1 for frames in samples if any(any(f in frame for f in functions) for frame in frames))
        share = count / len(samples)
        print(f"{100 * share:5.1f}%  {share * per_call:8.1f}  {name}")
    outside = collections.Counter()
    for frames in samples:
        if not any("on_bridge_message" in frame for frame in frames):
            named = [frame for frame in frames if frame not in ("?", "[unknown]")]
            outside[named[0] if named else "?"] += 1
    print("outside the handler, the busiest functions (leaf):")
    for name, count in outside.most_common(12):
        print(f"{100 * count / len(samples):5.1f}%  {count / len(samples) * per_call:8.1f}  {name[:100]}")
    return 0


if __name__ == "__main__":
    status = main()
    Path(os.environ["KESH_E2E_LOGS"], "status").write_text(f"{status}\n")
    sys.exit(status)
