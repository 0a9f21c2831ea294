// The process page API: ending and restarting the program.
(function () {
  'use strict';
  var kesh = window.__KESH__;
  if (!kesh) return;

  Object.defineProperty(kesh, 'process', {
    value: Object.freeze({
      exit: function (code) { return kesh.invoke('plugin:process|exit', { code: code === undefined ? 0 : code }); },
      restart: function () { return kesh.invoke('plugin:process|restart', {}); }
    }),
    enumerable: true
  });
})();
