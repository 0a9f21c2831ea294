"""Large answers into the page: read_local_file of a picked file next to the engine's two ways of
handing a page a large text, measured in the same run.

Three settings, each a fresh process per round, run alternately:
  program        the program under WebDriver, its page on http://localhost:PORT/: the user picks
                 16, 64 and 256 MiB files in the native chooser (typed into it through the X
                 server), then the page reads each through __KESH__.invoke("read_local_file")
                 and checks the Base64's length and ends; meanwhile get_dev_auth_port (answered
                 on the program's main thread) is called again 10 ms after each answer.
  reply floor    webkit_floor --page bare under WebDriver: a bare message answered with a reply
                 of the same text size (the answer record with the Base64 in it), parsed by the
                 page.
  scheme floor   the same floor: the same text served as the response body of the floor's own
                 URI scheme, fetched by the page and parsed.

For each size the user-interface process's resident size at rest is the idle figure, its peak is
reset (/proc/PID/clear_refs), the answer is fetched, and the peak (VmHWM) read; the web process's
peak the same way. The program then answers eight read_local_file calls of the 64 MiB file, all
started at once, whose peak over idle is set against that of one answer of the same file; and
likewise one read_local_preview_file call of a picked 9.5 MiB file, then 24 of them at once.

Last, where a FUSE share can be mounted (root): three 4 MiB files picked on a share that serves
1 MiB/s (the test suite's stalling share, given a rate), read whole all at once, against the time
the share needs to deliver their bytes; with the bytes the share served and its opens per file.
"""

import os
import statistics
import tempfile
import time
from pathlib import Path

import page_runs
from processes import CpuMeter, children_of
from report import PROGRAM, Figure, median_of, run_rounds
from suites.stream import PeakMeter

NAME = "answer"

PAGE_DIR = Path(__file__).resolve().parent.parent / "page"
MIB = 1 << 20
REPLY = "reply floor"
SCHEME = "scheme floor"
TIME_TARGET = 1.25
MEMORY_TARGET = 1.5
STALL_TARGET_MS = 50
# Eight calls on one file at once: what they hold together, next to what one answer holds.
CONCURRENT_CALLS = 8
CONCURRENT_SIZE_MIB = 64
CONCURRENT_MEMORY_TARGET = 3
# Previews of one file just under the preview limit, started at once, against one preview.
PREVIEW_CALLS = 24
PREVIEW_SIZE = 9 * MIB + MIB // 2
PREVIEW = "read_local_preview_file"
# Whole reads of files on a slow share, all started at once, against the share's own time.
SLOW_FILES = 3
SLOW_SIZE = 4 * MIB
SLOW_RATE = MIB
SLOW_TARGET = 1.5
LEGENDS = {
    REPLY: "the engine's bare floor under WebDriver: a bare message answered with a reply of the same text "
           "size, parsed by the page",
    SCHEME: "the same floor: the same text as the response body of its own URI scheme, fetched and parsed by "
            "the page",
}


def parameters(quick):
    return {"sizes_mib": [16, 64] if quick else [16, 64, 256]}


def answer_characters(size):
    """The characters of the program's answer for a file of `size` bytes named bench-N.bin
    (the path and the metadata aside, which the floor's text stands in for with its own head)."""
    return 4 * ((size + 2) // 3)


def page_html():
    return ("<!doctype html><meta charset=utf-8><title>answer</title>\n"
            '<script src="/answer.js"></script><p>answer</p>\n')


def loopback_site():
    from loopback import LoopbackServer

    site = LoopbackServer()
    site.route("/", page_html())
    site.route("/answer.js", (PAGE_DIR / "answer.js").read_text(), content_type="text/javascript; charset=utf-8")
    return site


def run_in_page(session, kind, *args):
    return page_runs.run_in_page(session, "KeshAnswerBench", kind, args, "answer")


def measure(session, driver_pid, sizes, fetch):
    """The same sequence in every setting: a small warm-up, then each size with its peaks."""
    ui = children_of(driver_pid)[0]
    fetch(sizes[0], warm_up=True)
    figures = {}
    for size in sizes:
        time.sleep(1.0)  # the engine's clean-up after the last answer
        meter = PeakMeter(ui)
        meter.start()
        cpu = CpuMeter(driver_pid)
        cpu.start()
        result = fetch(size)
        # CPU time depends much less on the machine's other load than the wall-clock time.
        result["cpu_ms"] = cpu.stop(1000)
        result["memory"] = meter.stop()
        figures[str(size)] = result
    return figures


def measure_concurrent(session, driver_pid, path, count=CONCURRENT_CALLS, command="read_local_file"):
    """`count` calls of `command` on one file started at once, with the UI process's peak."""
    import base64

    data = path.read_bytes()
    head = base64.b64encode(data[:6]).decode()
    tail = base64.b64encode(data[max(0, 3 * ((len(data) - 1) // 3) - 3):]).decode()
    ui = children_of(driver_pid)[0]
    time.sleep(1.0)
    meter = PeakMeter(ui)
    meter.start()
    result = run_in_page(session, "concurrent", str(path), len(data), head, tail, count, command)
    result["memory"] = meter.stop()
    return result


# ---- the settings -------------------------------------------------------------------------------

def make_files(folder, sizes_mib):
    """Files of random bytes (nothing compresses or repeats), one per size."""
    files = {}
    chunk = os.urandom(MIB)
    for size in sizes_mib:
        path = folder / f"bench{size}.bin"
        with path.open("wb") as out:
            for index in range(size):
                out.write(chunk[index:] + chunk[:index])
        files[size] = path
    return files


def make_preview_file(folder):
    path = folder / "bench-preview.bin"
    path.write_bytes(os.urandom(PREVIEW_SIZE))
    return path


def slow_share():
    """A share of SLOW_FILES files of SLOW_SIZE bytes, mounted, or None where none can be."""
    from stalling_share import StallingShare, Unavailable

    try:
        return StallingShare({f"slow-{index}.bin": os.urandom(SLOW_SIZE)
                              for index in range(SLOW_FILES)}).__enter__()
    except Unavailable:
        return None


def measure_slow_share(session, share):
    """The whole reads of the share's files at once, with what the share served for them."""
    paths = [os.path.join(share.path, f"slow-{index}.bin") for index in range(SLOW_FILES)]
    share.opens.clear()
    share.served.clear()
    share.rate = SLOW_RATE
    try:
        result = run_in_page(session, "files", paths, SLOW_SIZE)
    finally:
        share.rate = None
    result["served_mib_per_file"] = sum(share.served.values()) / SLOW_FILES / MIB
    result["opens_per_file"] = sum(share.opens.values()) / SLOW_FILES
    return result


def run_program(context, params, round_index):
    import base64
    import contextlib

    from chooser import Keyboard, pick, type_path
    from harness import AutomatedProgram

    folder = Path(tempfile.mkdtemp(prefix="answer-bench-")).resolve()
    share = slow_share()
    try:
        files = make_files(folder, params["sizes_mib"])
        preview = make_preview_file(folder)
        share_paths = [] if share is None else [Path(share.path) / f"slow-{index}.bin" for index in range(SLOW_FILES)]
        with loopback_site() as site:
            program = AutomatedProgram(f"answer-program-{round_index}",
                                       script_timeout_ms=int(context.step_timeout * 1000))
            with program:
                program.open(site.url("/"))
                session = program.session
                session.wait_until("return !!window.KeshAnswerBench && !!window.__KESH__;")
                keyboard = Keyboard()
                try:
                    for path in [*files.values(), preview, *share_paths]:
                        outcome = pick(session, keyboard, lambda p=str(path): type_path(session, keyboard, p))
                        if not outcome or not outcome["ok"] or outcome["value"] != [str(path)]:
                            raise RuntimeError(f"the pick of {path} answered {outcome}")
                finally:
                    keyboard.close()

                def fetch(size_mib, warm_up=False):
                    path = files[size_mib]
                    data = path.read_bytes()
                    head = base64.b64encode(data[:6]).decode()
                    # The last two groups of three bytes (the final one perhaps shorter).
                    tail = base64.b64encode(data[max(0, 3 * ((len(data) - 1) // 3) - 3):]).decode()
                    return run_in_page(session, "program", str(path), len(data), head, tail)

                figures = measure(session, program.driver.process.pid, params["sizes_mib"], fetch)
                figures["concurrent"] = measure_concurrent(session, program.driver.process.pid,
                                                           files[CONCURRENT_SIZE_MIB])
                figures["preview"] = measure_concurrent(session, program.driver.process.pid, preview, 1, PREVIEW)
                figures["previews"] = measure_concurrent(session, program.driver.process.pid, preview,
                                                         PREVIEW_CALLS, PREVIEW)
                if share is not None:
                    figures["slow_share"] = measure_slow_share(session, share)
                problems = program.log.problems()
                figures["log_problems"] = [f"{line.level} {line.target}: {line.message}" for line in problems[:5]]
        return figures
    finally:
        if share is not None:
            with contextlib.suppress(Exception):
                share.__exit__(None, None, None)
        for path in folder.iterdir():
            path.unlink()
        folder.rmdir()


def floor_setting(kind):
    def run_floor(context, params, round_index):
        from suites.bridge import AutomatedFloor, parameters as bridge_parameters

        with loopback_site() as site, AutomatedFloor(context, "bare", bridge_parameters(True),
                                                     f"answer-{kind}-{round_index}") as floor:
            session = floor.session
            session.navigate(site.url("/"))
            session.wait_until("return !!window.KeshAnswerBench;")

            def fetch(size_mib, warm_up=False):
                # The same text size as the program's answer of that file (its metadata aside).
                return run_in_page(session, kind, answer_characters(size_mib * MIB) + 120)

            return measure(session, floor.driver.process.pid, params["sizes_mib"], fetch)
    return run_floor


SETTINGS = ((PROGRAM, run_program), (REPLY, floor_setting("reply")), (SCHEME, floor_setting("scheme")))


def run(context):
    params = parameters(context.quick)
    rounds = run_rounds(context, NAME, SETTINGS, params)
    return figures_from(params, rounds)


# ---- figures ------------------------------------------------------------------------------------

def figures_from(params, rounds):
    def values(*path, settings=(PROGRAM, REPLY, SCHEME)):
        return {name: median_of(rounds[name], *path) if name in settings else None
                for name in (PROGRAM, REPLY, SCHEME)}

    figures = []
    for size in params["sizes_mib"]:
        key = str(size)
        section = (f"read_local_file of a picked {size} MiB file ({answer_characters(size * MIB) / 1e6:,.0f} MB of "
                   "Base64), from the call until the page holds the parsed value")
        seconds = values(key, "seconds")
        floors = [name for name in (REPLY, SCHEME) if seconds[name]]
        better = min(floors, key=lambda name: seconds[name]) if floors else None
        over = values(key, "memory", "over_idle_mib")
        time_met = memory_met = None
        if better and seconds[PROGRAM] is not None:
            time_met = seconds[PROGRAM] <= TIME_TARGET * seconds[better]
        if better and over[PROGRAM] is not None and over[better]:
            memory_met = over[PROGRAM] <= MEMORY_TARGET * over[better]
        answer_mib = answer_characters(size * MIB) / MIB
        figures += [
            Figure(section, "time", "s", seconds, better, target=f"<= {TIME_TARGET}x the better floor",
                   met=time_met),
            Figure(section, "  CPU time, UI process (all threads)", "ms", values(key, "cpu_ms", "ui_all_us"), better),
            Figure(section, "  CPU time, UI process main thread", "ms", values(key, "cpu_ms", "ui_main_us"), better),
            Figure(section, "  CPU time, web process (all threads)", "ms", values(key, "cpu_ms", "web_all_us"),
                   better),
            Figure(section, "  UI process: peak over idle", "MiB", over, better,
                   target=f"<= {MEMORY_TARGET}x the better floor's", met=memory_met,
                   note=f"the answer is {answer_mib:,.0f} MiB of text"),
            Figure(section, "  UI process: peak over idle per MiB of answer", "x",
                   {name: None if value is None else value / answer_mib for name, value in over.items()}, None,
                   target=f"<= {MEMORY_TARGET}x"),
            Figure(section, "  web process: peak over idle", "MiB", values(key, "memory", "web_over_idle_mib"),
                   better),
            Figure(section, "  longest main-loop gap before the hand-over", "ms",
                   values(key, "longest_gap_ms", settings=(PROGRAM,)), None,
                   target=f"<= {STALL_TARGET_MS} ms",
                   met=None if values(key, "longest_gap_ms")[PROGRAM] is None
                   else values(key, "longest_gap_ms")[PROGRAM] <= STALL_TARGET_MS),
            Figure(section, "  hand-over: from the answer's notice until the page holds the value", "ms",
                   values(key, "hand_over_ms", settings=(PROGRAM,)), None),
        ]
    if str(CONCURRENT_SIZE_MIB) in map(str, params["sizes_mib"]):
        figures += concurrent_figures(rounds)
    figures += preview_figures(rounds)
    figures += slow_share_figures(rounds)
    if figures:
        figures[0].note = ("floors carry the same text size; the program's figure includes opening, reading and "
                           "encoding the file")
    problems = sorted({p for figures_of_round in rounds[PROGRAM] for p in figures_of_round.get("log_problems", [])})
    if problems and figures:
        figures[0].note += "; the program logged problems: " + "; ".join(problems)
    return figures


def concurrent_figures(rounds):
    section = (f"{CONCURRENT_CALLS} read_local_file calls of the picked {CONCURRENT_SIZE_MIB} MiB file, all "
               "started at once")
    return calls_at_once_figures(rounds, section, "concurrent", (str(CONCURRENT_SIZE_MIB),))


def preview_figures(rounds):
    section = (f"{PREVIEW_CALLS} {PREVIEW} calls of a picked {PREVIEW_SIZE / MIB:.1f} MiB file, all started "
               "at once")
    return calls_at_once_figures(rounds, section, "previews", ("preview",))


def calls_at_once_figures(rounds, section, key, one_key):
    """The calls' times and peak, the peak against that of one answer of the same file."""
    one = median_of(rounds[PROGRAM], *one_key, "memory", "over_idle_mib")
    together = median_of(rounds[PROGRAM], key, "memory", "over_idle_mib")
    ratio = None if one is None or together is None or not one else together / one
    only = {PROGRAM: None, REPLY: None, SCHEME: None}

    def program_value(value):
        return {**only, PROGRAM: value}

    return [
        Figure(section, "time until the last answer", "s",
               program_value(median_of(rounds[PROGRAM], key, "seconds")), None),
        Figure(section, "  time until the first answer", "s",
               program_value(median_of(rounds[PROGRAM], key, "first_seconds")), None),
        Figure(section, "  UI process: peak over idle", "MiB", program_value(together), None),
        Figure(section, f"  UI process: peak over idle per one answer's ({one or 0:,.0f} MiB)", "x",
               program_value(ratio), None, target=f"<= {CONCURRENT_MEMORY_TARGET}x",
               met=None if ratio is None else ratio <= CONCURRENT_MEMORY_TARGET),
        Figure(section, "  web process: peak over idle", "MiB",
               program_value(median_of(rounds[PROGRAM], key, "memory", "web_over_idle_mib")), None),
    ]


def slow_share_figures(rounds):
    seconds = median_of(rounds[PROGRAM], "slow_share", "seconds")
    if seconds is None:
        return []
    share_seconds = SLOW_FILES * SLOW_SIZE / SLOW_RATE
    section = (f"{SLOW_FILES} read_local_file calls of {SLOW_SIZE // MIB} MiB files picked on a share serving "
               f"{SLOW_RATE // MIB} MiB/s, all started at once (the share needs {share_seconds:.0f} s for their bytes)")
    only = {PROGRAM: None, REPLY: None, SCHEME: None}
    return [
        Figure(section, "time until the last answer", "s", {**only, PROGRAM: seconds}, None,
               target=f"<= {SLOW_TARGET}x the share's {share_seconds:.0f} s", met=seconds <= SLOW_TARGET * share_seconds),
        Figure(section, "  bytes the share served per file", "MiB",
               {**only, PROGRAM: median_of(rounds[PROGRAM], "slow_share", "served_mib_per_file")}, None,
               note=f"each file is {SLOW_SIZE // MIB} MiB"),
        Figure(section, "  opens per file", "", {**only, PROGRAM: median_of(rounds[PROGRAM], "slow_share", "opens_per_file")},
               None),
    ]
