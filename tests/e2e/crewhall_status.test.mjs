// Black-box tests of GET /api/status and POST /api/providers/detect, with a
// PATH that names only a scratch folder holding (or not) a small shell
// script in the place of the codex program: the report's members, the
// explicit detection and its refusals, a detection abandoned by its client,
// and the background refresh a status read starts when the program changes.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'crewhall');

const { scratch, launched } = suiteScratch('crewhall-status-');
let count = 0;
function setup() {
  count += 1;
  const root = path.join(scratch, `s${count}`);
  const bin = path.join(root, 'bin');
  const cwd = path.join(root, 'work');
  for (const dir of [bin, cwd]) fs.mkdirSync(dir, { recursive: true });
  return { root, bin, cwd, counter: path.join(root, 'counter') };
}

// Writes the fake codex: prints `version` (after `sleep` seconds) and
// appends one line to the counter file per start. A new file renamed over
// the old, so the program's identity changes.
function writeCodex(s, version, sleep = 0) {
  const lines = ['#!/bin/sh', `/bin/echo x >> '${s.counter}'`];
  if (sleep) lines.push(`/bin/sleep ${sleep}`);
  lines.push(`/bin/echo "codex-cli ${version}"`);
  const temp = path.join(s.root, 'codex.new');
  fs.writeFileSync(temp, lines.join('\n') + '\n', { mode: 0o755 });
  fs.renameSync(temp, path.join(s.bin, 'codex'));
}
const starts = (s) => (fs.existsSync(s.counter) ? fs.readFileSync(s.counter, 'utf8').split('\n').filter(Boolean).length : 0);

async function launch(s) {
  const token = crypto.randomBytes(24).toString('hex');
  const proc = await startDaemon(BIN, { token, cwd: s.cwd, user_data_dir: path.join(s.root, 'u') }, {
    env: { PATH: s.bin },
    inheritEnv: false,
    launched,
  });
  proc.token = token;
  return proc;
}

function call(proc, method, target, { onRequest } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { Host: proc.host, Authorization: `Bearer ${proc.token}` };
    const req = http.request({ host: '127.0.0.1', port: proc.port, method, path: target, headers, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body, json: () => JSON.parse(body) }));
    });
    req.on('error', reject);
    req.end();
    onRequest?.(req);
  });
}
const status = async (proc) => (await call(proc, 'GET', '/api/status')).json();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls the status until `done(report)` holds (the daemon's own detection and
// refreshes run in the background).
async function until(proc, done, what) {
  for (let i = 0; i < 300; i += 1) {
    const report = await status(proc);
    if (done(report)) return report;
    await sleep(50);
  }
  assert.fail(`never saw ${what}; stderr: ${proc.stderr}`);
}
const settled = (proc) => until(proc, (r) => !r.providers_detecting && Object.keys(r.provider_errors).length + r.providers.length === 2, 'start-up detection settle');

const KEYS = ['context_compactions', 'context_policy', 'summary_provider', 'instance_id', 'cwd', 'projectId',
  'managed_workspaces', 'active_run_id', 'active_session_id', 'activeProjectId', 'active_runs', 'active_sessions',
  'active_workspaces', 'steering_available', 'blocked', 'blocked_scopes', 'stream_active', 'stream_limit', 'stopping',
  'storage', 'database_path', 'restored_from_backup', 'storage_error', 'provider', 'providers', 'provider_errors',
  'providers_detecting', 'provider_registry', 'default_provider', 'sandbox'];
const REGISTRY_KEYS = ['provider', 'enabled', 'display_name', 'cli_name', 'tested_versions', 'capability_note',
  'recovery_simulation', 'image_input', 'image_transport', 'file_input', 'directory_input'];

describe('GET /api/status', () => {
  test('a fresh daemon reports itself with the 30 members in order', async () => {
    const s = setup();
    const proc = await launch(s);
    await settled(proc);
    const res = await call(proc, 'GET', '/api/status');
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], 'application/json');
    assert.equal(res.headers['cache-control'], 'no-store');
    assert.equal(res.headers['x-content-type-options'], 'nosniff');
    assert.equal(res.headers['referrer-policy'], 'no-referrer');
    assert.equal(res.headers['content-security-policy'].length, 177);
    const r = res.json();
    assert.deepEqual(Object.keys(r), KEYS);
    assert.deepEqual(r.context_compactions, {});
    assert.equal(JSON.stringify(r.context_policy),
      '{"trigger_tokens":16000,"target_summary_tokens":2500,"max_summary_tokens":4000,"recent_tokens":6000,"handoff_tokens":12000}');
    assert.equal(r.summary_provider, null);
    assert.equal(r.instance_id, proc.ready.instance_id);
    assert.equal(r.cwd, s.cwd);
    assert.equal(r.projectId, null);
    for (const key of ['active_run_id', 'active_session_id', 'activeProjectId']) assert.equal(r[key], null, key);
    for (const key of ['active_runs', 'active_sessions', 'active_workspaces', 'blocked_scopes']) assert.deepEqual(r[key], [], key);
    assert.equal(r.steering_available, false);
    assert.equal(r.blocked, false);
    assert.equal(r.stream_active, 0);
    assert.equal(r.stream_limit, 64);
    assert.equal(r.stopping, false);
    assert.equal(r.storage, 'sqlite');
    assert.equal(r.database_path, path.join(s.root, 'u', 'agent', 'db', 'agent.sqlite'));
    assert.equal(r.restored_from_backup, false);
    assert.equal(r.storage_error, false);
    assert.equal(r.sandbox, 'per-session');

    assert.deepEqual(r.provider_registry.map((row) => row.provider), ['codex', 'claude_code', 'agy', 'trae', 'opencode', 'workbuddy']);
    for (const row of r.provider_registry) assert.deepEqual(Object.keys(row), REGISTRY_KEYS, row.provider);
    const codex = r.provider_registry[0];
    assert.equal(codex.enabled, true);
    assert.deepEqual(codex.tested_versions, ['0.162.0', '0.167.2']);
    assert.equal(codex.image_transport, 'local_image');
    for (const row of r.provider_registry.slice(2)) assert.equal(row.enabled, false, row.provider);
    await stopDaemon(proc);
  });
});

describe('POST /api/providers/detect', () => {
  test('with nothing on PATH every enabled provider is not installed', async () => {
    const s = setup();
    const proc = await launch(s);
    await settled(proc);
    const res = await call(proc, 'POST', '/api/providers/detect');
    assert.equal(res.status, 200, res.body);
    const r = res.json();
    assert.deepEqual(Object.keys(r), KEYS);
    assert.deepEqual(r.providers, []);
    assert.equal(r.provider, null);
    assert.equal(r.default_provider, null);
    // The failure texts are an ordered map: members in key order.
    assert.equal(JSON.stringify(r.provider_errors), '{"claude_code":"not_installed","codex":"not_installed"}');
    assert.equal(r.providers_detecting, false);
    assert.match(proc.stderr, /^provider_detect provider=codex path=- canonical=- elapsed_ms=\d+ status=error error=not_installed$/m);
    await stopDaemon(proc);
  });

  test('a codex on PATH is detected and described', async () => {
    const s = setup();
    writeCodex(s, '0.167.2');
    const proc = await launch(s);
    await settled(proc);
    const before = starts(s);
    const res = await call(proc, 'POST', '/api/providers/detect');
    assert.equal(res.status, 200, res.body);
    const r = res.json();
    assert.equal(starts(s), before + 1, 'the explicit detection probes afresh');
    assert.equal(r.providers.length, 1);
    const p = r.providers[0];
    assert.deepEqual(Object.keys(p), ['provider', 'version', 'verified_version', 'authentication', 'tools', 'resume',
      'display_name', 'permissions', 'models_endpoint', 'reason']);
    assert.deepEqual({ ...p, permissions: undefined }, {
      provider: 'codex', version: '0.167.2', verified_version: true, authentication: 'unknown',
      tools: 'command_and_file_events', resume: 'native_thread', display_name: 'Codex', permissions: undefined,
      models_endpoint: '/api/providers/codex/models', reason: null,
    });
    assert.equal(typeof p.permissions, 'object');
    assert.equal(r.provider, 'codex');
    assert.equal(r.default_provider, 'codex');
    assert.equal(JSON.stringify(r.provider_errors), '{"claude_code":"not_installed"}');
    const program = path.join(s.bin, 'codex');
    assert.ok(proc.stderr.includes(`provider_detect provider=codex path=${program} canonical=${program} elapsed_ms=`), proc.stderr);
    assert.match(proc.stderr, /provider=codex .* status=ok version=0\.167\.2\n/);
    await stopDaemon(proc);
  });

  test('one detection at a time, and a dropped request still ends it', async () => {
    const s = setup();
    writeCodex(s, '0.167.2', 2);
    const proc = await launch(s);
    await settled(proc);

    const first = call(proc, 'POST', '/api/providers/detect');
    await until(proc, (r) => r.providers_detecting, 'providers_detecting while a POST runs');
    const second = await call(proc, 'POST', '/api/providers/detect');
    assert.equal(second.status, 409);
    assert.equal(second.body, '{"error":{"code":"providers_detecting"}}');
    const done = await first;
    assert.equal(done.status, 200, done.body);
    assert.equal(done.json().providers_detecting, false);

    // The client goes away half-way; the detection still finishes and clears its flag.
    let request;
    const abandoned = call(proc, 'POST', '/api/providers/detect', { onRequest: (req) => { request = req; } }).catch(() => null);
    await until(proc, (r) => r.providers_detecting, 'the second detection start');
    request.destroy();
    await abandoned;
    const after = await until(proc, (r) => !r.providers_detecting, 'the abandoned detection end');
    assert.equal(after.providers[0]?.version, '0.167.2');
    const again = await call(proc, 'POST', '/api/providers/detect');
    assert.equal(again.status, 200, again.body);
    await stopDaemon(proc);
  });

  test('a status read refreshes a changed program and leaves an unchanged one alone', async () => {
    const s = setup();
    writeCodex(s, '0.167.2');
    const proc = await launch(s);
    await settled(proc);
    const before = starts(s);
    for (let i = 0; i < 3; i += 1) await status(proc);
    assert.equal(starts(s), before, 'no probe for an unchanged program');

    writeCodex(s, '0.167.1');
    const r = await until(proc, (report) => report.providers[0]?.version === '0.167.1', 'the refreshed version');
    assert.equal(r.providers[0].verified_version, false);
    assert.equal(r.providers[0].reason, 'version_not_validated');
    assert.match(proc.stderr, /^provider_refresh provider=codex .*status=ok version=0\.167\.1$/m);
    await stopDaemon(proc);
  });
});
