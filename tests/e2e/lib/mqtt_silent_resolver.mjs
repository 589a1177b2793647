// Run by the cloud-link suite inside private network and mount namespaces
// whose resolver (127.0.0.1:53, named by a bind-mounted resolv.conf) takes
// every query and never answers. Starts the remote-debug test host there,
// starts a cloud session whose broker is given by name, and while the start
// waits on the name asks GET /api/v1/status 50 times, 100 ms apart. Prints
// one JSON line: each request's time or error, the queries the resolver got,
// and the start's answer once cancelled.
// Argument: a JSON file with host, scratch, token, runtimeToken, projectId
// and Main's capability rules.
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
      res.on('end', () => resolve({ status: res.statusCode, ms: performance.now() - started }));
    });
    req.on('error', (error) => resolve({ error: error.code ?? String(error), ms: performance.now() - started }));
    req.end();
  });
}

const launched = new Set();
const silent = dgram.createSocket('udp4');
let queries = 0;
silent.on('message', () => { queries += 1; });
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
  const starting = call(daemon, 'request', { requestId: crypto.randomUUID(), kind: 'debug.start', args: ['mqtt'], identity });
  // The start has reached its connect once the daemon asks for the name.
  await until(() => queries > 0, 'a query at the silent resolver', 20000);
  const samples = [];
  for (let i = 0; i < 50; i += 1) {
    samples.push(await status(daemon));
    await delay(100);
  }
  await call(daemon, 'revoke', { identity });
  const outcome = await starting;
  process.stdout.write(`${JSON.stringify({ samples, queries, outcome })}\n`);
} finally {
  silent.close();
  await world?.stop();
  for (const child of launched) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
}
