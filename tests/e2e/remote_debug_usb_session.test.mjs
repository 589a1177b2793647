// Black-box checks of a USB debug session through the test host, its USB
// helper the fixture build of cablekeep over a simulated bus with one Android
// phone in accessory mode (behind a wrapper that sets its bus and log): the
// device listing through the command road, and a "usb" debug start whose
// phone app is a fake behind the phone's peer socket, sealing its messages:
// the session connects, the app fetches a package file over the link, and
// the close ends the link. A mini-program start the phone refuses is told
// to its caller, and the next start goes through; a reload that waits for
// its package release when the accessory link closes leaves no unknown
// outcome behind, and neither does a relaunch refused because the link's
// own start is still under way.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { capabilityResponder } from '../fakes/fake_main.mjs';
import { FakePhone, UsbFramePeer, usbLinkMessages } from '../fakes/fake_phone.mjs';
import { suiteScratch } from './lib/daemon.mjs';
import {
  debugStartRules, secureLinkHandshake, startDebugWorld, testRoutes, until, writeCompiledOutput,
} from './lib/remote_debug_host.mjs';
import { GENEROUS_MS, delay as sleep } from './lib/wait.mjs';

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
    // The helper's group is ended with the daemon.
    await until(() => helpersWith(log).length === 0, 'the helper ended with the daemon', GENEROUS_MS);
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
    // The ready app's own start finds no compiled output: the windows are
    // shown why nothing runs, and the link stays up.
    const phase = 'USB_COMPILE_REQUIRED';
    await until(async () => (await request('debug.getStatus')).ok === phase, 'the start\'s failure');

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
    assert.equal((await request('debug.getStatus')).ok, phase);

    // The close ends the link: the phone's socket closes with the device.
    assert.ok((await request('debug.close')).ok);
    assert.ok(await peer.until(() => peer.ended, 15000), 'the phone socket ended');
    // The handle was closed at the helper: the interface released, then the device.
    await until(() => logOf(log).map((l) => l.op).slice(-2).join() === 'release,close', 'the device closed');
  });
});

describe('the USB tools on a USB session over the accessory', () => {
  let world;
  let peer;
  const log = path.join(scratch, `tools-${crypto.randomUUID()}.log`);
  const wrapper = path.join(scratch, 'tools-helper');
  const socket = path.join(scratch, 'tools-phone.sock');
  const dataRoot = path.join(scratch, 'tools-data');
  const responder = capabilityResponder();
  const phone = new FakePhone({ key: Buffer.from(SECRET, 'hex'), sessionId: SESSION_ID, miniappId: 'mini_3' });
  const { post } = testRoutes(TOKEN);
  const tool = async (name, args = {}) => {
    const answer = await post(world.daemon, '/api/v1/mcp/call',
      { sessionId: 's1', requestId: crypto.randomUUID(), name, arguments: args, projectId: 'p3' });
    return { status: answer.status, body: answer.text ? JSON.parse(answer.text) : undefined };
  };
  const sealed = () => usbLinkMessages(peer.texts).filter((m) => m.nonce).map((m) => phone.open(JSON.stringify(m)));
  const starts = () => sealed().filter((m) => m.method === 'Client.Start');

  before(async () => {
    peer = await UsbFramePeer.listen(socket);
    writeWrapper(wrapper, busWith({ peer: socket }), log);
    responder.rules = debugStartRules({ sessionId: SESSION_ID, secret: SECRET, miniId: 'mini_3' });
    world = await startDebugWorld(HOST, {
      scratch, launched, token: TOKEN, runtimeToken: RUNTIME_TOKEN, responder, projectId: 'p3', name: 'P3',
      folder: 'p3', dataRoot, runtime: { usbHelperPath: wrapper },
    });
    writeCompiledOutput(dataRoot, 'p3');
  });
  after(async () => {
    await world?.stop();
    await peer?.close();
  });

  test('before a mini-program runs: the listing, the refusals and the clear', async () => {
    const started = await tool('ide.usb.start', { platform: 'usb', deviceId: 'aoa:20:1.3' });
    assert.equal(started.status, 200, JSON.stringify(started.body));
    await peer.connected;
    // Before the handshake the mini-program commands wait for it.
    assert.deepEqual(await tool('ide.usb.miniapps'), { status: 400, body: { error: 'USB_HANDSHAKE_NOT_READY' } });
    await secureLinkHandshake({
      phone, send: (text) => peer.send(text), messages: () => usbLinkMessages(peer.texts), transport: 'aoa',
      info: { aoa_resource: { version: 1, origin: 'http://127.0.0.1:8080' } },
    });
    await until(async () => (await tool('ide.usb.status')).body.transportReady === true, 'the handshake');

    const listed = await tool('ide.usb.miniapps');
    assert.deepEqual(listed, { status: 200, body: [{ appId: 'mini_3', kind: 'miniapp', name: 'mini_3', variants: ['develop'] }] });
    const { body: status } = await tool('ide.usb.status');
    assert.equal(status.kind, 'usb', JSON.stringify(status));
    assert.equal(status.transportReady, true);
    assert.equal(status.miniappSelected, false);
    const cases = [
      ['ide.usb.homeDevices', {}, 'REMOTE_DWEM_HOME_DEVICES_UNSUPPORTED'],
      ['ide.usb.openMiniapp', { expectedConnectionGeneration: `${status.connectionGeneration}x` }, 'STALE_USB_CONNECTION'],
      ['ide.usb.openMiniapp', { expectedMiniappId: 'mini_other' }, 'USB_MINIAPP_BINDING_MISMATCH'],
      ['ide.usb.openMiniapp', { target: { targetId: 'd1', targetType: 'device' } }, 'USB_MINIAPP_TARGET_NOT_ALLOWED'],
      // No mini-program runs yet: nothing to update, close or wait for.
      ['ide.usb.updatePackage', {}, 'USB_MINIAPP_NOT_READY'],
      ['ide.usb.closeMiniapp', {}, 'USB_MINIAPP_NOT_READY'],
      ['ide.usb.waitRuntimeReady', { target: 'service', timeoutMs: 300 }, 'USB_RUNTIME_READY_TIMEOUT: service'],
    ];
    for (const [name, args, code] of cases) {
      assert.deepEqual(await tool(name, args), { status: 400, body: { error: code } }, `${name} ${JSON.stringify(args)}`);
    }
    // The link comes back by itself: a reconnect is refused.
    assert.deepEqual(await call(world.daemon, 'request',
      { requestId: crypto.randomUUID(), kind: 'debug.reconnect', args: [], identity: world.identity }),
    { err: 'USB_RECONNECT_IS_AUTOMATIC' });

    // With no mini-program selected the stored package is cleared and the
    // phone is not restarted.
    const cleared = await tool('ide.usb.clearPackage');
    assert.equal(cleared.status, 200, JSON.stringify(cleared.body));
    assert.deepEqual([cleared.body.cleared, cleared.body.restarted, cleared.body.runtimeReady], [true, false, false]);
    assert.equal(cleared.body.projectId, 'p3');
    assert.deepEqual((await tool('ide.usb.status')).body.package, { stage: 'cleared' });
  });

  test('a mini-program opened for its service, opened again without a new start, its package kept', async () => {
    // The open starts the mini-program: the phone names its instance,
    // reports the start, then lists its one logic session. The link began a
    // start of its own at the handshake, which the open joins while it runs;
    // an open that comes after that start ended begins another. The phone
    // answers every start it is asked for, as the app does, so the case does
    // not depend on which of the two the open met.
    const opening = tool('ide.usb.openMiniapp', { runtimeTarget: 'service', expectedMiniappId: 'mini_3', timeoutMs: 10000 });
    const app = phoneApp({ phone, send: (text) => peer.send(text), sealed, tag: 3, miniappId: 'mini_3' });
    let first;
    try {
      first = await opening;
    } finally {
      await app.stop();
    }
    assert.ok(starts().length >= 1, 'the phone was asked to start the mini-program');
    assert.equal(first.status, 200, JSON.stringify(first.body));
    assert.equal(first.body.runtime.target, 'service');
    assert.equal((await tool('ide.usb.status')).body.miniappSelected, true);

    const before = (await tool('ide.usb.status')).body.package;
    assert.deepEqual(await tool('ide.usb.clearPackage'), { status: 400, body: { error: 'USB_PACKAGE_BUSY' } });
    assert.deepEqual((await tool('ide.usb.status')).body.package, before, 'the stage stays');

    const startsBefore = starts().length;
    const opened = await tool('ide.usb.openMiniapp', { runtimeTarget: 'service', expectedMiniappId: 'mini_3', timeoutMs: 5000 });
    assert.equal(opened.status, 200, JSON.stringify(opened.body));
    assert.equal(opened.body.runtime.kind, 'usb');
    assert.equal(opened.body.runtime.target, 'service');
    assert.equal(opened.body.capabilities.preinstallScripts, true);
    assert.equal(opened.body.capabilities.verification, 'phone-execution-required');
    assert.equal(starts().length, startsBefore, 'no second "Client.Start"');

    // Preinstalled scripts are refused by the phone's runtime, and only
    // under a test lease.
    const run = (operation, extra = {}) => tool('ide.runtime.run', { runtime: opened.body.runtime, operation, ...extra });
    const script = { source: 'globalThis.x = 1', target: 'logic', timing: 'basicLibEnd' };
    assert.deepEqual(await run('scripts.add', { input: script }), { status: 400, body: { error: 'TEST_LEASE_REQUIRED' } });
    const { body: { leaseId } } = await run('test.begin');
    assert.deepEqual(await run('scripts.add', { input: script, leaseId }),
      { status: 400, body: { error: 'REMOTE_DWEM_PREINSTALL_SCRIPTS_UNSUPPORTED' } });
    assert.deepEqual(await run('scripts.add', { input: { ...script, timing: 'later' }, leaseId }),
      { status: 400, body: { error: 'INVALID_PREINSTALL_SCRIPT' } });
    assert.equal((await run('test.end', { leaseId })).body.released, true);
  });

  test('the close tool ends the session and the phone link', async () => {
    const closed = await tool('ide.usb.close');
    assert.equal(closed.status, 200, JSON.stringify(closed.body));
    assert.ok(await peer.until(() => peer.ended, 15000), 'the phone socket ended');
    assert.deepEqual(await tool('ide.usb.homeDevices'), { status: 400, body: { error: 'REMOTE_DEBUG_CLOSED' } });
  });
});

describe('the app of a USB session fetches its package over the accessory', () => {
  let world;
  let peer;
  const log = path.join(scratch, `pull-${crypto.randomUUID()}.log`);
  const wrapper = path.join(scratch, 'pull-helper');
  const socket = path.join(scratch, 'pull-phone.sock');
  const dataRoot = path.join(scratch, 'pull-data');
  const responder = capabilityResponder();
  const phone = new FakePhone({ key: Buffer.from(SECRET, 'hex'), sessionId: SESSION_ID, miniappId: 'mini_4' });
  const request = (kind, args = []) =>
    call(world.daemon, 'request', { requestId: crypto.randomUUID(), kind, args, identity: world.identity });
  const sealed = () => usbLinkMessages(peer.texts).filter((m) => m.nonce).map((m) => phone.open(JSON.stringify(m)));
  const answerTo = (id) => until(() => sealed().find((m) => m.id === id && m.field === 'result'), `the answer to ${id}`);

  before(async () => {
    peer = await UsbFramePeer.listen(socket);
    writeWrapper(wrapper, busWith({ peer: socket }), log);
    // A mini-program of a type the manifest serves (a micro-app has none).
    responder.rules = {
      ...debugStartRules({ sessionId: SESSION_ID, secret: SECRET, miniId: 'mini_4' }),
      'compiler.context': { body: { projectInfo: { projectId: 'mini_4', projectName: 'Four' } } },
    };
    world = await startDebugWorld(HOST, {
      scratch, launched, token: TOKEN, runtimeToken: RUNTIME_TOKEN, responder, projectId: 'p4', name: 'P4',
      folder: 'p4', dataRoot, runtime: { usbHelperPath: wrapper },
    });
    writeCompiledOutput(dataRoot, 'p4');
  });
  after(async () => {
    await world?.stop();
    await peer?.close();
  });

  test('the start names the instance, the manifest gives the capability, the pull returns the code', async () => {
    const started = await request('debug.start', ['usb', { platform: 'usb', deviceId: 'aoa:20:1.3' }]);
    assert.ok(started.ok, JSON.stringify(started));
    await peer.connected;
    const origin = 'http://127.0.0.1:8080';
    await secureLinkHandshake({
      phone, send: (text) => peer.send(text), messages: () => usbLinkMessages(peer.texts), transport: 'aoa',
      info: { aoa_resource: { version: 1, origin } },
    });

    // The link starts the mini-program once its package is built; the app
    // names its instance and asks for the manifest, as it does before it
    // reports the start.
    const start = await until(() => sealed().find((m) => m.method === 'Client.Start'), 'the start');
    const instance = { instance_id: 'i-4', operation_id: 'o-4' };
    peer.send(phone.respond(start.id, instance));
    const identity = phone.dwem(instance);
    peer.send(phone.request('IDE.2.GetMiniAppPackage', 'pkg', { ...identity, langKey: 'en' }));
    const manifest = (await answerTo('pkg')).value;
    assert.equal(manifest.info?.codeDownloadUrl, `${origin}/code`, JSON.stringify(manifest));
    assert.match(manifest.packageCapability, /^[A-Za-z0-9_-]{43}$/);
    const codeSha256 = manifest.packageHashes.codeSha256;

    // The pull: open with the package's capability, read to the end in
    // pieces, close.
    peer.send(phone.request('IDE.Resource.Open', 'open', { resource: 'code', capability: manifest.packageCapability, ...identity }));
    const opened = (await answerTo('open')).value;
    assert.equal(opened.sha256, codeSha256, JSON.stringify(opened));
    assert.ok(opened.size > 0, JSON.stringify(opened));
    let code = Buffer.alloc(0);
    for (let n = 0, eof = false; !eof; n++) {
      const id = `read-${n}`;
      peer.send(phone.request('IDE.Resource.Read', id,
        { stream_id: opened.stream_id, offset: code.length, max_bytes: 1024, ...identity }));
      const read = (await answerTo(id)).value;
      assert.equal(read.offset, code.length, JSON.stringify(read));
      const piece = Buffer.from(read.data, 'base64');
      assert.ok(piece.length > 0 || read.eof, `read ${n} gave nothing before the end`);
      code = Buffer.concat([code, piece]);
      ({ eof } = read);
    }
    assert.equal(code.length, opened.size);
    assert.equal(crypto.createHash('sha256').update(code).digest('hex'), codeSha256);
    peer.send(phone.request('IDE.Resource.Close', 'close', { stream_id: opened.stream_id, ...identity }));
    assert.equal((await answerTo('close')).value.closed, true);

    // An instance the manifest was not given for is refused the file.
    const other = phone.dwem({ instance_id: 'i-other', operation_id: 'o-4' });
    peer.send(phone.request('IDE.Resource.Open', 'stranger', { resource: 'code', capability: manifest.packageCapability, ...other }));
    const stranger = await until(() => sealed().find((m) => m.id === 'stranger'), 'the refusal');
    assert.deepEqual(stranger.value, { error: { code: -32603, message: 'USB_AOA_RESOURCE_IDENTITY' } });

    peer.send(phone.request('IDE.StartResult', 'sr', phone.dwem({ ...instance, status: 'success' })));
    assert.ok((await request('debug.close')).ok);
    assert.ok(await peer.until(() => peer.ended, 15000), 'the phone socket ended');
  });
});

//! The phone app's side of mini-program starts, until `stop()`: each
//! "Client.Start" (and with `relaunch`, each "Client.Relaunch") it is sent is
//! answered with a new instance and its start result (or refused while
//! `refusing()`), and each session list names that instance's one logic
//! session (a new session number per list with `newSessionPerList`).
//! `answered`: the requests answered so far.
function phoneApp({ phone, send, sealed, tag, miniappId, relaunch = false, refusing = () => false, newSessionPerList = false }) {
  const answered = new Set();
  let instance;
  let changeSeq = 0;
  let running = true;
  const loop = (async () => {
    while (running) {
      for (const m of sealed()) {
        const key = `${m.method}:${m.id}`;
        if (answered.has(key)) continue;
        if (m.method === 'Client.Start' || (relaunch && m.method === 'Client.Relaunch')) {
          answered.add(key);
          if (refusing()) {
            send(phone.respond(m.id, { ok: false }));
            continue;
          }
          instance = { instance_id: `i-${tag}-${answered.size}`, operation_id: `o-${tag}-${answered.size}` };
          send(phone.respond(m.id, instance));
          send(phone.request('IDE.StartResult', `s${answered.size}`, phone.dwem({ ...instance, status: 'success' })));
        } else if (m.method === 'Client.GetSessionList' && instance) {
          answered.add(key);
          changeSeq += 1;
          send(phone.respond(m.id, phone.dwem({ change_seq: changeSeq, sessions: [
            { session_id: newSessionPerList ? changeSeq : 1, instance_id: instance.instance_id, miniapp_id: miniappId, type: 'logic', cdp_backend: 'synthetic' },
          ] })));
        }
      }
      await sleep(20);
    }
  })();
  return { answered, stop: async () => { running = false; await loop; } };
}

//! The world of one describe below: a fake phone app behind the accessory
//! socket named by `tag`, the test host on project `projectId` with its
//! compiled output, Main's answers for mini-program `miniId`; filled in by
//! the describe's `before`.
function accessoryPhoneWorld(tag, projectId, miniId) {
  const ctx = {
    world: null,
    peer: null,
    responder: capabilityResponder(),
    phone: new FakePhone({ key: Buffer.from(SECRET, 'hex'), sessionId: SESSION_ID, miniappId: miniId }),
  };
  const log = path.join(scratch, `${tag}-${crypto.randomUUID()}.log`);
  const wrapper = path.join(scratch, `${tag}-helper`);
  const socket = path.join(scratch, `${tag}-phone.sock`);
  const dataRoot = path.join(scratch, `${tag}-data`);
  ctx.request = (kind, args = []) =>
    call(ctx.world.daemon, 'request', { requestId: crypto.randomUUID(), kind, args, identity: ctx.world.identity });
  ctx.sealed = () => usbLinkMessages(ctx.peer.texts).filter((m) => m.nonce).map((m) => ctx.phone.open(JSON.stringify(m)));
  //! The app's side of the link's set-up.
  ctx.handshake = () => secureLinkHandshake({
    phone: ctx.phone, send: (text) => ctx.peer.send(text), messages: () => usbLinkMessages(ctx.peer.texts),
    transport: 'aoa', info: { aoa_resource: { version: 1, origin: 'http://127.0.0.1:8080' } },
  });
  before(async () => {
    ctx.peer = await UsbFramePeer.listen(socket);
    writeWrapper(wrapper, busWith({ peer: socket }), log);
    ctx.responder.rules = debugStartRules({ sessionId: SESSION_ID, secret: SECRET, miniId });
    ctx.world = await startDebugWorld(HOST, {
      scratch, launched, token: TOKEN, runtimeToken: RUNTIME_TOKEN, responder: ctx.responder, projectId,
      name: projectId.toUpperCase(), folder: projectId, dataRoot, runtime: { usbHelperPath: wrapper },
    });
    writeCompiledOutput(dataRoot, projectId);
  });
  after(async () => {
    await ctx.world?.stop();
    await ctx.peer?.close();
  });
  return ctx;
}

describe('a mini-program start that the phone refuses', () => {
  const ctx = accessoryPhoneWorld('refused', 'p5', 'mini_5');
  const { phone, request, sealed } = ctx;
  const starts = () => sealed().filter((m) => m.method === 'Client.Start');

  test('the refusal reaches the caller, and the same start again goes through', async () => {
    const started = await request('debug.start', ['usb', { platform: 'usb', deviceId: 'aoa:20:1.3' }]);
    assert.ok(started.ok, JSON.stringify(started));
    await ctx.peer.connected;
    await ctx.handshake();
    // The phone answers each start it is asked for: first it refuses them
    // (the link's own start at the handshake too), later it runs them.
    let refusing = true;
    const app = phoneApp({
      phone, send: (text) => ctx.peer.send(text), sealed, tag: 5, miniappId: 'mini_5', refusing: () => refusing,
    });
    const open = () => request('debug.openUsbMiniapp',
      [{ runtimeTarget: 'service', expectedMiniappId: 'mini_5', timeoutMs: 10000 }]);
    try {
      // The caller's start begins after the link's own was refused, or
      // joins it while the daemon has not yet taken the refusal: either way
      // the phone's refusal is its answer.
      await until(() => starts().length >= 1 && app.answered.size >= 1, 'the link\'s own start refused', 20000);
      const refused = await open();
      assert.ok(refused.err, JSON.stringify(refused));
      assert.match(refused.err, /REMOTE_DWEM_START_REJECTED/);
      assert.doesNotMatch(refused.err, /OUTCOME_UNKNOWN/);
      const asked = starts().length;

      refusing = false;
      const opened = await open();
      assert.ok(opened.ok, JSON.stringify(opened));
      assert.equal(opened.ok.runtime.target, 'service');
      assert.ok(starts().length > asked, 'the second start reached the phone');
    } finally {
      await app.stop();
    }
    assert.ok((await request('debug.close')).ok);
    assert.ok(await ctx.peer.until(() => ctx.peer.ended, 15000), 'the phone socket ended');
  });
});

describe('a reload waiting for its package release when the accessory link closes', () => {
  const ctx = accessoryPhoneWorld('unplug', 'p6', 'mini_6');
  const { request, responder } = ctx;
  const fence = () => call(ctx.world.daemon, 'fence', { op: 'view', identity: ctx.world.identity });

  test('the daemon lives, the reload is answered and its write is no unknown outcome', async () => {
    const started = await request('debug.start', ['usb', { platform: 'usb', deviceId: 'aoa:20:1.3' }]);
    assert.ok(started.ok, JSON.stringify(started));
    // Main answers the package build's question only at the end.
    const authorization = responder.hold('debug.authorization');
    const link = await ctx.peer.connected;
    await ctx.handshake();
    // The link's own start builds the package, which it holds while it asks Main.
    await until(authorization.asked, 'the package build asking Main', 20000);
    const reloading = request('debug.reload');
    await until(async () => (await fence()).ok?.pending === 1, 'the reload handed to the session');
    // The phone is unplugged: its accessory link closes.
    link.destroy();
    const reloaded = await reloading.catch((error) => ({ thrown: String(error) }));
    assert.equal(ctx.world.daemon.child.exitCode, null, 'the daemon lives');
    assert.ok(reloaded.err, JSON.stringify(reloaded));
    assert.doesNotMatch(reloaded.err, /OUTCOME_UNKNOWN/);
    assert.deepEqual((await fence()).ok, { state: 'idle' });
    // The runtime takes the next command: it is refused for its own reasons.
    const next = await request('debug.clearUsbPackage');
    assert.doesNotMatch(JSON.stringify(next), /OUTCOME_UNKNOWN/);
    authorization.answer({ body: { cloudApi: [], legalStaticDomains: [] } });
    assert.ok((await request('debug.close')).ok);
  });
});

// A reload whose relaunch meets the link's own start still under way: the
// start's package build is held on Main's "debug.authorization", the reload
// waits for it in its package release, and once Main answers, the start
// goes to the phone (which does not answer it yet) and the relaunch is
// refused in the engine before anything leaves for the phone. Nothing
// reached the phone, so the write is released; once the phone runs the
// start, the next reload reaches it.
describe('a reload whose relaunch meets the link\'s own start', () => {
  const ctx = accessoryPhoneWorld('midstart', 'p7', 'mini_7');
  const { phone, request, responder, sealed } = ctx;
  const fence = () => call(ctx.world.daemon, 'fence', { op: 'view', identity: ctx.world.identity });
  const relaunches = () => sealed().filter((m) => m.method === 'Client.Relaunch');

  test('the refused relaunch leaves no unknown outcome, and the next reload reaches the phone', async () => {
    const started = await request('debug.start', ['usb', { platform: 'usb', deviceId: 'aoa:20:1.3' }]);
    assert.ok(started.ok, JSON.stringify(started));
    const authorization = responder.hold('debug.authorization');
    await ctx.peer.connected;
    await ctx.handshake();
    await until(authorization.asked, 'the package build asking Main', 20000);
    const reloading = request('debug.reload');
    await until(async () => (await fence()).ok?.pending === 1, 'the reload handed to the session');
    authorization.answer({ body: { cloudApi: [], legalStaticDomains: [] } });
    const refused = await reloading;
    assert.ok(refused.err, JSON.stringify(refused));
    assert.match(refused.err, /REMOTE_DWEM_COMMAND_IN_PROGRESS/);
    assert.deepEqual((await fence()).ok, { state: 'idle' });
    assert.equal(relaunches().length, 0, 'no relaunch reached the phone');

    // The phone runs the start, and each relaunch it is sent.
    const app = phoneApp({
      phone, send: (text) => ctx.peer.send(text), sealed, tag: 7, miniappId: 'mini_7', relaunch: true, newSessionPerList: true,
    });
    try {
      await until(async () => (await call(ctx.world.daemon, 'status', { identity: ctx.world.identity })).ok?.miniappSelected === true,
        'the start run by the phone');
      const reloaded = await request('debug.reload');
      assert.doesNotMatch(JSON.stringify(reloaded), /OUTCOME_UNKNOWN/);
      assert.ok(reloaded.ok, JSON.stringify(reloaded));
      assert.equal(relaunches().length, 1, 'the relaunch reached the phone');
    } finally {
      await app.stop();
    }
    assert.ok((await request('debug.close')).ok);
  });
});
