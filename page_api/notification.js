// The notification page API. Pages of this program are granted none of these commands: they ask
// for notifications through the program's own commands, so these calls are refused.
(function () {
  'use strict';
  var kesh = window.__KESH__;
  if (!kesh) return;

  function call(command, args) {
    return kesh.invoke('plugin:notification|' + command, args);
  }

  Object.defineProperty(kesh, 'notification', {
    value: Object.freeze({
      isPermissionGranted: function () { return call('is_permission_granted'); },
      requestPermission: function () { return call('request_permission'); },
      sendNotification: function (options) {
        if (typeof options === 'string') options = { title: options };
        return call('notify', { options: options || {} });
      }
    }),
    enumerable: true
  });
})();
