// The floor program's bare page: a bare script message handler with reply in the page's own world
// (or the web-process extension's call function), and a bare evaluate-javascript push. Standing alone it runs every measurement once and hands
// the figures to the native side, which prints them; a driver may instead call KeshFloorBench
// one measurement at a time (KESH_FLOOR_CONFIG.autorun false).
(function () {
  'use strict';
  var handler = window.webkit.messageHandlers.floor;
  var config = window.KESH_FLOOR_CONFIG;
  var sink = function () {};
  var nextEvent = 1;

  // The native side delivers pushed messages here, several per call.
  window.__floorDeliver = function (messages) {
    for (var i = 0; i < messages.length; i++) sink(messages[i]);
  };

  // With the web-process extension (webkit_floor --page extension) a call goes through the
  // function it gives the main frame instead of the message handler.
  var extensionCall = config.call === 'extension' ? window.__keshFloorCall : null;
  if (config.call === 'extension' && typeof extensionCall !== 'function')
    throw new Error('the extension gave this page no call function');
  function call() { return extensionCall ? extensionCall(0) : handler.postMessage(0); }
  // A message shaped as the program's relay sends it: an object with two strings.
  var relayShaped = {
    request: JSON.stringify({ call: 1, cmd: 'get_dev_auth_port', args: {}, document: '0123456789abcdef0123456789abcdef' }),
    href: String(window.location.href)
  };
  function callWithObject() { return handler.postMessage(relayShaped); }
  // The same two strings as one string, the location first (a URL holds no line break).
  var relayString = relayShaped.href + '\n' + relayShaped.request;
  function callWithString() { return handler.postMessage(relayString); }
  function install(deliver) { sink = deliver; return Promise.resolve(); }

  // Every message started by the native side itself.
  function push(mode, count, size) {
    var event = 'push-' + (nextEvent++);
    return KeshBench.throughput(count, size, install, function () {
      return handler.postMessage({ op: 'push', mode: mode, event: event, count: count, size: size });
    });
  }

  // Every message sent by the page, one call each and not awaited, and delivered back: what an
  // event emitted by the page and delivered to its own listener costs without the bridge.
  function echo(count, size) {
    var event = 'echo-' + (nextEvent++);
    var body = KeshBench.payload(size);
    return KeshBench.throughput(count, size, install, function () {
      var pending = new Array(count);
      for (var i = 0; i < count; i++) pending[i] = handler.postMessage({ op: 'echo', event: event, payload: body });
      return Promise.all(pending);
    });
  }

  window.KeshFloorBench = {
    ready: function () { return !!window.KeshBench; },
    // One call's answer: 0 when the native side admitted the call.
    probe: function () { return call(); },
    timerResolution: function () { return KeshBench.timerResolution(); },
    roundTrip: function (calls, group) { return KeshBench.roundTrip(call, calls, group); },
    concurrent: function (count) { return KeshBench.concurrent(call, count); },
    concurrentObject: function (count) { return KeshBench.concurrent(callWithObject, count); },
    concurrentString: function (count) { return KeshBench.concurrent(callWithString, count); },
    push: push,
    echo: echo
  };

  async function run() {
    var bench = window.KeshFloorBench;
    var figures = { timer_resolution_ms: bench.timerResolution() };
    figures.round_trip = await bench.roundTrip(config.calls, config.group);
    figures.concurrent = await bench.concurrent(config.concurrent);
    figures.concurrent_object = await bench.concurrentObject(config.concurrent);
    figures.concurrent_string = await bench.concurrentString(config.concurrent);
    figures.push_batched = [];
    figures.push_single = [];
    figures.echo = [];
    for (var index = 0; index < config.messages.length; index++) {
      var count = config.messages[index];
      figures.push_batched.push(await push('batched', count, config.size));
      figures.push_single.push(await push('single', count, config.size));
      figures.echo.push(await echo(count, config.size));
    }
    return figures;
  }

  function start() {
    run().then(
      function (figures) { handler.postMessage({ op: 'result', json: JSON.stringify(figures) }); },
      function (error) { handler.postMessage({ op: 'error', message: String(error && error.stack || error) }); });
  }
  if (config.autorun === false) return;
  if (document.readyState === 'complete') setTimeout(start, 100);
  else window.addEventListener('load', function () { setTimeout(start, 100); });
})();
