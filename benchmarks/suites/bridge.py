"""The command bridge and page channels: the program's figures next to the engine's floor
(webkit_floor), all measured by the same page code (page/measure.js) in the same session.

Four settings, each a fresh process per round, run alternately:
  program          the program under WebDriver, its page on http://localhost:PORT/ (a granted
                   origin) in window "main"; get_dev_auth_port through __KESH__.invoke, events
                   through __KESH__.event.
  relay floor      webkit_floor --page relay under WebDriver: the program's own page API and relay
                   with a native side that answers at once (no checks, no router).
  floor            webkit_floor --page bare under WebDriver: a bare message handler with reply and
                   a bare evaluate-javascript push. The reference of the targets: the program
                   runs under WebDriver too, and the driver's automation session alone makes
                   the engine slower.
  floor, no driver webkit_floor --page bare on its own.
  extension floor  webkit_floor --page extension under WebDriver: the bare page's calls through a
                   web-process extension that gives only the main frame's main world a call
                   function and sends with reply to the view (no hop between worlds). Round trip
                   and concurrent calls only: what removing the relay's hop would leave.
"""

import json
import subprocess
import time
from pathlib import Path

from processes import CpuMeter
from report import PROGRAM, Figure, median_of, run_rounds

NAME = "bridge"

PAGE_DIR = Path(__file__).resolve().parent.parent / "page"
CONCURRENT = 10000
ROUND_TRIP_RATIO_TARGET = 1.3
CONCURRENT_SECONDS_TARGET = 0.4

RELAY = "relay floor"
FLOOR = "floor"
STANDALONE = "floor, no driver"
EXTENSION = "extension floor"
LEGENDS = {
    PROGRAM: "the program under WebDriver (page on a loopback http://localhost origin)",
    RELAY: "the program's page API and relay, native side answers at once (webkit_floor --page relay)",
    FLOOR: "bare handler with reply / bare evaluate push, under WebDriver: the reference (webkit_floor)",
    STANDALONE: "the same bare floor without WebDriver",
    EXTENSION: "calls through a web-process extension's main-frame function, sent with reply to the view, "
               "under WebDriver (webkit_floor --page extension)",
}


def parameters(quick):
    return {
        "calls": 1000 if quick else 4000,
        # performance.now() steps by 1 ms in these pages: a group of 50 sequential calls times a
        # round trip to 0.02 ms.
        "group": 50,
        "concurrent": CONCURRENT,
        "messages": [10000] if quick else [10000, 100000],
        "size": 256,
    }


def floor_arguments(page, params, step_timeout):
    return [
        "--page", page,
        "--calls", str(params["calls"]),
        "--group", str(params["group"]),
        "--concurrent", str(params["concurrent"]),
        "--messages", ",".join(str(count) for count in params["messages"]),
        "--size", str(params["size"]),
        "--timeout", str(int(step_timeout)),
    ]


def serve_scripts(site, scripts):
    for script in scripts:
        site.route("/" + script, (PAGE_DIR / script).read_text(), content_type="text/javascript; charset=utf-8")
    return site


# The program's page and the relay floor's page under WebDriver: the measurements are called one
# at a time from here.
MEASURED_PAGE = """<!doctype html><meta charset=utf-8><title>bench</title>
<script src="/measure.js"></script><script src="/program.js"></script><p>bench</p>"""

_CALL = """
const [bench, method, args, done] = arguments;
Promise.resolve().then(() => window[bench][method](...args)).then(
  (value) => done({ ok: true, value: value }),
  (error) => done({ ok: false, value: String(error && error.stack || error) }));
"""


def page_call(session, method, *args, bench="KeshProgramBench"):
    answer = session.execute_async(_CALL, bench, method, list(args))
    if not answer["ok"]:
        raise RuntimeError(f"{method} failed in the page: {answer['value']}")
    return answer["value"]


def measured(meter, per, session, method, *args, bench="KeshProgramBench"):
    """A page measurement with the CPU time both processes spent on it, per unit of work."""
    meter.start()
    figures = page_call(session, method, *args, bench=bench)
    figures["cpu"] = meter.stop(per)
    return figures


def measure_page(session, params, meter):
    session.wait_until("return !!window.KeshProgramBench && KeshProgramBench.ready();")
    figures = {"timer_resolution_ms": page_call(session, "timerResolution")}
    figures["round_trip"] = page_call(session, "roundTrip", params["calls"], params["group"])
    figures["concurrent"] = measured(meter, params["concurrent"], session, "concurrent", params["concurrent"])
    figures["breakdown"] = page_call(session, "breakdown", params["concurrent"])
    figures["events"] = [measured(meter, count, session, "events", count, params["size"]) for count in params["messages"]]
    return figures


# ---- the four settings --------------------------------------------------------------------------

def run_program(context, params, round_index):
    # From the end-to-end support folder, on the import path inside a session.
    from harness import AutomatedProgram
    from loopback import LoopbackServer

    site = serve_scripts(LoopbackServer(), ("measure.js", "program.js"))
    site.route("/", MEASURED_PAGE)
    with site:
        program = AutomatedProgram(f"program-{round_index}", script_timeout_ms=int(context.step_timeout * 1000))
        with program:
            program.open(site.url("/"))
            figures = measure_page(program.session, params, CpuMeter(program.driver.process.pid))
            problems = program.log.problems()
            figures["log_problems"] = [f"{line.level} {line.target}: {line.message}" for line in problems[:5]]
    return figures


class AutomatedFloor:
    """webkit_floor started by WebKitWebDriver, as the program is."""

    def __init__(self, context, page, params, log_name):
        from harness import environment
        from webdriver import Driver

        self.context = context
        self.arguments = ["--automation", *floor_arguments(page, params, context.step_timeout)]
        self.driver = Driver(context.logs / f"{log_name}.stderr.log", environment())
        self.session = None

    def cpu_meter(self):
        return CpuMeter(self.driver.process.pid)

    def __enter__(self):
        self.driver.start()
        try:
            self.session = self.driver.new_session(self.context.floor, self.arguments)
            self.session.set_timeouts(script_ms=int(self.context.step_timeout * 1000), page_load_ms=30000)
        except BaseException:
            self.driver.stop()
            raise
        return self

    def __exit__(self, *exc):
        try:
            self.session.delete()
        finally:
            self.driver.stop()


def run_relay_floor(context, params, round_index):
    from loopback import LoopbackServer

    site = serve_scripts(LoopbackServer(), ("measure.js", "program.js"))
    site.route("/", MEASURED_PAGE)
    with site, AutomatedFloor(context, "relay", params, f"relay-floor-{round_index}") as floor:
        floor.session.navigate(site.url("/"))
        return measure_page(floor.session, params, floor.cpu_meter())


def bare_floor_page(params, call=None):
    config = json.dumps({"autorun": False, **({"call": call} if call else {}), **{key: params[key] for key in ("calls", "group", "concurrent", "messages", "size")}})
    return ("<!doctype html><meta charset=utf-8><title>floor</title>\n"
            f"<script>window.KESH_FLOOR_CONFIG = {config};</script>\n"
            '<script src="/measure.js"></script><script src="/floor.js"></script>\n')


def run_floor(context, params, round_index):
    """The bare floor page, driven one measurement at a time as the program's page is."""
    from loopback import LoopbackServer

    site = serve_scripts(LoopbackServer(), ("measure.js", "floor.js"))
    site.route("/", bare_floor_page(params))
    bench = "KeshFloorBench"
    with site, AutomatedFloor(context, "bare", params, f"floor-{round_index}") as floor:
        session = floor.session
        session.navigate(site.url("/"))
        session.wait_until("return !!window.KeshFloorBench && KeshFloorBench.ready();")
        meter = floor.cpu_meter()
        count = params["concurrent"]
        figures = {"timer_resolution_ms": page_call(session, "timerResolution", bench=bench)}
        figures["round_trip"] = page_call(session, "roundTrip", params["calls"], params["group"], bench=bench)
        # Rotated per round: the engine's clean-up after one variant may fall into the next one.
        variants = (("concurrent", "concurrent"), ("concurrent_object", "concurrentObject"),
                    ("concurrent_string", "concurrentString"))
        shift = round_index % len(variants)
        for key, method in variants[shift:] + variants[:shift]:
            figures[key] = measured(meter, count, session, method, count, bench=bench)
        figures["push_batched"], figures["push_single"], figures["echo"] = [], [], []
        for count in params["messages"]:
            for mode in ("batched", "single"):
                figures[f"push_{mode}"].append(
                    measured(meter, count, session, "push", mode, count, params["size"], bench=bench))
            figures["echo"].append(measured(meter, count, session, "echo", count, params["size"], bench=bench))
    return figures


def run_extension_floor(context, params, round_index):
    """The bare floor page with its calls through the web-process extension."""
    from loopback import LoopbackServer

    site = serve_scripts(LoopbackServer(), ("measure.js", "floor.js"))
    site.route("/", bare_floor_page(params, call="extension"))
    bench = "KeshFloorBench"
    with site, AutomatedFloor(context, "extension", params, f"extension-floor-{round_index}") as floor:
        session = floor.session
        session.navigate(site.url("/"))
        session.wait_until("return !!window.KeshFloorBench && KeshFloorBench.ready();")
        answer = page_call(session, "probe", bench=bench)
        if answer != 0:
            raise RuntimeError(f"the extension's call was not admitted (answer {answer!r})")
        figures = {"timer_resolution_ms": page_call(session, "timerResolution", bench=bench)}
        figures["round_trip"] = page_call(session, "roundTrip", params["calls"], params["group"], bench=bench)
        figures["concurrent"] = measured(floor.cpu_meter(), params["concurrent"], session, "concurrent",
                                         params["concurrent"], bench=bench)
    return figures


def run_standalone_floor(context, params, round_index):
    """The bare floor on its own: it loads its page itself and prints the figures."""
    command = [str(context.floor), *floor_arguments("bare", params, context.step_timeout)]
    log_path = context.logs / f"floor-no-driver-{round_index}.stderr.log"
    with open(log_path, "wb") as log:
        completed = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                                   timeout=context.step_timeout + 30)
    if completed.returncode != 0:
        raise RuntimeError(f"webkit_floor exited with status {completed.returncode}; see {log_path}")
    # Other processes of the session (the accessibility bus) may write a line to the same output.
    for line in reversed(completed.stdout.decode(errors="replace").splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    raise RuntimeError(f"webkit_floor printed no figures; see {log_path}")


SETTINGS = ((PROGRAM, run_program), (RELAY, run_relay_floor), (FLOOR, run_floor), (STANDALONE, run_standalone_floor),
            (EXTENSION, run_extension_floor))


def run(context):
    params = parameters(context.quick)
    rounds = run_rounds(context, NAME, SETTINGS, params)
    return figures_from(params, rounds)


# ---- figures ------------------------------------------------------------------------------------

def figures_from(params, rounds):
    def values(*path, settings=(PROGRAM, RELAY, FLOOR, STANDALONE, EXTENSION), floor_path=None):
        """The median over rounds in each setting; the bare floor pages may name it differently."""
        out = {}
        for name in settings:
            own = floor_path if floor_path and name in (FLOOR, STANDALONE) else path
            out[name] = median_of(rounds[name], *own) if own else None
        return out

    section = (f"command bridge: get_dev_auth_port ({params['calls']} sequential calls, timed in groups "
               f"of {params['group']})")
    round_trip = values("round_trip", "median_ms")
    met = None
    if round_trip[PROGRAM] is not None and round_trip[FLOOR]:
        met = round_trip[PROGRAM] <= ROUND_TRIP_RATIO_TARGET * round_trip[FLOOR]
    if round_trip[FLOOR] and round_trip[EXTENSION] is not None:
        ratios = [f"extension floor {round_trip[EXTENSION] / round_trip[FLOOR]:.2f}x the floor"]
        if round_trip[RELAY]:
            ratios.append(f"relay floor {round_trip[RELAY] / round_trip[FLOOR]:.2f}x")
        extension_note = ", ".join(ratios)
    else:
        extension_note = ""
    concurrent = values("concurrent", "seconds")
    concurrent_label = f"{params['concurrent']:,} concurrent invokes"
    figures = [
        Figure(section, "round trip, median", "ms", round_trip, FLOOR,
               target=f"<= {ROUND_TRIP_RATIO_TARGET}x floor", met=met, note=extension_note),
        Figure(section, "round trip, mean", "ms", values("round_trip", "mean_ms"), FLOOR),
        Figure(section, concurrent_label, "s", concurrent, FLOOR, target=f"< {CONCURRENT_SECONDS_TARGET} s",
               met=None if concurrent[PROGRAM] is None else concurrent[PROGRAM] < CONCURRENT_SECONDS_TARGET),
        Figure(section, "  of which starting them", "s", values("concurrent", "start_seconds"), FLOOR),
    ]

    size = params["size"]
    channels = f"page channels: events emitted by the page to its own listener ({size}-byte payloads)"
    for index, count in enumerate(params["messages"]):
        label = f"{count:,} events"
        figures += [
            Figure(channels, f"{label}, until the last arrives", "s",
                   values("events", index, "seconds", floor_path=("echo", index, "seconds")), FLOOR),
            Figure(channels, f"{label}", "msg/s",
                   values("events", index, "messages_per_second",
                          floor_path=("echo", index, "messages_per_second")), FLOOR, cost="rate"),
            Figure(channels, f"{label}", "MB/s",
                   values("events", index, "megabytes_per_second",
                          floor_path=("echo", index, "megabytes_per_second")), FLOOR, cost="rate"),
        ]

    pushes = f"native push into the page, bare floor only ({size}-byte messages' payloads)"
    for index, count in enumerate(params["messages"]):
        for mode, text in (("push_batched", "batched, <= 1 MiB per evaluate"), ("push_single", "one per evaluate")):
            for unit, key in (("msg/s", "messages_per_second"), ("MB/s", "megabytes_per_second")):
                figures.append(Figure(pushes, f"{count:,} messages, {text}", unit,
                                      values(settings=(FLOOR, STANDALONE), floor_path=(mode, index, key)),
                                      FLOOR, cost="rate"))

    steps = "page-side steps of one call, each timed alone (microseconds per call)"
    per_call = 1e6 / params["concurrent"]
    start = values("concurrent", "start_seconds")
    figures.append(Figure(steps, "starting one call (invoke; the floor: postMessage)", "us",
                          {name: None if value is None else value * per_call for name, value in start.items()}, FLOOR))
    for variant, text in (("concurrent_object", "floor posting the relay's object, not a number"),
                          ("concurrent_string", "floor posting it as one string")):
        start_of = values(settings=(FLOOR, STANDALONE), floor_path=(variant, "start_seconds"))
        figures.append(Figure(steps, "  " + text, "us",
                              {name: None if value is None else value * per_call for name, value in start_of.items()},
                              None))
    for key, text in (
        ("promise_us", "new Promise"),
        ("stringify_us", "JSON.stringify of the request"),
        ("event_without_listener_us", "CustomEvent dispatched, no listener"),
        ("event_to_relay_us", "CustomEvent dispatched to the relay's world"),
        ("location_href_us", "String(location.href)"),
        ("reply_event_us", "reply CustomEvent + JSON.parse in the page API"),
    ):
        figures.append(Figure(steps, "  " + text, "us", values("breakdown", key, settings=(PROGRAM, RELAY)), None))

    driven = (PROGRAM, RELAY, FLOOR, EXTENSION)
    processes = (("ui_main_us", "UI process, main thread"),
                 ("ui_all_us", "UI process, all threads"),
                 ("web_main_us", "web process, main thread"),
                 ("web_all_us", "web process, all threads"))
    cpu = ("CPU time per call (microseconds) during the concurrent invokes; the floor's variants post "
           "the relay's {request, href} object, or the same as one string href + '\\n' + request")
    for key, text in processes:
        figures.append(Figure(cpu, text, "us", values("concurrent", "cpu", key, settings=driven), FLOOR))
    for variant, label in (("concurrent_object", "the relay's object"), ("concurrent_string", "it as one string")):
        for key, text in processes[::2]:
            figures.append(Figure(cpu, f"{text}, floor posting {label}", "us",
                                  values(settings=(FLOOR,), floor_path=(variant, "cpu", key)), None))
    for index, count in enumerate(params["messages"]):
        events_cpu = f"CPU time per event (microseconds), {count:,} events emitted and delivered"
        for key, text in processes:
            figures.append(Figure(events_cpu, text, "us",
                                  values("events", index, "cpu", key, settings=driven,
                                         floor_path=("echo", index, "cpu", key)), FLOOR))

    resolution = median_of([r for name in rounds for r in rounds[name]], "timer_resolution_ms")
    if resolution is not None and resolution > 0.005:
        timer = (f"performance.now() steps by {resolution:.3f} ms in these pages, so each sample is the "
                 f"mean of a group of {params['group']} sequential calls")
        figures[0].note = "; ".join(filter(None, (figures[0].note, timer)))
    problems = sorted({p for figures_of_round in rounds[PROGRAM] for p in figures_of_round.get("log_problems", [])})
    if problems:
        figures[2].note = "the program logged problems: " + "; ".join(problems)
    return figures
