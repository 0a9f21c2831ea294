// The program's side of the measurements, in a page the program shows on a granted origin: the
// command bridge through window.__KESH__.invoke and events through __KESH__.event. The runner
// calls these through WebDriver, one measurement per call.
(function () {
  'use strict';
  if (window.KeshProgramBench) return;

  function call() { return window.__KESH__.invoke('get_dev_auth_port'); }

  var nextEvent = 1;

  // `count` events emitted by the page without awaiting, each delivered back to the page's own
  // listener through a page channel.
  async function events(count, size) {
    var name = 'bench-' + (nextEvent++);
    var unlisten = null;
    var body = KeshBench.payload(size);
    var install = function (deliver) {
      return window.__KESH__.event.listen(name, deliver).then(function (stop) { unlisten = stop; });
    };
    var start = function (total) {
      var pending = new Array(total);
      for (var i = 0; i < total; i++) pending[i] = window.__KESH__.event.emit(name, body);
      return Promise.all(pending);
    };
    var figures = await KeshBench.throughput(count, size, install, start);
    if (unlisten) await unlisten();
    return figures;
  }

  // What each step of a call costs the page by itself, in microseconds per call: what the page API
  // and its relay do before a request leaves the page, and what a reply costs on its way back.
  function breakdown(count) {
    var request = '1\t' + JSON.stringify('get_dev_auth_port') + '\t' + JSON.stringify({});
    var reply = JSON.stringify([{ call: 0, ok: true, value: 0 }]);
    function perCall(step) {
      var start = KeshBench.now();
      for (var i = 0; i < count; i++) step(i);
      return (KeshBench.now() - start) * 1000 / count;
    }
    return {
      calls: count,
      promise_us: perCall(function () { return new Promise(function () {}); }),
      stringify_us: perCall(function (i) {
        return i + '\t' + JSON.stringify('get_dev_auth_port') + '\t' + JSON.stringify({});
      }),
      event_without_listener_us: perCall(function () {
        window.dispatchEvent(new CustomEvent('kesh:bench-unheard', { detail: request }));
      }),
      // The relay in its private world receives this and stops at its type check.
      event_to_relay_us: perCall(function () {
        window.dispatchEvent(new CustomEvent('kesh:invoke', { detail: 0 }));
      }),
      location_href_us: perCall(function () { return String(window.location.href); }),
      // The page API's reply listener parses this and finds no pending call.
      reply_event_us: perCall(function () {
        window.dispatchEvent(new CustomEvent('kesh:reply', { detail: reply }));
      })
    };
  }

  window.KeshProgramBench = {
    ready: function () { return !!window.__KESH__ && !!window.KeshBench; },
    timerResolution: function () { return KeshBench.timerResolution(); },
    roundTrip: function (calls, group) { return KeshBench.roundTrip(call, calls, group); },
    concurrent: function (count) { return KeshBench.concurrent(call, count); },
    events: events,
    breakdown: breakdown
  };
})();
