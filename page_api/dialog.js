// The dialog page API: native message dialogs and file choosers.
(function () {
  'use strict';
  var kesh = window.__KESH__;
  if (!kesh) return;

  function call(command, args) {
    return kesh.invoke('plugin:dialog|' + command, args);
  }

  // Resolves to the label of the pressed button, or null when the dialog was closed without one.
  // options: { title, kind: 'info' | 'warning' | 'error', buttons: 'Ok' | 'OkCancel' | 'YesNo' |
  // 'YesNoCancel' | [labels…], okLabel, cancelLabel }
  function message(text, options) {
    if (typeof options === 'string') options = { title: options };
    options = options || {};
    return call('message', {
      message: String(text),
      title: options.title,
      kind: options.kind,
      buttons: options.buttons,
      okButtonLabel: options.okLabel,
      cancelButtonLabel: options.cancelLabel
    });
  }

  // A two-button question; resolves to true when the first (affirmative) button was pressed.
  function question(text, options, yes, no) {
    if (typeof options === 'string') options = { title: options };
    options = options || {};
    var labels = [options.okLabel || yes, options.cancelLabel || no];
    return call('message', { message: String(text), title: options.title, kind: options.kind, buttons: labels })
      .then(function (pressed) { return pressed === labels[0]; });
  }

  Object.defineProperty(kesh, 'dialog', {
    value: Object.freeze({
      message: message,
      ask: function (text, options) { return question(text, options, 'Yes', 'No'); },
      confirm: function (text, options) { return question(text, options, 'Ok', 'Cancel'); },
      // Resolves to a path, an array of paths (multiple: true) or null.
      // options: { title, defaultPath, filters: [{ name, extensions }], multiple, directory }
      open: function (options) { return call('open', options || {}); },
      // Resolves to the chosen path or null. options: { title, defaultPath, filters }
      save: function (options) { return call('save', options || {}); }
    }),
    enumerable: true
  });
})();
