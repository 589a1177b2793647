// Black-box tests of the workspace daemon's one listening socket as phones
// on the local network and local clients meet it: the first-byte sniff, TLS
// from 127.0.0.1 with Node's `tls` module (versions, no ALPN, the LAN
// service and its route classes), the timing records that reach the fake
// Main as "debug.logs" capability calls, the connection limit, the time
// limits of LAN connections, and the LAN certificate (configured files, or a
// generated pair kept under the data root and reused).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { setTimeout as delay } from 'node:timers/promises';

import { fakeRuntimeService, launchDaemon, startDaemon as startProgram, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { FakeMain } from '../fakes/fake_main.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
const READY = /"endpoint":"http:\/\/127\.0\.0\.1:([0-9]+)"/;
const { scratch, launched } = suiteScratch('siteward-lan-');
const newToken = () => crypto.randomBytes(30).toString('base64url');

// The two LAN variables are never inherited from the environment running the tests.
function cleanEnv(extra = {}) {
  return { SITEWARD_LAN_TLS_CERT: '', SITEWARD_LAN_TLS_KEY: '', ...extra };
}

// A daemon with a data root of its own (or `dataRoot`), ready to use; with
// `failing`, one whose start is expected to fail (nothing is waited for).
async function startDaemon({ dataRoot, withRuntime = true, env = {}, failing = false } = {}) {
  const token = newToken();
  const config = { token };
  if (withRuntime) {
    const root = dataRoot ?? fs.mkdtempSync(path.join(scratch, 'data-'));
    config.runtimeService = fakeRuntimeService(newToken(), root);
  }
  if (failing) {
    const proc = launchDaemon(BIN, { env: cleanEnv(env), launched });
    proc.child.stdin.write(JSON.stringify(config) + '\n');
    return proc;
  }
  const proc = await startProgram(BIN, config, { env: cleanEnv(env), launched });
  assert.match(proc.line, READY);
  proc.token = token;
  return proc;
}

// The fake Main on the daemon's http transport route; it answers every
// capability call with 200 {} unless `respond` says otherwise.
function connectMain(proc, respond = () => ({ status: 200, body: {} })) {
  return FakeMain.connect(`ws://127.0.0.1:${proc.port}/api/v1/transport/http`, {
    headers: { host: proc.host, authorization: `Bearer ${proc.token}` },
    respond,
  });
}

// Timing records that `main` received, in arrival order.
function records(main) {
  return main.requests
    .filter((r) => r.method === 'POST' && r.target === '/capabilities')
    .map((r) => ({ raw: r.body.toString(), ...JSON.parse(r.body.toString()).params.records[0] }));
}

async function until(predicate, what, timeoutMs = 8000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await delay(20);
  }
}

// The next record from index `from` on with this event and these fields.
function nextRecord(main, from, event, fields) {
  return until(
    () => records(main).slice(from).find((r) => r.event === event && JSON.stringify(r.fields) === JSON.stringify(fields)),
    `${event} ${JSON.stringify(fields)}`,
  );
}

const noData = { phase: 'tls', reason: 'no_data', transport: 'lan' };
const handshakeFailed = { phase: 'tls', reason: 'handshake', transport: 'lan' };
const accepted = { phase: 'tls', transport: 'lan' };

// A plain TCP connection; resolves once connected.
function connectTcp(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => resolve(socket));
    socket.once('error', reject);
  });
}

// Resolves when `socket` closes, with the bytes it received meanwhile.
function closedWith(socket) {
  return new Promise((resolve) => {
    const chunks = [];
    socket.on('data', (c) => chunks.push(c));
    socket.on('error', () => {});
    socket.once('close', () => resolve(Buffer.concat(chunks)));
  });
}

// A TLS client on 127.0.0.1; resolves once the handshake is done.
function connectTls(port, options = {}) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false, ...options });
    socket.once('secureConnect', () => resolve(socket));
    socket.once('error', reject);
  });
}

// Reads HTTP/1.1 answers (Content-Length framed) from one socket in order.
function answerReader(socket) {
  let buffer = Buffer.alloc(0);
  let ended = false;
  let wake = () => {};
  socket.on('data', (c) => {
    buffer = Buffer.concat([buffer, c]);
    wake();
  });
  socket.on('close', () => {
    ended = true;
    wake();
  });
  socket.on('error', () => {});
  return async () => {
    for (;;) {
      const end = buffer.indexOf('\r\n\r\n');
      if (end >= 0) {
        const head = buffer.subarray(0, end).toString('latin1').split('\r\n');
        const length = Number(/\r\ncontent-length: *([0-9]+)/i.exec(`\r\n${head.slice(1).join('\r\n')}`)?.[1] ?? 0);
        if (buffer.length >= end + 4 + length) {
          const body = buffer.subarray(end + 4, end + 4 + length).toString();
          buffer = buffer.subarray(end + 4 + length);
          return { status: Number(head[0].split(' ')[1]), head, body };
        }
      }
      if (ended) throw new Error('connection closed before a whole answer');
      await new Promise((resolve) => (wake = resolve));
    }
  };
}

function requestText(method, target, headers = {}) {
  let text = `${method} ${target} HTTP/1.1\r\n`;
  for (const [name, value] of Object.entries(headers)) text += `${name}: ${value}\r\n`;
  return `${text}\r\n`;
}

describe('LAN listener with the fake Main connected', () => {
  let proc;
  let main;
  before(async () => {
    proc = await startDaemon();
    assert.ok(proc.port, `no ready line; stderr: ${proc.stderr}`);
    main = await connectMain(proc);
  });
  after(async () => {
    if (!proc) return;
    await stopDaemon(proc);
  });

  test('a bare TCP connection closed at once is reported to Main as "no_data"', async () => {
    const from = records(main).length;
    const socket = await connectTcp(proc.port);
    socket.end();
    const record = await nextRecord(main, from, 'lan.tls.reject', noData);
    assert.equal(
      record.raw,
      `{"method":"debug.logs","params":{"records":[{"event":"lan.tls.reject","fields":{"phase":"tls","reason":"no_data","transport":"lan"},"pid":${proc.child.pid},"source":"Timing"}]}}`,
    );
    const sent = main.requests.find((r) => r.body.toString() === record.raw);
    const contentType = sent.headers.find(([n]) => n.toLowerCase() === 'content-type');
    assert.equal(contentType?.[1], 'application/json');
  });

  test('TLS 1.3 and 1.2 handshakes from 127.0.0.1 select no ALPN protocol, even when "h2" is offered', async () => {
    for (const [version, servername] of [
      ['TLSv1.3', 'phone.local'],
      ['TLSv1.2', 'any.other.name'],
    ]) {
      const from = records(main).length;
      const socket = await connectTls(proc.port, {
        minVersion: version,
        maxVersion: version,
        ALPNProtocols: ['h2', 'http/1.1'],
        servername,
      });
      assert.equal(socket.getProtocol(), version);
      assert.equal(socket.alpnProtocol, false);
      const cert = socket.getPeerCertificate();
      assert.ok(cert.modulus, 'an RSA key');
      assert.equal(cert.bits, 2048);
      await nextRecord(main, from, 'lan.tls.accept', accepted);
      socket.destroy();
    }
  });

  test('requests over TLS reach the LAN service, each recorded with its route class', async () => {
    const socket = await connectTls(proc.port, { ALPNProtocols: ['h2'] });
    const next = answerReader(socket);
    const cases = [
      // [method, target, status, route class]
      ['GET', '/api/v1/status', 404, 'lan:unknown'],
      // The phone's routes: no WebSocket upgrade (400 from the socket
      // layer), a project id that is no UUID (404 of the resource route).
      ['GET', '/', 400, 'lan:root'],
      ['GET', '/p1/lan', 400, 'lan:route'],
      ['GET', '/p1/remote-debug/resources/l1/a/b.js', 404, 'lan:resource'],
      ['POST', '/', 405, 'lan:root'],
      ['GET', '/p1/other', 404, 'lan:unknown'],
    ];
    // All on one kept-alive connection: no Host or token is asked for.
    for (const [method, target, status, routeClass] of cases) {
      const from = records(main).length;
      socket.write(requestText(method, target, method === 'POST' ? { 'content-length': 0 } : {}));
      const answer = await next();
      assert.equal(answer.status, status, `${method} ${target}`);
      if (status === 404 && routeClass === 'lan:unknown') assert.equal(answer.body, '');
      if (routeClass === 'lan:resource') assert.equal(answer.body, '{"error":"not_found"}');
      await nextRecord(main, from, 'lan.http.result', {
        httpStatus: status,
        method,
        phase: 'http',
        target: routeClass,
        transport: 'lan',
      });
    }
    socket.destroy();
  });

  test('a client that offers only TLS 1.1 fails the handshake and is recorded', async () => {
    const from = records(main).length;
    const outcome = await connectTls(proc.port, {
      minVersion: 'TLSv1.1',
      maxVersion: 'TLSv1.1',
      ciphers: 'DEFAULT:@SECLEVEL=0',
    }).then(
      (socket) => {
        socket.destroy();
        return 'connected';
      },
      (error) => error.code ?? error.message,
    );
    assert.notEqual(outcome, 'connected');
    await nextRecord(main, from, 'lan.tls.reject', handshakeFailed);
  });

  test('plain HTTP from loopback reaches the loopback service; "/" is only on TLS', async () => {
    const socket = await connectTcp(proc.port);
    const next = answerReader(socket);
    const auth = { host: proc.host, authorization: `Bearer ${proc.token}` };
    const from = records(main).length;
    socket.write(requestText('GET', '/api/v1/status', auth));
    assert.equal((await next()).status, 200);
    socket.write(requestText('GET', '/', auth));
    const root = await next();
    assert.equal(root.status, 404);
    // The LAN routes on loopback are recorded too, without the guard.
    socket.write(requestText('GET', '/p1/lan', { host: proc.host }));
    assert.equal((await next()).status, 400);
    await nextRecord(main, from, 'lan.http.result', {
      httpStatus: 400,
      method: 'GET',
      phase: 'http',
      target: 'lan:route',
      transport: 'lan',
    });
    socket.destroy();
    // Plain connections from loopback are not TLS decisions: nothing else recorded.
    assert.deepEqual(
      records(main)
        .slice(from)
        .map((r) => r.event),
      ['lan.http.result'],
    );
  });

  // This machine's own network address makes a non-loopback peer without leaving it.
  const lanAddress = Object.values(os.networkInterfaces())
    .flat()
    .find((a) => a && a.family === 'IPv4' && !a.internal)?.address;
  test('a peer on the local network: plain text is dropped and recorded, TLS is served', { skip: lanAddress ? false : 'no non-loopback IPv4 address' }, async () => {
    const from = records(main).length;
    const plain = await new Promise((resolve, reject) => {
      const socket = net.connect({ port: proc.port, host: lanAddress, localAddress: lanAddress });
      socket.once('connect', () => resolve(socket));
      socket.once('error', reject);
    });
    const plainClosed = closedWith(plain);
    plain.write(requestText('GET', '/api/v1/status', { host: proc.host, authorization: `Bearer ${proc.token}` }));
    assert.equal((await plainClosed).length, 0);
    await nextRecord(main, from, 'lan.tls.reject', { phase: 'tls', reason: 'plaintext', transport: 'lan' });

    const phone = await connectTls(proc.port, { host: lanAddress, localAddress: lanAddress });
    const next = answerReader(phone);
    phone.write(requestText('GET', '/'));
    assert.equal((await next()).status, 400);
    phone.destroy();
  });

  test('a loopback client that sends nothing is closed after the 5 s sniff and recorded', async () => {
    const from = records(main).length;
    const socket = await connectTcp(proc.port);
    const started = Date.now();
    const received = await closedWith(socket);
    const waited = Date.now() - started;
    assert.equal(received.length, 0);
    assert.ok(waited >= 4500 && waited < 9000, `closed after ${waited} ms`);
    await nextRecord(main, from, 'lan.tls.reject', noData);
  });

  test('a handshake that stalls is cut off after 5 s; one the peer abandons at once', async () => {
    const from = records(main).length;
    const stalled = await connectTcp(proc.port);
    const abandoned = await connectTcp(proc.port);
    const started = Date.now();
    const stalledClosed = closedWith(stalled).then(() => Date.now() - started);
    // The first byte of a handshake record, then nothing more.
    stalled.write(Buffer.from([0x16]));
    abandoned.end(Buffer.from([0x16, 0x03, 0x01]));
    await nextRecord(main, from, 'lan.tls.reject', handshakeFailed);
    assert.ok(Date.now() - started < 4000, 'the abandoned handshake waited for the time limit');
    const waited = await stalledClosed;
    assert.ok(waited >= 4500 && waited < 9000, `closed after ${waited} ms`);
    await until(
      () => records(main).slice(from).filter((r) => r.event === 'lan.tls.reject' && r.fields.reason === 'handshake').length === 2,
      'a second handshake record',
    );
  });

  test('LAN peers cannot hold a connection, nor can loopback peers', async () => {
    // A: handshake, then nothing (30 s for the first head).
    // B: one request answered, then idle (60 s between requests).
    // C: half a head after the handshake (30 s for the head).
    // D: a loopback plain connection with half a head: the head limit of
    //    the other daemons (30 s).
    const a = await connectTls(proc.port);
    const b = await connectTls(proc.port);
    const c = await connectTls(proc.port);
    const d = await connectTcp(proc.port);
    const started = Date.now();
    const closedAt = (socket) => closedWith(socket).then(() => Date.now() - started);
    const aClosed = closedAt(a);
    const cClosed = closedAt(c);
    let dClosed = false;
    closedWith(d).then(() => (dClosed = true));
    c.write('GET / HTTP/1.1\r\nx-slow: ');
    d.write('GET /api/v1/status HTTP/1.1\r\nx-slow: ');
    const nextB = answerReader(b);
    b.write(requestText('GET', '/'));
    assert.equal((await nextB()).status, 400);
    const bAnswered = Date.now();
    let bClosed;
    b.once('close', () => (bClosed = Date.now() - bAnswered));

    const aTime = await aClosed;
    const cTime = await cClosed;
    assert.ok(aTime >= 29_000 && aTime < 40_000, `A closed after ${aTime} ms`);
    assert.ok(cTime >= 29_000 && cTime < 40_000, `C closed after ${cTime} ms`);
    assert.equal(bClosed, undefined, 'B was closed together with A');
    await until(() => bClosed !== undefined, 'B to be closed', 40_000);
    assert.ok(bClosed >= 59_000 && bClosed < 70_000, `B closed after ${bClosed} ms idle`);
    await until(() => dClosed, 'the loopback connection to be cut', 40_000);
  });
});

describe('connection limit and the bound on timing records', () => {
  test('1024 sniffing connections fill the limit; a WebSocket does not count; records in flight stop at 64', async () => {
    const proc = await startDaemon();
    // A Main that never answers: every record waits for its deadline.
    const main = await connectMain(proc, () => null);
    const idle = [];
    const early = [];
    try {
      for (let batch = 0; batch < 1024; batch += 128) {
        const sockets = await Promise.all(Array.from({ length: 128 }, () => connectTcp(proc.port)));
        for (const s of sockets) {
          s.on('error', () => {});
          s.once('close', () => early.push(s));
          idle.push(s);
        }
      }
      // The 1025th, from loopback, is answered 503 and closed.
      const extra = await connectTcp(proc.port);
      const extraClosed = closedWith(extra);
      extra.write(requestText('GET', '/api/v1/status', { host: proc.host, authorization: `Bearer ${proc.token}` }));
      assert.match((await extraClosed).toString(), /^HTTP\/1\.1 503 [^]*\{"error":"too_many_connections"\}$/);
      assert.equal(early.length, 0, 'one of the first 1024 was closed');

      // One leaves; once the daemon has seen it go, the next connection is
      // served (until then a new one may still meet the cap: 503).
      idle.shift().destroy();
      await until(async () => {
        const s = await connectTcp(proc.port);
        const next = answerReader(s);
        s.write(requestText('GET', '/api/v1/status', { host: proc.host, authorization: `Bearer ${proc.token}` }));
        const status = await next().then(
          (answer) => answer.status,
          () => undefined,
        );
        s.destroy();
        assert.ok(status === undefined || status === 200 || status === 503, `answered ${status}`);
        return status === 200;
      }, 'a connection served after one of the 1024 left', 20_000);
    } finally {
      for (const s of idle) s.destroy();
    }
    // The 1023 left and the one that made room each give a "no_data"
    // record; only 64 can wait for Main at once, the rest are dropped.
    await until(() => records(main).length >= 64, '64 records at Main');
    await delay(1000);
    assert.equal(records(main).length, 64);
    // Once their 5 s deadline has passed, records flow again.
    await delay(5000);
    const socket = await connectTcp(proc.port);
    socket.end();
    await until(() => records(main).length > 64, 'a record after the deadline');
    await stopDaemon(proc);
  });
});

describe('the share of peers on the local network', () => {
  // This machine's own network address makes a non-loopback peer without leaving it.
  const lanAddress = Object.values(os.networkInterfaces())
    .flat()
    .find((a) => a && a.family === 'IPv4' && !a.internal)?.address;
  const LAN_HELD = 1100;
  const PER_ADDRESS = 32;
  test(`${LAN_HELD} connections from one peer on the local network: its share is held, the rest closed at once, loopback served`, { skip: lanAddress ? false : 'no non-loopback IPv4 address' }, async () => {
    const proc = await startDaemon();
    const main = await connectMain(proc);
    const held = [];
    let closed = 0;
    try {
      for (let batch = 0; batch < LAN_HELD; batch += 100) {
        const sockets = await Promise.all(Array.from({ length: 100 }, () => new Promise((resolve, reject) => {
          const socket = net.connect({ port: proc.port, host: lanAddress, localAddress: lanAddress });
          socket.once('connect', () => resolve(socket));
          socket.once('error', reject);
        })));
        for (const s of sockets) {
          s.on('error', () => {});
          s.once('close', () => (closed += 1));
          held.push(s);
        }
      }
      await until(() => closed >= LAN_HELD - PER_ADDRESS, 'the connections past the share closed');
      const started = Date.now();
      const s = await connectTcp(proc.port);
      const next = answerReader(s);
      s.write(requestText('GET', '/api/v1/status', { host: proc.host, authorization: `Bearer ${proc.token}` }));
      const answer = await next();
      const took = Date.now() - started;
      s.destroy();
      assert.equal(answer.status, 200);
      // Still held when loopback was served (their 5 s sniff had not passed).
      assert.equal(held.length - closed, PER_ADDRESS, 'the share of one address held while loopback was served');
      console.log(`# loopback status answered in ${took} ms with ${PER_ADDRESS} LAN connections held`);
    } finally {
      for (const s of held) s.destroy();
    }
    await stopDaemon(proc);
  });
});

describe('LAN certificate', () => {
  const fingerprint = async (port) => {
    // A fresh daemon makes its pair in the background and counts that time
    // against the 5 s handshake; on a starved machine the first handshake
    // can run out before the pair exists. Which pair is served is what these
    // cases check, so a handshake cut before it began is tried again.
    let socket;
    for (let attempt = 1; ; attempt += 1) {
      try {
        socket = await connectTls(port);
        break;
      } catch (error) {
        if (attempt === 3 || !/before secure TLS connection was established/.test(String(error?.message))) throw error;
      }
    }
    const print = socket.getPeerCertificate().fingerprint256;
    socket.destroy();
    return print;
  };
  const makePair = (dir) => {
    fs.mkdirSync(dir, { recursive: true });
    const cert = path.join(dir, 'cert.pem');
    const key = path.join(dir, 'key.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=lan-test'], { stdio: 'ignore' });
    return { cert, key, print: new crypto.X509Certificate(fs.readFileSync(cert)).fingerprint256 };
  };

  test('a generated pair is kept owner-only under the data root and reused on the next start', async () => {
    const dataRoot = fs.mkdtempSync(path.join(scratch, 'kept-'));
    const first = await startDaemon({ dataRoot });
    const print = await fingerprint(first.port);
    await stopDaemon(first);
    const certFile = path.join(dataRoot, 'lan-tls-cert.pem');
    const keyFile = path.join(dataRoot, 'lan-tls-key.pem');
    for (const file of [certFile, keyFile]) assert.equal(fs.statSync(file).mode & 0o777, 0o600, file);
    assert.equal(new crypto.X509Certificate(fs.readFileSync(certFile)).fingerprint256, print);
    assert.match(fs.readFileSync(keyFile, 'latin1'), /^-----BEGIN PRIVATE KEY-----\n/);

    const second = await startDaemon({ dataRoot });
    assert.equal(await fingerprint(second.port), print);
    await stopDaemon(second);

    // An unusable kept pair is replaced by a new one.
    fs.writeFileSync(certFile, 'not a certificate');
    const third = await startDaemon({ dataRoot });
    const replaced = await fingerprint(third.port);
    assert.notEqual(replaced, print);
    assert.equal(new crypto.X509Certificate(fs.readFileSync(certFile)).fingerprint256, replaced);
    await stopDaemon(third);
  });

  test('without a data root each start makes a pair of its own', async () => {
    const one = await startDaemon({ withRuntime: false });
    const two = await startDaemon({ withRuntime: false });
    assert.notEqual(await fingerprint(one.port), await fingerprint(two.port));
    await stopDaemon(one);
    await stopDaemon(two);
  });

  test('the pair named by the two variables is served, and nothing is kept', async () => {
    const pair = makePair(path.join(scratch, 'configured'));
    const dataRoot = fs.mkdtempSync(path.join(scratch, 'cfg-'));
    const proc = await startDaemon({
      dataRoot,
      env: { SITEWARD_LAN_TLS_CERT: pair.cert, SITEWARD_LAN_TLS_KEY: pair.key },
    });
    assert.equal(await fingerprint(proc.port), pair.print);
    await stopDaemon(proc);
    assert.equal(fs.existsSync(path.join(dataRoot, 'lan-tls-key.pem')), false);
  });

  test('a configured pair that cannot be used stops the start', async () => {
    const one = makePair(path.join(scratch, 'one'));
    const two = makePair(path.join(scratch, 'two'));
    const cases = [
      ['a key of another certificate', { SITEWARD_LAN_TLS_CERT: one.cert, SITEWARD_LAN_TLS_KEY: two.key }],
      ['a missing key file', { SITEWARD_LAN_TLS_CERT: one.cert, SITEWARD_LAN_TLS_KEY: path.join(scratch, 'none.pem') }],
      ['a key in the certificate file', { SITEWARD_LAN_TLS_CERT: one.key, SITEWARD_LAN_TLS_KEY: one.key }],
    ];
    for (const [name, env] of cases) {
      const proc = await startDaemon({ env, failing: true });
      const { code } = await proc.exited;
      assert.equal(proc.stdout, '', name);
      assert.equal(code, 1, name);
      assert.match(proc.stderr, /^Error: invalid_lan_tls_identity/m, name);
    }
  });
});
