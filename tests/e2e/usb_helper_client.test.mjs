// Black-box checks of siteward's USB helper client through `usb_helper_host`
// (the daemon's own client driven by JSON lines): the start, its checks and
// the environment the helper gets; failures of a running helper; deadlines;
// handles over the fixture helper's simulated accessory; the shutdown.
// Helpers are fake Node helpers (tests/fakes/fake_usb_helper.mjs) started
// through generated `#!node` launchers, or the fixture build of cablekeep
// behind a small wrapper script that sets its bus.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { launchDaemon, stopDaemon, trackLaunched } from './lib/daemon.mjs';
import { GENEROUS_MS, delay as sleep, running as alive } from './lib/wait.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const toolsDir = process.env.BACKEND_TOOLS_DIR ?? path.join(here, '../../build/tests/tools');
const hostBin = path.join(toolsDir, 'usb_helper_host');
const fixture = path.join(toolsDir, 'cablekeep_fixture');
const fakeHelper = path.join(here, '../fakes/fake_usb_helper.mjs');

const launched = trackLaunched();
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'usb-helper-client-'));
after(() => {
  fs.rmSync(dir, { recursive: true, force: true });
});

let counter = 0;
const fresh = (name) => path.join(dir, `${name}-${++counter}`);

// A launcher for the fake with `config`; the fake's files go next to it.
function writeFakeHelper(config = {}) {
  const file = fresh('fake');
  const text = `#!${process.execPath}\nglobalThis.fakeUsbHelperConfig = ${JSON.stringify(config)};\nimport(${JSON.stringify(pathToFileURL(fakeHelper).href)});\n`;
  fs.writeFileSync(file, text, { mode: 0o755 });
  return file;
}

// The fixture helper with a simulated bus and its call log.
function writeFixtureHelper(bus) {
  const file = fresh('fixture');
  const log = `${file}.log`;
  fs.writeFileSync(file, `#!/bin/sh\nexport CABLEKEEP_FIXTURE_BUS='${JSON.stringify(bus)}'\nexport CABLEKEEP_FIXTURE_LOG='${log}'\nexec '${fixture}'\n`, { mode: 0o755 });
  return { file, log };
}

// Polls `pred` until it holds; a hang guard, not a speed check.
async function eventually(pred, guardMs = 10000) {
  const until = Date.now() + guardMs;
  while (Date.now() < until) {
    if (pred()) return true;
    await sleep(25);
  }
  return pred();
}

class HelperHost {
  // The helper's ready frame is waited for far longer than in the daemon
  // (a Node fake starts slowly on a busy machine) unless `readyMs` is given;
  // `exitGraceMs` replaces the 2 s a helper gets to end before it is killed.
  constructor(helperPath, { env, readyMs = 120000, exitGraceMs } = {}) {
    const args = helperPath === undefined ? [] : ['--helper-path', helperPath];
    args.push('--ready-ms', String(readyMs));
    if (exitGraceMs !== undefined) args.push('--exit-grace-ms', String(exitGraceMs));
    const options = { args, launched };
    if (env) Object.assign(options, { env, inheritEnv: false });
    this.proc = launchDaemon(hostBin, options);
    this.waiting = new Map();
    this.tag = 0;
    let seen = 0;
    this.proc.child.stdout.on('data', () => {
      const lines = this.proc.stdout.split('\n');
      for (; seen < lines.length - 1; seen++) {
        const line = JSON.parse(lines[seen]);
        this.waiting.get(line.tag)?.(line);
        this.waiting.delete(line.tag);
      }
    });
  }

  // Sends one command; resolves with its answer line.
  send(command) {
    const tag = ++this.tag;
    const answered = new Promise((resolve) => this.waiting.set(tag, resolve));
    this.proc.child.stdin.write(JSON.stringify({ tag, ...command }) + '\n');
    return answered;
  }

  async ok(command) {
    const line = await this.send(command);
    assert.ok('ok' in line, `${JSON.stringify(command)} failed: ${line.err}`);
    return line.ok;
  }

  async err(command) {
    const line = await this.send(command);
    assert.ok('err' in line, `${JSON.stringify(command)} answered ${JSON.stringify(line.ok)}`);
    return line.err;
  }

  request(operation, fields = {}) {
    return { cmd: 'request', operation, handle: null, deviceId: null, credits: null, body: null, ...fields };
  }

  close() {
    return stopDaemon(this.proc);
  }
}

const logOf = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);

describe('start', () => {
  test('helper paths that are not an absolute regular file', async () => {
    fs.writeFileSync(path.join(dir, 'helper'), '');
    for (const helperPath of ['helper', dir, path.join(dir, 'missing'), undefined]) {
      const host = new HelperHost(helperPath);
      assert.equal(await host.err({ cmd: 'ensure' }), 'USB_HELPER_BUILD_MISSING', String(helperPath));
      await host.close();
    }
    // Three attempts in the window, failed ones included, then the limit.
    const host = new HelperHost(path.join(dir, 'missing'));
    for (let i = 0; i < 3; i++) assert.equal(await host.err({ cmd: 'ensure' }), 'USB_HELPER_BUILD_MISSING');
    assert.equal(await host.err({ cmd: 'ensure' }), 'USB_HELPER_RESTART_LIMIT');
    await host.close();
  });

  test('first frames that are no valid ready frame', async () => {
    const cases = [
      [{ silent: true, grandchild: true }, 'USB_HELPER_TIMEOUT'],
      [{ readyProtocol: 2 }, 'USB_HELPER_PROTOCOL_FAILED'],
      [{ closeAtStart: true }, 'USB_HELPER_EXITED'],
    ];
    for (const [config, code] of cases) {
      const pidFile = fresh('grandchild');
      if (config.grandchild) config.grandchild = pidFile;
      const dump = fresh('dump');
      const host = new HelperHost(writeFakeHelper({ ...config, dump }),
        code === 'USB_HELPER_TIMEOUT' ? { readyMs: 5000 } : {});
      const started = Date.now();
      assert.equal(await host.err({ cmd: 'ensure' }), code, JSON.stringify(config));
      if (code === 'USB_HELPER_TIMEOUT') assert.ok(Date.now() - started >= 4500);
      const state = await host.ok({ cmd: 'state' });
      assert.equal(state.current, false);
      const { pid } = JSON.parse(fs.readFileSync(dump, 'utf8'));
      assert.ok(await eventually(() => !alive(pid)), 'the helper is gone');
      if (config.grandchild) {
        const grandchild = Number(fs.readFileSync(pidFile, 'utf8'));
        assert.ok(await eventually(() => !alive(grandchild)), 'its grandchild is gone');
      }
      await host.close();
    }
  });

  test('a first frame with a header length of 0 ends the start with USB_HELPER_EXITED', async () => {
    const file = fresh('zero');
    fs.writeFileSync(file, `#!${process.execPath}\nconst p = Buffer.alloc(16); p.write('USBH'); p.writeUInt32BE(1, 4); process.stdout.write(p); setInterval(() => {}, 1 << 30);\n`, { mode: 0o755 });
    const host = new HelperHost(file);
    assert.equal(await host.err({ cmd: 'ensure' }), 'USB_HELPER_EXITED');
    assert.equal((await host.ok({ cmd: 'state' })).current, false);
    await host.close();
  });

  test('the helper gets only the listed variables and leads its own group', async () => {
    const dump = fresh('dump');
    const env = {
      SITEWARD_HOST_TOKEN: 'a'.repeat(40), CREWLINK_TOKEN: 'b'.repeat(40), NODE_OPTIONS: '--inspect', FOO: 'bar',
      LANG: 'C', HOME: os.homedir(), PATH: process.env.PATH,
    };
    const host = new HelperHost(writeFakeHelper({ dump }), { env });
    const { pid } = await host.ok({ cmd: 'ensure' });
    const seen = JSON.parse(fs.readFileSync(dump, 'utf8'));
    assert.deepEqual(Object.keys(seen.env).sort(), ['HOME', 'LANG', 'PATH']);
    assert.equal(seen.env.LANG, 'C');
    assert.equal(seen.pid, pid);
    assert.equal(seen.pgid, pid);
    await host.close();
    assert.ok(await eventually(() => !alive(pid)), 'dropping the client kills the helper');
  });

  test('concurrent starts share one helper; a killed one is replaced with empty sets', async () => {
    const host = new HelperHost(writeFakeHelper({}));
    const [a, b] = await Promise.all([host.ok({ cmd: 'ensure' }), host.ok({ cmd: 'ensure' })]);
    assert.equal(a.pid, b.pid);
    process.kill(a.pid, 'SIGKILL');
    // A leader shows as a zombie before its threads are all gone; the client
    // reports the exit once the process can be waited for.
    let noticed = false;
    for (let i = 0; i < 400 && !noticed; i++) {
      noticed = !(await host.ok({ cmd: 'state' })).current;
      if (!noticed) await sleep(25);
    }
    assert.ok(noticed, 'the exit was noticed');
    const c = await host.ok({ cmd: 'ensure' });
    assert.notEqual(c.pid, a.pid);
    const state = await host.ok({ cmd: 'state' });
    assert.deepEqual([state.current, state.pid, state.openHandles, state.claimedDevices], [true, c.pid, [], []]);
    await host.close();
  });

  test('a helper killed while a request waits: the request fails at once, the next one starts a new helper', async () => {
    const host = new HelperHost(writeFakeHelper({ never: ['devices'] }));
    const { pid } = await host.ok({ cmd: 'ensure' });
    const waiting = host.send(host.request('devices'));
    await sleep(200);
    const killed = Date.now();
    process.kill(pid, 'SIGKILL');
    assert.equal((await waiting).err, 'USB_HELPER_EXITED');
    // The request's own limit is 15 s: an answer well before it came from the exit.
    assert.ok(Date.now() - killed < 10000, 'noticed through the exit, not a deadline');
    const next = await host.ok(host.request('location', { deviceId: '1' }));
    assert.equal(next.result, 'null');
    assert.notEqual((await host.ok({ cmd: 'state' })).pid, pid);
    await host.close();
  });
});

describe('shutdown', () => {
  test('a helper that ignores "shutdown" is killed after 2 s with its grandchild', async () => {
    const log = fresh('log');
    const grandchild = fresh('grandchild');
    const host = new HelperHost(writeFakeHelper({ ignoreShutdown: true, never: ['devices'], log, grandchild }));
    const { pid } = await host.ok({ cmd: 'ensure' });
    const waiting = host.send(host.request('devices'));
    await eventually(() => logOf(log).length === 1);
    const { ms } = await host.ok({ cmd: 'shutdown' });
    // Not before its grace; later only by as much as the machine is busy.
    assert.ok(ms >= 1500, `took ${ms} ms`);
    assert.equal((await waiting).err, 'USB_HELPER_EXITED');
    const last = logOf(log).at(-1);
    assert.deepEqual(last, { header: '{"id":0,"operation":"shutdown","handle":null,"deviceId":null,"credits":null}', bodyLength: 0 });
    assert.ok(await eventually(() => !alive(pid)));
    assert.ok(await eventually(() => !alive(Number(fs.readFileSync(grandchild, 'utf8')))));
    assert.equal(await host.err({ cmd: 'ensure' }), 'REMOTE_DEBUG_HOST_STOPPING');
    await host.close();
  });

  test('the fixture helper ends on "shutdown" without a kill', async () => {
    const { file } = writeFixtureHelper({ devices: [] });
    // A helper that did not end by itself would be killed only after a
    // minute's grace: an end within the generous bound is its own.
    const host = new HelperHost(file, { exitGraceMs: 60000 });
    const { pid } = await host.ok({ cmd: 'ensure' });
    const { ms } = await host.ok({ cmd: 'shutdown' });
    assert.ok(ms < GENEROUS_MS, `took ${ms} ms`);
    assert.ok(!alive(pid));
    await host.close();
  });
});

describe('requests', () => {
  test('answers, listings and refused frames', async () => {
    const log = fresh('log');
    const host = new HelperHost(writeFakeHelper({ log, results: { mux: 5, accessories: { omit: true } } }));
    const located = await host.ok(host.request('location', { deviceId: '1' }));
    assert.deepEqual(Object.keys(located), ['type', 'id', 'result']);
    assert.equal(located.result, 'null');
    assert.equal(await host.ok({ cmd: 'text', operation: 'candidates', deviceId: null }), '[]');
    assert.equal(await host.err({ cmd: 'text', operation: 'mux', deviceId: null }), 'USB_HELPER_INVALID_RESPONSE');
    assert.equal(await host.err({ cmd: 'text', operation: 'accessories', deviceId: null }), 'USB_HELPER_INVALID_RESPONSE');
    const before = logOf(log).length;
    for (const fields of [
      { operation: 'read', handle: 1, credits: 4, body: Buffer.from('x').toString('base64') },
      { operation: 'write', handle: 1, body: Buffer.alloc(65537).toString('base64') },
      { operation: 'read', handle: 1, credits: 256 },
    ]) {
      assert.equal(await host.err(host.request(fields.operation, fields)), 'USB_HELPER_INVALID_FRAME');
    }
    assert.equal(logOf(log).length, before, 'no refused frame was written');
    await host.close();
  });

  test('helper error codes pass only when they are short upper-case codes', async () => {
    const cases = [
      ['ACCESSORY_BUSY', 'ACCESSORY_BUSY'], ['bad code', 'USB_ACCESSORY_IO_FAILED'],
      ['Accessory_busy', 'USB_ACCESSORY_IO_FAILED'], ['A'.repeat(97), 'USB_ACCESSORY_IO_FAILED'],
      ['A'.repeat(96), 'A'.repeat(96)], ['', ''],
    ];
    for (const [text, code] of cases) {
      const host = new HelperHost(writeFakeHelper({ errors: { location: text } }));
      assert.equal((await host.send(host.request('location', { deviceId: '1' }))).err, code, text);
      await host.close();
    }
  });

  test('a broken helper fails the waiting request with one code and is replaced', async () => {
    const frame = (header, extra = {}) => ({ header, ...extra });
    const b64 = (s) => Buffer.from(s).toString('base64');
    const exited = 'USB_HELPER_EXITED';
    const broken = 'USB_HELPER_PROTOCOL_FAILED';
    const cases = [
      [frame({ type: 'idle' }, { body: b64('x') }), exited],
      [frame({ type: 'idle' }, { headerLength: 1048577 }), exited],
      [frame({ type: 'data', handle: 1 }, { bodyLength: 65537 }), exited],
      [frame({ type: 'idle' }, { version: 2 }), exited],
      [frame('{"type":"response","id":1,"id":2}'), exited],
      [frame({ type: 'ready', protocol: 1 }), broken],
      [frame({ type: 'data', handle: 0 }, { body: b64('x') }), broken],
      [frame({ type: 'data', handle: 7 }, { body: b64('x') }), broken],
      [frame({ type: 'data', handle: 0 }), broken],
      [frame({ type: 'bogus' }), broken],
      [frame({ type: 'response' }), broken],
    ];
    for (const [spec, code] of cases) {
      const host = new HelperHost(writeFakeHelper({ replace: { devices: [spec] } }));
      const { pid } = await host.ok({ cmd: 'ensure' });
      assert.equal((await host.send(host.request('devices'))).err, code, JSON.stringify(spec));
      assert.ok(await eventually(() => !alive(pid)), 'the helper is gone');
      const again = await host.ok({ cmd: 'ensure' });
      assert.notEqual(again.pid, pid);
      await host.close();
    }
  });

  test('unknown ids and a flood of idle frames leave the connection open', async () => {
    const idle = { header: { type: 'idle' }, repeat: 20000 };
    const stray = { header: { type: 'response', id: 999999, result: 'x' } };
    const answer = { header: { type: 'response', result: '"real"' }, answerId: true };
    const host = new HelperHost(writeFakeHelper({ afterReady: [stray], replace: { devices: [idle, stray, answer, stray, idle] } }));
    const { pid } = await host.ok({ cmd: 'ensure' });
    assert.equal((await host.ok(host.request('devices'))).result, '"real"');
    const state = await host.ok({ cmd: 'state' });
    assert.deepEqual([state.current, state.pid], [true, pid]);
    await host.close();
  });
});

describe('deadlines', () => {
  test('an unanswered "devices" fails after 15 s and kills the helper; an unanswered "close" does not', async () => {
    const host = new HelperHost(writeFakeHelper({ never: ['devices', 'close'] }));
    const { pid } = await host.ok({ cmd: 'ensure' });
    const closing = host.send(host.request('close', { handle: 1 }));
    const started = Date.now();
    const devices = host.send(host.request('devices'));
    assert.equal((await closing).err, 'USB_HELPER_TIMEOUT');
    assert.equal((await host.ok({ cmd: 'state' })).pid, pid, 'the helper lives on after a timed-out close');
    assert.equal((await devices).err, 'USB_HELPER_TIMEOUT');
    assert.ok(Date.now() - started >= 14000);
    assert.ok(await eventually(() => !alive(pid)));
    assert.equal((await host.ok({ cmd: 'state' })).current, false);
    await host.close();
  });

  test('a helper that stops reading its input fails the writers with USB_HELPER_TIMEOUT', async () => {
    const host = new HelperHost(writeFakeHelper({ stopReading: true }));
    const { pid } = await host.ok({ cmd: 'ensure' });
    const chunk = Buffer.alloc(65536, 1).toString('base64');
    const writes = [1, 2, 3, 4].map(() => host.send(host.request('write', { handle: 1, body: chunk })));
    const answers = await Promise.all(writes);
    assert.ok(answers.every((a) => a.err === 'USB_HELPER_TIMEOUT'), JSON.stringify(answers));
    assert.ok(await eventually(() => !alive(pid)));
    await host.close();
  });
});

describe('accessory handles on the fixture helper', () => {
  const accessoryInterface = { number: 0, alternate: 0, class: 255, subclass: 255, protocol: 0, endpoints: [[0x81, 2], [0x01, 2]] };
  const accessory = (phone = {}) => ({ bus: 20, ports: [1, 3], address: 6, vid: 0x18d1, pid: 0x2d01, configs: [[accessoryInterface]], phone });
  const chunks = ['one', 'two', 'three', 'four', 'five', 'six'];
  const b64 = (s) => Buffer.from(s).toString('base64');
  const TARGET = '20975666';

  test('reads under credits, one credit per token, one claim per device', async () => {
    const { file } = writeFixtureHelper({ devices: [accessory({ inbound: chunks.map(b64) })] });
    const host = new HelperHost(file);
    const opened = await host.ok({ cmd: 'open', deviceId: TARGET });
    assert.equal(opened.handle, 1);
    assert.equal(typeof opened.diagnostic, 'string');
    assert.equal((await host.ok(host.request('read', { handle: 1, credits: 4 }))).result, null);
    const taken = [];
    for (let i = 0; i < 4; i++) taken.push(await host.ok({ cmd: 'take', handle: 1, timeoutMs: 5000 }));
    assert.deepEqual(taken.map((t) => Buffer.from(t.data, 'base64').toString()), chunks.slice(0, 4));
    assert.equal(await host.err({ cmd: 'take', handle: 1, timeoutMs: 1500 }), 'TAKE_TIMEOUT');
    assert.equal(await host.ok({ cmd: 'credit', token: taken[0].token }), null);
    assert.equal(await host.ok({ cmd: 'credit', token: taken[0].token }), null);
    const fifth = await host.ok({ cmd: 'take', handle: 1, timeoutMs: 5000 });
    assert.equal(Buffer.from(fifth.data, 'base64').toString(), 'five');
    assert.equal(await host.err({ cmd: 'take', handle: 1, timeoutMs: 1500 }), 'TAKE_TIMEOUT', 'a token returned twice is one credit');
    assert.equal(await host.err({ cmd: 'open', deviceId: TARGET }), 'USB_DEVICE_BUSY');
    const state = await host.ok({ cmd: 'state' });
    assert.deepEqual([state.openHandles, state.claimedDevices], [[1], [TARGET]]);
    await host.close();
  });

  test('a credit after the handle was closed is refused and never written', async () => {
    const { file, log } = writeFixtureHelper({ devices: [accessory({ inbound: chunks.map(b64) })] });
    const host = new HelperHost(file);
    await host.ok({ cmd: 'open', deviceId: TARGET });
    const { pid } = await host.ok({ cmd: 'ensure' });
    await host.ok(host.request('read', { handle: 1, credits: 4 }));
    const { token } = await host.ok({ cmd: 'take', handle: 1, timeoutMs: 5000 });
    assert.deepEqual(await host.ok({ cmd: 'drop', handle: 1 }), { closed: true });
    assert.equal(await host.err({ cmd: 'credit', token }), 'USB_ACCESSORY_STOPPED');
    // The fixture ends itself on a stray credit: a written one would show here.
    assert.equal((await host.ok(host.request('location', { deviceId: '1' }))).result, 'null');
    const state = await host.ok({ cmd: 'state' });
    assert.deepEqual([state.current, state.pid, state.openHandles, state.claimedDevices], [true, pid, [], []]);
    assert.ok(logOf(log).some((l) => l.op === 'close'));
    await host.close();
  });

  test('a consumer that went away does not end the connection', async () => {
    const topology = (bus, ports) => String(ports.reduce((id, p) => id * 256 + p, bus) * 16 + ports.length);
    const otherDevice = { ...accessory({ inbound: chunks.map(b64) }), bus: 21 };
    const { file } = writeFixtureHelper({ devices: [accessory({ inbound: chunks.map(b64) }), otherDevice] });
    const host = new HelperHost(file);
    const first = await host.ok({ cmd: 'open', deviceId: TARGET });
    const second = await host.ok({ cmd: 'open', deviceId: topology(21, [1, 3]) });
    const { pid } = await host.ok({ cmd: 'ensure' });
    assert.equal(await host.ok({ cmd: 'dropReceiver', handle: first.handle }), null);
    await host.ok(host.request('read', { handle: first.handle, credits: 4 }));
    await host.ok(host.request('read', { handle: second.handle, credits: 4 }));
    const taken = [];
    for (let i = 0; i < 4; i++) taken.push(await host.ok({ cmd: 'take', handle: second.handle, timeoutMs: 5000 }));
    assert.deepEqual(taken.map((t) => Buffer.from(t.data, 'base64').toString()), chunks.slice(0, 4));
    const state = await host.ok({ cmd: 'state' });
    assert.deepEqual([state.current, state.pid], [true, pid]);
    await host.close();
  });
});

describe('handles against fake helpers', () => {
  const b64 = (s) => Buffer.from(s).toString('base64');
  test('a fifth data frame without a taken one fails the connection', async () => {
    const data = { header: { type: 'data', handle: 1 }, body: b64('x') };
    const openAnswer = { header: { type: 'response', result: null }, answerId: true };
    const host = new HelperHost(writeFakeHelper({ replace: { open: [openAnswer], read: [{ ...data, repeat: 5 }] } }));
    await host.ok({ cmd: 'open', deviceId: '1' });
    const read = await host.send(host.request('read', { handle: 1, credits: 4 }));
    assert.equal(read.err, 'USB_HELPER_PROTOCOL_FAILED');
    assert.equal((await host.ok({ cmd: 'state' })).current, false);
    await host.close();
  });

  test('a readError without a code ends the queue with USB_ACCESSORY_IO_FAILED; later credits write nothing', async () => {
    const log = fresh('log');
    const data = { header: { type: 'data', handle: 1 }, body: b64('x') };
    const readError = { header: { type: 'readError', handle: 1 } };
    const answer = { header: { type: 'response', result: null }, answerId: true };
    const host = new HelperHost(writeFakeHelper({ log, replace: { open: [answer], read: [answer, data, readError] } }));
    await host.ok({ cmd: 'open', deviceId: '1' });
    await host.ok(host.request('read', { handle: 1, credits: 4 }));
    const first = await host.ok({ cmd: 'take', handle: 1, timeoutMs: 5000 });
    assert.deepEqual(await host.ok({ cmd: 'take', handle: 1, timeoutMs: 5000 }), { error: 'USB_ACCESSORY_IO_FAILED' });
    assert.deepEqual(await host.ok({ cmd: 'take', handle: 1, timeoutMs: 5000 }), { ended: true });
    assert.equal(await host.err({ cmd: 'credit', token: first.token }), 'USB_ACCESSORY_STOPPED');
    await host.ok(host.request('location', { deviceId: '1' }));
    assert.ok(!logOf(log).some((l) => l.header.includes('"credit"')), 'no credit frame was written');
    await host.close();
  });
});
