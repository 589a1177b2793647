// Black-box tests of the start-up recovery of unfinished runs: a daemon
// creates the schema on an empty data folder and stops, runs are seeded with
// the sqlite3 shell while no daemon runs (never touching `history_fts`), and
// the next start closes every run left starting, running, awaiting approval
// or stopping with an interrupted "finished" event.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { launchDaemon, startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { agentDb, sqliteRows, sqliteRun } from './lib/sqlite.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'crewhall');
const READY = /^\{"endpoint":"http:\/\/127\.0\.0\.1:[0-9]+",/;

const { scratch, launched } = suiteScratch('crewhall-recovery-e2e-');
let dirCount = 0;
const sha256 = (text) => crypto.createHash('sha256').update(text).digest('hex');
const agentDir = (dataDir) => path.join(dataDir, 'agent');

const bootstrap = (dataDir) => ({ token: 't'.repeat(32), cwd: '/tmp', user_data_dir: dataDir });

// `code` 1: a run whose clean-up stays unconfirmed fails the stop (after the
// store has closed).
async function startAndStop(dataDir, { code = 0 } = {}) {
  const proc = await startDaemon(BIN, bootstrap(dataDir), { launched });
  assert.match(proc.line, READY, `no ready line; stderr: ${proc.stderr}`);
  assert.deepEqual(await stopDaemon(proc, { code }), { code, signal: null }, proc.stderr);
  return proc;
}

async function migratedDataDir() {
  dirCount += 1;
  const dataDir = path.join(scratch, `u${dirCount}`);
  await startAndStop(dataDir);
  return dataDir;
}

const shell = (dataDir, script) => sqliteRun(agentDb(dataDir), script);
const rows = (dataDir, query) => sqliteRows(agentDb(dataDir), query);

function seedRun(id, { session, project, status = 'running', cleanup = 'cleaned', lastSeq = 12, ordinal = 1 }) {
  return `INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at)
            VALUES('${session}','${project}','codex','T','/w',${ordinal},1,1);
          INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,
            cleanup_updated_at,started_at,last_seq,model)
            VALUES('${id}','${session}','${project}','q-${id}','d','/w','${status}','${cleanup}',1,1,${lastSeq},'m');`;
}

const R1 = 'aaaaaaaa-0000-4000-8000-000000000001';
const R2 = 'aaaaaaaa-0000-4000-8000-000000000002';
const R3 = 'aaaaaaaa-0000-4000-8000-000000000003';
const ERROR = '{"code":"host_interrupted","phase":"recovery"}';
const LINE = '{"cleanup_confirmed":true,"error":{"code":"host_interrupted","phase":"recovery"},"outcome":null,"status":"interrupted","type":"finished"}';

describe('recovery of unfinished runs', () => {
  test('closes running runs as interrupted, with their messages, inputs and attempts', async () => {
    const dataDir = await migratedDataDir();
    await shell(
      dataDir,
      seedRun(R1, { session: 's1', project: 'p1' }) +
        seedRun(R2, { session: 's2', project: 'p2', cleanup: 'pending', lastSeq: 0, ordinal: 2 }) +
        seedRun(R3, { session: 's3', project: 'p3', status: 'completed', lastSeq: 4, ordinal: 3 }) +
        `INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at) VALUES
           ('u1','s1','${R1}',1,'user','{"text":"go"}','completed',1),
           ('a1','s1','${R1}',2,'assistant','{"text":"half"}','streaming',1),
           ('w1','s1','${R1}',3,'reasoning','{"text":"why"}','streaming',1);
         INSERT INTO run_inputs(run_id,user_message_id,policy_version,prepared_input_json,input_digest,delivery_state)
           VALUES('${R1}','u1','v','{}','d','acknowledged');
         INSERT INTO recovery_attempts(run_id,reason,status,source_event_id,before_ordinal,created_at,updated_at)
           VALUES('${R1}','r','prepared',1,1,1,1);`,
    );
    const before = Date.now();
    // R2's clean-up is never confirmed (no process recorded).
    await startAndStop(dataDir, { code: 1 });
    const after_ = Date.now();

    const [r1] = await rows(dataDir, `SELECT status,error_json,cleanup_status,last_seq,finished_at,cleanup_updated_at FROM runs WHERE id='${R1}'`);
    assert.deepEqual(
      { status: r1.status, error_json: r1.error_json, cleanup_status: r1.cleanup_status, last_seq: r1.last_seq },
      { status: 'interrupted', error_json: ERROR, cleanup_status: 'cleaned', last_seq: 13 },
    );
    assert.ok(r1.finished_at >= before && r1.finished_at <= after_, `finished_at ${r1.finished_at}`);
    assert.equal(r1.cleanup_updated_at, r1.finished_at);

    const journal = sha256(R1);
    assert.deepEqual(await rows(dataDir, `SELECT seq,type,payload_json FROM events WHERE run_id='${R1}'`), [
      {
        seq: 13,
        type: 'run_interrupted',
        payload_json: `{"_journal":"${journal}","length":137,"offset":0,"sha256":"d63033f4f469b0933343ab577c042542ab10583dac26d2a228fcbf7d584f6efa"}`,
      },
    ]);
    assert.equal(fs.readFileSync(path.join(agentDir(dataDir), 'journals', journal), 'utf8'), LINE + '\n');

    const messages = await rows(dataDir, `SELECT id,status,content_json FROM messages WHERE run_id='${R1}' ORDER BY ordinal`);
    assert.equal(messages[1].status, 'interrupted');
    assert.equal(messages[2].status, 'interrupted');
    const ref = JSON.parse(messages[2].content_json);
    assert.equal(ref._content_ref, sha256('{"text":"why"}'));
    assert.equal(fs.readFileSync(path.join(agentDir(dataDir), 'contents', ref._content_ref), 'utf8'), '{"text":"why"}');
    assert.deepEqual(await rows(dataDir, `SELECT delivery_state FROM run_inputs WHERE run_id='${R1}'`), [{ delivery_state: 'unknown' }]);
    assert.deepEqual(await rows(dataDir, `SELECT status,error_json,delivery_state FROM recovery_attempts WHERE run_id='${R1}'`), [
      { status: 'failed', error_json: ERROR, delivery_state: 'prepared' },
    ]);

    // R2: cleanup not confirmed, so it stays active for its project.
    assert.deepEqual(await rows(dataDir, `SELECT status,cleanup_status,last_seq FROM runs WHERE id='${R2}'`), [
      { status: 'interrupted', cleanup_status: 'unknown', last_seq: 1 },
    ]);
    assert.equal(
      fs.readFileSync(path.join(agentDir(dataDir), 'journals', sha256(R2)), 'utf8'),
      LINE.replace('"cleanup_confirmed":true', '"cleanup_confirmed":false') + '\n',
    );
    await assert.rejects(
      () => shell(dataDir, seedRun('r2-next', { session: 's2b', project: 'p2', lastSeq: 0, ordinal: 9 })),
      /UNIQUE constraint failed: runs.project_id/,
    );

    // A completed run gets nothing.
    assert.deepEqual(await rows(dataDir, `SELECT count(*) AS n FROM events WHERE run_id='${R3}'`), [{ n: 0 }]);

    // With no active run left, another start changes nothing.
    const count = () => rows(dataDir, 'SELECT count(*) AS n, max(event_id) AS top FROM events');
    const runsBefore = await rows(dataDir, 'SELECT id,status,last_seq,finished_at FROM runs ORDER BY id');
    const eventsBefore = await count();
    await startAndStop(dataDir, { code: 1 });
    assert.deepEqual(await count(), eventsBefore);
    assert.deepEqual(await rows(dataDir, 'SELECT id,status,last_seq,finished_at FROM runs ORDER BY id'), runsBefore);
  });

  test('a daemon killed during the recovery leaves every run closed exactly once after the next start', async (t) => {
    const dataDir = await migratedDataDir();
    let script = 'BEGIN;';
    for (let i = 0; i < 1000; i += 1) {
      const id = `bbbbbbbb-0000-4000-8000-${String(i).padStart(12, '0')}`;
      script += seedRun(id, { session: `k${i}`, project: `kp${i}`, ordinal: i + 1 });
    }
    await shell(dataDir, script + 'COMMIT;');

    // Killed once the recovery has written its first journals: somewhere in
    // the middle of the 1,000 appends.
    const proc = launchDaemon(BIN, { bootstrap: bootstrap(dataDir), launched });
    const journals = path.join(agentDir(dataDir), 'journals');
    const begun = () => fs.existsSync(journals) && fs.readdirSync(journals).length >= 20;
    while (!begun() && proc.child.exitCode === null) await new Promise((resolve) => setTimeout(resolve, 2));
    proc.child.kill('SIGKILL');
    await proc.exited;
    const [{ n }] = await rows(dataDir, "SELECT count(*) AS n FROM runs WHERE status='interrupted'");
    t.diagnostic(`runs closed before the kill: ${n} of 1000`);
    await startAndStop(dataDir);

    const runs = await rows(dataDir, "SELECT id,status,last_seq FROM runs WHERE id LIKE 'bbbbbbbb-%'");
    assert.equal(runs.length, 1000);
    for (const run of runs) assert.deepEqual([run.status, run.last_seq], ['interrupted', 13], run.id);
    const events = await rows(dataDir, "SELECT run_id,seq,type,payload_json FROM events WHERE run_id LIKE 'bbbbbbbb-%'");
    assert.equal(events.length, 1000, 'exactly one event per run');
    for (const event of events) {
      assert.deepEqual([event.seq, event.type], [13, 'run_interrupted'], event.run_id);
      const ref = JSON.parse(event.payload_json);
      assert.equal(ref._journal, sha256(event.run_id));
      const bytes = fs.readFileSync(path.join(agentDir(dataDir), 'journals', ref._journal));
      const slice = bytes.subarray(ref.offset, ref.offset + ref.length);
      assert.equal(slice.length, ref.length);
      assert.equal(crypto.createHash('sha256').update(slice).digest('hex'), ref.sha256);
    }
  });
});
