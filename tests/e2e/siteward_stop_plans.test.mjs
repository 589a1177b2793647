// Black-box tests of the stop-plan routes: a plan for one workspace with its
// optional body, batch plans over projects, reading a plan or batch back, and
// the limits on live plans and batches. No Node runtime is configured, so
// plans with nothing to stop say the stop adapter is not connected.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { startDaemon as startProgram, stopDaemon, suiteScratch } from './lib/daemon.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const { scratch, launched } = suiteScratch('siteward-stop-');
function folder(name) {
  const dir = path.join(scratch, name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

const token = () => crypto.randomBytes(30).toString('base64url');

async function start() {
  const config = {
    token: token(),
    projects: [
      { projectId: 'p1', name: 'P1', root: folder('p1') },
      { projectId: 'p2', name: 'P2', root: folder('p2') },
    ],
  };
  const proc = await startProgram(BIN, config, { launched });
  proc.token = config.token;
  proc.instanceId = proc.ready.instanceId;
  return proc;
}

// `body` is sent as given (a string), with the JSON content type only when asked.
async function call(proc, method, route, body, { json = false } = {}) {
  const headers = { authorization: `Bearer ${proc.token}` };
  if (json) headers['content-type'] = 'application/json';
  const response = await fetch(proc.endpoint + route, { method, headers, body });
  return { status: response.status, type: response.headers.get('content-type'), text: await response.text() };
}

async function open(proc, id) {
  const got = await call(proc, 'POST', '/api/v1/workspaces', JSON.stringify({ projectId: id }), { json: true });
  assert.equal(got.status, 200, got.text);
}

describe('stop plans', () => {
  let proc;
  before(async () => {
    proc = await start();
    await open(proc, 'p1');
  });
  after(async () => {
    if (proc) await stopDaemon(proc);
  });

  test('a workspace plan without a body', async () => {
    const snapshot = JSON.parse((await call(proc, 'GET', '/api/v1/workspaces/p1/snapshot')).text);
    const got = await call(proc, 'POST', '/api/v1/workspaces/p1/stop-plan');
    assert.equal(got.status, 200);
    assert.equal(got.type, 'application/json');
    const plan = JSON.parse(got.text);
    assert.match(plan.planId, UUID_V4);
    assert.equal(got.text, JSON.stringify({
      planId: plan.planId, instanceId: proc.instanceId, projectId: 'p1', generation: snapshot.seq, resources: [],
      executable: false, reason: 'stop_adapter_not_connected',
    }));
    const read = await call(proc, 'GET', `/api/v1/stop-plans/${plan.planId}`);
    assert.equal(read.status, 200);
    assert.equal(read.text, JSON.stringify({ planId: plan.planId, phase: 'planned', resources: [] }));
  });

  test('workspace plan bodies', async () => {
    const cases = [
      ['{}', 200], ['{"resourceIds":null}', 200], ['  {}  ', 200],
      ['[]', 400, 'invalid_request'], [' ', 400, 'invalid_request'], ['{} x', 400, 'invalid_request'],
      ['"r1"', 400, 'invalid_request'], ['{"resourceIds":["r1"],"x":1}', 400, 'invalid_request'],
      ['{"resourceIds":["r1"]}', 403, 'owner_conflict'], ['[["r1"]]', 403, 'owner_conflict'],
      ['{"resourceIds":[]}', 403, 'owner_conflict'], ['{"resourceIds":["r1","r1"]}', 403, 'owner_conflict'],
    ];
    for (const [body, status, code] of cases) {
      const got = await call(proc, 'POST', '/api/v1/workspaces/p1/stop-plan', body);
      assert.equal(got.status, status, body);
      if (code) assert.equal(got.text, JSON.stringify({ error: code }), body);
      else assert.equal(JSON.parse(got.text).reason, 'stop_adapter_not_connected', body);
    }
    for (const id of ['p2', 'zz']) {
      const got = await call(proc, 'POST', `/api/v1/workspaces/${id}/stop-plan`);
      assert.equal(got.status, 404);
      assert.equal(got.text, JSON.stringify({ error: 'workspace_not_found' }));
    }
  });

  test('batch plans and their reads', async () => {
    let batchId;
    for (const body of ['{"projectIds":["p1"]}', '[["p1"]]']) {
      const got = await call(proc, 'POST', '/api/v1/stop-plan', body, { json: true });
      assert.equal(got.status, 200, body);
      const batch = JSON.parse(got.text);
      assert.match(batch.planId, UUID_V4);
      assert.equal(got.text, JSON.stringify({ planId: batch.planId, projectIds: ['p1'], plans: [], executable: true }));
      batchId ??= batch.planId;
    }
    const refusals = [
      ['{"projectIds":[]}', 400, JSON.stringify({ error: 'invalid_request' })],
      ['{"projectIds":["p1","p1"]}', 400, JSON.stringify({ error: 'invalid_request' })],
      ['{"projectIds":["p2"]}', 404, JSON.stringify({ error: 'project_not_found' })],
      ['{"projectIds":["zz"]}', 404, JSON.stringify({ error: 'project_not_found' })],
    ];
    for (const [body, status, text] of refusals) {
      const got = await call(proc, 'POST', '/api/v1/stop-plan', body, { json: true });
      assert.equal(got.status, status, body);
      assert.equal(got.text, text, body);
    }
    const unknown = await call(proc, 'POST', '/api/v1/stop-plan', '{"projectIds":["p1"],"x":1}', { json: true });
    assert.equal(unknown.status, 422);
    assert.ok(unknown.text.startsWith('Failed to deserialize the JSON body into the target type'), unknown.text);
    const plain = await call(proc, 'POST', '/api/v1/stop-plan', '{"projectIds":["p1"]}');
    assert.equal(plain.status, 415);
    assert.equal(plain.text, 'Expected request with `Content-Type: application/json`');

    const project = await call(proc, 'POST', '/api/v1/projects/p1/stop-plan');
    assert.equal(project.status, 200);
    assert.deepEqual(JSON.parse(project.text).projectIds, ['p1']);
    const missing = await call(proc, 'POST', '/api/v1/projects/zz/stop-plan');
    assert.equal(missing.status, 404);
    assert.equal(missing.text, JSON.stringify({ error: 'project_not_found' }));

    const read = await call(proc, 'GET', `/api/v1/stop-plans/${batchId}`);
    assert.equal(read.status, 200);
    assert.equal(read.text, JSON.stringify({ planId: batchId, phase: 'planned', resources: [] }));
    const nope = await call(proc, 'GET', '/api/v1/stop-plans/nope');
    assert.equal(nope.status, 404);
    assert.equal(nope.text, JSON.stringify({ error: 'plan_not_found' }));
  });
});

describe('limits', () => {
  test('live plans per project and live batches', { timeout: 120_000 }, async () => {
    const proc = await start();
    await open(proc, 'p1');
    await open(proc, 'p2');
    for (let i = 0; i < 256; i += 1) {
      const got = await call(proc, 'POST', '/api/v1/workspaces/p1/stop-plan');
      assert.equal(got.status, 200);
    }
    const refused = await call(proc, 'POST', '/api/v1/workspaces/p1/stop-plan');
    assert.equal(refused.status, 400);
    assert.equal(refused.text, JSON.stringify({ error: 'too_many_plans' }));
    assert.equal((await call(proc, 'POST', '/api/v1/workspaces/p2/stop-plan')).status, 200);

    for (let i = 0; i < 256; i += 1) {
      const got = await call(proc, 'POST', '/api/v1/stop-plan', '{"projectIds":["p2"]}', { json: true });
      assert.equal(got.status, 200);
    }
    const batch = await call(proc, 'POST', '/api/v1/stop-plan', '{"projectIds":["p2"]}', { json: true });
    assert.equal(batch.status, 400);
    assert.equal(batch.text, JSON.stringify({ error: 'invalid_request' }));

    // Unstarted plans expire after 60 s.
    await new Promise((resolve) => setTimeout(resolve, 61_000));
    assert.equal((await call(proc, 'POST', '/api/v1/workspaces/p1/stop-plan')).status, 200);
    await stopDaemon(proc);
  });
});
