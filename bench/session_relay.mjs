// Load program for a live LAN debug session's relay, end to end: a DevTools
// socket on a remote lease → siteward's session runtime → the test host's
// app-link route → a fake app of the older protocol (2.0) that answers every
// relayed DevTools request, and back. Baseline from the same run: the same
// DevTools requests through a forwarder written with Node's `ws` in a process
// of its own (bench/ws_forwarder.mjs) to a peer that answers them directly.
// Prints, for 1 and 64 requests in flight, messages per second and the p99
// round trip of both, the ratio, and the CPU time siteward and the forwarder
// spent per message. Measured, never asserted.
//
//   BACKEND_TOOLS_DIR=build/tests/tools node bench/session_relay.mjs [seconds_per_case=3]
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as delay } from 'node:timers/promises';

import { connect, measure as measureFor, startProcess } from './lib/relay_measure.mjs';
import { SESSION_ID, openLeaseWindow, startLanHost, startLanSession } from './lib/lan_host.mjs';
import { FakeLegacyPhone } from '../tests/fakes/fake_phone.mjs';
import { stopDaemon } from '../tests/e2e/lib/daemon.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const secondsPerCase = Number(process.argv[2] ?? 3);
const host = await startLanHost('session-relay-');
const { dir, daemon, token: TOKEN, call } = host;

// The session: the workspace, a runtime, Main's capabilities, a LAN start.
const { identity, main } = await startLanSession(host);

// The fake 2.0 app: links in with the token, shows a page, and answers every
// relayed DevTools request (acknowledgement first, then the answer inside
// "IDE.2.PostEvent").
const phone = new FakeLegacyPhone({ token: SESSION_ID });
const app = await connect(`ws://127.0.0.1:${daemon.port}/test/remote-debug/app-link?projectId=p1`,
  { host: daemon.host, authorization: `Bearer ${TOKEN}` });
let piece = 0;
const appSend = (text) => { for (const part of FakeLegacyPhone.fragments(text, `f${++piece}`)) app.send(part); };
app.on('message', (data) => {
  const text = data.toString();
  if (text === 'ping') { app.send('pong'); return; }
  const request = FakeLegacyPhone.read(text);
  if (request.id === undefined || request.inner === undefined) return;
  appSend(JSON.stringify({ jsonrpc: '2.0', id: request.id, result: {} }));
  if (request.inner.id !== undefined) {
    appSend(phone.postEvent({ id: request.inner.id, result: { result: { type: 'number', value: 2 } } }));
  }
});
appSend(phone.hello(1));
appSend(phone.lifecycle('onShow', { pageId: '17' }));
for (let i = 0; i < 400; i++) {
  const status = await call(daemon, 'session', { identity });
  if (status.ok?.phase === 'Loaded') break;
  await delay(25);
}

const relayClient = await openLeaseWindow(host, identity);

const measure = (ws, inFlight, middle) => measureFor(ws, { inFlight, seconds: secondsPerCase, middle });

// The baseline's peer in a process of its own: answers each request at once.
const peerProgram = `import { createRequire } from 'node:module';
const WebSocket = createRequire(${JSON.stringify(path.join(here, '..', 'tests', 'e2e', 'package.json'))})('ws');
const server = new WebSocket.WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 64 << 20 });
server.on('connection', (ws) => ws.on('message', (data) => {
  const id = /"id":(\\d+)/.exec(data.toString())[1];
  ws.send('{"id":' + id + ',"result":{"result":{"type":"number","value":2}}}');
}));
server.on('listening', () => console.log(server.address().port));
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));`;
const peer = await startProcess(['--input-type=module', '-e', peerProgram]);
const forwarder = await startProcess([path.join(here, 'ws_forwarder.mjs'), `ws://127.0.0.1:${peer.port}/`]);
const forwardedClient = await connect(`ws://127.0.0.1:${forwarder.port}/`);

await measure(relayClient, 1).catch(() => {});
const show = (m) => `${m.rate.toFixed(0)} msg/s p99 ${m.p99.toFixed(2)} ms`;
for (const inFlight of [1, 64]) {
  const relay = await measure(relayClient, inFlight, daemon.child.pid);
  const forwarded = await measure(forwardedClient, inFlight, forwarder.child.pid);
  console.log(JSON.stringify({ case: 'session-relay', inFlight, relayPerSec: Math.round(relay.rate), relayP99Ms: relay.p99,
    forwarderPerSec: Math.round(forwarded.rate), forwarderP99Ms: forwarded.p99, ratio: Number((relay.rate / forwarded.rate).toFixed(3)),
    sitewardCpuUsPerMessage: Number(relay.cpuMicros.toFixed(1)), forwarderCpuUsPerMessage: Number(forwarded.cpuMicros.toFixed(1)) }));
  console.log(`${inFlight} in flight: session relay ${show(relay)}; node forwarder ${show(forwarded)}`);
}

for (const ws of [relayClient, forwardedClient, app]) ws.close();
forwarder.child.stdin.end();
peer.child.stdin.end();
main.sendClose();
await stopDaemon(daemon, { checkCode: false });
fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
