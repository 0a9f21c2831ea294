// The page API: window.__KESH__, the one global object through which a page calls the
// program's commands, creates channels and listens to events. It talks to the bridge's relay
// (in a private script world) through DOM events; the relay owns the document's id and hands
// over only what belongs to this document.
(function () {
  'use strict';
  if (window.__KESH__) return;

  var CHANNEL_PREFIX = '__KESH_CHANNEL__:';
  var nextCall = 1;
  var pending = new Map();
  var nextChannel = 1;
  var channels = new Map();

  // Answers come back in the reply to their batch, or later (commands that run as tasks) on
  // the reserved channel 0.
  function settle(reply) {
    var call = pending.get(reply.call);
    if (!call) return;
    pending.delete(reply.call);
    if (typeof reply.fetch === 'string') fetched(call, reply);
    else if (reply.ok) call.resolve(reply.value === undefined ? null : reply.value);
    else call.reject(reply.value);
  }

  // A large answer arrives as a token: the relay fetches the answer's text, parsed here into the
  // same value the answer would have carried.
  function fetched(call, reply) {
    var name = 'kesh:answer:' + reply.fetch;
    function received(event) {
      window.removeEventListener(name, received);
      var value;
      try {
        if (typeof event.detail !== 'string') throw new Error('no answer');
        value = JSON.parse(event.detail);
      } catch (error) {
        call.reject(call.lost);
        return;
      }
      if (reply.ok) call.resolve(value);
      else call.reject(value);
    }
    window.addEventListener(name, received);
    window.dispatchEvent(new CustomEvent('kesh:fetch', { detail: reply.fetch }));
  }

  function parsed(event) {
    if (typeof event.detail !== 'string') return null;
    try { return JSON.parse(event.detail); } catch (error) { return null; }
  }

  window.addEventListener('kesh:reply', function (event) {
    var answers = parsed(event);
    if (Array.isArray(answers)) answers.forEach(settle);
  });

  // Deliveries: [[channel, [message, ...]], ...], in the order sent.
  window.addEventListener('kesh:deliver', function (event) {
    var groups = parsed(event);
    if (!Array.isArray(groups)) return;
    groups.forEach(function (group) {
      var id = group[0];
      var messages = group[1];
      if (!Array.isArray(messages)) return;
      if (id === 0) {
        messages.forEach(settle);
        return;
      }
      var channel = channels.get(id);
      if (!channel) return;
      for (var i = 0; i < messages.length; i++) {
        try { channel.onmessage(messages[i]); } catch (error) { setTimeout(function () { throw error; }); }
      }
    });
  });

  // This document was restored from the back-forward cache: nothing it started natively lives
  // on, so every call still waiting is answered now and no channel hears anything more.
  window.addEventListener('kesh:reset', function () {
    var waiting = Array.from(pending.values());
    pending.clear();
    channels.clear();
    waiting.forEach(function (call) { call.reject(call.refusal); });
  });

  function Channel() {
    this.id = nextChannel++;
    this.onmessage = function () {};
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return CHANNEL_PREFIX + this.id; };
  Channel.prototype.close = function () { channels.delete(this.id); };

  // Calls made in one task travel together: one message to the native side per batch, one call
  // per line ("{call}\t{command as JSON}\t{arguments as JSON}"; JSON text holds no raw tab or
  // line feed). Each call is written when it is made, so later changes to its arguments do not
  // travel, and the native side reads each call on its own.
  var queue = [];
  var flushScheduled = false;

  function flush() {
    flushScheduled = false;
    var request = queue.join('\n');
    queue = [];
    window.dispatchEvent(new CustomEvent('kesh:invoke', { detail: request }));
  }

  function invoke(cmd, args) {
    if (args === undefined) args = {};
    return new Promise(function (resolve, reject) {
      var call = nextCall++;
      var command;
      var text;
      try {
        command = String(cmd);
        text = JSON.stringify(args);
      } catch (error) {
        reject(String(error));
        return;
      }
      if (text === undefined) text = '{}';
      pending.set(call, { resolve: resolve, reject: reject, refusal: 'Command ' + command + ' not allowed by ACL',
                          lost: 'command ' + command + ' ended without an answer' });
      queue.push(call + '\t' + JSON.stringify(command) + '\t' + text);
      if (!flushScheduled) {
        flushScheduled = true;
        Promise.resolve().then(flush);
      }
    });
  }

  var listeners = new Map();
  var event = {
    listen: function (name, handler) {
      var channel = new Channel();
      channel.onmessage = function (message) { handler(message); };
      return invoke('plugin:event|listen', { event: name, handler: channel }).then(function (eventId) {
        listeners.set(eventId, channel);
        return function () {
          channel.close();
          listeners.delete(eventId);
          return invoke('plugin:event|unlisten', { event: name, eventId: eventId });
        };
      });
    },
    once: function (name, handler) {
      var unlisten = null;
      return event.listen(name, function (message) {
        if (unlisten) unlisten();
        handler(message);
      }).then(function (stop) { unlisten = stop; return stop; });
    },
    emit: function (name, payload) {
      return invoke('plugin:event|emit', { event: name, payload: payload === undefined ? null : payload });
    },
    emitTo: function (target, name, payload) {
      return invoke('plugin:event|emit_to', { target: target, event: name, payload: payload === undefined ? null : payload });
    }
  };

  // The shell freezes the whole object once the plugin namespaces are added; the members here
  // are fixed from the start.
  var kesh = {};
  Object.defineProperties(kesh, {
    invoke: { value: invoke, enumerable: true },
    Channel: { value: Channel, enumerable: true },
    event: { value: Object.freeze(event), enumerable: true }
  });
  Object.freeze(Channel.prototype);
  Object.defineProperty(window, '__KESH__', {
    value: kesh,
    writable: false,
    configurable: false
  });
})();
