// A WebSocket peer over the ws module of the system's Node.js packages
// (NODE_PATH=/usr/share/nodejs): it listens on 127.0.0.1 and a port the
// system chooses, serves one connection at a time and takes commands on
// standard input.
//
// Standard output: "port <n>" once it listens, "connected" for a new
// connection, "pushed <n>" once n messages have gone to the socket,
// "received <n> in order" (or "out of order") for "count", "closed <code>"
// when the connection ends.
//
// Commands:
//   push <n>   sends n text messages, message i being "s:<i>:" and then
//              padding(i) times "x" (sizes across the three length
//              forms of a frame)
//   count <n>  reports the client's messages once n have come (or the
//              connection has ended); they are expected to be "c:<i>:..."
//              with i counting from 0
//   close      a normal close (1000), which waits for the client's answer
//   reset      an abortive close of the socket (RST)
//   kill       ends the process at once, as a crash would
// The end of standard input ends the process.
'use strict';
const { WebSocketServer } = require('ws');
const readline = require('readline');

function padding(i) {
  if (i % 1000 === 999) return 70000;
  return (i * 37) % 300;
}

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
let socket = null;
let received = 0;
let ordered = true;
let awaited = -1;

function report() {
  console.log('received ' + received + (ordered ? ' in order' : ' out of order'));
  awaited = -1;
}

server.on('listening', () => console.log('port ' + server.address().port));
server.on('connection', (ws) => {
  socket = ws;
  received = 0;
  ordered = true;
  console.log('connected');
  ws.on('message', (data) => {
    const match = /^c:(\d+):/.exec(data.toString());
    if (!match || Number(match[1]) !== received) ordered = false;
    received++;
    if (awaited >= 0 && received >= awaited) report();
  });
  ws.on('close', (code) => {
    if (awaited >= 0) report();
    console.log('closed ' + code);
  });
  ws.on('error', (error) => console.log('error ' + error.message));
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [command, argument] = line.trim().split(/\s+/);
  if (command === 'push') {
    const count = Number(argument);
    for (let i = 0; i < count; i++) {
      const last = i === count - 1;
      socket.send('s:' + i + ':' + 'x'.repeat(padding(i)), last ? () => console.log('pushed ' + count) : undefined);
    }
  } else if (command === 'count') {
    awaited = Number(argument);
    if (received >= awaited) report();
  } else if (command === 'close') {
    socket.close(1000, 'bye');
  } else if (command === 'reset') {
    socket._socket.resetAndDestroy();
  } else if (command === 'kill') {
    process.kill(process.pid, 'SIGKILL');
  }
}).on('close', () => process.exit(0));
