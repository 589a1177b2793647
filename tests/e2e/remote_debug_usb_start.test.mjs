// Black-box tests of a "usb" debug start through the test host: the device
// selection against a fake USB helper's inventories (refusals before any
// cloud call), the Android accessory "open" refused by the helper and given
// back, and the iPhone's pairing check against a fake multiplexer. Every
// failed link start leaves the session closed.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { setTimeout as delay } from 'node:timers/promises';

import { FakeMain, capabilityResponder } from '../fakes/fake_main.mjs';
import { startFakeUsbmuxd } from '../fakes/fake_usbmuxd.mjs';
import { fakeRuntimeService, startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { testRoutes, until } from './lib/remote_debug_host.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const HOST = path.join(process.env.BACKEND_TOOLS_DIR ?? path.join(here, '../../build/tests/tools'), 'remote_debug_host');
const { scratch, launched } = suiteScratch('rd-usb-');
const TOKEN = crypto.randomBytes(30).toString('base64url');
const RUNTIME_TOKEN = crypto.randomBytes(30).toString('base64url');
const SESSION_ID = 'EU_0123456789abcdef0123456789abcdef';
const SECRET = 'f00dfeedc0ffee11223344556677889900aabbccddeeff0011223344556677ab';

const { post, call } = testRoutes(TOKEN);

function writeFakeHelper(config) {
  const file = path.join(scratch, `helper-${crypto.randomUUID()}`);
  const fake = path.join(here, '../fakes/fake_usb_helper.mjs');
  fs.writeFileSync(file, `#!${process.execPath}\nglobalThis.fakeUsbHelperConfig = ${JSON.stringify(config)};\n` +
    `import(${JSON.stringify(pathToFileURL(fake).href)});\n`, { mode: 0o755 });
  return file;
}

const IOS_LISTING = {
  devices: [
    { deviceId: 'abc', platform: 'ios', state: 'device' },
    { deviceId: 'u_1', platform: 'ios', state: 'device' },
    { deviceId: 'sleepy', platform: 'ios', state: 'candidate' },
  ],
  errors: [],
};
const USB_LISTING = {
  devices: [
    { deviceId: 'aoa:20:1.3', platform: 'usb', state: 'candidate' },
    { deviceId: 'aoa:x', platform: 'usb', state: 'accessory' },
    { deviceId: 'off', platform: 'usb', state: 'offline' },
    { deviceId: 'drv', platform: 'usb', state: 'candidate' },
    { deviceId: 'drv', platform: 'usb', state: 'accessory', host: { driverStatus: 'requires-driver' } },
  ],
  errors: [],
};

describe('a USB debug start', () => {
  let daemon;
  let identity;
  let main;
  let usbmux;
  const helperLog = path.join(scratch, 'helper.log');
  const dataRoot = path.join(scratch, 'data');
  const responder = capabilityResponder();
  const request = (kind, args = []) =>
    call(daemon, 'request', { requestId: crypto.randomUUID(), kind, args, identity });
  const helperOperations = () => (fs.existsSync(helperLog) ? fs.readFileSync(helperLog, 'utf8') : '')
    .split('\n').filter(Boolean).map((line) => JSON.parse(JSON.parse(line).header).operation);
  const cloudCalls = () => responder.calls.filter((c) => c.body?.method === 'debug.cloudRequest').length;

  before(async () => {
    const root = path.join(scratch, 'p1');
    fs.mkdirSync(root);
    fs.mkdirSync(dataRoot);
    fs.writeFileSync(path.join(root, 'project.zolt.json'), '{}\n');
    const socket = path.join(scratch, 'usbmuxd');
    // The phone is attached, but this computer holds no pair record for it.
    usbmux = await startFakeUsbmuxd(socket, {
      deviceList: [{ DeviceID: 7, MessageType: 'Attached', Properties: { ConnectionType: 'USB', SerialNumber: 'abc' } }],
    });
    daemon = await startDaemon(HOST, {
      token: TOKEN,
      projects: [{ projectId: 'p1', name: 'P1', root }],
      runtimeService: fakeRuntimeService(RUNTIME_TOKEN, dataRoot, {
        usbHelperPath: writeFakeHelper({
          log: helperLog,
          errors: { open: 'ACCESSORY_TARGET_NOT_FOUND' },
          results: { mux: JSON.stringify(IOS_LISTING), devices: JSON.stringify(USB_LISTING) },
        }),
      }),
    }, { launched, args: ['--usbmux', socket] });
    assert.equal((await post(daemon, '/api/v1/workspaces', { projectId: 'p1' })).status, 200);
    ({ ok: identity } = await call(daemon, 'runtime', { projectId: 'p1', epoch: 1 }));
    responder.rules = {
      'compiler.context': { body: { projectInfo: { projectId: 'mini_1', type: 'micro-app' } } },
      'framework.resolve': { body: { version: '3.41.4' } },
      'debug.authorization': { body: { cloudApi: [], legalStaticDomains: [] } },
      'debug.localization': { body: { language: null } },
      'debug.cloudRequest': {
        body: { status: 200, body: JSON.stringify({ success: true, result: { sessionId: SESSION_ID, ttlSec: 600, sessionSecret: SECRET } }) },
      },
    };
    main = await FakeMain.connect(`ws://127.0.0.1:${daemon.port}/api/v1/transport/http`, {
      headers: { host: daemon.host, authorization: `Bearer ${TOKEN}` },
      respond: responder,
    });
  });
  after(async () => {
    if (main) main.sendClose();
    if (daemon) await stopDaemon(daemon, { checkCode: false });
    if (usbmux) await usbmux.close();
  });

  test('the selection refuses a device it cannot use, before any cloud call', async () => {
    const rows = [
      [{ platform: 'android', deviceId: 'x' }, 'EXPLICIT_USB_DEVICE_REQUIRED'],
      // Option texts longer than 256 bytes fail the command's argument rule first.
      [{ platform: 'usb', deviceId: 'd'.repeat(257) }, 'INVALID_DEBUG_ARGUMENTS'],
      [{ platform: 'usb', deviceId: 'd'.repeat(256) }, 'USB_DEVICE_OFFLINE_OR_UNAUTHORIZED'],
      [{ platform: 'usb', deviceId: 'off' }, 'USB_DEVICE_OFFLINE_OR_UNAUTHORIZED'],
      [{ platform: 'usb', deviceId: 'drv' }, 'ACCESSORY_WINDOWS_DRIVER_REQUIRED'],
      [{ platform: 'usb', deviceId: 'abc' }, 'USB_DEVICE_OFFLINE_OR_UNAUTHORIZED'],
      [{ platform: 'ios', deviceId: 'aoa:20:1.3' }, 'USB_DEVICE_OFFLINE_OR_UNAUTHORIZED'],
      [{ platform: 'ios', deviceId: 'sleepy' }, 'USB_DEVICE_OFFLINE_OR_UNAUTHORIZED'],
    ];
    const before = cloudCalls();
    for (const [options, code] of rows) {
      assert.deepEqual(await request('debug.start', ['usb', options]), { err: code }, JSON.stringify(options).slice(0, 60));
    }
    assert.equal(cloudCalls(), before, 'no cloud pairing for a refused selection');
    assert.ok(!helperOperations().includes('open'));
  });

  test('a refused accessory "open" is given back and the session closed', async () => {
    const answer = await request('debug.start', ['usb', { platform: 'usb', deviceId: 'aoa:20:1.3' }]);
    assert.deepEqual(answer, { err: 'ACCESSORY_TARGET_NOT_FOUND' });
    // The refusal is told only once the helper confirmed the close.
    const ops = helperOperations().filter((op) => op === 'open' || op === 'close');
    assert.deepEqual(ops, ['open', 'close']);
    assert.deepEqual(await request('debug.getStatus'), { ok: 'Closed' });
  });

  test('a malformed accessory selection and a wrong iPhone id stop the link start', async () => {
    assert.deepEqual(await request('debug.start', ['usb', { platform: 'usb', deviceId: 'aoa:x' }]),
      { err: 'INVALID_AOA_DEVICE_SELECTION' });
    assert.deepEqual(await request('debug.start', ['usb', { platform: 'ios', deviceId: 'u_1' }]),
      { err: 'USB_INVALID_DEVICE' });
    assert.deepEqual(await request('debug.getStatus'), { ok: 'Closed' });
  });

  test('an iPhone without a pair record fails its pairing check', async () => {
    const answer = await request('debug.start', ['usb', { platform: 'ios', deviceId: 'abc' }]);
    assert.deepEqual(answer, { err: 'IOS_PAIRING_INVALID' });
    const record = usbmux.requests.find((r) => r.values?.MessageType === 'ReadPairRecord');
    assert.equal(record?.values?.PairRecordID, 'abc');
    assert.deepEqual(await request('debug.getStatus'), { ok: 'Closed' });
  });
});

describe('a USB start whose refused accessory is never confirmed closed', () => {
  let daemon;
  let identity;
  let main;
  const dataRoot = path.join(scratch, 'data-unconfirmed');
  const responder = capabilityResponder();
  const request = (kind, args = []) =>
    call(daemon, 'request', { requestId: crypto.randomUUID(), kind, args, identity });

  before(async () => {
    const root = path.join(scratch, 'p2');
    fs.mkdirSync(root);
    fs.mkdirSync(dataRoot);
    fs.writeFileSync(path.join(root, 'project.zolt.json'), '{}\n');
    daemon = await startDaemon(HOST, {
      token: TOKEN,
      projects: [{ projectId: 'p2', name: 'P2', root }],
      runtimeService: fakeRuntimeService(RUNTIME_TOKEN, dataRoot, {
        usbHelperPath: writeFakeHelper({
          never: ['close'],
          errors: { open: 'ACCESSORY_TARGET_NOT_FOUND' },
          results: { mux: JSON.stringify({ devices: [], errors: [] }), devices: JSON.stringify(USB_LISTING) },
        }),
      }),
    }, { launched });
    assert.equal((await post(daemon, '/api/v1/workspaces', { projectId: 'p2' })).status, 200);
    ({ ok: identity } = await call(daemon, 'runtime', { projectId: 'p2', epoch: 1 }));
    responder.rules = {
      'compiler.context': { body: { projectInfo: { projectId: 'mini_2', type: 'micro-app' } } },
      'framework.resolve': { body: { version: '3.41.4' } },
      'debug.authorization': { body: { cloudApi: [], legalStaticDomains: [] } },
      'debug.localization': { body: { language: null } },
      'debug.cloudRequest': {
        body: { status: 200, body: JSON.stringify({ success: true, result: { sessionId: SESSION_ID, ttlSec: 600, sessionSecret: SECRET } }) },
      },
    };
    main = await FakeMain.connect(`ws://127.0.0.1:${daemon.port}/api/v1/transport/http`, {
      headers: { host: daemon.host, authorization: `Bearer ${TOKEN}` },
      respond: responder,
    });
  });
  after(async () => {
    if (main) main.sendClose();
    if (daemon) await stopDaemon(daemon, { checkCode: false });
  });

  test('the start reports the cleanup unconfirmed and the stage stays unknown', async () => {
    const answer = await request('debug.start', ['usb', { platform: 'usb', deviceId: 'aoa:20:1.3' }]);
    assert.deepEqual(answer, { err: 'REMOTE_DEBUG_CLEANUP_UNCONFIRMED' });
    assert.deepEqual(await request('debug.getStatus'), { ok: 'Unknown' });
    // The next start is refused while that outcome stands: the admission
    // shows the unknown start and why.
    const again = await request('debug.start', ['usb', { platform: 'usb', deviceId: 'aoa:20:1.3' }]);
    assert.equal(again.ok?.accepted, false, JSON.stringify(again).slice(0, 200));
    assert.equal(again.ok.coordination.unknownOperations[0].error.message, 'REMOTE_DEBUG_CLEANUP_UNCONFIRMED');
  });
});
