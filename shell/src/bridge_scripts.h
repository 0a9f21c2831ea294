#pragma once
// The relay injected into the bridge's private script world, top frame only. Page scripts run
// in another world and see neither this script nor the message handler. The relay owns the
// document's id: it names the document to the native side once at document start, adds the id
// and the document's own location (which page scripts cannot forge) to each request, and hands
// native deliveries to the page only when they name this very document, so nothing of an
// earlier or later document reaches it through a page-world function a page could replace.
//
// A message to the native side is "{location}\n{document id}\n{kind}\n{body}": kind "hello"
// (empty body) announces the document; kind "calls" carries the page API's calls, one per line.
//
// A large answer reaches the page API as a token ({"call", "ok", "fetch"}); the page API asks the
// relay for it ("kesh:fetch" with the token), the relay asks the native side with kind "answer"
// (the token as body) until the last piece of the answer's text came ("+" before a piece when
// more follows, "." before the last), and hands the whole text back as "kesh:answer:{token}"
// (null when anything failed).

namespace shell {

inline constexpr const char* bridge_world_name = "kesh-bridge";
inline constexpr const char* bridge_handler_name = "keshBridge";

// The document id is this many lowercase hexadecimal digits.
inline constexpr std::size_t bridge_document_id_length = 32;

inline constexpr const char* bridge_relay_script = R"JS(
(function () {
  'use strict';
  if (window.__keshRelay) return;
  var handler = window.webkit.messageHandlers.keshBridge;

  function newDocumentId() {
    var words = new Uint32Array(4);
    window.crypto.getRandomValues(words);
    return Array.prototype.map.call(words, function (word) {
      return ('00000000' + word.toString(16)).slice(-8);
    }).join('');
  }

  var documentId = newDocumentId();

  // One string costs the engine far less to carry than an object; neither a URL nor the id
  // holds a raw line feed.
  function post(kind, body) {
    return handler.postMessage(String(window.location.href) + '\n' + documentId + '\n' + kind + '\n' + body);
  }

  function hello() { post('hello', '').then(function () {}, function () {}); }

  hello();

  window.addEventListener('kesh:invoke', function (event) {
    if (typeof event.detail !== 'string') return;
    post('calls', event.detail).then(
      function (reply) {
        window.dispatchEvent(new CustomEvent('kesh:reply', { detail: String(reply) }));
      },
      function () {});
  });

  // A large answer kept natively under a token is asked for by messages of its own, and its
  // text comes back in pieces as their replies, each piece once.
  window.addEventListener('kesh:fetch', function (event) {
    var token = event.detail;
    if (typeof token !== 'string' || !/^[0-9a-f]{64}$/.test(token)) return;
    var pieces = [];
    function hand(text) {
      window.dispatchEvent(new CustomEvent('kesh:answer:' + token, { detail: text }));
    }
    function next() {
      post('answer', token).then(function (reply) {
        if (typeof reply !== 'string' || reply.length === 0) return hand(null);
        var mark = reply.charAt(0);
        if (mark !== '+' && mark !== '.') return hand(null);
        pieces.push(reply.slice(1));
        if (mark === '+') next();
        else hand(pieces.join(''));
      }, function () { hand(null); });
    }
    next();
  });

  // A document restored from the back-forward cache lost everything native when it was left:
  // it starts over as a new document, and its page API answers what was still pending.
  window.addEventListener('pageshow', function (event) {
    if (!event.persisted) return;
    documentId = newDocumentId();
    hello();
    window.dispatchEvent(new CustomEvent('kesh:reset'));
  });

  Object.defineProperty(window, '__keshRelay', {
    value: Object.freeze({
      // Native deliveries: `text` is the JSON text of [[channel, [message, ...]], ...].
      deliver: function (document, text) {
        if (document !== documentId) return;
        window.dispatchEvent(new CustomEvent('kesh:deliver', { detail: text }));
      }
    }),
    writable: false,
    configurable: false
  });
})();
)JS";

// The body of the function that hands a batch of channel messages to the relay, called in the
// bridge's world with the arguments `id` (the document the batch is for) and `batch` (its JSON
// text).
inline constexpr const char* bridge_delivery_body =
    "if (window.__keshRelay) window.__keshRelay.deliver(id, batch);";

// Runs in the page world after the page-API scripts: every namespace is in place, so the object
// and its members are frozen before any page script runs.
inline constexpr const char* page_api_seal_script = R"JS(
(function () {
  'use strict';
  var kesh = window.__KESH__;
  if (!kesh) return;
  var seen = new Set();
  (function freeze(value) {
    if ((typeof value !== 'object' && typeof value !== 'function') || value === null || seen.has(value)) return;
    seen.add(value);
    Object.getOwnPropertyNames(value).forEach(function (name) {
      var descriptor = Object.getOwnPropertyDescriptor(value, name);
      if ('value' in descriptor && name !== 'constructor') freeze(descriptor.value);
    });
    Object.freeze(value);
  })(kesh);
})();
)JS";

} // namespace shell
