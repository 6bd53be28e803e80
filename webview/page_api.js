// Page side of the command channel, injected into every frame at document start.
// Calls go through the send function that the app's web-process extension binds to each
// frame's window before any script of the document runs; the extension adds the frame's own
// origin, which is what the shell judges, and the page's Content-Security-Policy does not
// govern it. Without that function (no extension loaded) calls go as fetch POSTs to the app's
// channel scheme, where the engine sets each request's Origin header to the frame's origin.
(function () {
  'use strict';
  if (window.__VAREK__) return;
  var CHANNEL = 'varek-ipc://localhost/';
  var send = typeof window.__varekSend === 'function' ? window.__varekSend : null;
  var nativeFetch = window.fetch.bind(window);
  var setTimeoutFn = window.setTimeout.bind(window);
  var TextEncoderCtor = window.TextEncoder;
  var TextDecoderCtor = window.TextDecoder;

  // An Array of integers 0-255 (or a typed byte array) travels as a binary part.
  function byteArray(value) {
    if (value instanceof Uint8Array) return value;
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (!Array.isArray(value) || value.length === 0) return null;
    var n = value.length;
    var out = new Uint8Array(n);
    for (var i = 0; i < n; i++) {
      var b = value[i];
      if (typeof b !== 'number' || b < 0 || b > 255 || (b | 0) !== b) return null;
      out[i] = b;
    }
    return out;
  }

  function encode(args) {
    var plain = {};
    var parts = [];
    var blobs = [];
    if (args !== undefined && args !== null) {
      if (typeof args !== 'object' || Array.isArray(args)) {
        plain = args;
      } else {
        Object.keys(args).forEach(function (key) {
          var bytes = byteArray(args[key]);
          if (bytes) {
            parts.push([key, bytes.length]);
            blobs.push(bytes);
          } else {
            plain[key] = args[key];
          }
        });
      }
    }
    var head = new TextEncoderCtor().encode(JSON.stringify({ args: plain, bytes: parts }));
    var total = 4 + head.length;
    blobs.forEach(function (b) { total += b.length; });
    // One contiguous buffer: the engine hands a Blob body to the scheme handler badly.
    var body = new Uint8Array(total);
    new DataView(body.buffer).setUint32(0, head.length, true);
    body.set(head, 4);
    var at = 4 + head.length;
    blobs.forEach(function (b) { body.set(b, at); at += b.length; });
    return body;
  }

  function toArray(buffer) {
    var u8 = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
    var n = u8.length;
    var out = new Array(n);
    for (var i = 0; i < n; i++) out[i] = u8[i];
    return out;
  }

  // The one place where an answer becomes what the page sees, for both transports: a failure
  // text thrown, bytes as a plain Array, else JSON (empty for none).
  function decodeReply(ok, type, bytes) {
    if (!ok) throw new TextDecoderCtor().decode(bytes);
    if (type.indexOf('application/octet-stream') === 0) return toArray(bytes);
    var text = new TextDecoderCtor().decode(bytes);
    return text === '' ? null : JSON.parse(text);
  }

  // A page's policy that forbids the channel scheme shows as a violation event for it; the
  // failed fetch alone cannot say why it failed.
  var blockedByPolicy = false;
  window.addEventListener('securitypolicyviolation', function (e) {
    if (String(e.blockedURI).indexOf('varek-ipc') === 0) blockedByPolicy = true;
  }, true);

  function unavailable(error) {
    return new Promise(function (resolve) { setTimeoutFn(resolve, 0); }).then(function () {
      if (blockedByPolicy) {
        throw 'command channel blocked by the page\'s Content-Security-Policy: ' +
          'add `connect-src varek-ipc:` to it';
      }
      throw 'command channel unavailable: ' + String(error && error.message || error);
    });
  }

  function viaScheme(cmd, body) {
    return nativeFetch(CHANNEL + encodeURIComponent(String(cmd)), {
      method: 'POST',
      body: body,
      cache: 'no-store'
    }).then(function (response) {
      var type = response.headers.get('Content-Type') || '';
      return response.arrayBuffer().then(function (b) {
        return decodeReply(response.ok, type, new Uint8Array(b));
      });
    }, unavailable);
  }

  function viaBridge(cmd, body) {
    return new Promise(function (resolve, reject) {
      send(String(cmd), body, function (ok, type, bytes) {
        try {
          resolve(decodeReply(ok, type, bytes));
        } catch (e) {
          reject(e);
        }
      });
    });
  }

  function invoke(cmd, args) {
    var body;
    try {
      body = encode(args);
    } catch (e) {
      return Promise.reject(e);
    }
    return send ? viaBridge(cmd, body) : viaScheme(cmd, body);
  }

  var handlers = new Map();  // id -> {event, handler}
  var nextId = 1;

  function listen(event, handler) {
    var id = nextId++;
    return invoke('event.listen', { event: event, handler: id }).then(function () {
      handlers.set(id, { event: event, handler: handler });
      return function unlisten() {
        handlers.delete(id);
        return invoke('event.unlisten', { event: event, eventId: id });
      };
    });
  }

  function emitLocal(event, payload) {
    handlers.forEach(function (entry, id) {
      if (entry.event !== event) return;
      try {
        entry.handler({ event: event, id: id, payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }

  // Facility bindings, generated by the shell from its command table:
  // {object: {function: {command, params}}}.
  var BINDINGS = __VAREK_PAGE_BINDINGS__;

  function binding(spec) {
    return function () {
      var args = {};
      for (var i = 0; i < spec.params.length; i++) {
        if (arguments[i] !== undefined) args[spec.params[i]] = arguments[i];
      }
      return invoke(spec.command, args);
    };
  }

  var api = {
    invoke: invoke,
    listen: listen,
    emit: function (event, payload) { return invoke('event.emit', { event: event, payload: payload }); },
    __emit: emitLocal,
    // The channel scheme path, also where the extension's is used; for comparing the two.
    __invokeViaScheme: function (cmd, args) { return viaScheme(cmd, encode(args)); }
  };
  Object.keys(BINDINGS).forEach(function (object) {
    if (Object.prototype.hasOwnProperty.call(api, object)) return;
    var functions = {};
    Object.keys(BINDINGS[object]).forEach(function (name) {
      functions[name] = binding(BINDINGS[object][name]);
    });
    api[object] = Object.freeze(functions);
  });

  Object.defineProperty(window, '__VAREK__', {
    value: Object.freeze(api),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
