// Black-box checks of the accessory link task through `usb_link_host` (the
// daemon's own helper client, opening and link task, driven by JSON lines)
// over the fixture build of cablekeep on a simulated bus, behind a wrapper
// script that sets its bus and call log. The phone app's end is either the
// scripted bulk-in chunks of the simulated phone or a Unix socket the phone
// connects to (`UsbFramePeer`).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createHash } from 'node:crypto';

import { launchDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { delay as sleep, poll } from './lib/wait.mjs';
import { UsbFramePeer, usbFrame } from '../fakes/fake_phone.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const toolsDir = process.env.BACKEND_TOOLS_DIR ?? path.join(here, '../../build/tests/tools');
const hostBin = path.join(toolsDir, 'usb_link_host');
const fixture = path.join(toolsDir, 'cablekeep_fixture');

const { scratch, launched } = suiteScratch('usb-link-');
let counter = 0;
const fresh = (name) => path.join(scratch, `${name}-${++counter}`);

const DEVICE = 'aoa:20:1.3';
const accessoryInterface = { number: 0, alternate: 0, class: 255, subclass: 255, protocol: 0, endpoints: [[0x81, 2], [0x01, 2]] };
const accessory = (phone = {}) => ({ bus: 20, ports: [1, 3], address: 6, vid: 0x18d1, pid: 0x2d01, configs: [[accessoryInterface]], phone });
const b64 = (bytes) => Buffer.from(bytes).toString('base64');

function writeFixtureHelper(bus) {
  const file = fresh('fixture');
  const log = `${file}.log`;
  fs.writeFileSync(file, `#!/bin/sh\nexport CABLEKEEP_FIXTURE_BUS='${JSON.stringify(bus)}'\nexport CABLEKEEP_FIXTURE_LOG='${log}'\nexec '${fixture}'\n`, { mode: 0o755 });
  return { file, log };
}

const logOf = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
const bulkOutLengths = (lines) => lines.filter((l) => l.op === 'bulkOut').map((l) => Buffer.from(l.data, 'base64').length);

class LinkHost {
  // The helper's ready frame is waited for far longer than in the daemon:
  // the fixture helper of a sanitizer build can take longer than the
  // daemon's 5 s to start on a busy machine, and that limit is not what this
  // suite checks (usb_helper_client does).
  constructor(helperPath) {
    this.proc = launchDaemon(hostBin, { args: ['--helper-path', helperPath, '--ready-ms', '120000'], launched });
    this.waiting = new Map();
    this.events = [];
    this.tag = 0;
    let seen = 0;
    this.proc.child.stdout.on('data', () => {
      const lines = this.proc.stdout.split('\n');
      for (; seen < lines.length - 1; seen++) {
        const line = JSON.parse(lines[seen]);
        if ('event' in line) {
          this.events.push(line);
          continue;
        }
        this.waiting.get(line.tag)?.(line);
        this.waiting.delete(line.tag);
      }
    });
  }

  send(command) {
    const tag = ++this.tag;
    const answered = new Promise((resolve) => this.waiting.set(tag, resolve));
    this.proc.child.stdin.write(JSON.stringify({ tag, ...command }) + '\n');
    return answered;
  }

  async ok(command) {
    const line = await this.send(command);
    assert.ok('ok' in line, `${JSON.stringify(command).slice(0, 80)} failed: ${line.err}`);
    return line.ok;
  }

  async err(command) {
    const line = await this.send(command);
    assert.ok('err' in line, `${JSON.stringify(command).slice(0, 80)} answered ${JSON.stringify(line.ok)}`);
    return line.err;
  }

  of(kind) {
    return this.events.filter((e) => e.event === kind);
  }

  // Waits until `pred(events)` holds; a hang guard, not a speed check.
  until(pred, guardMs = 15000) {
    return poll(() => pred(this.events), guardMs);
  }

  // Whether nothing of `kind` beyond `count` shows for `ms`: the one check
  // whose outcome is an absence, so it has to watch for a while.
  async stillAt(kind, count, ms) {
    const until = Date.now() + ms;
    while (Date.now() < until) {
      if (this.of(kind).length > count) return false;
      await sleep(25);
    }
    return this.of(kind).length === count;
  }

  async ended() {
    assert.ok(await this.until(() => this.of('ended').length > 0), 'the link never ended');
    return this.of('ended').at(-1);
  }

  close() {
    return stopDaemon(this.proc);
  }
}

// After every end: the handle closed at the helper and the device free.
async function assertReleased(host, log) {
  const state = await host.ok({ cmd: 'state' });
  assert.deepEqual([state.openHandles, state.claimedDevices], [[], []]);
  const ops = logOf(log).map((l) => l.op);
  assert.deepEqual(ops.slice(-2), ['release', 'close'], ops.join(','));
  assert.equal(logOf(log).filter((l) => l.op === 'release').at(-1).interface, 0);
}

describe('the link with the phone app behind its socket', () => {
  test('connected first, the app text as one message, a sent text framed and written', async () => {
    const socket = fresh('peer.sock');
    const peer = await UsbFramePeer.listen(socket);
    const { file } = writeFixtureHelper({ devices: [accessory({ peer: socket })] });
    const host = new LinkHost(file);
    const started = await host.ok({ cmd: 'start', deviceId: DEVICE });
    assert.equal(started.handle, 1);
    assert.equal(typeof started.generation, 'number');
    await peer.connected;
    assert.ok(await host.until((e) => e.length >= 1));
    assert.deepEqual(host.events[0], { event: 'connected', generation: started.generation });
    peer.send('{"method":"IDE.Ping","id":"1"}');
    assert.ok(await host.until(() => host.of('message').length === 1));
    assert.deepEqual(host.of('message')[0], { event: 'message', generation: started.generation, text: '{"method":"IDE.Ping","id":"1"}', chunk: 1 });
    const text = '{"id":"1","result":{"ünïcode":"✓"}}';
    assert.deepEqual(await host.ok({ cmd: 'send', text }), { written: true });
    assert.ok(await peer.until(() => peer.texts.length === 1));
    assert.deepEqual([peer.texts, peer.errors], [[text], []]);
    // The app going away ends the link.
    await peer.close();
    const ended = await host.ended();
    assert.equal(ended.result, null);
    assert.equal(host.of('disconnected').at(-1).reason, 'accessory_disconnected');
    await host.close();
  });

  test('texts are written in pieces of at most 65536 bytes, sampled once per packet', async () => {
    const socket = fresh('peer.sock');
    const peer = await UsbFramePeer.listen(socket);
    const { file, log } = writeFixtureHelper({ devices: [accessory({ peer: socket })] });
    const host = new LinkHost(file);
    await host.ok({ cmd: 'start', deviceId: DEVICE });
    await peer.connected;
    await host.ok({ cmd: 'samples' });
    for (const [length, pieces] of [[65533, [65536, 1]], [65532, [65536]]]) {
      const mark = logOf(log).length;
      const text = JSON.stringify('x'.repeat(length - 2));
      assert.deepEqual(await host.ok({ cmd: 'send', text }), { written: true });
      assert.deepEqual(bulkOutLengths(logOf(log).slice(mark)), pieces, String(length));
    }
    assert.ok(await peer.until(() => peer.texts.length === 2));
    assert.deepEqual(peer.texts.map((t) => t.length), [65533, 65532]);
    const samples = await host.ok({ cmd: 'samples' });
    const writes = samples.filter((s) => s.stage.startsWith('transport.write'));
    assert.deepEqual(writes.map((s) => s.stage), ['transport.write.begin', 'transport.write.complete', 'transport.write.begin', 'transport.write.complete']);
    for (const s of writes) assert.deepEqual([s.fields.direction, s.fields.phase], ['app', 'usb']);
    assert.deepEqual(writes.filter((s) => s.stage.endsWith('complete')).map((s) => s.fields.success), [true, true]);
    await host.ok({ cmd: 'cancel' });
    await host.ended();
    await peer.close();
    await host.close();
  });
});

describe('credits and ends with scripted chunks', () => {
  const frames = (...texts) => Buffer.concat(texts.map((t) => usbFrame(t)));

  test('a chunk gives its credit back after its last text was handled', async () => {
    const inbound = [frames('[1]', '[2]', '[3]'), frames('[4]'), frames('[5]'), frames('[6]'), frames('[7]')].map(b64);
    const { file } = writeFixtureHelper({ devices: [accessory({ inbound })] });
    const host = new LinkHost(file);
    await host.ok({ cmd: 'start', deviceId: DEVICE, hold: true });
    assert.ok(await host.until(() => host.of('message').length === 6));
    assert.ok(await host.stillAt('message', 6, 1500), 'a fifth chunk came without a credit');
    assert.deepEqual(host.of('message').map((m) => m.chunk), [1, 1, 1, 2, 3, 4]);
    assert.deepEqual(await host.ok({ cmd: 'handle', count: 2 }), { handled: 2 });
    assert.ok(await host.stillAt('message', 6, 1000), 'the credit came back before the chunk\'s last text');
    assert.deepEqual(await host.ok({ cmd: 'handle', count: 1 }), { handled: 1 });
    assert.ok(await host.until(() => host.of('message').length === 7));
    assert.equal(host.of('message')[6].text, '[7]');
    await host.ok({ cmd: 'cancel' });
    await host.ended();
    await host.close();
  });

  test('a chunk that completes no text returns its credit at once', async () => {
    const first = frames('[1]');
    const inbound = [first.subarray(0, 2), first.subarray(2), frames('[2]'), frames('[3]'), frames('[4]'), frames('[5]')].map(b64);
    const { file } = writeFixtureHelper({ devices: [accessory({ inbound })] });
    const host = new LinkHost(file);
    await host.ok({ cmd: 'start', deviceId: DEVICE, hold: true });
    assert.ok(await host.until(() => host.of('message').length === 4));
    assert.ok(await host.stillAt('message', 4, 1500));
    assert.deepEqual(host.of('message').map((m) => m.text), ['[1]', '[2]', '[3]', '[4]']);
    await host.ok({ cmd: 'cancel' });
    await host.ended();
    await host.close();
  });

  test('each end has its reason, and the handle is closed after it', async () => {
    const cases = [
      { name: 'bad header', phone: { inbound: [b64(Buffer.concat([usbFrame('[1]'), Buffer.alloc(4)]))] }, reason: 'frame_error', messages: 0 },
      { name: 'device gone', phone: { inbound: [b64(usbFrame('[1]'))], inboundFailure: 'NoDevice' }, reason: 'accessory_disconnected', messages: 1 },
      { name: 'cancel', phone: {}, act: (host) => host.ok({ cmd: 'cancel' }), reason: 'cancelled', messages: 0 },
      {
        name: 'empty text',
        phone: {},
        act: async (host) => assert.deepEqual(await host.ok({ cmd: 'send', text: '' }), { written: false }),
        reason: 'frame_error',
        messages: 0,
      },
    ];
    for (const c of cases) {
      const { file, log } = writeFixtureHelper({ devices: [accessory(c.phone)] });
      const host = new LinkHost(file);
      await host.ok({ cmd: 'start', deviceId: DEVICE });
      if (c.act) {
        assert.ok(await host.until(() => host.of('connected').length === 1));
        await c.act(host);
      }
      const ended = await host.ended();
      assert.equal(ended.result, null, c.name);
      assert.deepEqual(host.of('disconnected').map((e) => e.reason), [c.reason], c.name);
      assert.equal(host.of('message').length, c.messages, c.name);
      assert.deepEqual(bulkOutLengths(logOf(log)), [], c.name);
      await assertReleased(host, log);
      await host.close();
    }
  });

  test('a session gone before the start: no event, the link stopped', async () => {
    const { file, log } = writeFixtureHelper({ devices: [accessory()] });
    const host = new LinkHost(file);
    await host.ok({ cmd: 'start', deviceId: DEVICE, closedSession: true });
    const ended = await host.ended();
    assert.deepEqual(host.events, [{ event: 'ended', result: null }]);
    assert.equal(ended.result, null);
    await assertReleased(host, log);
    await host.close();
  });

  test('a credit released after the link ended is never written; the helper lives on', async () => {
    const { file } = writeFixtureHelper({ devices: [accessory({ inbound: [b64(usbFrame('[1]'))] })] });
    const host = new LinkHost(file);
    await host.ok({ cmd: 'start', deviceId: DEVICE, hold: true });
    assert.ok(await host.until(() => host.of('message').length === 1));
    const { helperPid } = await host.ok({ cmd: 'state' });
    assert.equal(typeof helperPid, 'number');
    await host.ok({ cmd: 'cancel' });
    await host.ended();
    assert.deepEqual(await host.ok({ cmd: 'handle', count: 1 }), { handled: 1 });
    // The fixture ends itself on a credit for a closed handle.
    const again = await host.ok({ cmd: 'start', deviceId: DEVICE });
    assert.equal((await host.ok({ cmd: 'state' })).helperPid, helperPid);
    assert.equal(again.generation, 2);
    await host.ok({ cmd: 'cancel' });
    assert.ok(await host.until(() => host.of('ended').length === 2));
    await host.close();
  });
});

describe('opening', () => {
  test('a malformed selection, a refused accessory, one link at a time', async () => {
    const { file } = writeFixtureHelper({ devices: [accessory()] });
    const host = new LinkHost(file);
    assert.equal(await host.err({ cmd: 'start', deviceId: 'aoa:20:1.03' }), 'INVALID_AOA_DEVICE_SELECTION');
    assert.equal(await host.err({ cmd: 'start', deviceId: '20975666' }), 'INVALID_AOA_DEVICE_SELECTION');
    await host.ok({ cmd: 'start', deviceId: DEVICE });
    assert.equal(await host.err({ cmd: 'start', deviceId: DEVICE }), 'HOST_BUSY');
    await host.ok({ cmd: 'cancel' });
    await host.ended();
    await host.close();
  });

  test('a phone that speaks protocol 3 is refused, and refused again the same way', async () => {
    const phone = { bus: 20, ports: [1, 3], address: 6, vid: 0x18d1, pid: 0x4ee1, configs: [[accessoryInterface]], phone: { protocol: 3 } };
    const { file } = writeFixtureHelper({ devices: [phone] });
    const host = new LinkHost(file);
    for (let i = 0; i < 2; i++) {
      assert.equal(await host.err({ cmd: 'start', deviceId: DEVICE }), 'ACCESSORY_PROTOCOL_UNSUPPORTED');
      const state = await host.ok({ cmd: 'state' });
      assert.deepEqual([state.openHandles, state.claimedDevices], [[], []]);
    }
    await host.close();
  });
});

describe('package files over the link', () => {
  const grant = Buffer.alloc(32, 7).toString('base64url');
  const identity = { vizudavore_v: 2, session_generation: 5, client_id: 1, miniapp_id: 'p1', instance_id: 'i1', operation_id: 'o1' };
  const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

  // A host whose phone app is `peer`, serving `files` ({name: bytes}).
  async function served(files) {
    const socket = fresh('peer.sock');
    const peer = await UsbFramePeer.listen(socket);
    const { file } = writeFixtureHelper({ devices: [accessory({ peer: socket })] });
    const host = new LinkHost(file);
    const table = {};
    for (const [name, bytes] of Object.entries(files)) {
      const where = fresh(name);
      fs.writeFileSync(where, bytes);
      table[name] = { path: where, sha256: sha256(bytes), size: bytes.length, contentType: 'application/octet-stream', grant };
    }
    await host.ok({ cmd: 'serve', origin: 'http://127.0.0.1:9000', projectId: 'p1', leaseId: 'L1', identity, files: table });
    await host.ok({ cmd: 'start', deviceId: DEVICE });
    await peer.connected;
    let next = 0;
    // Sends a request and gives the next text the app receives.
    const ask = async (message) => {
      const want = ++next;
      peer.send(JSON.stringify(message));
      assert.ok(await peer.until(() => peer.texts.length >= want), `no answer to ${JSON.stringify(message).slice(0, 80)}`);
      return JSON.parse(peer.texts[want - 1]);
    };
    const expect = async (count) => {
      next += count;
      assert.ok(await peer.until(() => peer.texts.length >= next));
      return peer.texts.slice(next - count, next).map((t) => JSON.parse(t));
    };
    return { host, peer, ask, expect, close: async () => { await host.ok({ cmd: 'cancel' }); await host.ended(); await peer.close(); await host.close(); } };
  }

  test('pull: open, read, wrong offset, bad requests, the limit, close', async () => {
    const code = Buffer.alloc(70000);
    for (let i = 0; i < code.length; i++) code[i] = (i * 7) & 255;
    const s = await served({ code });
    const open = await s.ask({ jsonrpc: '2.0', id: 'r1', method: 'IDE.Resource.Open', params: { resource: 'code', capability: grant, ...identity } });
    assert.deepEqual(Object.keys(open.result), [...Object.keys(identity), 'stream_id', 'size', 'sha256', 'content_type']);
    assert.equal(open.result.stream_id.length, 36);
    assert.deepEqual([open.result.size, open.result.sha256], [70000, sha256(code)]);
    const read = (id, offset) => s.ask({ jsonrpc: '2.0', id, method: 'IDE.Resource.Read', params: { stream_id: open.result.stream_id, offset, max_bytes: 65536, ...identity } });
    const first = await read('r2', 0);
    const second = await read('r3', 65536);
    assert.deepEqual(Buffer.concat([Buffer.from(first.result.data, 'base64'), Buffer.from(second.result.data, 'base64')]), code);
    assert.deepEqual([first.result.eof, second.result.eof], [false, true]);
    assert.deepEqual(await read('r4', 65536), { jsonrpc: '2.0', id: 'r4', error: { code: -32603, message: 'USB_AOA_RESOURCE_INVALID_OFFSET' } });
    const numeric = await s.ask({ jsonrpc: '2.0', id: 9, method: 'IDE.Resource.Open', params: { resource: 'code', capability: grant, ...identity } });
    assert.deepEqual(numeric, { jsonrpc: '2.0', id: 9, error: { code: -32603, message: 'USB_AOA_RESOURCE_INVALID_REQUEST' } });
    const lang = await s.ask({ jsonrpc: '2.0', id: 'r5', method: 'IDE.Resource.Open', params: { resource: 'lang.json', capability: grant, ...identity } });
    assert.equal(lang.error.message, 'USB_AOA_RESOURCE_INVALID_REQUEST');
    for (let i = 0; i < 3; i++) {
      const more = await s.ask({ jsonrpc: '2.0', id: `m${i}`, method: 'IDE.Resource.Open', params: { resource: 'code', capability: grant, ...identity } });
      assert.ok(more.result, JSON.stringify(more));
    }
    const fifth = await s.ask({ jsonrpc: '2.0', id: 'r6', method: 'IDE.Resource.Open', params: { resource: 'code', capability: grant, ...identity } });
    assert.equal(fifth.error.message, 'USB_AOA_RESOURCE_BUSY');
    const closed = await s.ask({ jsonrpc: '2.0', id: 'r7', method: 'IDE.Resource.Close', params: { stream_id: open.result.stream_id, ...identity } });
    assert.deepEqual(closed.result, { ...identity, closed: true });
    await s.close();
  });

  test('push: chunks acknowledged one at a time, the end with the digest', async () => {
    const lang = Buffer.alloc(65537, 'z');
    const s = await served({ 'lang.json': lang, code: Buffer.alloc(0) });
    const id = 'a'.repeat(32);
    const open = await s.ask({ jsonrpc: '2.0', id: 'q1', method: 'IDE.AccessoryResourceOpen', params: { stream_id: id, path: `/p1/remote-debug/resources/L1/lang.json`, grant } });
    assert.deepEqual(open.result, { stream_id: id, status: 200, length: 65537, sha256: sha256(lang), content_type: 'application/octet-stream' });
    const [chunk0] = await s.expect(1);
    assert.deepEqual([chunk0.method, chunk0.params.seq, Buffer.from(chunk0.params.data, 'base64').length], ['Client.AccessoryResourceChunk', 0, 65536]);
    const wrong = await s.ask({ jsonrpc: '2.0', id: 'k1', method: 'IDE.AccessoryResourceAck', params: { stream_id: id, seq: 0, bytes: 65535 } });
    assert.equal(wrong.error.message, 'ACCESSORY_RESOURCE_ACK');
    const chunk1 = await s.ask({ jsonrpc: '2.0', method: 'IDE.AccessoryResourceAck', params: { stream_id: id, seq: 0, bytes: 65536 } });
    assert.deepEqual([chunk1.params.seq, Buffer.from(chunk1.params.data, 'base64').length], [1, 1]);
    const end = await s.ask({ jsonrpc: '2.0', method: 'IDE.AccessoryResourceAck', params: { stream_id: id, seq: 1, bytes: 1 } });
    assert.deepEqual(end, { jsonrpc: '2.0', method: 'Client.AccessoryResourceEnd', params: { stream_id: id, bytes: 65537, sha256: sha256(lang) } });
    const again = await s.ask({ jsonrpc: '2.0', id: 'q2', method: 'IDE.AccessoryResourceOpen', params: { stream_id: id, path: '/lang.json', grant } });
    assert.equal(again.error.message, 'ACCESSORY_RESOURCE_REUSED_ID');
    const fields = await s.ask({ jsonrpc: '2.0', id: 'q3', method: 'IDE.AccessoryResourceOpen', params: { stream_id: 'b'.repeat(32), path: '/lang.json', grant, capability: grant, more: 1 } });
    assert.equal(fields.error.message, 'ACCESSORY_RESOURCE_FIELDS');
    const empty = await s.ask({ jsonrpc: '2.0', id: 'q4', method: 'IDE.AccessoryResourceOpen', params: { stream_id: 'c'.repeat(32), path: '/code', grant } });
    assert.equal(empty.result.length, 0);
    const [emptyEnd] = await s.expect(1);
    assert.deepEqual(emptyEnd.params, { stream_id: 'c'.repeat(32), bytes: 0, sha256: sha256(Buffer.alloc(0)) });
    await s.close();
  });
});
