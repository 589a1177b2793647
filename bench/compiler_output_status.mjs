// How promptly siteward answers GET /api/v1/status while a compile prints a
// lot and a window follows the workspace's event stream, so that every output
// event leaves a "[CompilerSse]" line on the daemon's standard error. All in
// one run of this program, through the real daemon and the fake Node runtime:
//   read:    the daemon's standard error is read as it comes (the baseline);
//   stalled: the same, while this program does not read the daemon's
//            standard error at all (as a desktop busy elsewhere).
// Each phase sends `events` output events of `bytes` bytes of text one by one
// (each waits until the window has it, or until `wait_ms` passed) and a status
// request every 10 ms throughout: median, 99th percentile and maximum of the
// answered round trips, how many were still unanswered `wait_ms` after they
// were sent, and the ratio of the stalled 99th percentile to the read one.
//
//   BACKEND_BIN_DIR=build-bench/bin node bench/compiler_output_status.mjs [events=1500] [bytes=500] [wait_ms=5000]
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { setTimeout as sleep } from 'node:timers/promises';

import { commandsOf, emit, finished, json, readRecord, request, startWorld, stopWorld } from '../tests/e2e/lib/plugin_world.mjs';

process.env.BACKEND_BIN_DIR ??= 'build/bin';
const events = Number(process.argv[2] ?? 1500);
const bytes = Number(process.argv[3] ?? 500);
const waitMs = Number(process.argv[4] ?? 5000);
const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'compiler-output-status-')));
const launched = new Set();

function openEvents(world, clientToken) {
  return new Promise((resolve, reject) => {
    const headers = { authorization: `Bearer ${world.token}`, host: world.daemon.host, 'x-workspace-client': clientToken };
    const req = http.request({ host: '127.0.0.1', port: world.daemon.port, method: 'GET',
      path: '/api/v1/workspaces/p1/events', headers, agent: false });
    req.on('response', (res) => {
      const stream = { seen: 0, close: () => req.destroy() };
      res.setEncoding('utf8');
      res.on('data', (chunk) => { stream.seen += chunk.split('event: runtime.message\n').length - 1; });
      res.on('error', () => {});
      resolve(stream);
    });
    req.on('error', reject);
    req.end();
  });
}

//! One status request: its round trip in ms, or null when unanswered after `waitMs`.
function timedStatus(world) {
  const sent = performance.now();
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), waitMs); });
  const answered = request(world, 'GET', '/api/v1/status').then((res) => {
    if (res.status !== 200) throw new Error(`status answered ${res.status}`);
    return performance.now() - sent;
  });
  return Promise.race([answered, late]).finally(() => clearTimeout(timer));
}

async function phase(world, stream, text) {
  const samples = [];
  const timer = setInterval(() => samples.push(timedStatus(world)), 10);
  const began = performance.now();
  try {
    for (let i = 0; i < events; i += 1) {
      const target = stream.seen + 1;
      await emit(world, {
        projectId: 'p1', module: 'compiler', identity: world.compile.identity, requestId: world.compile.requestId,
        type: 'message', payload: { eventName: 'runtime.output', data: { stream: 'stdout', text } },
      });
      const end = performance.now() + waitMs;
      while (stream.seen < target && performance.now() < end) await sleep(1);
      if (stream.seen < target) break;  // the daemon stopped handing events on
    }
  } finally {
    clearInterval(timer);
  }
  const ms = Math.round(performance.now() - began);
  const rounds = await Promise.all(samples);
  const answered = rounds.filter((x) => x !== null).sort((a, b) => a - b);
  const at = (q) => answered[Math.max(0, Math.ceil(q * answered.length) - 1)];
  const round = (x) => (x === undefined ? null : +x.toFixed(2));
  return {
    events_handed_on: stream.seen, phase_ms: ms, requests: rounds.length, unanswered: rounds.length - answered.length,
    median_ms: round(at(0.5)), p99_ms: round(at(0.99)), max_ms: round(answered.at(-1)),
  };
}

const script = { p1: { commands: { 'compile.start': { emit: [{ type: 'started' }, { type: 'ready', payload: { url: 'http://127.0.0.1:9/' } }] } } } };
const world = await startWorld(scratch, launched, { script, plugins: false });
try {
  const submitted = await request(world, 'POST', '/api/v1/operations',
    { kind: 'compile.start', parameters: { projectId: 'p1', requestId: 'bench', compiler: 'auto' } });
  await finished(world, json(submitted).operation.requestId);
  const record = await readRecord(world, (r) => commandsOf(r, 'compile.start').length === 1);
  world.compile = JSON.parse(commandsOf(record, 'compile.start')[0].body);
  const clientToken = `bench-${crypto.randomBytes(8).toString('hex')}`;
  await request(world, 'POST', '/api/v1/desktop/clients',
    { clientToken, hostInstanceId: world.daemon.ready.instanceId, senderId: 1, ownerId: 1, role: 'owner', generation: 1 });
  const text = 'o'.repeat(bytes);

  const readStream = await openEvents(world, clientToken);
  const read = await phase(world, readStream, text);
  readStream.close();

  const stderr = world.daemon.child.stderr;
  stderr.pause();
  const stalledStream = await openEvents(world, clientToken);
  const stalled = await phase(world, stalledStream, text);
  stalledStream.close();
  stderr.resume();

  console.log(JSON.stringify({
    events, text_bytes: bytes, wait_ms: waitMs, read, stalled,
    p99_stalled_over_read: read.p99_ms && stalled.p99_ms ? +(stalled.p99_ms / read.p99_ms).toFixed(2) : null,
  }, null, 2));
} finally {
  world.daemon.child.stderr.resume();
  await stopWorld(world).catch(() => {});
  for (const child of launched) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  fs.rmSync(scratch, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
}
