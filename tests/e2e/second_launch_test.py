"""A second launch hands its arguments to the running instance and exits 0 before setup; a deep
link among the first launch's arguments becomes the deep-link service's current link."""

import unittest

from harness import AutomatedProgram, Outcome, Program, invoke
from loopback import LoopbackServer

DEEP_LINK = "rizedav://auth/?token=secret-token#frag"


class SecondLaunchTest(unittest.TestCase):
    def test_second_launch_forwards_and_exits_zero(self):
        debug = {"KESH_LOG": "info,kesh_zarariza_desktop_lib=debug"}
        with Program("first", env=debug) as first:
            first.wait_initialized()
            second = Program("second", args=["one", "two"], env=debug).start()
            self.assertEqual(second.wait(timeout=20), 0)
            # The second process never reached setup.
            self.assertFalse(any("initialized" in line.message for line in second.log.own_lines()))
            # The whole command line arrives: the program path and the two arguments.
            first.log.wait_for("Single instance callback with 3 argument(s)", timeout=10)
            # Arguments (which may hold login tokens) are never written to the log.
            self.assertNotIn("two", "\n".join(line.message for line in first.log.own_lines()))

    def test_first_launch_deep_link_is_the_current_link(self):
        site = LoopbackServer().start()
        site.route("/", "<!doctype html><title>e2e</title>")
        try:
            with AutomatedProgram("deep-link", args=[DEEP_LINK]) as program:
                program.open(site.url("/"))
                self.assertEqual(invoke(program.session, "plugin:deep-link|get_current"), Outcome(True, [DEEP_LINK]))
                self.assertNotIn("secret-token", program.log.text())
        finally:
            site.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
