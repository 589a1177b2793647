// A fake DevTools target: the page side of the DevTools protocol as a
// DevTools front end reaches it. One message handler, served on its own
// WebSocket port (the direct baseline of the relay benchmark) and by the
// fake Node child on the runtime side of a DevTools channel.
//
//   {"id":N,"method":"Runtime.evaluate","params":{"expression":"1+1"}}
//       -> {"id":N,"result":{"result":{"type":"number","value":2,"description":"2"}}}
//   {"id":N,"method":"Runtime.evaluate",...any other expression}
//       -> {"id":N,"result":{"result":{"type":"undefined"}}}
//   "Echo.raw"            -> the received text itself, byte for byte
//   "Test.emitEvent"      -> first the event {"method":"Runtime.consoleAPICalled",
//                            "params":<params>}, then {"id":N,"result":{}}
//   any other method M    -> {"id":N,"error":{"code":-32601,"message":"'M' wasn't found"}}
//
// Only the wire is shared with the daemon: DevTools texts in, texts out.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'e2e', 'package.json'));
const WebSocket = require('ws');

//! The texts that answer one received text, in order.
export function devtoolsAnswers(text) {
  let request;
  try {
    request = JSON.parse(text);
  } catch {
    return [];
  }
  const { id, method, params } = request ?? {};
  if (method === 'Echo.raw') return [text];
  if (method === 'Runtime.evaluate') {
    const result = params?.expression === '1+1'
      ? { type: 'number', value: 2, description: '2' }
      : { type: 'undefined' };
    return [JSON.stringify({ id, result: { result } })];
  }
  if (method === 'Test.emitEvent') {
    return [JSON.stringify({ method: 'Runtime.consoleAPICalled', params: params ?? {} }), JSON.stringify({ id, result: {} })];
  }
  return [JSON.stringify({ id, error: { code: -32601, message: `'${method}' wasn't found` } })];
}

//! Serves the handler on one open socket: every text is answered on it.
export function serveDevtools(ws) {
  ws.on('message', (data, binary) => {
    if (binary) return;
    for (const answer of devtoolsAnswers(data.toString('utf8'))) ws.send(answer);
  });
}

//! The handler on a port of its own (127.0.0.1, chosen by the system).
export async function startDevtoolsTarget() {
  const server = new WebSocket.WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 64 * 1024 * 1024 });
  await new Promise((resolve) => server.on('listening', resolve));
  server.on('connection', serveDevtools);
  return {
    port: server.address().port,
    close: () => new Promise((resolve) => {
      for (const client of server.clients) client.terminate();
      server.close(() => resolve());
    }),
  };
}
