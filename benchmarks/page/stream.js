// Streams of command output into a page, counted by the same code in the program's page and in
// the floor's: stdout records ({type: "stdout", data}) until the exit record. The program's
// stream is an approved command started through __KESH__.invoke with a page channel; the floor's
// is pushed by webkit_floor's bare evaluate loop into window.__floorStream, or, on its relay
// page, through the program's relay onto a page channel. The runner starts a
// stream with start() and collects it with wait(), which answers within its time limit so no
// single driver call lasts as long as the stream.
(function () {
  'use strict';
  if (window.KeshStreamBench) return;

  function now() { return performance.now(); }

  var current = null;

  // The engine's stack text does not hold the message.
  function describe(error) {
    if (!(error instanceof Error)) return typeof error === 'string' ? error : JSON.stringify(error);
    return error.message + (error.stack ? '\n' + error.stack : '');
  }

  // Counts one stream. `begin(deliver)` starts it and answers a promise that settles once the
  // sending side is done (the program's invocation answers after its exit record); every record
  // goes to `deliver`. A stream that stops arriving for `stallMs` fails with how far it got.
  function measure(expectedBytes, stallMs, begin) {
    var bytes = 0;
    var stderrBytes = 0;
    var records = 0;
    var stdoutRecords = 0;
    var first = null;
    var finish;
    var fail;
    var ended = new Promise(function (resolve, reject) { finish = resolve; fail = reject; });

    function deliver(record) {
      records++;
      if (first === null) first = now();
      if (record.type === 'stdout') {
        bytes += record.data.length;
        stdoutRecords++;
      } else if (record.type === 'stderr') {
        stderrBytes += record.data.length;
      }
      if (record.type === 'exit') finish({ exitCode: record.exitCode, at: now() });
      else if (record.type === 'error') fail(new Error('the stream ended with an error: ' + record.message));
    }

    var seen = -1;
    var watch = setInterval(function () {
      if (records === seen)
        fail(new Error('no record for ' + stallMs + ' ms after ' + records + ' records, ' + bytes + ' bytes'));
      seen = records;
    }, stallMs);

    var begun = now();
    var answered = Promise.resolve(begin(deliver));
    answered.catch(function (error) {
      fail(new Error('the stream was refused: ' + describe(error)));
    });
    return ended.then(function (exit) {
      return answered.then(function (answer) {
        if (exit.exitCode !== 0) throw new Error('the command exited with ' + exit.exitCode);
        if (bytes !== expectedBytes) throw new Error('got ' + bytes + ' bytes, not ' + expectedBytes);
        var seconds = (exit.at - begun) / 1000;
        return {
          bytes: bytes,
          stderr_bytes: stderrBytes,
          records: records,
          mean_record_bytes: bytes / Math.max(1, stdoutRecords),
          seconds: seconds,
          first_record_seconds: (first - begun) / 1000,
          megabytes_per_second: bytes / seconds / 1e6,
          answer: answer === undefined ? null : answer
        };
      });
    }).finally(function () { clearInterval(watch); });
  }

  // The program: an approved command whose output goes to a page channel.
  function program(expectedBytes, stallMs, authorizationId, message) {
    var channel = new window.__KESH__.Channel();
    // The answer and the channel's last records travel separately and may arrive in either order:
    // the channel stays open until both are in.
    return measure(expectedBytes, stallMs, function (deliver) {
      channel.onmessage = deliver;
      return window.__KESH__.invoke('execute_authorized_stream_command',
                                    { authorizationId: authorizationId, message: message, onEvent: channel });
    }).finally(function () { channel.close(); });
  }

  // The floor: the same records (`pattern` repeated, `chunk` characters each) pushed by the floor
  // program, `inFlight` bytes handed to the page and not yet run at most (0: no limit).
  function floor(expectedBytes, stallMs, chunk, inFlight, pattern) {
    return measure(expectedBytes, stallMs, function (deliver) {
      window.__floorStream = function (records) {
        for (var i = 0; i < records.length; i++) deliver(records[i]);
      };
      return window.webkit.messageHandlers.floor.postMessage(
        { op: 'stream', total: expectedBytes, chunk: chunk, window: inFlight, pattern: pattern });
    });
  }

  // The relay floor: the same records pushed by the floor program through the program's relay
  // and page API onto a page channel, as the program's deliveries travel.
  function relayFloor(expectedBytes, stallMs, chunk, inFlight, pattern) {
    var channel = new window.__KESH__.Channel();
    return measure(expectedBytes, stallMs, function (deliver) {
      channel.onmessage = deliver;
      return window.__KESH__.invoke('floor:stream', { handler: channel, total: expectedBytes, chunk: chunk,
                                                      window: inFlight, pattern: pattern });
    }).finally(function () { channel.close(); });
  }

  var kinds = { program: program, floor: floor, relay: relayFloor };

  function start(kind, args) {
    var run = kinds[kind].apply(null, args);
    current = run.then(function (value) { return { ok: true, value: value }; },
                       function (error) { return { ok: false, value: describe(error) }; });
  }

  // The outcome of the current stream once it settled, or null after `limitMs`.
  function wait(limitMs, done) {
    if (!current) {
      done({ ok: false, value: 'no stream was started' });
      return;
    }
    var timer = setTimeout(function () { done(null); }, limitMs);
    current.then(function (outcome) { clearTimeout(timer); done(outcome); });
  }

  window.KeshStreamBench = { ready: function () { return true; }, start: start, wait: wait };
})();
