"""The command bridge through the real web view: grants, exact names, argument errors, calls the
reader refuses, frames and origins that must reach nothing, a page API the page cannot replace,
bounded ids, and channel delivery: order, and every message's text as sent."""

import json
import re
import secrets
import unittest

from harness import Outcome, ProgramTestCase, invoke
from loopback import LoopbackServer, Response

PAGE = "<!doctype html><meta charset=utf-8><title>e2e</title><p>page</p>"


class BridgeTest(ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = LoopbackServer().start()
        cls.other_site = LoopbackServer().start()
        cls.frame_url = cls.other_site.url("/frame", host="127.0.0.1")
        cls.site.route("/", PAGE)
        cls.site.route("/frame-host", PAGE + f'<iframe id="frame" src="{cls.frame_url}"></iframe>')
        cls.other_site.route("/frame", "<!doctype html><title>frame</title><p>frame</p>")
        # The service approves every request this file makes.
        cls.site.route(
            "/api/desktop/authorized-operation", lambda request: Response(json.dumps({"approved": True}), "application/json")
        )
        cls.start_program("bridge", sites=(cls.site, cls.other_site))

    def open(self, url):
        self.program.open(url)

    def test_granted_commands_answer_on_every_call(self):
        self.open(self.site.url("/"))
        for _ in range(2):
            self.assertEqual(invoke(self.session, "get_dev_auth_port"), Outcome(True, 0))
            self.assertEqual(invoke(self.session, "get_command_stdin_support"), Outcome(True, True))

    def test_names_match_exactly(self):
        self.open(self.site.url("/"))
        for name in ("Get_dev_auth_port", "get_dev_auth_port ", "get_dev_auth_por"):
            with self.subTest(name=name):
                self.assertEqual(invoke(self.session, name), Outcome(False, f"Command {name} not allowed by ACL"))

    def test_argument_errors_name_the_key_and_command(self):
        self.open(self.site.url("/"))
        prefix = "invalid args `eventId` for command `plugin:event|unlisten`: "
        missing = prefix + "command plugin:event|unlisten missing required key eventId"
        outcome = invoke(self.session, "plugin:event|unlisten", {"event": "e2e"})
        self.assertEqual(outcome, Outcome(False, missing))
        # The expected type's wording is the JSON reader's; the found value is named as sent.
        outcome = invoke(self.session, "plugin:event|unlisten", {"event": "e2e", "eventId": "x"})
        self.assertFalse(outcome.ok)
        self.assertRegex(outcome.value, "^" + re.escape(prefix + 'invalid type: string "x", expected ') + ".+")

    def test_a_call_the_reader_refuses_is_answered_and_its_batch_still_runs(self):
        # Calls made in one task travel in one batch; the middle one holds what JSON.stringify
        # writes but the bridge's reader refuses.
        self.open(self.site.url("/"))
        cases = {
            "lone surrogate": "{ event: 'e2e', payload: 'a\\ud800b' }",
            "nesting beyond the bound": "{ event: 'e2e', payload: JSON.parse('['.repeat(200) + ']'.repeat(200)) }",
        }
        for name, bad_args in cases.items():
            with self.subTest(name):
                outcomes = self.session.execute_async(
                    """
                    const done = arguments[0];
                    const settle = (promise) => promise.then((value) => ({ ok: true, value }),
                                                             (value) => ({ ok: false, value }));
                    Promise.all([
                      settle(window.__KESH__.invoke('get_dev_auth_port')),
                      settle(window.__KESH__.invoke('plugin:event|emit', %s)),
                      settle(window.__KESH__.invoke('get_command_stdin_support')),
                    ]).then(done);
                    """
                    % bad_args
                )
                self.assertEqual(outcomes[0], {"ok": True, "value": 0})
                self.assertEqual(outcomes[2], {"ok": True, "value": True})
                self.assertFalse(outcomes[1]["ok"])
                self.assertTrue(
                    outcomes[1]["value"].startswith("invalid args for command `plugin:event|emit`: "), outcomes[1]
                )
        # A command name the reader refuses cannot be named in the answer, but is answered.
        outcome = self.session.execute_async(
            """
            const done = arguments[0];
            window.__KESH__.invoke('get_dev_auth_port\\udc00').then((value) => done({ ok: true, value }),
                                                                   (value) => done({ ok: false, value }));
            """
        )
        self.assertEqual(outcome, {"ok": False, "value": "malformed command request"})

    def test_page_api_cannot_be_replaced(self):
        self.open(self.site.url("/"))
        frozen = self.session.execute(
            """
            const kesh = window.__KESH__;
            const tries = [() => { kesh.invoke = null; }, () => { kesh.event.listen = null; },
                           () => { kesh.dialog.open = null; }, () => { kesh.extra = 1; },
                           () => { kesh.Channel.prototype.toJSON = null; }];
            tries.forEach((attempt) => { try { attempt(); } catch (error) {} });
            return [Object.isFrozen(kesh), Object.isFrozen(kesh.event), Object.isFrozen(kesh.dialog),
                    typeof kesh.invoke, typeof kesh.event.listen, typeof kesh.dialog.open, 'extra' in kesh,
                    typeof kesh.Channel.prototype.toJSON, '__deliver' in kesh];
            """
        )
        self.assertEqual(frozen, [True, True, True, "function", "function", "function", False, "function", False])

    def test_command_ids_a_page_names_are_bounded(self):
        # A cancel of an id no command can have is not kept, and no command takes such an id.
        self.open(self.site.url("/"))
        long_id = "x" * 257
        self.assertEqual(invoke(self.session, "cancel_stream_command", {"commandId": long_id}), Outcome(True, True))
        outcome = self.session.execute_async(
            """
            const [authorizationId, commandId, done] = arguments;
            window.__KESH__.invoke('execute_authorized_stream_command',
                { authorizationId, onEvent: new window.__KESH__.Channel(),
                  message: { type: 'command', commandId, command: 'true' } })
              .then((value) => done({ ok: true, value }), (value) => done({ ok: false, value }));
            """,
            secrets.token_hex(32),
            long_id,
        )
        self.assertEqual(outcome, {"ok": False, "value": "Invalid authorized command"})

    def test_page_world_sees_no_native_handler(self):
        self.open(self.site.url("/"))
        handler = self.session.execute(
            "return !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.keshBridge);"
        )
        self.assertFalse(handler)

    def test_cross_origin_frame_reaches_nothing(self):
        session = self.session
        self.open(self.site.url("/frame-host"))
        # The top page listens to the event a forged call would emit.
        session.execute_async(
            """
            const done = arguments[0];
            window.received = [];
            window.__KESH__.event.listen('e2e-forged', (message) => received.push(message.payload))
                .then(() => done(true), (error) => done(String(error)));
            """
        )
        forge = """
            const [payload, waitMs, done] = arguments;
            const replies = [];
            const finish = () => done({
              kesh: typeof window.__KESH__,
              handler: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.keshBridge),
              replies: replies });
            window.addEventListener('kesh:reply', (event) => { replies.push(event.detail); finish(); });
            // One call line as the page API writes it: number, command, arguments.
            const request = '1\t"plugin:event|emit"\t' + JSON.stringify({ event: 'e2e-forged', payload: payload });
            window.dispatchEvent(new CustomEvent('kesh:invoke', { detail: request }));
            setTimeout(finish, waitMs);
        """
        # In the top frame the same raw request is relayed and answered: the forgery below does
        # not fail for a reason of its own making.
        top = session.execute_async(forge, "top", 10000)
        self.assertEqual(len(top["replies"]), 1, top)

        session.switch_to_frame(session.find_element("#frame"))
        self.assertEqual(session.execute("return location.href;"), self.frame_url)
        inside = session.execute_async(forge, "frame", 1000)
        self.assertEqual(inside, {"kesh": "undefined", "handler": False, "replies": []})
        session.switch_to_frame(None)

        received = session.wait_until("return window.received.length > 0 && window.received;")
        self.assertEqual(received, ["top"])

    def test_top_page_of_a_non_granted_origin_is_refused(self):
        self.open(self.site.url("/", host="127.0.0.1"))
        self.assertEqual(
            invoke(self.session, "get_dev_auth_port"),
            Outcome(False, "Command get_dev_auth_port not allowed by ACL"),
        )

    def test_channel_delivers_every_message_once_in_order(self):
        self.open(self.site.url("/"))
        count = 10000
        result = self.session.execute_async(
            """
            const [count, done] = arguments;
            const seen = [];
            window.__KESH__.event.listen('e2e-order', (message) => {
              if (message.payload !== 'end') { seen.push(message.payload); return; }
              done({ length: seen.length, inOrder: seen.every((value, index) => value === index),
                     firstWrong: seen.findIndex((value, index) => value !== index) });
            }).then(() => {
              // Not awaited: the calls queue up behind each other, as a busy page's would.
              for (let i = 0; i < count; i++) window.__KESH__.event.emit('e2e-order', i);
              window.__KESH__.event.emit('e2e-order', 'end');
            }, (error) => done({ error: String(error) }));
            """,
            count,
        )
        self.assertEqual(result, {"length": count, "inOrder": True, "firstWrong": -1})

    def test_channel_messages_arrive_as_sent_whatever_their_text_holds(self):
        # Texts that a string literal, a script or a text conversion on the way could change,
        # and one message larger than a batch, which travels alone.
        self.open(self.site.url("/"))
        result = self.session.execute_async(
            r"""
            const done = arguments[0];
            const payloads = [
              'quote " backslash \\ slash / tab \t line \n return \r nul \u0000 bell \u0007',
              '</script><script>throw 1</script> ${x} `tick` \'single\'',
              'separators \u2028 \u2029, astral \ud83d\ude00, text \u00e9\u4e2d\u0416',
              { nested: [1, -0.5, 1e21, true, null, { 'key with "quote"': 'v' }] },
              JSON.parse('{"__proto__": {"polluted": true}, "plain": 1}'),
              'x'.repeat(3 * 1024 * 1024 / 2) + '\u00e9'.repeat(1024 * 1024 / 2),
            ];
            const seen = [];
            window.__KESH__.event.listen('e2e-text', (message) => {
              if (message.payload === 'end') {
                done({ same: seen.map((value, index) => JSON.stringify(value) === JSON.stringify(payloads[index])),
                       count: seen.length, polluted: ({}).polluted === true,
                       ownProto: seen[4] !== undefined && Object.getPrototypeOf(seen[4]) === Object.prototype
                         && Object.prototype.hasOwnProperty.call(seen[4], '__proto__') });
                return;
              }
              seen.push(message.payload);
            }).then(() => {
              payloads.forEach((payload) => window.__KESH__.event.emit('e2e-text', payload));
              window.__KESH__.event.emit('e2e-text', 'end');
            }, (error) => done({ error: String(error) }));
            """
        )
        self.assertEqual(result, {"same": [True] * 6, "count": 6, "polluted": False, "ownProto": True})


if __name__ == "__main__":
    unittest.main(verbosity=2)
