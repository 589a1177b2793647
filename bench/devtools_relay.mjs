// Load program for siteward's DevTools relay: small DevTools requests
// ("Runtime.evaluate", about 100 bytes) and their answers, client → lease
// socket → simulator channel → the fake child's runtime-side socket → the
// fake DevTools target's handler, and back. The baseline, from the same
// run, sends the same messages to the same handler over a direct WebSocket
// to the fake target's own port. Prints, for both, messages per second with
// 1 and with 64 requests in flight and the p99 round trip, and the ratios.
// Measured, never asserted.
//
//   BACKEND_BIN_DIR=build/bin node bench/devtools_relay.mjs [seconds_per_case=3]
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { setTimeout as delay } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { startDevtoolsTarget } from '../tests/fakes/fake_devtools_target.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tests', 'e2e', 'package.json'));
const WebSocket = require('ws');

const secondsPerCase = Number(process.argv[2] ?? 3);
const token = randomBytes(30).toString('base64url');

// The daemon with its fake child.
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devtools-relay-'));
fs.mkdirSync(path.join(dir, 'data'));
fs.mkdirSync(path.join(dir, 'p1'));
const root = fs.realpathSync(path.join(dir, 'p1'));
const script = path.join(dir, 'script.json');
fs.writeFileSync(script, JSON.stringify({
  p1: { commands: { 'compile.start': { emit: [{ type: 'started' }, { type: 'ready', payload: {} }] } } },
}));
const daemon = spawn(path.join(process.env.BACKEND_BIN_DIR ?? 'build/bin', 'siteward'), [], {
  stdio: ['pipe', 'pipe', 'inherit'],
  env: { ...process.env, FAKE_NODE_CONNECT: '1', FAKE_NODE_SCRIPT: script },
});
daemon.stdin.write(JSON.stringify({
  token,
  projects: [{ projectId: 'p1', name: 'p1', root }],
  runtimeService: {
    executable: process.execPath, modulePath: path.join(here, '..', 'tests', 'fakes', 'fake_node_runtime.mjs'),
    token: randomBytes(30).toString('base64url'), workspaceDataRoot: path.join(dir, 'data'),
  },
}) + '\n');
const ready = await new Promise((resolve) => readline.createInterface({ input: daemon.stdout }).once('line', resolve));
const host = new URL(JSON.parse(ready).endpoint).host;
const port = Number(host.split(':')[1]);

function call(method, route, body) {
  return new Promise((resolve, reject) => {
    const text = body === undefined ? '' : JSON.stringify(body);
    const req = http.request({
      host: '127.0.0.1', port, method, path: route, setHost: false,
      headers: { Host: host, Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    }, (res) => {
      let data = '';
      res.on('data', (c) => (data += c));
      res.on('end', () => resolve({ status: res.statusCode, body: data ? JSON.parse(data) : null }));
    });
    req.once('error', reject);
    req.end(text);
  });
}

async function untilTrue(check) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await delay(25);
  }
  throw new Error('the daemon did not get ready');
}

await untilTrue(async () => (await call('GET', '/api/v1/status')).body?.capabilities?.includes('runtime.compile'));
const started = await call('POST', '/api/v1/operations',
  { kind: 'compile.start', parameters: { projectId: 'p1', requestId: 'bench-start', compiler: 'auto' } });
const checkout = started.body.workspaces.find((w) => w.projectId === 'p1').checkoutId;
const operationId = started.body.operation.requestId;
await untilTrue(async () => (await call('GET', `/api/v1/operations/${operationId}`)).body?.operation?.state === 'succeeded');
const created = await call('POST', '/api/v1/projects/p1/resources/devToolsLocal/leases', {
  identity: { projectId: 'p1', checkoutId: checkout, resourceId: 'compiler', epoch: 1, canonicalRoot: root },
  ownerId: 1, viewId: 'bench', route: '/devtools',
});
if (created.status !== 200) throw new Error(`lease: ${created.status} ${JSON.stringify(created.body)}`);

function connect(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { headers, maxPayload: 64 << 20 });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

// Messages per second and the p99 round trip (ms) with `inFlight` requests
// outstanding for `secondsPerCase`.
async function measure(ws, inFlight) {
  let next = 1;
  const sentAt = new Map();
  const trips = [];
  const began = process.hrtime.bigint();
  const deadline = began + BigInt(secondsPerCase * 1e9);
  const send = () => {
    const id = next++;
    sentAt.set(id, process.hrtime.bigint());
    ws.send(`{"id":${id},"method":"Runtime.evaluate","params":{"expression":"1+1","objectGroup":"console","silent":false}}`);
  };
  await new Promise((resolve, reject) => {
    ws.on('close', () => reject(new Error(`the socket closed after ${trips.length} answers`)));
    ws.on('message', (data) => {
      const id = Number(/"id":(\d+)/.exec(data.toString())[1]);
      trips.push(Number(process.hrtime.bigint() - sentAt.get(id)) / 1e6);
      sentAt.delete(id);
      if (process.hrtime.bigint() < deadline) send();
      else if (sentAt.size === 0) resolve();
    });
    for (let i = 0; i < inFlight; i++) send();
  });
  ws.removeAllListeners('message');
  ws.removeAllListeners('close');
  const seconds = Number(process.hrtime.bigint() - began) / 1e9;
  trips.sort((a, b) => a - b);
  return { rate: trips.length / seconds, p99: trips[Math.floor(trips.length * 0.99)] };
}

const target = await startDevtoolsTarget();
const directClient = await connect(`ws://127.0.0.1:${target.port}/`);
const relayClient = await connect(created.body.webSocketUrl, { authorization: `Bearer ${created.body.secret}` });
// The first answer also proves the channel's runtime side is attached.
await measure(relayClient, 1).catch(() => {});

for (const inFlight of [1, 64]) {
  const relay = await measure(relayClient, inFlight);
  const direct = await measure(directClient, inFlight);
  console.log(`${inFlight} in flight: relay ${relay.rate.toFixed(0)} msg/s p99 ${relay.p99.toFixed(2)} ms; ` +
    `direct ${direct.rate.toFixed(0)} msg/s p99 ${direct.p99.toFixed(2)} ms; ratio ${(relay.rate / direct.rate).toFixed(2)}`);
}

relayClient.close();
directClient.close();
await target.close();
daemon.stdin.end();
await new Promise((resolve) => daemon.once('exit', resolve));
fs.rmSync(dir, { recursive: true, force: true });
