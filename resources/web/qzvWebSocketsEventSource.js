/*
 * qzvWebSocketsEventSource.js: an EventSource for browsers that have none.
 *
 * It reads the event stream with an XML HTTP request whose text grows as the
 * server writes, cuts it into events at blank lines ("data:", "event:",
 * "id:" and "retry:" fields, ":" comments) and fires them as the browser's
 * own EventSource does: onopen, onmessage (or listeners of the event's name)
 * and onerror, with readyState 0 (connecting), 1 (open) and 2 (closed). When
 * the stream ends it connects again after the retry time, sending the last
 * event identifier, until close() is called.
 */
(function (root) {
  "use strict";

  if (typeof root.EventSource !== "undefined" || typeof root.XMLHttpRequest === "undefined") return;

  var CONNECTING = 0;
  var OPEN = 1;
  var CLOSED = 2;
  var DEFAULT_RETRY_MS = 3000;

  function EventSource(url) {
    this.url = String(url);
    this.readyState = CONNECTING;
    this.onopen = null;
    this.onmessage = null;
    this.onerror = null;
    this.listeners = {};
    this.lastEventId = "";
    this.retry = DEFAULT_RETRY_MS;
    this.request = null;
    this.timer = null;
    this.connect();
  }

  EventSource.CONNECTING = EventSource.prototype.CONNECTING = CONNECTING;
  EventSource.OPEN = EventSource.prototype.OPEN = OPEN;
  EventSource.CLOSED = EventSource.prototype.CLOSED = CLOSED;

  EventSource.prototype.addEventListener = function (type, listener) {
    (this.listeners[type] = this.listeners[type] || []).push(listener);
  };

  EventSource.prototype.removeEventListener = function (type, listener) {
    var list = this.listeners[type] || [];
    var at = list.indexOf(listener);
    if (at >= 0) list.splice(at, 1);
  };

  EventSource.prototype.dispatch = function (type, event) {
    event.type = type;
    event.target = this;
    var handler = this["on" + type];
    if (typeof handler === "function") handler.call(this, event);
    var list = (this.listeners[type] || []).slice();
    for (var i = 0; i < list.length; i++) list[i].call(this, event);
  };

  EventSource.prototype.connect = function () {
    var self = this;
    var request = new root.XMLHttpRequest();
    var seen = 0;
    var pending = "";
    var data = [];
    var type = "";
    this.request = request;
    request.open("GET", this.url, true);
    request.setRequestHeader("Accept", "text/event-stream");
    request.setRequestHeader("Cache-Control", "no-cache");
    if (this.lastEventId) request.setRequestHeader("Last-Event-ID", this.lastEventId);

    function line(text) {
      if (text === "") {
        if (data.length > 0) {
          self.dispatch(type || "message", { data: data.join("\n"), lastEventId: self.lastEventId, origin: "" });
        }
        data = [];
        type = "";
        return;
      }
      if (text.charAt(0) === ":") return;
      var colon = text.indexOf(":");
      var field = colon < 0 ? text : text.substring(0, colon);
      var value = colon < 0 ? "" : text.substring(colon + 1);
      if (value.charAt(0) === " ") value = value.substring(1);
      if (field === "data") data.push(value);
      else if (field === "event") type = value;
      else if (field === "id" && value.indexOf("\u0000") < 0) self.lastEventId = value;
      else if (field === "retry" && /^[0-9]+$/.test(value)) self.retry = parseInt(value, 10);
    }

    function progress() {
      if (self.request !== request || self.readyState === CLOSED) return;
      if (self.readyState === CONNECTING && request.readyState >= 3 && request.status === 200) {
        self.readyState = OPEN;
        self.dispatch("open", {});
      }
      if (self.readyState !== OPEN) return;
      var text = request.responseText || "";
      pending += text.substring(seen);
      seen = text.length;
      var match;
      while ((match = /\r\n|\r(?!$)|\n/.exec(pending)) !== null) {
        line(pending.substring(0, match.index));
        pending = pending.substring(match.index + match[0].length);
      }
    }

    request.onprogress = progress;
    request.onreadystatechange = function () {
      if (request.readyState === 3) progress();
      if (request.readyState !== 4 || self.request !== request || self.readyState === CLOSED) return;
      progress();
      var failed = request.status !== 200;
      self.readyState = failed ? CLOSED : CONNECTING;
      self.dispatch("error", {});
      if (!failed) self.timer = root.setTimeout(function () { self.connect(); }, self.retry);
    };
    request.send(null);
  };

  EventSource.prototype.close = function () {
    this.readyState = CLOSED;
    if (this.timer !== null) root.clearTimeout(this.timer);
    this.timer = null;
    if (this.request) {
      var request = this.request;
      this.request = null;
      request.abort();
    }
  };

  root.EventSource = EventSource;
})(typeof window !== "undefined" ? window : this);
