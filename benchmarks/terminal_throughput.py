#!/usr/bin/env python3
"""Terminal output into the page, next to raw reading of the same output from a bare
pseudo-terminal pair in the same run, and the program's memory while it streams. A figure, not a
test: run it by hand inside an end-to-end session, for example

    python3 tests/e2e/support/run_e2e.py --program build/kesh-security-desktop \\
        --artifacts build/benchmark-artifacts --timeout 900 benchmarks/terminal_throughput.py [MIB]

Two workloads, each run on the slave side of a pseudo-terminal, counting what the master side
gives until the output ends: the program in an approved terminal session whose text the page
counts until the exit record, the reference by reading the master directly in this process.

  cat   `cat` of a file of MIB MiB (default 256) of text lines, written beforehand into a
        temporary folder: output at the pseudo-terminal's own ceiling. The targets apply here.
  yes   `yes | head -c MIB MiB`: `yes` writes through a terminal in small pieces, so this
        workload crawls even through a bare pair and shows little of the program's own cost.

Each round runs every workload once, the reference right before the program, so both meet the
same load; the rates printed are medians over ROUNDS rounds (default 3), the ratio the median of the
rounds' ratios, each round shown too.
Targets (cat): at least 60 % of the reference's rate, and the program's peak resident size at
most 64 MiB over its idle size (the peak over every run).
"""

import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from harness import AutomatedProgram
from loopback import LoopbackServer, Response

ENDPOINT = "/api/desktop/authorized-operation"
PAGE = "<!doctype html><meta charset=utf-8><title>terminal</title><p>terminal</p>"
RATIO_TARGET = 0.60
MEMORY_TARGET_MIB = 64

_RUN = """
const [authorizationId, message, done] = arguments;
let chars = 0;
let started = performance.now();
const channel = new window.__KESH__.Channel();
channel.onmessage = (text) => {
  if (text.startsWith('{"exitCode":')) {
    done({ ok: true, chars, seconds: (performance.now() - started) / 1000, exit: JSON.parse(text) });
    return;
  }
  chars += text.length;
};
window.__KESH__.invoke('execute_authorized_pty_create', { authorizationId, message, onData: channel })
  .catch((error) => done({ ok: false, error }));
"""


# The cat workload's text: lines of varied length and content, as a log's are.
_WORDS = ("request", "served", "in", "ms", "status", "200", "GET", "/api/items", "cache", "miss",
          "worker", "3", "queue", "depth", "12", "user", "session", "opened", "closed", "retry")


def write_text_file(path, total):
    """Writes `total` bytes of text lines to `path`."""
    lines = []
    for index in range(1024):
        words = [_WORDS[(index * 7 + step * 3) % len(_WORDS)] for step in range(4 + index % 9)]
        lines.append(f"{index:06d} " + " ".join(words) + "\n")
    block = "".join(lines).encode()
    with open(path, "wb") as file:
        written = 0
        while written < total:
            piece = block[:total - written]
            file.write(piece)
            written += len(piece)


def raw_reference(command):
    """Reads a command's output from a bare pseudo-terminal pair: bytes and seconds."""
    master, slave = os.openpty()
    started = time.monotonic()
    child = subprocess.Popen(["/bin/sh", "-c", command], stdin=slave, stdout=slave, stderr=slave,
                             start_new_session=True, close_fds=True)
    os.close(slave)
    count = 0
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:  # EIO: every process closed the slave
            break
        if not data:
            break
        count += len(data)
    seconds = time.monotonic() - started
    child.wait()
    os.close(master)
    return count, seconds


def status_kib(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return None


def ui_process(driver_pid):
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == driver_pid:
                return int(entry)
    raise RuntimeError("the program's process was not found")


def program_run(session, command):
    message = {"type": "pty_create", "sessionId": "bench-" + os.urandom(4).hex(), "command": command}
    outcome = session.execute_async(_RUN, os.urandom(32).hex(), message)
    if not outcome["ok"]:
        raise RuntimeError(f"the session was refused: {outcome['error']}")
    return outcome


def measure(session, ui, workload, command):
    """One workload: the bare pair's reference, then the program, with the program's peak."""
    peak = [0]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], status_kib(ui, "VmRSS") or 0)
            stop.wait(0.02)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    try:
        reference_bytes, reference_seconds = raw_reference(command)
        outcome = program_run(session, command)
    finally:
        stop.set()
        sampler.join()
    return {
        "workload": workload,
        "reference_bytes": reference_bytes,
        "reference_rate": reference_bytes / reference_seconds / 1e6,
        "reference_seconds": reference_seconds,
        "chars": outcome["chars"],
        "seconds": outcome["seconds"],
        "rate": outcome["chars"] / outcome["seconds"] / 1e6,
        "exit": outcome["exit"]["exitCode"],
        "peak_kib": peak[0],
    }


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    total = mib << 20
    site = LoopbackServer().start()
    site.route("/", PAGE)
    site.route(ENDPOINT, Response(json.dumps({"approved": True}), "application/json"))
    results = []
    with tempfile.TemporaryDirectory(prefix="terminal-bench-") as folder:
        text_file = Path(folder) / "output.txt"
        write_text_file(text_file, total)
        workloads = [("cat", f"cat {shlex.quote(str(text_file))}"), ("yes", f"yes | head -c {total}")]
        try:
            with AutomatedProgram("terminal-bench", script_timeout_ms=900000) as program:
                program.open(site.url("/"))
                session = program.session
                ui = ui_process(program.driver.process.pid)
                program_run(session, "yes | head -c 4194304")  # warm-up
                time.sleep(1.0)
                samples = []
                for _ in range(5):
                    samples.append(status_kib(ui, "VmRSS"))
                    time.sleep(0.1)
                idle = statistics.median(samples)
                try:
                    Path(f"/proc/{ui}/clear_refs").write_text("5")
                except OSError:
                    pass
                for _ in range(rounds):
                    for workload, command in workloads:
                        results.append(measure(session, ui, workload, command))
                peak_kib = max([idle, status_kib(ui, "VmHWM") or 0] + [result["peak_kib"] for result in results])
        finally:
            site.stop()

    over_idle = (peak_kib - idle) / 1024
    print(f"{mib} MiB through a pseudo-terminal, medians over {rounds} round(s)")
    medians = {}
    for workload, _ in workloads:
        runs = [result for result in results if result["workload"] == workload]
        reference_rate = statistics.median(result["reference_rate"] for result in runs)
        rate = statistics.median(result["rate"] for result in runs)
        # Each round's two sides met the same load: the ratio is the median of the rounds' ratios.
        ratio = statistics.median(result["rate"] / result["reference_rate"] for result in runs)
        medians[workload] = ratio
        exits = sorted({result["exit"] for result in runs})
        print(f"  {workload}: reference (bare pair, read here) {reference_rate:.1f} MB/s; program (page until exit "
              f"record) {rate:.1f} MB/s, exit {exits}; ratio {ratio:.0%}"
              + (f" (target >= {RATIO_TARGET:.0%})" if workload == "cat" else ""))
        for result in runs:
            print(f"    round: reference {result['reference_bytes']:,} bytes in {result['reference_seconds']:.2f} s, "
                  f"{result['reference_rate']:.1f} MB/s; program {result['chars']:,} chars in {result['seconds']:.2f} s, "
                  f"{result['rate']:.1f} MB/s; ratio {result['rate'] / result['reference_rate']:.0%}")
    print(f"  program memory: idle {idle / 1024:.1f} MiB, peak {peak_kib / 1024:.1f} MiB, "
          f"over idle {over_idle:.1f} MiB (target <= {MEMORY_TARGET_MIB} MiB)")
    met = medians["cat"] >= RATIO_TARGET and over_idle <= MEMORY_TARGET_MIB
    return 0 if met else 3


if __name__ == "__main__":
    sys.exit(main())
