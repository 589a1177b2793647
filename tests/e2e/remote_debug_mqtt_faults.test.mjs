// Black-box tests of a cloud ("mqtt") debug session against a broker gone
// wrong: a faulty broker of the test's own in front of a local mosquitto
// misbehaves on its first connections and passes the later ones through.
// The client's own bounds are handed in short (ZOLT_WORKSPACE_MQTT_STEP_LIMIT_MS,
// ZOLT_WORKSPACE_MQTT_READ_IDLE_MS, which can only shorten them): a set-up
// step that gets no answer, and a broker that goes mute after the
// subscription, end the connection and the link is built again; a broker
// that floods QoS 1 messages while it reads nothing holds the client's
// reading, the daemon's memory stays near its baseline, and a close still
// ends the link.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { capabilityResponder } from '../fakes/fake_main.mjs';
import { peakFromNow, suiteScratch, withoutQuarantine } from './lib/daemon.mjs';
import { cloudStartRules, relinkWaitMs, startCloudWorld, startFaultyBroker } from './lib/mqtt_broker.mjs';
import { testRoutes } from './lib/remote_debug_host.mjs';
import { GENEROUS_MS, poll, until, within } from './lib/wait.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const HOST = path.join(process.env.BACKEND_TOOLS_DIR ?? path.join(here, '../../build/tests/tools'), 'remote_debug_host');
const { scratch, launched } = suiteScratch('rd-mqtt-faults-');
const TOKEN = crypto.randomBytes(30).toString('base64url');
const RUNTIME_TOKEN = crypto.randomBytes(30).toString('base64url');
const DEBUG_TOKEN = `dt_${crypto.randomBytes(12).toString('hex')}`;
const MINI = 'mini_1';
const UID = 'u42';
const P = crypto.randomUUID();
const { call } = testRoutes(TOKEN);
// Each set-up step, and the answer to a SUBSCRIBE or a PINGREQ, within a
// second; a ping after a second without a byte from the broker.
const STEP_MS = 1000;
const IDLE_MS = 1000;

describe('a cloud debug session against a faulty broker', () => {
  let world;
  let daemon;
  let identity;
  let broker;
  const responder = capabilityResponder();
  const request = (kind, args = []) =>
    call(daemon, 'request', { requestId: crypto.randomUUID(), kind, args, identity });
  let epoch = 1;
  //! The start, answered within the generous bound. One still waiting then
  //! is ended by revoking its runtime, and the tests after it get a runtime
  //! of their own.
  const start = async () => {
    const starting = request('debug.start', ['mqtt']);
    try {
      // Room for a few more attempts than the faults need on a busy machine.
      return await within(3 * GENEROUS_MS, 'the start', starting);
    } catch (error) {
      await call(daemon, 'revoke', { identity });
      await starting;
      epoch += 1;
      ({ ok: identity } = await call(daemon, 'runtime', { projectId: P, epoch }));
      throw error;
    }
  };
  const brokerAt = (fake) => {
    responder.rules = cloudStartRules({ endpoint: `localhost:${fake.port}`, mini: MINI, uid: UID, debugToken: DEBUG_TOKEN });
  };

  before(async () => {
    ({ world, broker } = await startCloudWorld(HOST, {
      scratch, launched, token: TOKEN, runtimeToken: RUNTIME_TOKEN, responder, projectId: P, mini: MINI, uid: UID,
      // The flood tests bound the daemon's resident memory.
      env: withoutQuarantine({
        ZOLT_WORKSPACE_MQTT_STEP_LIMIT_MS: String(STEP_MS),
        ZOLT_WORKSPACE_MQTT_READ_IDLE_MS: String(IDLE_MS),
      }),
    }));
    ({ daemon, identity } = world);
  });
  after(async () => {
    await world?.stop();
    await broker?.stop();
  });

  // A start whose first connections land on a broker that stops answering
  // at one set-up step: each is ended and tried again after the pause, and
  // the start shows its QR code once a connection gets through.
  for (const [fault, what] of [
    ['silent-tcp', 'accepts and says nothing'],
    ['no-connack', 'reads CONNECT and sends no CONNACK'],
    ['no-suback', 'acknowledges CONNECT and sends no SUBACK'],
  ]) {
    test(`a broker that ${what} is left and tried again`, async () => {
      const fake = await startFaultyBroker({ fault, key: broker.key, cert: broker.cert, upstream: broker.port, faulty: 2 });
      brokerAt(fake);
      try {
        const started = await start();
        assert.ok(started.ok, JSON.stringify(started));
        assert.equal(started.ok.status, 'QRcode');
        assert.ok(fake.attempts >= 3, `${fake.attempts} connections`);
        // The daemon ended both silent connections itself.
        await until('the faulty connections closed', () => fake.sessions.every((s) => s.closed));
      } finally {
        await request('debug.close');
        await fake.close();
      }
    });
  }

  test('a broker that goes mute after the subscription is pinged, left and tried again', async () => {
    const fake = await startFaultyBroker({ fault: 'mute', key: broker.key, cert: broker.cert, upstream: broker.port });
    brokerAt(fake);
    const logins = () => broker.log().split(`as miniapp_ide_${DEBUG_TOKEN} (`).length - 1;
    const before = logins();
    try {
      const started = await start();
      assert.ok(started.ok, JSON.stringify(started));
      // A silence of the shortened bound asks for a ping, which goes
      // unanswered within its bound; the link ends that connection and
      // builds a new one after its pause. The waits cover those bounds.
      const relink = relinkWaitMs(IDLE_MS, STEP_MS);
      await until('a new connection', () => fake.attempts >= 2, relink);
      const [mute] = fake.sessions;
      assert.ok(mute.pingreqs >= 1, 'the mute broker was pinged');
      await until('the mute connection closed', () => mute.closed, relink);
      await until('a login at the broker behind', () => logins() > before, relink);
    } finally {
      await request('debug.close');
      await fake.close();
    }
  });

  test('a broker that floods QoS 1 messages while it reads nothing costs no memory; the link goes on', async (t) => {
    // Far more than the socket buffers of both ends hold (about 9 MiB here):
    // a daemon that never stops reading takes it all. One that stops is
    // flooded only with what the buffers held, so what it acknowledges once
    // the broker reads again is that much, however large the bound
    // (bench/mqtt_flood_acks.mjs has the figures of the whole flood).
    const floodBytes = 40 * 1024 * 1024;
    const fake = await startFaultyBroker({ fault: 'flood', key: broker.key, cert: broker.cert, upstream: broker.port, floodBytes });
    brokerAt(fake);
    const pid = daemon.child.pid;
    try {
      const started = await start();
      assert.ok(started.ok, JSON.stringify(started));
      const [flood] = fake.sessions;
      const peak = peakFromNow(pid);
      flood.flood();
      // Until the daemon has taken the whole flood or has stopped taking it
      // for a while; which one, the assertions below say.
      await poll(() => flood.flushed === flood.total || Date.now() - flood.lastFlush > 3000, 120_000);
      const heldMiB = peak.grewMiB();
      t.diagnostic(`${(flood.flushed / 1048576).toFixed(1)} MiB of ${flood.total / 1048576} taken while the broker read nothing; peak resident memory grew by ${heldMiB.toFixed(1)} MiB`);
      assert.ok(flood.flushed < flood.total, 'the daemon stopped reading while the broker took none of its acknowledgements');
      assert.ok(heldMiB < 16, `peak resident memory grew by ${heldMiB.toFixed(1)} MiB`);

      // The broker sends no more and reads again: every message it sent is
      // taken and acknowledged.
      flood.end();
      flood.resume();
      await until('every PUBLISH acknowledged', () => flood.pubacks === flood.packets, 120_000);
      const grewMiB = peak.grewMiB();
      t.diagnostic(`after all ${flood.packets} acknowledgements: peak resident memory grew by ${grewMiB.toFixed(1)} MiB`);
      assert.ok(grewMiB < 16, `peak resident memory grew by ${grewMiB.toFixed(1)} MiB`);
    } finally {
      await request('debug.close');
      await fake.close();
    }
  });

  test('a close while a flooding broker reads nothing ends the link', async () => {
    const fake = await startFaultyBroker({
      fault: 'flood', key: broker.key, cert: broker.cert, upstream: broker.port, floodBytes: 40 * 1024 * 1024,
    });
    brokerAt(fake);
    try {
      const started = await start();
      assert.ok(started.ok, JSON.stringify(started));
      const [flood] = fake.sessions;
      flood.flood();
      await poll(() => flood.flushed === flood.total || Date.now() - flood.lastFlush > 3000, 120_000);
      // The close notification cannot go out; the close ends the link anyway.
      assert.deepEqual(await request('debug.close'), { ok: { closed: true, status: 'Closed' } });
      await until('the flooding connection closed', () => flood.closed);
    } finally {
      await fake.close();
    }
  });
});
