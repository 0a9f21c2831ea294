"""Output of an approved shell command streamed into the page: the program's throughput next to
the engine's floor, and the program's memory while it streams, all in the same session.

Four settings, each a fresh process per round, run alternately:
  program        the program under WebDriver, its page on http://localhost:PORT/ (a granted
                 origin): execute_authorized_stream_command through __KESH__.invoke with a page
                 channel, approved by the loopback server; the command is
                 yes LINE | head -c BYTES (LINE: 63 letters, so the text is 64-byte lines), and
                 the page counts the stdout records' text until the exit record.
  floor          webkit_floor --page bare under WebDriver: the same records (4 KiB of the same
                 text each, the program's read size) pushed by a bare evaluate-javascript loop,
                 batched at most 1 MiB of records per call as the program's channels do, with no
                 limit on what is in flight. The reference of the throughput target.
  floor, 8 MiB window
                 the same loop with at most 8 MiB of records handed to the page and not yet run,
                 the program's back-pressure limit (src/streams/owner.h).
  relay floor, 8 MiB window
                 webkit_floor --page relay under WebDriver: the same windowed push, each batch
                 handed to the program's relay in its private world and from there through the
                 program's page API to a page channel, as the program's deliveries travel; the
                 engine's own cost of that path, with no command and no native bridge. Its
                 throughput stream only.

In each: a small warm-up stream, the throughput stream, then, after the process settled, its
resident set size as the idle figure, its peak reset (/proc/PID/clear_refs), and the memory
stream, after which the peak (VmHWM) is read from /proc/PID/status of the user-interface process
(the program itself, not its web process).
"""

import json
import re
import secrets
import statistics
import threading
import time
from pathlib import Path

import page_runs
from processes import CpuMeter, children_of, command_of, descendants_of
from report import PROGRAM, Figure, median_of, run_rounds

NAME = "stream"

PAGE_DIR = Path(__file__).resolve().parent.parent / "page"
ENDPOINT = "/api/desktop/authorized-operation"
MIB = 1 << 20
CHUNK = 4096  # the program's read size, so both sides send records of the same size
WINDOW = 8 * MIB  # the program's back-pressure limit
THROUGHPUT_RATIO_TARGET = 0.70
MEMORY_OVER_IDLE_TARGET_MIB = 64
STALL_MS = 30000
# The command's output: 64-byte lines of letters. `yes` writes them well above the floor's rate
# (a pipeline through `tr` is slower, so the command itself would limit the stream), and the line
# feeds are escaped in every record as those of real output are.
LINE = "a" * 63

FLOOR = "floor"
WINDOWED = "floor, 8 MiB window"
RELAYED = "relay floor, 8 MiB window"
# The bridge suite names the same bare floor program "floor"; one legend serves both.
LEGENDS = {
    FLOOR: "the engine's bare floor under WebDriver (webkit_floor --page bare): a bare handler with reply, a "
           "bare evaluate push; the reference",
    WINDOWED: "the bare floor's push with at most 8 MiB handed to the page and not yet run (the program's "
              "back-pressure limit)",
    RELAYED: "the same windowed push through the program's relay and page API onto a page channel "
             "(webkit_floor --page relay)",
}


def parameters(quick):
    return {
        "warm_up_bytes": 4 * MIB,
        "throughput_bytes": (64 if quick else 256) * MIB,
        "memory_bytes": (64 if quick else 1024) * MIB,
        "chunk": CHUNK,
        "window": WINDOW,
    }


def page_html():
    return ("<!doctype html><meta charset=utf-8><title>stream</title>\n"
            '<script src="/stream.js"></script><p>stream</p>\n')


def loopback_site():
    from loopback import LoopbackServer, Response

    site = LoopbackServer()
    site.route("/", page_html())
    site.route("/stream.js", (PAGE_DIR / "stream.js").read_text(), content_type="text/javascript; charset=utf-8")
    # Every stream command of this page is approved.
    site.route(ENDPOINT, Response(json.dumps({"approved": True}), "application/json"))
    return site


# ---- memory from /proc ---------------------------------------------------------------------------

def status_kib(pid, field):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


def idle_rss_kib(pid, samples=5, interval=0.1):
    """The resident set size of a process at rest: the median of a few samples."""
    values = []
    for _ in range(samples):
        value = status_kib(pid, "VmRSS")
        if value is not None:
            values.append(value)
        time.sleep(interval)
    return statistics.median(values) if values else None


def web_processes(ui):
    return [pid for pid in descendants_of(ui) if command_of(pid).startswith("WebKitWebProces")]


class PeakMeter:
    """The peak resident set size of the user-interface process and its web processes while a
    stream runs: each peak is reset to the current size first (clear_refs 5), and VmHWM read at
    the end; the resident size is also sampled every 20 ms, a check where the reset is refused."""

    def __init__(self, ui):
        self.ui = ui
        self.pids = [ui, *web_processes(ui)]
        self.sampled = {}
        self.reset = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)

    def _sample(self):
        while not self._stop.is_set():
            for pid in self.pids:
                value = status_kib(pid, "VmRSS")
                if value is not None:
                    self.sampled[pid] = max(self.sampled.get(pid, 0), value)
            self._stop.wait(0.02)

    def start(self):
        self.idle = {pid: idle_rss_kib(pid) for pid in self.pids}
        for pid in self.pids:
            try:
                Path(f"/proc/{pid}/clear_refs").write_text("5")
                self.reset[pid] = True
            except OSError:
                self.reset[pid] = False
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()

        def peak(pid):
            hwm = status_kib(pid, "VmHWM") if self.reset.get(pid) else None
            return max(value for value in (hwm, self.sampled.get(pid)) if value is not None)

        def over_idle(pid):
            if self.idle.get(pid) is None or self.sampled.get(pid) is None:
                return None
            return (peak(pid) - self.idle[pid]) / 1024

        web = [pid for pid in self.pids[1:] if over_idle(pid) is not None]
        busiest = max(web, key=over_idle, default=None)
        return {
            "idle_mib": self.idle[self.ui] / 1024,
            "peak_mib": peak(self.ui) / 1024,
            "peak_sampled_mib": self.sampled[self.ui] / 1024,
            "peak_reset": self.reset[self.ui],
            "over_idle_mib": over_idle(self.ui),
            "web_idle_mib": None if busiest is None else self.idle[busiest] / 1024,
            "web_over_idle_mib": None if busiest is None else over_idle(busiest),
        }


# ---- one stream through the page -----------------------------------------------------------------

def stream(session, kind, *args):
    """Starts one stream in the page and waits for its figures."""
    return page_runs.run_in_page(session, "KeshStreamBench", kind, args, "stream")


def program_stream(session, total, step_timeout):
    message = {
        "type": "command",
        "commandId": "bench-" + secrets.token_hex(4),
        "command": f"yes {LINE} | head -c {total}",
        "timeout": int(step_timeout * 1000),
    }
    return stream(session, "program", total, STALL_MS, secrets.token_hex(32), message)


def measure(session, driver_pid, params, run_stream, with_memory=True):
    """The same sequence in every setting: `run_stream(total)` streams `total` bytes."""
    ui = children_of(driver_pid)[0]
    figures = {"idle_at_start_mib": idle_rss_kib(ui) / 1024}
    run_stream(params["warm_up_bytes"])
    meter = CpuMeter(driver_pid)
    meter.start()
    figures["throughput"] = run_stream(params["throughput_bytes"])
    figures["throughput"]["cpu_per_mb"] = meter.stop(params["throughput_bytes"] / 1e6)
    if with_memory:
        time.sleep(1.0)  # the engine's clean-up after the last stream
        peak = PeakMeter(ui)
        peak.start()
        figures["memory_stream"] = run_stream(params["memory_bytes"])
        figures["memory"] = peak.stop()
    return figures


# ---- the settings -------------------------------------------------------------------------------

def run_program(context, params, round_index):
    from harness import AutomatedProgram

    with loopback_site() as site:
        program = AutomatedProgram(f"stream-program-{round_index}",
                                   script_timeout_ms=int(context.step_timeout * 1000))
        with program:
            program.open(site.url("/"))
            session = program.session
            session.wait_until("return !!window.KeshStreamBench && !!window.__KESH__;")
            figures = measure(session, program.driver.process.pid, params,
                              lambda total: program_stream(session, total, context.step_timeout))
            problems = program.log.problems()
            figures["log_problems"] = [f"{line.level} {line.target}: {line.message}" for line in problems[:5]]
    return figures


def floor_setting(window, with_memory, page="bare"):
    def run_floor(context, params, round_index):
        from suites.bridge import AutomatedFloor, parameters as bridge_parameters

        name = "stream-floor" + ("-relay" if page == "relay" else "") + ("-window" if window else "")
        kind = "relay" if page == "relay" else "floor"
        with loopback_site() as site, AutomatedFloor(context, page, bridge_parameters(True),
                                                     f"{name}-{round_index}") as floor:
            session = floor.session
            session.navigate(site.url("/"))
            session.wait_until("return !!window.KeshStreamBench" +
                               (" && !!window.__KESH__;" if page == "relay" else ";"))
            return measure(session, floor.driver.process.pid, params,
                           lambda total: stream(session, kind, total, STALL_MS, params["chunk"], window,
                                                LINE + "\n"),
                           with_memory)
    return run_floor


# Nothing limits what the bare floor has in flight: streaming the memory run's gigabyte through
# it only shows that gigabyte queued, so it runs the throughput stream alone.
# The relay floor's figure is its speed: its memory run would repeat the windowed floor's.
SETTINGS = ((PROGRAM, run_program), (FLOOR, floor_setting(0, False)), (WINDOWED, floor_setting(WINDOW, True)),
            (RELAYED, floor_setting(WINDOW, False, page="relay")))


def run(context):
    params = parameters(context.quick)
    rounds = run_rounds(context, NAME, SETTINGS, params)
    return figures_from(params, rounds)


# ---- figures ------------------------------------------------------------------------------------

def figures_from(params, rounds):
    def values(*path, settings=(PROGRAM, FLOOR, WINDOWED, RELAYED)):
        return {name: median_of(rounds[name], *path) if name in settings else None
                for name in (PROGRAM, FLOOR, WINDOWED, RELAYED)}

    total_mib = params["throughput_bytes"] // MIB
    section = (f"stream output: yes {len(LINE)} letters | head -c {total_mib} MiB, counted in the page until "
               "the exit record")
    rate = values("throughput", "megabytes_per_second")
    met = None
    if rate[PROGRAM] is not None and rate[FLOOR]:
        met = rate[PROGRAM] >= THROUGHPUT_RATIO_TARGET * rate[FLOOR]
    figures = [
        Figure(section, "throughput", "MB/s", rate, FLOOR, cost="rate",
               target=f">= {THROUGHPUT_RATIO_TARGET:.0%} of floor", met=met),
        Figure(section, "  until the exit record", "s", values("throughput", "seconds"), FLOOR),
        Figure(section, "  until the first record", "s", values("throughput", "first_record_seconds"), FLOOR),
        Figure(section, "  records, the exit record included", "count", values("throughput", "records"), None),
        Figure(section, "  mean text per record", "B", values("throughput", "mean_record_bytes"), None),
    ]
    cpu = "CPU time per MB streamed (microseconds), the throughput stream"
    for key, text in (("ui_main_us", "UI process, main thread"), ("ui_all_us", "UI process, all threads"),
                      ("web_main_us", "web process, main thread"), ("web_all_us", "web process, all threads")):
        figures.append(Figure(cpu, text, "us", values("throughput", "cpu_per_mb", key), FLOOR))

    memory_mib = params["memory_bytes"] // MIB
    memory = (f"memory of the UI process (/proc/PID/status) while streaming {memory_mib:,} MiB; the floor "
              "without a window and the relay floor are not run")
    over = values("memory", "over_idle_mib")
    memory_met = None if over[PROGRAM] is None else over[PROGRAM] <= MEMORY_OVER_IDLE_TARGET_MIB
    figures += [
        Figure(memory, "RSS after the page loaded", "MiB", values("idle_at_start_mib"), None),
        Figure(memory, "idle RSS right before the stream", "MiB", values("memory", "idle_mib"), None),
        Figure(memory, "peak RSS while streaming (VmHWM)", "MiB", values("memory", "peak_mib"), None),
        Figure(memory, "peak over idle", "MiB", over, None,
               target=f"<= {MEMORY_OVER_IDLE_TARGET_MIB} MiB", met=memory_met),
        Figure(memory, "web process: peak over idle", "MiB", values("memory", "web_over_idle_mib"), None),
        Figure(memory, f"throughput of the {memory_mib:,} MiB stream", "MB/s",
               values("memory_stream", "megabytes_per_second"), WINDOWED, cost="rate"),
    ]

    refused = [r for name in rounds for r in rounds[name] if r.get("memory") and not r["memory"]["peak_reset"]]
    if refused:
        figures[-3].note = ("the kernel refused to reset the peak (clear_refs); the peak is the highest "
                            "resident size sampled every 20 ms")
    figures[0].note = (f"the floor pushes the same text ({len(LINE)} letters and a line feed, repeated) in "
                       f"{params['chunk']:,}-character stdout records, at most 1 MiB of records per evaluate call, "
                       "nothing limiting what is in flight")
    # A repeated warning (a retry with its attempt number) is named once.
    problems = sorted({re.sub(r"\d+", "N", p) for figures_of_round in rounds[PROGRAM]
                       for p in figures_of_round.get("log_problems", [])})
    if problems:
        figures[0].note += "; the program logged problems: " + "; ".join(problems)
    return figures
