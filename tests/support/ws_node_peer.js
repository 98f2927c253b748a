// node's "ws" (Debian's node-ws) as a peer of the library: an echo server,
// or a client that sends a list of messages and checks their echoes.
//
//   node ws_node_peer.js server '<options>'         prints "port <n>", echoes
//   node ws_node_peer.js client <url> '<options>' '<plan>'
//
// <options>: JSON, {"deflate": false or ws's perMessageDeflate options}.
// <plan>: JSON list of {"size": n, "binary": bool, "fragments": k}: a
// message of n bytes of a fixed pattern, sent whole or as k fragments
// (compressed with the same context when deflate is agreed). The client
// prints "extensions <text>", then "ok <count>" once every echo came back
// equal, or "bad <index> <reason>", then "close <code>".
'use strict';
const WebSocket = require('ws');

// The same bytes as WSTextPattern (tests/support/WebSocketHarness).
const { pattern } = require('./ws_pattern');

function deflateOptions(o) {
  if (!o.deflate) return false;
  return Object.assign({threshold: 0}, o.deflate);
}

const mode = process.argv[2];
if (mode === 'server') {
  const o = JSON.parse(process.argv[3]);
  const wss = new WebSocket.Server({host: '127.0.0.1', port: 0, perMessageDeflate: deflateOptions(o),
                                    maxPayload: 0});
  wss.on('listening', () => console.log('port ' + wss.address().port));
  wss.on('connection', (ws) => {
    ws.on('message', (data, isBinary) => ws.send(data, {binary: isBinary}));
  });
} else {
  const url = process.argv[3];
  const o = JSON.parse(process.argv[4]);
  const plan = JSON.parse(process.argv[5]);
  const ws = new WebSocket(url, {perMessageDeflate: deflateOptions(o), maxPayload: 0});
  const sent = [];
  let got = 0;
  let failed = false;
  ws.on('open', () => {
    console.log('extensions ' + (ws.extensions || '-'));
    plan.forEach((m, i) => {
      const data = pattern(m.size, i + 1);
      sent.push({data, binary: m.binary});
      const k = m.fragments || 1;
      const step = Math.ceil(data.length / k) || 1;
      if (k <= 1) {
        ws.send(data, {binary: m.binary});
      } else {
        for (let at = 0; at < data.length || at === 0; at += step) {
          ws.send(data.subarray(at, at + step), {binary: m.binary, fin: at + step >= data.length});
          if (data.length === 0) break;
        }
      }
    });
  });
  ws.on('message', (data, isBinary) => {
    const e = sent[got];
    if (!failed && (!e || isBinary !== e.binary || !Buffer.from(data).equals(e.data))) {
      failed = true;
      console.log('bad ' + got + ' ' + (e ? 'length ' + data.length + ' for ' + e.data.length : 'extra'));
    }
    got++;
    if (got === sent.length) {
      if (!failed) console.log('ok ' + got);
      ws.close(1000);
    }
  });
  ws.on('close', (code) => {
    console.log('close ' + code);
    process.exit(0);
  });
  ws.on('error', (err) => console.log('error ' + err.message));
}
