// The OS-information page API. The six fixed values come without a call, from the frozen object
// window.__KESH_OS__ that the program gives every page at document start; only the locale, which
// the user may change, is asked for.
(function () {
  'use strict';
  var kesh = window.__KESH__;
  if (!kesh) return;

  function value(name) {
    var values = window.__KESH_OS__;
    return values ? values[name] : undefined;
  }

  Object.defineProperty(kesh, 'os', {
    value: Object.freeze({
      arch: function () { return value('arch'); },
      exeExtension: function () { return value('exeExtension'); },
      family: function () { return value('family'); },
      osType: function () { return value('osType'); },
      type: function () { return value('osType'); },
      platform: function () { return value('platform'); },
      version: function () { return value('version'); },
      // Resolves to the BCP-47 locale ("en-US") or null.
      locale: function () { return kesh.invoke('plugin:os|locale', {}); }
    }),
    enumerable: true
  });
})();
