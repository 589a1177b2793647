// Black-box tests of the remote-debug tools through the IDE tool route
// (POST "/api/v1/mcp/call") on the test host: a LAN session started by the
// tool "ide.remoteDebug.start", an app of the older protocol linked in that
// shows page "17", the phone's runtime selected by "ide.runtime.select", the
// USB and remote-debug tools mapped onto their debug commands or session
// methods, and the close.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import WebSocket from 'ws';

import { FakeMain, capabilityResponder } from '../fakes/fake_main.mjs';
import { FakeLegacyPhone } from '../fakes/fake_phone.mjs';
import { fakeRuntimeService, startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { debugStartRules, testRoutes, until } from './lib/remote_debug_host.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const HOST = path.join(process.env.BACKEND_TOOLS_DIR ?? path.join(here, '../../build/tests/tools'), 'remote_debug_host');
const { scratch, launched } = suiteScratch('rd-automation-');
const TOKEN = crypto.randomBytes(30).toString('base64url');
const RUNTIME_TOKEN = crypto.randomBytes(30).toString('base64url');
const SESSION_ID = 'EU_00112233445566778899aabbccddeeff';
const SECRET = '0badc0de0badc0de0badc0de0badc0de0badc0de0badc0de0badc0de0badc0de';

const { post, call } = testRoutes(TOKEN);

//! The app's side of the LAN link over the test host's app-link route.
function appLink(daemon) {
  const ws = new WebSocket(`ws://127.0.0.1:${daemon.port}/test/remote-debug/app-link?projectId=p1`, {
    headers: { host: daemon.host, authorization: `Bearer ${TOKEN}` },
  });
  const link = { ws, texts: [], closed: null };
  ws.on('message', (data) => link.texts.push(data.toString('utf8')));
  ws.on('close', (code) => { link.closed = { code }; });
  link.open = new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  link.send = (text, id) => { for (const piece of FakeLegacyPhone.fragments(text, id)) ws.send(piece); };
  link.legacy = () => link.texts.filter((t) => t !== 'ping').map((t) => FakeLegacyPhone.read(t));
  return link;
}

describe('remote-debug tools on a LAN session of an older phone', () => {
  let daemon;
  let identity;
  let main;
  let link;
  const dataRoot = path.join(scratch, 'data');
  const root = path.join(scratch, 'p1');
  const responder = capabilityResponder();
  const phone = new FakeLegacyPhone({ token: SESSION_ID });
  const tool = async (name, args = {}, requestId = crypto.randomUUID()) => {
    const answer = await post(daemon, '/api/v1/mcp/call',
      { sessionId: 's1', requestId, name, arguments: args, projectId: 'p1' });
    return { status: answer.status, body: answer.text ? JSON.parse(answer.text) : undefined };
  };
  const session = () => call(daemon, 'session', { identity });
  const get = (route) => new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: daemon.port, method: 'GET', path: route,
      headers: { authorization: `Bearer ${TOKEN}`, host: daemon.host } }, (res) => {
      let data = '';
      res.on('data', (chunk) => { data += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, text: data }));
    });
    req.on('error', reject);
    req.end();
  });
  //! The five members of the workspace summary an object result carries.
  const expectSummary = (body) => {
    assert.equal(body.projectId, 'p1');
    assert.equal(body.workspacePath, fs.realpathSync(root));
    assert.deepEqual(body.identity, identity);
    assert.equal(typeof body.compileReady, 'boolean');
    assert.equal(typeof body.phase, 'string');
  };

  before(async () => {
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
    responder.rules = debugStartRules({ sessionId: SESSION_ID, secret: SECRET, miniId: 'p1' });
    main = await FakeMain.connect(`ws://127.0.0.1:${daemon.port}/api/v1/transport/http`, {
      headers: { host: daemon.host, authorization: `Bearer ${TOKEN}` },
      respond: responder,
    });
  });
  after(async () => {
    if (link) link.ws.close();
    if (main) main.sendClose();
    if (daemon) await stopDaemon(daemon, { checkCode: false });
  });

  test('without a session the phone tools answer that none is live', async () => {
    const cases = [
      ['ide.usb.homeDevices', {}, 'REMOTE_DEBUG_CLOSED'],
      ['ide.usb.diagnostics', {}, 'REMOTE_DEBUG_CLOSED'],
      ['ide.usb.waitRuntimeReady', { target: 'page' }, 'REMOTE_DEBUG_CLOSED'],
      ['ide.runtime.select', { kind: 'lan', target: 'page' }, 'REMOTE_DEBUG_CLOSED'],
      ['ide.runtime.select', { kind: 'bluetooth', target: 'page' }, 'INVALID_RUNTIME_REFERENCE'],
    ];
    for (const [name, args, code] of cases) {
      assert.deepEqual(await tool(name, args), { status: 400, body: { error: code } }, name);
    }
    assert.deepEqual(await tool('ide.remoteDebug.getStatus'), { status: 200, body: 'Closed' });
  });

  test('the start tool opens a LAN pairing and an old phone links in', async () => {
    const started = await tool('ide.remoteDebug.start', { transport: 'lan' });
    assert.equal(started.status, 200, JSON.stringify(started.body));
    assert.equal(started.body.transport, 'lan');
    assert.equal(started.body.state, 'waiting');
    expectSummary(started.body);
    assert.equal((await session()).ok.phase, 'QRcode');

    link = appLink(daemon);
    await link.open;
    link.send(phone.hello(1), 'h1');
    await until(async () => (await session()).ok?.relay20 === true, 'the 2.0 relay');
    // Before any page the readiness wait gives up at its deadline.
    const early = await tool('ide.usb.waitRuntimeReady', { target: 'page', timeoutMs: 300 });
    assert.deepEqual(early, { status: 400, body: { error: 'USB_RUNTIME_READY_TIMEOUT: page' } });
    link.send(phone.lifecycle('onShow', { pageId: '17' }), 'h2');
    await until(async () => (await session()).ok?.phase === 'Loaded', 'the page');
    assert.deepEqual(await tool('ide.remoteDebug.getStatus'), { status: 200, body: 'Loaded' });
  });

  test('the phone runtime is selected with its reference and capabilities', async () => {
    const selected = await tool('ide.runtime.select', { kind: 'lan', target: 'page' });
    assert.equal(selected.status, 200, JSON.stringify(selected.body));
    const { runtime, capabilities } = selected.body;
    assert.equal(runtime.kind, 'lan');
    assert.equal(runtime.target, 'page');
    assert.equal(runtime.sessionId, '17');
    assert.equal(typeof runtime.generation, 'string');
    assert.ok(runtime.generation.length > 0);
    assert.equal(runtime.connectionGeneration, (await session()).ok.connectionGeneration);
    assert.deepEqual(capabilities, {
      coverage: 'probe-required', domSnapshot: false, evaluate: true, events: true, input: 'probe-required',
      managedTestCleanup: false, preinstallScripts: false, reload: true, screenshot: 'probe-required',
      verification: 'phone-execution-required',
    });
    // The service target of an old phone exists once it asked for its start data.
    const service = await tool('ide.usb.waitRuntimeReady', { target: 'service', timeoutMs: 2000 });
    assert.equal(service.status, 200, JSON.stringify(service.body));
    assert.equal(service.body.runtime.sessionId, 'service');
    assert.equal(service.body.runtime.generation, runtime.generation);
    // Another transport's kind names no live session here.
    assert.deepEqual(await tool('ide.runtime.select', { kind: 'mqtt', target: 'page' }),
      { status: 400, body: { error: 'REMOTE_DEBUG_CLOSED' } });
  });

  test('the USB tools on a LAN session take the debug road and its refusals', async () => {
    const cases = [
      ['ide.usb.homeDevices', {}, 'REMOTE_DWEM_HOME_DEVICES_UNSUPPORTED'],
      ['ide.usb.miniapps', {}, 'USB_HANDSHAKE_NOT_READY'],
      ['ide.usb.clearPackage', {}, 'USB_HANDSHAKE_NOT_READY'],
      ['ide.usb.updatePackage', {}, 'USB_HANDSHAKE_NOT_READY'],
      ['ide.usb.closeMiniapp', {}, 'USB_HANDSHAKE_NOT_READY'],
      ['ide.usb.openMiniapp', { runtimeTarget: 'service' }, 'USB_HANDSHAKE_NOT_READY'],
    ];
    for (const [name, args, code] of cases) {
      assert.deepEqual(await tool(name, args), { status: 400, body: { error: code } }, name);
    }
    const diagnostics = await tool('ide.usb.diagnostics');
    assert.equal(diagnostics.status, 200, JSON.stringify(diagnostics.body));
    assert.ok(Array.isArray(diagnostics.body.records));
    assert.ok(diagnostics.body.records.length > 0);
    expectSummary(diagnostics.body);
    // Nothing of those reached the phone as a command.
    const sent = link.legacy().map((m) => m.method);
    assert.ok(!sent.includes('Client.2.HotReload'), sent.join(','));
  });

  test('the close tool runs the close command under the call\'s request id', async () => {
    const requestId = crypto.randomUUID();
    const closed = await tool('ide.remoteDebug.close', {}, requestId);
    assert.equal(closed.status, 200, JSON.stringify(closed.body));
    assert.equal(closed.body.closed, true);
    assert.equal(closed.body.status, 'Closed');
    expectSummary(closed.body);
    // The debug command's operation carries the tool call's request id.
    const record = await get(`/api/v1/operations/${requestId}`);
    assert.equal(record.status, 200, record.text);
    assert.equal(JSON.parse(record.text).operation.kind, 'remote.close');
    await until(() => link.legacy().find((m) => m.method === 'Client.CloseConnect'), 'the close to the phone');
    assert.deepEqual(await session(), { err: 'REMOTE_DEBUG_CLOSED' });
    assert.deepEqual(await tool('ide.usb.homeDevices'), { status: 400, body: { error: 'REMOTE_DEBUG_CLOSED' } });
  });
});
