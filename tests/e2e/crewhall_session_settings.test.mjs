// Black-box tests of session creation and the session setting routes: POST
// /api/sessions in its three forms, the provider, permission-mode and model
// switches, binding an unbound session to a catalog workspace, and the
// workspace list. The daemon runs with the fake agent programs (codex and
// claude) alone on its PATH; the catalog runs use a fake catalog served over
// loopback HTTP. Rows the routes cannot make are seeded with the sqlite3
// shell while no daemon runs.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { startFakeCatalog } from '../fakes/fake_catalog.mjs';
import { agentDb, sqliteRun } from './lib/sqlite.mjs';
import { until } from './lib/wait.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'crewhall');
const FAKES = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'fakes');

const { scratch, launched } = suiteScratch('crewhall-session-settings-');
const catalogs = new Set();
after(async () => {
  for (const catalog of catalogs) await catalog.close();
});

const SESSION_KEYS = [
  'lifecycle', 'lifecycle_revision', 'provider_revision', 'active_branch_id', 'context_reason', 'provider', 'model',
  'reasoning_effort', 'permission_mode', 'id', 'ordinal', 'updated_at', 'title', 'recovery_test', 'native_thread_id',
  'last_run_id', 'has_provider_context', 'projectId', 'workspace_imported_at', 'scope', 'cwd',
];

let count = 0;
function setup() {
  count += 1;
  const root = path.join(scratch, `s${count}`);
  const bin = path.join(root, 'bin');
  const cwd = path.join(root, 'work');
  for (const dir of [bin, cwd, path.join(root, 'log')]) fs.mkdirSync(dir, { recursive: true });
  for (const name of ['codex', 'claude']) {
    fs.copyFileSync(path.join(FAKES, 'agent_cli', name), path.join(bin, name));
    fs.chmodSync(path.join(bin, name), 0o755);
  }
  const scenario = path.join(root, 'scenario.json');
  fs.writeFileSync(scenario, JSON.stringify({ codex: { version: 'codex-cli 0.167.2' } }));
  return {
    root,
    cwd,
    data: path.join(root, 'data'),
    env: {
      PATH: `${bin}:/usr/local/bin:/usr/bin:/bin`,
      FAKE_AGENT_CLI: path.join(FAKES, 'fake_agent_cli.mjs'),
      FAKE_AGENT_LOG: path.join(root, 'log'),
      FAKE_AGENT_SCENARIO: scenario,
    },
  };
}

function request(proc, method, target, { body, contentType = 'application/json' } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { host: proc.host, authorization: `Bearer ${proc.token}` };
    let data;
    if (body !== undefined) {
      data = typeof body === 'string' ? body : JSON.stringify(body);
      headers['content-length'] = Buffer.byteLength(data);
    }
    if (contentType !== null && body !== undefined) headers['content-type'] = contentType;
    const req = http.request({ host: '127.0.0.1', port: proc.port, method, path: target, headers, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        text += chunk;
      });
      res.on('end', () => {
        let json;
        try {
          json = JSON.parse(text);
        } catch {}
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('error', reject);
    if (data !== undefined) req.write(data);
    req.end();
  });
}

const post = (proc, target, body, options = {}) => request(proc, 'POST', target, { body, ...options });
const errorOf = (code) => ({ error: { code } });

async function launch(env, { source } = {}) {
  const token = crypto.randomBytes(24).toString('hex');
  const bootstrap = { token, cwd: env.cwd, user_data_dir: env.data };
  if (source) bootstrap.workspace_source = source;
  const proc = await startDaemon(BIN, bootstrap, { env: env.env, launched });
  proc.token = token;
  // Both fakes detected.
  const deadline = Date.now() + 60000;
  for (;;) {
    const status = await request(proc, 'GET', '/api/status');
    if (status.json?.providers?.length === 2 && !status.json.providers_detecting) break;
    if (Date.now() > deadline) throw new Error(`providers not detected: ${status.text} ${proc.stderr}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return proc;
}

const shell = (env, script) => sqliteRun(agentDb(env.data), script);
const scalar = async (env, query) => (await shell(env, `${query};`)).trim();

describe('session creation', () => {
  test('defaults, bodies and refusals', async () => {
    const env = setup();
    const proc = await launch(env);
    try {
      const first = await request(proc, 'POST', '/api/sessions');
      assert.equal(first.status, 201, first.text);
      assert.deepEqual(Object.keys(first.json), SESSION_KEYS);
      const s = first.json;
      assert.equal(s.title, '新会话');
      assert.equal(s.scope, 'workspace');
      assert.equal(s.projectId, null);
      assert.equal(s.cwd, fs.realpathSync(env.cwd));
      assert.equal(s.model, '');
      assert.equal(s.reasoning_effort, '');
      assert.equal(s.provider_revision, 0);
      assert.equal(s.ordinal, 1);
      assert.equal(s.active_branch_id, s.id);
      assert.equal(s.provider, 'codex');
      assert.equal(s.permission_mode, 'workspace-write');
      assert.equal((await request(proc, 'POST', '/api/sessions')).json.ordinal, 2);

      const cases = [
        [{ provider: 'codex', permission_mode: 'read-only' }, 201, { permission_mode: 'read-only', provider_revision: 1 }],
        [{ provider: 'codex', permission_mode: 'read-only', reasoning_effort: 'high' }, 201,
          { permission_mode: 'read-only', reasoning_effort: 'high', provider_revision: 2 }],
        [{ reasoning_effort: '' }, 201, { reasoning_effort: '', provider_revision: 0 }],
        [{ workspace_id: null, model: 'gpt-x' }, 201, { model: 'gpt-x' }],
        [{ provider: 'claude_code', permission_mode: 'default' }, 400, errorOf('permission_reselection_required')],
        [{ provider: 'codex', permission_mode: 'auto' }, 400, errorOf('unsupported_permission')],
        [{ model: 'a b' }, 400, errorOf('unsupported_model')],
        [{ model: 'm'.repeat(257) }, 400, errorOf('unsupported_model')],
        [{ model: '-x' }, 400, errorOf('unsupported_model')],
        [{ reasoning_effort: '-x' }, 400, errorOf('unsupported_reasoning_effort')],
        [{ reasoning_effort: 'e'.repeat(65) }, 400, errorOf('unsupported_reasoning_effort')],
        [{ scope: 'unbound', projectId: 'w' }, 400, errorOf('invalid_session_scope')],
        [{ scope: 'other' }, 400, errorOf('invalid_session_scope')],
        [{ provider: 'trae' }, 400, errorOf('provider_not_configured')],
        [{ provider: 'Codex' }, 400, errorOf('provider_not_configured')],
        [{ projectId: 'w9' }, 409, errorOf('workspace_binding_mismatch')],
      ];
      for (const [body, status, expected] of cases) {
        const answer = await post(proc, '/api/sessions', body);
        assert.equal(answer.status, status, `${JSON.stringify(body)}: ${answer.text}`);
        if (status === 201) {
          for (const [key, value] of Object.entries(expected)) assert.equal(answer.json[key], value, key);
        } else {
          assert.deepEqual(answer.json, expected, JSON.stringify(body));
        }
      }
      const before = await scalar(env, 'SELECT count(*) FROM sessions');
      const unknown = await post(proc, '/api/sessions', { x: 1 });
      assert.equal(unknown.status, 422);
      assert.match(unknown.text, /^Failed to deserialize the JSON body into the target type/);
      const both = await post(proc, '/api/sessions', { projectId: 'a', workspace_id: 'a' });
      assert.equal(both.status, 422);
      const plain = await post(proc, '/api/sessions', '{}', { contentType: 'text/plain' });
      assert.equal(plain.status, 415);
      assert.equal(await scalar(env, 'SELECT count(*) FROM sessions'), before);
    } finally {
      await stopDaemon(proc);
    }
  });

  test('unbound sessions get a private scratch folder; a failed creation stores nothing', async () => {
    const env = setup();
    const proc = await launch(env);
    try {
      const answer = await post(proc, '/api/sessions', { scope: 'unbound' });
      assert.equal(answer.status, 201, answer.text);
      const s = answer.json;
      assert.equal(s.scope, 'unbound');
      assert.equal(s.projectId, null);
      assert.equal(s.cwd, path.join(env.data, 'agent', 'scratch', s.id));
      assert.equal(fs.statSync(s.cwd).mode & 0o777, 0o700);
      assert.equal(await scalar(env, `SELECT project_id FROM sessions WHERE id='${s.id}'`), `unbound:${s.id}`);

      // A file where the scratch folders live.
      fs.rmSync(path.join(env.data, 'agent', 'scratch'), { recursive: true });
      fs.writeFileSync(path.join(env.data, 'agent', 'scratch'), 'x');
      const before = await scalar(env, 'SELECT count(*) FROM sessions');
      const failed = await post(proc, '/api/sessions', { scope: 'unbound' });
      assert.equal(failed.status, 500);
      assert.deepEqual(failed.json, errorOf('point_storage_error'));
      assert.equal(await scalar(env, 'SELECT count(*) FROM sessions'), before);
      // The failure raised the storage flag; the queue dispatcher's store
      // probe, on its next wake, finds the store sound and clears it, and
      // creations are taken again.
      await until('the storage flag cleared', async () => !(await request(proc, 'GET', '/api/status')).json.storage_error);
      const next = await request(proc, 'POST', '/api/sessions');
      assert.equal(next.status, 201, next.text);
    } finally {
      await stopDaemon(proc);
    }
  });

  test('capacity: 1000 active sessions, archived ones not counted', async () => {
    const env = setup();
    let proc = await launch(env);
    await stopDaemon(proc);
    await shell(env, `WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<1004)
      INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at,lifecycle)
      SELECT 'seed'||i,'p','codex','t','/w',i,1,1,CASE WHEN i<=999 THEN 'active' ELSE 'archived' END FROM k;`);
    proc = await launch(env);
    try {
      const last = await request(proc, 'POST', '/api/sessions');
      assert.equal(last.status, 201, last.text);
      const over = await request(proc, 'POST', '/api/sessions');
      assert.equal(over.status, 409);
      assert.deepEqual(over.json, errorOf('session_capacity_reached'));
      assert.equal(await scalar(env, "SELECT count(*) FROM sessions WHERE lifecycle='active'"), '1000');
      // A refusal that is not a storage failure leaves creation open.
      const status = await request(proc, 'GET', '/api/status');
      assert.equal(status.json.storage_error, false);
    } finally {
      await stopDaemon(proc);
    }
  });
});

test('no program on PATH: no provider to default to', async () => {
  const env = setup();
  env.env.PATH = path.join(env.root, 'empty');
  fs.mkdirSync(env.env.PATH);
  const token = crypto.randomBytes(24).toString('hex');
  const proc = await startDaemon(BIN, { token, cwd: env.cwd, user_data_dir: env.data }, { env: env.env, launched });
  proc.token = token;
  try {
    for (;;) {
      const status = await request(proc, 'GET', '/api/status');
      if (!status.json.providers_detecting && Object.keys(status.json.provider_errors).length === 2) break;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    const answer = await request(proc, 'POST', '/api/sessions');
    assert.deepEqual([answer.status, answer.json], [409, errorOf('no_available_provider')]);
    const named = await post(proc, '/api/sessions', { provider: 'codex' });
    assert.deepEqual([named.status, named.json], [400, errorOf('provider_not_configured')]);
  } finally {
    await stopDaemon(proc);
  }
});

// A creation without a provider while detection still runs waits for it,
// but no longer than the wait bound (5 s): a slow detection that ends in time
// gives the detected provider, one that outlasts the bound gives
// no_available_provider once the bound has passed. The probes answer once a
// gate file exists: made just after the creation is sent for the detection
// that ends in time, only after the answer for the one that outlasts the
// bound, so that its answer shows by itself that it did not wait for them.
// The creation is sent only once both probes have started and wait at the
// gate, so that how long the fake takes to start on a busy machine (up to
// seconds on two busy cores) is not counted.
for (const { name, opened, status, code, atLeast } of [
  { name: 'ends within the bound', opened: true, status: 201, atLeast: 0 },
  { name: 'outlasts the bound', opened: false, status: 409, code: 'no_available_provider', atLeast: 4500 },
]) {
  test(`creation while detection runs: detection ${name}`, async () => {
    const env = setup();
    const gate = path.join(env.data, 'probes-may-answer');
    const wait = { wait_for: gate };
    fs.writeFileSync(
      env.env.FAKE_AGENT_SCENARIO,
      JSON.stringify({ codex: { version: 'codex-cli 0.167.2', ...wait }, claude: { ...wait } }),
    );
    const token = crypto.randomBytes(24).toString('hex');
    const proc = await startDaemon(BIN, { token, cwd: env.cwd, user_data_dir: env.data }, { env: env.env, launched });
    proc.token = token;
    try {
      const before = await request(proc, 'GET', '/api/status');
      assert.equal(before.json.providers_detecting, true, before.text);
      const log = path.join(env.root, 'log');
      await until('both probes started', () => ['codex', 'claude'].every((name) => fs.existsSync(path.join(log, `starts.${name}`))), 60_000);
      const started = Date.now();
      const answering = request(proc, 'POST', '/api/sessions');
      // The pause lets the creation reach the daemon before the probes end,
      // so that it waits for them; a late arrival only shortens the wait.
      if (opened) setTimeout(() => fs.writeFileSync(gate, ''), 300);
      const answer = await answering;
      const elapsed = Date.now() - started;
      assert.equal(answer.status, status, answer.text);
      if (code) assert.deepEqual(answer.json, errorOf(code));
      else assert.ok(['codex', 'claude_code'].includes(answer.json.provider), answer.text);
      // Not before the bound when it gives up; how much later depends only
      // on how busy the machine is. A detection that ended in time answered
      // with its provider (201), which the daemon gives only within the bound.
      assert.ok(elapsed >= atLeast, `answered after ${elapsed} ms`);
      if (!opened) {
        const after = await request(proc, 'GET', '/api/status');
        assert.equal(after.json.providers_detecting, true, 'the answer waited for the held probes');
        fs.writeFileSync(gate, '');
      }
    } finally {
      await stopDaemon(proc);
    }
  });
}

describe('setting switches', () => {
  test('provider, permission mode and model of a fresh session', async () => {
    const env = setup();
    const proc = await launch(env);
    try {
      const s = (await request(proc, 'POST', '/api/sessions')).json;
      const url = (what) => `/api/sessions/${s.id}/${what}`;

      const switched = await post(proc, url('provider'), { provider: 'claude_code', expected_revision: 0 });
      assert.equal(switched.status, 200, switched.text);
      assert.deepEqual(Object.keys(switched.json), SESSION_KEYS);
      assert.equal(switched.json.provider, 'claude_code');
      assert.equal(switched.json.permission_mode, 'manual');
      assert.equal(switched.json.context_reason, 'provider_switch');
      assert.equal(switched.json.provider_revision, 1);
      assert.equal(await scalar(env, `SELECT revision||from_provider||to_provider FROM provider_switches WHERE session_id='${s.id}'`),
        '1codexclaude_code');
      const again = await post(proc, url('provider'), { provider: 'claude_code', expected_revision: 0 });
      assert.deepEqual([again.status, again.json], [409, errorOf('session_changed')]);
      assert.equal((await post(proc, url('provider'), { provider: 'claude_code' })).status, 422);
      const same = await post(proc, url('provider'), { provider: 'claude_code', expected_revision: 1 });
      assert.equal(same.status, 200);
      assert.equal(same.json.provider_revision, 1);
      assert.equal((await post(proc, url('provider'), { provider: 'trae', expected_revision: 1 })).json.error.code,
        'provider_not_configured');

      // Permission modes on claude_code.
      const perms = [
        [{ permission_mode: 'yolo', expected_revision: 1 }, 400, 'unsupported_permission'],
        [{ permission_mode: 'workspace-write', expected_revision: 1 }, 400, 'permission_reselection_required'],
        [{ permission_mode: 'default', expected_revision: 1 }, 400, 'permission_reselection_required'],
        [{ permission_mode: 'plan', expected_revision: 0 }, 409, 'session_changed'],
      ];
      for (const [body, status, code] of perms) {
        const answer = await post(proc, url('permissions'), body);
        assert.deepEqual([answer.status, answer.json], [status, errorOf(code)], JSON.stringify(body));
      }
      const plan = await post(proc, url('permissions'), { permission_mode: 'plan', expected_revision: 1 });
      assert.equal(plan.status, 200, plan.text);
      assert.equal(plan.json.permission_mode, 'plan');
      assert.equal(plan.json.provider_revision, 2);

      // Models.
      const model = await post(proc, url('model'), { model: 'm', expected_revision: 2 });
      assert.equal(model.status, 200, model.text);
      assert.deepEqual([model.json.model, model.json.provider_revision], ['m', 3]);
      const models = [
        [{ model: 'm', expected_revision: 2 }, 409, errorOf('session_changed')],
        [{ model: 'a b', expected_revision: 3 }, 400, errorOf('unsupported_model')],
        [{ model: '-x', expected_revision: 3 }, 400, errorOf('unsupported_model')],
      ];
      for (const [body, status, expected] of models) {
        const answer = await post(proc, url('model'), body);
        assert.deepEqual([answer.status, answer.json], [status, expected], JSON.stringify(body));
      }
      assert.equal((await post(proc, url('model'), { model: '', expected_revision: 3, x: 1 })).status, 422);
      const cleared = await post(proc, url('model'), { model: '', expected_revision: 3 });
      assert.deepEqual([cleared.status, cleared.json.model], [200, '']);
      const unknown = await post(proc, '/api/sessions/nobody/model', { model: 'm', expected_revision: 0 });
      assert.deepEqual([unknown.status, unknown.json], [404, errorOf('session_not_found')]);
      assert.equal(await scalar(env, `SELECT provider_revision FROM sessions WHERE id='${s.id}'`), '4');
    } finally {
      await stopDaemon(proc);
    }
  });

  test('provider context and uncertain recovery delivery refuse, nothing written', async () => {
    const env = setup();
    let proc = await launch(env);
    const ids = [];
    for (let i = 0; i < 4; i += 1) ids.push((await request(proc, 'POST', '/api/sessions')).json.id);
    await stopDaemon(proc);
    const [delivered, uncertain, bound, busy] = ids;
    const run = (id, session) => `INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,
        cleanup_status,cleanup_updated_at,started_at) VALUES('${id}','${session}','p-${id}','q-${id}','d','/w','failed','cleaned',1,1);`;
    await shell(env, `${run('r1', delivered)}
      INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at)
        VALUES('m1','${delivered}','r1',1,'user','{"schema_version":1,"text":"hi"}','complete',1);
      INSERT INTO run_inputs VALUES('r1','m1','v1','{}',NULL,'d','sent');
      ${run('r2', uncertain)}
      INSERT INTO recovery_attempts(run_id,reason,status,source_event_id,before_ordinal,delivery_state,created_at,updated_at)
        VALUES('r2','lost','failed',1,1,'sent',1,1);
      ${run('r3', bound)}
      INSERT INTO recovery_attempts(run_id,reason,status,source_event_id,before_ordinal,delivery_state,created_at,updated_at)
        VALUES('r3','lost','failed',1,1,'sent',1,1);
      INSERT INTO provider_bindings(id,session_id,provider,native_session_id,metadata_json,status,created_at,updated_at)
        VALUES('b3','${bound}','codex','n3','{}','active',1,1);
      UPDATE runs SET binding_id='b3' WHERE id='r3';
      ${run('r4', busy)}
      UPDATE runs SET status='completed',cleanup_status='unknown' WHERE id='r4';`);
    proc = await launch(env);
    try {
      const switchTo = await post(proc, `/api/sessions/${delivered}/provider`, { provider: 'claude_code', expected_revision: 0 });
      assert.deepEqual([switchTo.status, switchTo.json], [409, errorOf('provider_switch_disabled')]);
      const requests = [
        ['permissions', { permission_mode: 'read-only', expected_revision: 0 }],
        ['model', { model: 'm', expected_revision: 0 }],
        ['provider', { provider: 'codex', expected_revision: 0 }],
      ];
      for (const [session, code] of [[uncertain, 'recovery_delivery_uncertain'], [busy, 'host_not_idle']]) {
        for (const [what, body] of requests) {
          const refused = await post(proc, `/api/sessions/${session}/${what}`, body);
          assert.deepEqual([refused.status, refused.json], [409, errorOf(code)], `${code}: ${what}`);
        }
        assert.equal(await scalar(env, `SELECT provider_revision||','||updated_at FROM sessions WHERE id='${session}'`),
          await scalar(env, `SELECT 0||','||created_at FROM sessions WHERE id='${session}'`));
      }
      // With an active binding the same recovery is no hindrance.
      const allowed = await post(proc, `/api/sessions/${bound}/model`, { model: 'm', expected_revision: 0 });
      assert.equal(allowed.status, 200, allowed.text);
    } finally {
      // A clean-up that stays unconfirmed makes the stop report a failure.
      await stopDaemon(proc, { code: 1 });
    }
  });
});

describe('catalog workspaces', () => {
  test('creation, binding and the list against a fake catalog', async () => {
    const env = setup();
    const folder = path.join(env.root, 'ws1');
    fs.mkdirSync(folder);
    fs.writeFileSync(path.join(env.root, 'plain'), 'x');
    const catalog = await startFakeCatalog('catalog-token', {
      workspaces: [
        { projectId: 'w1', name: 'One', cwd: folder },
        { projectId: 'w2', name: 'Two', cwd: path.join(env.root, 'plain') },
        { projectId: 'w3', name: 'Three', cwd: env.cwd },
      ],
    });
    catalogs.add(catalog);
    const proc = await launch(env, { source: catalog.source });
    try {
      const missing = await post(proc, '/api/sessions', { projectId: 'w9' });
      assert.deepEqual([missing.status, missing.json], [404, errorOf('workspace_not_found')]);
      const file = await post(proc, '/api/sessions', { projectId: 'w2' });
      assert.deepEqual([file.status, file.json], [400, errorOf('workspace_path_unavailable')]);
      const one = await post(proc, '/api/sessions', { projectId: 'w1' });
      assert.equal(one.status, 201, one.text);
      assert.equal(one.json.projectId, 'w1');
      assert.equal(one.json.cwd, fs.realpathSync(folder));
      assert.equal(typeof one.json.workspace_imported_at, 'number');
      const two = await post(proc, '/api/sessions', { workspace_id: 'w1' });
      assert.equal(two.json.workspace_imported_at, one.json.workspace_imported_at);
      assert.equal(await scalar(env, "SELECT name FROM workspace_labels WHERE id='w3'"), 'Three');

      const list = await request(proc, 'GET', '/api/workspaces');
      assert.equal(list.status, 200, list.text);
      assert.deepEqual(list.json, {
        workspaces: [
          { projectId: 'w1', name: 'One', cwd: folder, root_available: true },
          { projectId: 'w2', name: 'Two', cwd: path.join(env.root, 'plain'), root_available: false },
          { projectId: 'w3', name: 'Three', cwd: env.cwd, root_available: true },
        ],
        can_create: true,
      });

      // Binding.
      const instance = proc.ready.instance_id;
      const unbound = (await post(proc, '/api/sessions', { scope: 'unbound' })).json;
      const bindUrl = `/api/sessions/${unbound.id}/workspace`;
      const wrongCase = await post(proc, bindUrl, { projectId: 'w1', namespace: instance.toUpperCase() });
      assert.deepEqual([wrongCase.status, wrongCase.json], [409, errorOf('workspace_binding_identity_mismatch')]);
      const bound = await post(proc, bindUrl, { projectId: 'w1', namespace: instance });
      assert.equal(bound.status, 200, bound.text);
      assert.equal(bound.json.scope, 'workspace');
      assert.equal(bound.json.projectId, 'w1');
      assert.equal(bound.json.cwd, fs.realpathSync(folder));
      assert.equal(bound.json.context_reason, 'workspace_bound');
      assert.equal(bound.json.provider_revision, 1);
      assert.equal(bound.json.workspace_imported_at, one.json.workspace_imported_at);
      assert.equal(await scalar(env, `SELECT project_id FROM sessions WHERE id='${unbound.id}'`),
        crypto.createHash('sha256').update('workspace:w1').digest('hex'));
      const again = await post(proc, bindUrl, { workspace_id: 'w1', namespace: instance });
      assert.deepEqual([again.status, again.json.provider_revision], [200, 1]);
      const conflicts = [
        [bindUrl, 'w3'],
        ['/api/sessions/nobody/workspace', 'w1'],
      ];
      for (const [target, projectId] of conflicts) {
        const refused = await post(proc, target, { projectId, namespace: instance });
        assert.deepEqual([refused.status, refused.json], [409, errorOf('workspace_binding_conflict')], target);
      }
      const requestsBefore = catalog.requests;
      await catalog.close();
      catalogs.delete(catalog);
      const listDown = await request(proc, 'GET', '/api/workspaces');
      const createDown = await post(proc, '/api/sessions', { projectId: 'w1' });
      assert.notEqual(listDown.status, 200);
      assert.deepEqual([createDown.status, createDown.json], [listDown.status, listDown.json]);
      assert.ok(requestsBefore > 0);
    } finally {
      await stopDaemon(proc);
    }
  });

  test('a creation with settings in a workspace whose clean-up is unconfirmed creates nothing', async () => {
    const env = setup();
    const folder = path.join(env.root, 'ws1');
    fs.mkdirSync(folder);
    const catalog = await startFakeCatalog('catalog-token', { workspaces: [{ projectId: 'w1', name: 'One', cwd: folder }] });
    catalogs.add(catalog);
    let proc = await launch(env, { source: catalog.source });
    const existing = (await post(proc, '/api/sessions', { projectId: 'w1' })).json;
    await stopDaemon(proc);
    await shell(env, `INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,
        cleanup_updated_at,started_at,workspace_id) VALUES('r1','${existing.id}','p-r1','q1','d','/w','completed','unknown',1,1,'w1');`);
    proc = await launch(env, { source: catalog.source });
    try {
      const before = await scalar(env, 'SELECT count(*) FROM sessions');
      const refused = await post(proc, '/api/sessions', { projectId: 'w1', permission_mode: 'read-only', provider: 'codex' });
      assert.deepEqual([refused.status, refused.json], [409, errorOf('host_not_idle')]);
      assert.equal(await scalar(env, 'SELECT count(*) FROM sessions'), before);
    } finally {
      await stopDaemon(proc, { code: 1 });
    }
  });

  test('without a workspace source', async () => {
    const env = setup();
    const proc = await launch(env);
    try {
      const s = (await post(proc, '/api/sessions', { scope: 'unbound' })).json;
      const bind = await post(proc, `/api/sessions/${s.id}/workspace`, { projectId: 'w1', namespace: proc.ready.instance_id });
      assert.deepEqual([bind.status, bind.json], [409, errorOf('workspace_binding_identity_mismatch')]);
      const list = await request(proc, 'GET', '/api/workspaces');
      assert.deepEqual([list.status, list.json], [503, errorOf('ide_workspace_source_not_configured')]);
      const status = await request(proc, 'GET', '/api/status');
      assert.equal(status.json.managed_workspaces, false);
    } finally {
      await stopDaemon(proc);
    }
  });
});
