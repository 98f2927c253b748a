/*
 * qzvWebSockets.js: the browser client of the WebSocket/HTTP server.
 *
 *   var ws = new qzvWebSocket("ws://host:port", "subprotocol", ["websocket", "sse"]);
 *   var ws = new qzvWebSocket({host: "ws://host:port", subprotocol: "chat",
 *                              user: "u", password: "p", transport: ["sse"]});
 *   ws.on("open", function () {});
 *   ws.on("message", function (text) {});
 *   ws.on("stream", function (bytes) {});            // a binary message
 *   ws.on("close", function (e) {});                 // e.code, e.reason, e.wasClean
 *   ws.on("error", function (e) {});
 *   ws.send("text"); ws.sendbin(arrayBuffer); ws.close(); ws.state();
 *
 * The connection opens at once. The first transport of the list that the
 * browser has is used: "websocket", else "sse" (an event stream for what the
 * server sends, an XML HTTP request per message sent).
 */
(function (root) {
  "use strict";

  var DEFAULT_HOST = "127.0.0.1";
  var DEFAULT_TRANSPORTS = ["websocket", "sse"];
  var BASE64_PREFIX = "qzv@b64:";
  var HEADER_LENGTH_DIGITS = 10;
  var WEBSOCKET_STATES = ["connecting", "open", "closing", "closed"];
  var EVENTSOURCE_STATES = ["connecting", "open", "closed"];

  // Sub-protocol scripts may turn this on: qzvEncodeText then sends text as
  // "qzv@b64:" followed by the Base64 of its UTF-8 bytes.
  if (typeof root.qzvBase64Encoding === "undefined") root.qzvBase64Encoding = false;

  //--- Utilities for sub-protocol scripts -------------------------------------

  function randomWords(count) {
    var words = [];
    var crypto = root.crypto || root.msCrypto;
    if (crypto && crypto.getRandomValues) {
      var buffer = new Uint16Array(count);
      crypto.getRandomValues(buffer);
      for (var i = 0; i < count; i++) words.push(buffer[i]);
    } else {
      for (var j = 0; j < count; j++) words.push(Math.floor(Math.random() * 0x10000));
    }
    return words;
  }

  function hex4(word) {
    var text = word.toString(16);
    while (text.length < 4) text = "0" + text;
    return text;
  }

  // Eight groups of four hexadecimal digits, laid out as 8-4-4-4-12.
  function qzvRandomId() {
    var w = randomWords(8).map(hex4);
    return w[0] + w[1] + "-" + w[2] + "-" + w[3] + "-" + w[4] + "-" + w[5] + w[6] + w[7];
  }

  function utf8Encode(text) {
    var bytes = [];
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
        var d = text.charCodeAt(i + 1);
        if (d >= 0xdc00 && d <= 0xdfff) {
          c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
          i++;
        }
      }
      if (c < 0x80) {
        bytes.push(c);
      } else if (c < 0x800) {
        bytes.push(0xc0 | (c >> 6), 0x80 | (c & 0x3f));
      } else if (c < 0x10000) {
        bytes.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 0x3f), 0x80 | (c & 0x3f));
      } else {
        bytes.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 0x3f), 0x80 | ((c >> 6) & 0x3f), 0x80 | (c & 0x3f));
      }
    }
    return bytes;
  }

  // Invalid sequences become U+FFFD.
  function utf8Decode(bytes) {
    var text = "";
    var i = 0;
    while (i < bytes.length) {
      var b = bytes[i];
      var need = b < 0x80 ? 0 : b >= 0xf0 && b < 0xf5 ? 3 : b >= 0xe0 ? 2 : b >= 0xc2 && b < 0xe0 ? 1 : -1;
      if (need < 0 || (need > 0 && b >= 0xf5)) {
        text += "\ufffd";
        i++;
        continue;
      }
      var c = need === 0 ? b : b & (0x3f >> need);
      var ok = i + need < bytes.length;
      for (var k = 1; ok && k <= need; k++) {
        var n = bytes[i + k];
        if ((n & 0xc0) !== 0x80) ok = false;
        else c = (c << 6) | (n & 0x3f);
      }
      var min = [0, 0x80, 0x800, 0x10000][need];
      if (!ok || c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
        text += "\ufffd";
        i++;
        continue;
      }
      if (c >= 0x10000) {
        c -= 0x10000;
        text += String.fromCharCode(0xd800 + (c >> 10), 0xdc00 + (c & 0x3ff));
      } else {
        text += String.fromCharCode(c);
      }
      i += need + 1;
    }
    return text;
  }

  var BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

  function base64Encode(bytes) {
    var out = "";
    for (var i = 0; i < bytes.length; i += 3) {
      var n = (bytes[i] << 16) | ((bytes[i + 1] || 0) << 8) | (bytes[i + 2] || 0);
      out += BASE64_ALPHABET.charAt((n >> 18) & 63) + BASE64_ALPHABET.charAt((n >> 12) & 63);
      out += i + 1 < bytes.length ? BASE64_ALPHABET.charAt((n >> 6) & 63) : "=";
      out += i + 2 < bytes.length ? BASE64_ALPHABET.charAt(n & 63) : "=";
    }
    return out;
  }

  // Null when the text is not Base64.
  function base64Decode(text) {
    text = text.replace(/=+$/, "");
    if (/[^A-Za-z0-9+\/]/.test(text) || text.length % 4 === 1) return null;
    var bytes = [];
    var bits = 0;
    var value = 0;
    for (var i = 0; i < text.length; i++) {
      value = (value << 6) | BASE64_ALPHABET.indexOf(text.charAt(i));
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes.push((value >> bits) & 0xff);
      }
    }
    return bytes;
  }

  // The text as it goes to the server: unchanged, or with the switch on
  // "qzv@b64:" and the Base64 of its UTF-8 bytes.
  function qzvEncodeText(text) {
    if (!root.qzvBase64Encoding) return text;
    return BASE64_PREFIX + base64Encode(utf8Encode(String(text)));
  }

  // A text that starts with "qzv@b64:" decoded; any other text unchanged.
  function qzvDecodeText(text) {
    if (typeof text !== "string" || text.indexOf(BASE64_PREFIX) !== 0) return text;
    var bytes = base64Decode(text.substring(BASE64_PREFIX.length));
    return bytes === null ? text : utf8Decode(bytes);
  }

  function toBytes(data) {
    if (data instanceof Uint8Array) return data;
    if (typeof ArrayBuffer !== "undefined" && data instanceof ArrayBuffer) return new Uint8Array(data);
    if (data && data.buffer instanceof ArrayBuffer) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    return new Uint8Array(0);
  }

  // A binary message whose first 10 bytes hold, in decimal digits, the length
  // of the header text that follows them; the rest is the payload. Gives
  // {header, payload}; a message without such a prefix is all payload.
  function qzvReadBinaryMessage(data) {
    var bytes = toBytes(data);
    var digits = "";
    for (var i = 0; i < HEADER_LENGTH_DIGITS && i < bytes.length; i++) digits += String.fromCharCode(bytes[i]);
    if (!/^[0-9]{10}$/.test(digits)) return { header: "", payload: bytes };
    var length = parseInt(digits, 10);
    if (HEADER_LENGTH_DIGITS + length > bytes.length) return { header: "", payload: bytes };
    var header = "";
    // One character per byte: the server writes the header in its 8-bit code page.
    for (var j = 0; j < length; j++) header += String.fromCharCode(bytes[HEADER_LENGTH_DIGITS + j]);
    return { header: header, payload: bytes.subarray(HEADER_LENGTH_DIGITS + length) };
  }

  //--- The client ----------------------------------------------------------------

  // "ws://host:port/app" gives "/app"; a host without a path gives "".
  function pathPart(host) {
    var rest = host.replace(/^[a-z][a-z0-9+.\-]*:\/\//i, "");
    var slash = rest.indexOf("/");
    if (slash < 0) return "";
    return rest.substring(slash).replace(/\/+$/, "");
  }

  function credentialsPath(user, password) {
    return "/qzv/auth/url/" + encodeURIComponent(user) + "/" + encodeURIComponent(password);
  }

  function listOf(transports) {
    if (!transports) return DEFAULT_TRANSPORTS.slice();
    if (typeof transports === "string") return transports.split(/[\s,]+/).filter(function (t) { return t; });
    return transports.slice();
  }

  function qzvWebSocket(host, subprotocol, transports) {
    if (!(this instanceof qzvWebSocket)) return new qzvWebSocket(host, subprotocol, transports);
    var options = host !== null && typeof host === "object" ? host : {
      host: host, subprotocol: subprotocol, transport: transports
    };
    this.host = options.host || DEFAULT_HOST;
    this.subprotocol = options.subprotocol || "";
    this.user = options.user || "";
    this.password = options.password || "";
    this.transports = listOf(options.transport || options.transports);
    this.transport = "";
    this.id = "";
    this.handlers = {};
    this.socket = null;
    this.source = null;
    this.open();
  }

  qzvWebSocket.prototype.on = function (event, handler) {
    (this.handlers[event] = this.handlers[event] || []).push(handler);
    return this;
  };

  qzvWebSocket.prototype.emit = function (event) {
    var args = Array.prototype.slice.call(arguments, 1);
    var list = (this.handlers[event] || []).slice();
    for (var i = 0; i < list.length; i++) list[i].apply(this, args);
  };

  qzvWebSocket.prototype.open = function () {
    var wants = this.transports;
    if (wants.indexOf("websocket") >= 0 && typeof root.WebSocket !== "undefined") {
      this.openWebSocket();
    } else if (wants.indexOf("sse") >= 0 && typeof root.EventSource !== "undefined") {
      this.openEventStream();
    } else {
      this.transport = "";
      root.alert("WebSockets not supported by your Browser.");
    }
  };

  qzvWebSocket.prototype.openWebSocket = function () {
    var self = this;
    var url = /^[a-z][a-z0-9+.\-]*:\/\//i.test(this.host) ? this.host : "ws://" + this.host;
    url = url.replace(/\/+$/, "");
    if (this.user) url += credentialsPath(this.user, this.password);
    this.transport = "websocket";
    var socket = this.subprotocol ? new root.WebSocket(url, this.subprotocol) : new root.WebSocket(url);
    socket.binaryType = "arraybuffer";
    socket.onopen = function () { self.emit("open"); };
    socket.onclose = function (e) {
      self.emit("close", { code: e.code, reason: e.reason, wasClean: e.wasClean });
    };
    socket.onerror = function (e) { self.emit("error", e); };
    socket.onmessage = function (e) {
      if (typeof e.data === "string") self.emit("message", e.data);
      else self.emit("stream", e.data);
    };
    this.socket = socket;
  };

  qzvWebSocket.prototype.openEventStream = function () {
    var self = this;
    var url = pathPart(this.host);
    if (this.user) {
      url += credentialsPath(this.user, this.password);
      if (this.subprotocol) url += "/" + encodeURIComponent(this.subprotocol);
    } else if (this.subprotocol) {
      url += "/" + encodeURIComponent(this.subprotocol);
    } else {
      url += "/";
    }
    this.transport = "sse";
    this.id = "";
    var source = new root.EventSource(url);
    source.onmessage = function (e) {
      // The first event names the connection; what follows are messages.
      if (!self.id) {
        self.id = e.data;
        self.emit("open");
      } else {
        self.emit("message", e.data);
      }
    };
    source.onerror = function (e) {
      if (source.readyState === 2) {
        self.emit("close", { code: 1006, reason: "", wasClean: false });
      } else {
        self.emit("error", e);
      }
    };
    this.source = source;
  };

  qzvWebSocket.prototype.send = function (text) {
    if (this.transport === "websocket") {
      this.socket.send(text);
    } else if (this.transport === "sse") {
      if (!this.id) {
        this.emit("error", new Error("the event stream is not open yet"));
        return;
      }
      var self = this;
      var request = new root.XMLHttpRequest();
      request.open("POST", "/qzv/xhr/" + encodeURIComponent(this.id), true);
      request.setRequestHeader("Content-Type", "text/plain; charset=utf-8");
      request.onerror = function (e) { self.emit("error", e); };
      request.send(text);
    }
  };

  qzvWebSocket.prototype.sendbin = function (data) {
    if (this.transport === "websocket") this.socket.send(data);
    else if (this.transport === "sse") this.emit("error", new Error("binary messages need the websocket transport"));
  };

  qzvWebSocket.prototype.close = function (code, reason) {
    if (this.transport === "websocket") {
      if (code === undefined) this.socket.close();
      else this.socket.close(code, reason);
    } else if (this.transport === "sse" && this.source && this.source.readyState !== 2) {
      this.source.close();
      this.emit("close", { code: 1000, reason: "", wasClean: true });
    }
  };

  qzvWebSocket.prototype.state = function () {
    if (this.transport === "websocket") return WEBSOCKET_STATES[this.socket.readyState] || "undefined";
    if (this.transport === "sse") return EVENTSOURCE_STATES[this.source.readyState] || "undefined";
    return "undefined";
  };

  root.qzvWebSocket = qzvWebSocket;
  root.qzvRandomId = qzvRandomId;
  root.qzvEncodeText = qzvEncodeText;
  root.qzvDecodeText = qzvDecodeText;
  root.qzvReadBinaryMessage = qzvReadBinaryMessage;
})(typeof window !== "undefined" ? window : this);
