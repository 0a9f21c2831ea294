"""The line protocol the loopback helper servers share with the tests that start them.

Every report is one line on standard output, written whole even when handler threads report at
once; closing standard input stops the server, which then prints "DONE".
"""

import sys
import threading


def line_reporter():
    """A function that writes one report line, safe to call from any thread."""
    output_lock = threading.Lock()

    def report(line):
        with output_lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    return report


def serve_until_input_closes(server, report, poll_interval=0.5, on_stop=None):
    """Serves on a thread, reports the port, and stops once the test closes our input."""
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": poll_interval},
                     daemon=True).start()
    report(f"PORT {server.server_address[1]}")
    sys.stdin.read()
    if on_stop:
        on_stop()
    server.shutdown()
    report("DONE")
