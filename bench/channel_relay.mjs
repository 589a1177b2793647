// Load program for siteward's channel relay: round trips of text frames
// desktop → daemon → runtime → daemon → desktop, with a window of 64 frames
// in flight, for frames of 1 KiB and of 1 MiB. The runtime side echoes every
// text. Two baselines from the same run: the same traffic against a direct
// WebSocket echo server on loopback (no daemon, the same process as the
// client), and through a WebSocket forwarder written with Node's `ws` in a
// process of its own (bench/ws_forwarder.mjs), which has the relay's shape:
// every frame crosses one more process twice. The ratios are the relay's
// rate over each. Also prints the daemon's resident memory with 1,000 idle
// channels. Measured, never asserted.
//
// The daemon is siteward with the fake Node child, whose project p1 is
// brought to a ready compiler runtime first; channels are opened through the
// simulator resource's command route.
//
//   BACKEND_BIN_DIR=build/bin node bench/channel_relay.mjs [seconds_per_case=3] [sizes=1024,1048576]
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { cpuSeconds, startReadySiteward } from './lib/ready_siteward.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tests', 'e2e', 'package.json'));
const WebSocket = require('ws');
const { WebSocketServer } = WebSocket;

const secondsPerCase = Number(process.argv[2] ?? 3);
const sizes = (process.argv[3] ?? '1024,1048576').split(',').map(Number);
const WINDOW = 64;
const runtimeToken = randomBytes(30).toString('base64url');

const { daemon, host, token, call, stop } = await startReadySiteward('channel-relay-', runtimeToken);
let requestNumber = 0;
async function openChannel() {
  const answer = await call('POST', '/api/v1/projects/p1/resources/simulator/commands', {
    requestId: `bench-${++requestNumber}`, method: 'channel.open', payload: { kind: 'bridge', origin: 'webshell' },
  });
  if (!answer.body?.result) throw new Error(`channel.open answered ${answer.status} ${JSON.stringify(answer.body)}`);
  return answer.body.result.channelId;
}

function connect(url, bearer) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { headers: { authorization: `Bearer ${bearer}`, host }, maxPayload: 64 << 20 });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

// Frames per second and MiB per second of round trips through `desktop`,
// keeping WINDOW frames in flight for `secondsPerCase`; with `middle`, the
// CPU time that process spent per round trip (microseconds), a figure the
// machine's load does not change much.
async function measure(desktop, size, middle) {
  const cpuBefore = middle ? cpuSeconds(middle) : 0;
  const frame = 'f'.repeat(size);
  let sent = 0;
  let received = 0;
  const began = process.hrtime.bigint();
  const deadline = began + BigInt(secondsPerCase * 1e9);
  await new Promise((resolve, reject) => {
    // The relay closes a channel whose reader falls a second behind or
    // whose queue fills: reported, not hidden.
    desktop.on('close', () => reject(new Error(`the channel closed after ${received} frames of ${size} bytes`)));
    desktop.on('message', () => {
      received += 1;
      if (process.hrtime.bigint() < deadline) {
        desktop.send(frame);
        sent += 1;
      } else if (received === sent) {
        resolve();
      }
    });
    for (; sent < WINDOW; sent++) desktop.send(frame);
  });
  desktop.removeAllListeners('message');
  desktop.removeAllListeners('close');
  const seconds = Number(process.hrtime.bigint() - began) / 1e9;
  const cpuMicros = middle ? ((cpuSeconds(middle) - cpuBefore) * 1e6) / received : undefined;
  return { frames: received / seconds, mib: (received * size) / (1 << 20) / seconds, cpuMicros };
}

// The baselines: a direct echo server on loopback, and the same server
// behind a forwarder process.
const direct = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 64 << 20 });
direct.on('connection', (ws) => ws.on('message', (data) => ws.send(data.toString())));
await new Promise((resolve) => direct.once('listening', resolve));
const directUrl = `ws://127.0.0.1:${direct.address().port}/`;
const directClient = await connect(directUrl, 'none');
const forwarder = spawn(process.execPath, [path.join(here, 'ws_forwarder.mjs'), directUrl], { stdio: ['pipe', 'pipe', 'inherit'] });
const forwarderPort = Number(await new Promise((resolve) => readline.createInterface({ input: forwarder.stdout }).once('line', resolve)));
const forwardedClient = await connect(`ws://127.0.0.1:${forwarderPort}/`, 'none');

const results = [];
for (const size of sizes) {
  const id = await openChannel();
  const desktop = await connect(`ws://${host}/api/v1/channels/${id}/stream`, token);
  const runtime = await connect(`ws://${host}/api/v1/node/channels/${id}/stream`, runtimeToken);
  runtime.on('message', (data) => runtime.send(data.toString()));
  let relay;
  try {
    relay = await measure(desktop, size, daemon.child.pid);
  } catch (error) {
    console.log(error.message);
    relay = { frames: 0, mib: 0, cpuMicros: NaN };
  }
  const baseline = await measure(directClient, size);
  const forwarded = await measure(forwardedClient, size, forwarder.pid);
  results.push({ size, relay, baseline, forwarded });
  desktop.close();
  runtime.close();
}

// Resident memory with 1,000 idle channels (opened, nobody attached).
function residentMiB(pid) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Number(line.split(/\s+/)[1]) / 1024;
}
const before = residentMiB(daemon.child.pid);
for (let i = 0; i < 1000; i++) await openChannel();
const after = residentMiB(daemon.child.pid);

for (const { size, relay, baseline, forwarded } of results) {
  const label = size === 1024 ? '1 KiB' : '1 MiB';
  console.log(`${label} frames: relay ${relay.frames.toFixed(0)} frames/s ${relay.mib.toFixed(1)} MiB/s; ` +
    `direct ${baseline.frames.toFixed(0)} frames/s ${baseline.mib.toFixed(1)} MiB/s; ` +
    `node forwarder ${forwarded.frames.toFixed(0)} frames/s ${forwarded.mib.toFixed(1)} MiB/s; ` +
    `ratio ${(relay.frames / baseline.frames).toFixed(2)} of direct, ` +
    `${(relay.frames / forwarded.frames).toFixed(2)} of the forwarder`);
  console.log(`${label} frames: CPU per round trip: daemon ${relay.cpuMicros?.toFixed(1)} us, ` +
    `node forwarder ${forwarded.cpuMicros.toFixed(1)} us; ratio ${(relay.cpuMicros / forwarded.cpuMicros).toFixed(2)}`);
}
console.log(`resident memory: ${before.toFixed(1)} MiB before, ${after.toFixed(1)} MiB with 1000 idle channels`);

directClient.close();
forwardedClient.close();
forwarder.stdin.end();
direct.close();
await stop();
