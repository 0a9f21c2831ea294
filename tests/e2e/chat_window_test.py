"""The chat window in the real program: open_kesh_chat builds one window "kesh-chat" without any
part of the bridge, and a second call brings the same window forward. Inside it, a script or a
script's window.open can neither move the main window nor open anything outside the app, while
the user's real clicks on the same kinds of links do. A fake xdg-open first on PATH records what
the desktop was asked to open, so nothing real is ever opened."""

import shutil
import tempfile
import unittest
from pathlib import Path

from harness import Outcome, ProgramTestCase, fake_launcher_path, invoke, wait_until
from loopback import LoopbackServer

MAIN_PAGE = "<!doctype html><meta charset=utf-8><title>main</title><p>main</p>"


def chat_page(port):
    main_target = f"https://localhost:{port}"
    return f"""<!doctype html><meta charset=utf-8><title>chat</title>
<a id=main href="{main_target}/clicked">main</a>
<a id=mail href="mailto:clicked@example.com">mail</a>
<a id=blank href="https://elsewhere.example/clicked-blank" target=_blank>blank</a>
<a id=stay href="/chat?stayed">stay</a>
<a id=redirect-mail href="/redirect-mail">redirect to mail</a>
<a id=redirect-main href="/redirect-main">redirect to main</a>
"""


class ChatWindowTest(ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = Path(tempfile.mkdtemp(prefix="chat-window-"))
        cls.record = cls.folder / "opened"
        path = fake_launcher_path(cls.folder, f'printf \'%s\\n\' "$*" >> "{cls.record}"')
        cls.site = LoopbackServer().start()
        cls.site.route("/", MAIN_PAGE)
        cls.site.route("/chat", chat_page(cls.site.port))
        cls.main_target = f"https://localhost:{cls.site.port}"
        cls.site.route("/redirect-mail", "", status=302, headers={"Location": "mailto:redirected@example.com"})
        cls.site.route("/redirect-main", "", status=302, headers={"Location": cls.main_target + "/redirected"})
        env = {"PATH": path,
               "KESH_ALLOWED_HOSTS": "localhost"}
        cls.start_program("chat-window", sites=(cls.site,), env=env)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            shutil.rmtree(cls.folder, ignore_errors=True)

    def opened(self):
        return self.record.read_text().splitlines() if self.record.exists() else []

    def test_chat_window_sorts_links_and_only_clicks_leave_it(self):
        session = self.session
        self.program.open(self.site.url("/"))
        main = session.window_handle()

        # Two calls, one window: the second only brings it forward.
        self.assertEqual(invoke(session, "open_kesh_chat"), Outcome(True, None))
        self.assertEqual(invoke(session, "open_kesh_chat"), Outcome(True, None))
        handles = session.window_handles()
        self.assertEqual(len(handles), 2, handles)
        chat = next(handle for handle in handles if handle != main)

        session.switch_to_window(chat)
        session.navigate(self.site.url("/chat"))
        self.assertEqual(session.current_url(), self.site.url("/chat"))
        # No bridge in the chat page: no page API, no message handler in the page's world.
        self.assertEqual(session.execute("return [typeof window.__KESH__, typeof window.webkit];"),
                         ["undefined", "undefined"])

        # Scripts try to steer the main window and to open things outside: nothing happens.
        session.execute("window.survivor = true; location.href = arguments[0];",
                        self.main_target + "/scripted")
        self.assertTrue(session.execute("return window.open(arguments[0]) === null;",
                                        self.main_target + "/scripted-open"))
        self.assertTrue(session.execute("return window.open('https://elsewhere.example/scripted') === null;"))
        session.execute("document.getElementById('mail').click();")  # synthetic, no gesture
        session.execute("location.href = 'mailto:scripted@example.com';")
        session.execute("location.href = 'file:///etc/passwd';")
        # A navigation that stays in the chat window is followed; the denied ones left the page.
        self.assertTrue(session.execute("return window.survivor === true;"))
        session.execute("location.href = '/chat?stayed';")
        session.wait_until("return location.search === '?stayed' && document.readyState === 'complete';")
        self.assertEqual(self.opened(), [])
        session.switch_to_window(main)
        self.assertEqual(session.current_url(), self.site.url("/"))
        session.switch_to_window(chat)

        # A clicked link whose server redirects elsewhere: the redirect is the server's choice, not
        # the user's, so it neither opens anything outside nor moves the main window.
        for link, path in (("#redirect-mail", "/redirect-mail"), ("#redirect-main", "/redirect-main")):
            session.click(session.find_element(link))
            wait_until(lambda: self.site.requests_to(path), f"the request for {path}")
            # The engine decides on the redirect when the answer arrives; a later script
            # round trip in the same view comes after it.
            session.execute("return document.readyState;")
        session.switch_to_window(main)
        self.assertEqual(session.current_url(), self.site.url("/"))
        session.switch_to_window(chat)

        # The user's clicks: a link of the service's web application opens in the main window,
        # a contact link and a new-window link go to the desktop, and no window is created.
        session.click(session.find_element("#mail"))
        session.click(session.find_element("#blank"))
        session.click(session.find_element("#main"))
        wait_until(lambda: len(self.opened()) >= 2, "two links opened outside")
        self.assertEqual(sorted(self.opened()),
                         ["https://elsewhere.example/clicked-blank", "mailto:clicked@example.com"])
        self.assertEqual(session.current_url(), self.site.url("/chat?stayed"))
        self.assertEqual(len(session.window_handles()), 2)

        session.switch_to_window(main)
        wait_until(lambda: session.current_url() == self.main_target + "/clicked",
                      "the main window showing the clicked link")


if __name__ == "__main__":
    unittest.main(verbosity=2)
