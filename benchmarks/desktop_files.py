#!/usr/bin/env python3
"""Approved desktop file requests from the page, next to the shell tools doing the same in the
same session: a ranged read of lines 500,000 to 500,100 of a 1 GiB file (against `sed -n`, told to
stop after the range as the program does) and
`file_list` of a folder of 100,000 entries (against `ls -f`). Prints wall time and peak memory.

Runs inside the end-to-end session (its own display, bus and home):

    python3 tests/e2e/support/run_e2e.py --program build/kesh-security-desktop \
        --artifacts build/benchmark-artifacts --timeout 900 benchmarks/desktop_files.py

The program's peak is its resident-set high-water mark during the request, reset just before it
(/proc/PID/clear_refs), minus its resident set before; a tool's peak is its own maximum resident
set, as GNU time reports it."""

import hashlib
import json
import os
import secrets
import subprocess
import tempfile
from pathlib import Path

from harness import AutomatedProgram, invoke
from loopback import LoopbackServer, Response

PAGE = "<!doctype html><meta charset=utf-8><title>bench</title>"
ENDPOINT = "/api/desktop/authorized-operation"
ROUNDS = 3

_TIMED = """
const [command, args, done] = arguments;
const started = performance.now();
window.__KESH__.invoke(command, args).then(
  (value) => done({ ok: true, ms: performance.now() - started,
                    size: JSON.stringify(value).length }),
  (error) => done({ ok: false, value: error }));
"""


def program_pid(program_path):
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == program_path:
                    return int(entry)
            except OSError:
                pass
    raise RuntimeError("the program is not running")


def status_kib(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(field)


def tool(command):
    """Wall seconds and peak resident KiB of one run of a command (output discarded). GNU time
    starts it: a child of this interpreter would inherit the interpreter's high-water mark."""
    result = subprocess.run(["/usr/bin/time", "-f", "%e %M", *command], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=True)
    seconds, peak = result.stderr.split()[-2:]
    return float(seconds), int(peak)


def main():
    program_path = os.path.realpath(os.environ["KESH_E2E_PROGRAM"]) if "KESH_E2E_PROGRAM" in os.environ else None
    approved = set()

    def authorize(request):
        return Response(json.dumps({"approved": request.json().get("id") in approved}), "application/json")

    site = LoopbackServer().start()
    site.route("/", PAGE)
    site.route(ENDPOINT, authorize)
    folder = Path(tempfile.mkdtemp(prefix="bench-files-"))
    big = folder / "big.txt"
    line = "x" * 99 + "\n"
    with open(big, "w") as out:
        chunk = line * 10_000
        while out.tell() < 1 << 30:
            out.write(chunk)
    listing = folder / "many"
    listing.mkdir()
    for index in range(100_000):
        (listing / f"entry-{index:06d}").touch()

    with AutomatedProgram("bench-files", script_timeout_ms=600000) as program:
        program.open(site.url("/"))
        pid = program_pid(program_path) if program_path else None

        def page(message):
            authorization_id = secrets.token_hex(32)
            approved.add(authorization_id)
            if pid:
                before = status_kib(pid, "VmRSS")
                Path(f"/proc/{pid}/clear_refs").write_text("5")
            answer = program.session.execute_async(
                _TIMED, "authorized_desktop_file_request", {"authorizationId": authorization_id, "message": message})
            assert answer["ok"], answer
            peak = status_kib(pid, "VmHWM") - before if pid else -1
            return answer["ms"] / 1000, peak, answer["size"]

        rows = []
        for name, message, command in (
            ("read lines 500,000-500,100 of 1 GiB", {"type": "file_read", "path": str(big), "range": [500000, 500100]},
             ["sed", "-n", "500000,500100p;500100q", str(big)]),
            ("list 100,000 entries", {"type": "file_list", "path": str(listing)}, ["ls", "-f", str(listing)]),
        ):
            runs = sorted(page(message) for _ in range(ROUNDS))
            tools = sorted(tool(command) for _ in range(ROUNDS))
            seconds, peak, size = runs[len(runs) // 2]
            tool_seconds, tool_peak = tools[len(tools) // 2]
            rows.append((name, seconds, peak, size, " ".join(command[:2]), tool_seconds, tool_peak))

    print(f"load average: {os.getloadavg()}")
    print(f"{'request':40} {'page s':>8} {'peak KiB':>9} {'answer B':>9}   {'tool':10} {'tool s':>8} {'peak KiB':>9}")
    for name, seconds, peak, size, tool_name, tool_seconds, tool_peak in rows:
        print(f"{name:40} {seconds:8.3f} {peak:9d} {size:9d}   {tool_name:10} {tool_seconds:8.3f} {tool_peak:9d}")
    site.stop()


if __name__ == "__main__":
    main()
