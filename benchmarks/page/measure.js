// Measurements that run inside a page, shared by the floor program and the real program so that
// both sides are timed by the same code. A side supplies the operations (one call, how messages
// arrive, how a burst starts); everything here only counts and times.
(function () {
  'use strict';
  if (window.KeshBench) return;

  function now() { return performance.now(); }

  function median(values) {
    var sorted = values.slice().sort(function (a, b) { return a - b; });
    var middle = sorted.length >> 1;
    return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  }

  // The smallest step performance.now() takes here: a round trip shorter than this is timed in
  // groups of calls.
  function timerResolution() {
    var smallest = Infinity;
    for (var sample = 0; sample < 20; sample++) {
      var start = now();
      var next = now();
      while (next === start) next = now();
      smallest = Math.min(smallest, next - start);
    }
    return smallest;
  }

  // `calls` sequential calls, timed in groups of `group`; a sample is one group's time divided
  // by its size. Answers milliseconds.
  async function roundTrip(call, calls, group) {
    for (var warm = 0; warm < Math.min(200, calls); warm++) await call();
    var samples = [];
    var begun = now();
    for (var done = 0; done + group <= calls; done += group) {
      var start = now();
      for (var i = 0; i < group; i++) await call();
      samples.push((now() - start) / group);
    }
    var total = now() - begun;
    return {
      calls: samples.length * group,
      group: group,
      median_ms: median(samples),
      mean_ms: total / (samples.length * group),
      min_ms: Math.min.apply(null, samples),
      max_ms: Math.max.apply(null, samples)
    };
  }

  // `count` calls started together, then awaited together.
  async function concurrent(call, count) {
    await call();
    var start = now();
    var pending = new Array(count);
    for (var i = 0; i < count; i++) pending[i] = call();
    var started = now();
    await Promise.all(pending);
    var finished = now();
    return { calls: count, seconds: (finished - start) / 1000, start_seconds: (started - start) / 1000 };
  }

  // Messages into the page: `install(deliver)` makes every arriving message call `deliver`
  // (answers a promise once it is in place), `start(count)` begins the burst and answers a promise
  // that settles once the sending side has handed over every message. Timed from the start of
  // the burst to the arrival of the last message; a burst that stops arriving for `stallMs`
  // fails with how far it got, rather than waiting for ever.
  async function throughput(count, payloadBytes, install, start, stallMs) {
    var received = 0;
    var last = 0;
    var latest = now();
    var finish;
    var fail;
    var arrived = new Promise(function (resolve, reject) { finish = resolve; fail = reject; });
    await install(function () {
      received++;
      latest = now();
      if (received === count) {
        last = latest;
        finish();
      }
    });
    var watch = setInterval(function () {
      if (now() - latest > (stallMs || 15000))
        fail(new Error('no message for ' + (stallMs || 15000) + ' ms after ' + received + ' of ' + count));
    }, 500);
    var begun = now();
    latest = begun;
    var handedOver = Promise.resolve(start(count)).then(function () { return now(); });
    try {
      await arrived;
    } finally {
      clearInterval(watch);
    }
    var sent = await handedOver;
    var seconds = (last - begun) / 1000;
    return {
      messages: count,
      received: received,
      payload_bytes: payloadBytes,
      seconds: seconds,
      sent_seconds: (sent - begun) / 1000,
      messages_per_second: count / seconds,
      megabytes_per_second: count * payloadBytes / seconds / 1e6
    };
  }

  function payload(bytes) { return 'x'.repeat(bytes); }

  window.KeshBench = {
    now: now,
    median: median,
    timerResolution: timerResolution,
    roundTrip: roundTrip,
    concurrent: concurrent,
    throughput: throughput,
    payload: payload
  };
})();
