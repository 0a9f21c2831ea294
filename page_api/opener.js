// The opener page API: URLs in the desktop's default application, and a file's folder.
(function () {
  'use strict';
  var kesh = window.__KESH__;
  if (!kesh) return;

  function call(command, args) {
    return kesh.invoke('plugin:opener|' + command, args);
  }

  Object.defineProperty(kesh, 'opener', {
    value: Object.freeze({
      openUrl: function (url, openWith) { return call('open_url', { url: String(url), with: openWith }); },
      revealItemInDir: function (path) {
        return call('reveal_item_in_dir', { paths: Array.isArray(path) ? path : [path] });
      }
    }),
    enumerable: true
  });
})();
