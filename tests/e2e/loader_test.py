"""The loader page on a fresh start without network: it reaches its connection error, its own
inline script runs under the served policy, and script injected later does not."""

import unittest

import png
from harness import ARTIFACTS, AutomatedProgram, next_frame

ERROR_RED = (0xEF, 0x44, 0x44)  # the error icon
RETRY_GREEN = (0x10, 0xB9, 0x81)  # the retry button


class LoaderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = AutomatedProgram("loader").start()
        cls.session = cls.program.session

    @classmethod
    def tearDownClass(cls):
        cls.program.close()

    def test_offline_start_shows_connection_error_under_the_page_policy(self):
        session = self.session
        session.wait_until(
            "return document.querySelector('#error-state').classList.contains('visible');", timeout=40
        )
        # The failed navigation to the service kept the loader (read once: it may change while
        # a retry navigates).
        url = session.current_url()
        self.assertTrue(url.startswith("kesh://localhost/"), url)

        # The page's own inline script ran: it wrote the error text and hid the spinner.
        state = session.execute(
            "return { message: document.getElementById('error-message').textContent,"
            "         loader: getComputedStyle(document.getElementById('loader')).display,"
            "         url: location.href };"
        )
        self.assertEqual(state["message"], "Unable to connect. Please check your internet connection.")
        self.assertEqual(state["loader"], "none")
        self.assertTrue(state["url"].startswith("kesh://localhost/"), state["url"])

        # A script element added later carries no nonce or known hash: the policy blocks it.
        injected = session.execute_async(
            """
            const done = arguments[0];
            const violations = [];
            document.addEventListener('securitypolicyviolation',
                (event) => violations.push(event.effectiveDirective));
            const script = document.createElement('script');
            script.textContent = 'window.__keshInjectedRan = true;';
            document.body.appendChild(script);
            setTimeout(() => done({ ran: window.__keshInjectedRan === true, violations: violations }), 200);
            """
        )
        self.assertFalse(injected["ran"])
        self.assertTrue(any(d.startswith("script-src") for d in injected["violations"]), injected)

        next_frame(session)
        image = session.screenshot()
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        (ARTIFACTS / "loader-error.png").write_bytes(image)
        self.assertEqual(image[:8], b"\x89PNG\r\n\x1a\n")
        # The painted frame is the error state: the icon's red and the retry button's green show.
        # (The error box alone: decoding the whole window in Python takes seconds.)
        _, _, rows = png.decode(session.element_screenshot(session.find_element("#error-state")))
        self.assertGreater(png.count_near(rows, ERROR_RED), 50)
        self.assertGreater(png.count_near(rows, RETRY_GREEN), 500)


if __name__ == "__main__":
    unittest.main(verbosity=2)
