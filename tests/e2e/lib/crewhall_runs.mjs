// Runs of crewhall driven through its routes, for the suites that start the
// daemon with the fake agent programs (tests/e2e/lib/fake_agent.mjs): the
// daemon started and waited for until it detected claude, requests with its
// host and bearer token, sessions and runs started and followed to a state,
// and the stored event rows with their journal slices read back.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { startDaemon } from './daemon.mjs';
import { agentDb, sqliteRows, sqliteRun } from './sqlite.mjs';
import { delay as sleep, until } from './wait.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'crewhall');

export function starts(setup) {
  const file = path.join(setup.log, 'starts.claude');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((line) => JSON.parse(line))
    .filter((s) => s.argv.includes('--input-format'));
}

// Running: present and not a zombie, and the pause between looks (the shared ones).
export { running as alive, delay as sleep } from './wait.mjs';

//! Starts crewhall on the fake setup's folders and waits until it detected
//! the fake claude: the program `bin` (a test build of it) when given, with
//! `env` added to the setup's environment.
export async function launch(setup, launched, extra = {}, { bin = BIN, env = {} } = {}) {
  const token = crypto.randomBytes(24).toString('hex');
  const proc = await startDaemon(bin, { token, cwd: setup.cwd, user_data_dir: setup.data, ...extra },
    { env: { ...setup.env, ...env }, launched });
  proc.token = token;
  const deadline = Date.now() + 60000;
  for (;;) {
    const status = await request(proc, 'GET', '/api/status');
    if (status.status === 200 && JSON.parse(status.body).providers?.some?.((p) => p.id === 'claude_code' || p === 'claude_code')) break;
    if (proc.stderr.split('\n').filter((l) => l.startsWith('provider_detect ')).length >= 2) break;
    if (Date.now() > deadline) throw new Error(`detection did not finish: ${proc.stderr}`);
    await sleep(20);
  }
  return proc;
}

export function request(proc, method, target, { body, contentType } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { host: proc.host, authorization: `Bearer ${proc.token}` };
    if (contentType) headers['content-type'] = contentType;
    const req = http.request({ host: '127.0.0.1', port: proc.port, method, path: target, headers, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        text += chunk;
      });
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

export const json = (value) => ({ body: JSON.stringify(value), contentType: 'application/json' });
export const postJson = (proc, target, value) => request(proc, 'POST', target, json(value));
export const parsed = (res) => JSON.parse(res.body);

export async function createSession(proc) {
  const res = await request(proc, 'POST', '/api/sessions', json({ provider: 'claude_code' }));
  assert.equal(res.status, 201, res.body);
  return JSON.parse(res.body).id;
}

export const startRun = (proc, session, body) => request(proc, 'POST', `/api/sessions/${session}/runs`, json(body));

export async function waitRun(proc, runId, predicate = (run) => run.terminal, limitMs = 30000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const res = await request(proc, 'GET', `/api/runs/${runId}`);
    assert.equal(res.status, 200, res.body);
    const run = JSON.parse(res.body);
    if (predicate(run)) return run;
    if (Date.now() > deadline) throw new Error(`run did not reach the state: ${res.body}`);
    await sleep(25);
  }
}

// The runs the daemon counts as in progress (GET /api/status).
async function activeRuns(proc) {
  const res = await request(proc, 'GET', '/api/status');
  assert.equal(res.status, 200, res.body);
  return JSON.parse(res.body).active_runs;
}

//! Run `runId` ended and given back: a run's row ends just before the run
//! leaves the daemon's active runs and frees its session and project, so a
//! start that follows waits for both.
export async function settleRun(proc, runId) {
  const run = await waitRun(proc, runId);
  await until(`run ${runId} left the active runs`, async () => !(await activeRuns(proc)).some((r) => r.run_id === runId));
  return run;
}

//! No run in progress on the daemon (one of an earlier test included): what
//! a test that starts a run of its own needs first.
export const idle = (proc) => until('no run in progress', async () => (await activeRuns(proc)).length === 0);

export const query = (setup, sql) => sqliteRows(agentDb(setup.data), sql);
export const seed = (setup, script) => sqliteRun(agentDb(setup.data), script);

export function eventRows(setup, runId) {
  return query(setup, `SELECT seq,type,payload_json,raw_artifact_id FROM events WHERE run_id='${runId}' ORDER BY seq`);
}

//! The stored data of one row, read from its journal slice (checked).
export function journalData(setup, row) {
  const ref = JSON.parse(row.payload_json);
  const file = path.join(setup.data, 'agent', 'journals', ref._journal);
  const bytes = fs.readFileSync(file).subarray(ref.offset, ref.offset + ref.length);
  assert.equal(crypto.createHash('sha256').update(bytes).digest('hex'), ref.sha256);
  return JSON.parse(bytes.toString('utf8'));
}

//! The fake claude's first line of a turn.
export const CLAUDE_INIT = { type: 'system', subtype: 'init', session_id: 'S1', capabilities: ['msg_lifecycle_v1'], permissionMode: 'dontAsk' };

//! Resident memory of a process in KiB.
export function residentKiB(pid) {
  return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}
