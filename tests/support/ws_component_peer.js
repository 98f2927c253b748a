// node's "ws" (Debian's node-ws) as the far end of the WebSocket component
// tests.
//
//   node ws_component_peer.js server        prints "port <n>"; per connection
//       it obeys text commands and echoes anything else:
//         "text:<s>"     sends the text s
//         "binary:<s>"   sends the bytes of s as a binary message
//         "frag:<a>|<b>" sends a text message in two fragments a and b
//         "close:<code>" closes with that code
//         "pings"        answers "pings <n>", the pings received so far
//       Pings are answered (by ws itself).
//   node ws_component_peer.js client <url> <authorization>
//       connects with that Authorization header, sends "hi", prints "echo
//       <text>" for the echo, closes with 1000 and prints "close <code>".
'use strict';
const WebSocket = require('ws');

const mode = process.argv[2];
if (mode === 'server') {
  const wss = new WebSocket.Server({host: '127.0.0.1', port: 0, perMessageDeflate: false});
  wss.on('listening', () => console.log('port ' + wss.address().port));
  wss.on('connection', (ws) => {
    let pings = 0;
    ws.on('ping', () => { pings++; });
    ws.on('message', (data, isBinary) => {
      const s = isBinary ? null : data.toString();
      if (s === null) {
        ws.send(data, {binary: true});
      } else if (s.startsWith('text:')) {
        ws.send(s.slice(5));
      } else if (s.startsWith('binary:')) {
        ws.send(Buffer.from(s.slice(7)), {binary: true});
      } else if (s.startsWith('frag:')) {
        const [a, b] = s.slice(5).split('|');
        ws.send(a, {fin: false});
        ws.send(b, {fin: true});
      } else if (s.startsWith('close:')) {
        ws.close(parseInt(s.slice(6), 10));
      } else if (s === 'pings') {
        ws.send('pings ' + pings);
      } else {
        ws.send(s);
      }
    });
  });
} else {
  const ws = new WebSocket(process.argv[3], {perMessageDeflate: false,
                                              headers: {Authorization: process.argv[4]}});
  ws.on('open', () => ws.send('hi'));
  ws.on('message', (data) => {
    console.log('echo ' + data.toString());
    ws.close(1000);
  });
  ws.on('close', (code) => {
    console.log('close ' + code);
    process.exit(0);
  });
  ws.on('error', (e) => {
    console.log('error ' + e.message);
    process.exit(1);
  });
}
