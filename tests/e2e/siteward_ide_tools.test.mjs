// The IDE tool endpoint end to end: the served list, the workspace summary,
// the release tools through the toolbar window, the simulator reload and
// the calls passed on to the IDE's own runtime (the fake Node child), the
// virtual-device plugin missing, and cancelling a call.
//
// One siteward with project p1 (root R holding project.zolt.json {}), its
// compiler runtime ready; owner O has toolbar view T on it. The fake Main
// answers on the daemon's http transport route.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { FakeMain } from '../fakes/fake_main.mjs';
import { startToolgate, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { GENEROUS_MS, within } from './lib/wait.mjs';
import {
  VC, controlChild, identity, request, startWorld, until, webshellCalls,
} from './lib/views_world.mjs';

const suite = suiteScratch('siteward-ide-tools-');

const SERVED = [
  'ide.preview.getQrCode',
  'ide.device.list', 'ide.device.getCurrent', 'ide.device.select', 'ide.i18n.getLocalI18n',
  'ide.i18n.getI18nNoUseStrings', 'ide.i18n.getPluginVersions', 'ide.i18n.mergeLocalI18n',
  'ide.reloadSimulator',
  'ide.runtime.select', 'ide.runtime.run',
  'ide.usb.devices', 'ide.usb.status', 'ide.usb.diagnostics', 'ide.usb.start', 'ide.usb.close',
  'ide.usb.updatePackage', 'ide.usb.clearPackage', 'ide.usb.miniapps', 'ide.usb.homeDevices',
  'ide.usb.openMiniapp', 'ide.usb.closeMiniapp', 'ide.usb.waitRuntimeReady',
  'ide.remoteDebug.start', 'ide.remoteDebug.getStatus', 'ide.remoteDebug.close',
  'ide.listWorkspaces', 'ide.openWorkspace', 'ide.ensureWorkspace', 'ide.attachWorkspace',
  'ide.getWorkspaceRuntime', 'ide.startWatch', 'ide.waitWorkspaceReady', 'ide.waitRuntimeReady',
  'ide.getCompilationDiagnostics', 'ide.getCompilationLog', 'ide.release.getContext', 'ide.release.getVersions',
  'ide.release.prepareUpload', 'ide.release.confirmUpload', 'ide.release.getUploadStatus',
  'ide.settings.getEnvironment', 'ide.settings.listEnvironmentLibraries',
  'ide.settings.updateReleaseBaseLibVersion', 'ide.settings.updateDebugBaseLibVersion',
  'ide.settings.updateKitVersion',
];

let world;
let view;
let ID;
const CALL = (name, args, extra = {}) => request(world, 'POST', '/api/v1/mcp/call', {
  body: { sessionId: 's1', requestId: crypto.randomUUID(), name, arguments: args, projectId: 'p1', ...extra },
});
const answered = (answer) => ({ status: answer.status, body: answer.text ? JSON.parse(answer.text) : undefined });
const script = (commands) => controlChild(world, '/script', { projectId: 'p1', commands });
const mainArgs = (op) => world.seen.map((s) => JSON.parse(s.text)).filter((b) => b.op === op);

function answerMain(ops) {
  for (const [op, rule] of Object.entries(ops)) world.answers[op] = typeof rule === 'function' ? rule : () => rule;
}

async function finished(requestId) {
  let operation;
  await until(`operation ${requestId} ends`, async () => {
    const answer = await request(world, 'GET', `/api/v1/operations/${requestId}`);
    operation = JSON.parse(answer.text).operation;
    return operation.state !== 'running';
  }, 20_000);
  return operation;
}

function expectSummary(body) {
  assert.equal(body.projectId, 'p1');
  assert.equal(body.workspacePath, fs.realpathSync(world.root));
  assert.deepEqual(body.identity, ID);
  assert.equal(body.compileReady, true);
  assert.equal(body.phase, 'ready');
}

describe('siteward IDE tools', () => {
  before(async () => {
    world = await startWorld(suite);
    fs.writeFileSync(path.join(world.root, 'project.zolt.json'), '{}');
    const id = identity(world);
    ID = { projectId: 'p1', checkoutId: id.checkoutId, resourceId: 'compiler', epoch: 1, canonicalRoot: id.canonicalRoot };
    const attached = await VC(world, 'compiler', 'toolbar.context', [{ identity: id }]);
    assert.equal(attached.status, 200, attached.text);
    view = JSON.parse(attached.text).viewId;
  });
  after(async () => { if (world) await stopDaemon(world.daemon, { checkCode: false }); });

  test('the served list, byte for byte', async () => {
    const answer = await request(world, 'GET', '/api/v1/mcp/tools');
    assert.equal(answer.status, 200, answer.text);
    assert.equal(answer.text, JSON.stringify({ names: SERVED, prefixes: [] }));
    // The same over Main's http connection, which is how toolgate's list reaches it.
    const relayed = await world.main.request({ method: 'GET', path: '/api/v1/mcp/tools', headers: [['host', world.daemon.host], ['authorization', `Bearer ${world.token}`]] });
    assert.equal(relayed.status, 200, relayed.body.toString());
    assert.equal(relayed.body.toString(), answer.text);
  });

  test('the live runtime with the summary', async () => {
    const { status, body } = answered(await CALL('ide.getWorkspaceRuntime', {}));
    assert.equal(status, 200, JSON.stringify(body));
    expectSummary(body);
    assert.equal(body.runtime.phase, 'ready');
    assert.deepEqual(body.runtime.identity, ID);
  });

  test('release tools act through the toolbar window', async () => {
    world.seen.length = 0;
    answerMain({ 'tool.release.versions': { status: 404, body: {} } });
    const versions = answered(await CALL('ide.release.getVersions', {}));
    assert.equal(versions.status, 200, JSON.stringify(versions.body));
    assert.equal(versions.body.devVersion, '0.0.0');
    assert.equal(versions.body.prodVersion, '0.0.0');
    expectSummary(versions.body);
    const sent = mainArgs('tool.release.versions');
    assert.equal(sent.length, 1);
    assert.equal(sent[0].clientToken, world.owner);
    assert.deepEqual(answered(await CALL('ide.release.prepareUpload', { version: '1.2' })),
      { status: 400, body: { error: 'invalid_release_version' } });
    assert.deepEqual(answered(await CALL('ide.release.prepareUpload', {})), { status: 400, body: { error: 'invalid_request' } });
  });

  test('a confirmed upload is a release job whose status the tool reads', async () => {
    const manifestDigest = crypto.createHash('sha256').update(JSON.stringify(['p1', ID.checkoutId, 'compiler', 1])).digest('hex');
    const manifest = path.join(world.data, 'p1', 'toolbar', manifestDigest, 'full', 'miniprogram', 'app.json');
    await script({
      'runtime.invoke:production.start': { body: { result: { buildId: 'b1' } }, delayMs: 30, writeFiles: [{ path: manifest, text: '{}' }] },
      'runtime.invoke:production.status': { body: { result: { buildId: 'b1', state: 'succeeded', size: 1 } } },
    });
    const receipt = { uploaded: true, id: 'r1' };
    answerMain({ 'tool.release.checkVersion': { status: 200, body: {} }, 'tool.upload': { status: 200, body: receipt } });
    const admitted = answered(await CALL('ide.release.confirmUpload', { version: '1.0.0', description: 'd' }));
    assert.equal(admitted.status, 200, JSON.stringify(admitted.body));
    assert.equal(admitted.body.operation.kind, 'production.release');
    assert.ok(Array.isArray(admitted.body.workspaces));
    const requestId = admitted.body.operation.requestId;
    await finished(requestId);
    const status = answered(await CALL('ide.release.getUploadStatus', { requestId }));
    assert.equal(status.status, 200, JSON.stringify(status.body));
    assert.equal(status.body.operation.state, 'succeeded');
    assert.deepEqual(status.body.operation.result, receipt);
    // The upload named the toolbar window.
    const uploads = mainArgs('tool.upload');
    assert.equal(uploads.at(-1).args[2], view);
    // Another kind of operation is not an upload.
    const other = await request(world, 'GET', '/api/v1/operations');
    const notRelease = JSON.parse(other.text).operations.find((o) => o.kind !== 'production.release');
    assert.ok(notRelease);
    assert.deepEqual(answered(await CALL('ide.release.getUploadStatus', { requestId: notRelease.requestId })),
      { status: 400, body: { error: 'operation_not_found' } });
  });

  test('the preview tool starts the toolbar\'s preview job; a bad "force" starts nothing', async () => {
    const count = async () => JSON.parse((await request(world, 'GET', '/api/v1/operations')).text).operations
      .filter((o) => o.kind === 'production.preview').length;
    const before = await count();
    assert.deepEqual(answered(await CALL('ide.preview.getQrCode', { force: 'yes' })), { status: 400, body: { error: 'invalid_request' } });
    assert.equal(await count(), before);
    const admitted = answered(await CALL('ide.preview.getQrCode', {}));
    assert.equal(admitted.status, 200, JSON.stringify(admitted.body));
    assert.equal(admitted.body.operation.kind, 'production.preview');
    expectSummary(admitted.body);
    await finished(admitted.body.operation.requestId);
    assert.equal(await count(), before + 1);
  });

  test('the simulator reload runs the runtime\'s "reload" as an operation of the tool', async () => {
    await script({ 'runtime.invoke:reload': { body: { result: { reloaded: true } } } });
    const before = webshellCalls(world).length;
    const { status, body } = answered(await CALL('ide.reloadSimulator', {}));
    assert.equal(status, 200, JSON.stringify(body));
    assert.equal(body.reloaded, true);
    expectSummary(body);
    const calls = webshellCalls(world).slice(before);
    assert.deepEqual(calls, [['reload', []]]);
    const ops = JSON.parse((await request(world, 'GET', '/api/v1/operations')).text).operations;
    const op = ops.filter((o) => o.kind === 'tool.ide.reloadSimulator').at(-1);
    assert.ok(op, JSON.stringify(ops.map((o) => o.kind)));
    assert.equal(op.state, 'succeeded');
    assert.deepEqual(op.resources.map((r) => r.resourceId).sort(), ['compiler', 'simulator']);
  });

  test('translation and IDE runtime tools are passed on to the runtime', async () => {
    const seen = [];
    await script({ 'runtime.invoke:automation.invoke': { answers: [
      { body: { result: { strings: 1 } } },
      { body: { error: 'RUNTIME_NOT_FOUND' } },
      { body: { result: { ok: true } } },
    ] } });
    const before = webshellCalls(world).length;
    const i18n = answered(await CALL('ide.i18n.getLocalI18n', { lang: 'en' }));
    assert.equal(i18n.status, 200, JSON.stringify(i18n.body));
    assert.equal(i18n.body.strings, 1);
    expectSummary(i18n.body);
    assert.deepEqual(answered(await CALL('ide.runtime.select', { kind: 'ide', target: 'page' })),
      { status: 400, body: { error: 'RUNTIME_NOT_FOUND' } });
    const selected = answered(await CALL('ide.runtime.select', { kind: 'ide', target: 'page' }));
    assert.equal(selected.status, 200, JSON.stringify(selected.body));
    assert.equal(selected.body.ok, true);
    seen.push(...webshellCalls(world).slice(before));
    assert.deepEqual(seen, [
      ['automation.invoke', [{ name: 'ide.i18n.getLocalI18n', arguments: { lang: 'en' } }]],
      ['automation.invoke', [{ name: 'ide.runtime.select', arguments: { kind: 'ide', target: 'page' } }]],
      ['automation.invoke', [{ name: 'ide.runtime.select', arguments: { kind: 'ide', target: 'page' } }]],
    ]);
    // A phone's kind is the project's remote-debug session's, not the IDE's runtime's.
    assert.deepEqual(answered(await CALL('ide.runtime.select', { kind: 'lan', target: 'page' })),
      { status: 400, body: { error: 'REMOTE_DEBUG_CLOSED' } });
    assert.equal(webshellCalls(world).length, before + 3);
  });

  test('device tools without the virtual-device plugin', async () => {
    const got = answered(await CALL('ide.device.getCurrent', {}));
    assert.equal(got.status, 400, JSON.stringify(got.body));
    assert.equal(got.body.error, 'VIRTUAL_DEVICE_PLUGIN_UNAVAILABLE');
  });

  test('a cancel reaches the call in flight, and the job it would have started never starts', async () => {
    // Main holds the version check back while the call waits for it.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    answerMain({ 'tool.release.checkVersion': async () => { await held; return { status: 200, body: {} }; } });
    const requestId = crypto.randomUUID();
    const listed = JSON.parse((await request(world, 'GET', '/api/v1/operations')).text).operations;
    const releases = listed.filter((o) => o.kind === 'production.release').length;
    const call = request(world, 'POST', '/api/v1/mcp/call', {
      body: { sessionId: 's1', requestId, name: 'ide.release.confirmUpload', arguments: { version: '1.0.0', description: 'd' }, projectId: 'p1' },
    });
    const checks = mainArgs('tool.release.checkVersion').length;
    await until('Main has the version check', () => mainArgs('tool.release.checkVersion').length > checks);
    const twin = answered(await request(world, 'POST', '/api/v1/mcp/call', {
      body: { sessionId: 's1', requestId, name: 'ide.listWorkspaces', arguments: {}, projectId: 'p1' },
    }));
    assert.deepEqual(twin, { status: 409, body: { error: 'request_conflict' } });
    const cancelled = answered(await request(world, 'POST', '/api/v1/mcp/cancel', { body: { sessionId: 's1', requestId } }));
    assert.deepEqual(cancelled, { status: 200, body: { cancelled: true } });
    release();
    // The version check answered after the cancel: no job starts.
    assert.deepEqual(answered(await call), { status: 400, body: { error: 'request_cancelled' } });
    const ops = JSON.parse((await request(world, 'GET', '/api/v1/operations')).text).operations;
    assert.equal(ops.filter((o) => o.kind === 'production.release').length, releases);
    assert.deepEqual(answered(await request(world, 'POST', '/api/v1/mcp/cancel', { body: { sessionId: 's1', requestId } })),
      { status: 200, body: { cancelled: false } });
  });

  test('a release tool call waiting on a silent Main ends "request_cancelled" at its cancel and frees its place', async () => {
    const silent = [];
    const hold = () => new Promise((resolve) => silent.push(resolve));
    answerMain({ 'tool.project': hold, 'tool.release.checkVersion': hold });
    try {
      for (const [name, args] of [['ide.release.getContext', {}], ['ide.release.prepareUpload', { version: '1.0.0' }]]) {
        const requestId = crypto.randomUUID();
        const waiting = silent.length;
        const call = request(world, 'POST', '/api/v1/mcp/call',
          { body: { sessionId: 's1', requestId, name, arguments: args, projectId: 'p1' } });
        await until(`Main has the request of ${name}`, () => silent.length > waiting);
        const cancelled = answered(await request(world, 'POST', '/api/v1/mcp/cancel', { body: { sessionId: 's1', requestId } }));
        assert.deepEqual(cancelled, { status: 200, body: { cancelled: true } });
        // Main never answers: only the cancel can end the call.
        assert.deepEqual(answered(await within(GENEROUS_MS, `${name} after its cancel`, call)),
          { status: 400, body: { error: 'request_cancelled' } }, name);
        assert.deepEqual(answered(await request(world, 'POST', '/api/v1/mcp/cancel', { body: { sessionId: 's1', requestId } })),
          { status: 200, body: { cancelled: false } }, `${name} left the in-flight table`);
      }
    } finally {
      delete world.answers['tool.project'];
      delete world.answers['tool.release.checkVersion'];
      for (const resolve of silent) resolve({ status: 503, body: {} });
    }
  });

  test('the argument bytes of the calls in flight are bounded: a call past the bound is refused at once', async () => {
    // Bodies just under the route's 2 MiB limit: 33 of them fit in the 64 MiB
    // bound, a 34th does not; a small call still fits beside them.
    const BODY = 2_000_000;
    const silent = [];
    answerMain({ 'tool.project': () => new Promise((resolve) => silent.push(resolve)) });
    const ids = [];
    const big = (requestId) => {
      const body = { sessionId: 's2', requestId, name: 'ide.release.getContext', arguments: { pad: '' }, projectId: 'p1' };
      body.arguments.pad = 'x'.repeat(BODY - JSON.stringify(body).length);
      return request(world, 'POST', '/api/v1/mcp/call', { body });
    };
    const calls = [];
    try {
      for (let i = 0; i < 33; i++) {
        ids.push(crypto.randomUUID());
        calls.push(big(ids.at(-1)));
      }
      // 66 MB of arguments take a while to arrive on a loaded machine.
      await until('33 calls wait on Main', () => silent.length >= 33, 90_000);
      const past = answered(await within(GENEROUS_MS, 'the call past the bound', big(crypto.randomUUID())));
      assert.deepEqual(past, { status: 429, body: { error: 'mcp_concurrency_limit' } });
      const small = answered(await CALL('ide.listWorkspaces', {}));
      assert.equal(small.status, 200, JSON.stringify(small.body));
      // A call that ends gives its bytes back.
      assert.deepEqual(answered(await request(world, 'POST', '/api/v1/mcp/cancel', { body: { sessionId: 's2', requestId: ids[0] } })),
        { status: 200, body: { cancelled: true } });
      ids.push(crypto.randomUUID());
      calls.push(big(ids.at(-1)));
      await until('the next call waits on Main', () => silent.length >= 34);
    } finally {
      for (const requestId of ids) await request(world, 'POST', '/api/v1/mcp/cancel', { body: { sessionId: 's2', requestId } });
      delete world.answers['tool.project'];
      for (const resolve of silent) resolve({ status: 503, body: {} });
      await Promise.allSettled(calls);
    }
  });

  test('an agent lists and calls the tools through toolgate, with Main relaying to siteward', async () => {
    const gateToken = `tok-${crypto.randomUUID()}`;
    const gate = await startToolgate(gateToken, { launched: suite.launched });
    // Main relays toolgate's requests to siteward unchanged, over its own connection to it.
    const routes = { 'GET /mcp/tools': '/api/v1/mcp/tools', 'POST /mcp/call': '/api/v1/mcp/call', 'POST /mcp/cancel': '/api/v1/mcp/cancel' };
    const relay = async (req) => {
      const to = routes[`${req.method} ${req.target}`];
      if (!to) return { status: 404, body: {} };
      const headers = [['host', world.daemon.host], ['authorization', `Bearer ${world.token}`]];
      if (req.method === 'POST') headers.push(['content-type', 'application/json']);
      const answer = await world.main.request({ method: req.method, path: to, headers, body: req.body });
      return { status: answer.status, body: answer.body };
    };
    const gateMain = await FakeMain.connect(`ws://${gate.host}/api/transport/http`, { headers: { Authorization: `Bearer ${gateToken}` }, respond: relay });
    const client = new Client({ name: 'e2e', version: '1.0.0' });
    try {
      const scope = await fetch(`http://${gate.host}/api/agent-scopes`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${gateToken}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ namespace: 'n', sessionId: 's', runId: 'r', leaseId: crypto.randomUUID(), projectId: 'p1' }),
      });
      assert.equal(scope.status, 200, await scope.clone().text());
      await client.connect(new StreamableHTTPClientTransport(new URL((await scope.json()).url)));
      const names = (await client.listTools()).tools.map((t) => t.name);
      for (const name of SERVED) assert.ok(names.includes(name), name);
      assert.ok(!names.includes('ide.miniapp.create'));
      const runtime = await client.callTool({ name: 'ide.getWorkspaceRuntime', arguments: {} });
      assert.equal(runtime.isError, undefined, JSON.stringify(runtime));
      expectSummary(runtime.structuredContent);
      await assert.rejects(client.callTool({ name: 'ide.nope', arguments: {} }));
      const refused = await client.callTool({ name: 'ide.release.prepareUpload', arguments: { version: '1.2' } });
      assert.equal(refused.isError, true);
      assert.match(JSON.stringify(refused.content), /invalid_release_version/);
    } finally {
      await client.close().catch(() => {});
      gateMain.drop?.();
      gate.child.kill('SIGTERM');
      await gate.exited;
    }
  });
});
