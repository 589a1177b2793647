// The event rate end to end through the Node runtime child: the fake child
// (tests/fakes/fake_node_runtime.mjs) answers a compile start, then writes
// `count` "message" events of about 300 bytes on the project's event stream
// at once, then "ready". The daemon parses each, applies it and publishes it
// to the workspace's log in order, so the start operation succeeds only once
// the last message was applied. Timed from the start request to the
// operation's success; the baseline from the same run is the same start with
// no messages, and the rate is count / (time - baseline). Measured, never
// asserted.
//
//   BACKEND_BIN_DIR=build/bin node bench/node_event_rate.mjs [count=20000] [runs=3]
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const count = Number(process.argv[2] ?? 20000);
const runs = Number(process.argv[3] ?? 3);
const binDir = process.env.BACKEND_BIN_DIR ?? 'build/bin';
const here = path.dirname(fileURLToPath(import.meta.url));
const fake = path.join(here, '..', 'tests', 'fakes', 'fake_node_runtime.mjs');
const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'node-event-rate-')));
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function call(daemon, method, route, body) {
  return new Promise((resolve, reject) => {
    const text = body === undefined ? undefined : JSON.stringify(body);
    const headers = { authorization: `Bearer ${daemon.token}`, host: daemon.host };
    if (text !== undefined) {
      headers['content-type'] = 'application/json';
      headers['content-length'] = Buffer.byteLength(text);
    }
    const req = http.request({ host: '127.0.0.1', port: daemon.port, method, path: route, headers, agent: false }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { data += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, body: data ? JSON.parse(data) : null }));
    });
    req.on('error', reject);
    if (text !== undefined) req.write(text);
    req.end();
  });
}

async function startDaemon(messages, index) {
  const dir = path.join(scratch, `run-${index}`);
  fs.mkdirSync(path.join(dir, 'root'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'data'));
  // About 300 bytes per frame on the wire, the envelope and identity included.
  const payload = { eventName: 'bench.output', data: { text: 'x'.repeat(40) } };
  const emit = [{ type: 'started' }];
  if (messages > 0) emit.push({ type: 'message', count: messages, payload });
  emit.push({ type: 'ready', payload: { url: 'http://127.0.0.1:9/' } });
  const scriptFile = path.join(dir, 'script.json');
  fs.writeFileSync(scriptFile, JSON.stringify({ p1: { commands: { 'compile.start': { emit } } } }));
  const token = randomBytes(30).toString('base64url');
  const bootstrap = {
    token,
    projects: [{ projectId: 'p1', name: 'P1', root: path.join(dir, 'root') }],
    runtimeService: {
      executable: process.execPath, modulePath: fake, token: randomBytes(30).toString('base64url'),
      workspaceDataRoot: path.join(dir, 'data'),
    },
  };
  const child = spawn(path.join(binDir, 'siteward'), [], {
    stdio: ['pipe', 'pipe', 'ignore'],
    env: { ...process.env, FAKE_NODE_CONNECT: '1', FAKE_NODE_SCRIPT: scriptFile },
  });
  child.stdin.write(`${JSON.stringify(bootstrap)}\n`);
  const line = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) resolve(out.slice(0, out.indexOf('\n')));
    });
    child.on('exit', () => reject(new Error('siteward exited before its ready line')));
  });
  const url = new URL(JSON.parse(line).endpoint);
  const daemon = { child, token, port: Number(url.port), host: url.host };
  // The runtime is there once the status lists its capability.
  for (;;) {
    const status = await call(daemon, 'GET', '/api/v1/status');
    if (status.body.capabilities.includes('runtime.compile')) return daemon;
    await delay(20);
  }
}

//! Milliseconds from the start request to its operation's success.
async function timeStart(daemon) {
  const began = process.hrtime.bigint();
  const submitted = await call(daemon, 'POST', '/api/v1/operations',
    { kind: 'compile.start', parameters: { projectId: 'p1', requestId: 'bench', compiler: 'auto' } });
  if (submitted.status !== 202) throw new Error(`start refused: ${JSON.stringify(submitted.body)}`);
  const id = submitted.body.operation.requestId;
  for (;;) {
    const read = await call(daemon, 'GET', `/api/v1/operations/${id}`);
    const state = read.body.operation.state;
    if (state === 'succeeded') return Number(process.hrtime.bigint() - began) / 1e6;
    if (state !== 'running') throw new Error(`start ended ${state}: ${JSON.stringify(read.body.operation)}`);
    await delay(2);
  }
}

async function stop(daemon) {
  daemon.child.stdin.end();
  await new Promise((resolve) => daemon.child.on('exit', resolve));
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const baseline = [];
const loaded = [];
let index = 0;
for (let run = 0; run < runs; ++run) {
  for (const [messages, into] of [[0, baseline], [count, loaded]]) {
    const daemon = await startDaemon(messages, index++);
    into.push(await timeStart(daemon));
    await stop(daemon);
  }
}
fs.rmSync(scratch, { recursive: true, force: true });
const base = median(baseline);
const full = median(loaded);
const rate = count / ((full - base) / 1000);
console.log(`start without messages (baseline): ${base.toFixed(1)} ms (median of ${runs})`);
console.log(`start with ${count} messages:        ${full.toFixed(1)} ms (median of ${runs})`);
console.log(`events applied end to end: ${Math.round(rate)} per second; ratio ${(full / base).toFixed(1)}x the baseline`);
