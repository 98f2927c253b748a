// Loads the server's own browser script (fetched over HTTP) into a sandbox
// whose WebSocket is node's "ws" (Debian's node-ws), then lets the script
// connect, send one text and report what comes back.
//
//   node qzv_script_client.js <script url> <ws url> <text>
//
// Output lines: "open", "message <text>", "close <code>", "error <text>";
// "timeout" when nothing ended the run within 20 s.
'use strict';
const http = require('http');
const vm = require('vm');
const WebSocket = require('ws');

const [scriptUrl, wsUrl, text] = process.argv.slice(2);
setTimeout(() => { console.log('timeout'); process.exit(1); }, 20000);

http.get(scriptUrl, (res) => {
  let body = '';
  res.setEncoding('utf8');
  res.on('data', (c) => { body += c; });
  res.on('end', () => {
    const sandbox = {WebSocket, alert: (m) => console.log('alert ' + m)};
    vm.runInNewContext(body, sandbox);
    const ws = new sandbox.qzvWebSocket(wsUrl, '', ['websocket']);
    ws.on('open', () => { console.log('open'); ws.send(text); });
    ws.on('message', (t) => { console.log('message ' + t); ws.close(); });
    ws.on('close', (e) => { console.log('close ' + e.code); process.exit(0); });
    ws.on('error', (e) => console.log('error ' + (e && e.message)));
  });
}).on('error', (e) => { console.log('error ' + e.message); process.exit(1); });
