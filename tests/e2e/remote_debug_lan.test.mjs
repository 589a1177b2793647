// Black-box tests of the phone's routes through the test host: the LAN
// WebSocket ("/{project}/lan" and "/?token=") and the resource file route,
// over TLS on the listener's port (the self-signed certificate accepted) and
// the project routes over plain HTTP on loopback. Before a session every
// route refuses; a LAN start then lets one fake phone attach, seal its
// handshake and fetch the files registered in the session's lease with
// their grants, while a second link is refused; "debug.close" ends it. A
// phone that stops pinging ends its session with the heartbeat's code, also
// while a reload waits for its package release; a start refused busy after
// such an end leaves the runtime closed. A reload's package release that
// ends after the phone linked in again acts on no later reload. A reload
// whose caller has left still owns the relaunch the phone has not answered:
// the next reload is refused until the phone's answer comes.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import WebSocket from 'ws';

import { capabilityResponder } from '../fakes/fake_main.mjs';
import { FakePhone } from '../fakes/fake_phone.mjs';
import { suiteScratch } from './lib/daemon.mjs';
import { GENEROUS_MS, within } from './lib/wait.mjs';
import {
  debugStartRules, secureLinkHandshake, startDebugWorld, testRoutes, until, writeCompiledOutput, writeFakeHelper,
} from './lib/remote_debug_host.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const HOST = path.join(process.env.BACKEND_TOOLS_DIR ?? path.join(here, '../../build/tests/tools'), 'remote_debug_host');
const { scratch, launched } = suiteScratch('rd-lan-');
const TOKEN = crypto.randomBytes(30).toString('base64url');
const RUNTIME_TOKEN = crypto.randomBytes(30).toString('base64url');
const SESSION_ID = 'EU_00112233445566778899aabbccddeeff';
const SECRET = '0badc0de0badc0de0badc0de0badc0de0badc0de0badc0de0badc0de0badc0de';
const P = crypto.randomUUID();
const L = crypto.randomUUID();
const G = crypto.randomBytes(32).toString('base64url');
const G3 = crypto.randomBytes(16).toString('base64url');

const { call, post } = testRoutes(TOKEN);
//! The one LAN address of every daemon here.
const LAN_INTERFACES = [{ name: 'en0', flags: ['up', 'running'], family: 'inet', address: '192.168.1.20' }];

//! One request to the phone routes: over TLS (`tls`) or plain loopback; the
//! status, the raw header lines in order and the body (or how it ended).
function fetchRoute(daemon, { tls = true, method = 'GET', target, headers = {} }) {
  return new Promise((resolve, reject) => {
    const options = { host: '127.0.0.1', port: daemon.port, method, path: target, headers, agent: false };
    const req = (tls ? https : http).request(tls ? { ...options, rejectUnauthorized: false } : options, (res) => {
      const chunks = [];
      const raw = [];
      for (let i = 0; i < res.rawHeaders.length; i += 2) raw.push(res.rawHeaders[i]);
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, raw, body: Buffer.concat(chunks), complete: res.complete }));
      res.on('error', () => resolve({ status: res.statusCode, headers: res.headers, raw, body: Buffer.concat(chunks), complete: false }));
      res.on('aborted', () => resolve({ status: res.statusCode, headers: res.headers, raw, body: Buffer.concat(chunks), complete: false }));
    });
    req.on('error', reject);
    req.end();
  });
}

const upgradeHeaders = {
  connection: 'Upgrade', upgrade: 'websocket', 'sec-websocket-version': '13',
  'sec-websocket-key': crypto.randomBytes(16).toString('base64'),
};

//! A LAN WebSocket of the phone: every text it got, pongs, and how it ended.
function lanLink(daemon, target) {
  const ws = new WebSocket(`wss://127.0.0.1:${daemon.port}${target}`, { rejectUnauthorized: false });
  const link = { ws, texts: [], pongs: [], closed: null, protocol: null };
  ws.on('message', (data) => link.texts.push(data.toString('utf8')));
  ws.on('pong', (data) => link.pongs.push(data.toString('utf8')));
  ws.on('close', (code) => { link.closed = { code }; });
  ws.on('error', () => {});
  link.open = new Promise((resolve, reject) => {
    ws.once('open', () => { link.protocol = ws.protocol; resolve(); });
    ws.once('unexpected-response', (req, res) => reject(new Error(`status ${res.statusCode}`)));
    ws.once('error', reject);
  });
  return link;
}

//! A world on one LAN address whose heartbeat is shortened to 1.5 s (a
//! setting that can only shorten it); `options` as `startDebugWorld` takes
//! them.
function startHeartbeatWorld(options) {
  return startDebugWorld(HOST, {
    scratch, launched, token: TOKEN, runtimeToken: RUNTIME_TOKEN, ...options,
    interfaces: LAN_INTERFACES,
    env: { ZOLT_SITEWARD_DEBUG_HEARTBEAT_MS: '1500' },
  });
}

//! How many package steps (a start's or a reload's "preparePackage") the
//! live session of `identity` has ended, well or not.
async function packageSteps(daemon, identity) {
  const { ok: log } = await call(daemon, 'session-log', { identity });
  return log.records.filter((r) => r.message === 'host.request.complete' && r.fields.method === 'preparePackage').length;
}

//! A protocol-3 phone linked in on project `projectId`'s LAN route up to
//! its first ping, answered: the phone and its link. `miniappId`: the
//! mini-program its running instances name.
async function linkSecurePhone(daemon, projectId, { miniappId } = {}) {
  const link = lanLink(daemon, `/${projectId}/lan`);
  await link.open;
  const phone = new FakePhone({ key: Buffer.from(SECRET, 'hex'), sessionId: SESSION_ID, ...(miniappId ? { miniappId } : {}) });
  await secureLinkHandshake({
    phone, send: (text) => link.ws.send(text), messages: () => link.texts.map((t) => JSON.parse(t)), transport: 'websocket',
  });
  return { phone, link };
}

//! The phone app of a secure LAN link until `stop()`: it pings about once a
//! second, runs each start, and each relaunch while `holdRelaunch()` is
//! false, with a new instance named by `tag`, and lists the running
//! instance's one logic session. `launch(message)` answers a start or
//! relaunch with a new instance (which it gives) and `reportStarted(instance)`
//! reports its start, for a test that runs a held relaunch itself;
//! `sealed()` reads what the daemon sent.
function lanPhoneApp({ phone, link, tag, holdRelaunch = () => false }) {
  const sealed = () => link.texts.map((t) => JSON.parse(t)).filter((m) => m.nonce).map((m) => phone.open(JSON.stringify(m)));
  const answered = new Set();
  let instance;
  let launches = 0;
  let changeSeq = 0;
  let running = true;
  const launch = (message) => {
    answered.add(`${message.method}:${message.id}`);
    launches += 1;
    instance = { instance_id: `i-${tag}-${launches}`, operation_id: `o-${tag}-${launches}` };
    link.ws.send(phone.respond(message.id, instance));
    return instance;
  };
  const reportStarted = (started) => link.ws.send(
    phone.request('IDE.StartResult', `started-${started.instance_id}`, phone.dwem({ ...started, status: 'success' })));
  const loop = (async () => {
    for (let turn = 0; running; turn++) {
      if (turn % 20 === 0) {
        const seq = turn / 20 + 1;
        link.ws.send(phone.request('IDE.Ping', `ping-${seq}`, { ...phone.hello, ping_seq: seq }));
      }
      for (const m of sealed()) {
        const key = `${m.method}:${m.id}`;
        if (answered.has(key)) continue;
        if (m.method === 'Client.Start' || (m.method === 'Client.Relaunch' && !holdRelaunch())) {
          reportStarted(launch(m));
        } else if (m.method === 'Client.GetSessionList' && instance) {
          answered.add(key);
          changeSeq += 1;
          link.ws.send(phone.respond(m.id, phone.dwem({ change_seq: changeSeq, sessions: [
            { session_id: changeSeq, instance_id: instance.instance_id, miniapp_id: 'mini_1', type: 'logic', cdp_backend: 'synthetic' },
          ] })));
        }
      }
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  })();
  return { sealed, launch, reportStarted, stop: async () => { running = false; await loop; } };
}

describe('the phone routes of a LAN debug session', () => {
  let world;
  let daemon;
  let identity;
  let pairing;
  const dataRoot = path.join(scratch, 'data');
  const responder = capabilityResponder();
  const request = (kind, args = []) =>
    call(daemon, 'request', { requestId: crypto.randomUUID(), kind, args, identity });
  const resourcePath = (lease, file, query = '') => `/${P}/remote-debug/resources/${lease}/${file}${query}`;

  before(async () => {
    responder.rules = debugStartRules({ sessionId: SESSION_ID, secret: SECRET });
    world = await startDebugWorld(HOST, {
      scratch, launched, token: TOKEN, runtimeToken: RUNTIME_TOKEN, responder, projectId: P, name: 'P', folder: 'p',
      dataRoot, interfaces: LAN_INTERFACES,
    });
    ({ daemon, identity } = world);
    // A compiled output the phone's start can be packed from (a failed
    // package would show as the phase).
    const code = path.join(writeCompiledOutput(dataRoot, P), 'miniprogram');
    fs.writeFileSync(path.join(code, 'app.js'), 'App({})');
  });
  after(() => world?.stop());

  test('before a session every phone route refuses with its fixed answer', async () => {
    const hex = P.replaceAll('-', '');
    const rows = [
      [`/p1/lan`, 404, 'not_found'],
      [`/${P}/lan`, 410, 'runtime_unavailable'],
      [`/${hex}/lan`, 410, 'runtime_unavailable'],
      [`/%7B${P}%7D/lan`, 410, 'runtime_unavailable'],
      [`/urn:uuid:${P}/lan`, 410, 'runtime_unavailable'],
      ['/?token=a-b', 404, 'not_found'],
      ['/?token=', 404, 'not_found'],
      ['/?x=1', 404, 'not_found'],
      ['/?token=A&token=A', 404, 'not_found'],
    ];
    for (const [target, status, code] of rows) {
      const answer = await fetchRoute(daemon, { target, headers: upgradeHeaders });
      assert.equal(answer.status, status, target);
      assert.deepEqual(JSON.parse(answer.body.toString('utf8')), { error: code }, target);
    }
    // The project routes answer the same on loopback; "/" is not theirs there.
    for (const [target, status] of [[`/${P}/lan`, 410], [`/p1/lan`, 404]]) {
      assert.equal((await fetchRoute(daemon, { tls: false, target, headers: { ...upgradeHeaders, host: daemon.host } })).status, status);
    }
    const files = ['code', 'x'.repeat(513), 'remotedebug/.x', `remotedebug/${'a'.repeat(257)}`, 'remotedebug/a/b', 'other'];
    for (const file of files) {
      const answer = await fetchRoute(daemon, { target: resourcePath(L, file) });
      assert.equal(answer.status, 404, file.slice(0, 30));
      assert.deepEqual(JSON.parse(answer.body.toString('utf8')), { error: 'not_found' });
    }
    assert.equal((await fetchRoute(daemon, { method: 'POST', target: resourcePath(L, 'code') })).status, 405);
  });

  test('a LAN start pairs, and one phone link attaches and seals its handshake', async () => {
    const started = await request('debug.start', ['lan']);
    assert.ok(started.ok, JSON.stringify(started));
    pairing = started.ok;
    assert.match(pairing.qrCode, new RegExp(`lan=wss://192\\.168\\.1\\.20:\\d+/${P}/lan&token=${SESSION_ID}&v=3$`));
    assert.deepEqual(await request('debug.getStatus'), { ok: 'QRcode' });

    const first = lanLink(daemon, `/${P}/lan`);
    await first.open;
    assert.equal(first.protocol, '', 'no subprotocol');
    // A second link is upgraded, refused by the session and closed.
    const second = lanLink(daemon, `/?token=${SESSION_ID}&x=1`);
    await second.open;
    await until(() => second.closed, 'the second link closed');
    first.ws.ping('keep');
    await until(() => first.pongs.includes('keep'), 'the pong of the first link');
    assert.equal(first.closed, null);

    const phone = new FakePhone({ key: Buffer.from(SECRET, 'hex'), sessionId: SESSION_ID });
    const hello = { vizudavore_v: 2, session_generation: 5, client_id: 1 };
    first.ws.send(phone.notify('IDE.TransportReady', { ...hello, transport: 'websocket' }));
    const probeText = await until(() => first.texts.find((t) => t.includes('Client.GetDeviceInfo')), 'the device probe');
    const probe = JSON.parse(probeText);
    assert.match(probe.id, /^lan-probe-\d+$/);
    assert.equal(probeText,
      `{"jsonrpc":"2.0","method":"Client.GetDeviceInfo","id":"${probe.id}","params":{"capabilities":{"instanceClosed":true,"secureLegacyRpcV1":true}}}`);
    first.ws.send(phone.respond(probe.id, { ...hello, platform: 'Android' }));
    first.ws.send(phone.request('IDE.Ping', '1', { ...hello, ping_seq: 0 }));
    const pong = await until(() => first.texts.map((t) => JSON.parse(t)).find((m) => m.id === '1' && m.nonce), 'the sealed pong');
    assert.equal(phone.open(JSON.stringify(pong)).field, 'result');
    await until(async () => (await request('debug.getStatus')).ok === 'Connected', 'Connected');

    const { ok: status } = await call(daemon, 'status', { identity });
    assert.equal(status.kind, 'lan');
    assert.equal(status.secure, true);
    assert.equal(status.stopped, false);
    assert.equal(status.pairing.pairingId, pairing.pairingId);
    assert.deepEqual(Object.keys(status), [...Object.keys(status)].sort());
    first.ws.close();
    await until(() => first.closed, 'the first link closed');
  });

  test('files of the lease are served only with their grant, and revoked ones are gone', async () => {
    const register = async (name, extra) => {
      const { ok } = await call(daemon, 'resource', { identity, name, contentType: 'application/octet-stream', ...extra });
      assert.ok(ok, name);
      return ok;
    };
    const header = { 'x-remotedwem-capability': G };
    // The handshake above began the phone's automatic start, whose package
    // step registers its own "code" and "functional" in this lease under a
    // grant of its own, replacing entries of those names (and cutting off
    // their running downloads). On a busy machine it ends after the test has
    // gone on, so ours are registered only once it has ended.
    await until(async () => (await packageSteps(daemon, identity)) > 0, 'the automatic start\'s package step', 30000);
    const code = await register('code', { content: 'the code', grant: G });
    await register('functional', { content: 'functional', grant: G });
    await register('lang.json', { content: '{}', grant: G3 });
    await register('app.js', { content: 'App({})', grant: null });
    assert.equal(code.projectId, P);
    const lease = code.leaseId;
    const got = await fetchRoute(daemon, { target: resourcePath(lease, 'code'), headers: header });
    assert.equal(got.status, 200);
    assert.deepEqual(got.raw.slice(0, 4), ['Content-Type', 'Content-Length', 'X-Content-SHA256', 'Cache-Control']);
    assert.equal(got.headers['content-length'], String(code.size));
    assert.equal(got.headers['x-content-sha256'], code.sha256);
    assert.equal(got.headers['cache-control'], 'no-store');
    assert.equal(got.body.toString('utf8'), 'the code');
    const head = await fetchRoute(daemon, { method: 'HEAD', target: resourcePath(lease, 'code'), headers: header });
    assert.equal(head.status, 200);
    assert.equal(head.headers['content-length'], String(code.size));
    assert.equal(head.body.length, 0);

    const wrong = 'x'.repeat(G.length);
    const rows = [
      ['code', `?grant=${G}`, header, 404],
      ['code', `?grant=${G}`, {}, 404],
      ['code', '', { 'x-remotedwem-capability': wrong }, 404],
      ['functional', `?grant=${G}`, { 'x-remotedwem-capability': wrong }, 404],
      ['functional', `?grant=${G}`, {}, 200],
      ['lang.json', '', header, 404],
      ['lang.json', `?grant=${G3}`, {}, 200],
      ['lang.json', `?grant=${G3}&x=1`, {}, 404],
      ['remotedebug/app.js', '', {}, 200],
      ['remotedebug/app.js', '?a=1', {}, 404],
    ];
    for (const [file, query, headers, status] of rows) {
      const answer = await fetchRoute(daemon, { target: resourcePath(lease, file, query), headers });
      assert.equal(answer.status, status, `${file}${query} ${Object.keys(headers)}`);
      if (status === 404) assert.deepEqual(JSON.parse(answer.body.toString('utf8')), { error: 'not_found' });
    }
    // The same route on loopback, unguarded.
    const plain = await fetchRoute(daemon, { tls: false, target: resourcePath(lease, 'remotedebug/app.js'), headers: { host: daemon.host } });
    assert.equal(plain.status, 200);
    assert.equal(plain.body.toString('utf8'), 'App({})');

    assert.deepEqual(await call(daemon, 'revoke-resource', { name: 'code' }), { ok: true });
    const revoked = await fetchRoute(daemon, { target: resourcePath(lease, 'code'), headers: header });
    assert.equal(revoked.status, 410);
    assert.deepEqual(JSON.parse(revoked.body.toString('utf8')), { error: 'resource_revoked' });
  });

  test('debug.close ends the session and the project route answers gone again', async () => {
    const link = lanLink(daemon, `/${P}/lan`);
    await link.open;
    assert.ok((await request('debug.close')).ok !== undefined);
    await until(() => link.closed, 'the link closed by the session');
    const answer = await fetchRoute(daemon, { target: `/${P}/lan`, headers: upgradeHeaders });
    assert.equal(answer.status, 410);
    const { err } = await call(daemon, 'status', { identity });
    assert.equal(err, 'REMOTE_DEBUG_CLOSED');
  });
});

// A protocol-3 phone that pings once and then goes silent, against a daemon
// whose heartbeat is shortened to 1.5 s (a setting that can only shorten
// it): the time-out ends the session, its code is written to the session's
// log as a protocol error, and the ended session's status is "Closed".
describe('a LAN session whose phone stops pinging', () => {
  const H = crypto.randomUUID();
  let world;
  let daemon;
  let identity;
  const dataRoot = path.join(scratch, 'data-heartbeat');
  const responder = capabilityResponder();
  const request = (kind, args = []) =>
    call(daemon, 'request', { requestId: crypto.randomUUID(), kind, args, identity });

  before(async () => {
    responder.rules = debugStartRules({ sessionId: SESSION_ID, secret: SECRET });
    world = await startHeartbeatWorld({ responder, projectId: H, name: 'H', folder: 'h', dataRoot });
    ({ daemon, identity } = world);
    writeCompiledOutput(dataRoot, H);
  });
  after(() => world?.stop());

  test('the heartbeat time-out ends the session and is logged as a protocol error', async () => {
    const started = await request('debug.start', ['lan']);
    assert.ok(started.ok, JSON.stringify(started));
    // One ping, answered; then nothing more from the phone.
    const { link } = await linkSecurePhone(daemon, H);
    const live = ['QRcode', 'Connected', 'Loaded'];
    const ended = await until(async () => {
      const { ok } = await request('debug.getStatus');
      return !live.includes(ok) && ok;
    }, 'the end of the session', 20000);
    // The stop sequence's "Closed" replaces the code as the last phase.
    assert.equal(ended, 'Closed');
    await until(() => link.closed, 'the phone link closed by the session');
    assert.deepEqual(await call(daemon, 'session', { identity }), { err: 'REMOTE_DEBUG_CLOSED' }, 'no live session');
    // The ended session's log: the time-out as a protocol error, once.
    const { ok: log } = await call(daemon, 'session-log', { identity, ended: true });
    const errors = log.records.filter((r) => r.message === 'protocol.error').map((r) => r.fields.errorCode);
    assert.deepEqual(errors, ['REMOTE_DEBUG_HEARTBEAT_TIMEOUT'], JSON.stringify(log.records.map((r) => r.message)));
  });
});

// A reload waits in its package release (the ready app's package build is
// held on Main's "debug.authorization", which Main answers late) when the
// phone goes silent: the heartbeat ends the session, the daemon lives, the
// reload is answered, and the write it left is no unknown outcome, so a new
// start of the runtime goes through.
describe('a LAN session whose phone goes silent while a reload waits for its package', () => {
  const R = crypto.randomUUID();
  let world;
  let daemon;
  let identity;
  const dataRoot = path.join(scratch, 'data-reload');
  const responder = capabilityResponder();
  const request = (kind, args = []) =>
    call(daemon, 'request', { requestId: crypto.randomUUID(), kind, args, identity });

  before(async () => {
    responder.rules = {
      ...debugStartRules({ sessionId: SESSION_ID, secret: SECRET }),
      // A mini-program the secure package is built for.
      'compiler.context': { body: { projectInfo: { projectId: 'mini_1', projectName: 'Mini' } } },
    };
    world = await startHeartbeatWorld({ responder, projectId: R, name: 'R', folder: 'r', dataRoot });
    ({ daemon, identity } = world);
    writeCompiledOutput(dataRoot, R);
  });
  after(() => world?.stop());

  test('the daemon lives and the next start is no unknown outcome', async () => {
    const started = await request('debug.start', ['lan']);
    assert.ok(started.ok, JSON.stringify(started));
    const authorization = responder.hold('debug.authorization');
    const { phone, link } = await linkSecurePhone(daemon, R);
    // The phone pings on until the reload waits; then it says nothing more.
    let pinging = true;
    const pings = (async () => {
      for (let seq = 1; pinging; seq++) {
        link.ws.send(phone.request('IDE.Ping', `ping-${seq}`, { ...phone.hello, ping_seq: seq }));
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
    })();
    let reloading;
    try {
      // The ready app's package build holds the package while it asks Main.
      await until(authorization.asked, 'the package build asking Main', 20000);
      reloading = request('debug.reload');
      // The reload's request is handed to the session: its ticket is out.
      await until(async () => (await call(daemon, 'fence', { op: 'view', identity })).ok?.pending === 1,
        'the reload handed to the session');
    } finally {
      pinging = false;
      await pings;
    }
    const reloaded = await reloading.catch((error) => ({ thrown: String(error) }));
    assert.equal(world.daemon.child.exitCode, null, 'the daemon lives');
    assert.ok(reloaded.err, JSON.stringify(reloaded));
    await until(async () => (await request('debug.getStatus')).ok === 'Closed', 'the end of the session', 20000);
    await until(() => link.closed, 'the phone link closed by the session');
    assert.deepEqual((await call(daemon, 'fence', { op: 'view', identity })).ok, { state: 'idle' });
    // Main answers at last; the ended session's build has nobody to give its package to.
    authorization.answer({ body: { cloudApi: [], legalStaticDomains: [] } });

    const again = await request('debug.start', ['lan']);
    assert.ok(again.ok, JSON.stringify(again));
    assert.equal(again.ok.transport, 'lan');
    assert.ok((await request('debug.close')).ok, 'closed');
  });
});

// Two projects: runtime A's LAN session ends by itself (its phone stops
// pinging), then A's USB start is refused at once ("resource_busy") while
// runtime B's USB start holds the daemon's one USB lock (its accessory
// "open" never answered). A session that ended by itself is nothing to
// tear down: A stays closed, not unknown, and A's next start goes through.
describe('a start refused busy after a session that ended by its heartbeat', () => {
  const A = crypto.randomUUID();
  const B = crypto.randomUUID();
  let world;
  const dataRoot = path.join(scratch, 'data-busy');
  const helperLog = path.join(scratch, 'busy-helper.log');
  const responder = capabilityResponder();
  const request = (project, kind, args = []) =>
    call(world.daemon, 'request', { requestId: crypto.randomUUID(), kind, args, identity: world.identities[project] });
  const helperOperations = () => (fs.existsSync(helperLog) ? fs.readFileSync(helperLog, 'utf8') : '')
    .split('\n').filter(Boolean).map((line) => JSON.parse(JSON.parse(line).header).operation);
  const phoneSelection = { platform: 'usb', deviceId: 'aoa:20:1.3' };
  // Another phone: a device that B's start holds is refused before any start.
  const otherPhone = { platform: 'usb', deviceId: 'aoa:20:1.4' };

  before(async () => {
    responder.rules = debugStartRules({ sessionId: SESSION_ID, secret: SECRET });
    const usbHelperPath = writeFakeHelper(scratch, {
      log: helperLog,
      never: ['open'],
      results: {
        mux: JSON.stringify({ devices: [], errors: [] }),
        devices: JSON.stringify({ devices: [{ deviceId: 'aoa:20:1.3', platform: 'usb', state: 'candidate' }], errors: [] }),
      },
    });
    world = await startHeartbeatWorld({
      responder, projectId: A, name: 'A', folder: 'busy-a', dataRoot, runtime: { usbHelperPath },
      others: [{ projectId: B, name: 'B', folder: 'busy-b' }],
    });
  });
  after(() => world?.stop());

  test('the refused start leaves the runtime closed, and the next start goes through', async () => {
    // A's session: one ping, then silence until the heartbeat ends it.
    const started = await request(A, 'debug.start', ['lan']);
    assert.ok(started.ok, JSON.stringify(started));
    const { link } = await linkSecurePhone(world.daemon, A);
    await until(async () => (await request(A, 'debug.getStatus')).ok === 'Closed', 'the heartbeat\'s end', 20000);
    await until(() => link.closed, 'the phone link closed by the session');

    // B's USB start waits in the accessory "open", holding the USB lock.
    // (Its answer is not waited for: the open never ends.)
    request(B, 'debug.start', ['usb', phoneSelection]).catch(() => {});
    await until(() => helperOperations().includes('open'), 'B\'s accessory open', 20000);
    assert.deepEqual(await request(A, 'debug.start', ['usb', otherPhone]), { err: 'resource_busy' });
    assert.deepEqual(await request(A, 'debug.getStatus'), { ok: 'Closed' });

    // A's next start, over the LAN (no USB lock to wait for), goes through.
    const again = await request(A, 'debug.start', ['lan']);
    assert.ok(again.ok, JSON.stringify(again));
    assert.equal(again.ok.transport, 'lan');
    assert.ok((await request(A, 'debug.close')).ok);
    assert.ok((await request(B, 'debug.close')).ok, 'B closed');
  });
});

// Main's package questions wait, each for its own answer. A reload waits in
// its package release (behind the first link's start, whose package build
// asks Main) when the phone's link closes; the phone links in again, and a
// second reload waits behind the new link's start. The first link's build
// ends first: its reload has ended, so its release reports to nobody and
// the second reload, still waiting for its own release, is not answered
// (neither told the session closed nor sent on). When the second build
// ends, the new start goes to the phone (not answered yet) and the second
// reload's own relaunch is refused as the start is under way; once the
// phone runs the start, a reload reaches the phone.
describe('a reload after the phone links in again while the earlier link\'s reload waits for its package', () => {
  const S = crypto.randomUUID();
  let world;
  let daemon;
  let identity;
  const dataRoot = path.join(scratch, 'data-relink');
  const responder = capabilityResponder();
  const request = (kind, args = []) =>
    call(daemon, 'request', { requestId: crypto.randomUUID(), kind, args, identity });
  const fence = async () => (await call(daemon, 'fence', { op: 'view', identity })).ok;
  const builds = () => packageSteps(daemon, identity);
  const authorization = { body: { cloudApi: [], legalStaticDomains: [] } };

  before(async () => {
    responder.rules = {
      ...debugStartRules({ sessionId: SESSION_ID, secret: SECRET }),
      'compiler.context': { body: { projectInfo: { projectId: 'mini_1', projectName: 'Mini' } } },
    };
    world = await startDebugWorld(HOST, {
      scratch, launched, token: TOKEN, runtimeToken: RUNTIME_TOKEN, responder, projectId: S, name: 'S', folder: 's',
      dataRoot, interfaces: LAN_INTERFACES,
    });
    ({ daemon, identity } = world);
    writeCompiledOutput(dataRoot, S);
  });
  after(() => world?.stop());

  test('the earlier release acts on nothing, and a reload reaches the phone of the new link', async () => {
    const started = await request('debug.start', ['lan']);
    assert.ok(started.ok, JSON.stringify(started));
    const asks = [];
    responder.rules['debug.authorization'] = () => new Promise((resolve) => asks.push(resolve));

    const first = await linkSecurePhone(daemon, S, { miniappId: 'mini_1' });
    await until(() => asks.length === 1, 'the first link\'s package build asking Main', 20000);
    const firstReload = request('debug.reload');
    await until(async () => (await fence())?.pending === 1, 'the first reload handed to the session');
    first.link.ws.close();
    const firstAnswer = await firstReload;
    assert.ok(firstAnswer.err, JSON.stringify(firstAnswer));
    assert.deepEqual(await fence(), { state: 'idle' });

    const second = await linkSecurePhone(daemon, S, { miniappId: 'mini_1' });
    await until(() => asks.length === 2, 'the second link\'s package build asking Main', 20000);
    let secondAnswer;
    const secondReload = request('debug.reload').then((answer) => { secondAnswer = answer; });
    await until(async () => (await fence())?.pending === 1, 'the second reload handed to the session');

    // The first link's build ends, and its session turn has passed.
    const built = await builds();
    asks[0](authorization);
    await until(async () => (await builds()) > built, 'the first link\'s build ended');
    assert.ok((await call(daemon, 'control', { identity, method: 'status' })).ok);
    assert.equal(secondAnswer, undefined, JSON.stringify(secondAnswer));

    asks[1](authorization);
    await secondReload;
    assert.doesNotMatch(JSON.stringify(secondAnswer), /REMOTE_DEBUG_CLOSED/);
    assert.match(secondAnswer.err ?? '', /REMOTE_DWEM_COMMAND_IN_PROGRESS/, JSON.stringify(secondAnswer));
    assert.deepEqual(await fence(), { state: 'idle' });

    // The phone runs the start, and each relaunch it is sent.
    responder.rules['debug.authorization'] = authorization;
    const app = lanPhoneApp({ ...second, tag: 's' });
    try {
      await until(async () => (await call(daemon, 'status', { identity })).ok?.miniappSelected === true,
        'the start run by the phone');
      const reloaded = await request('debug.reload');
      assert.ok(reloaded.ok, JSON.stringify(reloaded));
      assert.equal(app.sealed().filter((m) => m.method === 'Client.Relaunch').length, 1, 'the relaunch reached the phone');
    } finally {
      await app.stop();
    }
    assert.ok((await request('debug.close')).ok);
  });
});

// Reload 1 comes through the automation tool, whose time limit ends its
// caller while the phone has not answered its relaunch (Main holds the
// relaunch's package, so the relaunch cannot have been answered when the
// limit ends the call). The engine still runs that relaunch: reload 2 is
// refused at once, before its package release runs, and its ticket is
// released. The phone then gets reload 1's relaunch (one, not two), fetches
// its manifest without Main being asked again (the package reload 1 built is
// still there), and runs it; a third reload then goes out with a relaunch
// of its own and is answered by it.
describe('a reload whose caller has left while the phone holds its relaunch', () => {
  const Q = crypto.randomUUID();
  let world;
  let daemon;
  let identity;
  const dataRoot = path.join(scratch, 'data-left');
  const responder = capabilityResponder();
  const request = (kind, args = []) =>
    call(daemon, 'request', { requestId: crypto.randomUUID(), kind, args, identity });
  const tool = async (name, args = {}) => {
    const answer = await post(daemon, '/api/v1/mcp/call',
      { sessionId: 's1', requestId: crypto.randomUUID(), name, arguments: args, projectId: Q });
    return { status: answer.status, body: answer.text ? JSON.parse(answer.text) : undefined };
  };
  const fence = async () => (await call(daemon, 'fence', { op: 'view', identity })).ok;
  const authorization = { body: { cloudApi: [], legalStaticDomains: [] } };
  // Main's package answers: each call counted, held while `holding`.
  const asks = [];
  let holding = false;

  before(async () => {
    responder.rules = {
      ...debugStartRules({ sessionId: SESSION_ID, secret: SECRET }),
      'compiler.context': { body: { projectInfo: { projectId: 'mini_1', projectName: 'Mini' } } },
      'debug.authorization': () => new Promise((resolve) => {
        asks.push(resolve);
        if (!holding) resolve(authorization);
      }),
    };
    world = await startDebugWorld(HOST, {
      scratch, launched, token: TOKEN, runtimeToken: RUNTIME_TOKEN, responder, projectId: Q, name: 'Q', folder: 'q',
      dataRoot, interfaces: LAN_INTERFACES,
    });
    ({ daemon, identity } = world);
    writeCompiledOutput(dataRoot, Q);
  });
  after(() => world?.stop());

  test('the next reload is refused until the phone answers the first one\'s relaunch', async () => {
    const started = await request('debug.start', ['lan']);
    assert.ok(started.ok, JSON.stringify(started));
    const linked = await linkSecurePhone(daemon, Q, { miniappId: 'mini_1' });
    const { phone, link } = linked;
    let holdRelaunch = false;
    const app = lanPhoneApp({ ...linked, tag: 'q', holdRelaunch: () => holdRelaunch });
    const relaunches = () => app.sealed().filter((m) => m.method === 'Client.Relaunch');
    try {
      await until(async () => (await call(daemon, 'status', { identity })).ok?.miniappSelected === true,
        'the start run by the phone');
      const selected = await until(async () => {
        const answer = await tool('ide.runtime.select', { kind: 'lan', target: 'service' });
        return answer.status === 200 && answer;
      }, 'the service runtime');
      const { runtime } = selected.body;

      // Reload 1. Its caller's limit is far beyond what handing the
      // relaunch to the engine takes: the hand-over is seen (its package
      // build asks Main, which holds it) before the limit ends the call.
      holding = true;
      holdRelaunch = true;
      const askedBefore = asks.length;
      let firstAnswer;
      const firstReload = tool('ide.runtime.run', { runtime, operation: 'reload', timeoutMs: 10000 })
        .then((answer) => { firstAnswer = answer; });
      await until(() => asks.length > askedBefore, 'reload 1\'s relaunch building its package', 20000);
      assert.equal(firstAnswer, undefined, 'the relaunch was handed over before the caller\'s limit');
      await firstReload;
      assert.deepEqual(firstAnswer, { status: 400, body: { error: 'RUNTIME_RELOAD_TIMEOUT' } });
      assert.equal(relaunches().length, 0, 'Main still holds the relaunch\'s package');

      // Reload 2 is refused at once: nobody has answered anything yet.
      const asked = asks.length;
      const second = await within(GENEROUS_MS, 'reload 2\'s answer', request('debug.reload'));
      assert.deepEqual(second, { err: 'REMOTE_DEBUG_COMMAND_IN_PROGRESS' });
      assert.deepEqual(await fence(), { state: 'idle' }, 'reload 2\'s ticket was released');

      // Main answers reload 1's build; the phone gets its relaunch, names
      // the new instance and fetches its manifest, served from the package
      // reload 1 built: Main is asked nothing more.
      holding = false;
      for (const answer of asks) answer(authorization);
      const [relaunch] = await until(() => relaunches().length > 0 && relaunches(), 'reload 1\'s relaunch at the phone');
      const relaunched = app.launch(relaunch);
      link.ws.send(phone.request('IDE.2.GetMiniAppPackage', 'manifest-1', phone.dwem({ ...relaunched, langKey: 'en' })));
      const manifest = await until(() => app.sealed().find((m) => m.id === 'manifest-1' && m.field === 'result'),
        'reload 1\'s manifest');
      assert.equal(manifest.value.error, undefined, JSON.stringify(manifest.value));
      assert.equal(asks.length, asked, 'reload 2\'s package release did not run');
      app.reportStarted(relaunched);
      holdRelaunch = false;
      await until(async () => (await call(daemon, 'status', { identity })).ok?.instance?.instance_id === relaunched.instance_id,
        'reload 1\'s instance running');
      assert.equal(relaunches().length, 1, 'the phone was sent one relaunch');

      // Reload 3 goes out, and its own relaunch answers it.
      const third = await request('debug.reload');
      assert.ok(third.ok, JSON.stringify(third));
      assert.equal(relaunches().length, 2);
      assert.deepEqual(await fence(), { state: 'idle' });
    } finally {
      await app.stop();
    }
    assert.ok((await request('debug.close')).ok);
  });
});
