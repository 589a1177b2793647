// Black-box tests of a live LAN debug session through the test host: the
// start answers its pairing and leaves a session runtime, a fake app of the
// older protocol links in over the test app-link route with the pairing
// token in its first fragments, the published status follows it, a second
// app link is refused, and "debug.close" sends the app its close and ends
// the session.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import WebSocket from 'ws';

import { FakeMain, capabilityResponder } from '../fakes/fake_main.mjs';
import { FakeLegacyPhone, FakePhone } from '../fakes/fake_phone.mjs';
import { fakeRuntimeService, startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { testRoutes, until, writeCompiledOutput } from './lib/remote_debug_host.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const HOST = path.join(process.env.BACKEND_TOOLS_DIR ?? path.join(here, '../../build/tests/tools'), 'remote_debug_host');
const { scratch, launched } = suiteScratch('rd-session-');
const TOKEN = crypto.randomBytes(30).toString('base64url');
const RUNTIME_TOKEN = crypto.randomBytes(30).toString('base64url');
const SESSION_ID = 'EU_00112233445566778899aabbccddeeff';
const SECRET = '0badc0de0badc0de0badc0de0badc0de0badc0de0badc0de0badc0de0badc0de';

const { post, call } = testRoutes(TOKEN);

//! The app's side of the LAN link: every text the daemon sends, and how the
//! socket ended.
function appLink(daemon) {
  const ws = new WebSocket(`ws://127.0.0.1:${daemon.port}/test/remote-debug/app-link?projectId=p1`, {
    headers: { host: daemon.host, authorization: `Bearer ${TOKEN}` },
  });
  const link = { ws, texts: [], closed: null };
  ws.on('message', (data) => link.texts.push(data.toString('utf8')));
  ws.on('close', (code, reason) => { link.closed = { code, reason: reason.toString('utf8') }; });
  link.open = new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  link.send = (text, id) => { for (const piece of FakeLegacyPhone.fragments(text, id)) ws.send(piece); };
  link.messages = () => link.texts.filter((t) => t !== 'ping').map((t) => JSON.parse(t));
  return link;
}

//! A DevTools window on a remote lease: every text it received, and how
//! its socket ended.
function devtoolsSocket(daemon, created) {
  const url = new URL(created.webSocketUrl);
  const ws = new WebSocket(`ws://127.0.0.1:${daemon.port}${url.pathname}`, {
    headers: { host: url.host, authorization: `Bearer ${created.secret}` },
  });
  const socket = { ws, texts: [], closed: null };
  ws.on('message', (data) => socket.texts.push(data.toString('utf8')));
  ws.on('close', (code) => { socket.closed = { code }; });
  socket.open = new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  socket.answer = (id) => socket.texts.map((t) => JSON.parse(t)).find((m) => m.id === id);
  return socket;
}

describe('remote-debug LAN session', () => {
  let daemon;
  let identity;
  let main;
  const dataRoot = path.join(scratch, 'data');
  const responder = capabilityResponder();
  const phone = new FakeLegacyPhone({ token: SESSION_ID });
  const request = (kind, args = []) =>
    call(daemon, 'request', { requestId: crypto.randomUUID(), kind, args, identity });
  const session = () => call(daemon, 'session', { identity });
  const lease = (body) => post(daemon, '/api/v1/projects/p1/resources/devToolsRemote/leases',
    { identity, ownerId: 1, viewId: 'remote-1', route: '/remote-debug', ...body });
  let devtools;
  //! A LAN start and a 3.0 app linked in up to its first ping: the app, its
  //! link, the link's sealed frames opened, and a wait for one of them.
  const startSecureApp = async (findTimeoutMs) => {
    const started = await request('debug.start', ['lan']);
    assert.ok(started.ok, JSON.stringify(started));
    const hello = { vizudavore_v: 2, session_generation: 5, client_id: 1 };
    const app = new FakePhone({ key: Buffer.from(SECRET, 'hex'), sessionId: SESSION_ID, miniappId: 'mini_1', hello });
    const link = appLink(daemon);
    await link.open;
    const sealed = () => link.texts.filter((t) => t.includes('"nonce"')).map((t) => app.open(t));
    const find = (what, check) => until(() => sealed().find(check), what, findTimeoutMs);

    link.ws.send(app.notify('IDE.TransportReady', { ...hello, transport: 'websocket' }));
    const probe = await until(() => link.texts.map((t) => JSON.parse(t))
      .find((m) => m.method === 'Client.GetDeviceInfo'), 'the device question');
    link.ws.send(app.respond(probe.id, { ...hello, platform: 'Android' }));
    link.ws.send(app.request('IDE.Ping', '1', { ...hello, ping_seq: 0 }));
    return { hello, phone: app, link, sealed, find };
  };

  before(async () => {
    const root = path.join(scratch, 'p1');
    fs.mkdirSync(root);
    fs.mkdirSync(dataRoot);
    fs.writeFileSync(path.join(root, 'project.zolt.json'), '{}\n');
    const interfaces = path.join(scratch, 'interfaces.json');
    fs.writeFileSync(interfaces, JSON.stringify([
      { name: 'en0', flags: ['up', 'running'], family: 'inet', address: '192.168.1.20' },
    ]));
    daemon = await startDaemon(HOST, {
      token: TOKEN,
      projects: [{ projectId: 'p1', name: 'P1', root }],
      runtimeService: fakeRuntimeService(RUNTIME_TOKEN, dataRoot),
    }, { launched, args: ['--interfaces', interfaces] });
    assert.equal((await post(daemon, '/api/v1/workspaces', { projectId: 'p1' })).status, 200);
    ({ ok: identity } = await call(daemon, 'runtime', { projectId: 'p1', epoch: 1 }));
    const code = path.join(dataRoot, 'p1', 'dev', 'miniprogram');
    fs.mkdirSync(code, { recursive: true });
    fs.writeFileSync(path.join(code, 'app-config.json'), '{}');
    fs.writeFileSync(path.join(code, 'app.js'), 'App({})');
    responder.rules = {
      'debug.authorization': { body: { cloudApi: [], legalStaticDomains: [] } },
      'debug.localization': { body: { language: null } },
      'compiler.context': { body: { projectInfo: { projectId: 'mini_1', type: 'micro-app' } } },
      'framework.resolve': { body: { version: '3.41.4' } },
      'debug.cloudRequest': {
        body: { status: 200, body: JSON.stringify({ success: true, result: { sessionId: SESSION_ID, ttlSec: 600, sessionSecret: SECRET } }) },
      },
    };
    main = await FakeMain.connect(`ws://127.0.0.1:${daemon.port}/api/v1/transport/http`, {
      headers: { host: daemon.host, authorization: `Bearer ${TOKEN}` },
      respond: responder,
    });
  });
  after(async () => {
    if (main) main.sendClose();
    if (daemon) await stopDaemon(daemon, { checkCode: false });
  });

  test('a LAN start answers its pairing and leaves a live session', async () => {
    const started = await request('debug.start', ['lan']);
    assert.ok(started.ok, JSON.stringify(started));
    assert.equal(started.ok.transport, 'lan');
    assert.equal(started.ok.state, 'waiting');
    assert.deepEqual(await request('debug.getStatus'), { ok: 'QRcode' });
    const { ok: status } = await session();
    assert.equal(status.phase, 'QRcode');
    assert.equal(status.transport, 'lan');
    assert.equal(status.relay20, false);
    const folder = path.join(dataRoot, 'p1', 'temp', 'remote-debug-pkg');
    assert.equal(fs.readdirSync(folder).length, 1, 'the lease folder');
  });

  test('a DevTools window leases the remote route and waits for the phone', async () => {
    const created = await lease({});
    assert.equal(created.status, 200, created.text);
    devtools = devtoolsSocket(daemon, JSON.parse(created.text));
    await devtools.open;
    devtools.ws.send(JSON.stringify({ id: 1, method: 'CSS.getMatchedStylesForNode', params: { nodeId: 1 } }));
    const notReady = await until(() => devtools.answer(1), 'the page-not-ready answer');
    assert.equal(notReady.error.message, 'REMOTE_DEBUG_PAGE_NOT_READY', JSON.stringify(notReady));
    // Commands that wait for the phone are answered by the relay's own
    // time-out, and the session lives on.
    devtools.ws.send(JSON.stringify({ id: 2, method: 'DOM.enable', params: {} }));
    devtools.ws.send(JSON.stringify({ id: 3, method: 'Runtime.evaluate', params: { expression: '1' } }));
    const evaluated = await until(() => devtools.answer(3), 'the evaluate time-out', 25000);
    assert.equal(evaluated.error.message, 'Remote command timed out', JSON.stringify(evaluated));
    const enabled = await until(() => devtools.answer(2), 'the DOM.enable time-out', 25000);
    assert.ok(enabled.error, JSON.stringify(enabled));
    assert.equal((await session()).ok.phase, 'QRcode');
    assert.equal(devtools.closed, null);
  });

  test('an old app links in with the token and speaks 2.0', async () => {
    const link = appLink(daemon);
    await link.open;
    link.send(phone.hello(1), 'h1');
    await until(async () => (await session()).ok?.relay20 === true, 'the 2.0 relay');
    // The start data request is answered from the project and the device
    // information is asked for once.
    const answered = await until(() => link.messages().find((m) => m.id === 1 && (m.result || m.error)), 'the host answer');
    assert.deepEqual(answered, { jsonrpc: '2.0', id: 1, result: { ideMiniType: 'normal', jssdkVersion: '3.41.4', kits: {} } });
    await until(() => link.messages().find((m) => m.method === 'Client.GetDeviceInfo'), 'the device question');
    // The package comes prepared, its files in the session's lease folder.
    link.send(phone.message('IDE.2.GetMiniAppPackage', 2, { langKey: 'en' }), 'p1');
    const prepared = await until(() => link.messages().find((m) => m.id === 2 && (m.result || m.error)), 'the package');
    assert.equal(prepared.jsonrpc, '2.0');
    assert.ok(prepared.result, JSON.stringify(prepared));
    assert.equal(prepared.result.langKey, 'en');
    const folder = path.join(dataRoot, 'p1', 'temp', 'remote-debug-pkg');
    const [leaseId] = fs.readdirSync(folder);
    const code = prepared.result.info.codeDownloadUrl;
    assert.ok(code.startsWith(`https://192.168.1.20:`) && code.includes(`/p1/remote-debug/resources/${leaseId}/remotedebug/`), code);
    assert.ok(fs.existsSync(path.join(folder, leaseId, code.split('/').pop())), 'the archive in the lease folder');
    // An event with an id is acknowledged first.
    link.send(phone.postEvent({ method: 'Runtime.consoleAPICalled', params: { type: 'log' } }, 7), 'h2');
    await until(() => link.messages().find((m) => m.id === 7 && !m.error && !m.result), 'the early acknowledgement');
    // A DevTools command waits for the page, then reaches the app, and the
    // app's answer reaches the window under the window's own id.
    devtools.ws.send(JSON.stringify({ id: 4, method: 'DOM.enable', params: {} }));
    link.send(phone.lifecycle('onShow', { pageId: '17' }), 'h3');
    await until(async () => (await session()).ok?.phase === 'Loaded', 'the page');
    const relayed = await until(() => link.texts.filter((t) => t !== 'ping').map((t) => FakeLegacyPhone.read(t))
      .find((m) => m.method === 'Client.2.DomChange' && m.inner?.method === 'DOM.enable'), 'the relayed command');
    link.send(phone.postEvent({ id: relayed.inner.id, result: {} }, 8), 'h4');
    assert.deepEqual(await until(() => devtools.answer(4), 'the answer'), { id: 4, result: {} });
    assert.deepEqual(await call(daemon, 'control', { identity, method: 'secure' }), { ok: false });
    const { ok: state } = await call(daemon, 'control', { identity, method: 'status' });
    assert.equal(state.connected, true);
    assert.equal(state.miniappId, 'mini_1', 'the project information\'s id, not the workspace\'s');

    // A second app link is refused and the first goes on.
    const second = appLink(daemon);
    await second.open;
    await until(() => second.closed, 'the refusal');

    assert.deepEqual(second.closed, { code: 1008, reason: 'REMOTE_DEBUG_PEER_BUSY' });
    assert.equal((await session()).ok.phase, 'Loaded');

    // The log names the link's protocol and never the token.
    const { ok: log } = await call(daemon, 'session-log', { identity });
    const text = JSON.stringify(log);
    assert.ok(text.includes('[RemoteDebug][LAN][2.0]'));
    assert.ok(!text.includes(SESSION_ID));

    // The close goes to the app, and the session ends.
    assert.ok((await request('debug.close')).ok !== undefined);
    await until(() => link.messages().find((m) => m.method === 'Client.CloseConnect'), 'the close');
    await until(() => link.closed, 'the link closed');
    assert.deepEqual(await session(), { err: 'REMOTE_DEBUG_CLOSED' });
    await until(() => devtools.closed, 'the DevTools socket closed');
    const refused = await lease({ viewId: 'remote-2' });
    assert.equal(refused.status, 400, refused.text);
    assert.equal(JSON.parse(refused.text).error, 'remote_debug_not_started');
    assert.deepEqual(await request('debug.getStatus'), { ok: 'Closed' });
    for (const stream of [daemon.stderr]) assert.ok(!String(stream).includes(SESSION_ID), 'token in the output');
  });

  test('a new app links in sealed and speaks 3.0; automation waits for a running mini-program', async (t) => {
    // A package the ready app's start can be given (a failed one would show
    // as the phase).
    const saved = responder.rules['compiler.context'];
    responder.rules['compiler.context'] = { body: { projectInfo: { projectId: 'mini_1', projectName: 'Mini' } } };
    t.after(() => { responder.rules['compiler.context'] = saved; });
    writeCompiledOutput(dataRoot, 'p1');
    const { link, sealed, find } = await startSecureApp();
    // Every sealed frame of the daemon opens under the pairing key, with a
    // counter that only grows.
    let last = 0;
    await find('the pong', (m) => m.id === '1' && m.field === 'result');
    await until(async () => (await session()).ok?.phase === 'Connected', 'the ready app');
    assert.deepEqual(await call(daemon, 'control', { identity, method: 'secure' }), { ok: true });
    assert.equal((await session()).ok.relay20, false);

    // Before any mini-program runs: the status of the secure engine, and
    // automation's DevTools call refused for want of a selected instance.
    const { ok: status } = await call(daemon, 'control', { identity, method: 'status' });
    assert.equal(status.handshake, true);
    assert.equal(status.connected, true);
    assert.equal(status.miniappSelected, false);
    assert.equal(status.instance, null);
    assert.equal(status.sessionGeneration, 5);
    assert.deepEqual(status.sessions, []);
    assert.equal(status.targets.service.ready, false);
    assert.deepEqual(await call(daemon, 'cdp', { identity, method: 'Runtime.evaluate', target: 'service' }),
      { ok: { error: { code: -32000, message: 'REMOTE_DWEM_NOT_READY' } } });
    assert.deepEqual(await call(daemon, 'cdp', { identity, method: 'not a method', target: 'service' }),
      { ok: { error: { code: -32000, message: 'REMOTE_DWEM_INVALID_CDP_METHOD' } } });

    for (const frame of sealed()) {
      assert.match(frame.nonce, /^I\d{11}$/);
      const counter = Number(frame.nonce.slice(1));
      assert.ok(counter > last, `nonce ${frame.nonce} after ${last}`);
      last = counter;
    }
    const { ok: log } = await call(daemon, 'session-log', { identity });
    assert.ok(JSON.stringify(log).includes('[RemoteDebug][LAN][3.0]'));
    assert.ok((await request('debug.close')).ok !== undefined);
    await until(() => link.closed, 'the link closed');
    assert.deepEqual(await session(), { err: 'REMOTE_DEBUG_CLOSED' });
    assert.ok(!String(daemon.stderr).includes(SECRET), 'the secret in the output');
  });

  test('a 3.0 app is started: the package is prepared, "Client.Start" goes out and the instance loads', async () => {
    // A project the secure package can be built from.
    const saved = responder.rules['compiler.context'];
    responder.rules['compiler.context'] = { body: { projectInfo: { projectId: 'mini_1', projectName: 'Mini' } } };
    writeCompiledOutput(dataRoot, 'p1');
    try {
      const { hello, phone, link, sealed, find } = await startSecureApp(20000);

      // The ready app is started at once: the package is prepared, then the
      // start goes out as a request of its own (never an answer to nobody).
      const start = await find('"Client.Start"', (m) => m.method === 'Client.Start');
      assert.match(start.id, /^\d+$/, JSON.stringify(start));
      assert.deepEqual(start.value, { ...hello, miniapp_id: 'mini_1' });
      assert.ok(!sealed().some((m) => m.field === 'result' && (m.id ?? 'null') === 'null'), 'an answer without an id');

      // The app names its instance, fetches what it needs under it, and
      // reports the start.
      const ids = { instance_id: 'i-7', operation_id: 'o-7' };
      link.ws.send(phone.respond(start.id, ids));
      link.ws.send(phone.request('IDE.GetBasicParams', 'b1', phone.dwem(ids)));
      const basic = await find('the basic parameters', (m) => m.id === 'b1');
      assert.deepEqual(basic.value, { ideMiniType: 'normal', jssdkVersion: '3.41.4', kits: {} });
      link.ws.send(phone.request('IDE.2.GetMiniAppPackage', 'm1', phone.dwem({ ...ids, langKey: 'en' })));
      const manifest = await find('the manifest', (m) => m.id === 'm1');
      assert.equal(manifest.value.debugMode, 'dwem', JSON.stringify(manifest.value));
      assert.equal(manifest.value.route, 'gralmoth://mini_1/pages/index');
      assert.match(manifest.value.info.codeDownloadUrl, /^https:\/\/192\.168\.1\.20:\d+\/p1\/remote-debug\/resources\/[^/]+\/code$/);
      link.ws.send(phone.request('IDE.StartResult', 's1', phone.dwem({ ...ids, status: 'success' })));
      await find('the start result answered', (m) => m.id === 's1' && m.field === 'result');
      await until(async () => (await session()).ok?.phase === 'Loaded', 'the loaded instance');
      const { ok: status } = await call(daemon, 'control', { identity, method: 'status' });
      assert.equal(status.miniappSelected, true);
      assert.deepEqual(status.instance, ids);
      // The loaded instance is asked for its sessions.
      await find('the session list question', (m) => m.method === 'Client.GetSessionList');

      // A reload releases the package, prepares it again and relaunches the
      // instance; the caller is answered once the new one runs.
      const reloaded = call(daemon, 'control', { identity, method: 'reload' });
      const relaunch = await find('"Client.Relaunch"', (m) => m.method === 'Client.Relaunch');
      assert.match(relaunch.id, /^\d+$/, JSON.stringify(relaunch));
      assert.deepEqual(relaunch.value, { ...hello, miniapp_id: 'mini_1', ...ids });
      const next = { instance_id: 'i-8', operation_id: 'o-8' };
      link.ws.send(phone.respond(relaunch.id, next));
      link.ws.send(phone.request('IDE.StartResult', 's2', phone.dwem({ ...next, status: 'success' })));
      const answer = await reloaded;
      assert.ok(answer.ok, JSON.stringify(answer));
      assert.deepEqual((await call(daemon, 'control', { identity, method: 'status' })).ok.instance, next);

      assert.ok((await request('debug.close')).ok !== undefined);
      await until(() => link.closed, 'the link closed');
      assert.ok(!String(daemon.stderr).includes(SECRET), 'the secret in the output');
    } finally {
      responder.rules['compiler.context'] = saved;
    }
  });
  test('a dropped DevTools window has its socket closed: a frame that is no JSON, a 2.0 link that ends', async () => {
    const started = await request('debug.start', ['lan']);
    assert.ok(started.ok, JSON.stringify(started));
    const open = async (viewId) => {
      const created = await lease({ viewId });
      assert.equal(created.status, 200, created.text);
      const socket = devtoolsSocket(daemon, JSON.parse(created.text));
      await socket.open;
      // Answered by the session: the window is attached.
      socket.ws.send(JSON.stringify({ id: 1, method: 'CSS.getMatchedStylesForNode', params: { nodeId: 1 } }));
      await until(() => socket.answer(1), 'the window attached');
      return socket;
    };
    const garbled = await open('remote-garbled');
    garbled.ws.send('{not json');
    await until(() => garbled.closed, 'the socket of the window that sent no JSON', 1000);

    // A window relaying 2.0 goes with its app's link, as every window of
    // the session does when the link changes under it.
    const link = appLink(daemon);
    await link.open;
    link.send(phone.hello(1), 'h1');
    await until(async () => (await session()).ok?.relay20 === true, 'the 2.0 relay');
    const window = await open('remote-relay20');
    link.ws.close();
    await until(() => window.closed, 'the socket of the window whose link ended', 1000);
    const { ok: log } = await call(daemon, 'session-log', { identity });
    assert.ok(JSON.stringify(log).includes('transport_disconnected'), 'closed for the link');
    assert.ok((await request('debug.close')).ok !== undefined);
  });

  test('a link loss ends a waiting hot reload, and after the reconnect the next one reaches the phone', async () => {
    const started = await request('debug.start', ['lan']);
    assert.ok(started.ok, JSON.stringify(started));
    const linkIn = async () => {
      const link = appLink(daemon);
      await link.open;
      link.send(phone.hello(1), 'h1');
      await until(() => link.messages().find((m) => m.id === 1 && (m.result || m.error)), 'the host answer');
      return link;
    };
    const reloads = (link) => link.texts.filter((t) => t !== 'ping').map((t) => JSON.parse(t))
      .filter((m) => m.method === 'Client.2.HotReload');
    const first = await linkIn();
    const waiting = call(daemon, 'control', { identity, method: 'hotReload', params: { round: 1 } });
    await until(() => reloads(first).length === 1, 'the first hot reload at the phone');
    first.ws.close();
    assert.deepEqual(await waiting, { err: 'REMOTE_DEBUG_RESET' });

    const second = await linkIn();
    const again = call(daemon, 'control', { identity, method: 'hotReload', params: { round: 2 } });
    const [sent] = await until(() => reloads(second).length === 1 && reloads(second), 'the second hot reload at the phone');
    assert.deepEqual(sent.params, { round: 2 });

    assert.ok((await request('debug.close')).ok !== undefined);
    assert.deepEqual(await again, { err: 'REMOTE_DEBUG_CLOSED' });
    await until(() => second.closed, 'the link closed');
  });
  test('a compiled output the package cannot take is shown as the start\'s failure', async () => {
    const saved = responder.rules['compiler.context'];
    responder.rules['compiler.context'] = { body: { projectInfo: { projectId: 'mini_1', projectName: 'Mini' } } };
    const dev = writeCompiledOutput(dataRoot, 'p1');
    // A pipe nobody writes: reading it would hang the packer.
    execFileSync('mkfifo', [path.join(dev, 'miniprogram', 'pages', 'pipe')]);
    try {
      const { link } = await startSecureApp(20000);
      const code = 'DEBUG_ARCHIVE_UNSUPPORTED_ENTRY';
      await until(async () => (await session()).ok?.phase === code, 'the failure as the phase', 20000);
      const { ok: log } = await call(daemon, 'session-log', { identity });
      assert.ok(JSON.stringify(log).includes(code));
      assert.ok((await request('debug.close')).ok !== undefined);
      await until(() => link.closed, 'the link closed');
    } finally {
      responder.rules['compiler.context'] = saved;
      fs.rmSync(dev, { recursive: true, force: true });
    }
  });
  test('an instance the phone closes before its start result answers whoever waits on the start', async () => {
    const saved = responder.rules['compiler.context'];
    responder.rules['compiler.context'] = { body: { projectInfo: { projectId: 'mini_1', projectName: 'Mini' } } };
    const dev = writeCompiledOutput(dataRoot, 'p1');
    try {
      const { phone, link, find } = await startSecureApp(20000);
      // The ready app's own start: named, then closed before it ran.
      const auto = await find('the first "Client.Start"', (m) => m.method === 'Client.Start');
      const first = { instance_id: 'i-1', operation_id: 'o-1' };
      link.ws.send(phone.respond(auto.id, first));
      link.ws.send(phone.notify('IDE.InstanceClosed', phone.dwem({ ...first, reason: 'start_failed' })));
      // A start that a caller waits on, closed the same way.
      const waiting = call(daemon, 'control', { identity, method: 'Client.Start', params: {} });
      const start = await find('the asked "Client.Start"', (m) => m.method === 'Client.Start' && m.id !== auto.id);
      const second = { instance_id: 'i-2', operation_id: 'o-2' };
      link.ws.send(phone.respond(start.id, second));
      link.ws.send(phone.notify('IDE.InstanceClosed', phone.dwem({ ...second, reason: 'start_failed' })));
      const answer = await Promise.race([waiting, until(() => false, 'the waiting start answered', 10000)]);
      assert.deepEqual(answer, { err: `CDP_ERROR:${JSON.stringify({ code: -32000, message: 'REMOTE_DWEM_INSTANCE_CLOSED' })}` });
      assert.ok((await request('debug.close')).ok !== undefined);
      await until(() => link.closed, 'the link closed');
    } finally {
      responder.rules['compiler.context'] = saved;
      fs.rmSync(dev, { recursive: true, force: true });
    }
  });
});
