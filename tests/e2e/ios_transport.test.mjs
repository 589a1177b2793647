// Black-box checks of the iPhone link through `ios_link_host` (the daemon's
// own link record, link and transport tasks and HTTP forward, production
// durations) against the fake multiplexer of tests/fakes/fake_usbmuxd.mjs,
// the fake app of tests/fakes/fake_ios_app.mjs behind its device ports, and a
// raw local listener of the test on 127.0.0.1 standing in for the daemon's
// resource route. Then the whole road through the remote-debug test host:
// an iPhone debug start checks its pairing over the fake multiplexer's
// lockdown model (TLS with certificates made at test time), connects to the
// fake app, and the app fetches a package file through its forward from the
// daemon's own resource route.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { debugStartRules, secureLinkHandshake, startDebugWorld, testRoutes, writeCompiledOutput, writeFakeHelper } from './lib/remote_debug_host.mjs';
import { GENEROUS_MS, until } from './lib/wait.mjs';
import { capabilityResponder } from '../fakes/fake_main.mjs';
import { startFakeUsbmuxd, muxPort, testIdentity, testPairRecord } from '../fakes/fake_usbmuxd.mjs';
import { FakeIosApp, HELLO_TAG, READY } from '../fakes/fake_ios_app.mjs';
import { FakePhone, usbLinkMessages } from '../fakes/fake_phone.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const toolsDir = process.env.BACKEND_TOOLS_DIR ?? path.join(here, '../../build/tests/tools');
const hostBin = path.join(toolsDir, 'ios_link_host');
const debugHostBin = path.join(toolsDir, 'remote_debug_host');

const { scratch, launched } = suiteScratch('ios-link-');
let counter = 0;
const fresh = (name) => path.join(scratch, `${name}-${++counter}`);

const RPC_PORT = 9000;
const DATA_PORT = 9100;
const DEVICE = { DeviceID: 7, Properties: { ConnectionType: 'USB', SerialNumber: 'abc', DeviceID: 7 } };
const PROJECT = '0f8fad5b-d9cb-469f-a165-70867728950e';
const LEASE = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
const BASE = `/${PROJECT}/remote-debug/resources/${LEASE}`;
const REFUSAL = 'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n';

// A local listener of the test: records every connection's bytes and, once
// a head is complete, writes `answer` and ends the connection.
async function startListener(answer = 'HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello') {
  const listener = { answer, connections: [] };
  listener.server = net.createServer((socket) => {
    const record = { bytes: Buffer.alloc(0), answered: false };
    listener.connections.push(record);
    socket.on('error', () => {});
    socket.on('data', (chunk) => {
      record.bytes = Buffer.concat([record.bytes, chunk]);
      if (!record.answered && record.bytes.includes('\r\n\r\n')) {
        record.answered = true;
        socket.end(listener.answer);
      }
    });
  });
  await new Promise((resolve) => listener.server.listen(0, '127.0.0.1', resolve));
  listener.port = listener.server.address().port;
  listener.close = () => new Promise((resolve) => listener.server.close(resolve));
  return listener;
}

class IosHost {
  constructor(usbmux, resourcePort, env = {}) {
    this.proc = launchDaemon(hostBin, { args: ['--usbmux', usbmux, '--resource-port', String(resourcePort)], env, launched });
    this.waiting = new Map();
    this.events = [];
    this.tag = 0;
    let seen = 0;
    this.proc.child.stdout.on('data', () => {
      const lines = this.proc.stdout.split('\n');
      for (; seen < lines.length - 1; seen++) {
        const line = JSON.parse(lines[seen]);
        if ('event' in line) {
          this.events.push({ ...line, at: Date.now() });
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

  start(projectId = PROJECT) {
    return this.ok({ cmd: 'start', serial: 'abc', rpcPort: RPC_PORT, projectId, leaseId: LEASE });
  }

  of(kind) {
    return this.events.filter((e) => e.event === kind);
  }

  // The event lines without the receipt time the suite adds.
  plain(kind) {
    return this.of(kind).map(({ at, ...rest }) => rest);
  }

  event(what, pred) {
    return until(what, () => this.events.find(pred));
  }

  close() {
    return stopDaemon(this.proc);
  }
}

// One device behind a fake multiplexer, the app behind its ports, a local
// listener and the host; `setup(fake, app)` scripts them before the start.
async function world({ listenerAnswer, env, setup } = {}) {
  const key = crypto.randomBytes(32);
  const app = new FakeIosApp({ rpcPort: RPC_PORT, dataPort: DATA_PORT, key });
  const usbmux = fresh('mux');
  const fake = await startFakeUsbmuxd(usbmux, { deviceList: [DEVICE], ports: app.ports(), connect: (_, port) => app.connectNumber(port) });
  const listener = await startListener(listenerAnswer);
  setup?.(fake, app);
  const host = new IosHost(usbmux, listener.port, env);
  const token = key.toString('base64url');
  const w = { key, token, app, fake, listener, host };
  w.close = async () => {
    await host.close();
    await fake.close();
    await listener.close();
  };
  return w;
}

const connects = (fake) => fake.requests.filter((r) => r.kind === 'usbmux' && r.values.MessageType === 'Connect');
const forwardRecord = (w, extra = {}) => ({
  usbHttpForward: { state: 'ready', httpPort: w.listener.port, dataPort: DATA_PORT, token: w.token, ...extra },
});

// Starts the link and a forward, and waits until it is reported ready.
async function readyForward(w) {
  const { generation } = await w.host.start();
  await w.host.event('connected', (e) => e.event === 'connected');
  await w.host.ok({ cmd: 'forward', device: forwardRecord(w) });
  const result = await w.host.event('forward result', (e) => e.event === 'forwardResult');
  assert.deepEqual(result.ok, { state: 'ready', httpPort: w.listener.port, dataPort: DATA_PORT }, JSON.stringify(result));
  return generation;
}

// Sends `bytes` on a fresh handshaken data connection; resolves with its
// record once the stream has ended.
async function exchange(w, bytes) {
  await until('a handshaken data connection', () => w.app.data.some((d) => d.answered === READY && !d.request && !d.ended));
  const record = w.app.request(bytes);
  assert.ok(record, 'no idle data connection');
  await until('the data connection ends', () => record.ended);
  return record;
}

describe('the link', () => {
  test('connects once the app listens, carries frames both ways and reports writes', async () => {
    let rpcConnects = 0;
    const w = await world({
      setup: (fake, app) => {
        fake.script.connect = (_, port) => (port === muxPort(RPC_PORT) && ++rpcConnects <= 2 ? 3 : app.connectNumber(port));
      },
    });
    try {
      const started = Date.now();
      const { generation } = await w.host.start();
      const connected = await w.host.event('connected', (e) => e.event === 'connected');
      assert.equal(connected.generation, generation);
      assert.ok(connected.at - started >= 800, `connected after ${connected.at - started} ms, before two polls of 400 ms`);
      const seen = connects(w.fake).map((r) => [r.values.DeviceID, r.values.PortNumber]);
      assert.deepEqual(seen, [[7, 10275], [7, 10275], [7, 10275]]);

      w.app.send('{"id":1}');
      await w.host.event('message', (e) => e.event === 'message');
      assert.deepEqual(w.host.plain('message'), [{ event: 'message', generation, text: '{"id":1}' }]);

      assert.deepEqual(await w.host.ok({ cmd: 'send', text: '{"method":"x"}' }), { written: true });
      assert.ok(await w.app.until(() => w.app.texts.length === 1));
      assert.deepEqual(w.app.texts, ['{"method":"x"}']);
      assert.deepEqual(w.app.errors, []);

      // Each packet is traced once through the queue and once through the write.
      const samples = await w.host.ok({ cmd: 'samples' });
      const stages = (stage) => samples.filter((s) => s.stage === stage);
      assert.equal(stages('ios.queue.enter').length, 1);
      assert.equal(stages('ios.queue.dequeue').length, 1);
      const begin = stages('transport.write.begin');
      const complete = stages('transport.write.complete');
      assert.equal(begin.length, 1);
      assert.equal(complete.length, 1);
      assert.equal(begin[0].fields.phase, 'ios');
      assert.equal(complete[0].fields.success, true);
      assert.equal(begin[0].fields.packetId, stages('ios.queue.enter')[0].fields.packetId);
      assert.ok(stages('ios.frame.decode').some((s) => s.fields.frameCount === 1 && s.fields.success === true));
    } finally {
      await w.close();
    }
  });

  test('a text sent before the link is up is dropped unwritten, the next one after it arrives', async () => {
    const w = await world({ setup: (fake) => (fake.script.deviceList = []) });
    try {
      await w.host.start();
      assert.deepEqual(await w.host.ok({ cmd: 'send', text: 'early' }), { written: false });
      w.fake.script.deviceList = [DEVICE];
      await w.host.event('connected', (e) => e.event === 'connected');
      assert.deepEqual(await w.host.ok({ cmd: 'send', text: 'later' }), { written: true });
      assert.ok(await w.app.until(() => w.app.texts.length >= 1));
      assert.deepEqual(w.app.texts, ['later']);
    } finally {
      await w.close();
    }
  });

  test('the app ends its stream: disconnected, reconnecting, connected again on a new stream', async () => {
    const w = await world();
    try {
      const { generation } = await w.host.start();
      await w.host.event('connected', (e) => e.event === 'connected');
      w.app.endRpc();
      await until('connected again', () => w.host.of('connected').length === 2);
      assert.deepEqual(
        w.host.events.map((e) => [e.event, e.reason ?? null, e.generation]),
        [['connected', null, generation], ['disconnected', 'peer_closed', generation], ['reconnecting', null, generation], ['connected', null, generation]],
      );
      assert.equal(w.app.streams.length, 2);
      assert.deepEqual(await w.host.ok({ cmd: 'send', text: 'again' }), { written: true });
      assert.ok(await w.app.until(() => w.app.texts.includes('again')));
      assert.deepEqual(w.app.texts, ['again'], 'on the new stream, and once');
    } finally {
      await w.close();
    }
  });

  test('a listing the multiplexer gets wrong ends the link; later sends are not written', async () => {
    const w = await world({ setup: (fake) => (fake.script.deviceList = { DeviceID: 7 }) });
    try {
      const started = Date.now();
      await w.host.start();
      const ended = await w.host.event('disconnected', (e) => e.event === 'disconnected');
      assert.equal(ended.reason, 'connect_failed');
      // At once rather than after the 180 s wait for the device.
      assert.ok(ended.at - started < GENEROUS_MS, `after ${ended.at - started} ms`);
      assert.deepEqual(await w.host.ok({ cmd: 'send', text: 'lost' }), { written: false });
      assert.equal(w.host.of('connected').length, 0);
      assert.deepEqual(w.app.texts, []);
    } finally {
      await w.close();
    }
  });

  test('cancel while connected: one disconnect "cancelled", no reconnect, both tasks end', async () => {
    const w = await world();
    try {
      await w.host.start();
      await w.host.event('connected', (e) => e.event === 'connected');
      await w.host.ok({ cmd: 'cancel' });
      await w.host.event('ended', (e) => e.event === 'ended');
      assert.deepEqual(w.host.of('disconnected').map((e) => e.reason), ['cancelled']);
      assert.equal(w.host.of('reconnecting').length, 0);
      // A new link may start once the first has ended.
      const { generation } = await w.host.start();
      assert.equal(generation, 2);
    } finally {
      await w.close();
    }
  });
});

describe('the HTTP forward', () => {
  test('hellos carry the key, the result leaves it out, one exchange is relayed byte for byte', async () => {
    const w = await world();
    try {
      const generation = await readyForward(w);
      assert.equal(w.host.of('forwardResult')[0].generation, generation);
      assert.ok(!w.host.proc.stdout.includes(w.token), 'the key never reaches the output');
      const hellos = w.app.data.filter((d) => d.hello).map((d) => d.hello);
      assert.ok(hellos.length >= 2, `${hellos.length} hellos`);
      for (const hello of hellos) {
        assert.equal(hello.length, 56);
        assert.equal(hello.subarray(0, 8).toString('latin1'), HELLO_TAG);
        assert.ok(hello.subarray(8, 40).equals(w.key));
      }
      assert.ok(!hellos[0].subarray(40).equals(hellos[1].subarray(40)), 'the last 16 bytes differ between hellos');

      const head = `GET ${BASE}/code HTTP/1.1\r\nHost: 127.0.0.1\r\nx-remotedwem-capability: cap-1\r\n\r\n`;
      const record = await exchange(w, head);
      assert.equal(w.listener.connections.length, 1);
      assert.equal(w.listener.connections[0].bytes.toString('latin1'), head);
      assert.equal(record.answer.toString('latin1'), w.listener.answer);
    } finally {
      await w.close();
    }
  });

  test('refused requests get the fixed answer and never reach the listener', async () => {
    const w = await world();
    try {
      await readyForward(w);
      const cap = 'x-remotedwem-capability: cap\r\n';
      const refused = [
        `GET ${BASE}/code?x=1 HTTP/1.1\r\n${cap}\r\n`,
        `GET ${BASE}/lang.json HTTP/1.1\r\n${cap}\r\n`,
        `GET ${BASE}/code HTTP/1.1\r\n${cap}${cap}\r\n`,
        `GET ${BASE}/code HTTP/1.1\r\n${cap}Connection: keep-alive, Upgrade\r\n\r\n`,
        `GET ${BASE}/code HTTP/1.1\r\n${cap}Transfer-Encoding: chunked\r\n\r\n`,
        `POST ${BASE}/code HTTP/1.1\r\n${cap}\r\n`,
        `GET ${BASE}/code HTTP/2.0\r\n${cap}\r\n`,
        `GET /${PROJECT}/remote-debug/resources/11111111-2222-4333-8444-555555555555/code HTTP/1.1\r\n${cap}\r\n`,
      ];
      for (const head of refused) {
        const record = await exchange(w, head);
        assert.equal(record.answer.toString('latin1'), REFUSAL, head);
      }
      // Cut off without an answer: a body byte after the head, a head too large.
      const padded = `GET ${BASE}/code HTTP/1.1\r\n${cap}x-pad: `;
      const silent = [`GET ${BASE}/code HTTP/1.1\r\n${cap}\r\nx`, `${padded}${'a'.repeat(8193 - padded.length - 4)}\r\n\r\n`];
      assert.equal(Buffer.byteLength(silent[1]), 8193);
      for (const head of silent) {
        const record = await exchange(w, head);
        assert.equal(record.answer.length, 0, head.slice(0, 60));
      }
      assert.equal(w.listener.connections.length, 0);
    } finally {
      await w.close();
    }
  });

  test('a local answer without "content-length" reaches the app as no byte', async () => {
    const w = await world({ listenerAnswer: 'HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello' });
    try {
      await readyForward(w);
      const record = await exchange(w, `GET ${BASE}/code HTTP/1.1\r\nx-remotedwem-capability: cap\r\n\r\n`);
      assert.equal(w.listener.connections.length, 1, 'the request was relayed');
      assert.equal(record.answer.length, 0);
    } finally {
      await w.close();
    }
  });

  test('refused forward records give their code and start no worker', async () => {
    const w = await world();
    try {
      await w.host.start();
      await w.host.event('connected', (e) => e.event === 'connected');
      const rows = [
        [forwardRecord(w, { token: `${w.token}=` }), 'USB_HTTP_INVALID_TOKEN'],
        [forwardRecord(w, { httpPort: w.listener.port + 1 }), 'IOS_HTTP_METADATA_MISMATCH'],
        [{ usbHttpForward: { state: 'ready', httpPort: w.listener.port, token: w.token } }, 'IOS_HTTP_METADATA_INVALID'],
      ];
      for (const [device, code] of rows) {
        const before = w.host.of('forwardResult').length;
        await w.host.ok({ cmd: 'forward', device });
        await until(code, () => w.host.of('forwardResult').length > before);
        assert.equal(w.host.of('forwardResult').at(-1).error, code);
      }
      assert.equal(w.app.data.length, 0);
    } finally {
      await w.close();
    }
    const p1 = await world();
    try {
      await p1.host.start('p1');
      await p1.host.event('connected', (e) => e.event === 'connected');
      await p1.host.ok({ cmd: 'forward', device: forwardRecord(p1) });
      const result = await p1.host.event('forward result', (e) => e.event === 'forwardResult');
      assert.equal(result.error, 'USB_HTTP_INVALID_ROUTE');
      assert.equal(p1.app.data.length, 0);
    } finally {
      await p1.close();
    }
  });
});

describe('the capture file', () => {
  const line = (fields) => ({ bytes: null, event: 'startup.resource', method: 'GET', phase: 'request', protocol: 'USB3', resource: 'code', schema: 1, source: 'Raw', status: null, ...fields });

  test('a served GET and HEAD are written as request and forwarded lines, mode 0600', async () => {
    const file = fresh('capture.log');
    const w = await world({ env: { IDE_REMOTE_DEBUG_RAW_LOG: file } });
    try {
      await readyForward(w);
      await exchange(w, `GET ${BASE}/code HTTP/1.1\r\nx-remotedwem-capability: cap-secret-1\r\n\r\n`);
      await until('two lines', () => fs.existsSync(file) && fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).length >= 2);
      await exchange(w, `HEAD ${BASE}/code HTTP/1.1\r\nx-remotedwem-capability: cap-secret-1\r\n\r\n`);
      await until('four lines', () => fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).length >= 4);
      const text = fs.readFileSync(file, 'utf8');
      assert.ok(!text.includes('cap-secret-1'), 'no capability value');
      const lines = text.split('\n').filter(Boolean).map((l) => JSON.parse(l));
      for (const l of lines) {
        assert.equal(typeof l.timestampMs, 'number');
        assert.deepEqual(Object.keys(l), ['bytes', 'event', 'method', 'phase', 'protocol', 'resource', 'schema', 'source', 'status', 'timestampMs']);
      }
      const strip = lines.map(({ timestampMs, ...rest }) => rest);
      assert.deepEqual(strip, [
        line({}),
        line({ phase: 'forwarded', bytes: 5, status: 200 }),
        line({ method: 'HEAD' }),
        line({ method: 'HEAD', phase: 'forwarded', bytes: 0, status: 200 }),
      ]);
      assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    } finally {
      await w.close();
    }
  });

  test('a relative capture path writes nothing', async () => {
    const name = `ios-capture-${process.pid}-${++counter}.log`;
    const w = await world({ env: { IDE_REMOTE_DEBUG_RAW_LOG: name } });
    try {
      await readyForward(w);
      const record = await exchange(w, `GET ${BASE}/code HTTP/1.1\r\nx-remotedwem-capability: cap\r\n\r\n`);
      assert.equal(record.answer.toString('latin1'), w.listener.answer);
      assert.ok(!fs.existsSync(path.join(process.cwd(), name)), 'no file next to the host');
    } finally {
      await w.close();
      fs.rmSync(path.join(process.cwd(), name), { force: true });
    }
  });
});

describe('an iPhone debug session through the daemon', () => {
  const TOKEN = crypto.randomBytes(30).toString('base64url');
  const RUNTIME_TOKEN = crypto.randomBytes(30).toString('base64url');
  const SESSION_ID = 'EU_0123456789abcdef0123456789abcdef';
  const SECRET = 'f00dfeedc0ffee11223344556677889900aabbccddeeff0011223344556677ab';
  const { call } = testRoutes(TOKEN);
  const projectId = crypto.randomUUID();
  const responder = capabilityResponder();
  const key = crypto.randomBytes(32);
  let world;
  let fake;
  let app;
  let pairing;

  before(async () => {
    const dir = fresh('pairing');
    fs.mkdirSync(dir, { mode: 0o700 });
    pairing = { host: testIdentity(dir, 'host'), device: testIdentity(dir, 'device') };
    // The phone as the multiplexer lists it, this computer's pair record for
    // it, and its lockdown service asking for TLS.
    const usbmux = fresh('usbmuxd');
    fake = await startFakeUsbmuxd(usbmux, {
      deviceList: [{ DeviceID: 7, MessageType: 'Attached', Properties: { ConnectionType: 'USB', SerialNumber: 'abc' } }],
      pairRecord: testPairRecord(pairing),
      device: { enableSSL: true, tlsKey: pairing.device.key, tlsCert: pairing.device.cert },
    });
    responder.rules = debugStartRules({ sessionId: SESSION_ID, secret: SECRET });
    const dataRoot = fresh('data');
    const helper = writeFakeHelper(scratch, {
      results: {
        mux: JSON.stringify({ devices: [{ deviceId: 'abc', platform: 'ios', state: 'device' }], errors: [] }),
        devices: JSON.stringify({ devices: [], errors: [] }),
      },
    });
    world = await startDebugWorld(debugHostBin, {
      scratch, launched, token: TOKEN, runtimeToken: RUNTIME_TOKEN, responder, projectId, name: 'Phone',
      folder: 'iphone-project', dataRoot, args: ['--usbmux', usbmux], runtime: { usbHelperPath: helper },
    });
    // A compiled output the app's start can be packed from.
    writeCompiledOutput(dataRoot, projectId);
    // The app listens on the daemon's own port on the phone, as the pairing
    // told it, and on its data port for the forward.
    app = new FakeIosApp({ rpcPort: world.daemon.port, dataPort: DATA_PORT, key });
    fake.script.ports = app.ports();
  });
  after(async () => {
    await world?.stop();
    await fake?.close();
  });

  test('pairs, connects to the app, and the app fetches a package file through its forward', async () => {
    const request = (kind, args = []) =>
      call(world.daemon, 'request', { requestId: crypto.randomUUID(), kind, args, identity: world.identity });
    const started = await request('debug.start', ['usb', { platform: 'ios', deviceId: 'abc' }]);
    assert.ok(started.ok, JSON.stringify(started));

    // The pairing check: a lockdown session secured with the pair record's
    // identity, opened and closed again.
    const lockdown = fake.requests.filter((r) => r.kind === 'lockdown').map((r) => [r.values.Request, r.tls]);
    assert.deepEqual(lockdown, [['StartSession', false], ['StopSession', true]]);
    const handshake = fake.requests.find((r) => r.kind === 'tls');
    assert.ok(handshake.clientCert?.equals(pairing.host.der), 'the daemon presented the pair record\'s certificate');
    assert.ok(await app.until(() => app.streams.length === 1), 'the link reached the app');
    const rpc = connects(fake).filter((r) => r.values.PortNumber === muxPort(world.daemon.port));
    assert.deepEqual(rpc.map((r) => r.values.DeviceID), [7]);

    // The app's side of the secure link, with its forward in its device
    // information; the session is connected once the forward is ready.
    const phone = new FakePhone({ key: Buffer.from(SECRET, 'hex'), sessionId: SESSION_ID, platform: 'iOS' });
    const forward = { state: 'ready', httpPort: world.daemon.port, dataPort: DATA_PORT, token: key.toString('base64url') };
    const probe = await secureLinkHandshake({
      phone, send: (text) => app.send(text), messages: () => usbLinkMessages(app.texts), transport: 'usbmux',
      info: { capabilities: { usbHttpForwardV1: true }, usbHttpForward: forward },
    });
    assert.deepEqual(probe.params.usbHttpForward, { httpPort: world.daemon.port });
    await until('Connected', async () => (await request('debug.getStatus')).ok === 'Connected');
    assert.ok(app.data.some((d) => d.answered === READY), 'a data connection was handshaken');

    // A file of the session's lease, fetched by the app through the forward
    // from the daemon's resource route: its bytes and the route's headers.
    const grant = crypto.randomBytes(32).toString('base64url');
    const content = crypto.randomBytes(3000).toString('hex');
    // The phone's automatic start publishes its own package into the same
    // lease once it has packed the compiled output; on a busy machine that
    // can land after this registration and revoke it, even while its body is
    // on the way, so it is made and fetched again until it stands.
    let registered;
    let target;
    let answer;
    let split;
    await until('the registered file to be served whole', async () => {
      registered = await call(world.daemon, 'resource',
        { identity: world.identity, name: 'code', content, grant, contentType: 'application/gzip' });
      assert.ok(registered.ok, JSON.stringify(registered));
      target = `/${projectId}/remote-debug/resources/${registered.ok.leaseId}/code`;
      const record = await exchange({ app },
        `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${world.daemon.port}\r\nx-remotedwem-capability: ${grant}\r\n\r\n`);
      answer = record.answer.toString('latin1');
      split = answer.indexOf('\r\n\r\n');
      return split > 0 && answer.length - split - 4 === content.length;
    }, 30000);
    assert.ok(split > 0, answer.slice(0, 200));
    const [status, ...lines] = answer.slice(0, split).split('\r\n');
    assert.match(status, /^HTTP\/1\.1 200 /);
    const headers = Object.fromEntries(lines.map((l) => [l.slice(0, l.indexOf(':')).toLowerCase(), l.slice(l.indexOf(':') + 1).trim()]));
    assert.equal(headers['content-type'], 'application/gzip');
    assert.equal(headers['content-length'], String(content.length));
    assert.equal(headers['x-content-sha256'], registered.ok.sha256);
    assert.equal(headers['cache-control'], 'no-store');
    assert.equal(answer.slice(split + 4), content);

    // A fetch without the file's grant is the route's refusal, relayed.
    const refused = await exchange({ app },
      `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${world.daemon.port}\r\nx-remotedwem-capability: ${'x'.repeat(grant.length)}\r\n\r\n`);
    assert.match(refused.answer.toString('latin1'), /^HTTP\/1\.1 404 /);
  });
});
