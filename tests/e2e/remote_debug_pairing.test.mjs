// Black-box tests of the debug start road up to the pairing, through the
// test host (the workspace daemon with test routes under /test/remote-debug/)
// and the fake Main answering capability calls by method: the capability
// call, the project loading with the session folder, the QR image read back
// by a real decoder, the LAN address from a faked interface list, the cloud
// pairing and its links, and "debug.start", which hands a LAN pairing to a
// new session runtime. Neither the pairing token nor the secret may
// appear in the daemon's output or in what it reports to Main.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import jsQR from 'jsqr';
import { PNG } from 'pngjs';

import { capabilityResponder } from '../fakes/fake_main.mjs';
import { suiteScratch } from './lib/daemon.mjs';
import { startDebugWorld, testRoutes, until, writeFakeHelper } from './lib/remote_debug_host.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const HOST = path.join(process.env.BACKEND_TOOLS_DIR ?? path.join(here, '../../build/tests/tools'), 'remote_debug_host');
const { scratch, launched } = suiteScratch('rd-pairing-');
const TOKEN = crypto.randomBytes(30).toString('base64url');
const RUNTIME_TOKEN = crypto.randomBytes(30).toString('base64url');

const SESSION_ID = 'EU_0123456789abcdef0123456789abcdef';
const SECRET = 'f00dfeedc0ffee11223344556677889900aabbccddeeff0011223344556677ab';
const SECRET_B64 = Buffer.from(SECRET, 'hex').toString('base64');

const { call } = testRoutes(TOKEN);

//! The link a PNG data URL's QR code holds, with the picture's header facts.
function readQr(dataUrl) {
  const prefix = 'data:image/png;base64,';
  assert.ok(dataUrl.startsWith(prefix), dataUrl.slice(0, 40));
  const bytes = Buffer.from(dataUrl.slice(prefix.length), 'base64');
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  // IHDR: bit depth and colour type right after width and height.
  const depth = bytes[24];
  const colourType = bytes[25];
  const png = PNG.sync.read(bytes);
  const found = jsQR(new Uint8ClampedArray(png.data), png.width, png.height);
  return { link: found?.data, width: png.width, height: png.height, depth, colourType };
}

const IOS_LISTING = { devices: [{ deviceId: 'u1', platform: 'ios' }], errors: [] };
const USB_LISTING = { devices: [{ deviceId: 'aoa:1-2', platform: 'usb' }], errors: [{ message: 'busy', platform: 'usb' }] };

const cloudAnswer = (result, status = 200) => ({
  body: { status, body: JSON.stringify({ success: true, result }) },
});

describe('remote-debug pairing', () => {
  let world;
  let daemon;
  let identity;
  const dataRoot = path.join(scratch, 'data');
  const responder = capabilityResponder();
  const setRules = () => {
    responder.rules = {
      'compiler.context': { body: { projectInfo: { projectId: 'mini_1', type: 'micro-app' } } },
      'framework.resolve': { body: { version: '3.41.4' } },
      'debug.cloudRequest': cloudAnswer({ sessionId: SESSION_ID, ttlSec: 600, sessionSecret: SECRET }),
    };
  };

  before(async () => {
    setRules();
    world = await startDebugWorld(HOST, {
      scratch, launched, token: TOKEN, runtimeToken: RUNTIME_TOKEN, responder, projectId: 'p1', name: 'P1',
      folder: 'p1', dataRoot, projectJson: '{\n  "compileType": "widget"\n}\n',
      interfaces: [
        { name: 'en5', flags: ['up', 'running'], family: 'inet', address: '10.0.0.3' },
        { name: 'utun4', flags: ['up', 'running'], family: 'inet', address: '10.8.0.1' },
        { name: 'en0', flags: ['up', 'running'], family: 'inet6', address: 'fe80::1' },
        { name: 'en0', flags: ['up', 'running'], family: 'inet', address: '192.168.1.20' },
        { name: 'en1', flags: ['up'], family: 'inet', address: '192.168.9.9' },
      ],
      runtime: {
        usbHelperPath: writeFakeHelper(scratch, { results: { mux: JSON.stringify(IOS_LISTING), devices: JSON.stringify(USB_LISTING) } }),
      },
    });
    ({ daemon, identity } = world);
  });
  after(() => world?.stop());

  test('a capability call carries the runtime and maps the answer', async () => {
    const before = responder.calls.length;
    const cases = [
      [{ status: 200, body: { error: 'PANEL_BROKEN' } }, { err: 'PANEL_BROKEN' }],
      [{ status: 200, body: { error: 'x' } }, { err: 'REMOTE_DEBUG_CAPABILITY_FAILED' }],
      [{ status: 200, body: { error: 'A'.repeat(129) } }, { err: 'REMOTE_DEBUG_CAPABILITY_FAILED' }],
      [{ status: 500, body: { detail: 1 } }, { err: 'REMOTE_DEBUG_CAPABILITY_FAILED' }],
      [{ status: 202, body: {} }, { ok: {} }],
    ];
    for (const [rule, expected] of cases) {
      responder.rules['probe.method'] = rule;
      assert.deepEqual(await call(daemon, 'capability', { identity, method: 'probe.method', params: { k: 1 } }),
        expected, JSON.stringify(rule));
    }
    const sent = responder.calls.slice(before);
    assert.equal(sent.length, cases.length);
    assert.equal(sent[0].raw, JSON.stringify({ method: 'probe.method', projectId: 'p1', context: identity, params: { k: 1 } }));
  });

  test('loading reads the project through Main and gives a private folder', async () => {
    setRules();
    const { ok } = await call(daemon, 'load', { identity });
    assert.ok(ok, 'loaded');
    assert.equal(ok.baseLibraryVersion, '3.41.4');
    assert.equal(ok.isWidget, true);
    assert.deepEqual(ok.projectInfo, { projectId: 'mini_1', type: 'micro-app', debugBaseLibVersion: '3.41.4' });
    assert.equal(path.dirname(ok.leaseDirectory), path.join(dataRoot, 'p1', 'temp', 'remote-debug-pkg'));
    assert.match(path.basename(ok.leaseDirectory), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    // Released with the answer.
    await until(() => !fs.existsSync(ok.leaseDirectory), 'the lease folder to go');

    responder.rules['framework.resolve'] = { body: { version: '' } };
    assert.deepEqual(await call(daemon, 'load', { identity }), { err: 'REMOTE_DEBUG_BASE_LIBRARY_REQUIRED' });
    responder.rules['compiler.context'] = { body: { projectInfo: { projectId: 'x'.repeat(129) } } };
    assert.deepEqual(await call(daemon, 'load', { identity }), { err: 'MINIAPP_ID_MISSING' });
    setRules();
  });

  test('the QR image reads back as its link', async () => {
    const link = `zoltWorks--ideRemote2?lan=wss://192.168.1.20:53100/p1/lan&token=${SESSION_ID}&v=3`.padEnd(100, 'x');
    const { ok } = await call(daemon, 'qr', { link });
    const read = readQr(ok);
    assert.equal(read.link, link);
    assert.equal(read.depth, 8);
    assert.equal(read.colourType, 0);
    assert.equal(read.width, read.height);
    assert.ok(read.width >= 320);
    const modules = [...Array(40).keys()].map((v) => 17 + 4 * (v + 1) + 8);
    assert.ok(modules.some((n) => read.width % n === 0 && Math.ceil(320 / n) * n === read.width), `${read.width}`);

    const small = readQr((await call(daemon, 'qr', { link: 'a' })).ok);
    assert.deepEqual([small.width, small.link], [348, 'a']);
    const longest = 'z'.repeat(2953);
    const big = readQr((await call(daemon, 'qr', { link: longest })).ok);
    assert.equal(big.width, 370);
    assert.equal(big.link, longest);
    assert.deepEqual(await call(daemon, 'qr', { link: 'z'.repeat(2954) }), { err: 'QR_GENERATION_FAILED' });
  });

  test('a LAN pairing names the best running interface and a fresh pairing id', async () => {
    setRules();
    const t0 = Date.now();
    const { ok } = await call(daemon, 'pairing', { identity, transport: 'lan', platform: 'usb', deviceId: 'ignored' });
    const t1 = Date.now();
    assert.ok(ok, 'paired');
    const { qrcodeBase64, expiresAt, pairingId, ...rest } = ok;
    assert.deepEqual(rest, {
      deviceId: '', platform: '', state: 'waiting', transport: 'lan',
      qrCode: `zoltWorks--ideRemote2?lan=wss://192.168.1.20:${daemon.port}/p1/lan&token=${SESSION_ID}&v=3`,
    });
    assert.deepEqual(Object.keys(ok), [...Object.keys(ok)].sort());
    assert.ok(expiresAt >= t0 + 600000 && expiresAt <= t1 + 600000, `${expiresAt} in [${t0}, ${t1}] + 600 s`);
    assert.match(pairingId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(readQr(qrcodeBase64).link, ok.qrCode);
    const again = await call(daemon, 'pairing', { identity, transport: 'lan' });
    assert.notEqual(again.ok.pairingId, pairingId);

    responder.rules['debug.cloudRequest'] = cloudAnswer({ sessionId: SESSION_ID, ttlSec: 60, sessionSecret: SECRET_B64 });
    const usb = await call(daemon, 'pairing', { identity, transport: 'usb', platform: 'usb', deviceId: 'aoa:1-2' });
    assert.equal(usb.ok.qrCode, `zoltWorks--ideRemote2?token=${SESSION_ID}&ep=usb&v=3`);
    assert.equal(usb.ok.deviceId, 'aoa:1-2');
    const ios = await call(daemon, 'pairing', { identity, transport: 'usb', platform: 'ios', deviceId: 'u1' });
    assert.equal(ios.ok.qrCode, `zoltWorks--ideRemote2?token=${SESSION_ID}&ep=${daemon.port}&v=3`);
  });

  test('the cloud answer is checked', async () => {
    const cases = [
      [cloudAnswer({ sessionId: SESSION_ID, ttlSec: 0, sessionSecret: SECRET }), 'REMOTE_DEBUG_INVALID_PAIRING_RESPONSE'],
      [cloudAnswer({ sessionId: 'eu_0123456789abcdef0123456789abcdef', ttlSec: 5, sessionSecret: SECRET }),
        'REMOTE_DEBUG_INVALID_PAIRING_RESPONSE'],
      [{ body: { status: 300, body: '{}' } }, 'REMOTE_DEBUG_CLOUD_REQUEST_FAILED'],
      [{ body: { status: 200, body: JSON.stringify({ success: 'true', result: {} }) } }, 'REMOTE_DEBUG_CLOUD_REQUEST_FAILED'],
      [{ body: { status: 200, body: 'x'.repeat(1048577) } }, 'REMOTE_DEBUG_INVALID_PAIRING_RESPONSE'],
      [cloudAnswer({ sessionId: SESSION_ID, ttlSec: 5, sessionSecret: SECRET_B64.replace(/=$/, '') }),
        'REMOTE_DEBUG_UNSUPPORTED_SECRET_ENCODING'],
      [cloudAnswer({ sessionId: SESSION_ID, ttlSec: 5 }), 'REMOTE_DEBUG_INVALID_SECRET'],
    ];
    for (const [rule, code] of cases) {
      responder.rules['debug.cloudRequest'] = rule;
      assert.deepEqual(await call(daemon, 'pairing', { identity, transport: 'lan' }), { err: code }, code);
    }
    setRules();
  });

  test('a LAN start spawns its session; the other transports stop before the pairing', async () => {
    setRules();
    const start = (args, requestId) => call(daemon, 'request', { requestId, kind: 'debug.start', args, identity });
    const status = () => call(daemon, 'request', { requestId: crypto.randomUUID(), kind: 'debug.getStatus', args: [], identity });
    const methodsSince = (n) => responder.calls.slice(n).map((c) => c.body?.method).filter((m) => m !== 'debug.logs');

    let mark = responder.calls.length;
    const lan = await start(['lan'], 'start-lan');
    assert.equal(lan.ok?.transport, 'lan', JSON.stringify(lan));
    assert.deepEqual(methodsSince(mark), ['compiler.context', 'framework.resolve', 'debug.cloudRequest']);
    assert.deepEqual(await status(), { ok: 'QRcode' });
    await call(daemon, 'request', { requestId: 'close-lan', kind: 'debug.close', args: [], identity });
    assert.deepEqual(await status(), { ok: 'Closed' });

    // The listed accessory reports no ready state: the USB selection refuses it.
    // A cloud start asks for its debug token; the pairing answer holds none.
    mark = responder.calls.length;
    assert.deepEqual(await start(['mqtt'], 'start-mqtt'), { err: 'MQTT_TOKEN_RESPONSE_INVALID' });
    assert.ok(methodsSince(mark).includes('debug.cloudRequest'));
    const refused = [
      [['usb', { platform: 'usb', deviceId: 'aoa:1-2' }], 'USB_DEVICE_OFFLINE_OR_UNAUTHORIZED'],
    ];
    for (const [args, code] of refused) {
      mark = responder.calls.length;
      assert.deepEqual(await start(args, `start-${args[0]}`), { err: code }, args[0]);
      assert.ok(!methodsSince(mark).includes('debug.cloudRequest'), args[0]);
    }
    mark = responder.calls.length;
    assert.deepEqual(await start(['lan', { pairingId: 'not-a-uuid' }], 'start-bad-id'), { err: 'REMOTE_DEBUG_PAIRING_NOT_FOUND' });
    assert.deepEqual(methodsSince(mark), []);
  });

  test('debug.listUsbDevices merges the helper\'s two listings, iOS first', async () => {
    const answer = await call(daemon, 'request', { requestId: 'usb-list', kind: 'debug.listUsbDevices', args: [], identity });
    assert.deepEqual(answer, { ok: {
      devices: [...IOS_LISTING.devices, ...USB_LISTING.devices],
      errors: USB_LISTING.errors,
    } });
  });

  test('neither the pairing token nor the secret leaves the daemon in logs or records', async () => {
    const hex = SECRET.toLowerCase();
    for (const text of [daemon.stderr, daemon.stdout?.toString?.() ?? '']) {
      assert.ok(!text.includes(SESSION_ID), 'session id in the output');
      assert.ok(!text.includes(hex) && !text.includes(SECRET_B64), 'secret in the output');
    }
    for (const c of responder.of('debug.logs')) {
      assert.ok(!c.raw.includes(SESSION_ID) && !c.raw.includes(hex), 'timing records carry no pairing secret');
    }
  });
});
