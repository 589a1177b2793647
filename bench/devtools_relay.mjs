// Load program for siteward's DevTools relay: small DevTools requests
// ("Runtime.evaluate", about 100 bytes) and their answers, client → lease
// socket → simulator channel → the fake child's runtime-side socket → the
// fake DevTools target's handler, and back. Baselines from the same run, all
// with the same handler: a direct WebSocket to the target in this process
// (no process crossed), to the target in a process of its own (one crossed,
// as the fake child is), and to that target through a forwarder written with
// Node's `ws` in a third process (bench/ws_forwarder.mjs: the relay's
// shape). Prints, for each, messages per second with 1 and with 64 requests
// in flight and the p99 round trip; the ratios; and the CPU time the daemon
// and the forwarder spent per message. Measured, never asserted.
//
//   BACKEND_BIN_DIR=build/bin node bench/devtools_relay.mjs [seconds_per_case=3]
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { connect, measure as measureFor, startProcess } from './lib/relay_measure.mjs';
import { startReadySiteward } from './lib/ready_siteward.mjs';
import { startDevtoolsTarget } from '../tests/fakes/fake_devtools_target.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const secondsPerCase = Number(process.argv[2] ?? 3);
const measure = (ws, inFlight, middle) => measureFor(ws, { inFlight, seconds: secondsPerCase, middle });
const { daemon, root, checkout, call, stop } = await startReadySiteward('devtools-relay-');
const created = await call('POST', '/api/v1/projects/p1/resources/devToolsLocal/leases', {
  identity: { projectId: 'p1', checkoutId: checkout, resourceId: 'compiler', epoch: 1, canonicalRoot: root },
  ownerId: 1, viewId: 'bench', route: '/devtools',
});
if (created.status !== 200) throw new Error(`lease: ${created.status} ${JSON.stringify(created.body)}`);

const target = await startDevtoolsTarget();
const directClient = await connect(`ws://127.0.0.1:${target.port}/`);
const targetProgram = `import { startDevtoolsTarget } from ${JSON.stringify(path.join(here, '..', 'tests', 'fakes', 'fake_devtools_target.mjs'))};
const target = await startDevtoolsTarget();
console.log(target.port);
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));`;
const remoteTarget = await startProcess(['--input-type=module', '-e', targetProgram]);
const remoteClient = await connect(`ws://127.0.0.1:${remoteTarget.port}/`);
const forwarder = await startProcess([path.join(here, 'ws_forwarder.mjs'), `ws://127.0.0.1:${remoteTarget.port}/`]);
const forwardedClient = await connect(`ws://127.0.0.1:${forwarder.port}/`);
const relayClient = await connect(created.body.webSocketUrl, { authorization: `Bearer ${created.body.secret}` });
// The first answer also proves the channel's runtime side is attached.
await measure(relayClient, 1).catch(() => {});

const show = (m) => `${m.rate.toFixed(0)} msg/s p99 ${m.p99.toFixed(2)} ms`;
for (const inFlight of [1, 64]) {
  const relay = await measure(relayClient, inFlight, daemon.child.pid);
  const direct = await measure(directClient, inFlight);
  const remote = await measure(remoteClient, inFlight);
  const forwarded = await measure(forwardedClient, inFlight, forwarder.child.pid);
  console.log(`${inFlight} in flight: relay ${show(relay)}; direct ${show(direct)}; ` +
    `target in its own process ${show(remote)}; node forwarder ${show(forwarded)}`);
  console.log(`${inFlight} in flight: ratio ${(relay.rate / direct.rate).toFixed(2)} of direct, ` +
    `${(relay.rate / remote.rate).toFixed(2)} of the target in its own process, ` +
    `${(relay.rate / forwarded.rate).toFixed(2)} of the forwarder; CPU per message: daemon ` +
    `${relay.cpuMicros.toFixed(1)} us, forwarder ${forwarded.cpuMicros.toFixed(1)} us`);
}

for (const client of [relayClient, directClient, remoteClient, forwardedClient]) client.close();
forwarder.child.stdin.end();
remoteTarget.child.stdin.end();
await target.close();
await stop();
