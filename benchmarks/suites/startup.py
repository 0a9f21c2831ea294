"""Start-up: from launch to the loader page's first paint, and the resident memory once idle, of
the program next to a minimal WebKit window (webkit_floor --page startup: one window of the
program's size, one web view on a local page of the loader page's look and weight), each launched
directly (no driver), a fresh process per round, measured the same way in the same session.

First paint is seen from outside, on the X display: both pages paint their whole body in the
loader's background colour, so the time is that from just before the process is started until
the display holds a run of that colour on the sampled rows (support/screen.py). Memory is the
proportional set size (Pss of /proc/PID/smaps_rollup) summed over the process and every process
it started (the web process, the network process and any sandbox helper), read once the whole
tree has settled (CPU use below IDLE_SHARE over IDLE_WINDOW_S, after at least SETTLE_MIN_S).
"""

import subprocess
import time

from processes import command_of, cpu_seconds, descendants_of
from report import PROGRAM, Figure, median_of, run_rounds
from screen import Screen

NAME = "startup"

FLOOR = "start-up floor"
LEGENDS = {
    FLOOR: "webkit_floor --page startup: one 1280x800 window, one web view, a local page like the loader",
}

TIME_RATIO_TARGET = 1.15
MEMORY_MIB_TARGET = 10
# The process keeper (keeper/) on its own: a small helper, not a second copy of the program.
KEEPER_MIB_TARGET = 2
KEEPER = "kesh-keeper"
# The keeper and its guardian (the keeper's parent, forked from the same file) together.
KEPT_MIB_TARGET = 1
GUARDIAN = "kesh-guardian"
# The loader's background (#0a0a0a); the floor's page uses the same.
PAGE_COLOUR = (0x0a, 0x0a, 0x0a)
# This many pixels of the colour on the sampled rows: far more than anything but the page itself
# could show, far fewer than the page's width on one row.
PAINTED_PIXELS = 400
PAINT_TIMEOUT_S = 60
SETTLE_MIN_S = 2.0
IDLE_WINDOW_S = 0.5
IDLE_SHARE = 0.05
SETTLE_MAX_S = 15.0


def parameters(quick):
    return {"warm_up_launches": 1}


def rollup_kib(pid):
    """Pss, Pss_Anon and the private (Private_Clean + Private_Dirty) size of a process, in KiB,
    or None when it cannot be read (ended, or not ours to read)."""
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                name, _, rest = line.partition(":")
                if name in ("Pss", "Pss_Anon", "Private_Clean", "Private_Dirty"):
                    fields[name] = int(rest.split()[0])
    except (OSError, ValueError, IndexError):
        return None
    if "Pss" not in fields:
        return None
    return {"pss": fields["Pss"], "pss_anon": fields.get("Pss_Anon", 0),
            "private": fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)}


def tree_of(pid):
    return [pid, *descendants_of(pid)]


def tree_cpu(pid):
    total = 0.0
    for member in tree_of(pid):
        try:
            total += cpu_seconds(member)
        except OSError:
            pass
    return total


def settle(pid, process):
    """Waits until the process tree uses almost no CPU; answers the seconds waited."""
    begun = time.monotonic()
    time.sleep(SETTLE_MIN_S)
    while time.monotonic() - begun < SETTLE_MAX_S:
        before, at = tree_cpu(pid), time.monotonic()
        time.sleep(IDLE_WINDOW_S)
        if process.poll() is not None:
            raise RuntimeError(f"the process ended while settling (status {process.returncode})")
        if tree_cpu(pid) - before < IDLE_SHARE * (time.monotonic() - at):
            break
    return time.monotonic() - begun


def memory_of(pid):
    totals = {"pss": 0, "pss_anon": 0, "private": 0}
    members = {}
    unreadable = []
    for member in tree_of(pid):
        sizes = rollup_kib(member)
        name = command_of(member) or str(member)
        if sizes is None:
            unreadable.append(name)
            continue
        members[name] = members.get(name, 0) + sizes["pss"]
        for key in totals:
            totals[key] += sizes[key]
    return {**{f"{key}_mib": value / 1024 for key, value in totals.items()}, "by_process_kib": members,
            "unreadable": unreadable}


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def running(pid):
    """Whether the process still runs: an ended one waiting for its reaper (init here reaps late)
    uses nothing any more."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            text = stat.read()
    except OSError:
        return False
    return text[text.rindex(")") + 2:].split()[0] not in ("Z", "X")


def wait_tree_gone(pid_list, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not any(running(pid) for pid in pid_list):
            return
        time.sleep(0.05)


def launch_and_measure(context, command, log_name, environment):
    screen = Screen()
    try:
        # The window of the previous launch must be gone, or its pixels would count at once.
        screen.wait_clear(PAGE_COLOUR, PAINTED_PIXELS, timeout=15)
        with open(context.logs / f"{log_name}.stderr.log", "ab") as log:
            started = time.monotonic()
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=environment)
        members = [process.pid]
        try:
            painted, gap, longest_gap = screen.wait_painted(PAGE_COLOUR, PAINTED_PIXELS, started, PAINT_TIMEOUT_S,
                                                 lambda: process.poll() is not None)
            if painted is None:
                raise RuntimeError(f"{log_name}: no first paint (status {process.poll()}); "
                                   f"see {context.logs / (log_name + '.stderr.log')}")
            settled = settle(process.pid, process)
            members = tree_of(process.pid)
            figures = {"first_paint_ms": (painted - started) * 1000, "settled_s": settled,
                       "sample_gap_ms": gap, "longest_sample_gap_ms": longest_gap, **memory_of(process.pid)}
        finally:
            stop(process)
            # Its web processes end after it: the next launch must not share the machine with them.
            wait_tree_gone(members)
        return figures
    finally:
        screen.close()


def run_program(context, params, round_index):
    from harness import environment

    return launch_and_measure(context, [str(context.program)], f"startup-program-{round_index}", environment())


def run_floor(context, params, round_index):
    from harness import environment

    command = [str(context.floor), "--page", "startup", "--timeout", "3600"]
    return launch_and_measure(context, command, f"startup-floor-{round_index}", environment())


SETTINGS = ((PROGRAM, run_program), (FLOOR, run_floor))


def run(context):
    params = parameters(context.quick)
    # One launch of each first, not measured: the libraries and the engine's caches are then
    # as warm for the first measured round as for the others.
    for index in range(params["warm_up_launches"]):
        for _, step in SETTINGS:
            step(context, params, f"warm-up-{index}")
    context.progress("startup: warm-up launches done")
    rounds = run_rounds(context, NAME, SETTINGS, params)
    return figures_from(rounds)


def figures_from(rounds):
    def values(*path):
        return {name: median_of(rounds[name], *path) for name in (PROGRAM, FLOOR)}

    section = "start-up: launch to the loader page's first paint; memory once idle"
    paint = values("first_paint_ms")
    memory = values("pss_mib")
    paint_met = None
    if paint[PROGRAM] is not None and paint[FLOOR]:
        paint_met = paint[PROGRAM] <= TIME_RATIO_TARGET * paint[FLOOR]
    memory_met = None
    if memory[PROGRAM] is not None and memory[FLOOR] is not None:
        memory_met = memory[PROGRAM] - memory[FLOOR] <= MEMORY_MIB_TARGET
    keeper = _first_member(rounds[PROGRAM], (KEEPER,))
    kept = _first_member(rounds[PROGRAM], (KEEPER, GUARDIAN))
    figures = [
        Figure(section, "launch to first paint", "ms", paint, FLOOR,
               target=f"<= {TIME_RATIO_TARGET}x floor", met=paint_met),
        Figure(section, "PSS once idle, process and its children", "MiB", memory, FLOOR,
               target=f"<= floor + {MEMORY_MIB_TARGET} MiB", met=memory_met),
        Figure(section, "  of which the UI process", "MiB",
               {name: _first_member(rounds[name], ("kesh-security-d", "webkit_floor")) for name in (PROGRAM, FLOOR)},
               FLOOR),
        Figure(section, "  of which the web process", "MiB",
               {name: _first_member(rounds[name], ("WebKitWebProces",)) for name in (PROGRAM, FLOOR)}, FLOOR),
        Figure(section, "  of which the network process", "MiB",
               {name: _first_member(rounds[name], ("WebKitNetworkPr",)) for name in (PROGRAM, FLOOR)}, FLOOR),
        Figure(section, "  of which the process keeper", "MiB", {PROGRAM: keeper, FLOOR: None},
               target=f"<= {KEEPER_MIB_TARGET} MiB", met=None if keeper is None else keeper <= KEEPER_MIB_TARGET),
        Figure(section, "  of which the process keeper and its guardian", "MiB", {PROGRAM: kept, FLOOR: None},
               target=f"<= {KEPT_MIB_TARGET} MiB", met=None if kept is None else kept <= KEPT_MIB_TARGET),
        Figure(section, "anonymous PSS (not shared with other programs' files)", "MiB", values("pss_anon_mib"), FLOOR),
        Figure(section, "private (USS: pages no other process maps now)", "MiB", values("private_mib"), FLOOR),
        Figure(section, "time to settle before the memory is read", "s", values("settled_s"), FLOOR),
    ]
    if memory[PROGRAM] is not None and memory[FLOOR] is not None:
        figures[1].note = (f"the program uses {memory[PROGRAM] - memory[FLOOR]:+.1f} MiB against the floor; PSS "
                           "divides a shared file's pages among every process that maps them, so other WebKit "
                           "processes running on the machine lower it (the private row too); the anonymous row "
                           "does not depend on them")
    gaps = values("sample_gap_ms")
    longest = max((r["longest_sample_gap_ms"] for name in rounds for r in rounds[name]), default=None)
    if gaps[PROGRAM] is not None:
        figures[0].note = (f"the display was sampled every {max(g for g in gaps.values() if g is not None):.2f} ms "
                           f"(median gap; the longest, while the display server was busy, {longest:.0f} ms), "
                           "from just before the process was started")
    unreadable = sorted({member for setting in rounds for r in rounds[setting] for member in r.get("unreadable", [])})
    if unreadable:
        figures[1].note = "; ".join(filter(None, (figures[1].note,
                                                  f"unreadable, not counted: {', '.join(unreadable)}")))
    return figures


def _first_member(rounds_of_setting, names):
    """The median over rounds of the PSS (MiB) of the processes whose name is one of `names`."""
    values = []
    for figures in rounds_of_setting:
        found = [kib for name, kib in figures.get("by_process_kib", {}).items() if name in names]
        if found:
            values.append(sum(found) / 1024)
    if not values:
        return None
    values.sort()
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2
