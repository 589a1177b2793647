// A WebSocket forwarder written with Node's `ws`, for the relay benchmarks'
// same-shape baseline: a process of its own between a client and a server,
// as the daemon's relay is. Each connection it takes opens one to the target
// URL; texts pass both ways unchanged and in order, either side's close ends
// both. Prints its port as one line, then runs until its input closes.
//
//   node bench/ws_forwarder.mjs ws://127.0.0.1:<port>/
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const WebSocket = createRequire(path.join(here, '..', 'tests', 'e2e', 'package.json'))('ws');

const target = process.argv[2];
const server = new WebSocket.WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 64 << 20 });
server.on('connection', (client) => {
  const upstream = new WebSocket(target, { maxPayload: 64 << 20 });
  const early = [];
  upstream.on('open', () => {
    for (const text of early.splice(0)) upstream.send(text);
  });
  client.on('message', (data) => {
    const text = data.toString();
    if (upstream.readyState === WebSocket.OPEN) upstream.send(text);
    else early.push(text);
  });
  upstream.on('message', (data) => client.send(data.toString()));
  client.on('close', () => upstream.close());
  upstream.on('close', () => client.close());
  client.on('error', () => {});
  upstream.on('error', () => {});
});
server.on('listening', () => console.log(server.address().port));
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
