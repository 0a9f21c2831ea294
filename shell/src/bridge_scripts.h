#pragma once
// The relay injected into the bridge's private script world, top frame only. Page scripts run
// in another world and see neither this script nor the message handler; the relay adds the
// document's own location, which page scripts cannot forge, to each request.

namespace shell {

inline constexpr const char* bridge_world_name = "kesh-bridge";
inline constexpr const char* bridge_handler_name = "keshBridge";

inline constexpr const char* bridge_relay_script = R"JS(
(function () {
  'use strict';
  if (window.__keshRelayInstalled) return;
  window.__keshRelayInstalled = true;
  var handler = window.webkit.messageHandlers.keshBridge;
  window.addEventListener('kesh:invoke', function (event) {
    if (typeof event.detail !== 'string') return;
    // One string (the location, a line feed, the request) costs the engine far less to carry
    // than an object; a URL never holds a raw line feed.
    handler.postMessage(String(window.location.href) + '\n' + event.detail).then(
      function (reply) {
        window.dispatchEvent(new CustomEvent('kesh:reply', { detail: String(reply) }));
      },
      function () {});
  });
})();
)JS";

} // namespace shell
