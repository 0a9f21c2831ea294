// The floor's relay page on its own: runs the program's measurements (page/program.js) through the
// program's page API and relay, and hands the figures to the native side, which prints them.
(function () {
  'use strict';
  var config = window.KESH_FLOOR_CONFIG;

  async function run() {
    var figures = { timer_resolution_ms: KeshProgramBench.timerResolution() };
    figures.round_trip = await KeshProgramBench.roundTrip(config.calls, config.group);
    figures.concurrent = await KeshProgramBench.concurrent(config.concurrent);
    figures.breakdown = KeshProgramBench.breakdown(config.concurrent);
    figures.events = [];
    for (var index = 0; index < config.messages.length; index++)
      figures.events.push(await KeshProgramBench.events(config.messages[index], config.size));
    return figures;
  }

  function start() {
    run().then(
      function (figures) { window.__KESH__.invoke('floor:result', { json: JSON.stringify(figures) }); },
      function (error) { window.__KESH__.invoke('floor:error', { message: String(error && error.stack || error) }); });
  }
  if (document.readyState === 'complete') setTimeout(start, 100);
  else window.addEventListener('load', function () { setTimeout(start, 100); });
})();
