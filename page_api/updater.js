// The updater page API. The program checks for updates itself (Help > Check for Updates…); the
// page's update commands are not offered, so these calls are answered as not found.
(function () {
  'use strict';
  var kesh = window.__KESH__;
  if (!kesh) return;

  function call(command, args) {
    return kesh.invoke('plugin:updater|' + command, args || {});
  }

  Object.defineProperty(kesh, 'updater', {
    value: Object.freeze({
      check: function (options) { return call('check', options); },
      download: function (options) { return call('download', options); },
      install: function (options) { return call('install', options); },
      downloadAndInstall: function (options) { return call('download_and_install', options); }
    }),
    enumerable: true
  });
})();
