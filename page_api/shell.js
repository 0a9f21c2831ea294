// The shell-open page API: mailto:, tel:, http: and https: links opened outside the program.
(function () {
  'use strict';
  var kesh = window.__KESH__;
  if (!kesh) return;

  Object.defineProperty(kesh, 'shell', {
    value: Object.freeze({
      open: function (path, openWith) {
        return kesh.invoke('plugin:shell|open', { path: String(path), with: openWith });
      }
    }),
    enumerable: true
  });
})();
