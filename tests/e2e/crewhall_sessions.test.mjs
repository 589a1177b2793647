// Black-box tests of the session routes, the start-up's repairs of what an
// earlier process left behind (runs whose clean-up was never confirmed,
// queued inputs caught in flight) and the ordered stop. A daemon creates the
// schema on an empty data folder and stops; rows are seeded with the sqlite3
// shell (never touching `history_fts`); the next start serves them.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { agentDb, sqliteRows, sqliteRun } from './lib/sqlite.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'crewhall');
const TOKEN = 't'.repeat(32);
const FAILED = '{"type":"failed"}\n';

const { scratch, launched } = suiteScratch('crewhall-sessions-e2e-');
const groups = new Set();
after(() => {
  for (const pgid of groups) {
    try {
      process.kill(-pgid, 'SIGKILL');
    } catch {}
  }
});

let dirCount = 0;
const backupFile = (dataDir) => `${agentDb(dataDir)}.bak`;
const bootstrap = (dataDir) => ({ token: TOKEN, cwd: '/tmp', user_data_dir: dataDir });

const start = (dataDir) => startDaemon(BIN, bootstrap(dataDir), { launched });

async function migratedDataDir() {
  dirCount += 1;
  const dataDir = path.join(scratch, `u${dirCount}`);
  const proc = await start(dataDir);
  await stopDaemon(proc);
  return dataDir;
}

const shell = (dataDir, script) => sqliteRun(agentDb(dataDir), script);
const rows = (dataDir, query) => sqliteRows(agentDb(dataDir), query);

function get(proc, target) {
  return new Promise((resolve, reject) => {
    const headers = { host: proc.host, authorization: `Bearer ${TOKEN}` };
    const req = http.request({ host: '127.0.0.1', port: proc.port, path: target, headers, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        text += chunk;
      });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    req.end();
  });
}

function session(id, ordinal, { project = 'pa', title = 'T', cwd = '/srv/w', updated = 1, workspace = null, lifecycle = 'active' } = {}) {
  const ws = workspace === null ? 'NULL' : `'${workspace}'`;
  return `INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at,workspace_id,lifecycle)
            VALUES('${id}','${project}','codex','${title}','${cwd}',${ordinal},1,${updated},${ws},'${lifecycle}');`;
}

// Exactly the 21 members in their order, as the daemon serves them.
function served(id, ordinal, over = {}) {
  return {
    lifecycle: 'active',
    lifecycle_revision: 0,
    provider_revision: 0,
    active_branch_id: id,
    context_reason: null,
    provider: 'codex',
    model: '',
    reasoning_effort: '',
    // The start-up's permission-mode repair gives codex sessions this default.
    permission_mode: 'workspace-write',
    id,
    ordinal,
    updated_at: 1,
    title: 'T',
    recovery_test: false,
    native_thread_id: null,
    last_run_id: null,
    has_provider_context: false,
    projectId: null,
    workspace_imported_at: null,
    scope: 'workspace',
    cwd: '/srv/w',
    ...over,
  };
}

const A1 = served('a1', 1, {
  model: 'm',
  updated_at: 2000,
  title: 'T1',
  projectId: 'w1',
  workspace_imported_at: 1500,
  cwd: '/srv/w1',
});

const SECURITY_HEADERS = ['cache-control', 'x-content-type-options', 'referrer-policy', 'content-security-policy'];

describe('session routes', () => {
  test('list, one session, computed members and refusals', async () => {
    const dataDir = await migratedDataDir();
    await shell(
      dataDir,
      session('a1', 1, { title: 'T1', cwd: '/srv/w1', updated: 2000, workspace: 'w1' }) +
        `UPDATE sessions SET model='m',permission_mode='workspace-write' WHERE id='a1';
         INSERT INTO workspace_imports(workspace_id,imported_at) VALUES('w1',1500);` +
        session('b2', 2, { lifecycle: 'archived' }) +
        session('c3', 3) +
        // c3: an active binding of its provider, and a run on its active branch without input row.
        `INSERT INTO provider_bindings(id,session_id,provider,native_session_id,metadata_json,status,created_at,updated_at)
           VALUES('bind3','c3','codex','n1','{}','active',1,1);
         INSERT INTO turns(id,session_id,ordinal,kind,created_at) VALUES('turn3','c3',1,'user',1);
         INSERT INTO branch_turns(branch_id,turn_id,position) VALUES('c3','turn3',1);
         INSERT INTO runs(id,session_id,binding_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,
           cleanup_updated_at,started_at,turn_id)
           VALUES('run3','c3','bind3','p3','q3','d','/srv/w','completed','cleaned',1,1,'turn3');` +
        // d4: a binding no run uses (of another provider: no native id).
        session('d4', 4) +
        `INSERT INTO provider_bindings(id,session_id,provider,native_session_id,metadata_json,status,created_at,updated_at)
           VALUES('bind4','d4','claude_code','n4','{}','active',1,1);` +
        session('bad', 5),
    );
    const proc = await start(dataDir);

    // The whole list, byte for byte, with the guard's headers.
    const C3 = served('c3', 3, { native_thread_id: 'n1', last_run_id: 'run3', has_provider_context: true });
    const D4 = served('d4', 4, { has_provider_context: true });
    const BAD = served('bad', 5);
    const list = await get(proc, '/api/sessions');
    assert.equal(list.status, 200, list.body);
    assert.equal(list.body, JSON.stringify({ sessions: [A1, C3, D4, BAD], next_cursor: null, through: 5 }));
    for (const name of SECURITY_HEADERS) assert.ok(list.headers[name], name);

    const one = await get(proc, '/api/sessions/a1');
    assert.equal(one.status, 200);
    assert.equal(one.body, JSON.stringify(A1));

    const cases = [
      ['/api/sessions/b2', 404, '{"error":{"code":"session_not_found"}}'],
      ['/api/sessions/nope', 404, '{"error":{"code":"session_not_found"}}'],
      ['/api/sessions?after=5&through=4', 400, '{"error":{"code":"invalid_session_cursor"}}'],
      ['/api/sessions?after=-1', 400, '{"error":{"code":"invalid_session_cursor"}}'],
      ['/api/sessions?after=6', 400, '{"error":{"code":"invalid_session_cursor"}}'],
      ['/api/sessions?after=5', 200, '{"sessions":[],"next_cursor":null,"through":5}'],
      ['/api/sessions?after=x', 400, null],
      ['/api/sessions?after=1&after=2', 400, null],
    ];
    for (const [target, status, body] of cases) {
      const answer = await get(proc, target);
      assert.equal(answer.status, status, target);
      if (body !== null) assert.equal(answer.body, body, target);
      else assert.match(answer.body, /^Failed to deserialize query string/, target);
    }

    // A row that does not decode answers 500; the daemon goes on serving.
    await shell(dataDir, "UPDATE sessions SET ordinal='five' WHERE id='bad';");
    const broken = await get(proc, '/api/sessions/bad');
    assert.deepEqual([broken.status, broken.body], [500, '{"error":{"code":"point_storage_error"}}']);
    const still = await get(proc, '/api/sessions/a1');
    assert.deepEqual([still.status, still.body], [200, JSON.stringify(A1)]);
    await stopDaemon(proc);
  });

  test('paging with a fixed upper bound', async () => {
    const dataDir = await migratedDataDir();
    const empty = await start(dataDir);
    assert.equal((await get(empty, '/api/sessions')).body, '{"sessions":[],"next_cursor":null,"through":0}');
    await stopDaemon(empty);

    let script = 'BEGIN;';
    for (let i = 1; i <= 1001; i += 1) script += session(`s${i}`, i);
    await shell(dataDir, script + 'COMMIT;');
    const proc = await start(dataDir);
    const first = JSON.parse((await get(proc, '/api/sessions')).body);
    assert.equal(first.sessions.length, 1000);
    assert.deepEqual([first.next_cursor, first.through], [1000, 1001]);
    assert.deepEqual(first.sessions.map((s) => s.ordinal), Array.from({ length: 1000 }, (_, i) => i + 1));

    // Created after the first page: never part of this listing.
    await shell(dataDir, session('late', 1002));
    const second = JSON.parse((await get(proc, `/api/sessions?after=${first.next_cursor}&through=${first.through}`)).body);
    assert.deepEqual(second.sessions.map((s) => s.id), ['s1001']);
    assert.deepEqual([second.next_cursor, second.through], [null, 1001]);
    await stopDaemon(proc);
  });
});

// A child of the test that has exited (and been reaped) by now.
async function exitedPid() {
  const child = spawn('true', [], { stdio: 'ignore' });
  await new Promise((resolve) => child.once('exit', resolve));
  return child.pid;
}

// A shell that leads its own group and exits, leaving a child in that group.
async function exitedLeaderWithChild() {
  const child = spawn('sh', ['-c', 'sleep 60 & exit 0'], { stdio: 'ignore', detached: true });
  groups.add(child.pid);
  await new Promise((resolve) => child.once('exit', resolve));
  return child.pid;
}

function pendingRun(id, ownership) {
  const escaped = ownership.replaceAll("'", "''");
  return (
    session(`s-${id}`, Number(id.slice(1)), { project: `p-${id}`, workspace: `w-${id}` }) +
    `INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,
       cleanup_updated_at,started_at,workspace_id,process_ownership_json)
       VALUES('${id}','s-${id}','p-${id}','q','d','/w','interrupted','pending',1,1,'w-${id}','${escaped}');`
  );
}

describe('start-up repairs and the ordered stop', () => {
  test('runs whose processes are gone are cleaned; the rest fail the stop after the store is closed', async () => {
    const dataDir = await migratedDataDir();
    const live = spawn('sleep', ['60'], { stdio: 'ignore' });
    launched.add(live);
    const table = [
      ['r1', JSON.stringify({ pid: await exitedPid() }), 'cleaned'],
      ['r2', '{"pid":0}', 'cleaned'],
      ['r3', JSON.stringify({ pid: live.pid }), 'pending'],
      ['r4', JSON.stringify({ pid: await exitedLeaderWithChild() }), 'pending'],
      ['r5', '{}', 'pending'],
      ['r6', 'not json', 'pending'],
      ['r7', '{"pid":4294967296}', 'pending'],
      ['r8', '{"pid":-1}', 'pending'],
    ];
    await shell(dataDir, table.map(([id, ownership]) => pendingRun(id, ownership)).join(''));
    // An old backup: the stop must write a new one.
    const hourAgo = new Date(Date.now() - 3600_000);
    fs.utimesSync(backupFile(dataDir), hourAgo, hourAgo);

    const startedAt = Date.now();
    const proc = await start(dataDir);
    for (const [id, , status] of table) {
      const [run] = await rows(dataDir, `SELECT cleanup_status,cleanup_updated_at FROM runs WHERE id='${id}'`);
      assert.equal(run.cleanup_status, status, id);
      if (status === 'cleaned') assert.ok(run.cleanup_updated_at >= startedAt, `${id} ${run.cleanup_updated_at}`);
      else assert.equal(run.cleanup_updated_at, 1, id);
    }

    const signalledAt = Date.now();
    proc.child.kill('SIGTERM');
    const exit = await proc.closed;
    assert.deepEqual(exit, { code: 1, signal: null }, proc.stderr);
    assert.equal(proc.stdout, `${proc.line}\n${FAILED}`);
    // The store was closed all the same: a fresh backup, the journal merged.
    assert.ok(fs.statSync(backupFile(dataDir)).mtimeMs >= signalledAt - 50, 'backup rewritten after the stop order');
    assert.equal(fs.existsSync(`${agentDb(dataDir)}-wal`), false);
    live.kill('SIGKILL');
  });

  test('queued inputs in flight are paused', async () => {
    const dataDir = await migratedDataDir();
    const table = [
      ['i1', 'queued', null, 'sq', 'paused', 'host_restarted', 1],
      ['i2', 'dispatching', null, 'sq', 'paused', 'host_restarted', 1],
      ['i3', 'steering', null, 'sq', 'paused', 'steer_outcome_unknown', 1],
      ['i4', 'paused', 'editing', 'sq', 'paused', 'host_restarted', 1],
      ['i5', 'paused', 'provider_failed', 'sq', 'paused', 'provider_failed', 0],
      ['i6', 'queued', null, 'sold', 'queued', null, 0],
    ];
    await shell(
      dataDir,
      session('sq', 1) +
        session('sold', 2, { lifecycle: 'archived' }) +
        table
          .map(([id, status, error, owner], k) => {
            const err = error === null ? 'NULL' : `'${error}'`;
            return `INSERT INTO queued_inputs(id,session_id,ordinal,provider_revision,prompt,input_digest,status,error)
                      VALUES('${id}','${owner}',${k + 1},0,'hi','d','${status}',${err});`;
          })
          .join(''),
    );
    const proc = await start(dataDir);
    for (const [id, , , , status, error, revision] of table) {
      assert.deepEqual(await rows(dataDir, `SELECT status,error,revision FROM queued_inputs WHERE id='${id}'`), [{ status, error, revision }], id);
    }
    await stopDaemon(proc);
  });

  test('a clean stop on SIGTERM exits 0 with a fresh backup and no journal left', async () => {
    const dataDir = await migratedDataDir();
    const hourAgo = new Date(Date.now() - 3600_000);
    fs.utimesSync(backupFile(dataDir), hourAgo, hourAgo);
    const proc = await start(dataDir);
    const signalledAt = Date.now();
    proc.child.kill('SIGTERM');
    assert.deepEqual(await proc.closed, { code: 0, signal: null }, proc.stderr);
    assert.equal(proc.stdout, `${proc.line}\n`);
    assert.ok(fs.statSync(backupFile(dataDir)).mtimeMs >= signalledAt - 50, 'backup rewritten after the stop order');
    assert.equal(fs.existsSync(`${agentDb(dataDir)}-wal`), false);
  });
});
