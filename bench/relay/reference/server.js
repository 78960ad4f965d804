// The reference relay for the benchmark: the same pairing of an agent and a
// controller per device path, the same presence notices and forwarding of text
// frames up to 8192 bytes, over TLS, on the ws package. It checks no
// credentials and stores nothing, so it does strictly less work per connection
// than brimvale-relay.
//
//   node server.js CERT KEY   -> prints "listening on https://127.0.0.1:PORT"
'use strict';
const fs = require('fs');
const https = require('https');
const { WebSocketServer } = require('ws');

const [cert, key] = process.argv.slice(2);
const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) });
const sockets = new WebSocketServer({ noServer: true, maxPayload: 8192, perMessageDeflate: false });
const slots = new Map();
const path = /^\/v1\/devices\/([0-9a-f-]{36})\/(agent|controller)$/;

const notice = (relay, present) => JSON.stringify({ relay, peer: present ? 'present' : 'absent' });

server.on('upgrade', (request, socket, head) => {
  const match = path.exec(request.url);
  if (!match) {
    socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  sockets.handleUpgrade(request, socket, head, (ws) => {
    const [, device, role] = match;
    const other = role === 'agent' ? 'controller' : 'agent';
    let slot = slots.get(device);
    if (!slot) {
      slot = {};
      slots.set(device, slot);
    }
    if (slot[role]) slot[role].close(4000, 'replaced');
    slot[role] = ws;
    const peer = slot[other];
    ws.send(notice('connected', !!peer));
    if (peer) peer.send(notice('peer', true));
    ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      const target = slot[other];
      if (target && target.readyState === 1) target.send(data, { binary: false });
    });
    ws.on('close', () => {
      if (slot[role] !== ws) return;
      delete slot[role];
      if (slot[other]) slot[other].send(notice('peer', false));
      else slots.delete(device);
    });
    ws.on('error', () => {});
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening on https://127.0.0.1:${server.address().port}\n`);
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));
