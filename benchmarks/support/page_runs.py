"""One measurement run by a page's benchmark object (window.KeshStreamBench,
window.KeshAnswerBench, ...): started with its kind and arguments, then waited for in slices
shorter than the driver's own time limits."""

WAIT_SLICE_MS = 60000

_START = """
const [name, kind, args, done] = arguments;
window[name].start(kind, args);
done(true);
"""

_WAIT = """
const [name, limit, done] = arguments;
window[name].wait(limit, done);
"""


def run_in_page(session, bench, kind, args, what):
    """The figures the page's `bench` object answers for run `kind`; a run the page reports as
    failed raises, naming it "the {kind} {what}"."""
    session.execute_async(_START, bench, kind, list(args))
    while True:
        outcome = session.execute_async(_WAIT, bench, WAIT_SLICE_MS)
        if outcome is None:
            continue
        if not outcome["ok"]:
            raise RuntimeError(f"the {kind} {what} failed in the page: {outcome['value']}")
        return outcome["value"]
