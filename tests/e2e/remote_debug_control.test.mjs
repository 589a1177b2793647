// Black-box tests of the remote-debug control through the test host (the
// workspace daemon with test routes under /test/remote-debug/): the write
// fence of a runtime, the argument and request-id rules, a request id run
// once, stale runtimes, the queries without a session, forwarded commands
// behind the gates, and "debug.close" over an unknown write.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { FakeMain } from '../fakes/fake_main.mjs';
import { startDaemon, stopDaemon } from './lib/daemon.mjs';
import { testRoutes, until } from './lib/remote_debug_host.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const HOST = path.join(process.env.BACKEND_TOOLS_DIR ?? path.join(here, '../../build/tests/tools'), 'remote_debug_host');
const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'rd-control-')));
const launched = new Set();
const TOKEN = crypto.randomBytes(30).toString('base64url');

after(() => {
  for (const child of launched) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  fs.rmSync(scratch, { recursive: true, force: true });
});

const { post, call } = testRoutes(TOKEN);

let counter = 0;
const debug = (daemon, identity, kind, args = [], requestId = `r${++counter}`) =>
  call(daemon, 'request', { requestId, kind, args, identity });
const fence = (daemon, body) => call(daemon, 'fence', body);

// An unknown-outcome write on the identity's fence: one sent call, guard released.
async function unknownWrite(daemon, identity) {
  const { ok } = await fence(daemon, { op: 'acquire', identity, operation: 'tap', connectionGeneration: 'g1' });
  const { ok: sent } = await fence(daemon, { op: 'call', guard: ok.guard });
  await fence(daemon, { op: 'done', guard: ok.guard });
  return { operationId: ok.operationId, call: sent.call };
}

const unknownText = (operationId) =>
  `CDP_ERROR:{"code":-32000,"data":{"operationId":"${operationId}","outcome":"unknown","retryAutomatically":false},"message":"REMOTE_RUNTIME_OUTCOME_UNKNOWN"}`;

describe('remote-debug control', () => {
  let daemon;
  let identity;
  before(async () => {
    const projects = ['p1', 'p2'].map((id) => {
      const root = path.join(scratch, id);
      fs.mkdirSync(root);
      return { projectId: id, name: id.toUpperCase(), root };
    });
    daemon = await startDaemon(HOST, { token: TOKEN, projects }, { launched });
    assert.equal((await post(daemon, '/api/v1/workspaces', { projectId: 'p1' })).status, 200);
    ({ ok: identity } = await call(daemon, 'runtime', { projectId: 'p1', epoch: 1 }));
  });
  after(async () => { if (daemon) await stopDaemon(daemon, { checkCode: false }); });

  test('the test routes need the bootstrap token', async () => {
    const answer = await new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: daemon.port, method: 'POST', path: '/test/remote-debug/revoke',
        headers: { host: daemon.host, 'content-type': 'application/json' } }, (res) => { res.resume(); resolve(res.statusCode); });
      req.on('error', reject);
      req.end('{}');
    });
    assert.equal(answer, 401);
    assert.deepEqual(await call(daemon, 'runtime', { projectId: 'p2', epoch: 1 }), { err: 'workspace_not_open' });
    assert.deepEqual(Object.keys(identity), ['canonicalRoot', 'checkoutId', 'epoch', 'projectId', 'resourceId']);
    assert.equal(identity.resourceId, 'compiler');
  });

  test('one write at a time; an unknown outcome until the late reply', async () => {
    const other = { ...identity, epoch: 11 };
    await call(daemon, 'runtime', { projectId: 'p1', epoch: 11 });
    const first = await fence(daemon, { op: 'acquire', identity: other, operation: 'tap', connectionGeneration: 'g1' });
    assert.deepEqual(await fence(daemon, { op: 'acquire', identity: other, operation: 'tap' }), { err: 'RUNTIME_BUSY' });
    const { ok: sent } = await fence(daemon, { op: 'call', guard: first.ok.guard });
    await fence(daemon, { op: 'done', guard: first.ok.guard });
    const view = (await fence(daemon, { op: 'view', identity: other })).ok;
    assert.deepEqual(view, {
      generation: { canonicalRoot: identity.canonicalRoot, checkoutId: identity.checkoutId, connectionGeneration: 'g1',
        epoch: 11, projectId: 'p1', resourceId: 'compiler' },
      operation: 'tap', operationId: first.ok.operationId, pending: 1, reason: null, state: 'unknown',
    });
    assert.deepEqual(await fence(daemon, { op: 'acquire', identity: other, operation: 'tap' }),
      { err: unknownText(first.ok.operationId) });
    await fence(daemon, { op: 'reply', call: sent.call });
    assert.deepEqual((await fence(daemon, { op: 'view', identity: other })).ok, { state: 'idle' });
  });

  test('argument and request id rules', async () => {
    for (const [requestId, kind, args, expected] of [
      ['a'.repeat(128), 'debug.getStatus', [], { ok: 'Closed' }],
      ['a'.repeat(129), 'debug.getStatus', [], { err: 'INVALID_DEBUG_REQUEST' }],
      ['', 'debug.getStatus', [], { err: 'INVALID_DEBUG_REQUEST' }],
      ['c-args', 'debug.close', [1], { err: 'INVALID_DEBUG_ARGUMENTS' }],
      ['s1', 'debug.start', ['lan', { transport: 'x' }], { err: 'INVALID_DEBUG_ARGUMENTS' }],
      ['s2', 'debug.start', ['tcp'], { err: 'INVALID_DEBUG_ARGUMENTS' }],
      ['s3', 'debug.start', ['usb', { deviceId: 'd'.repeat(257) }], { err: 'INVALID_DEBUG_ARGUMENTS' }],
      ['s4', 'debug.start', ['lan', null], { err: 'REMOTE_DEBUG_DESKTOP_UNAVAILABLE' }],
      ['u1', 'debug.listUsbDevices', [1], { err: 'INVALID_DEBUG_ARGUMENTS' }],
      ['b1', 'debug.bogus', [], { err: 'UNSUPPORTED_DEBUG_METHOD' }],
    ]) {
      assert.deepEqual(await debug(daemon, identity, kind, args, requestId), expected, `${kind} ${JSON.stringify(args)}`);
    }
    // [true] passes the rule: the helper is what fails.
    const listed = await debug(daemon, identity, 'debug.listUsbDevices', [true], 'u2');
    assert.notEqual(listed.err, 'INVALID_DEBUG_ARGUMENTS');
  });

  test('a request id runs once per runtime', async () => {
    assert.deepEqual(await debug(daemon, identity, 'debug.getStatus', [], 'q1'), { ok: 'Closed' });
    assert.deepEqual(await debug(daemon, identity, 'debug.getStatus', [], 'q1'), { ok: 'Closed' });
    assert.deepEqual(await debug(daemon, identity, 'debug.getUsbStatus', [], 'q1'), { err: 'DEBUG_REQUEST_ID_CONFLICT' });
  });

  test('queries without a session', async () => {
    // The first identity's start attempts recorded their transport; a fresh
    // runtime has none, and its connection state says "mqtt".
    assert.deepEqual((await debug(daemon, identity, 'debug.getConnectionState')).ok.mode, 'lan');
    const fresh = { ...identity, epoch: 2 };
    await call(daemon, 'runtime', { projectId: 'p1', epoch: 2 });
    for (const [kind, expected] of [
      ['debug.getStatus', { ok: 'Closed' }],
      ['debug.pairings.list', { ok: [] }],
      ['debug.getConnectionState', { ok: { mode: 'mqtt', pagePath: null, pagePathSupported: null, status: 'Closed' } }],
      ['debug.getActivePairingQr', { ok: null }],
      ['debug.getAutomationStatus', { ok: { ide: false, remote: false, usb: false } }],
      ['debug.listUsbMiniapps', { err: 'REMOTE_DEBUG_CLOSED' }],
    ]) {
      assert.deepEqual(await debug(daemon, fresh, kind), expected, kind);
    }
    const first = (await debug(daemon, fresh, 'debug.getUsbStatus')).ok;
    const second = (await debug(daemon, fresh, 'debug.getUsbStatus')).ok;
    assert.equal(first.stopped, true);
    assert.equal(first.kind, 'usb');
    assert.equal(first.generation, first.connectionGeneration);
    assert.equal(second.generation, first.generation);
  });

  test('forwarded commands behind the gates; a close clears an unknown write', async () => {
    const other = { ...identity, epoch: 21 };
    await call(daemon, 'runtime', { projectId: 'p1', epoch: 21 });
    assert.deepEqual(await debug(daemon, other, 'debug.reload'), { err: 'REMOTE_DEBUG_CLOSED' });
    const held = await fence(daemon, { op: 'acquire', identity: other, operation: 'tap' });
    assert.deepEqual(await debug(daemon, other, 'debug.reload'), { err: 'RUNTIME_BUSY' });
    await fence(daemon, { op: 'done', guard: held.ok.guard });
    const { operationId } = await unknownWrite(daemon, other);
    assert.deepEqual(await debug(daemon, other, 'debug.reload'), { err: unknownText(operationId) });
    assert.deepEqual(await debug(daemon, other, 'debug.close'), { ok: { closed: true, status: 'Closed' } });
    assert.deepEqual((await fence(daemon, { op: 'view', identity: other })).ok, { state: 'idle' });
    assert.deepEqual(await debug(daemon, other, 'debug.reload'), { err: 'REMOTE_DEBUG_CLOSED' });
  });

  test('a revoked runtime is stale for every request', async () => {
    const other = { ...identity, epoch: 31 };
    await call(daemon, 'runtime', { projectId: 'p1', epoch: 31 });
    assert.deepEqual(await debug(daemon, other, 'debug.getStatus'), { ok: 'Closed' });
    assert.deepEqual(await call(daemon, 'revoke', { identity: other }), { ok: true });
    for (const [kind, args] of [['debug.getStatus', []], ['debug.close', []], ['debug.reload', []], ['debug.start', ['lan']]]) {
      assert.deepEqual(await debug(daemon, other, kind, args), { err: 'REMOTE_DEBUG_STALE_RUNTIME' }, kind);
    }
  });

  test('a failed start is reported to Main as a timing record', async () => {
    const main = await FakeMain.connect(`ws://127.0.0.1:${daemon.port}/api/v1/transport/http`, {
      headers: { host: daemon.host, authorization: `Bearer ${TOKEN}` },
      respond: () => ({ status: 200, body: {} }),
    });
    try {
      // Main answers {} to the project's compiler context: no projectInfo.
      assert.deepEqual(await debug(daemon, identity, 'debug.start', ['lan'], 'timed-start'),
        { err: 'REMOTE_DEBUG_PROJECT_UNAVAILABLE' });
      const sent = await until(() => main.requests.find((r) => r.method === 'POST' && r.target === '/capabilities' &&
        r.body.toString().startsWith('{"method":"debug.logs"')), 'the timing record');
      assert.equal(sent.body.toString(),
        '{"method":"debug.logs","params":{"records":[{"event":"debug.start.failed","fields":{"errorCode":' +
        `"REMOTE_DEBUG_PROJECT_UNAVAILABLE","phase":"start","transport":"lan"},"pid":${daemon.child.pid},"source":"Timing"}]}}`);
    } finally {
      main.sendClose();
    }
  });
});
