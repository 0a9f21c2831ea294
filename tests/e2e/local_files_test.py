"""Local files through the real page: the user picks a file in the native chooser (typed into it
through the X server, as a user would), the page reads that file's metadata, preview and whole
content and is refused the file right next to it; many previews at once take turns that their
answers keep until the page has fetched them; a file picked on a share that stops answering
(looking it up, opening it or reading it) holds up neither the window, nor approvals, streams and
terminals, nor reads and picks of other files, whether its page stays or goes; the work a page
left queued never reaches a share once the page is gone; cancelling answers an empty list;
generated attachments stay inside their folder."""

import base64
import os
import shutil
import tempfile
import threading
import unittest
from pathlib import Path

from approvals import approved_site
from chooser import START_PICK, Keyboard, pick, type_path
from harness import ProgramTestCase, invoke, next_frame, wait_until
from page_commands import create_terminal, start_stream, wait_stream, wait_terminal
from stalling_share import StallingShare, Unavailable

# The page allows connections to its own origin only, as a real page may: large answers still
# reach it.
PAGE = ("<!doctype html><meta charset=utf-8>"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"connect-src 'self'\">"
        "<title>e2e</title><p>page</p>")

_KEY_ORDER = """
const [path, done] = arguments;
window.__KESH__.invoke('get_local_file_metadata', { path }).then(
  (value) => done(Object.keys(value)), (error) => done(error));
"""

# The driver does not keep an object's key order: the page reads it.
_READ_WITH_KEYS = """
const [path, done] = arguments;
window.__KESH__.invoke('read_local_file', { path }).then(
  (value) => done({ ok: true, keys: Object.keys(value), value }), (error) => done({ ok: false, value: error }));
"""

# Calls started in the page and not awaited: their outcomes gather in window.started, in the order
# they arrive.
_START_CALLS = """
const [calls, done] = arguments;
window.started = window.started || [];
for (const [name, command, args] of calls)
  window.__KESH__.invoke(command, args).then(
    (value) => window.started.push({ name, ok: true, value }),
    (error) => window.started.push({ name, ok: false, value: error }));
done(true);
"""

# A page that fetches its large answers only when told: each answer's fetch waits in
# window.deferred (window.fetches counts them) until releaseFetches(count) sends the first
# `count`, or fetchAll() sends them all and every later one at once.
_DEFER_FETCHES = """
const done = arguments[0];
const dispatch = window.dispatchEvent.bind(window);
let passing = false;
window.deferred = [];
window.fetches = 0;
window.releaseFetches = (count) => { for (const event of window.deferred.splice(0, count)) dispatch(event); };
window.fetchAll = () => { passing = true; window.releaseFetches(window.deferred.length); };
window.dispatchEvent = (event) => {
  if (event.type !== 'kesh:fetch') return dispatch(event);
  window.fetches++;
  if (passing) return dispatch(event);
  window.deferred.push(event);
  return true;
};
done(true);
"""

# Work on the share, and the program's other work, while the share stalls. The two larger files
# are read at once where the share stalls (one file each: a second open of a file whose read
# waits would wait on it too), past a read's first piece.
_SHARE_FILES = {"report.txt": b"on the share\n", "first.bin": os.urandom(2 << 20), "second.bin": os.urandom(2 << 20)}
# Files that up to eight reads wait on at once, one file each.
_WAITING_FILES = [f"part-{index}.bin" for index in range(8)]
_SHARE_FILES.update({name: os.urandom(3 << 19) for name in _WAITING_FILES})
# Shares that reads wait on: one serving slowly but answering (1 MiB/s, one request after
# another), and ones that stop answering where a file is opened, at its first bytes, or mid-file.
_WAITS = {"slow": {"rate": 1 << 20}, "stalled at open": {"at": "open"},
          "stalled at first bytes": {"at": "read"}, "stalled mid-file": {"at": "read", "beyond": 1 << 20}}
# Where reads on the share stall: looking the file up, opening it, its first bytes, or bytes well
# past those a read takes with its opening turn (48 KiB) and its first full piece (768 KiB).
_STALLS = {"lookup": {}, "open": {"at": "open"}, "first bytes": {"at": "read"},
           "mid-file": {"at": "read", "beyond": 1 << 20}}
# How long anything that does not depend on the share may take to answer: it answers within a
# second when nothing holds it up.
ANSWER = 30
# The workers of picked-file work.
PICKED_FILE_WORKERS = 4


class LocalFilesTest(ProgramTestCase):
    @classmethod
    def setUpClass(cls):
        cls.site, cls.approvals = approved_site(PAGE)
        cls.start_program("local-files", sites=(cls.site,))
        # Typed key by key into the chooser: letters, digits and "/._-" only.
        cls.folder = Path(tempfile.mkdtemp(prefix="local-files-")).resolve()
        (cls.folder / "picked.md").write_text("# picked\n")
        (cls.folder / "neighbour.txt").write_text("not picked\n")

        cls.share = None

    @classmethod
    def tearDownClass(cls):
        if cls.share:
            cls.share.__exit__(None, None, None)
        shutil.rmtree(cls.folder, ignore_errors=True)
        super().tearDownClass()

    def setUp(self):
        self.program.open(self.site.url("/"))
        self.keyboard = Keyboard()
        self.addCleanup(self.keyboard.close)

    def pick(self, keys):
        answer = pick(self.session, self.keyboard, keys)
        if answer is None:
            self.fail("the pick never answered")
        return answer

    def picked_local(self, name, content):
        """A file of the test's folder holding `content`, picked in the chooser."""
        path = self.folder / name
        path.write_bytes(content)
        self.assertEqual(self.pick(lambda: type_path(self.session, self.keyboard, str(path))),
                         {"ok": True, "value": [str(path)]})
        return path

    def test_pick_then_read_only_what_was_picked(self):
        picked = str(self.folder / "picked.md")

        self.assertEqual(self.pick(lambda: type_path(self.session, self.keyboard, picked)),
                         {"ok": True, "value": [picked]})

        self.assertEqual(self.session.execute_async(_KEY_ORDER, picked),
                         ["path", "name", "mediaType", "size", "lastModified"])
        preview = invoke(self.session, "read_local_preview_file", {"path": picked})
        self.assertTrue(preview.ok, preview.value)
        self.assertEqual(preview.value["base64"], "IyBwaWNrZWQK")
        self.assertEqual(preview.value["mediaType"], "text/markdown")
        self.assertEqual(preview.value["size"], 9)

        neighbour = str(self.folder / "neighbour.txt")
        for command in ("get_local_file_metadata", "read_local_file", "read_local_preview_file"):
            with self.subTest(command=command):
                refused = invoke(self.session, command, {"path": neighbour})
                self.assertEqual(refused.value, "Select this file in the Zozivud picker first")

        missing = invoke(self.session, "read_local_file", {})
        self.assertEqual(missing.value, "invalid args `path` for command `read_local_file`: "
                                        "command read_local_file missing required key path")

    def start_pick(self):
        before = self.keyboard.viewable_windows()
        self.session.execute_async(START_PICK)
        self.keyboard.point_at_new_window(before)
        return before

    def test_one_chooser_per_window(self):
        before = self.start_pick()
        # While it is open, a second pick or a save answers as a cancel, and no window is added.
        self.assertEqual(invoke(self.session, "pick_local_files"), (True, []))
        self.assertEqual(invoke(self.session, "save_file_with_dialog",
                                {"filename": "report.txt", "content": "x"}), (True, None))
        self.assertEqual(len(self.keyboard.viewable_windows()), len(before) + 1)
        self.keyboard.press("Escape")
        self.assertEqual(wait_until(lambda: self.session.execute("return window.pick;"), "the pick's answer"),
                         {"ok": True, "value": []})

    def test_a_new_document_closes_the_chooser_and_gains_nothing(self):
        typed = str(self.folder / "typed.txt")
        Path(typed).write_text("typed\n")
        before = self.start_pick()
        self.keyboard.type("/")
        next_frame(self.session)
        self.keyboard.type(typed[1:])
        next_frame(self.session)
        # The page goes before the user confirms: its chooser goes with it.
        self.program.open(self.site.url("/?next"))
        wait_until(lambda: len(self.keyboard.viewable_windows()) == len(before), "the chooser closed")
        self.keyboard.press("Return")
        next_frame(self.session)
        self.assertEqual(invoke(self.session, "get_local_file_metadata", {"path": typed}).value,
                         "Select this file in the Zozivud picker first")

    def test_attachment_write_to_a_fifo_answers_at_once(self):
        written = invoke(self.session, "write_generated_text_attachment",
                         {"attachmentId": "fifo", "fileName": "a.txt", "content": "x"})
        self.assertTrue(written.ok, written.value)
        path = Path(written.value["path"])
        path.unlink()
        os.mkfifo(path)
        self.addCleanup(path.unlink)
        # A reader that never reads: a blocking write of more than a pipe holds would never end.
        reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        refused = invoke(self.session, "write_generated_text_attachment",
                         {"attachmentId": "fifo", "fileName": "a.txt", "content": "x" * (1 << 20)})
        self.assertEqual(refused, (False, "Write error: not a regular file"))
        # The window still answers, and the update gate was released (a removal takes it again).
        self.assertEqual(invoke(self.session, "remove_generated_text_attachment",
                                {"attachmentId": "fifo", "fileName": "missing.txt"}), (True, None))

    def test_whole_read_of_a_large_file(self):
        # Large enough to travel as a large answer does, with bytes of every value.
        content = os.urandom(3 * 1024 * 1024 + 1)
        picked = str(self.picked_local("whole.bin", content))

        read = self.session.execute_async(_READ_WITH_KEYS, picked)
        self.assertTrue(read["ok"], read["value"])
        self.assertEqual(read["keys"], ["path", "name", "mediaType", "size", "lastModified", "base64"])
        self.assertEqual(read["value"]["size"], len(content))
        self.assertEqual(read["value"]["mediaType"], "application/octet-stream")
        self.assertEqual(base64.b64decode(read["value"]["base64"], validate=True), content)

    def picked_on_share(self, name="report.txt"):
        """A file of the share, picked once for the class; skips where FUSE cannot be mounted."""
        if type(self).share is None:
            try:
                type(self).share = StallingShare(_SHARE_FILES).__enter__()
            except Unavailable as error:
                self.skipTest(f"no share can be mounted here: {error}")
            type(self).share.picked = set()
        path = os.path.join(type(self).share.path, name)
        if name not in type(self).share.picked:
            self.assertEqual(self.pick(lambda: type_path(self.session, self.keyboard, path)),
                             {"ok": True, "value": [path]})
            type(self).share.picked.add(name)
        return path

    def started(self):
        return self.session.execute("return window.started;")

    def answered(self, action):
        """What `action` (a call into the page) answers while the share holds what reached it;
        should the window hang instead, the share is resumed first so that the test ends."""
        outcome = []

        def act():
            try:
                outcome.append(action())
            except BaseException as error:  # handed to the test's thread
                outcome.append(error)
        worker = threading.Thread(target=act)
        worker.start()
        worker.join(60)
        if worker.is_alive():
            self.share.resume()
            worker.join()
            self.fail("the window stopped answering while a call waited on the share")
        if isinstance(outcome[0], BaseException):
            raise outcome[0]
        return outcome[0]

    def start_calls(self, calls):
        self.answered(lambda: self.session.execute_async(_START_CALLS, calls))

    def assert_window_answers(self):
        self.assertEqual(self.answered(lambda: invoke(self.session, "get_dev_auth_port")), (True, 0))

    def approve(self, message):
        return self.approvals.approve(message)

    def test_previews_at_once_take_turns_their_answers_keep_until_fetched(self):
        # Large enough that each answer waits for the page to fetch it.
        content = os.urandom(3 * 1024 * 1024 // 2 + 1)
        picked = str(self.picked_local("previewed.bin", content))
        self.session.execute_async(_DEFER_FETCHES)
        calls = 12
        self.start_calls([[f"preview {index}", "read_local_preview_file", {"path": picked}]
                          for index in range(calls)])

        # Two answers wait to be fetched, each keeping a turn: the other previews wait, and the
        # window answers meanwhile.
        wait_until(lambda: self.session.execute("return window.fetches;") == 2, "two answers")
        self.assert_window_answers()
        self.assertEqual(self.started(), [])
        # The page takes one: its turn passes to the next preview, whose answer waits in turn.
        self.session.execute("window.releaseFetches(1);")
        wait_until(lambda: self.session.execute("return window.fetches;") == 3, "the next answer")
        self.assertEqual([outcome["ok"] for outcome in wait_until(self.started, "the fetched answer")], [True])

        self.session.execute("window.fetchAll();")
        outcomes = wait_until(lambda: len(self.started()) == calls and self.started(), "every preview")
        self.assertEqual(sorted(outcome["name"] for outcome in outcomes),
                         sorted(f"preview {index}" for index in range(calls)))
        for outcome in outcomes:
            with self.subTest(preview=outcome["name"]):
                self.assertTrue(outcome["ok"], outcome["value"])
                self.assertEqual(outcome["value"]["size"], len(content))
                self.assertEqual(base64.b64decode(outcome["value"]["base64"], validate=True), content)

    def assert_others_answer(self, local):
        """An approved stat of a local file, a stream command and a terminal with its kill answer
        while the share holds what reached it."""
        stat = {"type": "file_stat", "path": str(local)}
        self.assertEqual(self.answered(lambda: invoke(self.session, "authorized_desktop_file_request",
                                                      {"authorizationId": self.approve(stat), "message": stat})),
                         (True, {"kind": "file", "path": str(local), "sizeBytes": local.stat().st_size}))

        command = {"type": "command", "commandId": "beside-the-share", "command": "printf beside"}
        self.answered(lambda: start_stream(self.session, "beside", self.approve(command), command, timeout=ANSWER))
        stream = self.answered(lambda: wait_stream(self.session, "beside", timeout=ANSWER))
        self.assertEqual(stream["records"], [{"type": "stdout", "data": "beside"}, {"type": "exit", "exitCode": 0}])

        terminal = {"type": "pty_create", "sessionId": "beside", "command": "echo terminal-ready; exec sleep 100"}
        created = self.answered(lambda: create_terminal(self.session, "beside", self.approve(terminal), terminal,
                                                        timeout=ANSWER))
        self.assertTrue(created["ok"], created)
        self.assertNotIn("timedOut", self.answered(lambda: wait_terminal(self.session, "beside", "terminal-ready",
                                                                         timeout=ANSWER)))
        self.assertTrue(self.answered(lambda: invoke(self.session, "execute_pty_kill", {"sessionId": "beside"})).ok)
        self.assertEqual(self.answered(lambda: wait_terminal(self.session, "beside", exits=1, timeout=ANSWER))["exits"],
                         [{"exitCode": 1, "sessionId": "beside", "type": "exit"}])

    def test_a_stalled_share_holds_up_only_its_own_calls(self):
        path = self.picked_on_share()
        local = self.folder / "stat-me.txt"
        local.write_text("local\n")
        calls = 300
        with self.share.stalled():
            self.start_calls([[f"metadata {index}", "get_local_file_metadata", {"path": path}]
                              for index in range(calls)])
            self.assertTrue(self.share.holding.wait(60), "no metadata call reached the share")
            self.assert_others_answer(local)
            self.assertEqual(self.started(), [])
        outcomes = wait_until(lambda: len(self.started()) == calls and self.started(), "every metadata answer",
                              timeout=120)
        for outcome in outcomes:
            self.assertTrue(outcome["ok"], outcome)
            self.assertEqual({key: outcome["value"][key] for key in ("path", "name", "mediaType", "size")},
                             {"path": path, "name": "report.txt", "mediaType": "text/plain", "size": 13})

    def assert_reads_answer(self, outcomes, expected):
        """Every outcome a read's, answering the content `expected` names by the outcome's name."""
        for outcome in outcomes:
            with self.subTest(read=outcome["name"]):
                self.assertTrue(outcome["ok"], outcome["value"])
                self.assertEqual(base64.b64decode(outcome["value"]["base64"], validate=True),
                                 expected[outcome["name"]])

    def test_reads_stalled_on_the_share_hold_up_no_other_read(self):
        stalled_files = {"share whole": self.picked_on_share("first.bin"),
                         "share preview": self.picked_on_share("second.bin")}
        share_reads = [["share whole", "read_local_file", {"path": stalled_files["share whole"]}],
                       ["share preview", "read_local_preview_file", {"path": stalled_files["share preview"]}]]
        share_content = {"share whole": _SHARE_FILES["first.bin"], "share preview": _SHARE_FILES["second.bin"]}
        # Large enough that each answer waits for the page to fetch it.
        content = os.urandom(3 << 19)
        for where, stall in _STALLS.items():
            for page in ("stays", "reloads"):
                with self.subTest(stall=where, page=page):
                    name = f"local-{where.replace(' ', '-')}-{page}.bin"
                    self.program.open(self.site.url(f"/?{name}"))
                    if page == "stays":
                        local = self.picked_local(name, content)
                    with self.share.stalled(**stall):
                        # Two reads wait on the share, one for each reading turn.
                        self.start_calls(share_reads)
                        self.assertTrue(self.share.wait_held(2), "the share's reads never reached it")
                        if page == "reloads":
                            self.program.open(self.site.url(f"/?{name}-reloaded"))
                            local = self.picked_local(name, content)
                        local_reads = [["local preview", "read_local_preview_file", {"path": str(local)}],
                                       ["local whole", "read_local_file", {"path": str(local)}]]
                        self.start_calls(local_reads)
                        answered = self.answered(lambda: wait_until(
                            lambda: len(self.started()) == 2 and self.started(), "the local reads", timeout=ANSWER))
                        self.assert_reads_answer(answered, {"local preview": content, "local whole": content})
                        self.assertEqual(len(self.started()), 2)
                    if page == "reloads":
                        # The reloaded page's reads of the share answer once it does.
                        self.start_calls(share_reads)
                    outcomes = wait_until(lambda: len(self.started()) == 4 and self.started(), "the share's reads",
                                          timeout=120)
                    self.assert_reads_answer(outcomes[2:], share_content)

    def test_a_pick_stalled_on_a_share_leaves_other_picked_files_readable(self):
        on_share = self.picked_on_share()
        local = self.picked_local("beside-the-pick.txt", b"beside\n")
        try:
            second = StallingShare({"late.txt": b"picked late\n"}).__enter__()
        except Unavailable as error:
            self.skipTest(f"no share can be mounted here: {error}")
        self.addCleanup(second.__exit__, None, None, None)
        late = os.path.join(second.path, "late.txt")

        # Work on the first share holds every worker of picked-file work, so what the pick checks
        # once its chooser closes waits behind it; the second share stops answering before then.
        with self.share.stalled():
            self.start_calls([[f"held {index}", "get_local_file_metadata", {"path": on_share}]
                              for index in range(8)])
            self.assertTrue(self.share.holding.wait(60), "no metadata call reached the share")
            before = self.start_pick()
            type_path(self.session, self.keyboard, late)
            wait_until(lambda: len(self.keyboard.viewable_windows()) == len(before), "the chooser closed")
            stalled_pick = second.stalled()
            stalled_pick.__enter__()
            self.addCleanup(stalled_pick.__exit__, None, None, None)
        wait_until(lambda: len(self.started()) == 8, "the first share's answers")
        self.assertTrue(second.holding.wait(60), "the pick's checks never reached the second share")

        # The pick waits on the second share, holding nothing that reads of other files need.
        self.assertEqual(self.answered(lambda: invoke(self.session, "read_local_file", {"path": str(local)})).value["base64"],
                         base64.b64encode(b"beside\n").decode())
        self.assertTrue(self.answered(lambda: invoke(self.session, "get_local_file_metadata",
                                                     {"path": on_share})).ok)
        self.assertIsNone(self.session.execute("return window.pick;"))

        second.resume()
        self.assertEqual(wait_until(lambda: self.session.execute("return window.pick;"), "the pick's answer"),
                         {"ok": True, "value": [late]})
        self.assertEqual(invoke(self.session, "read_local_preview_file", {"path": late}).value["base64"],
                         base64.b64encode(b"picked late\n").decode())

    def test_queued_work_of_a_gone_page_never_reaches_its_share(self):
        on_share = self.picked_on_share()
        local = self.picked_local("after-the-page.txt", b"after\n")
        try:
            second = StallingShare({"queued.txt": b"queued\n", "late.txt": b"picked late\n"}).__enter__()
        except Unavailable as error:
            self.skipTest(f"no share can be mounted here: {error}")
        self.addCleanup(second.__exit__, None, None, None)
        queued = os.path.join(second.path, "queued.txt")
        self.assertEqual(self.pick(lambda: type_path(self.session, self.keyboard, queued)),
                         {"ok": True, "value": [queued]})

        with self.share.stalled():
            # Work on the first share holds every worker of picked-file work; the page's work on the
            # second share queues behind it: metadata, a preview, a whole read and a pick's checks.
            self.start_calls([[f"held {index}", "get_local_file_metadata", {"path": on_share}]
                              for index in range(8)])
            self.assertTrue(self.share.wait_held(4), "the metadata calls never held every worker")
            self.start_calls([["metadata", "get_local_file_metadata", {"path": queued}],
                              ["preview", "read_local_preview_file", {"path": queued}],
                              ["whole", "read_local_file", {"path": queued}]])
            before = self.start_pick()
            type_path(self.session, self.keyboard, os.path.join(second.path, "late.txt"))
            wait_until(lambda: len(self.keyboard.viewable_windows()) == len(before), "the chooser closed")
            seen = len(second.looked_up)
            self.program.open(self.site.url("/?after-the-page"))
        # Calls of the next page queue behind the gone page's work, on every worker: once they
        # answer, that work has been taken up and dropped.
        self.start_calls([[f"next {index}", "get_local_file_metadata", {"path": str(local)}]
                          for index in range(PICKED_FILE_WORKERS)])
        outcomes = wait_until(lambda: len(self.started()) == PICKED_FILE_WORKERS and self.started(),
                              "the next page's calls", timeout=120)
        self.assertTrue(all(outcome["ok"] for outcome in outcomes), outcomes)
        self.assertEqual([name for name, thread in second.looked_up[seen:] if thread == "kesh-picked"], [])
        self.assertEqual(invoke(self.session, "get_local_file_metadata",
                                {"path": os.path.join(second.path, "late.txt")}).value,
                         "Select this file in the Zozivud picker first")

    def test_cancel_answers_an_empty_list(self):
        self.assertEqual(self.pick(lambda: self.keyboard.press("Escape")), {"ok": True, "value": []})

    def test_generated_attachments_stay_in_their_folder(self):
        written = invoke(self.session, "write_generated_text_attachment",
                         {"attachmentId": "../../.ssh", "fileName": ".env", "content": "pasted"})
        self.assertTrue(written.ok, written.value)
        path = Path(written.value["path"])
        self.assertEqual(path.parent.name, "_.._.ssh")
        self.assertEqual(path.parent.parent.name, "generated-text-attachments")
        self.assertEqual(path.name, "env")
        self.assertEqual(path.read_text(), "pasted")

        read = invoke(self.session, "read_generated_text_attachment",
                      {"attachmentId": "../../.ssh", "fileName": ".env"})
        self.assertEqual(read.value["content"], "pasted")
        removed = invoke(self.session, "remove_generated_text_attachment",
                         {"attachmentId": "../../.ssh", "fileName": ".env"})
        self.assertEqual(removed.value, None)
        self.assertFalse(path.exists())


if __name__ == "__main__":
    unittest.main(verbosity=2)
