// A WebSocket client over node's "ws" (Debian's node-ws) that reports how an
// opening handshake went; the same options and report as
// ws_handshake_client.py.
//
//   node ws_handshake_client.js <url> '<options>'
'use strict';
const WebSocket = require('ws');

const url = process.argv[2];
const o = JSON.parse(process.argv[3]);
const r = {opened: false, protocol: null, extensions: null, echo: null, close: null, error: null};
const options = {perMessageDeflate: o.deflate ? {threshold: 0} : false, headers: o.headers || {},
                 handshakeTimeout: 20000, maxPayload: 0};
if (o.origin) options.origin = o.origin;
const ws = new WebSocket(url, o.protocols || [], options);
const timer = setTimeout(() => { r.error = r.error || 'time-out'; report(); }, 30000);

function report() {
  clearTimeout(timer);
  console.log(JSON.stringify(r));
  process.exit(0);
}

ws.on('open', () => {
  r.opened = true;
  r.protocol = ws.protocol || null;
  r.extensions = ws.extensions || null;
  if (o.send != null) ws.send(o.send);
  else if (!o.wait_close) ws.close(1000);
});
ws.on('message', (data) => {
  r.echo = data.toString();
  if (!o.wait_close) ws.close(1000);
});
ws.on('error', (err) => { r.error = r.error || err.message; });
ws.on('close', (code) => {
  if (r.opened) r.close = code;
  report();
});
