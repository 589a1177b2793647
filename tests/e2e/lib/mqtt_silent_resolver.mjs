// Run by the cloud-link suite inside private network and mount namespaces
// whose resolver (127.0.0.1:53, named by a bind-mounted resolv.conf) takes
// every query and answers none until told. Starts the remote-debug test
// host there, starts a cloud session whose broker is given by name, and
// while the start waits on the name asks GET /api/v1/status 20 times, 100 ms
// apart. Each answer records whether the resolver had by then seen a query
// again: the system's resolver repeats a query only once its wait for the
// first try has passed (resolv.conf gives it 30 s), so an answer before any
// repeat came while the lookup was still waiting. Then the resolver answers
// every query, held or new, with a server failure (what the daemon sees of a
// lookup that timed out), so that no lookup keeps the daemon's stop waiting,
// and the start is cancelled. Prints one JSON line:
// each request's time or error and whether a repeat came first, the queries
// the resolver got, and the start's answer.
// Argument: a JSON file with host, scratch, token, runtimeToken, projectId
// and Main's capability rules, and optionally `samples` (the requests while
// the lookup waits, 20 by default) and `idleSamples` (as many first, before
// the start, printed as `idle`: bench/status_during_lookup.mjs's baseline).
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { performance } from 'node:perf_hooks';

import { capabilityResponder } from '../../fakes/fake_main.mjs';
import { startDebugWorld, testRoutes, until } from './remote_debug_host.mjs';
import { delay } from './wait.mjs';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));

function status(daemon) {
  return new Promise((resolve) => {
    const started = performance.now();
    const req = http.request({
      host: '127.0.0.1', port: daemon.port, method: 'GET', path: '/api/v1/status',
      headers: { authorization: `Bearer ${config.token}`, host: daemon.host },
    }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, ms: performance.now() - started, afterRepeat: repeated }));
    });
    req.on('error', (error) => resolve({ error: error.code ?? String(error), ms: performance.now() - started }));
    req.end();
  });
}

//! "Server failure" for `query`: its header and question, with the answer
//! bit, recursion available and code 2, and no records.
function serverFailure(query) {
  let at = 12;
  while (at < query.length && query[at] !== 0) at += query[at] + 1;
  const reply = Buffer.from(query.subarray(0, Math.min(query.length, at + 5)));
  reply.writeUInt16BE(0x8000 | (query.readUInt16BE(2) & 0x0100) | 0x0080 | 2, 2);
  reply.writeUInt16BE(1, 4);
  reply.fill(0, 6, 12);
  return reply;
}

const launched = new Set();
const silent = dgram.createSocket('udp4');
let queries = 0;
const held = [];
const seenIds = new Set();
let repeated = false;
let answering = false;
silent.on('message', (message, from) => {
  queries += 1;
  if (message.length < 12) return;
  const id = message.readUInt16BE(0);
  if (seenIds.has(id)) repeated = true;
  seenIds.add(id);
  if (answering) silent.send(serverFailure(message), from.port, from.address);
  else held.push({ message, from });
});
await new Promise((resolve, reject) => { silent.once('error', reject); silent.bind(53, '127.0.0.1', resolve); });

let world;
try {
  const responder = capabilityResponder(config.rules);
  const dataRoot = path.join(config.scratch, 'data');
  world = await startDebugWorld(config.host, {
    scratch: config.scratch, launched, token: config.token, runtimeToken: config.runtimeToken, responder,
    projectId: config.projectId, name: 'P', folder: 'p', dataRoot, projectJson: '{\n  "type": "micro-app"\n}\n',
  });
  const code = path.join(dataRoot, config.projectId, 'dev', 'miniprogram');
  fs.mkdirSync(code, { recursive: true });
  fs.writeFileSync(path.join(code, 'app-config.json'), '{}');
  fs.writeFileSync(path.join(code, 'app.js'), 'App({})');
  const { call } = testRoutes(config.token);
  const { daemon, identity } = world;
  const idle = [];
  for (let i = 0; i < (config.idleSamples ?? 0); i += 1) {
    idle.push(await status(daemon));
    await delay(100);
  }
  const starting = call(daemon, 'request', { requestId: crypto.randomUUID(), kind: 'debug.start', args: ['mqtt'], identity });
  // The start has reached its connect once the daemon asks for the name.
  await until(() => queries > 0, 'a query at the silent resolver', 20000);
  const samples = [];
  for (let i = 0; i < (config.samples ?? 20); i += 1) {
    samples.push(await status(daemon));
    await delay(100);
  }
  answering = true;
  for (const { message, from } of held.splice(0)) silent.send(serverFailure(message), from.port, from.address);
  await call(daemon, 'revoke', { identity });
  const outcome = await starting;
  process.stdout.write(`${JSON.stringify({ idle, samples, queries, outcome })}\n`);
} finally {
  silent.close();
  await world?.stop();
  for (const child of launched) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
}
