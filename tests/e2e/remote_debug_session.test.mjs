// Black-box tests of a live LAN debug session through the test host: the
// start answers its pairing and leaves a session runtime, a fake app of the
// older protocol links in over the test app-link route with the pairing
// token in its first fragments, the published status follows it, a second
// app link is refused, and "debug.close" sends the app its close and ends
// the session.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as delay } from 'node:timers/promises';

import WebSocket from 'ws';

import { FakeMain, capabilityResponder } from '../fakes/fake_main.mjs';
import { FakeLegacyPhone } from '../fakes/fake_phone.mjs';
import { fakeRuntimeService, startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const HOST = path.join(process.env.BACKEND_TOOLS_DIR ?? path.join(here, '../../build/tests/tools'), 'remote_debug_host');
const { scratch, launched } = suiteScratch('rd-session-');
const TOKEN = crypto.randomBytes(30).toString('base64url');
const RUNTIME_TOKEN = crypto.randomBytes(30).toString('base64url');
const SESSION_ID = 'EU_00112233445566778899aabbccddeeff';
const SECRET = '0badc0de0badc0de0badc0de0badc0de0badc0de0badc0de0badc0de0badc0de';

function post(daemon, route, body) {
  return new Promise((resolve, reject) => {
    const text = JSON.stringify(body);
    const headers = {
      authorization: `Bearer ${TOKEN}`, host: daemon.host, 'content-type': 'application/json',
      'content-length': Buffer.byteLength(text),
    };
    const req = http.request({ host: '127.0.0.1', port: daemon.port, method: 'POST', path: route, headers }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { data += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, text: data }));
    });
    req.on('error', reject);
    req.end(text);
  });
}

async function call(daemon, route, body) {
  const answer = await post(daemon, `/test/remote-debug/${route}`, body);
  assert.equal(answer.status, 200, answer.text);
  return JSON.parse(answer.text);
}

async function until(check, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await delay(20);
  }
}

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
    link.send(phone.lifecycle('onShow', { pageId: '17' }), 'h3');
    await until(async () => (await session()).ok?.phase === 'Loaded', 'the page');
    assert.deepEqual(await call(daemon, 'control', { identity, method: 'secure' }), { ok: false });
    const { ok: state } = await call(daemon, 'control', { identity, method: 'status' });
    assert.equal(state.connected, true);
    assert.equal(state.miniappId, 'p1');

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
    assert.deepEqual(await request('debug.getStatus'), { ok: 'Closed' });
    for (const stream of [daemon.stderr]) assert.ok(!String(stream).includes(SESSION_ID), 'token in the output');
  });
});
