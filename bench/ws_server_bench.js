// The node side of the WebSocket server benchmarks (node's ws, no
// compression anywhere):
//
//   node ws_server_bench.js server
//       an echo server on 127.0.0.1; prints its port, then echoes every
//       message as it came until it is stopped.
//   node ws_server_bench.js echo <port> <connections> <size> <seconds> <window>
//       opens the connections, then on each keeps <window> text messages of
//       <size> bytes in flight for <seconds>, sending the next one as an
//       echo comes back; every echo is checked equal to what its connection
//       sends. After the time, waits for the echoes still on their way,
//       closes and prints one JSON line: {"opened", "messages" (echoes that
//       came within the time), "seconds", "bad", "lost"}.
//   node ws_server_bench.js hold <port> <connections> <parallel>
//       opens the connections, at most <parallel> handshakes at a time, and
//       prints "open <opened> failed <failed>"; holds them idle until a
//       line comes on standard input, then closes them all and prints
//       "closed <count>".
'use strict';
const WebSocket = require('ws');
const readline = require('readline');

// The same bytes as WSTextPattern (tests/support/WebSocketHarness).
const { patternText: pattern } = require(require('path').join(__dirname, '..', 'tests', 'support', 'ws_pattern'));

const options = {perMessageDeflate: false, maxPayload: 0};
const mode = process.argv[2];

function url(port) { return 'ws://127.0.0.1:' + port + '/'; }

if (mode === 'server') {
  const wss = new WebSocket.Server(Object.assign({host: '127.0.0.1', port: 0, backlog: 511}, options));
  wss.on('listening', () => console.log(wss.address().port));
  wss.on('connection', (ws) => ws.on('message', (data, isBinary) => ws.send(data, {binary: isBinary})));
} else if (mode === 'echo') {
  const [port, count, size, seconds, window] = process.argv.slice(3).map(Number);
  const sockets = [];
  let opened = 0, messages = 0, bad = 0, inFlight = 0, running = false, start = 0, elapsed = 0;
  const done = () => {
    running = false;
    const lost = inFlight;
    for (const ws of sockets) ws.terminate();
    console.log(JSON.stringify({opened, messages, seconds: elapsed, bad, lost}));
    process.exit(0);
  };
  const go = () => {
    running = true;
    start = process.hrtime.bigint();
    for (const ws of sockets) {
      for (let i = 0; i < window; i++) {
        ws.send(ws.payload);
        inFlight++;
      }
    }
    setTimeout(() => {
      elapsed = Number(process.hrtime.bigint() - start) / 1e9;
      const counted = messages;
      running = false;
      // The echoes still on their way are waited for (and checked), not
      // counted.
      const until = Date.now() + 10000;
      const wait = () => {
        if (inFlight === 0 || Date.now() > until) {
          messages = counted;
          done();
        } else {
          setTimeout(wait, 5);
        }
      };
      wait();
    }, seconds * 1000);
  };
  for (let i = 0; i < count; i++) {
    const ws = new WebSocket(url(port), options);
    ws.payload = pattern(size, i + 1);
    sockets.push(ws);
    ws.on('open', () => {
      if (++opened === count) go();
    });
    ws.on('message', (data, isBinary) => {
      inFlight--;
      if (isBinary || data.toString('latin1') !== ws.payload) bad++;
      messages++;
      if (running) {
        ws.send(ws.payload);
        inFlight++;
      }
    });
    ws.on('error', (e) => {
      console.log(JSON.stringify({error: String(e), opened}));
      process.exit(1);
    });
  }
} else if (mode === 'hold') {
  const [port, count, parallel] = process.argv.slice(3).map(Number);
  const sockets = [];
  let started = 0, opened = 0, failed = 0, closed = 0, closing = false;
  const settled = () => opened + failed;
  const next = () => {
    while (started < count && started - settled() < parallel) {
      started++;
      const ws = new WebSocket(url(port), options);
      ws.on('open', () => {
        ws.held = true;
        opened++;
        sockets.push(ws);
        step();
      });
      ws.on('error', () => {
        if (ws.held || ws.failed) return;
        ws.failed = true;
        failed++;
        step();
      });
      ws.on('close', () => {
        if (closing && ++closed === sockets.length) {
          console.log('closed ' + closed);
          process.exit(0);
        }
      });
    }
  };
  const step = () => {
    if (settled() === count) console.log('open ' + opened + ' failed ' + failed);
    else next();
  };
  next();
  readline.createInterface({input: process.stdin}).on('line', () => {
    closing = true;
    if (sockets.length === 0) {
      console.log('closed 0');
      process.exit(0);
    }
    for (const ws of sockets) ws.close(1000);
    setTimeout(() => {
      console.log('closed ' + closed);
      process.exit(0);
    }, 20000);
  });
} else {
  console.error('modes: server | echo | hold');
  process.exit(2);
}
