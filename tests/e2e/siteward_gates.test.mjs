// Black-box tests of the workspace gates: stopping whole projects through a
// "stop.plan" operation makes the daemon acquire a gate at its lease source
// (a fake on 127.0.0.1 that records every request) and release it once the
// plan has finished.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { startDaemon as startProgram, stopDaemon } from './lib/daemon.mjs';
import { startFakeLeaseSource } from '../fakes/fake_lease_source.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
const GATE_P1 = '6bc9f246-8b5a-5fcc-9d95-4375b790f4aa';
const GATE_P1_P2 = '6e6e2b78-7d4c-5af2-a7db-23d40c4c0acf';

const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'siteward-gates-')));
const launched = new Set();
const fakes = [];
after(async () => {
  for (const child of launched) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  for (const fake of fakes) await fake.close();
  fs.rmSync(scratch, { recursive: true, force: true });
});

function folder(name) {
  const dir = path.join(scratch, name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

const token = () => crypto.randomBytes(30).toString('base64url');

async function start(leaseSource) {
  const config = {
    token: token(),
    projects: [
      { projectId: 'p1', name: 'P1', root: folder('p1') },
      { projectId: 'p2', name: 'P2', root: folder('p2') },
    ],
  };
  if (leaseSource) config.leaseSource = leaseSource;
  const proc = await startProgram(BIN, config, { launched });
  proc.token = config.token;
  return proc;
}

async function call(proc, method, route, body) {
  const headers = { authorization: `Bearer ${proc.token}` };
  if (body !== undefined) headers['content-type'] = 'application/json';
  const response = await fetch(proc.endpoint + route, {
    method, headers, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, text, json: () => JSON.parse(text) };
}

async function open(proc, id) {
  const got = await call(proc, 'POST', '/api/v1/workspaces', { projectId: id });
  assert.equal(got.status, 200, got.text);
}

async function batchPlan(proc, projectIds) {
  const got = await call(proc, 'POST', '/api/v1/stop-plan', { projectIds });
  assert.equal(got.status, 200, got.text);
  return got.json().planId;
}

async function wholeProjectPlan(proc, id) {
  const got = await call(proc, 'POST', `/api/v1/workspaces/${id}/stop-plan`);
  assert.equal(got.status, 200, got.text);
  return got.json().planId;
}

// Submits a "stop.plan" operation and polls it until it has left "running".
async function runPlan(proc, planId) {
  const submitted = await call(proc, 'POST', '/api/v1/operations', { kind: 'stop.plan', planId });
  assert.equal(submitted.status, 202, submitted.text);
  const { requestId } = submitted.json().operation;
  for (;;) {
    const got = await call(proc, 'GET', `/api/v1/operations/${requestId}`);
    assert.equal(got.status, 200, got.text);
    const { operation } = got.json();
    if (operation.state !== 'running') return operation;
    await sleep(25);
  }
}

async function stderrHas(proc, text) {
  while (!proc.stderr.includes(text)) {
    if (proc.child.exitCode !== null) return proc.stderr.includes(text);
    await sleep(20);
  }
  return true;
}

const gateBody = (action, gateId, projectIds) => JSON.stringify({ action, gateId, projectIds });

describe('workspace gates', () => {
  test('a batch acquires its gate and releases it after the plan finished', async () => {
    const lease = await startFakeLeaseSource();
    fakes.push(lease);
    const proc = await start(lease.source());
    try {
      await open(proc, 'p1');
      const batch = await batchPlan(proc, ['p1']);
      const operation = await runPlan(proc, batch);
      assert.equal(operation.state, 'succeeded', JSON.stringify(operation));
      await lease.waitFor(2);
      const [acquire, release] = lease.requests;
      for (const request of [acquire, release]) {
        assert.equal(request.method, 'POST');
        assert.equal(request.path, '/gates');
        assert.equal(request.headers.authorization, 'Bearer lease_tok');
        assert.equal(request.headers['content-type'], 'application/json');
      }
      assert.equal(acquire.body, gateBody('acquire', GATE_P1, ['p1']));
      assert.equal(release.body, gateBody('release', GATE_P1, ['p1']));
    } finally {
      await stopDaemon(proc);
    }
  });

  test('the gate names the sorted projects; a whole-project plan is gated too', async () => {
    const lease = await startFakeLeaseSource();
    fakes.push(lease);
    const proc = await start(lease.source());
    try {
      await open(proc, 'p1');
      await open(proc, 'p2');
      const batch = await batchPlan(proc, ['p2', 'p1']);
      assert.equal((await runPlan(proc, batch)).state, 'succeeded');
      await lease.waitFor(2);
      assert.deepEqual(lease.requests.map((r) => r.body), [
        gateBody('acquire', GATE_P1_P2, ['p1', 'p2']), gateBody('release', GATE_P1_P2, ['p1', 'p2']),
      ]);
      const whole = await wholeProjectPlan(proc, 'p1');
      assert.equal((await runPlan(proc, whole)).state, 'succeeded');
      await lease.waitFor(4);
      assert.deepEqual(lease.requests.slice(2).map((r) => r.body), [
        gateBody('acquire', GATE_P1, ['p1']), gateBody('release', GATE_P1, ['p1']),
      ]);
    } finally {
      await stopDaemon(proc);
    }
  });

  test('a refused acquisition is logged, releases nothing and does not fail the stop', async () => {
    const lease = await startFakeLeaseSource({
      acquire: [{ status: 409, body: { error: 'agent_busy', users: [{ session_id: 's1', run_id: null, workspace_id: 'p1' }] } }],
    });
    fakes.push(lease);
    const proc = await start(lease.source());
    try {
      await open(proc, 'p1');
      const batch = await batchPlan(proc, ['p1']);
      assert.equal((await runPlan(proc, batch)).state, 'succeeded');
      assert.ok(await stderrHas(proc, `[WorkspaceGate] acquire failed gate=${GATE_P1} projects=p1 code=agent_busy\n`),
        proc.stderr);
      // A release only ever follows a successful acquisition.
      assert.deepEqual(lease.requests.map((r) => r.action), ['acquire']);
    } finally {
      await stopDaemon(proc);
    }
  });

  test('a failed release is retried until the lease source takes it', async () => {
    const unavailable = { status: 503, body: { error: 'unavailable' } };
    const lease = await startFakeLeaseSource({
      release: [unavailable, unavailable, unavailable, { status: 200, body: { released: true } }],
    });
    fakes.push(lease);
    const proc = await start(lease.source());
    try {
      await open(proc, 'p1');
      const batch = await batchPlan(proc, ['p1']);
      assert.equal((await runPlan(proc, batch)).state, 'succeeded');
      await lease.waitFor(5);
      assert.deepEqual(lease.requests.map((r) => r.action), ['acquire', 'release', 'release', 'release', 'release']);
    } finally {
      await stopDaemon(proc);
    }
  });

  test('a lease URL naming a host other than 127.0.0.1 is refused without sending', async () => {
    const lease = await startFakeLeaseSource();
    fakes.push(lease);
    const proc = await start({ kind: 'http', url: `http://localhost:${lease.port}/gates`, token: 'lease_tok' });
    try {
      await open(proc, 'p1');
      const batch = await batchPlan(proc, ['p1']);
      assert.equal((await runPlan(proc, batch)).state, 'succeeded');
      assert.ok(await stderrHas(proc, `[WorkspaceGate] acquire failed gate=${GATE_P1} projects=p1 code=invalid_lease_source\n`),
        proc.stderr);
      assert.equal(lease.requests.length, 0);
    } finally {
      await stopDaemon(proc);
    }
  });

  test('a release still failing at shutdown leaves the gate held and says so', async () => {
    const lease = await startFakeLeaseSource({ release: [{ status: 503, body: {} }] });
    fakes.push(lease);
    const proc = await start(lease.source());
    await open(proc, 'p1');
    const batch = await batchPlan(proc, ['p1']);
    assert.equal((await runPlan(proc, batch)).state, 'succeeded');
    await lease.waitFor(2);
    await stopDaemon(proc);
    assert.ok(proc.stderr.includes(`[WorkspaceGate] gate left held at shutdown gate=${GATE_P1} projects=p1 plan=${batch}\n`),
      proc.stderr);
  });
});
