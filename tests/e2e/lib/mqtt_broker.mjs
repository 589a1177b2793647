// Brokers for the cloud link's black-box suites: a local mosquitto with a
// TLS listener (a test CA and a certificate for "localhost" in a private
// folder, logins from a password file), and a faulty broker of the tests' own
// in front of it that misbehaves on its first connections and passes the
// later ones through.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';

import { startDebugWorld, until } from './remote_debug_host.mjs';
import { GENEROUS_MS } from './wait.mjs';

//! The cloud link's pause before it connects again, which no setting
//! shortens.
export const MQTT_RECONNECT_PAUSE_MS = 2500;

//! How long a test waits for the cloud link to be built again: the daemon's
//! own bounds on the way (its pause, and `bounds`, the shortened ones a
//! suite hands in that run before it) and room for the connection's work
//! (TLS on both ends, the login), which a sanitizer build on a busy machine
//! stretches to many seconds. Reached only when the link is not built again.
export function relinkWaitMs(...bounds) {
  return 2 * GENEROUS_MS + MQTT_RECONNECT_PAUSE_MS + bounds.reduce((sum, ms) => sum + ms, 0);
}

export function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

//! Main's answers that let a cloud start through: the project's compile
//! facts (mini-program `mini`), the framework, the authorization lists, the
//! language, the debug token request (`uid`, `debugToken`), the broker
//! `endpoint` and the package upload.
export function cloudStartRules({ endpoint, mini, uid, debugToken }) {
  return {
    'compiler.context': { body: { projectInfo: { projectId: mini, type: 'micro-app' } } },
    'framework.resolve': { body: { version: '3.41.4' } },
    'debug.authorization': { body: { cloudApi: [], legalStaticDomains: [] } },
    'debug.localization': { body: { language: null } },
    'debug.cloudRequest': (body) => (body.params?.api === 'zolt.open.miniprogram.devtools.debug.token.generate'
      ? { body: { status: 200, body: JSON.stringify({ result: { uid, debugToken } }) } }
      : { status: 500, body: {} }),
    'debug.mqttEndpoint': { body: { url: endpoint } },
    'debug.upload': { body: { url: 'https://cdn.example/pkg.zip' } },
  };
}

//! A cloud debug session's world: a local broker under `scratch/broker`
//! that takes the mini program's login (`mini`, `uid`) and `logins`; the
//! test host `host` started with it trusted (its CA as OpenSSL's default
//! roots) and `env`, on a micro-app project `projectId` (folder `scratch/p`,
//! data under `dataRoot`, `scratch/data`) whose compiled output a package
//! can be built from, Main played by `responder` and the host given `args`
//! (startDebugWorld). Resolves with { world, broker, dataRoot }; the caller
//! stops both.
export async function startCloudWorld(host, {
  scratch, launched, token, runtimeToken, responder, projectId, mini, uid, logins = [], env = {}, args = [],
}) {
  const broker = makeBroker(path.join(scratch, 'broker'), await freePort(), [[`${mini}_${uid}`, `${mini}_${uid}`], ...logins]);
  await broker.start();
  const dataRoot = path.join(scratch, 'data');
  let world;
  try {
    world = await startDebugWorld(host, {
      scratch, launched, token, runtimeToken, responder, projectId, name: 'P', folder: 'p', dataRoot,
      projectJson: '{\n  "type": "micro-app"\n}\n', env: { SSL_CERT_FILE: broker.ca, ...env }, args,
    });
  } catch (error) {
    await broker.stop();
    throw error;
  }
  const code = path.join(dataRoot, projectId, 'dev', 'miniprogram');
  fs.mkdirSync(code, { recursive: true });
  fs.writeFileSync(path.join(code, 'app-config.json'), '{}');
  fs.writeFileSync(path.join(code, 'app.js'), 'App({})');
  return { world, broker, dataRoot };
}

//! The broker's private folder `dir`: CA, server certificate (`key`, `cert`
//! for a broker of the test's own), a password file with `logins` ([user,
//! password] pairs) and configuration; `start` runs it, `stop` ends it by
//! its pid.
export function makeBroker(dir, port, logins) {
  fs.mkdirSync(dir, { mode: 0o700 });
  const run = (cmd, args) => execFileSync(cmd, args, { cwd: dir, stdio: 'ignore' });
  run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.crt', '-days', '1', '-subj', '/CN=test-ca']);
  run('openssl', ['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost']);
  fs.writeFileSync(path.join(dir, 'ext'), 'subjectAltName=DNS:localhost\n');
  run('openssl', ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.crt', '-days', '1', '-extfile', 'ext']);
  fs.writeFileSync(path.join(dir, 'passwd'), '', { mode: 0o600 });
  for (const [user, password] of logins) run('mosquitto_passwd', ['-b', 'passwd', user, password]);
  for (const f of ['ca.key', 'server.key', 'passwd']) fs.chmodSync(path.join(dir, f), 0o600);
  const conf = [
    `listener ${port} 127.0.0.1`, `cafile ${dir}/ca.crt`, `certfile ${dir}/server.crt`, `keyfile ${dir}/server.key`,
    'tls_version tlsv1.2', 'allow_anonymous false', `password_file ${dir}/passwd`, 'persistence false',
    `log_dest file ${dir}/broker.log`, 'log_type all',
  ];
  if (process.getuid?.() === 0) conf.push('user root');
  fs.writeFileSync(path.join(dir, 'broker.conf'), `${conf.join('\n')}\n`, { mode: 0o600 });
  const broker = {
    dir, port, proc: null, ca: path.join(dir, 'ca.crt'),
    key: fs.readFileSync(path.join(dir, 'server.key')), cert: fs.readFileSync(path.join(dir, 'server.crt')),
  };
  broker.log = () => (fs.existsSync(path.join(dir, 'broker.log')) ? fs.readFileSync(path.join(dir, 'broker.log'), 'utf8') : '');
  broker.start = async () => {
    broker.proc = spawn('mosquitto', ['-c', path.join(dir, 'broker.conf')], { stdio: 'ignore' });
    await until(() => new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
      socket.on('error', () => resolve(false));
    }), 'the broker listening', 20000);
  };
  broker.stop = async () => {
    if (!broker.proc || broker.proc.exitCode !== null) return;
    const ended = new Promise((resolve) => broker.proc.once('exit', resolve));
    broker.proc.kill('SIGTERM');
    await ended;
  };
  return broker;
}

// MQTT 3.1.1 packet types the faulty broker reads or writes.
const CONNECT = 1;
const PUBACK = 4;
const SUBSCRIBE = 8;
const PINGREQ = 12;

//! Whole packets out of `buffer` ({type, body}); the rest stays for later.
function takePackets(state, chunk, onPacket) {
  state.held = state.held.length ? Buffer.concat([state.held, chunk]) : chunk;
  let at = 0;
  for (;;) {
    if (state.held.length - at < 2) break;
    let length = 0;
    let multiplier = 1;
    let i = at + 1;
    let complete = false;
    for (; i < state.held.length && i < at + 5; i += 1) {
      length += (state.held[i] & 0x7f) * multiplier;
      multiplier *= 128;
      if ((state.held[i] & 0x80) === 0) { complete = true; i += 1; break; }
    }
    if (!complete || state.held.length < i + length) break;
    onPacket(state.held[at] >> 4, state.held.subarray(i, i + length));
    at = i + length;
  }
  state.held = state.held.subarray(at);
}

//! 7-byte QoS 1 PUBLISH packets on topic "a", packet ids 1 to `count`.
function qos1Burst(count) {
  const out = Buffer.alloc(count * 7);
  for (let n = 0; n < count; n += 1) {
    const id = n + 1;
    out.set([0x32, 0x05, 0x00, 0x01, 0x61, id >> 8, id & 0xff], n * 7);
  }
  return out;
}

//! A loopback listener that plays a broker gone wrong on its first `faulty`
//! connections and passes every later one through to the broker on port
//! `upstream` untouched. `fault`:
//! - "silent-tcp": accepts and says nothing (no TLS handshake);
//! - "no-connack": completes TLS and reads CONNECT, sends no CONNACK;
//! - "no-suback": acknowledges CONNECT, reads SUBSCRIBE, sends no SUBACK;
//! - "mute": acknowledges CONNECT and SUBSCRIBE, then reads everything and
//!   sends nothing (PINGREQs counted);
//! - "flood": acknowledges CONNECT, SUBSCRIBE and PINGREQ; its session's `flood()`
//!   then stops reading and sends `floodBytes` of 7-byte QoS 1 PUBLISH
//!   packets as fast as the connection takes them (`flushed` the bytes the
//!   kernel took, `lastFlush` when), `end()` sends no more than it has
//!   handed to the connection so far (`packets` then counts those), and
//!   `resume()` reads again (PUBACKs counted).
//! `attempts` counts every TCP connection; `sessions` holds one record per
//! faulty connection.
export async function startFaultyBroker({ fault, key, cert, upstream, faulty = 1, floodBytes = 0 }) {
  const fake = { attempts: 0, sessions: [], sockets: new Set() };
  const server = net.createServer((socket) => {
    fake.attempts += 1;
    fake.sockets.add(socket);
    socket.on('close', () => fake.sockets.delete(socket));
    socket.on('error', () => {});
    if (fake.attempts > faulty) {
      const up = net.connect(upstream, '127.0.0.1');
      fake.sockets.add(up);
      up.on('close', () => { fake.sockets.delete(up); socket.destroy(); });
      up.on('error', () => socket.destroy());
      socket.on('close', () => up.destroy());
      socket.pipe(up);
      up.pipe(socket);
      return;
    }
    const session = { pingreqs: 0, pubacks: 0, sent: 0, flushed: 0, total: 0, lastFlush: 0, closed: false };
    fake.sessions.push(session);
    socket.on('close', () => { session.closed = true; });
    if (fault === 'silent-tcp') {
      // Reads (so that it sees the end) and answers nothing.
      socket.resume();
      return;
    }
    const secure = new tls.TLSSocket(socket, { isServer: true, key, cert });
    secure.on('error', () => {});
    const state = { held: Buffer.alloc(0) };
    const flood = () => {
      const chunk = qos1Burst(9362);
      session.total = Math.floor(floodBytes / chunk.length) * chunk.length;
      session.packets = session.total / 7;
      session.lastFlush = Date.now();
      secure.pause();
      session.resume = () => secure.resume();
      session.end = () => {
        session.total = session.sent;
        session.packets = session.total / 7;
      };
      const pump = () => {
        while (session.sent < session.total) {
          session.sent += chunk.length;
          const more = secure.write(chunk, () => {
            session.flushed += chunk.length;
            session.lastFlush = Date.now();
          });
          if (!more) {
            secure.once('drain', pump);
            return;
          }
        }
      };
      pump();
    };
    secure.on('data', (chunk) => takePackets(state, chunk, (type, body) => {
      if (type === CONNECT && fault !== 'no-connack') {
        secure.write(Buffer.from([0x20, 0x02, 0x00, 0x00]));
      } else if (type === SUBSCRIBE && fault !== 'no-suback') {
        secure.write(Buffer.from([0x90, 0x03, body[0], body[1], 0x01]));
        if (fault === 'flood') session.flood = flood;
      } else if (type === PINGREQ) {
        session.pingreqs += 1;
        if (fault !== 'mute') secure.write(Buffer.from([0xd0, 0x00]));
      } else if (type === PUBACK) {
        session.pubacks += 1;
      }
    }));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  fake.port = server.address().port;
  fake.close = () => new Promise((resolve) => {
    for (const socket of fake.sockets) socket.destroy();
    server.close(resolve);
  });
  return fake;
}
