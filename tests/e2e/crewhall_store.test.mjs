// Black-box tests of the agent store's start-up repairs: a daemon creates the
// schema on an empty data folder and stops, rows are seeded with the sqlite3
// shell while no daemon runs, and the next start (or a maintenance run)
// brings them into shape. The shell is never pointed at `history_fts`: it
// lacks the FTS5 option that table needs, so `search_documents` and
// `history_state` are read instead.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { runWithInput, startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { agentDb, sqliteRows, sqliteRun } from './lib/sqlite.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'crewhall');
const MAINTENANCE = '--maintenance-remove-workspace-sessions';
const READY = /^\{"endpoint":"http:\/\/127\.0\.0\.1:[0-9]+",/;

const { scratch, launched } = suiteScratch('crewhall-store-e2e-');
let dirCount = 0;
function freshDataDir() {
  dirCount += 1;
  return path.join(scratch, `u${dirCount}`);
}

const sha256 = (text) => crypto.createHash('sha256').update(text).digest('hex');
const agentDir = (dataDir) => path.join(dataDir, 'agent');

// One daemon start on `dataDir`, stopped again by the end of its input.
async function startAndStop(dataDir) {
  const proc = await startDaemon(BIN, { token: 't'.repeat(32), cwd: '/tmp', user_data_dir: dataDir }, { launched });
  assert.match(proc.line, READY);
  assert.deepEqual(await stopDaemon(proc), { code: 0, signal: null }, proc.stderr);
}

// A data folder whose schema a daemon has created.
async function migratedDataDir() {
  const dataDir = freshDataDir();
  await startAndStop(dataDir);
  return dataDir;
}

const shell = (dataDir, script) => sqliteRun(agentDb(dataDir), script);
const rows = (dataDir, query) => sqliteRows(agentDb(dataDir), query);

const q = (text) => `'${String(text).replaceAll("'", "''")}'`;

// S and R of the brief: session s1 "Build log" (codex, /srv/w1), run r-0001
// completed and cleaned, last_seq 2.
async function seedSessionAndRun(dataDir, { session = 's1', run = 'r-0001', ordinal = 1, provider = 'codex' } = {}) {
  await shell(
    dataDir,
    `INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at,workspace_id)
       VALUES(${q(session)},'p',${q(provider)},'Build log','/srv/w1',${ordinal},1,1,'w1');
     INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,
       cleanup_updated_at,started_at,last_seq)
       VALUES(${q(run)},${q(session)},'p',${q('req-' + run)},'d','/srv/w1','completed','cleaned',1,1,2);`,
  );
}

async function seedBackfill(dataDir) {
  await seedSessionAndRun(dataDir);
  await shell(
    dataDir,
    `INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at)
       VALUES('m1','s1','r-0001',1,'user','{"text":"hello world"}','done',1),
             ('m2','s1','r-0001',2,'tool','{"text":"ls","output":"a b"}','done',1);
     INSERT INTO events(session_id,run_id,seq,type,timestamp,payload_json,raw_payload_json)
       VALUES('s1','r-0001',1,'starting',1,'{"type":"starting","prompt":"hello world"}','{"raw":true}'),
             ('s1','r-0001',2,'finished',1,'{"type":"finished","status":"completed"}',NULL);
     UPDATE history_state SET value=0 WHERE key='backfilled';`,
  );
}

const JOURNAL = '8222a6dc4c2e3d19e841f7ba69a09692193873acaeb133dc92ae1cb7ea6098eb';
const M2_OBJECT = '080da16653909737f07042941938a3bff5a6b24bace83c6fb233d9970ab3ac23';
const M2_REF = `{"_content_ref":"${M2_OBJECT}","blocks":[],"preview":"ls","size_bytes":28}`;

async function snapshot(dataDir) {
  return {
    journal: fs.readFileSync(path.join(agentDir(dataDir), 'journals', JOURNAL), 'utf8'),
    events: await rows(dataDir, 'SELECT seq,payload_json,raw_payload_json FROM events ORDER BY seq'),
    messages: await rows(dataDir, 'SELECT id,content_json,turn_id FROM messages ORDER BY id'),
    documents: await rows(dataDir, 'SELECT id,session_id,message_id,turn_id,role,revision,preview FROM search_documents ORDER BY id'),
    state: await rows(dataDir, 'SELECT key,value FROM history_state ORDER BY key'),
    objects: await rows(dataDir, 'SELECT id,size_bytes,created_at FROM content_objects ORDER BY id'),
  };
}

describe('history backfill', () => {
  test('moves event payloads into the journal, bulky contents out, and indexes the run once', async () => {
    const dataDir = await migratedDataDir();
    await seedBackfill(dataDir);
    await startAndStop(dataDir);

    assert.equal(sha256('r-0001'), JOURNAL);
    const events = await rows(dataDir, 'SELECT seq,payload_json,raw_payload_json FROM events ORDER BY seq');
    assert.deepEqual(events, [
      {
        seq: 1,
        payload_json: `{"_journal":"${JOURNAL}","length":42,"offset":0,"sha256":"a37d142399c4951262d4a5302f3e1bfbd4ce845ba7afedea094f2041bfd79fef"}`,
        raw_payload_json: null,
      },
      {
        seq: 2,
        payload_json: `{"_journal":"${JOURNAL}","length":40,"offset":43,"sha256":"1fb0ccb900dd18cf274c050dba1a22c5ec8c888840db9ae838658c87ba810282"}`,
        raw_payload_json: null,
      },
    ]);
    const journal = fs.readFileSync(path.join(agentDir(dataDir), 'journals', JOURNAL), 'utf8');
    assert.equal(journal, '{"prompt":"hello world","type":"starting"}\n{"status":"completed","type":"finished"}\n');
    assert.equal(Buffer.byteLength(journal), 84);
    // Each reference names its own line.
    assert.equal(sha256(journal.slice(0, 42)), 'a37d142399c4951262d4a5302f3e1bfbd4ce845ba7afedea094f2041bfd79fef');

    const messages = await rows(dataDir, 'SELECT id,content_json FROM messages ORDER BY id');
    assert.deepEqual(messages, [
      { id: 'm1', content_json: '{"text":"hello world"}' },
      { id: 'm2', content_json: M2_REF },
    ]);
    assert.equal(
      fs.readFileSync(path.join(agentDir(dataDir), 'contents', M2_OBJECT), 'utf8'),
      '{"output":"a b","text":"ls"}',
    );
    assert.deepEqual(await rows(dataDir, 'SELECT id,size_bytes FROM content_objects'), [{ id: M2_OBJECT, size_bytes: 28 }]);

    const documents = await rows(dataDir, 'SELECT session_id,message_id,turn_id,role,revision,preview FROM search_documents ORDER BY id');
    assert.deepEqual(documents, [
      { session_id: 's1', message_id: 'm1', turn_id: null, role: 'user', revision: sha256('hello world'), preview: '' },
      { session_id: 's1', message_id: 'm2', turn_id: null, role: 'tool', revision: sha256('ls a b'), preview: 'ls a b' },
      {
        session_id: 's1',
        message_id: null,
        turn_id: null,
        role: 'title',
        revision: '91d9414aee8abafdd9bbbe5459a0163f25d9b592edc2c93ec5d19dfbc1e6accf',
        preview: '',
      },
    ]);
    assert.deepEqual(await rows(dataDir, 'SELECT key,value FROM history_state ORDER BY key'), [
      { key: 'backfilled', value: 1 },
      { key: 'index_revision', value: 3 },
    ]);

    // A third start changes nothing.
    const before = await snapshot(dataDir);
    await startAndStop(dataDir);
    assert.deepEqual(await snapshot(dataDir), before);
  });

  test('a maintenance run repairs the store as a daemon start does', async () => {
    const dataDir = await migratedDataDir();
    await seedBackfill(dataDir);
    const { code, stdout } = await runWithInput(
      BIN,
      JSON.stringify({ user_data_dir: dataDir, projectId: 'w1' }) + '\n',
      { args: [MAINTENANCE], launched },
    );
    assert.equal(stdout, '{"removed":1,"type":"maintenance-complete"}\n');
    assert.equal(code, 0);
    assert.deepEqual(await rows(dataDir, "SELECT value FROM history_state WHERE key='backfilled'"), [{ value: 1 }]);
    assert.deepEqual(await rows(dataDir, "SELECT content_json FROM messages WHERE id='m2'"), [{ content_json: M2_REF }]);
  });
});

describe('repairs at every start', () => {
  test('a "native" session mode becomes its provider default; runs and unknown providers keep it', async () => {
    const dataDir = await migratedDataDir();
    await seedSessionAndRun(dataDir, { session: 's-agy', run: 'r-agy', ordinal: 1, provider: 'agy' });
    await seedSessionAndRun(dataDir, { session: 's-codex', run: 'r-codex', ordinal: 2, provider: 'codex' });
    await seedSessionAndRun(dataDir, { session: 's-foo', run: 'r-foo', ordinal: 3, provider: 'foo' });
    await shell(dataDir, "UPDATE sessions SET permission_mode='native'; UPDATE runs SET permission_mode='native';");
    await startAndStop(dataDir);
    assert.deepEqual(await rows(dataDir, 'SELECT id,permission_mode FROM sessions ORDER BY id'), [
      { id: 's-agy', permission_mode: 'accept-edits' },
      { id: 's-codex', permission_mode: 'workspace-write' },
      { id: 's-foo', permission_mode: 'native' },
    ]);
    assert.deepEqual(await rows(dataDir, "SELECT count(*) AS n FROM runs WHERE permission_mode='native'"), [{ n: 3 }]);
  });

  test('a queued answer is copied into its user message only when it qualifies', async () => {
    const dataDir = await migratedDataDir();
    const answer = { title: 'T', answer: 'A' };
    const cases = [
      ['ok', { source_run: 'r', source_item: 'i', answers: [answer], input_digest: 'd' }, true],
      ['no-item', { source_run: 'r', answers: [answer] }, false],
      ['empty-answers', { source_run: 'r', source_item: 'i', answers: [] }, false],
      ['no-title', { source_run: 'r', source_item: 'i', answers: [{ answer: 'A' }] }, false],
      ['not-json', null, false],
    ];
    for (const [index, [name, response]] of cases.entries()) {
      const session = `s-${name}`;
      const run = `r-${name}`;
      await seedSessionAndRun(dataDir, { session, run, ordinal: index + 1 });
      const text = response === null ? '{oops' : JSON.stringify(response);
      await shell(
        dataDir,
        `INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at)
           VALUES(${q('m-' + name)},${q(session)},${q(run)},1,'user','{"text":"hi"}','done',1);
         INSERT INTO run_inputs(run_id,user_message_id,policy_version,prepared_input_json,input_digest,delivery_state)
           VALUES(${q(run)},${q('m-' + name)},'v','{}','d','delivered');
         INSERT INTO queued_inputs(id,session_id,ordinal,provider_revision,prompt,input_digest,status,run_id,question_response)
           VALUES(${q('q-' + name)},${q(session)},1,0,'','d','dispatched',${q(run)},${q(text)});`,
      );
    }
    await startAndStop(dataDir);
    const contents = Object.fromEntries(
      (await rows(dataDir, 'SELECT id,content_json FROM messages ORDER BY id')).map((r) => [r.id, r.content_json]),
    );
    assert.deepEqual(contents, {
      'm-ok':
        '{"question_response":{"answers":[{"answer":"A","title":"T"}],"source_item":"i","source_run":"r"},"text":"hi"}',
      'm-no-item': '{"text":"hi"}',
      'm-empty-answers': '{"text":"hi"}',
      'm-no-title': '{"text":"hi"}',
      'm-not-json': '{"text":"hi"}',
    });
    // A second start finds nothing more to copy.
    await startAndStop(dataDir);
    assert.equal((await rows(dataDir, "SELECT content_json FROM messages WHERE id='m-ok'"))[0].content_json, contents['m-ok']);
  });

  test('ready artifacts that are gone or damaged are marked, and the start goes on', async () => {
    const dataDir = await migratedDataDir();
    await seedSessionAndRun(dataDir);
    const artifacts = path.join(agentDir(dataDir), 'artifacts');
    const outside = fs.mkdtempSync(path.join(scratch, 'outside-'));
    const body = '{"payload":1}';
    fs.writeFileSync(path.join(artifacts, 'intact.json'), body);
    fs.writeFileSync(path.join(artifacts, 'changed.json'), '{"payload":2}');
    fs.writeFileSync(path.join(outside, 'linked.json'), body);
    fs.symlinkSync(path.join(outside, 'linked.json'), path.join(artifacts, 'linked.json'));
    const values = ['intact', 'missing', 'changed', 'linked']
      .map((id) => `(${q(id)},'s1','r-0001','raw',${q(`artifacts/${id}.json`)},'application/json',${body.length},${q(sha256(body))},'ready',1)`)
      .join(',');
    await shell(dataDir, `INSERT INTO artifacts VALUES ${values};`);
    await startAndStop(dataDir);
    assert.deepEqual(await rows(dataDir, 'SELECT id,status FROM artifacts ORDER BY id'), [
      { id: 'changed', status: 'corrupt' },
      { id: 'intact', status: 'ready' },
      { id: 'linked', status: 'corrupt' },
      { id: 'missing', status: 'missing' },
    ]);
  });

  test('pending deletions remove only files inside their owned folder', async () => {
    const dataDir = await migratedDataDir();
    const agent = agentDir(dataDir);
    await seedSessionAndRun(dataDir);
    const orphan = 'f'.repeat(64);
    await shell(
      dataDir,
      `INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at)
         VALUES('m2','s1','r-0001',1,'tool',${q(M2_REF)},'done',1);
       INSERT INTO content_objects VALUES(${q(M2_OBJECT)},28,1),(${q(orphan)},2,1);`,
    );
    fs.mkdirSync(path.join(agent, 'contents'));
    fs.writeFileSync(path.join(agent, 'contents', M2_OBJECT), '{"output":"a b","text":"ls"}');
    fs.writeFileSync(path.join(agent, 'artifacts', 'old.json'), '{}');
    fs.writeFileSync(path.join(agent, 'db', 'canary'), 'alive');
    fs.mkdirSync(path.join(agent, 'journals'));
    fs.symlinkSync('../db/canary', path.join(agent, 'journals', 'evil'));
    fs.symlinkSync('db', path.join(agent, 'attachments'));

    const table = [
      ['db/agent.sqlite', 'invalid_owned_path'],
      ['contents/../db/agent.sqlite', 'invalid_owned_path'],
      [`contents/${orphan}`, null],
      [`contents/${M2_OBJECT}`, null],
      ['artifacts/old.json', null],
      ['journals/evil', 'owned_path_escape'],
      ['attachments/canary', 'owned_path_escape'],
    ];
    await shell(dataDir, `INSERT INTO deleted_files(path) VALUES ${table.map(([p]) => `(${q(p)})`).join(',')};`);
    await startAndStop(dataDir);

    const left = await rows(dataDir, 'SELECT path,error FROM deleted_files ORDER BY path');
    assert.deepEqual(
      left,
      table
        .filter(([, error]) => error !== null)
        .map(([p, error]) => ({ path: p, error }))
        .sort((a, b) => (a.path < b.path ? -1 : 1)),
    );
    assert.deepEqual(await rows(dataDir, 'SELECT id FROM content_objects'), [{ id: M2_OBJECT }]);
    assert.ok(fs.existsSync(path.join(agent, 'contents', M2_OBJECT)));
    assert.ok(!fs.existsSync(path.join(agent, 'artifacts', 'old.json')));
    assert.equal(fs.readFileSync(path.join(agent, 'db', 'canary'), 'utf8'), 'alive');
    assert.deepEqual(await rows(dataDir, 'SELECT count(*) AS n FROM sessions'), [{ n: 1 }]);
  });
});
