// Black-box checks of the USB helper: the real program on this machine (no
// USB devices, no registry tool) and its fixture build, whose simulated bus
// is described by CABLEKEEP_FIXTURE_BUS. Frames are built and parsed here
// from the wire layout: "USBH", version, JSON header length and body length
// as big-endian 32-bit numbers, then the JSON header and the body.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchDaemon, runWithInput, stopDaemon, trackLaunched } from './lib/daemon.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binDir = process.env.BACKEND_BIN_DIR ?? path.join(here, '../../build/bin');
const toolsDir = process.env.BACKEND_TOOLS_DIR ?? path.join(here, '../../build/tests/tools');
const helper = path.join(binDir, 'cablekeep');
const fixture = path.join(toolsDir, 'cablekeep_fixture');
const registryTool = path.join(here, '../fakes/registry_tool.sh');

const launched = trackLaunched();
// The helper sees only PATH and what a test sets, never this runner's
// environment: its fixture switches are environment variables.
const helperOptions = (args, env) => ({ args, env: { PATH: process.env.PATH, ...env }, inheritEnv: false, binary: true, launched });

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
async function run(program, { args = [], input = Buffer.alloc(0), env = {}, keepOpen = false, closeWhen = null } = {}) {
  const options = helperOptions(args, env);
  let result;
  if (!keepOpen && !closeWhen) {
    result = await runWithInput(program, input, options);
  } else {
    const proc = launchDaemon(program, options);
    if (closeWhen) {
      proc.child.stdout.on('data', () => {
        if (closeWhen(completeFrames(proc.stdout))) proc.child.stdin.end();
      });
    }
    proc.child.on('exit', () => proc.child.stdin.destroy());
    proc.child.stdin.write(input);
    result = { ...(await proc.closed), stdout: proc.stdout, stderr: proc.stderr };
  }
  if (result.error) throw result.error;
  return result;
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
    const proc = launchDaemon(helper, { binary: true, launched });
    proc.child.stdout.pause(); // nobody reads: the pipe, then every queue behind it fills
    proc.child.stdin.write(input);
    const exit = await proc.exited;
    proc.child.stdout.resume();
    proc.child.stdin.destroy();
    if (exit.error) throw exit.error;
    assert.equal(exit.code, 1);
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

// ---------------------------------------------------------------------------
// Accessory sessions on a simulated phone. A live exchange: requests go in
// one at a time while the helper's frames are watched as they arrive.

const phoneInterface = { number: 0, alternate: 0, class: 255, subclass: 0x42, protocol: 1, endpoints: [[0x81, 2], [0x02, 2]] };
const phoneP = (phone = {}) => ({
  bus: 20, ports: [1, 3], address: 5, vid: 0x18d1, pid: 0x4ee7, configs: [[phoneInterface]],
  phone: { protocol: 2, returnAfterLists: 2, ...phone },
});
const accessoryA = (phone = {}) => ({ ...accessoryDevice, phone });
const TARGET = '20975666';
const MAX_TOPOLOGY = '340282366920938463463374607431768211455';

class LiveHelper {
  constructor(program, { bus = null, env = {} } = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cablekeep-'));
    process.on('exit', () => fs.rmSync(this.dir, { recursive: true, force: true }));
    this.logPath = path.join(this.dir, 'calls.jsonl');
    const busEnv = bus ? { CABLEKEEP_FIXTURE_BUS: JSON.stringify(bus), CABLEKEEP_FIXTURE_LOG: this.logPath } : {};
    this.proc = launchDaemon(program, helperOptions([], { ...busEnv, ...env }));
    this.child = this.proc.child;
    this.buffer = Buffer.alloc(0);
    this.frames = [];
    this.listeners = new Set();
    this.child.stdout.on('data', (d) => {
      this.buffer = Buffer.concat([this.buffer, d]);
      while (this.buffer.length >= 16) {
        const size = 16 + this.buffer.readUInt32BE(8) + this.buffer.readUInt32BE(12);
        if (this.buffer.length < size) break;
        const [f] = parseFrames(this.buffer.subarray(0, size));
        f.at = Date.now();
        this.buffer = this.buffer.subarray(size);
        this.frames.push(f);
        for (const l of this.listeners) l();
      }
    });
    this.exit = this.proc.closed.then(({ code }) => ({ code, at: Date.now() }));
    this.exit.then(() => { for (const l of this.listeners) l(); });
  }

  send(header, body = Buffer.alloc(0)) {
    this.child.stdin.write(frame(header, body));
  }

  // The first frame from `from` on that matches; a hang guard, not a speed check.
  waitFor(pred, { from = 0, guardMs = 20000 } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.frames.slice(from).find(pred);
        if (found) {
          this.listeners.delete(check);
          clearTimeout(timer);
          resolve(found);
        }
      };
      const timer = setTimeout(() => {
        this.listeners.delete(check);
        reject(new Error('frame never came'));
      }, guardMs);
      this.listeners.add(check);
      check();
    });
  }

  async request(header, body) {
    const from = this.frames.length;
    this.send(header, body);
    return this.waitFor((f) => f.header.type === 'response' && f.header.id === header.id, { from });
  }

  // Everything that arrives in the next `ms` milliseconds.
  async during(ms) {
    const from = this.frames.length;
    await new Promise((r) => setTimeout(r, ms));
    return this.frames.slice(from);
  }

  log() {
    if (!fs.existsSync(this.logPath)) return [];
    return fs.readFileSync(this.logPath, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  }

  // Ends input, the stop order; resolves once every frame is in.
  async finish() {
    await stopDaemon(this.proc, { checkCode: false });
    return this.exit;
  }
}

const open = (id, handle, deviceId = TARGET) => ({ id, operation: 'open', handle, deviceId, credits: null });
const read = (id, handle, credits = 4) => ({ id, operation: 'read', handle, credits });
const write = (id, handle) => ({ id, operation: 'write', handle });
const close = (id, handle) => ({ id, operation: 'close', handle });
const credit = (handle, credits = 1) => ({ id: 0, operation: 'credit', handle, deviceId: null, credits });
const isData = (handle) => (f) => f.header.type === 'data' && f.header.handle === handle;
const diagnosticOf = (f) => JSON.parse(f.header.diagnostic);
const b64 = (s) => Buffer.from(s).toString('base64');

describe('accessory sessions on the simulated bus', () => {
  test('open switches a phone into accessory mode and claims it', async () => {
    const h = new LiveHelper(fixture, { bus: { devices: [phoneP()] } });
    const r = await h.request(open(2, 1));
    assert.match(r.headerText, /^\{"type":"response","id":2,"handle":1,"result":null,"diagnostic":"/);
    const d = diagnosticOf(r);
    assert.deepEqual(d.activation, { alreadyAccessory: false, completed: true, protocolVersion: 2 });
    assert.equal(d.failure, null);
    assert.equal(d.stage, 'claim');
    assert.deepEqual(d.snapshots.map((s) => s.deviceId), [TARGET, TARGET]);
    assert.equal(d.reenumeration.attempts, 3);
    assert.equal(d.reenumeration.changes, 2);
    assert.deepEqual(d.reenumeration.events.map((e) => e.reason), ['target_absent', 'accessory_detected']);
    const hex = (s) => Buffer.from(s + '\0').toString('hex');
    const controls = h.log().filter((l) => l.op !== 'open' && l.op !== 'close');
    assert.deepEqual(controls, [
      { op: 'control', requestType: 0xc0, request: 51, value: 0, index: 0, length: 2, data: '' },
      ...['Zolt', 'VoreZadAduze', 'Remote debug USB transport', '1', '', 'ZavoviRIV'].map((s, index) => ({
        op: 'control', requestType: 0x40, request: 52, value: 0, index, length: s.length + 1, data: hex(s),
      })),
      { op: 'control', requestType: 0x40, request: 53, value: 0, index: 0, length: 0, data: '' },
      { op: 'claim', interface: 0 },
    ]);
    assert.equal((await h.finish()).code, 0);
  });

  test('reads under credits: four frames, then one per credit, then idle frames', async () => {
    const chunks = ['one', 'two', 'three', 'four', 'five', 'six'];
    const h = new LiveHelper(fixture, { bus: { devices: [accessoryA({ inbound: chunks.map(b64) })] } });
    const opened = await h.request(open(2, 1));
    assert.equal(opened.header.result, null);
    assert.deepEqual(diagnosticOf(opened).activation, { alreadyAccessory: true, completed: false, protocolVersion: null });
    assert.deepEqual(h.log().filter((l) => l.op === 'control'), []);

    const from = h.frames.length;
    assert.equal((await h.request(read(3, 1))).headerText, '{"type":"response","id":3,"handle":1,"result":null}');
    await h.waitFor((f, i) => h.frames.slice(from).filter(isData(1)).length >= 4, { from });
    const quiet = await h.during(1500);
    assert.deepEqual(quiet, [], 'nothing while four frames are outstanding, not even idle');
    const data = h.frames.slice(from).filter(isData(1));
    assert.deepEqual(data.map((f) => f.headerText), Array(4).fill('{"type":"data","handle":1}'));
    assert.deepEqual(data.map((f) => f.body.toString()), chunks.slice(0, 4));

    h.send(credit(1));
    const after = await h.during(700);
    assert.deepEqual(after.map((f) => [f.header.type, f.body.toString()]), [['data', 'five']]);

    h.send(credit(1));
    h.send(credit(1)); // a permit is free once the last chunk is out
    const idle = await h.during(1300);
    assert.equal(idle[0].body.toString(), 'six');
    const idles = idle.slice(1);
    assert.ok(idles.length >= 1 && idles.length <= 3, `idle frames: ${idles.length}`);
    for (const f of idles) assert.equal(f.headerText, '{"type":"idle","handle":1}');
    assert.equal((await h.finish()).code, 0);
  });

  test('session requests and their refusals', async () => {
    const big = Buffer.alloc(65536);
    for (let i = 0; i < big.length; i++) big[i] = (i * 7) & 0xff;
    const bus = { devices: [accessoryA({ outbound: [{ accept: 65536 }, { accept: 1, failure: 'Timeout' }] })] };
    const h = new LiveHelper(fixture, { bus });
    assert.equal((await h.request(open(2, 1))).header.result, null);
    const error = async (header, body) => (await h.request(header, body)).header.error ?? 'null';
    for (const credits of [3, 5, null]) assert.equal(await error(read(10 + (credits ?? 0), 1, credits)), 'ACCESSORY_INVALID_FRAGMENT');
    assert.equal(await error(read(20, 1)), 'null');
    assert.equal(await error(read(21, 1)), 'ACCESSORY_BUSY');
    assert.equal(await error(write(22, 1)), 'ACCESSORY_INVALID_FRAGMENT');
    assert.equal(await error(write(23, 1), big), 'null');
    const out = Buffer.concat(h.log().filter((l) => l.op === 'bulkOut').map((l) => Buffer.from(l.data, 'base64')));
    assert.ok(out.equals(big));
    // The next write sleeps in a transfer that times out after one byte; the
    // other one, whichever task runs second, finds the session busy.
    const both = await Promise.all([h.request(write(24, 1), Buffer.from('ab')), h.request(write(25, 1), Buffer.from('cd'))]);
    assert.deepEqual(both.map((r) => r.header.error ?? 'null').sort(), ['ACCESSORY_BUSY', 'null']);
    assert.equal(await error(read(26, 7)), 'ACCESSORY_STOPPED');
    assert.equal(await error(write(27, 7), Buffer.from('x')), 'ACCESSORY_STOPPED');
    assert.equal(await error(close(28, 7)), 'null');
    assert.equal(await error(open(29, 1)), 'ACCESSORY_INVALID_SELECTION');
    // A handle whose activation failed: its stream ends at once, and stays ended.
    assert.equal(await error(open(30, 2, MAX_TOPOLOGY)), 'ACCESSORY_TARGET_NOT_FOUND');
    const from = h.frames.length;
    assert.equal(await error(read(31, 2)), 'null');
    const ended = await h.waitFor((f) => f.header.type === 'readError', { from });
    assert.equal(ended.headerText, '{"type":"readError","handle":2,"error":"ACCESSORY_NOT_OPEN"}');
    assert.equal(await error(read(32, 2)), 'ACCESSORY_BUSY');
    // Fill the table: 32 sessions, then one more is refused.
    for (let handle = 3; handle <= 32; handle++) h.send(open(100 + handle, handle, MAX_TOPOLOGY));
    await h.waitFor((f) => f.header.id === 132);
    assert.equal(await error(open(200, 33, MAX_TOPOLOGY)), 'ACCESSORY_INVALID_SELECTION');
    assert.equal((await h.finish()).code, 0);
  });

  const refusedCredits = [
    ['credits 2', (h) => h.send(credit(1, 2))],
    ['a handle never opened', (h) => h.send(credit(9))],
    ['nothing outstanding', (h) => h.send(credit(1))],
    ['a session without a stream', (h) => h.send(credit(2))],
  ];
  for (const [name, send] of refusedCredits) {
    test(`a refused credit (${name}) ends the helper with status 1`, async () => {
      const h = new LiveHelper(fixture, { bus: { devices: [accessoryA()] } });
      assert.equal((await h.request(open(2, 1))).header.result, null);
      assert.equal((await h.request(open(3, 2))).header.result, null);
      assert.equal((await h.request(read(4, 1))).header.result, null);
      const from = h.frames.length;
      send(h);
      h.send({ id: 5, operation: 'location', deviceId: '1' });
      const { code } = await h.exit;
      assert.equal(code, 1);
      assert.equal(h.frames.slice(from).filter((f) => f.header.type === 'response').length, 0);
      await h.finish();
    });
  }

  test('a phone that goes away, and stalled endpoints', async () => {
    const gone = new LiveHelper(fixture, { bus: { devices: [accessoryA({ inbound: [b64('AAAA')], inboundFailure: 'NoDevice' })] } });
    await gone.request(open(2, 1));
    const from = gone.frames.length;
    await gone.request(read(3, 1));
    const end = await gone.waitFor((f) => f.header.type === 'readError', { from });
    const stream = gone.frames.slice(from).filter((f) => f.header.type !== 'response');
    assert.deepEqual(stream.map((f) => f.headerText), ['{"type":"data","handle":1}', end.headerText]);
    assert.equal(stream[0].body.toString(), 'AAAA');
    assert.equal(end.headerText, '{"type":"readError","handle":1,"error":"ACCESSORY_DISCONNECTED"}');
    assert.equal((await gone.request(write(4, 1), Buffer.from('x'))).header.error, 'ACCESSORY_DISCONNECTED');
    assert.equal((await gone.request(close(5, 1))).headerText, '{"type":"response","id":5,"handle":1,"result":null}');
    assert.equal((await gone.finish()).code, 0);

    const stall = new LiveHelper(fixture, { bus: { devices: [accessoryA({ inboundFailure: 'Pipe' })] } });
    await stall.request(open(2, 1));
    await stall.request(read(3, 1));
    const stalled = await stall.waitFor((f) => f.header.type === 'readError');
    assert.equal(stalled.header.error, 'ACCESSORY_STALL');
    await stall.finish();

    const outStall = new LiveHelper(fixture, { bus: { devices: [accessoryA({ inbound: [b64('BBB')], outboundFailure: 'Pipe' })] } });
    await outStall.request(open(2, 1));
    assert.equal((await outStall.request(write(3, 1), Buffer.from('x'))).header.error, 'ACCESSORY_STALL');
    assert.equal((await outStall.request(read(4, 1))).header.result, null);
    assert.equal((await outStall.waitFor(isData(1))).body.toString(), 'BBB');
    await outStall.finish();
  });

  test('activation failures', async () => {
    const cases = [
      [{ protocol: 3 }, 'ACCESSORY_PROTOCOL_UNSUPPORTED', 3],
      [{ protocolLength: 1 }, 'ACCESSORY_PROTOCOL_INVALID', null],
    ];
    for (const [phone, code, version] of cases) {
      const h = new LiveHelper(fixture, { bus: { devices: [phoneP(phone)] } });
      const r = await h.request(open(2, 1));
      assert.equal(r.header.error, code);
      const d = diagnosticOf(r);
      assert.equal(d.activation.protocolVersion, version);
      assert.equal(d.activation.completed, false);
      assert.deepEqual(h.log().filter((l) => l.op === 'control').map((l) => l.request), [51]);
      await h.finish();
    }

    const h = new LiveHelper(fixture, { bus: { devices: [phoneP()] } });
    const missing = await h.request(open(2, 1, MAX_TOPOLOGY));
    assert.equal(missing.header.error, 'ACCESSORY_TARGET_NOT_FOUND');
    assert.equal(diagnosticOf(missing).stage, 'enumerate');
    for (const [id, bad] of [[3, '020975666'], [4, '+20975666'], [5, '1'.repeat(40)]]) {
      assert.equal((await h.request(open(id, 10 + id, bad))).headerText, `{"type":"response","id":${id},"handle":${10 + id},"error":"ACCESSORY_INVALID_SELECTION"}`);
    }
    const from = h.frames.length;
    assert.equal((await h.request(read(6, 1))).header.result, null);
    assert.equal((await h.waitFor((f) => f.header.type === 'readError', { from })).header.error, 'ACCESSORY_NOT_OPEN');
    await h.finish();
  });

  test('a phone that comes back at another port times the activation out', async () => {
    const h = new LiveHelper(fixture, { bus: { devices: [phoneP({ returnPorts: [1, 4] })] } });
    const started = Date.now();
    const r = await h.request(open(2, 1));
    // The whole wait is spent before giving up.
    assert.ok(Date.now() - started >= 10000);
    assert.equal(r.header.error, 'ACCESSORY_ACTIVATION_TIMEOUT');
    const re = diagnosticOf(r).reenumeration;
    assert.ok(re.events.length >= 1 && re.events.length <= 6);
    assert.equal(re.changes, re.events.length + re.droppedChanges);
    await h.finish();
  });

  test('the ticker reports running activations only', async () => {
    const h = new LiveHelper(fixture, { bus: { devices: [phoneP({ returnAfterLists: 50 }), { ...accessoryA(), bus: 21 }] } });
    assert.equal((await h.request(open(1, 2, String((((21 * 256 + 1) * 256 + 3) * 16) + 2)))).header.result, null);
    const from = h.frames.length;
    const r = await h.request(open(2, 1));
    assert.equal(r.header.result, null);
    const ticks = h.frames.slice(from).filter((f) => f.header.type === 'diagnostic');
    assert.ok(ticks.length >= 1 && ticks.length <= 4, `diagnostic frames: ${ticks.length}`);
    for (const f of ticks) {
      assert.match(f.headerText, /^\{"type":"diagnostic","handle":1,"diagnostic":"/);
      const d = diagnosticOf(f);
      // The activation is still running at every tick, but a slow machine can tick after the phone came back,
      // while its interface is being claimed.
      assert.ok(['reenumerate', 'claim'].includes(d.stage), `stage ${d.stage}`);
      assert.equal(d.activation.completed, true);
    }
    assert.equal(h.frames.filter((f) => f.header.type === 'diagnostic' && f.header.handle !== 1).length, 0);
    const after = await h.during(1200);
    assert.equal(after.filter((f) => f.header.type === 'diagnostic').length, 0);
    await h.finish();
  });

  for (const ending of ['end of input', 'shutdown']) {
    test(`the ${ending} closes open sessions`, async () => {
      const finish = async (h) => {
        if (ending === 'shutdown') h.send({ id: 99, operation: 'shutdown' });
        return h.finish();
      };
      const h = new LiveHelper(fixture, { bus: { devices: [accessoryA()] } });
      await h.request(open(2, 1));
      await h.request(read(3, 1));
      assert.equal((await finish(h)).code, 0);
      const ops = h.log().map((l) => JSON.stringify(l));
      assert.deepEqual(ops.slice(-2), ['{"op":"release","interface":0}', '{"op":"close"}']);

      const slow = new LiveHelper(fixture, { bus: { devices: [accessoryA({ releaseDelayMs: 2500 })] } });
      await slow.request(open(2, 1));
      assert.equal((await finish(slow)).code, 1);
    });
  }

  test('the real helper finds no phone to open here', async () => {
    const h = new LiveHelper(helper);
    const r = await h.request(open(2, 1));
    assert.equal(r.header.error, 'ACCESSORY_TARGET_NOT_FOUND');
    assert.equal(diagnosticOf(r).stage, 'enumerate');
    assert.equal((await h.finish()).code, 0);
  });
});
