// The benchmark's ws side: an echo server and one client in this process
// on loopback; the client sends <count> binary messages of <size> bytes,
// each after the echo of the one before, and checks every echo. Prints one
// JSON line: {"seconds", "count", "size", "bad", "hash"}.
//
//   node ws_echo_bench.js <size> <count> <deflate 0|1>
'use strict';
const WebSocket = require('ws');

// The same bytes as WSTextPattern (tests/support/WebSocketHarness).
const { pattern } = require(require('path').join(__dirname, '..', 'tests', 'support', 'ws_pattern'));

// FNV-1a over the bytes, as the C++ side computes it.
function fnv(buf) {
  let h = 0x811c9dc5;
  for (const b of buf) h = Math.imul(h ^ b, 0x01000193) >>> 0;
  return h;
}

const size = Number(process.argv[2]);
const count = Number(process.argv[3]);
// Compression as the library's permessage-deflate does it: level 1, memory
// level 9, window 15, context takeover, every message compressed.
const deflate = process.argv[4] === '1' ?
    {threshold: 0, zlibDeflateOptions: {level: 1, memLevel: 9}} : false;
const payload = pattern(size, 1);

const server = new WebSocket.Server({host: '127.0.0.1', port: 0, perMessageDeflate: deflate});
server.on('connection', (ws) => ws.on('message', (data, isBinary) => ws.send(data, {binary: isBinary})));
server.on('listening', () => {
  const client = new WebSocket('ws://127.0.0.1:' + server.address().port + '/', {perMessageDeflate: deflate});
  let n = 0;
  let bad = 0;
  let start;
  client.on('open', () => {
    start = process.hrtime.bigint();
    client.send(payload, {binary: true});
  });
  client.on('message', (data) => {
    if (!Buffer.from(data).equals(payload)) bad++;
    if (++n < count) {
      client.send(payload, {binary: true});
      return;
    }
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(JSON.stringify({seconds, count, size, bad, hash: fnv(payload)}));
    process.exit(0);
  });
});
