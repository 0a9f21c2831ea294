#!/usr/bin/env python3
"""Terminal output into the page, next to raw reading of the same output from a bare
pseudo-terminal pair in the same run, and the program's memory while it streams. A figure, not a
test: run it by hand inside an end-to-end session, for example

    python3 tests/e2e/support/run_e2e.py --program build/kesh-security-desktop \\
        --artifacts build/benchmark-artifacts --timeout 900 benchmarks/terminal_throughput.py [MIB]

Both sides run `yes | head -c MIB MiB` (default 256) on the slave side of a pseudo-terminal and
count what the master side gives until the output ends: the program in an approved terminal
session whose text the page counts until the exit record, the reference by reading the master
directly in this process. Targets: at least 60 % of the reference, and the program's peak resident
size at most 64 MiB over its idle size.
"""

import json
import os
import statistics
import subprocess
import sys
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


def command(total):
    return f"yes | head -c {total}"


def raw_reference(total):
    """Reads the same command's output from a bare pseudo-terminal pair: bytes and seconds."""
    master, slave = os.openpty()
    started = time.monotonic()
    child = subprocess.Popen(["/bin/sh", "-c", command(total)], stdin=slave, stdout=slave, stderr=slave,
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


def program_run(session, total):
    message = {"type": "pty_create", "sessionId": "bench-" + os.urandom(4).hex(), "command": command(total)}
    outcome = session.execute_async(_RUN, os.urandom(32).hex(), message)
    if not outcome["ok"]:
        raise RuntimeError(f"the session was refused: {outcome['error']}")
    return outcome


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    total = mib << 20
    site = LoopbackServer().start()
    site.route("/", PAGE)
    site.route(ENDPOINT, Response(json.dumps({"approved": True}), "application/json"))
    try:
        with AutomatedProgram("terminal-bench", script_timeout_ms=900000) as program:
            program.open(site.url("/"))
            session = program.session
            ui = ui_process(program.driver.process.pid)
            program_run(session, 4 << 20)  # warm-up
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
            peak = [idle]
            stop = threading.Event()

            def sample():
                while not stop.is_set():
                    peak[0] = max(peak[0], status_kib(ui, "VmRSS") or 0)
                    stop.wait(0.02)

            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()
            reference_bytes, reference_seconds = raw_reference(total)
            outcome = program_run(session, total)
            stop.set()
            sampler.join()
            peak_kib = max(peak[0], status_kib(ui, "VmHWM") or 0)
    finally:
        site.stop()

    reference_rate = reference_bytes / reference_seconds / 1e6
    program_rate = outcome["chars"] / outcome["seconds"] / 1e6
    over_idle = (peak_kib - idle) / 1024
    print(f"yes | head -c {mib} MiB through a pseudo-terminal")
    print(f"  reference (bare pair, read here): {reference_bytes:,} bytes in {reference_seconds:.2f} s, "
          f"{reference_rate:.1f} MB/s")
    print(f"  program (page until exit record): {outcome['chars']:,} chars in {outcome['seconds']:.2f} s, "
          f"{program_rate:.1f} MB/s, exit {outcome['exit']['exitCode']}")
    print(f"  ratio: {program_rate / reference_rate:.0%} (target >= {RATIO_TARGET:.0%})")
    print(f"  program memory: idle {idle / 1024:.1f} MiB, peak {peak_kib / 1024:.1f} MiB, "
          f"over idle {over_idle:.1f} MiB (target <= {MEMORY_TARGET_MIB} MiB)")
    met = program_rate >= RATIO_TARGET * reference_rate and over_idle <= MEMORY_TARGET_MIB
    return 0 if met else 3


if __name__ == "__main__":
    sys.exit(main())
