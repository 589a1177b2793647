// Data channels end to end: the runtime methods "channel.open",
// "channel.message" and "channel.close" against the fake Node child, the two
// stream routes, and the relay between a desktop socket and a runtime socket
// (texts both ways, pings, binary messages, close frames, the queue limits,
// the expiry of a channel whose runtime side never came).
//
// Runtime methods go through the simulator resource's command route (POST
// /api/v1/projects/<p>/resources/simulator/commands). The runtime side of a
// channel is opened by the test itself, with the runtime token.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import WebSocket from 'ws';

import { fakeRuntimeService, startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { readRefusal } from './lib/refusal.mjs';
import { request as requestAs, until } from './lib/views_world.mjs';
import { GENEROUS_MS } from './lib/wait.mjs';

const SITEWARD = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
let world;
// Registered before the scratch clean-up: hooks run in order, and the
// daemon and its child must be gone before their folder is removed.
after(async () => {
  if (world) await stopDaemon(world.daemon, { checkCode: false });
  if (process.env.CHANNELS_DEBUG) console.log(world?.daemon.stderr);
});
const { scratch, launched } = suiteScratch('siteward-channels-');
const newToken = () => crypto.randomBytes(30).toString('base64url');
const ID_SHAPE = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}-(\d+)$/;
const MIB = 1024 * 1024;

const request = (world, token, method, route, body) => requestAs(world, method, route, { body, token });

function readRecord(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return { requests: [] };
  }
}

const commandsOf = (record, kind) => record.requests
  .filter((r) => r.method === 'POST' && r.path.endsWith('/commands'))
  .map((r) => ({ path: r.path, command: JSON.parse(r.body) }))
  .filter((r) => r.command.kind === kind);

const READY_URL = { url: 'http://127.0.0.1:9/' };
const startsReady = { 'compile.start': { emit: [{ type: 'started' }, { type: 'ready', payload: READY_URL }] } };
// A stop ends every execution of the generation: the channels' simulator
// execution as well as the compiler's.
const stopsAll = { 'compile.stop': { emit: [{ end: true }, { end: true, module: 'simulator' }] } };

// One daemon with p1 and p2, each with a compiler runtime that is ready; p2's
// child answers "channel.open" with an error.
async function startWorld() {
  const dir = fs.mkdtempSync(path.join(scratch, 'world-'));
  const data = path.join(dir, 'data');
  fs.mkdirSync(data);
  const roots = {};
  const projects = ['p1', 'p2'].map((id) => {
    roots[id] = path.join(dir, id);
    fs.mkdirSync(roots[id]);
    return { projectId: id, name: id, root: roots[id] };
  });
  const recordFile = path.join(dir, 'record.json');
  const scriptFile = path.join(dir, 'script.json');
  fs.writeFileSync(scriptFile, JSON.stringify({
    p1: { commands: { ...startsReady, ...stopsAll } },
    p2: { commands: { ...startsReady, 'channel.open': { body: { error: 'E_OPEN' } } } },
  }));
  const token = newToken();
  const runtimeToken = newToken();
  const daemon = await startDaemon(SITEWARD, { token, projects, runtimeService: fakeRuntimeService(runtimeToken, data) }, {
    env: { FAKE_NODE_CONNECT: '1', FAKE_NODE_RECORD: recordFile, FAKE_NODE_SCRIPT: scriptFile },
    launched,
  });
  const world = { daemon, token, runtimeToken, roots, recordFile, identities: {} };
  await until('the runtime is available', async () => {
    const status = await request(world, token, 'GET', '/api/v1/status');
    return JSON.parse(status.text).capabilities?.includes('runtime.compile');
  });
  for (const projectId of ['p1', 'p2']) {
    const started = await request(world, token, 'POST', '/api/v1/operations',
      { kind: 'compile.start', parameters: { projectId, requestId: `start-${projectId}`, compiler: 'auto' } });
    assert.equal(started.status, 202, started.text);
    const body = JSON.parse(started.text);
    const checkout = body.workspaces.find((w) => w.projectId === projectId).checkoutId;
    await until(`${projectId} is ready`, async () => {
      const answer = await request(world, token, 'GET', `/api/v1/operations/${body.operation.requestId}`);
      const operation = JSON.parse(answer.text).operation;
      if (operation.state === 'failed') assert.fail(JSON.stringify(operation));
      return operation.state === 'succeeded';
    }, 10_000);
    world.identities[projectId] = {
      projectId, checkoutId: checkout, resourceId: 'compiler', epoch: 1, canonicalRoot: fs.realpathSync(roots[projectId]),
    };
  }
  return world;
}

let requestNumber = 0;
async function runtimeMethod(world, method, payload, projectId = 'p1', expected = undefined) {
  const body = { requestId: `rm-${++requestNumber}`, method, payload };
  if (expected !== undefined) body.expected = expected;
  const answer = await request(world, world.token, 'POST', `/api/v1/projects/${projectId}/resources/simulator/commands`,
    body);
  let parsed;
  try {
    parsed = JSON.parse(answer.text);
  } catch {
    parsed = answer.text;
  }
  return { status: answer.status, body: parsed };
}

// A POST of a large JSON body on a raw socket that keeps reading after a
// failed write: a daemon that answers before the body is in and then closes
// leaves its answer readable, where an HTTP client gives up at the EPIPE.
// Resolves with { status, body } once the daemon has closed.
function postTolerant(world, route, value) {
  const body = Buffer.from(JSON.stringify(value));
  return new Promise((resolve, reject) => {
    const socket = net.connect(world.daemon.port, '127.0.0.1');
    const chunks = [];
    socket.on('error', () => {});
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('close', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      const head = /^HTTP\/1\.1 (\d{3}) /.exec(text);
      const end = text.indexOf('\r\n\r\n');
      if (!head || end < 0) {
        reject(new Error(`no answer before the connection ended: ${JSON.stringify(text.slice(0, 200))}`));
        return;
      }
      const headers = text.slice(0, end);
      const length = /\r\ncontent-length: *(\d+)/i.exec(headers);
      let payload = text.slice(end + 4, length ? end + 4 + Number(length[1]) : undefined);
      if (/\r\ntransfer-encoding: *chunked/i.test(headers)) {
        let joined = '';
        for (let at = 0; ;) {
          const line = payload.indexOf('\r\n', at);
          const size = parseInt(payload.slice(at, line), 16);
          if (!(size > 0)) break;
          joined += payload.slice(line + 2, line + 2 + size);
          at = line + 2 + size + 2;
        }
        payload = joined;
      }
      let parsed;
      try {
        parsed = JSON.parse(payload);
      } catch {
        parsed = payload;
      }
      resolve({ status: Number(head[1]), body: parsed });
    });
    socket.on('connect', () => {
      socket.write(`POST ${route} HTTP/1.1\r\nhost: ${world.daemon.host}\r\nauthorization: Bearer ${world.token}\r\n` +
        `content-type: application/json\r\nconnection: close\r\ncontent-length: ${body.length}\r\n\r\n`);
      socket.end(body);
    });
  });
}

async function openChannel(world, args = { kind: 'bridge', origin: 'webshell' }) {
  const opened = await runtimeMethod(world, 'channel.open', args);
  assert.equal(opened.status, 200, JSON.stringify(opened.body));
  return opened.body.result.channelId;
}

// A WebSocket on one side of a channel, or the answer that refused it.
function attach(world, id, side, { token, query = '' } = {}) {
  const route = side === 'desktop' ? `/api/v1/channels/${id}/stream${query}` : `/api/v1/node/channels/${id}/stream${query}`;
  const bearer = token ?? (side === 'desktop' ? world.token : world.runtimeToken);
  return new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${world.daemon.port}${route}`,
      { headers: { authorization: `Bearer ${bearer}`, host: world.daemon.host }, maxPayload: 64 * MIB });
    const socket = { ws, texts: [], binaries: 0, closed: null, upgrade: null };
    ws.on('upgrade', (res) => { socket.upgrade = res; });
    ws.on('message', (data, binary) => {
      if (binary) socket.binaries += 1;
      else socket.texts.push(data.toString('utf8'));
    });
    socket.closing = new Promise((done) => ws.on('close', (code, reason) => {
      socket.closed = { code, reason: reason.toString('utf8') };
      done(socket.closed);
    }));
    ws.on('open', () => resolve(socket));
    ws.on('error', () => {});
    ws.on('unexpected-response', async (req, res) => resolve({ refused: await readRefusal(res) }));
  });
}

// A bare WebSocket client for the largest texts: the `ws` library needs
// seconds for 32 MiB on a busy machine, longer than the relay's one-second
// write limit allows its reader. This one only stores what arrives and
// masks with the all-zero key, which leaves the payload as it is.
function rawAttach(world, id, side) {
  const route = side === 'desktop' ? `/api/v1/channels/${id}/stream` : `/api/v1/node/channels/${id}/stream`;
  const token = side === 'desktop' ? world.token : world.runtimeToken;
  return new Promise((resolve, reject) => {
    const socket = net.connect(world.daemon.port, '127.0.0.1');
    const chunks = [];
    let head = Buffer.alloc(0);
    let upgraded = false;
    // Bytes received when the daemon ended the connection, or null while it is open.
    let endedAfter = null;
    socket.on('error', reject);
    socket.on('close', () => { endedAfter = chunks.reduce((sum, chunk) => sum + chunk.length, 0); });
    socket.on('connect', () => socket.write(
      `GET ${route} HTTP/1.1\r\nhost: ${world.daemon.host}\r\nauthorization: Bearer ${token}\r\n` +
      'connection: Upgrade\r\nupgrade: websocket\r\nsec-websocket-version: 13\r\n' +
      `sec-websocket-key: ${crypto.randomBytes(16).toString('base64')}\r\n\r\n`));
    socket.on('data', (chunk) => {
      if (upgraded) {
        chunks.push(chunk);
        return;
      }
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      upgraded = true;
      assert.match(head.subarray(0, end).toString('latin1'), /^HTTP\/1\.1 101 /);
      if (head.length > end + 4) chunks.push(head.subarray(end + 4));
      resolve({
        send(text) {
          const payload = Buffer.from(text);
          // The length in its shortest form, then the zero masking key.
          let header;
          if (payload.length < 126) {
            header = Buffer.from([0x81, 0x80 | payload.length, 0, 0, 0, 0]);
          } else if (payload.length < 65536) {
            header = Buffer.alloc(8);
            header[0] = 0x81;
            header[1] = 0x80 | 126;
            header.writeUInt16BE(payload.length, 2);
          } else {
            header = Buffer.alloc(14);
            header[0] = 0x81;
            header[1] = 0x80 | 127;
            header.writeBigUInt64BE(BigInt(payload.length), 2);
          }
          socket.write(header);
          socket.write(payload);
        },
        // Bytes received since the upgrade; fails once the connection has
        // ended, since nothing more can come then.
        received() {
          if (endedAfter !== null) assert.fail(`the ${side} socket was closed after ${endedAfter} bytes`);
          return chunks.reduce((sum, chunk) => sum + chunk.length, 0);
        },
        // The text messages received so far, fragments joined.
        texts() {
          const data = Buffer.concat(chunks);
          const out = [];
          let pending = [];
          for (let at = 0; at + 2 <= data.length;) {
            let length = data[at + 1] & 0x7f;
            let start = at + 2;
            if (length === 126) { length = data.readUInt16BE(at + 2); start = at + 4; }
            if (length === 127) { length = Number(data.readBigUInt64BE(at + 2)); start = at + 10; }
            if (start + length > data.length) break;
            const opcode = data[at] & 0x0f;
            if (opcode === 0x1 || opcode === 0x0) pending.push(data.subarray(start, start + length));
            if ((data[at] & 0x80) && (opcode === 0x1 || opcode === 0x0)) {
              out.push(Buffer.concat(pending).toString('utf8'));
              pending = [];
            }
            at = start + length;
          }
          return out;
        },
        end() { socket.destroy(); },
      });
    });
  });
}

const closedWithin = (socket, ms = 5000) =>
  Promise.race([socket.closing, delay(ms).then(() => assert.fail('the socket stayed open'))]);

before(async () => { world = await startWorld(); });

describe('channel methods', () => {
  test('open: the id is the prefix and the next number; the runtime hears the id', async () => {
    const first = await runtimeMethod(world, 'channel.open', { kind: 'bridge', origin: 'webshell' });
    assert.equal(first.status, 200, JSON.stringify(first.body));
    const id = first.body.result.channelId;
    assert.deepEqual(Object.keys(first.body), ['result']);
    const match = ID_SHAPE.exec(id);
    assert.ok(match, id);
    const record = await until('the open reached the child', () => {
      const sent = commandsOf(readRecord(world.recordFile), 'channel.open');
      return sent.find((s) => s.command.payload.channelId === id);
    });
    assert.equal(record.path, '/internal/workspaces/p1/modules/simulator/executions/1/commands');
    assert.deepEqual(record.command.payload, { channelId: id, kind: 'bridge', origin: 'webshell' });
    const second = await openChannel(world);
    assert.equal(second, `${id.slice(0, 36)}-${Number(match[1]) + 1}`);
  });

  test('route checks: a refused endpoint never reaches the child', async () => {
    const cases = [
      [{ kind: 'bridge', origin: 'webshell', route: '/bridge/view' }, 400],
      [{ kind: 'cdp', origin: 'page', route: '/cdp/page?webviewId=7', webviewId: '7' }, 200],
      [{ kind: 'cdp', origin: 'page', route: '/cdp/page?webviewId=7', webviewId: '8' }, 400],
      [{ kind: 'cdp', origin: 'page', route: '/cdp/page?webviewId=7&x=1', webviewId: '7' }, 400],
      [{ kind: 'cdp', origin: 'page', route: '/cdp/page?id=7', webviewId: '7' }, 400],
      [{ kind: 'devtools', route: '/devtools-page' }, 200],
      [{ kind: 'devtools' }, 400],
      [{ kind: 'bridge', origin: 'webshell', route: '/bridge#x' }, 400],
      [{ kind: 'bridge', origin: 'webshell', route: '//bridge' }, 400],
    ];
    for (const [args, status] of cases) {
      const before = commandsOf(readRecord(world.recordFile), 'channel.open').length;
      const answer = await runtimeMethod(world, 'channel.open', args);
      assert.equal(answer.status, status, `${JSON.stringify(args)} → ${JSON.stringify(answer.body)}`);
      if (status === 400) {
        assert.deepEqual(answer.body, { error: 'invalid_channel_route' });
        assert.equal(commandsOf(readRecord(world.recordFile), 'channel.open').length, before, JSON.stringify(args));
      }
    }
  });

  test("the child's error answers the open and takes the channel back", async () => {
    const answer = await runtimeMethod(world, 'channel.open', { kind: 'bridge', origin: 'webshell' }, 'p2');
    assert.equal(answer.status, 200);
    assert.deepEqual(answer.body, { error: 'E_OPEN' });
    const sent = commandsOf(readRecord(world.recordFile), 'channel.open').filter((s) => s.path.includes('/p2/'));
    const id = sent.at(-1).command.payload.channelId;
    const refused = await attach(world, id, 'desktop');
    assert.deepEqual(refused.refused, { status: 404, body: { error: 'channel_not_found' } });
  });

  test('message: data over 32 MiB or no text is refused before the child', async () => {
    const before = commandsOf(readRecord(world.recordFile), 'channel.message').length;
    // Over 32 MiB: the guard gives the body 30 s to arrive, which a starved
    // machine can miss; its 408 is then the answer, and the daemon may end
    // the connection while the client still writes. The exact limit is
    // checked with no time limit in ChannelHost.MessageDataIsATextOfAtMost32MiB;
    // here either refusal must keep the data from the child.
    const oversize = await postTolerant(world, '/api/v1/projects/p1/resources/simulator/commands',
      { requestId: `rm-${++requestNumber}`, method: 'channel.message', payload: { data: 'a'.repeat(32 * MIB + 1) } });
    const refusals = { 400: 'invalid_channel_frame', 408: 'request_timeout' };
    assert.ok(oversize.status in refusals, JSON.stringify(oversize).slice(0, 300));
    assert.deepEqual(oversize.body, { error: refusals[oversize.status] });
    const answer = await runtimeMethod(world, 'channel.message', { data: 5 });
    assert.equal(answer.status, 400);
    assert.deepEqual(answer.body, { error: 'invalid_channel_frame' });
    const sent = await runtimeMethod(world, 'channel.message', { data: 'hello' });
    assert.deepEqual(sent, { status: 200, body: { result: {} } });
    assert.equal(commandsOf(readRecord(world.recordFile), 'channel.message').length, before + 1);
  });

  test('close: the child closes its end, then the id is gone', async () => {
    const id = await openChannel(world);
    const closed = await runtimeMethod(world, 'channel.close', { channelId: id });
    assert.deepEqual(closed, { status: 200, body: { result: {} } });
    const sent = commandsOf(readRecord(world.recordFile), 'channel.close').at(-1);
    assert.deepEqual(sent.command.payload, { channelId: id });
    const refused = await attach(world, id, 'desktop');
    assert.deepEqual(refused.refused, { status: 404, body: { error: 'channel_not_found' } });
  });
});

describe('relay', () => {
  test('texts pass both ways unchanged and in order; a second desktop is refused', async () => {
    const id = await openChannel(world);
    const desktop = await attach(world, id, 'desktop');
    assert.ok(desktop.ws, JSON.stringify(desktop.refused));
    assert.equal(desktop.upgrade.headers['sec-websocket-protocol'], undefined);
    const runtime = await attach(world, id, 'runtime');
    assert.ok(runtime.ws, JSON.stringify(runtime.refused));
    const second = await attach(world, id, 'desktop');
    assert.deepEqual(second.refused, { status: 409, body: { error: 'channel_peer_exists' } });

    const texts = ['a', 'b'.repeat(70_000), 'c'];
    for (const text of texts) desktop.ws.send(text);
    for (const text of texts) runtime.ws.send(text.toUpperCase());
    await until('every text arrived', () => runtime.texts.length === 3 && desktop.texts.length === 3);
    assert.ok(runtime.texts.every((t, i) => t === texts[i]));
    assert.ok(desktop.texts.every((t, i) => t === texts[i].toUpperCase()));

    // A ping is answered by the daemon and not passed on.
    const pong = new Promise((resolve) => desktop.ws.once('pong', (data) => resolve(data.toString('utf8'))));
    desktop.ws.ping('are-you-there');
    assert.equal(await pong, 'are-you-there');
    desktop.ws.send('after the ping');
    await until('the text after the ping', () => runtime.texts.length === 4);
    assert.equal(runtime.texts[3], 'after the ping');

    // A binary message ends the channel for both sides.
    runtime.ws.send(Buffer.from([1, 2, 3]));
    await closedWithin(desktop);
    await closedWithin(runtime);
    assert.equal(desktop.binaries, 0);
    const gone = await attach(world, id, 'runtime');
    assert.deepEqual(gone.refused, { status: 404, body: { error: 'channel_not_found' } });
  });

  test('a text of exactly 32 MiB passes each way', async () => {
    const id = await openChannel(world);
    const desktop = await rawAttach(world, id, 'desktop');
    const runtime = await rawAttach(world, id, 'runtime');
    const largest = 'd'.repeat(32 * MIB);
    // Correctness, not speed: 32 MiB each way took over 30 s with every core
    // busy, so the bound is the suite's generous one six times over.
    const relayBound = GENEROUS_MS * 6;
    desktop.send(largest);
    desktop.send('then a small one');
    // Parsed once the bytes are there (the frames' heads add a little).
    const there = await until('the largest text reached the runtime', () => {
      if (runtime.received() < 32 * MIB + 16) return undefined;
      const seen = runtime.texts();
      return seen.length === 2 ? seen : undefined;
    }, relayBound);
    assert.equal(there[0].length, 32 * MIB);
    assert.ok(there[0] === largest);
    assert.equal(there[1], 'then a small one');
    runtime.send(largest.toUpperCase());
    const back = await until('the largest text reached the desktop', () => {
      if (desktop.received() < 32 * MIB) return undefined;
      const seen = desktop.texts();
      return seen.length === 1 ? seen : undefined;
    }, relayBound);
    assert.ok(back[0] === largest.toUpperCase());
    desktop.end();
    runtime.end();
  });

  test('the guard: no query, and the runtime route takes only the runtime token', async () => {
    const id = await openChannel(world);
    const withQuery = await attach(world, id, 'desktop', { query: '?x=1' });
    assert.equal(withQuery.refused?.status, 401);
    const wrongToken = await attach(world, id, 'runtime', { token: world.token });
    assert.equal(wrongToken.refused?.status, 403);
  });

  for (const [code, reason, expected] of [
    // A reason of more than 123 bytes cannot be sent in a valid frame; the
    // cut is a unit test of the registry.
    [4000, 'r'.repeat(123), { code: 4000, reason: 'r'.repeat(123) }],
    [1001, 'bye', { code: 1001, reason: 'bye' }],
  ]) {
    test(`a desktop close ${code} reaches the runtime as ${expected.code}, or without status`, async () => {
      const id = await openChannel(world);
      const desktop = await attach(world, id, 'desktop');
      const runtime = await attach(world, id, 'runtime');
      assert.ok(desktop.ws && runtime.ws);
      desktop.ws.close(code, reason);
      const seen = await closedWithin(runtime);
      if (seen.code !== 1005) assert.deepEqual(seen, expected);
    });
  }

  test('queue limits: a desktop ahead of its runtime is closed at 256 messages or 64 MiB', async () => {
    const bytes = await openChannel(world);
    const heavy = await attach(world, bytes, 'desktop');
    for (let i = 0; i < 3; i++) heavy.ws.send('z'.repeat(30 * MIB));
    await closedWithin(heavy, 20_000);
    const late = await attach(world, bytes, 'runtime');
    assert.deepEqual(late.refused, { status: 404, body: { error: 'channel_not_found' } });

    const count = await openChannel(world);
    const chatty = await attach(world, count, 'desktop');
    for (let i = 0; i < 256; i++) chatty.ws.send('x');
    // The daemon reads in order and stops reading at the first refused
    // text: a pong for a ping sent after the 256 means all were queued.
    const pong = new Promise((resolve) => chatty.ws.once('pong', resolve));
    chatty.ws.ping();
    await Promise.race([pong, chatty.closing.then(() => assert.fail('closed at 256 messages'))]);
    assert.equal(chatty.closed, null, 'open after 256 messages');
    chatty.ws.send('x');
    await closedWithin(chatty);
  });

  test('a channel whose runtime side never attaches is closed 30 s after its open', async () => {
    const id = await openChannel(world);
    const desktop = await attach(world, id, 'desktop');
    assert.ok(desktop.ws);
    const seen = await closedWithin(desktop, 40_000);
    assert.equal(seen.code, 1005);
    const gone = await attach(world, id, 'runtime');
    assert.deepEqual(gone.refused, { status: 404, body: { error: 'channel_not_found' } });
  });

  test('a compile stop closes both sockets; the close is then answered without the child', async () => {
    const id = await openChannel(world);
    const desktop = await attach(world, id, 'desktop');
    const runtime = await attach(world, id, 'runtime');
    assert.ok(desktop.ws && runtime.ws);
    const stop = await request(world, world.token, 'POST', '/api/v1/operations', { kind: 'compile.stop', projectId: 'p1' });
    assert.equal(stop.status, 202, stop.text);
    const stopId = JSON.parse(stop.text).operation.requestId;
    await Promise.all([closedWithin(desktop, 5_000), closedWithin(runtime, 5_000)]);
    await until('the stop ended', async () => {
      const answer = await request(world, world.token, 'GET', `/api/v1/operations/${stopId}`);
      return JSON.parse(answer.text).operation.state !== 'running';
    }, 10_000);
    const before = commandsOf(readRecord(world.recordFile), 'channel.close').length;
    const closed = await runtimeMethod(world, 'channel.close', { channelId: id }, 'p1', world.identities.p1);
    assert.deepEqual(closed, { status: 200, body: { result: null } });
    // Without "expected" the current runtime is looked for, and it has stopped.
    const current = await runtimeMethod(world, 'channel.close', { channelId: id });
    assert.deepEqual(current, { status: 404, body: { error: 'runtime_not_found' } });
    assert.equal(commandsOf(readRecord(world.recordFile), 'channel.close').length, before);
    const refused = await attach(world, id, 'desktop');
    assert.deepEqual(refused.refused, { status: 404, body: { error: 'channel_not_found' } });

    // A new start makes epoch 2; its channels are numbered on from the
    // daemon's counter, never from 1 again.
    const restarted = await request(world, world.token, 'POST', '/api/v1/operations',
      { kind: 'compile.start', parameters: { projectId: 'p1', requestId: 'restart-p1', compiler: 'auto' } });
    assert.equal(restarted.status, 202, restarted.text);
    const restartId = JSON.parse(restarted.text).operation.requestId;
    await until('epoch 2 is ready', async () => {
      const answer = await request(world, world.token, 'GET', `/api/v1/operations/${restartId}`);
      const operation = JSON.parse(answer.text).operation;
      if (operation.state === 'failed') assert.fail(JSON.stringify(operation));
      return operation.state === 'succeeded';
    }, 10_000);
    const next = await openChannel(world);
    assert.equal(next, `${id.slice(0, 36)}-${Number(ID_SHAPE.exec(id)[1]) + 1}`);
    // The open names the new runtime: its epoch is 2.
    const sent = commandsOf(readRecord(world.recordFile), 'channel.open').find((s) => s.command.payload.channelId === next);
    assert.equal(sent.path, '/internal/workspaces/p1/modules/simulator/executions/2/commands');
    const desktopTwo = await attach(world, next, 'desktop');
    const runtimeTwo = await attach(world, next, 'runtime');
    assert.ok(desktopTwo.ws && runtimeTwo.ws, JSON.stringify([desktopTwo.refused, runtimeTwo.refused]));
    desktopTwo.ws.send('epoch two');
    await until('the text of epoch 2 arrived', () => runtimeTwo.texts.length === 1);
    assert.equal(runtimeTwo.texts[0], 'epoch two');
    desktopTwo.ws.close();
    await closedWithin(runtimeTwo);
  });
});
