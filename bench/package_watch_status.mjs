// How promptly siteward answers while the package watch of a cloud debug
// session takes in a folder of many files renamed into the compiled output
// at once (as a compiler publishes its output), all in one run of this
// program, through the test host (the daemon with its test routes), a local
// broker and the fake Main:
//   idle:    GET /api/v1/status sent every 10 ms for `idle_s` seconds while
//            the session waits for its phone: median, 99th percentile and
//            maximum of the round trip (the baseline);
//   loaded:  the same requests, still every 10 ms however long the earlier
//            ones take, from the rename of a folder of `files` files (made
//            beforehand beside the compiled output, in folders of 1,000)
//            into "dev/miniprogram" until the watch has listed and filtered
//            them all: the same figures, the ratio of the 99th percentile
//            and of the maximum to the idle ones, and the time the watch
//            took. Measured, never asserted.
//
//   scripts/bench 'package_watch_status.mjs [files=200000] [idle_s=3]'
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { setTimeout as sleep } from 'node:timers/promises';

import { figures, sampleWhile } from './lib/sampling.mjs';
import { capabilityResponder } from '../tests/fakes/fake_main.mjs';
import { DEBUG_TOKEN, HOST, MINI, P, TOKEN, UID, call, startBenchBroker } from './lib/cloud_bench.mjs';
import { cloudStartRules } from '../tests/e2e/lib/mqtt_broker.mjs';
import { startDebugWorld } from '../tests/e2e/lib/remote_debug_host.mjs';

const files = Number(process.argv[2] ?? 200000);
const idleSeconds = Number(process.argv[3] ?? 3);
const { scratch, launched, broker } = await startBenchBroker('package-watch-status-');
const responder = capabilityResponder();
responder.rules = cloudStartRules({ endpoint: `localhost:${broker.port}`, mini: MINI, uid: UID, debugToken: DEBUG_TOKEN });
const dataRoot = path.join(scratch, 'data');
const world = await startDebugWorld(HOST, {
  scratch, launched, token: TOKEN, runtimeToken: crypto.randomBytes(30).toString('base64url'), responder,
  projectId: P, name: 'P', folder: 'p', dataRoot, projectJson: '{\n  "type": "micro-app"\n}\n',
});
const { daemon, identity } = world;

function status() {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: daemon.port, method: 'GET', path: '/api/v1/status',
      headers: { host: daemon.host, authorization: `Bearer ${TOKEN}` },
    }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(`status answered ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end();
  });
}


const counts = async () => (await call(daemon, 'package-watch', {})).ok;

try {
  const dev = path.join(dataRoot, P, 'dev');
  const code = path.join(dev, 'miniprogram');
  fs.mkdirSync(code, { recursive: true });
  fs.writeFileSync(path.join(code, 'app-config.json'), '{}');
  fs.writeFileSync(path.join(code, 'app.js'), 'App({})');
  const started = await call(daemon, 'request', { requestId: crypto.randomUUID(), kind: 'debug.start', args: ['mqtt'], identity });
  if (!started.ok) throw new Error(`start: ${JSON.stringify(started)}`);
  while ((await counts()).walks < 1) await sleep(20);

  // The folder to move in, made beside the compiled output (one file system).
  const outside = path.join(dataRoot, P, 'moved-in');
  for (let made = 0; made < files; made += 1) {
    const folder = path.join(outside, `d${Math.floor(made / 1000)}`);
    if (made % 1000 === 0) fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, `f${made % 1000}.js`), 'x');
  }
  const folders = Math.ceil(files / 1000);

  const idle = figures(await sampleWhile(status, () => sleep(idleSeconds * 1000)));
  const before = await counts();
  let tookMs = 0;
  const loaded = figures(await sampleWhile(status, async () => {
    const start = performance.now();
    fs.renameSync(outside, path.join(code, 'moved-in'));
    // The listing counts every file and folder of the moved tree.
    while ((await counts()).changes - before.changes < files + folders) await sleep(5);
    tookMs = performance.now() - start;
  }));
  const after = await counts();
  const ratio = (a, b) => +(a / b).toFixed(2);
  console.log(JSON.stringify({
    files,
    idle,
    loaded,
    ratio_p99: ratio(loaded.p99_ms, idle.p99_ms),
    ratio_max: ratio(loaded.max_ms, idle.max_ms),
    watch_ms: +tookMs.toFixed(1),
    reads_on_state_thread: after.readsOnState - before.readsOnState,
  }));
} finally {
  await call(daemon, 'request', { requestId: crypto.randomUUID(), kind: 'debug.close', args: [], identity }).catch(() => {});
  await world.stop();
  await broker.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
}
