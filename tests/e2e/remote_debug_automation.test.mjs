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

//! Answers every DevTools request the daemon sends the old app with
//! `answer(inner)` ({result} or {error}) inside "IDE.2.PostEvent"; `seen`
//! holds each request with the time it arrived.
//! Message and fragment ids the fake app never repeats on one link.
let nextAppId = 1000;
function answerPhone(link, phone, answer) {
  const seen = [];
  let handled = link.texts.length;
  const timer = setInterval(() => {
    for (; handled < link.texts.length; handled += 1) {
      const text = link.texts[handled];
      if (text === 'ping') continue;
      const message = FakeLegacyPhone.read(text);
      const inner = message.inner;
      if (!inner || inner.id === undefined || !inner.method) continue;
      seen.push({ at: Date.now(), ...inner });
      nextAppId += 1;
      link.send(phone.postEvent({ id: inner.id, ...answer(inner) }, nextAppId), `r${nextAppId}`);
    }
  }, 2);
  return { seen, stop: () => clearInterval(timer) };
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

  test('a tool whose claim a running start holds gets the refused admission naming the start', async () => {
    // The start waits at its first question to Main until released, then fails.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const rules = responder.rules;
    const asked = responder.of('compiler.context').length;
    responder.rules = { ...rules, 'compiler.context': () => held.then(() => ({ status: 500, body: {} })) };
    let starting;
    try {
      starting = tool('ide.remoteDebug.start', { transport: 'lan' });
      await until(() => responder.of('compiler.context').length > asked, 'the start at its project facts');
      for (const name of ['ide.remoteDebug.close', 'ide.usb.clearPackage']) {
        const refused = await tool(name);
        assert.equal(refused.status, 200, `${name}: ${JSON.stringify(refused.body)}`);
        assert.equal(refused.body.accepted, false, name);
        assert.equal(refused.body.operation, null, name);
        const holders = refused.body.coordination.activeOperations;
        assert.deepEqual(holders.map((op) => [op.kind, op.state]), [['debug.start', 'running']], name);
        assert.ok(holders[0].resources.some((claim) => claim.resourceId === 'remoteDebug'), JSON.stringify(holders[0]));
        assert.ok(refused.body.workspaces.length > 0, name);
        assert.ok(refused.body.workspaces.every((w) => w.projectId === 'p1'), JSON.stringify(refused.body.workspaces));
      }
      // A query takes no claim and answers beside the start.
      assert.equal((await tool('ide.remoteDebug.getStatus')).status, 200);
    } finally {
      release();
      responder.rules = rules;
    }
    const failed = await starting;
    assert.equal(failed.status, 400, JSON.stringify(failed.body));
    // With the start gone the claim is free: the close is admitted and runs.
    const closed = await tool('ide.remoteDebug.close');
    assert.equal(closed.status, 200, JSON.stringify(closed.body));
    assert.notEqual(closed.body.accepted, false, JSON.stringify(closed.body));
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

  test('the handler refuses what it cannot run, before anything reaches the phone', async () => {
    const { body: { runtime: reference } } = await tool('ide.runtime.select', { kind: 'lan', target: 'page' });
    const before = link.legacy().length;
    const cases = [
      [{ operation: 'status', timeoutMs: 60001 }, 'INVALID_TIMEOUT'],
      [{ operation: 'status', timeoutMs: 0 }, 'INVALID_TIMEOUT'],
      [{ operation: 'status', input: 'x' }, 'INVALID_AUTOMATION_ARGUMENTS'],
      [{ operation: 'status', runtime: { ...reference, generation: `${reference.generation}9` } }, 'STALE_RUNTIME_REFERENCE'],
      [{ operation: 'status', runtime: { ...reference, target: 5 } }, 'INVALID_RUNTIME_REFERENCE'],
      [{ operation: 'nope' }, 'RUNTIME_OPERATION_UNSUPPORTED'],
      [{ operation: 'domSnapshot' }, 'RUNTIME_OPERATION_UNSUPPORTED'],
      [{ operation: 'scripts.add', input: { source: 'x', target: 'logic', timing: 'basicLibEnd' } }, 'RUNTIME_OPERATION_UNSUPPORTED'],
      [{ operation: 'coverage.take', input: { includeSources: 'yes' } }, 'INVALID_COVERAGE_INPUT'],
      [{ operation: 'events.read', input: { cursor: -1 } }, 'INVALID_EVENT_CURSOR'],
      [{ operation: 'events.bind', input: {} }, 'INVALID_BINDING'],
      [{ operation: 'input.gesture', input: { events: Array.from({ length: 257 }, () => ({ kind: 'touch', params: { type: 'touchEnd', touchPoints: [] } })) } }, 'INVALID_GESTURE'],
      [{ operation: 'input.gesture', input: { events: [{ kind: 'touch', delayMs: 30000, params: { type: 'touchEnd', touchPoints: [] } }, { kind: 'touch', delayMs: 30001, params: { type: 'touchEnd', touchPoints: [] } }] } }, 'GESTURE_TOO_LONG'],
      [{ operation: 'input.gesture', input: { events: [{ kind: 'touch', delayMs: -5, params: { type: 'touchEnd', touchPoints: [] } }] } }, 'INVALID_GESTURE_DELAY'],
      [{ operation: 'input.gesture', input: { events: [{ kind: 'key', params: { type: 'keyDown' } }] } }, 'INVALID_GESTURE'],
      [{ operation: 'input.gesture', input: { events: [{ kind: 'touch', params: { type: 'touchStart', touchPoints: Array.from({ length: 17 }, () => ({ x: 1, y: 1 })) } }] } }, 'INVALID_TOUCH'],
    ];
    for (const [args, code] of cases) {
      const answer = await tool('ide.runtime.run', { runtime: reference, ...args });
      assert.deepEqual(answer, { status: 400, body: { error: code } }, JSON.stringify(args).slice(0, 120));
    }
    const sent = link.legacy().slice(before).filter((m) => m.inner?.method?.startsWith('Input.'));
    assert.deepEqual(sent, []);
  });

  test('a test lease: begun once, renewed and ended by its holder only', async () => {
    const { body: { runtime: reference } } = await tool('ide.runtime.select', { kind: 'lan', target: 'page' });
    const run = (operation, extra = {}) => tool('ide.runtime.run', { runtime: reference, operation, ...extra });
    const begun = await run('test.begin');
    assert.equal(begun.status, 200, JSON.stringify(begun.body));
    assert.match(begun.body.leaseId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual(begun.body.runtime, reference);
    const { leaseId } = begun.body;
    assert.deepEqual(await run('test.begin'), { status: 400, body: { error: 'RUNTIME_BUSY' } });
    const status = await run('status');
    assert.equal(status.status, 200, JSON.stringify(status.body));
    assert.equal(status.body.testing, true);
    assert.deepEqual(status.body.writeState, { state: 'idle' });
    assert.equal(typeof status.body.cursor, 'number');
    // A mutation of someone else waits for the lease to end.
    assert.deepEqual(await run('evaluate', { input: { expression: '1' } }), { status: 400, body: { error: 'RUNTIME_BUSY' } });
    const beat = await run('test.heartbeat', { leaseId });
    assert.equal(beat.status, 200, JSON.stringify(beat.body));
    assert.equal(beat.body.testing, true);
    assert.deepEqual(await run('test.end', { leaseId: crypto.randomUUID() }),
      { status: 400, body: { error: 'INVALID_TEST_LEASE' } });
    assert.equal((await run('status')).body.testing, true, 'the lease stays');
    const ended = await run('test.end', { leaseId });
    assert.equal(ended.status, 200, JSON.stringify(ended.body));
    assert.equal(ended.body.released, true);
    const late = await run('test.heartbeat', { leaseId });
    assert.equal(late.status, 200, JSON.stringify(late.body));
    assert.equal(late.body.testing, false);
    assert.equal(late.body.cleanupStatus, 'released');
    assert.equal(late.body.reason, 'ended');
    assert.equal((await run('test.end', { leaseId })).body.released, true);
  });

  test('DevTools calls reach the phone with the forced members and come back unchanged', async () => {
    const { body: { runtime: reference } } = await tool('ide.runtime.select', { kind: 'lan', target: 'page' });
    const run = (operation, input) => tool('ide.runtime.run', { runtime: reference, operation, input });
    const answers = {
      'Runtime.evaluate': { result: { type: 'number', value: 2 } },
      'Page.captureScreenshot': { data: 'iVBORw0KGgo=' },
      'Input.dispatchTouchEvent': {},
    };
    const phoneAnswers = answerPhone(link, phone, (inner) => ({ result: answers[inner.method] ?? {} }));
    try {
      const evaluated = await run('evaluate', { expression: '1+1', returnByValue: false });
      assert.equal(evaluated.status, 200, JSON.stringify(evaluated.body));
      assert.deepEqual(evaluated.body.result, answers['Runtime.evaluate'].result);
      const sentEvaluate = phoneAnswers.seen.find((r) => r.method === 'Runtime.evaluate');
      assert.equal(sentEvaluate.params.returnByValue, true);
      assert.equal(sentEvaluate.params.expression, '1+1');

      const shot = await run('screenshot', { format: 'jpeg', quality: 50 });
      assert.equal(shot.status, 200, JSON.stringify(shot.body));
      assert.equal(shot.body.data, answers['Page.captureScreenshot'].data);
      const sentShot = phoneAnswers.seen.find((r) => r.method === 'Page.captureScreenshot');
      assert.deepEqual(sentShot.params, { format: 'png', quality: 50 });

      // An old phone's page keeps its generation: a reload never sees it change.
      const reload = await tool('ide.runtime.run', { runtime: reference, operation: 'reload', timeoutMs: 400 });
      assert.deepEqual(reload, { status: 400, body: { error: 'RUNTIME_RELOAD_TIMEOUT' } });
      assert.ok(phoneAnswers.seen.some((r) => r.method === 'Page.reload'));

      // A tap: the press, then the release at least 80 ms later, no clean-up.
      const tap = await run('input.gesture', { events: [
        { kind: 'touch', params: { type: 'touchStart', touchPoints: [{ x: 100, y: 200 }] } },
        { kind: 'touch', delayMs: 80, params: { type: 'touchEnd', touchPoints: [] } },
      ] });
      assert.equal(tap.status, 200, JSON.stringify(tap.body));
      assert.equal(tap.body.completed, true);
      const touches = phoneAnswers.seen.filter((r) => r.method === 'Input.dispatchTouchEvent');
      assert.deepEqual(touches.map((t) => t.params.type), ['touchStart', 'touchEnd']);
      assert.ok(touches[1].at - touches[0].at >= 80, `${touches[1].at - touches[0].at} ms between`);
    } finally {
      phoneAnswers.stop();
    }
  });

  test('a reload during which the phone links in again answers that the reference is stale', async () => {
    const { body: { runtime: reference } } = await tool('ide.runtime.select', { kind: 'lan', target: 'page' });
    const phoneAnswers = answerPhone(link, phone, () => ({ result: {} }));
    let reloading;
    try {
      reloading = tool('ide.runtime.run', { runtime: reference, operation: 'reload', timeoutMs: 30000 });
      await until(() => phoneAnswers.seen.some((r) => r.method === 'Page.reload'), 'the reload at the phone');
    } finally {
      phoneAnswers.stop();
    }
    // The phone drops its link and comes back on a new one, showing the same page.
    link.ws.close();
    await until(async () => (await session()).ok?.phase === 'Disconnected', 'the dropped link');
    link = appLink(daemon);
    await link.open;
    link.send(phone.hello(2), 'h3');
    link.send(phone.lifecycle('onShow', { pageId: '17' }), 'h4');
    assert.deepEqual(await reloading, { status: 400, body: { error: 'STALE_RUNTIME_REFERENCE' } });
    // The old reference stays refused; the runtime selected again acts.
    assert.deepEqual(await tool('ide.runtime.run', { runtime: reference, operation: 'status' }),
      { status: 400, body: { error: 'STALE_RUNTIME_REFERENCE' } });
    const again = await tool('ide.runtime.select', { kind: 'lan', target: 'page' });
    assert.equal(again.status, 200, JSON.stringify(again.body));
    assert.notEqual(again.body.runtime.connectionGeneration, reference.connectionGeneration);
    assert.equal(again.body.runtime.connectionGeneration, (await session()).ok.connectionGeneration);
    const status = await tool('ide.runtime.run', { runtime: again.body.runtime, operation: 'status' });
    assert.equal(status.status, 200, JSON.stringify(status.body));
    // The reload left no write behind on the new link.
    assert.deepEqual(status.body.writeState, { state: 'idle' });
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

  test('a press left down whose release fails leaves an unknown outcome that only the close clears', async () => {
    const { body: { runtime: reference } } = await tool('ide.runtime.select', { kind: 'lan', target: 'page' });
    const run = (operation, input) => tool('ide.runtime.run', { runtime: reference, operation, input });
    const press = { type: 'mousePressed', x: 5, y: 6, button: 'left', buttons: 1, clickCount: 1 };
    // First the phone takes the release: the gesture completes after its clean-up.
    let failRelease = false;
    const phoneAnswers = answerPhone(link, phone, (inner) => {
      if (failRelease && inner.method === 'Input.dispatchMouseEvent' && inner.params?.type === 'mouseReleased') {
        return { error: { code: -32000, message: 'gone' } };
      }
      return { result: {} };
    });
    try {
      const done = await run('input.gesture', { events: [{ kind: 'pointer', params: press }] });
      assert.equal(done.status, 200, `${JSON.stringify(done.body)} after ${JSON.stringify(phoneAnswers.seen)}`);
      assert.equal(done.body.completed, true);
      const mice = phoneAnswers.seen.filter((r) => r.method === 'Input.dispatchMouseEvent').map((r) => r.params);
      assert.deepEqual(mice.map((p) => p.type), ['mousePressed', 'mouseReleased']);
      assert.equal(mice[1].button, 'left');
      assert.equal(mice[1].buttons, 0);
      assert.equal(mice[1].x, 5);

      failRelease = true;
      const lost = await run('input.gesture', { events: [{ kind: 'pointer', params: press }] });
      assert.equal(lost.status, 400, JSON.stringify(lost.body));
      const prefix = 'CDP_ERROR:';
      assert.ok(lost.body.error.startsWith(prefix), lost.body.error);
      const unknown = JSON.parse(lost.body.error.slice(prefix.length));
      assert.equal(unknown.message, 'REMOTE_RUNTIME_OUTCOME_UNKNOWN');
      assert.equal(unknown.data.outcome, 'unknown');
      assert.equal(unknown.data.retryAutomatically, false);
      const status = await run('status');
      assert.equal(status.body.writeState.state, 'unknown');
      assert.equal(status.body.writeState.reason, 'gesture pointer release was not confirmed');
      // Every mutation answers the same text until the close.
      assert.deepEqual(await run('evaluate', { expression: '1' }), lost);
    } finally {
      phoneAnswers.stop();
    }
  });

  test('the close tool runs the close command: the phone is told and the session ends', async () => {
    const closed = await tool('ide.remoteDebug.close');
    assert.equal(closed.status, 200, JSON.stringify(closed.body));
    assert.equal(closed.body.closed, true);
    assert.equal(closed.body.status, 'Closed');
    expectSummary(closed.body);
    await until(() => link.legacy().find((m) => m.method === 'Client.CloseConnect'), 'the close to the phone');
    assert.deepEqual(await session(), { err: 'REMOTE_DEBUG_CLOSED' });
    assert.deepEqual(await tool('ide.usb.homeDevices'), { status: 400, body: { error: 'REMOTE_DEBUG_CLOSED' } });
  });
});
