"""Stream commands and terminal sessions started from the page, several at once, each kept under a
key of the test's choosing: window.streams[key] and window.terminals[key] hold what arrived.

Every call takes `timeout` (seconds): how long to wait for the program's answer, so that a test
fails, instead of hanging, when the page stops answering."""

# The page keeps a stream's records, its standard output, its final record and the invocation's
# answer.
_START_STREAM = """
const [key, authorizationId, message, done] = arguments;
window.streams = window.streams || {};
const stream = window.streams[key] = { records: [], stdout: '', final: null, answer: null };
const channel = new window.__KESH__.Channel();
channel.onmessage = (record) => {
  stream.records.push(record);
  if (record.type === 'stdout') stream.stdout += record.data;
  if (record.type === 'exit' || record.type === 'error') stream.final = record;
};
window.__KESH__.invoke('execute_authorized_stream_command', { authorizationId, message, onEvent: channel })
  .then((value) => { stream.answer = { ok: true, value }; },
        (error) => { stream.answer = { ok: false, value: error }; });
done(true);
"""

# Answers the stream once `text` is in its output, or once it ended (its invocation failed, or
# its final record came); with timedOut set when neither happens within the time given.
_WAIT_STREAM = """
const [key, text, milliseconds, done] = arguments;
const deadline = Date.now() + milliseconds;
const look = () => {
  const stream = window.streams[key];
  const ended = stream.answer && (!stream.answer.ok || stream.final);
  if (ended || (text && stream.stdout.includes(text))) done(Object.assign({ ended: !!ended }, stream));
  else if (Date.now() > deadline) done(Object.assign({ timedOut: true, ended: false }, stream));
  else setTimeout(look, 20);
};
look();
"""

# Creates a terminal session; the page keeps its output and exit records, and counts the
# messages that came after an exit record.
_CREATE_TERMINAL = """
const [key, authorizationId, message, done] = arguments;
window.terminals = window.terminals || {};
const terminal = window.terminals[key] = { output: '', exits: [], afterExit: 0 };
const channel = new window.__KESH__.Channel();
channel.onmessage = (text) => {
  if (terminal.exits.length) terminal.afterExit++;
  if (text.startsWith('{"exitCode":')) { terminal.exits.push(JSON.parse(text)); return; }
  terminal.output += text;
};
window.__KESH__.invoke('execute_authorized_pty_create', { authorizationId, message, onData: channel })
  .then((value) => done({ ok: true, value }), (error) => done({ ok: false, value: error }));
"""

_WAIT_TERMINAL = """
const [key, text, exits, milliseconds, done] = arguments;
const deadline = Date.now() + milliseconds;
const look = () => {
  const terminal = window.terminals[key];
  if (terminal.output.includes(text) && terminal.exits.length >= exits) done(terminal);
  else if (Date.now() > deadline) done(Object.assign({ timedOut: true }, terminal));
  else setTimeout(look, 20);
};
look();
"""

# What a WebDriver call may take beyond the page's own wait before the test gives up on it.
_SLACK = 10


def start_stream(session, key, authorization_id, message, timeout=30):
    """Starts the stream command `message` (not waiting for it)."""
    session.execute_async(_START_STREAM, key, authorization_id, message, timeout=timeout)


def wait_stream(session, key, text="", timeout=30):
    """The stream once `text` is in its output or it ended (see _WAIT_STREAM)."""
    return session.execute_async(_WAIT_STREAM, key, text, int(timeout * 1000), timeout=timeout + _SLACK)


def create_terminal(session, key, authorization_id, message, timeout=30):
    """Creates a terminal session: answers {"ok": ..., "value": ...} of the invocation."""
    return session.execute_async(_CREATE_TERMINAL, key, authorization_id, message, timeout=timeout)


def wait_terminal(session, key, text="", exits=0, timeout=30):
    """The terminal once `text` is in its output and `exits` exit records came (timedOut set
    when not within `timeout`)."""
    return session.execute_async(_WAIT_TERMINAL, key, text, exits, int(timeout * 1000), timeout=timeout + _SLACK)
