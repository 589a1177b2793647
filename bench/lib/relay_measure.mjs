// The round-trip measure the WebSocket relay benches share: a client socket,
// small DevTools requests kept `inFlight` at a time for a fixed time, and
// the rate, p99 and CPU time per message of the process in the middle. Also
// the helper that starts a Node program in a process of its own.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { cpuSeconds } from './ready_siteward.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const WebSocket = createRequire(path.join(here, '..', '..', 'tests', 'e2e', 'package.json'))('ws');

export function connect(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { headers, maxPayload: 64 << 20 });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

// Messages per second and the p99 round trip (ms) with `inFlight` requests
// outstanding for `seconds`; with `middle` (a pid), the CPU time (us) that
// process spent per message. Texts that answer none of the requests (events
// a relay passes on) are not counted.
export async function measure(ws, { inFlight, seconds, middle }) {
  let next = 1;
  const sentAt = new Map();
  const trips = [];
  const cpuBefore = middle ? cpuSeconds(middle) : 0;
  const began = process.hrtime.bigint();
  const deadline = began + BigInt(Math.round(seconds * 1e9));
  const send = () => {
    const id = next++;
    sentAt.set(id, process.hrtime.bigint());
    ws.send(`{"id":${id},"method":"Runtime.evaluate","params":{"expression":"1+1","objectGroup":"console","silent":false}}`);
  };
  await new Promise((resolve, reject) => {
    ws.on('close', () => reject(new Error(`the socket closed after ${trips.length} answers`)));
    ws.on('message', (data) => {
      const match = /^\{"id":(\d+)/.exec(data.toString());
      if (!match || !sentAt.has(Number(match[1]))) return;
      const id = Number(match[1]);
      trips.push(Number(process.hrtime.bigint() - sentAt.get(id)) / 1e6);
      sentAt.delete(id);
      if (process.hrtime.bigint() < deadline) send();
      else if (sentAt.size === 0) resolve();
    });
    for (let i = 0; i < inFlight; i++) send();
  });
  ws.removeAllListeners('message');
  ws.removeAllListeners('close');
  const elapsed = Number(process.hrtime.bigint() - began) / 1e9;
  const cpuMicros = middle ? ((cpuSeconds(middle) - cpuBefore) * 1e6) / trips.length : undefined;
  trips.sort((a, b) => a - b);
  return { rate: trips.length / elapsed, p99: trips[Math.floor(trips.length * 0.99)], cpuMicros };
}

// A Node program in a process of its own; resolves with it and the first
// line it printed (a port).
export async function startProcess(args) {
  const child = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve));
  return { child, port: Number(line) };
}
