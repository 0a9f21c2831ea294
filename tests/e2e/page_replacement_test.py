"""A replaced page's calls and messages never outlive it: from the start of a load, the view's
documents reach nothing (their calls are refused, their channels hear nothing more, nothing of
them reaches the next document), and a load that never commits leaves the page that stays
working."""

import json
import secrets
import threading
import unittest

from harness import Outcome, ProgramTestCase, invoke, wait_until
from loopback import LoopbackServer, Response
from webdriver import WebDriverError

PAGE = "<!doctype html><meta charset=utf-8><title>e2e</title><p>page</p>"
ENDPOINT = "/api/desktop/authorized-operation"
REFUSED = "Command {} not allowed by ACL"

# The next document records, from its first script on, every delivery the relay hands to the
# page world, so a message meant for the old document would show here.
NEXT_PAGE = """<!doctype html><meta charset=utf-8><title>next</title>
<script>window.deliveries = [];
window.addEventListener('kesh:deliver', (event) => window.deliveries.push(String(event.detail)));</script>
<p>next</p>"""

# Run in the old document: listens on a channel (anything it hears is reported to the server, as
# the document may be gone by then) and starts a navigation of its own to `target`.
_LISTEN_AND_LEAVE = """
const [target, done] = arguments;
window.__KESH__.event.listen('e2e-old', () => navigator.sendBeacon('/report', JSON.stringify({ heard: true })))
  .then(() => { location.href = target; done(true); }, (error) => done(String(error)));
"""

# Run in the old document once its replacement's load has started: an event emit and an approved
# stream command.
_CALL_WHILE_LEAVING = """
const [authorizationId, done] = arguments;
const calls = [
  ['plugin:event|emit', { event: 'e2e-old', payload: 'late' }],
  ['execute_authorized_stream_command',
   { authorizationId, onEvent: new window.__KESH__.Channel(),
     message: { type: 'command', commandId: 'e2e-late-' + authorizationId.slice(0, 8), command: 'sleep 30' } }],
];
Promise.all(calls.map(([cmd, args]) => window.__KESH__.invoke(cmd, args).then(
  (value) => ({ cmd, ok: true, value }), (value) => ({ cmd, ok: false, value })))).then(done);
"""


class Gate:
    """A page whose answer waits until the test opens the gate; `requested` is set once its
    request arrived."""

    def __init__(self, body):
        self.body = body
        self.requested = threading.Event()
        self.opened = threading.Event()

    def __call__(self, request):
        self.requested.set()
        self.opened.wait(60)
        return Response(self.body)


class PageReplacementTest(ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = LoopbackServer().start()
        cls.site.route("/", PAGE)
        cls.site.route("/next", NEXT_PAGE)
        cls.site.route("/nocontent", Response(b"", status=204))
        cls.site.route(ENDPOINT, cls.authorize)
        cls.site.route("/report", "")
        cls.approved = set()
        cls.start_program("page_replacement", sites=(cls.site,), script_timeout_ms=60000, page_load_strategy="none")

    @classmethod
    def authorize(cls, request):
        return Response(json.dumps({"approved": request.json().get("id") in cls.approved}), "application/json")

    def setUp(self):
        self.site.requests.clear()
        self.show(self.site.url("/"))

    def gate(self, name, body):
        gate = Gate(body)
        self.site.route("/" + name, gate)
        # A test that fails half-way leaves no request waiting.
        self.addCleanup(gate.opened.set)
        return gate

    def reports(self):
        return [request.json() for request in self.site.requests_to("/report")]

    def authorization_requests(self, authorization_id):
        return [request for request in self.site.requests_to(ENDPOINT) if authorization_id in request.body.decode()]

    def ask(self, script, *args):
        """Runs `script` in the document shown now; None while a document is being replaced
        under the script (the driver then reports the frame gone)."""
        try:
            return self.session.execute(script, *args)
        except WebDriverError:
            return None

    def show(self, url):
        """Navigates the main web view to `url` and waits for its page API (the session does not
        wait for loads, so that the tests can act in a document while it is being replaced)."""
        # The document shown now is marked, so that a new document of the same address is told
        # from it.
        ready = (
            "return location.href === arguments[0] && document.readyState === 'complete' && !!window.__KESH__"
            " && !window.e2eLeft;"
        )
        for attempt in range(2):
            self.session.execute("window.e2eLeft = true;")
            self.session.navigate(url)
            try:
                wait_until(lambda: self.ask(ready, url), f"the load of {url}", timeout=30 if attempt else 5,
                           interval=0.02)
                return
            except AssertionError:
                # A load the loader page started on its own can supersede the first navigation.
                if attempt:
                    raise

    def leave_while_calling(self, target, gate, lands_on=None):
        """Navigates from the old document to `target` and, once the load has started (its
        request reached the server), has the old document call; answers the approved
        authorization id its stream command named."""
        authorization_id = secrets.token_hex(32)
        self.approved.add(authorization_id)
        self.assertIs(self.session.execute_async(_LISTEN_AND_LEAVE, target), True)
        self.assertTrue(gate.requested.wait(30))
        outcomes = self.session.execute_async(_CALL_WHILE_LEAVING, authorization_id)
        self.assertEqual(
            outcomes,
            [
                {"cmd": "plugin:event|emit", "ok": False, "value": REFUSED.format("plugin:event|emit")},
                {
                    "cmd": "execute_authorized_stream_command",
                    "ok": False,
                    "value": REFUSED.format("execute_authorized_stream_command"),
                },
            ],
        )
        gate.opened.set()
        landing = lands_on or target
        wait_until(lambda: self.ask("return location.href === arguments[0] && !!window.deliveries;", landing),
                   "the new page", interval=0.02)
        return authorization_id

    def assert_nothing_ran(self, authorization_id):
        self.assertEqual(self.authorization_requests(authorization_id), [])
        self.assertNotIn({"heard": True}, self.reports())

    def test_slow_same_origin_load(self):
        gate = self.gate("slow-same", NEXT_PAGE)
        authorization_id = self.leave_while_calling(self.site.url("/slow-same"), gate)
        # The new page hears its own event once, and nothing the old page's listener was owed.
        payloads = self.session.execute_async(
            """
            const done = arguments[0];
            window.__KESH__.event.listen('e2e-old', () => setTimeout(() => done(
                window.deliveries.flatMap((text) => JSON.parse(text).flatMap((group) => group[1]))
                  .map((message) => message.payload))))
              .then(() => window.__KESH__.event.emit('e2e-old', 'fresh'));
            """
        )
        self.assertEqual(payloads, ["fresh"])
        self.assert_nothing_ran(authorization_id)

    def test_slow_load_of_another_origin(self):
        gate = self.gate("slow-other", NEXT_PAGE)
        authorization_id = self.leave_while_calling(self.site.url("/slow-other", host="127.0.0.1"), gate)
        self.assertEqual(self.session.execute("return window.deliveries;"), [])
        self.assert_nothing_ran(authorization_id)

    def test_redirect_to_another_host(self):
        gate = self.gate("redirected", NEXT_PAGE)
        self.site.route("/redirect", Response(b"", status=302, headers={"Location": self.site.url("/redirected", host="127.0.0.1")}))
        authorization_id = self.leave_while_calling(
            self.site.url("/redirect"), gate, lands_on=self.site.url("/redirected", host="127.0.0.1")
        )
        self.assertEqual(self.session.execute("return window.deliveries;"), [])
        self.assert_nothing_ran(authorization_id)

    def test_call_from_pagehide_reaches_nothing(self):
        self.assertEqual(invoke(self.session, "set_keep_awake_enabled", {"enabled": False}).ok, True)
        authorization_id = secrets.token_hex(32)
        self.approved.add(authorization_id)
        self.session.execute(
            """
            const authorizationId = arguments[0];
            window.addEventListener('pagehide', () => {
              window.__KESH__.invoke('set_keep_awake_enabled', { enabled: true });
              window.__KESH__.invoke('execute_authorized_stream_command',
                { authorizationId, onEvent: new window.__KESH__.Channel(),
                  message: { type: 'command', commandId: 'e2e-pagehide', command: 'sleep 30' } });
            });
            """,
            authorization_id,
        )
        self.show(self.site.url("/next"))
        # Calls of one web process arrive in order: the new page's call comes after the old one's.
        self.assertEqual(invoke(self.session, "get_keep_awake_enabled"), Outcome(True, False))
        self.assertEqual(self.session.execute("return window.deliveries;"), [])
        self.assert_nothing_ran(authorization_id)

    def test_load_that_never_commits_leaves_the_page_working(self):
        # A command of the page runs when the load starts: the start ends it like every command
        # of a page that may be leaving, and what it owes the page arrives once the page stays.
        authorization_id = secrets.token_hex(32)
        self.approved.add(authorization_id)
        result = self.session.execute_async(
            """
            const [authorizationId, done] = arguments;
            window.heard = [];
            const stream = window.stream = { records: [], answer: null };
            const channel = new window.__KESH__.Channel();
            channel.onmessage = (record) => {
              stream.records.push(record);
              if (record.type === 'stdout') {
                location.href = '/nocontent';
                done(true);
              }
            };
            window.__KESH__.event.listen('e2e-stay', (message) => window.heard.push(message.payload))
              .then(() => window.__KESH__.invoke('execute_authorized_stream_command',
                  { authorizationId, onEvent: channel,
                    message: { type: 'command', commandId: 'e2e-stays', command: 'echo started; sleep 30' } }))
              .then((value) => { stream.answer = { ok: true, value }; },
                    (value) => { stream.answer = { ok: false, value }; });
            """,
            authorization_id,
        )
        self.assertIs(result, True)
        wait_until(lambda: self.site.requests_to("/nocontent"), "the 204 request", interval=0.02)
        # Until the engine has given the load up, the page's calls are refused; then they run.
        outcome = wait_until(
            lambda: (lambda found: found if found.ok else None)(invoke(self.session, "get_dev_auth_port")),
            "a call that runs",
        )
        self.assertEqual(outcome, Outcome(True, 0))
        self.assertEqual(self.session.current_url(), self.site.url("/"))
        ended = self.session.execute_async(
            """
            const done = arguments[0];
            const look = () => {
              const stream = window.stream;
              const last = stream.records[stream.records.length - 1];
              if (stream.answer && last && last.type !== 'stdout') done({ answer: stream.answer, last: last.type });
              else setTimeout(look, 20);
            };
            look();
            """
        )
        self.assertEqual(ended["answer"], {"ok": True, "value": None})
        self.assertIn(ended["last"], ("exit", "error"))
        heard = self.session.execute_async(
            """
            const done = arguments[0];
            window.__KESH__.event.emit('e2e-stay', 'still here').then(() => {
              const look = () => window.heard.length ? done(window.heard) : setTimeout(look, 10);
              look();
            }, (error) => done(String(error)));
            """
        )
        self.assertEqual(heard, ["still here"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
