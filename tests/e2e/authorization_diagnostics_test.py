"""When the service's edge challenges the approval request, the page that asked for diagnostic
receipts gets them on its own channels, member for member, while the command's answer stays the
plain refusal; a page that asked for none gets only that refusal."""

import json
import re
import secrets
import time
import unittest

from harness import ProgramTestCase
from loopback import LoopbackServer, Response

PAGE = "<!doctype html><meta charset=utf-8><title>e2e</title><p>page</p>"
ENDPOINT = "/api/desktop/authorized-operation"
REQUEST_ID = "iad1::fra1::abcde-1700000000000-0123456789ab"

CHANNELS = [
    "onAuthorizationDiagnostic",
    "onAuthorizationCauseDiagnostic",
    "onAuthorizationResponseDiagnostic",
    "onAuthorizationMitigationDiagnostic",
    "onAuthorizationChallengeDiagnostic",
    "onAuthorizationTransportDiagnostic",
    "onAuthorizationIoDiagnostic",
    "onAuthorizationConnectorDiagnostic",
    "onAuthorizationResponseReadDiagnostic",
    "onAuthorizationResponseReadTimingDiagnostic",
]

# Invokes the stream command with a channel for each name in `names`; each channel keeps the
# records it receives as their JSON text, which shows the members in the order they arrived.
_START = """
const [authorizationId, message, names, done] = arguments;
const run = window.run = { texts: {}, answer: null };
const args = { authorizationId, message, onEvent: new window.__KESH__.Channel() };
run.texts.onEvent = [];
args.onEvent.onmessage = (record) => run.texts.onEvent.push(JSON.stringify(record));
for (const name of names) {
  const channel = new window.__KESH__.Channel();
  run.texts[name] = [];
  channel.onmessage = (record) => run.texts[name].push(JSON.stringify(record));
  args[name] = channel;
}
window.__KESH__.invoke('execute_authorized_stream_command', args)
  .then((value) => { run.answer = { ok: true, value }; },
        (error) => { run.answer = { ok: false, value: error }; });
done(true);
"""


def masked(text):
    return re.sub(r'"capturedAtMs":\d+', '"capturedAtMs":#', text)


class AuthorizationDiagnosticsTest(ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = LoopbackServer().start()
        cls.site.route("/", PAGE)
        cls.site.route(
            ENDPOINT,
            Response(
                "",
                "text/plain",
                403,
                {"x-vercel-mitigated": "challenge", "x-vercel-id": REQUEST_ID, "retry-after": "120"},
            ),
        )
        cls.start_program("authorization-diagnostics", sites=(cls.site,))

    def setUp(self):
        self.program.open(self.site.url("/"))

    def run_command(self, names, expected_records):
        message = {"type": "command", "commandId": "e2e-" + secrets.token_hex(4), "command": "true"}
        self.session.execute_async(_START, secrets.token_hex(32), message, names)
        # The answer and the records travel separately: wait for both.
        deadline = time.monotonic() + 20
        while True:
            run = self.session.execute("return window.run;")
            arrived = sum(len(texts) for texts in run["texts"].values())
            if run["answer"] is not None and arrived >= expected_records:
                return run
            if time.monotonic() > deadline:
                self.fail(f"the command did not end with {expected_records} records: {run}")
            time.sleep(0.05)

    def test_a_challenged_approval_is_described_on_the_pages_channels(self):
        run = self.run_command(CHANNELS, 3)
        self.assertEqual(run["answer"], {"ok": False, "value": "Zozivud operation was not authorized"})
        received = {name: [masked(text) for text in texts] for name, texts in run["texts"].items() if texts}
        self.assertEqual(
            received,
            {
                "onAuthorizationResponseDiagnostic": [
                    '{"version":1,"httpStatus":403,"approval":"not_checked","originClass":"localhost",'
                    f'"platform":"linux","requestIdShape":"valid","requestId":"{REQUEST_ID}"}}'
                ],
                "onAuthorizationMitigationDiagnostic": ['{"version":1,"mitigation":"challenge"}'],
                "onAuthorizationChallengeDiagnostic": [
                    '{"version":1,"capturedAtMs":#,"requestId":{"kind":"present",'
                    f'"value":"{REQUEST_ID}"}},"retryAfter":{{"kind":"seconds","seconds":120}}}}'
                ],
            },
        )
        captured = json.loads(run["texts"]["onAuthorizationChallengeDiagnostic"][0])["capturedAtMs"]
        self.assertLess(abs(captured - time.time() * 1000), 600000)

    def test_without_channels_the_answer_is_the_same(self):
        run = self.run_command([], 0)
        self.assertEqual(run["answer"], {"ok": False, "value": "Zozivud operation was not authorized"})
        self.assertEqual(run["texts"], {"onEvent": []})


if __name__ == "__main__":
    unittest.main(verbosity=2)
