// How promptly the remote-debug test host answers GET /api/v1/status while a
// cloud session's start waits on a broker name whose lookup never ends, in
// private network and mount namespaces whose resolver takes every query and
// answers none (tests/e2e/lib/mqtt_silent_resolver.mjs, the same program as
// the cloud-link suite's case). Baseline from the same run: the same
// requests, 100 ms apart, before the start. Prints the median, 99th
// percentile and maximum round trip of both and the ratio of the
// percentiles. Measured, never asserted.
//
//   BACKEND_TOOLS_DIR=build-bench/tests/tools node bench/status_during_lookup.mjs [samples=100]
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { figures } from './lib/sampling.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const samples = Number(process.argv[2] ?? 100);
const HOST = path.join(process.env.BACKEND_TOOLS_DIR ?? 'build/tests/tools', 'remote_debug_host');
const script = path.join(here, '..', 'tests', 'e2e', 'lib', 'mqtt_silent_resolver.mjs');

const probe = spawnSync('unshare', ['-m', '-n', 'sh', '-c', 'ip link set lo up']);
if (probe.status !== 0) {
  console.error(`cannot make private network and mount namespaces here: ${(probe.stderr ?? '').toString().trim()}`);
  process.exit(2);
}

const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'status-during-lookup-bench-')));
try {
  const resolv = path.join(dir, 'resolv.conf');
  fs.writeFileSync(resolv, 'nameserver 127.0.0.1\noptions timeout:30 attempts:2\n');
  const configFile = path.join(dir, 'config.json');
  fs.writeFileSync(configFile, JSON.stringify({
    host: HOST,
    scratch: dir,
    token: crypto.randomBytes(30).toString('base64url'),
    runtimeToken: crypto.randomBytes(30).toString('base64url'),
    projectId: crypto.randomUUID(),
    samples,
    idleSamples: samples,
    rules: {
      'compiler.context': { body: { projectInfo: { projectId: 'mini_1', type: 'micro-app' } } },
      'framework.resolve': { body: { version: '3.41.4' } },
      'debug.authorization': { body: { cloudApi: [], legalStaticDomains: [] } },
      'debug.localization': { body: { language: null } },
      'debug.cloudRequest': {
        body: { status: 200, body: JSON.stringify({ result: { uid: 'u42', debugToken: `dt_${crypto.randomBytes(12).toString('hex')}` } }) },
      },
      'debug.mqttEndpoint': { body: { url: 'mqtt-broker.silent.test:8883' } },
      'debug.upload': { body: { url: 'https://cdn.example/pkg.zip' } },
    },
  }));
  const child = spawn('unshare', ['-m', '-n', 'sh', '-c',
    `ip link set lo up && mount --bind '${resolv}' /etc/resolv.conf && exec '${process.execPath}' '${script}' '${configFile}'`],
  { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (chunk) => { out += chunk; });
  const code = await new Promise((resolve) => child.once('close', resolve));
  if (code !== 0) throw new Error(`the measuring program ended with ${code}`);
  const result = JSON.parse(out.trim().split('\n').pop());
  const idle = figures(result.idle.map((s) => s.ms));
  const waiting = figures(result.samples.map((s) => s.ms));
  console.log(JSON.stringify({
    idle,
    during_lookup: waiting,
    p99_over_idle: +(waiting.p99_ms / idle.p99_ms).toFixed(2),
    refused: result.samples.filter((s) => s.status !== 200).length,
    answered_after_a_repeated_query: result.samples.filter((s) => s.afterRepeat).length,
    resolver_queries: result.queries,
  }, null, 2));
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
