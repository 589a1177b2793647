// Black-box checks of a USB debug session through the test host, its USB
// helper the fixture build of cablekeep over a simulated bus with one Android
// phone in accessory mode (behind a wrapper that sets its bus and log): the
// device listing through the command road, and a "usb" debug start whose
// phone app is a fake behind the phone's peer socket, sealing its messages:
// the session connects, the app fetches a package file over the link, and
// the close ends the link.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { capabilityResponder } from '../fakes/fake_main.mjs';
import { FakePhone, UsbFramePeer, usbLinkMessages } from '../fakes/fake_phone.mjs';
import { suiteScratch } from './lib/daemon.mjs';
import { debugStartRules, secureLinkHandshake, startDebugWorld, testRoutes, until } from './lib/remote_debug_host.mjs';
import { delay as sleep } from './lib/wait.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const toolsDir = process.env.BACKEND_TOOLS_DIR ?? path.join(here, '../../build/tests/tools');
const HOST = path.join(toolsDir, 'remote_debug_host');
const FIXTURE = path.join(toolsDir, 'cablekeep_fixture');
const { scratch, launched } = suiteScratch('rd-usb-devices-');
const TOKEN = crypto.randomBytes(30).toString('base64url');
const RUNTIME_TOKEN = crypto.randomBytes(30).toString('base64url');
const SESSION_ID = 'EU_0123456789abcdef0123456789abcdef';
const SECRET = 'f00dfeedc0ffee11223344556677889900aabbccddeeff0011223344556677ab';

const { call } = testRoutes(TOKEN);

const accessoryInterface = { number: 0, alternate: 0, class: 255, subclass: 255, protocol: 0, endpoints: [[0x81, 2], [0x01, 2]] };
const busWith = (phone) => ({ devices: [{ bus: 20, ports: [1, 3], address: 6, vid: 0x18d1, pid: 0x2d01, configs: [[accessoryInterface]], phone }] });

function writeWrapper(file, bus, log) {
  fs.writeFileSync(file,
    `#!/bin/sh\nexport CABLEKEEP_FIXTURE_BUS='${JSON.stringify(bus)}'\nexport CABLEKEEP_FIXTURE_LOG='${log}'\nexec '${FIXTURE}'\n`,
    { mode: 0o755 });
}
const logOf = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);

// The fixture helper's processes, found by the call log only this suite's
// wrapper names (other suites run the same binary at the same time).
function helpersWith(marker) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readFileSync(`/proc/${entry}/environ`, 'utf8').includes(marker)) {
        const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
        // A zombie has ended.
        if (stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z') found.push(Number(entry));
      }
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return found;
}

describe('the USB device listing through the command road', () => {
  let world;
  const log = path.join(scratch, `fixture-${crypto.randomUUID()}.log`);
  const wrapper = path.join(scratch, 'fixture-helper');
  const dataRoot = path.join(scratch, 'data');
  const responder = capabilityResponder();

  before(async () => {
    writeWrapper(wrapper, busWith({}), log);
    world = await startDebugWorld(HOST, {
      scratch, launched, token: TOKEN, runtimeToken: RUNTIME_TOKEN, responder, projectId: 'p1', name: 'P1',
      folder: 'p1', dataRoot, runtime: { usbHelperPath: wrapper },
    });
  });
  after(async () => {
    await world?.stop();
  });

  test('lists the accessory, and the shutdown ends the helper', async () => {
    const answer = await call(world.daemon, 'request',
      { requestId: crypto.randomUUID(), kind: 'debug.listUsbDevices', args: [], identity: world.identity });
    assert.ok(answer.ok, JSON.stringify(answer));
    const devices = answer.ok.devices ?? [];
    const phone = devices.find((d) => d.deviceId === 'aoa:20:1.3');
    assert.ok(phone, JSON.stringify(answer.ok));
    assert.equal(phone.platform, 'usb');
    assert.equal(helpersWith(log).length, 1, 'the listing started one helper');

    await world.stop();
    world = null;
    // Bounded wait: the helper's group is ended with the daemon.
    const deadline = Date.now() + 10000;
    while (helpersWith(log).length > 0 && Date.now() < deadline) await sleep(50);
    assert.deepEqual(helpersWith(log), []);
  });
});

describe('a USB debug session with a fake phone app behind the accessory', () => {
  let world;
  let peer;
  const log = path.join(scratch, `session-${crypto.randomUUID()}.log`);
  const wrapper = path.join(scratch, 'session-helper');
  const socket = path.join(scratch, 'phone.sock');
  const dataRoot = path.join(scratch, 'session-data');
  const responder = capabilityResponder();
  const request = (kind, args = []) =>
    call(world.daemon, 'request', { requestId: crypto.randomUUID(), kind, args, identity: world.identity });

  before(async () => {
    peer = await UsbFramePeer.listen(socket);
    writeWrapper(wrapper, busWith({ peer: socket }), log);
    responder.rules = debugStartRules({ sessionId: SESSION_ID, secret: SECRET });
    world = await startDebugWorld(HOST, {
      scratch, launched, token: TOKEN, runtimeToken: RUNTIME_TOKEN, responder, projectId: 'p2', name: 'P2',
      folder: 'p2', dataRoot, runtime: { usbHelperPath: wrapper },
    });
  });
  after(async () => {
    await world?.stop();
    await peer?.close();
  });

  test('connects, serves a package file over the link, and the close ends the link', async () => {
    const started = await request('debug.start', ['usb', { platform: 'usb', deviceId: 'aoa:20:1.3' }]);
    assert.ok(started.ok, JSON.stringify(started));
    await peer.connected;

    // The app's side of the secure link, sealed with the pairing's key.
    const phone = new FakePhone({ key: Buffer.from(SECRET, 'hex'), sessionId: SESSION_ID });
    const fromDaemon = () => usbLinkMessages(peer.texts);
    const probe = await secureLinkHandshake({
      phone, send: (text) => peer.send(text), messages: fromDaemon, transport: 'aoa',
      info: { aoa_resource: { version: 1, origin: 'http://127.0.0.1:8080' } },
    });
    assert.deepEqual(probe.params.capabilities,
      { instanceClosed: true, secureLegacyRpcV1: true, aoaResourceV1: true });
    await until(async () => (await request('debug.getStatus')).ok === 'Connected', 'Connected');

    // A package file of the session's lease, pushed over the link in
    // acknowledged chunks: 65536 bytes and the rest.
    const grant = crypto.randomBytes(32).toString('base64url');
    const content = crypto.randomBytes(40000).toString('hex').slice(0, 65537);
    const registered = await call(world.daemon, 'resource',
      { identity: world.identity, name: 'code', content, grant, contentType: 'application/gzip' });
    assert.ok(registered.ok, JSON.stringify(registered));
    const opened = (id) => fromDaemon().filter((m) => m.nonce).map((m) => phone.open(JSON.stringify(m)))
      .find((m) => (id ? m.id === id : true) && m.field === 'result');
    const notices = (method) => fromDaemon().filter((m) => m.method === method).map((m) => phone.open(JSON.stringify(m)).value);
    const streamId = crypto.randomBytes(16).toString('hex');
    peer.send(phone.request('IDE.AccessoryResourceOpen', 'push-1',
      { stream_id: streamId, path: `/p2/remote-debug/resources/${registered.ok.leaseId}/code`, grant }));
    const answer = await until(() => opened('push-1'), 'the open answer');
    assert.deepEqual(answer.value, { stream_id: streamId, status: 200, length: 65537,
      sha256: registered.ok.sha256, content_type: 'application/gzip' });
    let received = Buffer.alloc(0);
    for (let seq = 0; seq < 2; seq++) {
      const chunk = await until(() => notices('Client.AccessoryResourceChunk').find((c) => c.seq === seq), `chunk ${seq}`);
      const bytes = Buffer.from(chunk.data, 'base64');
      received = Buffer.concat([received, bytes]);
      peer.send(phone.notify('IDE.AccessoryResourceAck', { stream_id: streamId, seq, bytes: bytes.length }));
    }
    const end = await until(() => notices('Client.AccessoryResourceEnd')[0], 'the end of the stream');
    assert.equal(received.toString('utf8'), content);
    assert.deepEqual(end, { stream_id: streamId, bytes: 65537, sha256: registered.ok.sha256 });

    // A request the server refuses is answered with its code, and the
    // session goes on.
    peer.send(phone.request('IDE.Resource.Open', 'pull-1', { resource: 'code', capability: grant }));
    const refused = await until(() => fromDaemon().find((m) => m.nonce && m.id === 'pull-1'), 'the refusal');
    // No instance of the app is known yet: the pull checks the identity.
    assert.deepEqual(phone.open(JSON.stringify(refused)).value,
      { error: { code: -32603, message: 'USB_AOA_RESOURCE_IDENTITY' } });
    assert.equal((await request('debug.getStatus')).ok, 'Connected');

    // The close ends the link: the phone's socket closes with the device.
    assert.ok((await request('debug.close')).ok);
    assert.ok(await peer.until(() => peer.ended, 15000), 'the phone socket ended');
    // The handle was closed at the helper: the interface released, then the device.
    await until(() => logOf(log).map((l) => l.op).slice(-2).join() === 'release,close', 'the device closed');
  });
});
