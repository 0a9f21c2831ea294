// The deep-link page API: the links the program was opened with, and links opened later.
(function () {
  'use strict';
  var kesh = window.__KESH__;
  if (!kesh) return;

  function call(command, args) {
    return kesh.invoke('plugin:deep-link|' + command, args);
  }

  Object.defineProperty(kesh, 'deepLink', {
    value: Object.freeze({
      // Resolves to the current links (an array of URL strings) or null.
      getCurrent: function () { return call('get_current'); },
      // Calls handler(urls) for every later list of opened links; resolves to an unlisten function.
      onOpenUrl: function (handler) {
        return kesh.event.listen('deep-link://new-url', function (message) { handler(message.payload); });
      }
    }),
    enumerable: true
  });
})();
