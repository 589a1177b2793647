// Black-box checks of the helper's iOS side against the fake multiplexer of
// tests/fakes/fake_usbmuxd.mjs: listings with device names, the pairing check
// with its TLS session, and the multiplexer's failures. The fixture build
// finds the fake through CABLEKEEP_FIXTURE_USBMUX; the real helper reaches it
// at /var/run/usbmuxd inside a private mount namespace (root only).
// Certificates and keys are made with openssl at test time in a private
// temporary folder (files 0600) and removed at the end.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeUsbmuxd, xmlPlist, usbmuxFrame, testIdentity, testPairRecord } from '../fakes/fake_usbmuxd.mjs';
import { launchDaemon, trackLaunched } from './lib/daemon.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binDir = process.env.BACKEND_BIN_DIR ?? path.join(here, '../../build/bin');
const toolsDir = process.env.BACKEND_TOOLS_DIR ?? path.join(here, '../../build/tests/tools');
const helper = path.join(binDir, 'cablekeep');
const fixture = path.join(toolsDir, 'cablekeep_fixture');

function frame(header) {
  const json = Buffer.from(JSON.stringify(header));
  const prefix = Buffer.alloc(16);
  prefix.write('USBH', 0, 'latin1');
  prefix.writeUInt32BE(1, 4);
  prefix.writeUInt32BE(json.length, 8);
  prefix.writeUInt32BE(0, 12);
  return Buffer.concat([prefix, json]);
}

function completeFrames(buf) {
  const frames = [];
  let at = 0;
  while (buf.length - at >= 16) {
    const headerLength = buf.readUInt32BE(at + 8);
    const size = 16 + headerLength + buf.readUInt32BE(at + 12);
    if (buf.length - at < size) break;
    const headerText = buf.toString('utf8', at + 16, at + 16 + headerLength);
    frames.push({ headerText, header: JSON.parse(headerText) });
    at += size;
  }
  return frames;
}

// Runs a program with `requests`; input stays open until every request is
// answered, so that slow answers are not cut short by the end of input. The
// program sees only PATH and `env`, never this runner's environment.
async function ask(requests, { program = fixture, args = [], env = {} } = {}) {
  const proc = launchDaemon(program, {
    args, env: { PATH: process.env.PATH, CABLEKEEP_FIXTURE_BUS: '{}', ...env }, inheritEnv: false, binary: true, launched,
  });
  const ids = new Set(requests.map((r) => r.id));
  proc.child.stdout.on('data', () => {
    const answered = completeFrames(proc.stdout).filter((f) => f.header.type === 'response');
    if (answered.length >= ids.size) proc.child.stdin.end();
  });
  proc.child.stdin.write(Buffer.concat(requests.map(frame)));
  const { code, error } = await proc.closed;
  if (error) throw error;
  const frames = completeFrames(proc.stdout);
  return { code, stderr: proc.stderr, frames, responses: new Map(frames.slice(1).map((f) => [f.header.id, f])) };
}

const launched = trackLaunched();
let dir;
let host;
let device;
let stranger;

const identity = (name) => testIdentity(dir, name);

const USB = (id, serial) => ({ DeviceID: id, MessageType: 'Attached', Properties: { ConnectionType: 'USB', SerialNumber: serial } });

const pairRecord = (overrides = {}) => testPairRecord({ host, device }, overrides);

let socketCount = 0;
async function withFake(script, body) {
  const socketPath = path.join(dir, `mux${socketCount++}.sock`);
  const fake = await startFakeUsbmuxd(socketPath, script);
  try {
    return await body(fake, { CABLEKEEP_FIXTURE_USBMUX: socketPath });
  } finally {
    await fake.close();
  }
}

const pairingScript = (device_ = {}, extra = {}) => ({
  deviceList: [USB(7, 'abc')],
  pairRecord: pairRecord(),
  buid: 'BUID-9',
  device: { tlsKey: device.key, tlsCert: device.cert, ...device_ },
  ...extra,
});

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cablekeep-ios-'));
  host = identity('host');
  device = identity('device');
  stranger = identity('stranger');
});

after(() => {
  fs.rmSync(dir, { recursive: true, force: true });
});

describe('without a multiplexer', () => {
  test('mux lists the failure, validateIosPairing fails with the fallback code', async () => {
    const r = await ask([{ id: 1, operation: 'mux' }, { id: 2, operation: 'validateIosPairing', deviceId: 'abc' }], {
      env: { CABLEKEEP_FIXTURE_USBMUX: path.join(dir, 'absent.sock') },
    });
    assert.deepEqual(JSON.parse(r.responses.get(1).header.result), {
      devices: [],
      errors: [{ message: 'USBMUX_UNAVAILABLE: No such file or directory', platform: 'ios' }],
    });
    assert.equal(r.responses.get(2).headerText, '{"type":"response","id":2,"error":"ACCESSORY_IO_FAILED"}');
    const long = await ask([{ id: 3, operation: 'mux' }], { env: { CABLEKEEP_FIXTURE_USBMUX: `/tmp/${'x'.repeat(200)}` } });
    assert.equal(JSON.parse(long.responses.get(3).header.result).errors[0].message, 'USBMUX_UNAVAILABLE: File name too long');
  });
});

describe('listing', () => {
  test('USB devices with their names, in order, and the requests on the wire', async () => {
    const script = {
      deviceList: [
        { DeviceID: 3, Properties: { ConnectionType: 'Network', SerialNumber: 'net' } },
        USB(7, 'abc'),
        { DeviceID: 8, Properties: { ConnectionType: 'USB' } },
        USB('x', 'def'),
      ],
      device: { name: '  My Phone\n' },
    };
    await withFake(script, async (fake, env) => {
      const r = await ask([{ id: 4, operation: 'mux' }], { env });
      assert.equal(r.responses.get(4).header.result,
        '{"devices":[{"deviceId":"abc","name":"My Phone","platform":"ios","state":"device"},' +
          '{"deviceId":"def","name":"iPhone/iPad","platform":"ios","state":"device"}],"errors":[]}');
      const [list, connect, getValue] = fake.requests;
      assert.equal(list.kind, 'usbmux');
      assert.deepEqual(list.header.slice(1), [1, 8, 1]);
      assert.ok(list.header[0] > 16);
      assert.deepEqual(list.keys, ['MessageType', 'ClientVersionString', 'ProgName']);
      assert.deepEqual(list.values, { MessageType: 'ListDevices', ClientVersionString: 'zolt-ide', ProgName: 'zolt-ide' });
      assert.deepEqual(connect.keys, ['MessageType', 'ClientVersionString', 'ProgName', 'DeviceID', 'PortNumber']);
      assert.equal(connect.values.MessageType, 'Connect');
      assert.equal(connect.values.DeviceID, 7);
      assert.equal(connect.values.PortNumber, 32498);
      assert.equal(getValue.kind, 'lockdown');
      assert.deepEqual(getValue.keys, ['Label', 'Request', 'Key']);
      assert.deepEqual(getValue.values, { Label: 'zolt-ide', Request: 'GetValue', Key: 'DeviceName' });
      assert.equal(fake.requests.length, 3);
      assert.equal(r.stderr, '');
    });
  });

  test('names: binary replies, refused names and a device that never answers keep order and placeholders', async () => {
    const script = {
      deviceList: [USB(1, 's1'), USB(2, 's2'), USB(3, 's3'), USB(4, 's4')],
      device: { replyForm: 'binary', names: { 1: 'Bin\u202Eary', 2: '   ', 3: null, 4: 'x'.repeat(513) } },
    };
    await withFake(script, async (fake, env) => {
      const r = await ask([{ id: 5, operation: 'mux' }], { env });
      const result = JSON.parse(r.responses.get(5).header.result);
      assert.deepEqual(result.devices.map((d) => [d.deviceId, d.name]),
        [['s1', 'Binary'], ['s2', 'iPhone/iPad'], ['s3', 'iPhone/iPad'], ['s4', 'iPhone/iPad']]);
      assert.deepEqual(result.errors, []);
    });
  });

  test('names are asked of the first 32 devices with a mux id only; the listing stays whole', async () => {
    const deviceList = [{ Properties: { ConnectionType: 'USB', SerialNumber: 'no-id' } }];
    for (let i = 1; i <= 34; i++) deviceList.push(USB(i, `s${i}`));
    await withFake({ deviceList, device: { name: 'Named' } }, async (fake, env) => {
      // Every device answers: a window no busy machine reaches.
      const r = await ask([{ id: 13, operation: 'mux' }], { env: { ...env, CABLEKEEP_FIXTURE_NAME_WINDOW_MS: '120000' } });
      const result = JSON.parse(r.responses.get(13).header.result);
      assert.equal(result.devices.length, 35);
      assert.deepEqual(result.devices.map((d) => d.name),
        ['iPhone/iPad', ...Array(32).fill('Named'), 'iPhone/iPad', 'iPhone/iPad']);
      const asked = fake.requests.filter((q) => q.values.MessageType === 'Connect').map((q) => q.values.DeviceID);
      assert.deepEqual(asked.sort((x, y) => x - y), Array.from({ length: 32 }, (_, k) => k + 1));
    });
  });

  const faults = [
    ['header length 15', { raw: usbmuxFrame(Buffer.alloc(0), { length: 15 }) }, (m) => assert.equal(m, 'USBMUX_INVALID_FRAME')],
    ['header length 1048577', { raw: usbmuxFrame(Buffer.alloc(0), { length: 1048577 }) }, (m) => assert.equal(m, 'USBMUX_INVALID_FRAME')],
    ['version 2', { raw: usbmuxFrame(xmlPlist({ DeviceList: [] }), { version: 2 }) }, (m) => assert.equal(m, 'USBMUX_INVALID_FRAME')],
    ['binary body', { binary: true }, (m) => assert.match(m, /^USBMUX_INVALID_PLIST: ./)],
    ['empty body', { raw: usbmuxFrame(Buffer.alloc(0)) }, (m) => assert.match(m, /^USBMUX_INVALID_PLIST: ./)],
    ['early end', { raw: Buffer.from([1, 2, 3]), end: true }, (m) => assert.equal(m, 'early eof')],
    ['device list a dictionary', { raw: usbmuxFrame(xmlPlist({ DeviceList: {} })) }, (m) => assert.equal(m, 'USBMUX_INVALID_DEVICE_LIST')],
  ];
  for (const [what, list, check] of faults) {
    test(`listing fault as data: ${what}`, async () => {
      await withFake({ list }, async (fake, env) => {
        const r = await ask([{ id: 6, operation: 'mux' }], { env });
        const result = JSON.parse(r.responses.get(6).header.result);
        assert.deepEqual(result.devices, []);
        assert.equal(result.errors.length, 1);
        assert.equal(result.errors[0].platform, 'ios');
        check(result.errors[0].message);
      });
    });
  }

  test('a multiplexer that never answers: USBMUX_TIMEOUT for mux and for validateIosPairing', async () => {
    await withFake({ list: 'silent' }, async (fake, env) => {
      const r = await ask([{ id: 7, operation: 'mux' }, { id: 8, operation: 'validateIosPairing', deviceId: 'abc' }], { env });
      assert.deepEqual(JSON.parse(r.responses.get(7).header.result), {
        devices: [],
        errors: [{ message: 'USBMUX_TIMEOUT', platform: 'ios' }],
      });
      assert.equal(r.responses.get(8).headerText, '{"type":"response","id":8,"error":"USBMUX_TIMEOUT"}');
    });
  });
});

describe('pairing check', () => {
  test('a secured session: record, BUID, StartSession, TLS with the host certificate, StopSession inside TLS', async () => {
    await withFake(pairingScript({ sessionId: 'S-77' }), async (fake, env) => {
      const r = await ask([{ id: 9, operation: 'validateIosPairing', deviceId: 'abc' }], { env });
      assert.equal(r.responses.get(9).headerText, '{"type":"response","id":9,"result":null}');
      assert.equal(r.stderr, '');
      const [list, record, buid, connect, start, handshake, stop] = fake.requests;
      assert.equal(list.values.MessageType, 'ListDevices');
      assert.deepEqual(record.keys, ['MessageType', 'ClientVersionString', 'ProgName', 'PairRecordID']);
      assert.equal(record.values.PairRecordID, 'abc');
      assert.deepEqual(buid.keys, ['MessageType', 'ClientVersionString', 'ProgName']);
      assert.equal(buid.values.MessageType, 'ReadBUID');
      assert.equal(connect.values.PortNumber, 32498);
      assert.deepEqual(start.keys, ['Label', 'Request', 'HostID', 'SystemBUID']);
      assert.deepEqual(start.values, { Label: 'zolt-ide', Request: 'StartSession', HostID: 'HOST-1', SystemBUID: 'BUID-9' });
      assert.equal(start.tls, false);
      assert.equal(handshake.kind, 'tls');
      assert.equal(handshake.servername, 'localhost');
      assert.ok(handshake.clientCert && handshake.clientCert.equals(host.der), 'the client presented HostCertificate');
      assert.deepEqual(stop.values, { Label: 'zolt-ide', Request: 'StopSession', SessionID: 'S-77' });
      assert.equal(stop.tls, true);
      assert.equal(fake.requests.length, 7);
    });
  });

  test('a plain session: StartSession and StopSession on the plain stream', async () => {
    await withFake(pairingScript({ enableSSL: false, replyForm: 'binary' }), async (fake, env) => {
      const r = await ask([{ id: 10, operation: 'validateIosPairing', deviceId: 'abc' }], { env });
      assert.equal(r.responses.get(10).headerText, '{"type":"response","id":10,"result":null}');
      const lockdown = fake.requests.filter((q) => q.kind !== 'usbmux');
      assert.deepEqual(lockdown.map((q) => [q.values.Request, q.tls]), [['StartSession', false], ['StopSession', false]]);
    });
  });

  const invalid = [
    ['a device certificate that differs from the record', () => pairingScript({ tlsKey: stranger.key, tlsCert: stranger.cert })],
    ['StartSession answered with Error', () => pairingScript({ startReply: { Error: 'InvalidHostID', Request: 'StartSession' } })],
    ['StartSession answered as StopSession', () => pairingScript({ startReply: { Request: 'StopSession', SessionID: 'S' } })],
    ['an empty SessionID', () => pairingScript({ sessionId: '' })],
    ['a StopSession reply with Error', () => pairingScript({ stopReply: { Error: 'x', Request: 'StopSession' } })],
    ['PairRecordData not a property list', () => ({ ...pairingScript(), pairRecord: Buffer.from('not a plist') })],
    ['a pair record without HostID', () => ({ ...pairingScript(), pairRecord: pairRecord({ HostID: undefined }) })],
    ['a pair record without a key section', () => ({ ...pairingScript(), pairRecord: pairRecord({ HostPrivateKey: host.cert }) })],
    ['a ReadPairRecord reply that is not a dictionary', () => ({ ...pairingScript(), pairRecord: { reply: ['x'] } })],
    ['the device closes the stream during the handshake', () => pairingScript({ closeInHandshake: true })],
    ['the device stops answering after Connect', () => pairingScript({ silent: true })],
  ];
  for (const [what, script] of invalid) {
    test(`IOS_PAIRING_INVALID: ${what}`, async () => {
      await withFake(script(), async (fake, env) => {
        const r = await ask([{ id: 11, operation: 'validateIosPairing', deviceId: 'abc' }], { env });
        assert.equal(r.responses.get(11).headerText, '{"type":"response","id":11,"error":"IOS_PAIRING_INVALID"}');
        assert.equal(r.stderr, '');
      });
    });
  }

  const codes = [
    ['serial not listed', { deviceList: [USB(7, 'other')] }, 'USB_DEVICE_GONE'],
    ['listed first without DeviceID', { deviceList: [{ Properties: { ConnectionType: 'USB', SerialNumber: 'abc' } }, USB(7, 'abc')] }, 'USB_DEVICE_GONE'],
    ['Connect answers 2', { connect: () => 2 }, 'USB_DEVICE_GONE'],
    ['Connect answers 3', { connect: () => 3 }, 'USB_PORT_NOT_READY'],
    ['Connect answers 6', { connect: () => 6 }, 'USBMUX_CONNECT_DENIED'],
  ];
  for (const [what, extra, code] of codes) {
    test(`multiplexer code: ${what}`, async () => {
      await withFake(pairingScript({}, extra), async (fake, env) => {
        const r = await ask([{ id: 12, operation: 'validateIosPairing', deviceId: 'abc' }], { env });
        assert.equal(r.responses.get(12).headerText, `{"type":"response","id":12,"error":"${code}"}`);
      });
    });
  }
});

describe('the real helper at /var/run/usbmuxd', () => {
  test('inside a private mount namespace', async (t) => {
    const runDir = fs.realpathSync('/var/run');
    const probe = spawnSync('unshare', ['-m', '--propagation', 'private', 'true']);
    if (probe.status !== 0) {
      t.skip(`cannot create a mount namespace here: ${(probe.stderr ?? '').toString().trim() || 'unshare failed'}`);
      return;
    }
    const nsDir = fs.mkdtempSync(path.join(dir, 'run-'));
    const fake = await startFakeUsbmuxd(path.join(nsDir, 'usbmuxd'), pairingScript({ name: 'Real' }));
    try {
      const script = `mount --bind '${nsDir}' '${runDir}' && exec '${helper}'`;
      const r = await ask([{ id: 1, operation: 'mux' }, { id: 2, operation: 'validateIosPairing', deviceId: 'abc' }], {
        program: 'unshare',
        args: ['-m', '--propagation', 'private', 'sh', '-c', script],
      });
      assert.equal(r.responses.get(1).header.result,
        '{"devices":[{"deviceId":"abc","name":"Real","platform":"ios","state":"device"}],"errors":[]}');
      assert.equal(r.responses.get(2).headerText, '{"type":"response","id":2,"result":null}');
    } finally {
      await fake.close();
    }
  });
});
