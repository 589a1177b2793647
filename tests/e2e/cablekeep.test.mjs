// Black-box checks of the USB helper: the real program on this machine (no
// USB devices, no registry tool) and its fixture build, whose simulated bus
// is described by CABLEKEEP_FIXTURE_BUS. Frames are built and parsed here
// from the wire layout: "USBH", version, JSON header length and body length
// as big-endian 32-bit numbers, then the JSON header and the body.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const binDir = process.env.BACKEND_BIN_DIR ?? path.join(here, '../../build/bin');
const toolsDir = process.env.BACKEND_TOOLS_DIR ?? path.join(here, '../../build/tests/tools');
const helper = path.join(binDir, 'cablekeep');
const fixture = path.join(toolsDir, 'cablekeep_fixture');
const registryTool = path.join(here, '../fakes/registry_tool.sh');

function frame(header, body = Buffer.alloc(0), overrides = {}) {
  const json = Buffer.isBuffer(header) ? header : Buffer.from(typeof header === 'string' ? header : JSON.stringify(header));
  const prefix = Buffer.alloc(16);
  prefix.write(overrides.magic ?? 'USBH', 0, 'latin1');
  prefix.writeUInt32BE(overrides.version ?? 1, 4);
  prefix.writeUInt32BE(overrides.headerLength ?? json.length, 8);
  prefix.writeUInt32BE(overrides.bodyLength ?? body.length, 12);
  return Buffer.concat([prefix, json, body]);
}

// Splits the helper's output into frames; fails on a torn or malformed one.
function parseFrames(buf) {
  const frames = [];
  let at = 0;
  while (at < buf.length) {
    assert.ok(buf.length - at >= 16, 'torn frame prefix');
    assert.equal(buf.toString('latin1', at, at + 4), 'USBH');
    assert.equal(buf.readUInt32BE(at + 4), 1);
    const headerLength = buf.readUInt32BE(at + 8);
    const bodyLength = buf.readUInt32BE(at + 12);
    const headerText = buf.toString('utf8', at + 16, at + 16 + headerLength);
    const body = buf.subarray(at + 16 + headerLength, at + 16 + headerLength + bodyLength);
    assert.equal(body.length, bodyLength, 'torn frame body');
    frames.push({ headerText, header: JSON.parse(headerText), body });
    at += 16 + headerLength + bodyLength;
  }
  return frames;
}

// Frames complete so far in `buf`, for watching output as it arrives.
function completeFrames(buf) {
  let count = 0;
  let at = 0;
  while (buf.length - at >= 16) {
    const size = 16 + buf.readUInt32BE(at + 8) + buf.readUInt32BE(at + 12);
    if (buf.length - at < size) break;
    at += size;
    count += 1;
  }
  return parseFrames(buf.subarray(0, at)).slice(0, count);
}

// Starts a program, writes `input`, and collects everything until it exits.
// Standard input is closed at once, or once `closeWhen(frames)` holds, or
// never (`keepOpen`) until the program has exited.
function run(program, { args = [], input = Buffer.alloc(0), env = {}, keepOpen = false, closeWhen = null } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { env: { PATH: process.env.PATH, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    child.stdout.on('data', (d) => {
      out.push(d);
      if (closeWhen && closeWhen(completeFrames(Buffer.concat(out)))) child.stdin.end();
    });
    child.stderr.on('data', (d) => err.push(d));
    child.on('error', reject);
    child.stdin.on('error', () => {}); // the helper may end before reading everything
    child.on('close', (code, signal) => {
      resolve({ code, signal, stdout: Buffer.concat(out), stderr: Buffer.concat(err).toString() });
    });
    child.stdin.write(input);
    if (!keepOpen && !closeWhen) child.stdin.end();
    else child.on('exit', () => child.stdin.destroy());
  });
}

const READY = '{"type":"ready","protocol":1}';

async function exchange(program, requests, options = {}) {
  const input = Buffer.concat(requests.map((r) => (Buffer.isBuffer(r) ? r : frame(r))));
  const result = await run(program, { ...options, input });
  const frames = parseFrames(result.stdout);
  assert.ok(frames.length >= 1, 'no frame at all');
  assert.equal(frames[0].headerText, READY, 'first frame is ready');
  for (const f of frames) assert.equal(f.body.length, 0, 'no frame here carries a body');
  const responses = new Map(frames.slice(1).map((f) => [f.header.id, f]));
  return { ...result, frames, responses };
}

function fixtureEnv(bus, extra = {}) {
  return { CABLEKEEP_FIXTURE_BUS: JSON.stringify(bus), ...extra };
}

describe('command line', () => {
  test('--version prints the banner whatever follows', async () => {
    for (const args of [['--version'], ['--version', 'x', '-v']]) {
      const r = await run(helper, { args });
      assert.equal(r.code, 0);
      assert.equal(r.stdout.toString(), 'cablekeep protocol=1 fixture=false\n');
      assert.equal(r.stderr, '');
    }
    const f = await run(fixture, { args: ['--version'] });
    assert.equal(f.stdout.toString(), 'cablekeep protocol=1 fixture=true\n');
  });

  test('any other argument gives status 2 and no output', async () => {
    for (const args of [['--help'], ['-v'], ['--versions'], ['x', '--version']]) {
      const r = await run(helper, { args });
      assert.equal(r.code, 2, args.join(' '));
      assert.equal(r.stdout.length, 0);
      assert.equal(r.stderr, '');
    }
  });
});

describe('frame protocol on the real helper', () => {
  test('ready first, then the answer, clean exit at end of input', async () => {
    const r = await exchange(helper, [{ id: 7, operation: 'location', handle: null, deviceId: '1', credits: null }]);
    assert.deepEqual(r.frames.map((f) => f.headerText), [READY, '{"type":"response","id":7,"result":"null"}']);
    assert.equal(r.code, 0);
    assert.equal(r.stderr, '');
  });

  test('argument checks answer codes', async () => {
    const r = await exchange(helper, [
      { id: 5, operation: 'location' },
      { id: 6, operation: 'validateIosPairing' },
      { id: 8, operation: 'repair', deviceId: 'x' },
      { id: 9, operation: 'open', handle: 1, deviceId: '020975666' },
      { id: 10, operation: 'open', handle: 0, deviceId: '20975666' },
      { id: 11, operation: 'close', handle: 4 },
      { id: 12, operation: 'read', credits: 4 },
      { id: 13, operation: 'write', handle: 9007199254740992 },
      { id: 14, operation: 'validateIosPairing', deviceId: '00008101-000A' },
    ]);
    const expected = {
      5: '{"type":"response","id":5,"error":"ACCESSORY_INVALID_SELECTION"}',
      6: '{"type":"response","id":6,"error":"USB_INVALID_DEVICE"}',
      8: '{"type":"response","id":8,"result":"null"}',
      9: '{"type":"response","id":9,"handle":1,"error":"ACCESSORY_INVALID_SELECTION"}',
      10: '{"type":"response","id":10,"handle":0,"error":"ACCESSORY_INVALID_SELECTION"}',
      11: '{"type":"response","id":11,"handle":4,"result":null}',
      12: '{"type":"response","id":12,"error":"ACCESSORY_INVALID_SELECTION"}',
      13: '{"type":"response","id":13,"handle":9007199254740992,"error":"ACCESSORY_INVALID_SELECTION"}',
      // No multiplexer here: its detailed failure leaves as the bare fallback code.
      14: '{"type":"response","id":14,"error":"ACCESSORY_IO_FAILED"}',
    };
    assert.equal(r.frames.length, 1 + Object.keys(expected).length);
    for (const [id, text] of Object.entries(expected)) assert.equal(r.responses.get(Number(id))?.headerText, text, id);
    assert.equal(r.code, 0);
  });

  test('a header of exactly 4096 bytes is read', async () => {
    const base = JSON.stringify({ id: 3, operation: 'location', deviceId: '' });
    const header = base.replace('"deviceId":""', `"deviceId":"${'7'.repeat(4096 - base.length)}"`);
    assert.equal(header.length, 4096);
    const r = await exchange(helper, [header]);
    assert.equal(r.responses.get(3)?.headerText, '{"type":"response","id":3,"result":"null"}');
    assert.equal(r.code, 0);
  });

  const fatal = [
    ['id 0 on devices', frame({ id: 0, operation: 'devices' })],
    ['id above 2^53-1', frame('{"id":9007199254740992,"operation":"location","deviceId":"1"}')],
    ['operation name case', frame({ id: 5, operation: 'Devices' })],
    ['unknown member', frame({ id: 5, operation: 'devices', extra: 1 })],
    ['repeated id', frame('{"id":5,"operation":"devices","id":6}')],
    ['credits 256', frame({ id: 5, operation: 'credit', handle: 3, credits: 256 })],
    ['trailing byte in header', frame('{"id":1,"operation":"mux"}x')],
    ['4097-byte header', frame(`{"id":1,"operation":"mux"}${' '.repeat(4097 - 26)}`)],
    ['header of length 0', frame('', undefined, { headerLength: 0 })],
    ['wrong magic', frame({ id: 1, operation: 'mux' }, undefined, { magic: 'USBX' })],
    ['version 2', frame({ id: 1, operation: 'mux' }, undefined, { version: 2 })],
    ['read with a 1-byte body', frame({ id: 1, operation: 'read', handle: 1, credits: 4 }, Buffer.from('x'))],
    ['write with a 65537-byte body', frame({ id: 1, operation: 'write', handle: 1 }, Buffer.alloc(65537))],
    ['end of input inside a frame', frame({ id: 1, operation: 'mux' }).subarray(0, 20)],
    ['credit without a reading session', frame({ id: 0, operation: 'credit', handle: 3, credits: 1 })],
  ];
  for (const [name, bytes] of fatal) {
    test(`${name}: only the ready frame, status 1`, async () => {
      const r = await exchange(helper, [bytes]);
      assert.equal(r.frames.length, 1);
      assert.equal(r.code, 1);
    });
  }

  test('requests before a bad frame are still answered', async () => {
    const r = await exchange(helper, [{ id: 4, operation: 'location', deviceId: '1' }, frame({ id: 0, operation: 'mux' })]);
    assert.equal(r.responses.get(4)?.headerText, '{"type":"response","id":4,"result":"null"}');
    assert.equal(r.code, 1);
  });

  for (const shutdownId of [99, 0]) {
    test(`shutdown (id ${shutdownId}) ends the helper without an answer; earlier answers still go out`, async () => {
      const r = await exchange(
        helper,
        [
          { id: 7, operation: 'location', deviceId: '1' },
          { id: shutdownId, operation: 'shutdown' },
          { id: 8, operation: 'location', deviceId: '1' },
        ],
        { keepOpen: true },
      );
      assert.deepEqual(r.frames.map((f) => f.headerText), [READY, '{"type":"response","id":7,"result":"null"}']);
      assert.equal(r.code, 0);
    });
  }

  // Either the input channel overflows (more than 512 requests waiting) or
  // the unread output stalls the loop until the watchdog fires; both must end
  // the helper, and neither may look like success.
  test('a flood of requests nobody reads the answers to ends the helper with status 1', async () => {
    const one = frame({ id: 1, operation: 'location', deviceId: '1' });
    const input = Buffer.concat(Array.from({ length: 4000 }, (_, i) => frame({ id: i + 1, operation: 'location', deviceId: '1' })));
    assert.ok(input.length > 4000 * (one.length - 2));
    const result = await new Promise((resolve, reject) => {
      const child = spawn(helper, [], { stdio: ['pipe', 'pipe', 'pipe'] });
      child.on('error', reject);
      child.stdin.on('error', () => {});
      child.stdout.pause(); // nobody reads: the pipe, then every queue behind it fills
      child.stdin.write(input);
      child.on('exit', (code) => {
        child.stdout.resume();
        child.stdin.destroy();
        resolve(code);
      });
    });
    assert.equal(result, 1);
  });

  test('a 65536-byte write body is read whole and answered', async () => {
    const r = await exchange(helper, [
      frame({ id: 1, operation: 'write' }, Buffer.alloc(65536, 0x41)),
      { id: 2, operation: 'location', deviceId: '1' },
    ]);
    assert.equal(r.responses.get(1)?.headerText, '{"type":"response","id":1,"error":"ACCESSORY_INVALID_SELECTION"}');
    assert.equal(r.responses.get(2)?.headerText, '{"type":"response","id":2,"result":"null"}');
    assert.equal(r.code, 0);
  });

  test('alternative header shapes are accepted', async () => {
    const r = await exchange(helper, ['[4,"location",null,"1",null]', '{"id":5,"operation":{"location":null},"deviceId":"2"}']);
    assert.equal(r.responses.get(4)?.headerText, '{"type":"response","id":4,"result":"null"}');
    assert.equal(r.responses.get(5)?.headerText, '{"type":"response","id":5,"result":"null"}');
  });

  test('empty inventories on a machine without USB devices', async () => {
    const r = await exchange(helper, [
      { id: 1, operation: 'candidates' },
      { id: 2, operation: 'accessories' },
      { id: 3, operation: 'devices' },
      { id: 4, operation: 'mux' },
    ]);
    assert.equal(r.responses.get(1)?.headerText, '{"type":"response","id":1,"result":"{\\"devices\\":[],\\"errors\\":[]}"}');
    assert.equal(r.responses.get(2)?.headerText, '{"type":"response","id":2,"result":"{\\"devices\\":[]}"}');
    assert.equal(r.responses.get(3)?.headerText, '{"type":"response","id":3,"result":"{\\"devices\\":[],\\"errors\\":[]}"}');
    const mux = JSON.parse(r.responses.get(4).header.result);
    assert.deepEqual(Object.keys(mux), ['devices', 'errors']);
    assert.deepEqual(mux.devices, []);
    assert.equal(mux.errors.length, 1);
    assert.deepEqual(Object.keys(mux.errors[0]), ['message', 'platform']);
    assert.equal(mux.errors[0].platform, 'ios');
    assert.equal(r.code, 0);
  });
});

const accessoryInterface = { number: 0, alternate: 0, class: 255, subclass: 255, protocol: 0, endpoints: [[0x81, 2], [0x01, 2]] };
const accessoryDevice = { bus: 20, ports: [1, 3], address: 6, vid: 0x18d1, pid: 0x2d01, configs: [[accessoryInterface]] };

describe('inventory on the simulated bus', () => {
  test('candidates and accessories of an accessory-mode device', async () => {
    const r = await exchange(fixture, [{ id: 1, operation: 'candidates' }, { id: 2, operation: 'accessories' }], {
      env: fixtureEnv({ devices: [accessoryDevice] }),
    });
    assert.equal(
      r.responses.get(1).header.result,
      '{"devices":[{"aoaVerified":true,"deviceId":"aoa:20:1.3","name":"USB Accessory 18d1:2d01","platform":"usb",' +
        '"state":"accessory","transport":"aoa"}],"errors":[]}',
    );
    const inventory = JSON.parse(r.responses.get(2).header.result);
    assert.equal(inventory.devices.length, 1);
    const [dev] = inventory.devices;
    assert.deepEqual(Object.keys(dev), ['address', 'bus', 'deviceId', 'interfaces', 'pid', 'vid']);
    assert.equal(dev.deviceId, '20975666');
    assert.deepEqual(Object.keys(dev.interfaces[0]), ['alternate', 'bulk_in', 'bulk_out', 'class', 'number', 'protocol', 'subclass']);
    assert.deepEqual(dev.interfaces[0], { alternate: 0, bulk_in: [129], bulk_out: [1], class: 255, number: 0, protocol: 0, subclass: 255 });
    assert.equal(r.code, 0);
  });

  test('hubs, audio-only phones, other accessory modes and deep devices are never listed', async () => {
    const phone = (ports, extra = {}) => ({ bus: 1, ports, vid: 0x04e8, pid: 0x6860, ...extra });
    const bus = {
      devices: [
        phone([1], { class: 9, configs: [[{ class: 9 }]] }),
        phone([2], { configs: [[{ number: 0, class: 1 }, { number: 1, class: 3 }]] }),
        ...[0x2d02, 0x2d03, 0x2d04, 0x2d05].map((pid, i) => ({ bus: 2, ports: [i + 1], vid: 0x18d1, pid, configs: [[accessoryInterface]] })),
        phone([1, 1, 1, 1, 1, 1, 1, 1], { configs: [[accessoryInterface]] }),
        phone([4], { configs: [[]] }),
      ],
    };
    const r = await exchange(fixture, [{ id: 1, operation: 'candidates' }, { id: 2, operation: 'accessories' }], { env: fixtureEnv(bus) });
    const listed = JSON.parse(r.responses.get(1).header.result);
    assert.deepEqual(listed.devices.map((d) => [d.deviceId, d.state, d.aoaVerified]), [['aoa:1:4', 'candidate', false]]);
    const inventory = JSON.parse(r.responses.get(2).header.result);
    assert.deepEqual(inventory.devices.map((d) => d.deviceId), [String(((1 * 256 + 4) * 16) + 1)]);
  });

  const named = { devices: [accessoryDevice] };
  const registryCases = [
    ['names', 'Acme Phone X'],
    ['slow', 'USB Accessory 18d1:2d01'],
    ['flood', 'USB Accessory 18d1:2d01'],
  ];
  for (const [mode, name] of registryCases) {
    test(`devices with a registry tool that answers "${mode}"`, async () => {
      // Input stays open until the answer is out: the end of input would
      // otherwise cut the slow registry run short.
      const r = await exchange(fixture, [{ id: 1, operation: 'devices' }], {
        env: fixtureEnv(named, { CABLEKEEP_FIXTURE_REGISTRY_TOOL: registryTool, REGISTRY_FAKE_MODE: mode }),
        closeWhen: (frames) => frames.some((f) => f.header.id === 1),
      });
      const listing = JSON.parse(r.responses.get(1).header.result);
      assert.deepEqual(listing.errors, []);
      assert.deepEqual(listing.devices.map((d) => d.name), [name]);
    });
  }

  test('a busy device list: candidates fails, devices reports it as data, accessories fails', async () => {
    const r = await exchange(
      fixture,
      [{ id: 1, operation: 'candidates' }, { id: 2, operation: 'devices' }, { id: 3, operation: 'accessories' }],
      { env: fixtureEnv({ listError: 'Busy', devices: [accessoryDevice] }) },
    );
    assert.equal(r.responses.get(1).headerText, '{"type":"response","id":1,"error":"ACCESSORY_IO_FAILED"}');
    assert.equal(
      r.responses.get(2).header.result,
      '{"devices":[],"errors":[{"message":"AOA_ENUMERATION_FAILED: Resource busy","platform":"android"}]}',
    );
    assert.equal(r.responses.get(3).headerText, '{"type":"response","id":3,"error":"ACCESSORY_BUSY"}');
    assert.equal(r.code, 0);
  });

  test('a listing job that dies', async () => {
    const r = await exchange(
      fixture,
      [{ id: 1, operation: 'candidates' }, { id: 2, operation: 'devices' }, { id: 3, operation: 'accessories' }],
      { env: fixtureEnv({ listThrows: true }) },
    );
    assert.equal(r.responses.get(1).header.error, 'AOA_ENUMERATION_FAILED');
    assert.equal(r.responses.get(2).header.error, 'ACCESSORY_IO_FAILED');
    assert.equal(r.responses.get(3).header.error, 'ACCESSORY_TASK_FAILED');
  });

  test('with 128 requests running, the next one is refused while close gets through', async () => {
    const requests = [];
    for (let id = 1; id <= 128; id++) requests.push({ id, operation: 'devices' });
    requests.push({ id: 129, operation: 'candidates' });
    requests.push({ id: 130, operation: 'close', handle: 5 });
    const r = await exchange(fixture, requests, {
      env: fixtureEnv(named, { CABLEKEEP_FIXTURE_REGISTRY_TOOL: registryTool, REGISTRY_FAKE_MODE: 'slow' }),
    });
    assert.equal(r.responses.get(129)?.headerText, '{"type":"response","id":129,"error":"ACCESSORY_HOST_BUSY"}');
    assert.equal(r.responses.get(130)?.headerText, '{"type":"response","id":130,"handle":5,"result":null}');
  });
});
