// Black-box tests of a "usb" debug start through the test host: the device
// selection against a fake USB helper's inventories (refusals before any
// cloud call), the Android accessory "open" refused by the helper and given
// back, and the iPhone's pairing check against a fake multiplexer. Every
// failed link start leaves the session closed.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { capabilityResponder } from '../fakes/fake_main.mjs';
import { startFakeUsbmuxd } from '../fakes/fake_usbmuxd.mjs';
import { suiteScratch } from './lib/daemon.mjs';
import { debugStartRules, startDebugWorld, testRoutes, writeFakeHelper } from './lib/remote_debug_host.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const HOST = path.join(process.env.BACKEND_TOOLS_DIR ?? path.join(here, '../../build/tests/tools'), 'remote_debug_host');
const { scratch, launched } = suiteScratch('rd-usb-');
const TOKEN = crypto.randomBytes(30).toString('base64url');
const RUNTIME_TOKEN = crypto.randomBytes(30).toString('base64url');
const SESSION_ID = 'EU_0123456789abcdef0123456789abcdef';
const SECRET = 'f00dfeedc0ffee11223344556677889900aabbccddeeff0011223344556677ab';

const { call } = testRoutes(TOKEN);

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
  let world;
  let daemon;
  let identity;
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
    const socket = path.join(scratch, 'usbmuxd');
    // The phone is attached, but this computer holds no pair record for it.
    usbmux = await startFakeUsbmuxd(socket, {
      deviceList: [{ DeviceID: 7, MessageType: 'Attached', Properties: { ConnectionType: 'USB', SerialNumber: 'abc' } }],
    });
    responder.rules = debugStartRules({ sessionId: SESSION_ID, secret: SECRET });
    world = await startDebugWorld(HOST, {
      scratch, launched, token: TOKEN, runtimeToken: RUNTIME_TOKEN, responder, projectId: 'p1', name: 'P1',
      folder: 'p1', dataRoot, args: ['--usbmux', socket],
      runtime: {
        usbHelperPath: writeFakeHelper(scratch, {
          log: helperLog,
          errors: { open: 'ACCESSORY_TARGET_NOT_FOUND' },
          results: { mux: JSON.stringify(IOS_LISTING), devices: JSON.stringify(USB_LISTING) },
        }),
      },
    });
    ({ daemon, identity } = world);
  });
  after(async () => {
    await world?.stop();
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
  let world;
  let daemon;
  let identity;
  const dataRoot = path.join(scratch, 'data-unconfirmed');
  const responder = capabilityResponder();
  const request = (kind, args = []) =>
    call(daemon, 'request', { requestId: crypto.randomUUID(), kind, args, identity });

  before(async () => {
    responder.rules = debugStartRules({ sessionId: SESSION_ID, secret: SECRET, miniId: 'mini_2' });
    world = await startDebugWorld(HOST, {
      scratch, launched, token: TOKEN, runtimeToken: RUNTIME_TOKEN, responder, projectId: 'p2', name: 'P2',
      folder: 'p2', dataRoot,
      runtime: {
        usbHelperPath: writeFakeHelper(scratch, {
          never: ['close'],
          errors: { open: 'ACCESSORY_TARGET_NOT_FOUND' },
          results: { mux: JSON.stringify({ devices: [], errors: [] }), devices: JSON.stringify(USB_LISTING) },
        }),
      },
    });
    ({ daemon, identity } = world);
  });
  after(() => world?.stop());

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
