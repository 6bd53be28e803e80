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
  var MAX_NAME_BYTES = 256;
  var QUOTED_NAME_CHARS = 64;
  var send = typeof window.__varekSend === 'function' ? window.__varekSend : null;
  var nativeFetch = window.fetch.bind(window);
  var setTimeoutFn = window.setTimeout.bind(window);
  var encodeURIComponentFn = window.encodeURIComponent;
  var TextEncoderCtor = window.TextEncoder;
  var TextDecoderCtor = window.TextDecoder;
  var atobFn = window.atob.bind(window);
  var fromBase64 = typeof Uint8Array.fromBase64 === 'function' ?
    Uint8Array.fromBase64.bind(Uint8Array) : null;

  function isByte(b) {
    return typeof b === 'number' && b >= 0 && b <= 255 && (b | 0) === b;
  }

  // A typed byte array, or a non-empty Array that may hold bytes: the length it would take as a
  // binary part, or -1 when the value goes in the JSON arguments. An Array whose first element
  // is no byte (a list of items, of names) goes there at once, without a second layout.
  function partLength(value) {
    if (value instanceof Uint8Array) return value.length;
    if (value instanceof ArrayBuffer) return value.byteLength;
    if (Array.isArray(value) && value.length > 0 && isByte(value[0])) return value.length;
    return -1;
  }

  // Puts `value` into `out`; false when it is an Array with an element that is not an integer
  // 0-255. Each Array is checked and copied in this one pass.
  function putBytes(value, out) {
    if (value instanceof Uint8Array) {
      out.set(value);
      return true;
    }
    if (value instanceof ArrayBuffer) {
      out.set(new Uint8Array(value));
      return true;
    }
    var n = value.length;
    for (var i = 0; i < n; i++) {
      var b = value[i];
      if (!isByte(b)) return false;
      out[i] = b;
    }
    return true;
  }

  // The call body: a 4-byte little-endian length, the JSON envelope
  // {"args", "bytes": [[key, length], ...], "replyBytes"?}, then the binary parts in that order,
  // all in one buffer (the engine hands a Blob body to the scheme handler badly). Byte values
  // are written straight into that buffer; an Array that turns out not to hold bytes goes back
  // to the arguments and the body is laid out again.
  function encode(args, replyBytes) {
    var plainKeys = {};
    for (;;) {
      var plain = {};
      var parts = [];
      var values = [];
      if (args !== undefined && args !== null) {
        if (typeof args !== 'object' || Array.isArray(args)) {
          plain = args;
        } else {
          Object.keys(args).forEach(function (key) {
            var n = plainKeys[key] ? -1 : partLength(args[key]);
            if (n >= 0) {
              // The shell hands a typed array on (an event's payload) as a typed array.
              parts.push(Array.isArray(args[key]) ? [key, n] : [key, n, 'uint8array']);
              values.push(args[key]);
            } else {
              plain[key] = args[key];
            }
          });
        }
      }
      var envelope = { args: plain, bytes: parts };
      if (replyBytes) envelope.replyBytes = replyBytes;
      var head = new TextEncoderCtor().encode(JSON.stringify(envelope));
      var total = 4 + head.length;
      parts.forEach(function (p) { total += p[1]; });
      var body = new Uint8Array(total);
      new DataView(body.buffer).setUint32(0, head.length, true);
      body.set(head, 4);
      var at = 4 + head.length;
      var redo = false;
      for (var i = 0; i < parts.length && !redo; i++) {
        if (!putBytes(values[i], body.subarray(at, at + parts[i][1]))) {
          plainKeys[parts[i][0]] = true;
          redo = true;
        }
        at += parts[i][1];
      }
      if (!redo) return body;
    }
  }

  function toArray(buffer) {
    var u8 = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
    var n = u8.length;
    var out = new Array(n);
    for (var i = 0; i < n; i++) out[i] = u8[i];
    return out;
  }

  // The one place where an answer becomes what the page sees, for both transports: a failure
  // text thrown, bytes as a plain Array (or, when asked for, as the Uint8Array that arrived,
  // unconverted), else JSON (empty for none).
  function decodeReply(ok, type, bytes, typed) {
    if (!ok) throw new TextDecoderCtor().decode(bytes);
    if (type.indexOf('application/octet-stream') === 0) return typed ? bytes : toArray(bytes);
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

  // The name in the channel's path. A lone surrogate cannot be encoded, and a NUL would end the
  // name early in the shell: each goes as U+FFFD, so the shell refuses the name as one it does
  // not know, as on the extension's path; a name too long
  // to be a command goes as its first characters and "…", as there.
  function utf8Length(name) {
    var n = 0;
    for (var i = 0; i < name.length; i++) {
      var c = name.charCodeAt(i);
      n += c < 0x80 ? 1 : c < 0x800 ? 2 : c >= 0xD800 && c <= 0xDBFF ? 2 : 3;
    }
    return n;
  }

  function channelPath(name) {
    if (name.length > MAX_NAME_BYTES || utf8Length(name) > MAX_NAME_BYTES) {
      var keep = QUOTED_NAME_CHARS;
      var last = name.charCodeAt(keep - 1);
      if (last >= 0xD800 && last <= 0xDBFF) keep--;
      name = name.slice(0, keep) + '\u2026';
    }
    var out = '';
    for (var i = 0; i < name.length; i++) {
      var c = name.charCodeAt(i);
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.length) {
        var d = name.charCodeAt(i + 1);
        if (d >= 0xDC00 && d <= 0xDFFF) {
          out += name.charAt(i) + name.charAt(i + 1);
          i++;
          continue;
        }
      }
      out += (c >= 0xD800 && c <= 0xDFFF) || c === 0 ? '\uFFFD' : name.charAt(i);
    }
    return encodeURIComponentFn(out);
  }

  function viaScheme(cmd, body, typed) {
    return nativeFetch(CHANNEL + channelPath(String(cmd)), {
      method: 'POST',
      body: body,
      cache: 'no-store'
    }).then(function (response) {
      var type = response.headers.get('Content-Type') || '';
      return response.arrayBuffer().then(function (b) {
        return decodeReply(response.ok, type, new Uint8Array(b), typed);
      });
    }, unavailable);
  }

  function viaBridge(cmd, body, typed) {
    return new Promise(function (resolve, reject) {
      send(String(cmd), body, function (ok, type, bytes) {
        try {
          resolve(decodeReply(ok, type, bytes, typed));
        } catch (e) {
          reject(e);
        }
      });
    });
  }

  // options.bytes: 'array' (the default) answers bytes as a plain Array of numbers 0-255;
  // 'uint8array' answers them as a Uint8Array, with no conversion.
  function prepare(args, options) {
    var bytes = options && options.bytes !== undefined ? options.bytes : 'array';
    if (bytes !== 'array' && bytes !== 'uint8array') {
      throw "invalid options: `bytes` must be 'array' or 'uint8array'";
    }
    var typed = bytes === 'uint8array';
    return { body: encode(args, typed ? bytes : undefined), typed: typed };
  }

  // Every failure is a rejected Promise, never an exception thrown at the caller (a name whose
  // String() throws, say).
  function invoke(cmd, args, options) {
    try {
      var call = prepare(args, options);
      return send ? viaBridge(cmd, call.body, call.typed) : viaScheme(cmd, call.body, call.typed);
    } catch (e) {
      return Promise.reject(e);
    }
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

  // An event's byte payload, as the shell writes it into the page script: base64, made a
  // Uint8Array again, or the Array of numbers the emitter sent.
  function payloadBytes(base64, typed) {
    var bytes;
    if (fromBase64) {
      bytes = fromBase64(base64);
    } else {
      var text = atobFn(base64);
      var n = text.length;
      bytes = new Uint8Array(n);
      for (var i = 0; i < n; i++) bytes[i] = text.charCodeAt(i);
    }
    return typed ? bytes : toArray(bytes);
  }

  // Facility bindings, generated by the shell from its command table:
  // {object: {function: {command, params}}}.
  var BINDINGS = __VAREK_PAGE_BINDINGS__;

  function binding(entry) {
    return function () {
      var args = {};
      for (var i = 0; i < entry.params.length; i++) {
        if (arguments[i] !== undefined) args[entry.params[i]] = arguments[i];
      }
      return invoke(entry.command, args);
    };
  }

  var api = {
    invoke: invoke,
    listen: listen,
    emit: function (event, payload) { return invoke('event.emit', { event: event, payload: payload }); },
    __emit: emitLocal,
    __bytes: payloadBytes,
    // The channel scheme path, also where the extension's is used; for comparing the two.
    __invokeViaScheme: function (cmd, args, options) {
      try {
        var call = prepare(args, options);
        return viaScheme(cmd, call.body, call.typed);
      } catch (e) {
        return Promise.reject(e);
      }
    }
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
