// The page API: window.__KESH__, the one global object through which a page calls the
// program's commands, creates channels and listens to events.
(function () {
  'use strict';
  if (window.__KESH__) return;

  var words = new Uint32Array(4);
  window.crypto.getRandomValues(words);
  var documentId = Array.prototype.map.call(words, function (word) {
    return ('00000000' + word.toString(16)).slice(-8);
  }).join('');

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
    if (reply.ok) call.resolve(reply.value === undefined ? null : reply.value);
    else call.reject(reply.value);
  }

  window.addEventListener('kesh:reply', function (event) {
    if (typeof event.detail !== 'string') return;
    var reply;
    try { reply = JSON.parse(event.detail); } catch (error) { return; }
    if (!reply || reply.document !== documentId || !Array.isArray(reply.answers)) return;
    reply.answers.forEach(settle);
  });

  function Channel() {
    this.id = nextChannel++;
    this.onmessage = function () {};
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return CHANNEL_PREFIX + this.id; };
  Channel.prototype.close = function () { channels.delete(this.id); };

  // Calls made in one task travel together: one message to the native side per batch. Each
  // call is written when it is made, so later changes to its arguments do not travel.
  var queue = [];
  var flushScheduled = false;

  function flush() {
    flushScheduled = false;
    var request = '{"document":"' + documentId + '","calls":[' + queue.join(',') + ']}';
    queue = [];
    window.dispatchEvent(new CustomEvent('kesh:invoke', { detail: request }));
  }

  function invoke(cmd, args) {
    if (args === undefined) args = {};
    return new Promise(function (resolve, reject) {
      var call = nextCall++;
      var text;
      try {
        text = JSON.stringify({ call: call, cmd: String(cmd), args: args });
      } catch (error) {
        reject(String(error));
        return;
      }
      pending.set(call, { resolve: resolve, reject: reject });
      queue.push(text);
      if (!flushScheduled) {
        flushScheduled = true;
        Promise.resolve().then(flush);
      }
    });
  }

  function deliver(document, id, messages) {
    if (document !== documentId) return;
    if (id === 0) {
      messages.forEach(settle);
      return;
    }
    var channel = channels.get(id);
    if (!channel) return;
    for (var i = 0; i < messages.length; i++) {
      try { channel.onmessage(messages[i]); } catch (error) { setTimeout(function () { throw error; }); }
    }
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

  Object.defineProperty(window, '__KESH__', {
    value: {
      invoke: invoke,
      Channel: Channel,
      event: event,
      __deliver: deliver
    },
    writable: false,
    configurable: false
  });
})();
