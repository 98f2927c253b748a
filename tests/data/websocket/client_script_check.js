// Runs the served client scripts (the combined reply: event-source fallback,
// Flash fallback, client) in sandboxes with fake browser objects and checks
// what they do. Usage: node client_script_check.js <combined script file>
// Prints one line per failed check and exits with 1 when any failed.
"use strict";

const fs = require("fs");
const vm = require("vm");

const source = fs.readFileSync(process.argv[2], "utf8");
let failures = 0;
let checks = 0;

function check(name, actual, expected) {
  checks++;
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) {
    failures++;
    console.log("FAIL " + name + ": got " + a + ", expected " + e);
  }
}

class FakeWebSocket {
  constructor(url, protocol) {
    this.url = url;
    this.protocol = protocol;
    this.argumentCount = arguments.length;
    this.readyState = 0;
    this.sent = [];
    this.closedWith = null;
    FakeWebSocket.last = this;
  }
  send(data) { this.sent.push(data); }
  close(code, reason) { this.closedWith = [code, reason]; this.readyState = 2; }
}

class FakeEventSource {
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.closed = false;
    FakeEventSource.last = this;
  }
  close() { this.closed = true; this.readyState = 2; }
}

class FakeXHR {
  constructor() {
    this.headers = {};
    this.readyState = 0;
    this.status = 0;
    this.responseText = "";
    this.aborted = false;
    FakeXHR.all.push(this);
  }
  open(method, url) { this.method = method; this.url = url; this.readyState = 1; }
  setRequestHeader(name, value) { this.headers[name] = value; }
  send(body) { this.body = body; }
  abort() { this.aborted = true; }
  // The server's side: a status, then more of the body.
  feed(text, status) {
    this.status = status || 200;
    this.readyState = 3;
    this.responseText += text;
    if (this.onprogress) this.onprogress();
    if (this.onreadystatechange) this.onreadystatechange();
  }
  finish() {
    this.readyState = 4;
    if (this.onreadystatechange) this.onreadystatechange();
  }
}
FakeXHR.all = [];

function browser(parts) {
  const sandbox = {
    alerts: [],
    console: { warn() {} },
    setTimeout(fn, ms) { sandbox.timers.push({ fn, ms }); return sandbox.timers.length; },
    clearTimeout() {},
    timers: [],
    Uint8Array, Uint16Array, ArrayBuffer, Error, encodeURIComponent,
  };
  sandbox.alert = (text) => sandbox.alerts.push(text);
  if (parts.webSocket) sandbox.WebSocket = FakeWebSocket;
  if (parts.eventSource) sandbox.EventSource = FakeEventSource;
  if (parts.xhr !== false) sandbox.XMLHttpRequest = FakeXHR;
  sandbox.window = sandbox;
  vm.createContext(sandbox);
  vm.runInContext(source, sandbox);
  return sandbox;
}

function recorder(ws, events) {
  const seen = [];
  for (const e of events) ws.on(e, function () { seen.push([e].concat(Array.from(arguments))); });
  return seen;
}

// WebSocket transport: addresses, events, state.
{
  const w = browser({ webSocket: true, eventSource: true });
  let ws = new w.qzvWebSocket();
  check("default host", FakeWebSocket.last.url, "ws://127.0.0.1");
  check("no sub-protocol, one argument", FakeWebSocket.last.argumentCount, 1);
  check("transport", ws.transport, "websocket");

  ws = new w.qzvWebSocket("wss://h:9/", "chat");
  check("host and sub-protocol", [FakeWebSocket.last.url, FakeWebSocket.last.protocol], ["wss://h:9", "chat"]);

  ws = new w.qzvWebSocket({ host: "ws://h:1", user: "ann", password: "p/w?#" });
  check("URL credentials", FakeWebSocket.last.url, "ws://h:1/qzv/auth/url/ann/p%2Fw%3F%23");

  const socket = FakeWebSocket.last;
  check("binary type", socket.binaryType, "arraybuffer");
  const seen = recorder(ws, ["open", "message", "stream", "close", "error"]);
  const states = [];
  for (let s = 0; s <= 3; s++) { socket.readyState = s; states.push(ws.state()); }
  check("states", states, ["connecting", "open", "closing", "closed"]);
  socket.onopen({});
  socket.onmessage({ data: "hi" });
  const buffer = new ArrayBuffer(2);
  socket.onmessage({ data: buffer });
  socket.onerror({ message: "oops" });
  socket.onclose({ code: 1001, reason: "away", wasClean: true });
  check("events", seen.map((e) => e[0]), ["open", "message", "stream", "error", "close"]);
  check("message text", seen[1][1], "hi");
  check("stream bytes", seen[2][1] === buffer, true);
  check("close fields", seen[4][1], { code: 1001, reason: "away", wasClean: true });
  ws.send("text");
  ws.sendbin(buffer);
  check("sent", socket.sent.length === 2 && socket.sent[0] === "text" && socket.sent[1] === buffer, true);
  ws.close();
  check("closed", socket.closedWith, [undefined, undefined]);

  ws = new w.qzvWebSocket("ws://h:1", "", "sse");
  check("sse chosen from the list", [ws.transport, FakeEventSource.last.url], ["sse", "/"]);
}

// Event-stream transport: paths, the identifier, posts, close.
{
  const w = browser({ webSocket: false, eventSource: true });
  const cases = [
    [{ host: "ws://h:1" }, "/"],
    [{ host: "ws://h:1/app/" }, "/app/"],
    [{ host: "ws://h:1", subprotocol: "chat" }, "/chat"],
    [{ host: "ws://h:1/app", subprotocol: "chat" }, "/app/chat"],
    [{ host: "ws://h:1", user: "u", password: "p" }, "/qzv/auth/url/u/p"],
    [{ host: "ws://h:1/app", user: "u", password: "p", subprotocol: "chat" }, "/app/qzv/auth/url/u/p/chat"],
  ];
  for (const [options, url] of cases) {
    new w.qzvWebSocket(options);
    check("stream path " + JSON.stringify(options), FakeEventSource.last.url, url);
  }

  const ws = new w.qzvWebSocket("ws://h:1");
  const es = FakeEventSource.last;
  const seen = recorder(ws, ["open", "message", "close", "error"]);
  es.readyState = 1;
  check("open state", ws.state(), "open");
  ws.send("early");
  check("send before the identifier reports an error", seen.map((e) => e[0]), ["error"]);
  seen.length = 0;
  FakeXHR.all = [];
  es.onmessage({ data: "CONN42" });
  es.onmessage({ data: "first" });
  check("identifier not reported", seen.map((e) => e.slice(0, 2)), [["open"], ["message", "first"]]);
  ws.send("hello");
  const post = FakeXHR.all[0];
  check("post", [post.method, post.url, post.body], ["POST", "/qzv/xhr/CONN42", "hello"]);
  ws.sendbin(new ArrayBuffer(1));
  check("binary over the stream is an error", seen[seen.length - 1][0], "error");
  ws.close();
  check("close", [es.closed, seen[seen.length - 1]], [true, ["close", { code: 1000, reason: "", wasClean: true }]]);
  check("closed state", ws.state(), "closed");
}

// Neither transport, or none of those listed.
{
  let w = browser({ webSocket: false, eventSource: false, xhr: false });
  let ws = new w.qzvWebSocket("ws://h:1");
  check("alert", w.alerts, ["WebSockets not supported by your Browser."]);
  check("state without transport", ws.state(), "undefined");
  w = browser({ webSocket: true, eventSource: true });
  ws = new w.qzvWebSocket("ws://h:1", "", ["flash"]);
  check("alert for an unknown list", w.alerts.length, 1);
}

// Utilities for sub-protocol scripts.
{
  const w = browser({ webSocket: true, eventSource: true });
  const id = w.qzvRandomId();
  check("random id form", /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(id), true);
  check("random ids differ", id !== w.qzvRandomId(), true);
  const text = "a\u00f1\u20ac\ud83d\ude00";
  check("encoding off by default", w.qzvEncodeText(text), text);
  w.qzvBase64Encoding = true;
  const encoded = w.qzvEncodeText(text);
  check("encoded", encoded, "qzv@b64:" + Buffer.from(text, "utf8").toString("base64"));
  check("round trip", w.qzvDecodeText(encoded), text);
  for (const n of [0, 1, 2, 3]) {
    const t = "xyz".substring(0, n);
    check("padding " + n, w.qzvDecodeText(w.qzvEncodeText(t)), t);
  }
  check("plain text decodes unchanged", w.qzvDecodeText("plain"), "plain");
  check("bad Base64 stays", w.qzvDecodeText("qzv@b64:***"), "qzv@b64:***");
  check("invalid UTF-8", w.qzvDecodeText("qzv@b64:" + Buffer.from([0x61, 0xff]).toString("base64")), "a\ufffd");

  const message = Uint8Array.from(Buffer.concat([Buffer.from("0000000005hello"), Buffer.from([1, 2, 3])]));
  const read = w.qzvReadBinaryMessage(message.buffer);
  check("header", read.header, "hello");
  check("payload", Array.from(read.payload), [1, 2, 3]);
  const empty = w.qzvReadBinaryMessage(Uint8Array.from(Buffer.from("0000000000")));
  check("empty header", [empty.header, empty.payload.length], ["", 0]);
  for (const bad of ["00000005hi", "000000000Xhello", "0000000009short"]) {
    const r = w.qzvReadBinaryMessage(Uint8Array.from(Buffer.from(bad)));
    check("no header in " + bad, [r.header, r.payload.length], ["", bad.length]);
  }
  check("Flash fallback unavailable", w.qzvWebSocketFlash.available, false);
}

// The event-source fallback, as the client uses it in a browser without one.
{
  const w = browser({ webSocket: false, eventSource: false });
  check("fallback installed", typeof w.EventSource, "function");
  FakeXHR.all = [];
  const ws = new w.qzvWebSocket("ws://h:1/app");
  const seen = recorder(ws, ["open", "message", "close", "error"]);
  const request = FakeXHR.all[0];
  check("stream request", [request.method, request.url, request.headers.Accept], ["GET", "/app/", "text/event-stream"]);
  request.feed("");
  check("connected", ws.state(), "open");
  request.feed("data: CONN7\n\n: a comment\r\ndata: line1\r\ndata: line2\r");
  check("a CR at the end waits", seen.map((e) => e.slice(0, 2)), [["open"]]);
  request.feed("\n\r\nevent: other\ndata: skipped\n\nid: 5\nretry: 10\ndata:no blank\n\nda");
  request.feed("ta: split\n\n");
  check("events", seen.map((e) => e.slice(0, 2)),
        [["open"], ["message", "line1\nline2"], ["message", "no blank"], ["message", "split"]]);
  const source = ws.source;
  check("last id and retry", [source.lastEventId, source.retry], ["5", 10]);
  request.finish();
  check("reconnects after the retry time", [source.readyState, w.timers.length, w.timers[0].ms], [0, 1, 10]);
  w.timers[0].fn();
  const again = FakeXHR.all[FakeXHR.all.length - 1];
  check("reconnect sends the last id", [again !== request, again.headers["Last-Event-ID"]], [true, "5"]);
  ws.close();
  check("closed", [again.aborted, source.readyState, seen[seen.length - 1][0]], [true, 2, "close"]);

  const failing = new w.EventSource("/x");
  let errors = 0;
  failing.onerror = () => errors++;
  FakeXHR.all[FakeXHR.all.length - 1].feed("", 404);
  FakeXHR.all[FakeXHR.all.length - 1].finish();
  check("a failed request closes", [failing.readyState, errors], [2, 1]);
}

console.log(checks + " checks, " + failures + " failed");
process.exit(failures === 0 ? 0 : 1);
