// Large answers into the page, the same measuring code in every setting: the time from the call
// until the page holds the parsed value, and, for the program, how long the program's main loop
// went without answering while the read ran.
//
//   program  read_local_file of a picked file through __KESH__.invoke; meanwhile a quick command
//            (get_dev_auth_port, answered on the program's main thread in the call) is called
//            again 10 ms after each answer, and the longest gap between its answers is kept.
//   concurrent  several calls of one command (read_local_file unless named) on one picked file,
//            all started at once; each value is checked as it arrives and then let go, as a
//            page that reads files one after another would.
//   files    read_local_file of several picked files, all started at once (files on a slow
//            share), each value's length checked.
//   reply    the bare floor: a message answered with a reply of the same text size, parsed.
//   scheme   the bare floor: the same text as the response body of the floor's own URI scheme,
//            fetched and parsed.
(function () {
  'use strict';
  var current = null;

  function describe(error) {
    if (error && error.stack) return String(error.stack);
    if (typeof error === 'string') return error;
    try { return JSON.stringify(error); } catch (e) { return String(error); }
  }

  // The value's Base64 must decode to the file: its length, and its first and last bytes.
  function checked(base64, expectedBytes, head, tail) {
    if (base64.length !== 4 * Math.ceil(expectedBytes / 3))
      throw new Error('Base64 of ' + base64.length + ' characters for ' + expectedBytes + ' bytes');
    if (head && base64.slice(0, head.length) !== head) throw new Error('the first bytes differ');
    if (tail && base64.slice(-tail.length) !== tail) throw new Error('the last bytes differ');
  }

  function program(path, expectedBytes, head, tail) {
    var kesh = window.__KESH__;
    var answers = [];
    var reading = true;
    function ping() {
      if (!reading) return;
      kesh.invoke('get_dev_auth_port').then(function () {
        answers.push(performance.now());
        setTimeout(ping, 10);
      });
    }
    // A large answer's hand-over starts when the page API asks the relay to fetch it.
    var handOver = null;
    function fetching() { if (handOver === null) handOver = performance.now(); }
    window.addEventListener('kesh:fetch', fetching);
    var begun = performance.now();
    answers.push(begun);
    ping();
    return kesh.invoke('read_local_file', { path: path }).then(function (value) {
      var settled = performance.now();
      reading = false;
      window.removeEventListener('kesh:fetch', fetching);
      checked(value.base64, expectedBytes, head, tail);
      // Gaps between answers to the quick command until the answer's hand-over began (its
      // notice arrived, or, travelling inline, the answer itself); what follows is the engine's
      // carrying of the text and the page's parse of it.
      var until = handOver === null ? settled : handOver;
      var longest = 0;
      var last = begun;
      for (var i = 1; i < answers.length && answers[i] <= until; i++) {
        longest = Math.max(longest, answers[i] - answers[i - 1]);
        last = answers[i];
      }
      longest = Math.max(longest, until - last);
      return {
        seconds: (settled - begun) / 1000,
        characters: value.base64.length,
        pings: answers.length - 1,
        longest_gap_ms: longest,
        hand_over_ms: settled - until
      };
    }, function (error) { reading = false; window.removeEventListener('kesh:fetch', fetching); throw error; });
  }

  function concurrent(path, expectedBytes, head, tail, count, command) {
    var kesh = window.__KESH__;
    var begun = performance.now();
    var reads = [];
    for (var i = 0; i < count; i++) {
      reads.push(kesh.invoke(command || 'read_local_file', { path: path }).then(function (value) {
        checked(value.base64, expectedBytes, head, tail);
        return performance.now();
      }));
    }
    return Promise.all(reads).then(function (settled) {
      return {
        seconds: (Math.max.apply(null, settled) - begun) / 1000,
        first_seconds: (Math.min.apply(null, settled) - begun) / 1000
      };
    });
  }

  function files(paths, expectedBytes) {
    var kesh = window.__KESH__;
    var begun = performance.now();
    return Promise.all(paths.map(function (path) {
      return kesh.invoke('read_local_file', { path: path }).then(function (value) {
        checked(value.base64, expectedBytes);
        return performance.now();
      });
    })).then(function (settled) {
      return { seconds: (Math.max.apply(null, settled) - begun) / 1000 };
    });
  }

  function parsedFloor(begun, text, size) {
    var value = JSON.parse(text).value;
    var settled = performance.now();
    if (text.length !== size) throw new Error('got ' + text.length + ' characters, not ' + size);
    return { seconds: (settled - begun) / 1000, characters: value.base64.length };
  }

  function reply(size) {
    var begun = performance.now();
    return window.webkit.messageHandlers.floor.postMessage({ op: 'reply', size: size })
      .then(function (text) { return parsedFloor(begun, text, size); });
  }

  function scheme(size) {
    var begun = performance.now();
    return fetch('floor-answer://answer/' + size)
      .then(function (response) { return response.text(); })
      .then(function (text) { return parsedFloor(begun, text, size); });
  }

  function start(kind, args) {
    var run = ({ program: program, concurrent: concurrent, files: files, reply: reply, scheme: scheme })[kind].apply(null, args);
    current = run.then(function (value) { return { ok: true, value: value }; },
                       function (error) { return { ok: false, value: describe(error) }; });
  }

  // The outcome once it settled, or null after `limitMs`.
  function wait(limitMs, done) {
    if (!current) {
      done({ ok: false, value: 'nothing was started' });
      return;
    }
    var timer = setTimeout(function () { done(null); }, limitMs);
    current.then(function (outcome) { clearTimeout(timer); done(outcome); });
  }

  window.KeshAnswerBench = { start: start, wait: wait };
})();
