// How the cloud link takes a broker's flood of small QoS 1 messages, all in
// one run of this program, through the test host (the daemon with its test
// routes), a local broker behind the faulty broker of the black-box suites
// and the fake Main. The faulty broker sends `mib` MiB of 7-byte QoS 1
// PUBLISH packets while it reads nothing, then reads again:
//   baseline: the same flood taken by the `mqtt` package's client (what the
//             phone side of the suites uses), which acknowledges each one;
//   ours:     the flood taken by a cloud debug session of the daemon.
// For each: the MiB taken while the broker read nothing, the seconds from
// the broker's reading again until every PUBLISH was acknowledged and that
// rate in packets/s; for ours the growth of the daemon's peak resident
// memory too, and the ratio of the rates (ours / baseline). Measured, never
// asserted.
//
//   scripts/bench 'mqtt_flood_acks.mjs [mib=40]'
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

import { DEBUG_TOKEN, HOST, MINI, P, TOKEN, UID, call, startBenchBroker } from './lib/cloud_bench.mjs';
import { capabilityResponder } from '../tests/fakes/fake_main.mjs';
import { peakFromNow } from '../tests/e2e/lib/daemon.mjs';
import { cloudStartRules, startFaultyBroker } from '../tests/e2e/lib/mqtt_broker.mjs';
import { startDebugWorld } from '../tests/e2e/lib/remote_debug_host.mjs';
import { poll } from '../tests/e2e/lib/wait.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const mqtt = createRequire(path.join(here, '../tests/e2e/package.json'))('mqtt');
const mib = Number(process.argv[2] ?? 40);
const floodBytes = Math.round(mib * 1024 * 1024);
const { scratch, launched, broker } = await startBenchBroker('mqtt-flood-acks-');

//! The flood on `session` (a faulty broker's session record): the MiB taken
//! while the broker reads nothing, then the seconds until every PUBLISH is
//! acknowledged once it reads again.
async function measure(session, peak) {
  session.flood();
  await poll(() => session.flushed === session.total || Date.now() - session.lastFlush > 3000, 600_000);
  const takenMiB = session.flushed / 1048576;
  const heldMiB = peak?.grewMiB();
  const resumed = performance.now();
  session.resume();
  await poll(() => session.pubacks === session.packets, 600_000, 5);
  const seconds = (performance.now() - resumed) / 1000;
  return {
    packets: session.packets,
    taken_while_stalled_mib: +takenMiB.toFixed(1),
    ...(heldMiB === undefined ? {} : { peak_growth_mib: +heldMiB.toFixed(1) }),
    ack_seconds: +seconds.toFixed(2),
    packets_per_s: Math.round(session.packets / seconds),
  };
}

let world;
const results = {};
try {
  // The baseline: the package's client subscribed through the faulty broker.
  {
    const fake = await startFaultyBroker({ fault: 'flood', key: broker.key, cert: broker.cert, upstream: broker.port, floodBytes });
    const client = mqtt.connect(`mqtts://localhost:${fake.port}`, {
      username: 'phone', password: 'phone', ca: fs.readFileSync(broker.ca), protocolVersion: 4, reconnectPeriod: 0,
    });
    await new Promise((resolve, reject) => { client.once('connect', resolve); client.once('error', reject); });
    await client.subscribeAsync('a', { qos: 1 });
    const [session] = fake.sessions;
    await poll(() => session.flood !== undefined);
    results.baseline = await measure(session, null);
    client.end(true);
    await fake.close();
  }
  // Ours: a cloud debug session whose broker is the faulty one.
  const fake = await startFaultyBroker({ fault: 'flood', key: broker.key, cert: broker.cert, upstream: broker.port, floodBytes });
  const responder = capabilityResponder();
  responder.rules = cloudStartRules({ endpoint: `localhost:${fake.port}`, mini: MINI, uid: UID, debugToken: DEBUG_TOKEN });
  world = await startDebugWorld(HOST, {
    scratch, launched, token: TOKEN, runtimeToken: crypto.randomBytes(30).toString('base64url'), responder,
    projectId: P, name: 'P', folder: 'p', dataRoot: path.join(scratch, 'data'), projectJson: '{\n  "type": "micro-app"\n}\n',
  });
  const code = path.join(scratch, 'data', P, 'dev', 'miniprogram');
  fs.mkdirSync(code, { recursive: true });
  fs.writeFileSync(path.join(code, 'app-config.json'), '{}');
  fs.writeFileSync(path.join(code, 'app.js'), 'App({})');
  const { daemon, identity } = world;
  const started = await call(daemon, 'request', { requestId: crypto.randomUUID(), kind: 'debug.start', args: ['mqtt'], identity });
  if (!started.ok) throw new Error(`the start failed: ${JSON.stringify(started)}`);
  const [session] = fake.sessions;
  await poll(() => session.flood !== undefined);
  results.ours = await measure(session, peakFromNow(daemon.child.pid));
  results.ratio = +(results.ours.packets_per_s / results.baseline.packets_per_s).toFixed(2);
  await call(daemon, 'request', { requestId: crypto.randomUUID(), kind: 'debug.close', args: [], identity });
  await fake.close();
  console.log(JSON.stringify({ bench: 'mqtt_flood_acks', flood_mib: mib, ...results }));
} finally {
  if (world) await world.stop();
  await broker.stop();
  for (const child of launched) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  fs.rmSync(scratch, { recursive: true, force: true });
}
