// Black-box tests of the operations routes: submission checks per kind,
// stop-plan operations run to their end, and the status, list, cancel and
// takeover-release routes. No Node runtime is configured, so only plans of
// nothing and plugin kinds without a live plugin can run; answers whose
// members are sorted are compared as parsed values.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { startDaemon as startProgram, stopDaemon, suiteScratch } from './lib/daemon.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const { scratch, launched } = suiteScratch('siteward-ops-');

function folder(name) {
  const dir = path.join(scratch, name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

const token = () => crypto.randomBytes(30).toString('base64url');

async function call(proc, method, route, { body, json = true, headers = {} } = {}) {
  const all = { authorization: `Bearer ${proc.token}`, ...headers };
  if (body !== undefined && json) all['content-type'] = 'application/json';
  const response = await fetch(proc.endpoint + route, { method, headers: all, body });
  return { status: response.status, text: await response.text() };
}

const submit = (proc, body, headers) =>
  call(proc, 'POST', '/api/v1/operations', { body: typeof body === 'string' ? body : JSON.stringify(body), headers });

async function registerOwner(proc, sender) {
  const clientToken = `ops-owner-${sender}-${crypto.randomBytes(8).toString('hex')}`;
  const body = JSON.stringify({
    clientToken, hostInstanceId: proc.instanceId, senderId: sender, ownerId: 1, role: 'owner', generation: 1,
  });
  const got = await call(proc, 'POST', '/api/v1/desktop/clients', { body });
  assert.equal(got.status, 200, got.text);
  return clientToken;
}

// Follows a workspace event stream; `until` reads on until the text holds `needle`.
async function openEvents(proc, project, client) {
  const controller = new AbortController();
  const response = await fetch(`${proc.endpoint}/api/v1/workspaces/${project}/events`, {
    headers: { authorization: `Bearer ${proc.token}`, 'x-workspace-client': client }, signal: controller.signal,
  });
  assert.equal(response.status, 200);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  const stream = { text: '', close: () => controller.abort() };
  stream.until = async (needle) => {
    while (!stream.text.includes(needle)) {
      const { value, done } = await reader.read();
      if (done) throw new Error(`stream ended before ${needle}`);
      stream.text += decoder.decode(value, { stream: true });
    }
  };
  return stream;
}

async function finished(proc, requestId) {
  for (let i = 0; i < 400; i += 1) {
    const got = await call(proc, 'GET', `/api/v1/operations/${requestId}`);
    assert.equal(got.status, 200, got.text);
    const { operation } = JSON.parse(got.text);
    if (operation.state !== 'running') return operation;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error(`operation ${requestId} still running`);
}

describe('operations', () => {
  let proc;
  let O;
  let O2;
  before(async () => {
    const config = {
      token: token(),
      projects: [
        { projectId: 'p1', name: 'P1', root: folder('p1') },
        { projectId: 'p2', name: 'P2', root: folder('p2') },
      ],
    };
    proc = await startProgram(BIN, config, { launched });
    proc.token = config.token;
    proc.instanceId = proc.ready.instanceId;
    const opened = await call(proc, 'POST', '/api/v1/workspaces', { body: JSON.stringify({ projectId: 'p1' }) });
    assert.equal(opened.status, 200, opened.text);
    O = await registerOwner(proc, 501);
    O2 = await registerOwner(proc, 502);
  });
  after(async () => {
    if (proc) await stopDaemon(proc);
  });

  test('bodies the reader refuses', async () => {
    const unreadable = [
      '{"kind":"automation"}', '{"kind":"stop.plan","requestId":"x"}', '{"kind":"stop.plan","planId":"a","planId":"b"}',
      '["stop.plan",false,null,null,null,null,null,null]', '["stop.plan",false,null,null]',
      '{"kind":"remote.close","projectId":"p1","expected":{"projectId":"p1","checkoutId":"c","resourceId":"compiler","epoch":1}}',
      '{"kind":"stop.plan","automation":"yes"}', '{"projectId":"p1"}',
    ];
    for (const body of unreadable) {
      const got = await submit(proc, body);
      assert.equal(got.status, 422, body);
      assert.match(got.text, /^Failed to deserialize the JSON body into the target type/, body);
    }
    const plain = await call(proc, 'POST', '/api/v1/operations', { body: '{"kind":"stop.plan"}', json: false });
    assert.equal(plain.status, 415);
  });

  test('submission checks per kind', async () => {
    const expected = { projectId: 'p1', checkoutId: 'c', resourceId: 'compiler', epoch: 1, canonicalRoot: '/x' };
    const cases = [
      [{ kind: 'stop.plan' }, 400, 'invalid_request'],
      ['["stop.plan",false,null,null,null,null]', 400, 'invalid_request'],
      [{ kind: 'stop.plan', planId: 'nope' }, 404, 'plan_not_found'],
      [{ kind: 'compile.start', expected }, 400, 'unsupported_execution_precondition'],
      [{ kind: 'plugin.start', projectId: 'p1', pluginId: 'ide-virtual-device', expected }, 400,
        'unsupported_execution_precondition'],
      [{ kind: 'compile.start' }, 400, 'invalid_request'],
      [{ kind: 'compile.start', parameters: { projectId: 'p1', compiler: 'Auto' } }, 400, 'invalid_request'],
      [{ kind: 'compile.start', parameters: { projectId: 'p1', compiler: 'auto', x: 1 } }, 400, 'invalid_request'],
      [{ kind: 'compile.stop' }, 400, 'invalid_request'],
      [{ kind: 'remote.close', projectId: 'p1' }, 404, 'runtime_not_found'],
      [{ kind: 'compile.stop', projectId: 'p1' }, 404, 'runtime_not_found'],
      [{ kind: 'remote.close', projectId: 'p2' }, 404, 'workspace_not_found'],
      [{ kind: 'resource.stop', projectId: 'p1' }, 400, 'invalid_request'],
      [{ kind: 'resource.stop', projectId: 'p1', parameters: null }, 400, 'invalid_request'],
      [{ kind: 'resource.stop', projectId: 'p1', parameters: 'r1' }, 400, 'invalid_request'],
      [{ kind: 'resource.stop', projectId: 'p1', parameters: { resourceIds: ['r1'] } }, 403, 'owner_conflict'],
      [{ kind: 'terminal.stop', projectId: 'p1', parameters: [['r1']] }, 403, 'owner_conflict'],
      [{ kind: 'plugin.start', projectId: 'p1', pluginId: 'zz' }, 400, 'invalid_request'],
      [{ kind: 'plugin.start', pluginId: 'ide-virtual-device' }, 400, 'invalid_request'],
      [{ kind: 'plugin.start', projectId: 'zz', pluginId: 'ide-virtual-device' }, 404, 'project_not_found'],
    ];
    for (const [body, status, code] of cases) {
      const got = await submit(proc, body);
      const label = typeof body === 'string' ? body : JSON.stringify(body);
      assert.equal(got.status, status, `${label}: ${got.text}`);
      assert.deepEqual(JSON.parse(got.text), { error: code }, label);
    }
  });

  test('kinds whose runtime services are not there yet fail as such', async () => {
    const cases = [
      [{ kind: 'compile.start', parameters: { projectId: 'p1', compiler: 'auto' } },
        { code: 'operation_failed', message: 'node_unavailable' }],
      [{ kind: 'plugin.start', projectId: 'p1', pluginId: 'ide-miniapp-multilingual-manager' },
        { code: 'operation_failed', message: '{"error":"plugin_unavailable"}' }],
    ];
    for (const [body, error] of cases) {
      const got = await submit(proc, body);
      assert.equal(got.status, 202, got.text);
      const done = await finished(proc, JSON.parse(got.text).operation.requestId);
      assert.equal(done.state, 'failed', body.kind);
      assert.deepEqual(done.error, error, body.kind);
      assert.equal(done.result, null, body.kind);
    }
  });

  test('a resource stop of nothing runs to its end', async () => {
    const got = await submit(proc, { kind: 'resource.stop', projectId: 'p1', parameters: {} });
    assert.equal(got.status, 202, got.text);
    const { operation } = JSON.parse(got.text);
    assert.deepEqual(operation.resources, [{ kind: 'all' }]);
    const done = await finished(proc, operation.requestId);
    assert.equal(done.state, 'succeeded');
    assert.equal(done.result.executed, false);
    assert.equal(done.result.phase, 'completed');
  });

  test('plugin stop without a live plugin, and who the owner is', async () => {
    const body = { kind: 'plugin.stop', projectId: 'p1', pluginId: 'ide-virtual-device' };
    const cases = [
      ['no headers', body, {}, false],
      ['owner', body, { 'x-workspace-client': O }, true],
      ['owner as automation by body', { ...body, automation: true }, { 'x-workspace-client': O }, false],
      ['owner as automation by header', body, { 'x-workspace-client': O, 'x-workspace-automation': 'true' }, false],
    ];
    for (const [label, sent, headers, priority] of cases) {
      const got = await submit(proc, sent, headers);
      assert.equal(got.status, 202, `${label}: ${got.text}`);
      const answer = JSON.parse(got.text);
      assert.equal(answer.accepted, true, label);
      assert.equal(answer.operation.priority, priority, label);
      assert.deepEqual(answer.operation.scope, ['p1'], label);
      assert.deepEqual(answer.operation.resources, [{ kind: 'feature', resourceId: 'virtualDevice' }], label);
      const done = await finished(proc, answer.operation.requestId);
      assert.equal(done.state, 'succeeded', label);
      assert.deepEqual(done.result, { executed: false }, label);
    }
    const refusals = [
      [{ 'x-workspace-automation': 'TRUE' }, 400, 'invalid_request'],
      [{ 'x-workspace-client': 'never-registered-token' }, 403, 'workspace_owner_required'],
    ];
    for (const [headers, status, code] of refusals) {
      const got = await submit(proc, body, headers);
      assert.equal(got.status, status, JSON.stringify(headers));
      assert.deepEqual(JSON.parse(got.text), { error: code });
    }
  });

  test('a batch plan as an operation', async () => {
    const plan = await call(proc, 'POST', '/api/v1/stop-plan', { body: '{"projectIds":["p1"]}' });
    assert.equal(plan.status, 200, plan.text);
    const B = JSON.parse(plan.text).planId;
    const snapshot = JSON.parse((await call(proc, 'GET', '/api/v1/workspaces/p1/snapshot')).text);
    const got = await submit(proc, { kind: 'stop.plan', planId: B });
    assert.equal(got.status, 202, got.text);
    const answer = JSON.parse(got.text);
    assert.equal(answer.accepted, true);
    assert.match(answer.operation.requestId, UUID_V4);
    assert.deepEqual(answer.operation, {
      cancellationRequested: false, error: null, kind: 'stop.plan', priority: false,
      requestId: answer.operation.requestId, resources: [{ kind: 'all' }], result: null, scope: ['p1'],
      sequence: answer.operation.sequence, state: 'running',
    });
    assert.deepEqual(answer.coordination.scope, ['p1']);
    assert.deepEqual(answer.coordination.resources, [{ kind: 'all' }]);
    assert.deepEqual(answer.coordination.activeOperations.map((op) => op.requestId), [answer.operation.requestId]);
    assert.deepEqual(answer.coordination.unknownOperations, []);
    assert.deepEqual(answer.coordination.takeovers, []);
    assert.equal(answer.coordination.shuttingDown, false);
    assert.equal(answer.coordination.projectMutating, false);
    assert.deepEqual(answer.workspaces, [snapshot]);
    const done = await finished(proc, answer.operation.requestId);
    assert.equal(done.state, 'succeeded');
    assert.equal(done.error, null);
    assert.deepEqual(done.result, { executed: false, phase: 'completed', planId: B, resources: [] });
    const read = await call(proc, 'GET', `/api/v1/stop-plans/${B}`);
    assert.equal(JSON.parse(read.text).phase, 'completed');
  });

  test('a whole-project plan runs twice, and a batch of two projects', async () => {
    const events = await openEvents(proc, 'p1', O);
    const run = async (planId) => {
      const got = await submit(proc, { kind: 'stop.plan', planId });
      assert.equal(got.status, 202, got.text);
      const answer = JSON.parse(got.text);
      assert.deepEqual(answer.operation.resources, [{ kind: 'all' }]);
      const done = await finished(proc, answer.operation.requestId);
      assert.deepEqual(done.result, { executed: false, phase: 'completed', planId, resources: [] });
    };
    const plan = () => call(proc, 'POST', '/api/v1/workspaces/p1/stop-plan').then((got) => JSON.parse(got.text).planId);
    const W = await plan();
    await run(W);
    await run(W);
    // A later plan's start marks the end of what the two runs published.
    const later = await plan();
    await run(later);
    await events.until(`{"planId":"${later}"}`);
    events.close();
    const started = (id) => events.text.split('\n\n').filter((frame) =>
      frame.startsWith('event: stop.started\n') && frame.includes(`"payload":{"planId":"${id}"}`)).length;
    assert.equal(started(W), 1, events.text);
    assert.equal(started(later), 1, events.text);
    const opened = await call(proc, 'POST', '/api/v1/workspaces', { body: JSON.stringify({ projectId: 'p2' }) });
    assert.equal(opened.status, 200, opened.text);
    const batch = JSON.parse((await call(proc, 'POST', '/api/v1/stop-plan', { body: '{"projectIds":["p2","p1"]}' })).text);
    const got = await submit(proc, { kind: 'stop.plan', planId: batch.planId });
    assert.equal(got.status, 202, got.text);
    const answer = JSON.parse(got.text);
    assert.deepEqual(answer.operation.scope, ['p1', 'p2']);
    assert.deepEqual(answer.workspaces.map((w) => w.projectId), ['p1', 'p2']);
    const listed = JSON.parse((await call(proc, 'GET', '/api/v1/operations?projectId=p2')).text);
    assert.ok(listed.operations.some((op) => op.requestId === answer.operation.requestId));
    await finished(proc, answer.operation.requestId);
  });

  test('status and list', async () => {
    const unknown = await call(proc, 'GET', '/api/v1/operations/zzz');
    assert.equal(unknown.status, 400);
    assert.deepEqual(JSON.parse(unknown.text), { error: 'operation_not_found' });
    const all = JSON.parse((await call(proc, 'GET', '/api/v1/operations')).text).operations;
    assert.ok(all.length > 0);
    const sequences = all.map((op) => op.sequence);
    assert.deepEqual(sequences, [...sequences].sort((a, b) => a - b));
    const p1 = JSON.parse((await call(proc, 'GET', '/api/v1/operations?projectId=p1&other=1')).text).operations;
    assert.ok(p1.length > 0);
    assert.ok(p1.every((op) => op.scope.includes('p1') || op.scope.includes('*')));
    assert.ok(p1.length < all.length || all.every((op) => op.scope.includes('p1')));
    assert.equal((await call(proc, 'GET', '/api/v1/operations?projectId=zz')).text, '{"operations":[]}');
    const twice = await call(proc, 'GET', '/api/v1/operations?projectId=a&projectId=b');
    assert.equal(twice.status, 400);
    assert.match(twice.text, /^Failed to deserialize query string/);
    const one = all[0];
    const read = await call(proc, 'GET', `/api/v1/operations/${one.requestId}`);
    assert.equal(read.status, 200);
    assert.deepEqual(JSON.parse(read.text), { operation: one });
  });

  test('cancel and takeover release', async () => {
    const done = await submit(proc, { kind: 'plugin.stop', projectId: 'p1', pluginId: 'ide-virtual-device' });
    const id = JSON.parse(done.text).operation.requestId;
    const final = await finished(proc, id);
    const route = `/api/v1/operations/${id}/cancel`;
    const refusals = [
      [route, {}, 403, 'operation_not_cancellable'],
      [route, { 'x-workspace-client': O, 'x-workspace-automation': 'true' }, 403, 'operation_not_cancellable'],
      [route, { 'x-workspace-client': O, 'x-workspace-automation': 'TRUE' }, 400, 'invalid_request'],
      [route, { 'x-workspace-client': 'never-registered-token' }, 403, 'workspace_owner_required'],
      ['/api/v1/operations/zzz/cancel', { 'x-workspace-client': O }, 400, 'operation_not_found'],
    ];
    for (const [path_, headers, status, code] of refusals) {
      const got = await call(proc, 'POST', path_, { headers });
      assert.equal(got.status, status, `${path_} ${JSON.stringify(headers)}: ${got.text}`);
      assert.deepEqual(JSON.parse(got.text), { error: code });
    }
    // Another owner may cancel; a finished operation stays as it was.
    const cancelled = await call(proc, 'POST', route, { headers: { 'x-workspace-client': O2 } });
    assert.equal(cancelled.status, 200, cancelled.text);
    assert.deepEqual(JSON.parse(cancelled.text), { operation: final });

    const release = '/api/v1/operations/takeover/release';
    const releases = [
      [{}, 403, { error: 'workspace_owner_required' }],
      [{ 'x-workspace-client': O, 'x-workspace-automation': 'true' }, 403, { error: 'operation_not_cancellable' }],
      [{ 'x-workspace-client': 'never-registered-token' }, 403, { error: 'workspace_owner_required' }],
      [{ 'x-workspace-client': O }, 200, { released: true }],
    ];
    for (const [headers, status, body] of releases) {
      const got = await call(proc, 'POST', release, { headers });
      assert.equal(got.status, status, `${JSON.stringify(headers)}: ${got.text}`);
      assert.deepEqual(JSON.parse(got.text), body);
    }
  });
});
