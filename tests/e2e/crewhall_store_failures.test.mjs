// crewhall when its store is hard to write or read: a store that stops
// taking writes during a run raises the storage error until it takes
// them again, and then the run is closed as interrupted without a restart; a
// start that loses a race with an archive is a refusal, never a storage
// failure; archive, restore and removal wait out an outside writer's lock
// as every store write does; a data folder removed under the daemon is reported and refused,
// not written into in silence; and a stored message that is not JSON does
// not stop the start.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';

import {
  createSession, launch, parsed, postJson, query, request, seed, startRun, waitRun,
} from './lib/crewhall_runs.mjs';
import { stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { fakeAgentSetup } from './lib/fake_agent.mjs';
import { agentDb, sqliteShellArgs } from './lib/sqlite.mjs';
import { ended, until } from './lib/wait.mjs';

const { scratch, launched } = suiteScratch('crewhall-store-failures-');

const status = async (proc) => parsed(await request(proc, 'GET', '/api/status'));
const codeOf = (res) => JSON.parse(res.body).error?.code;

//! A second connection to the store's database that holds its write lock
//! from `hold` until `release`: the daemon's writes wait out their busy time
//! and fail, its reads go on.
function writeLockHolder(file) {
  // The run writes meanwhile: the lock is taken once the run's write ends.
  const child = spawn('sqlite3', sqliteShellArgs(file), { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    out += chunk;
  });
  child.stdin.on('error', () => {});
  return {
    pid: child.pid,
    async hold() {
      child.stdin.write("BEGIN IMMEDIATE;\nSELECT 'held';\n");
      await until('the write lock held', () => out.includes('held'));
    },
    async release() {
      child.stdin.end('COMMIT;\n');
      await ended([child.pid]);
    },
  };
}

describe('crewhall and a store that fails', () => {
  const procs = [];
  after(async () => {
    for (const proc of procs) await stopDaemon(proc, { checkCode: false });
  });
  async function started(setup) {
    const proc = await launch(setup, launched);
    procs.push(proc);
    return proc;
  }

  test('a store that stops taking writes during a run: storage error meanwhile, then the run interrupted and the next one admitted', async () => {
    const setup = fakeAgentSetup(scratch);
    setup.scenario({ turn: 'slow', n: 600, interval_ms: 50 });
    const proc = await started(setup);
    const session = await createSession(proc);
    const res = await startRun(proc, session, { prompt: 'go', request_id: crypto.randomUUID() });
    assert.equal(res.status, 202, res.body);
    const runId = parsed(res).run_id;
    await waitRun(proc, runId, (r) => r.status === 'running');

    const lock = writeLockHolder(agentDb(setup.data));
    await lock.hold();
    try {
      // The run's next write fails and retires it; the dispatcher's probe
      // then finds the store still refusing writes.
      await until('a failed store probe', () => /agent_store_probe_failed/.test(proc.stderr), 30000);
      assert.equal((await status(proc)).storage_error, true);
      // The row stays open while the store cannot be written.
      assert.equal(parsed(await request(proc, 'GET', `/api/runs/${runId}`)).status, 'running');
    } finally {
      await lock.release();
    }

    const closed = await waitRun(proc, runId, (r) => r.terminal, 30000);
    assert.equal(closed.status, 'interrupted');
    assert.equal(closed.error?.code, 'host_interrupted');
    await until('the storage error cleared', async () => !(await status(proc)).storage_error);

    setup.scenario({ turn: 'happy', text: 'again' });
    const next = await startRun(proc, session, { prompt: 'once more', request_id: crypto.randomUUID() });
    assert.equal(next.status, 202, next.body);
    const done = await waitRun(proc, parsed(next).run_id);
    assert.equal(done.status, 'completed', JSON.stringify(done.error));
  });

  test('an outside writer holding the write lock: lifecycle writes wait for it, and one held past the busy time is logged', async () => {
    const setup = fakeAgentSetup(scratch);
    const proc = await started(setup);
    const session = await createSession(proc);
    // Each step's lock is held for a second after its request leaves, well
    // within the store's 3 s busy time: the write waits for the lock and
    // goes through, whenever the request reaches the store.
    const steps = [
      ['archive', `/api/sessions/${session}/archive`, 0],
      ['restore', `/api/sessions/${session}/restore`, 1],
      ['archive again', `/api/sessions/${session}/archive`, 2],
      ['remove', `/api/sessions/${session}/remove`, 3],
    ];
    for (const [name, target, revision] of steps) {
      const lock = writeLockHolder(agentDb(setup.data));
      await lock.hold();
      const answer = postJson(proc, target, { revision });
      try {
        await new Promise((resolve) => setTimeout(resolve, 1000));
      } finally {
        await lock.release();
      }
      const res = await answer;
      assert.equal(res.status, 200, `${name}: ${res.body}`);
    }
    assert.doesNotMatch(proc.stderr, /point_storage_error/);

    // A lock held until the answer comes outlasts the busy time: the
    // refusal the client reads is a lifecycle one, and the cause is logged.
    const other = await createSession(proc);
    const lock = writeLockHolder(agentDb(setup.data));
    await lock.hold();
    let res;
    try {
      res = await postJson(proc, `/api/sessions/${other}/archive`, { revision: 0 });
    } finally {
      await lock.release();
    }
    assert.equal(res.status, 409, res.body);
    assert.equal(codeOf(res), 'session_changed_or_unavailable');
    await until('the store failure logged', () => /point_storage_error context=archive_session code=sqlite_busy/.test(proc.stderr));
    const after = await postJson(proc, `/api/sessions/${other}/archive`, { revision: 0 });
    assert.equal(after.status, 200, after.body);
  });

  test('60 rounds of a run start against an archive of its session: refusals only, no storage error', async () => {
    const setup = fakeAgentSetup(scratch);
    setup.scenario({ turn: 'happy', text: 'ok' });
    const proc = await started(setup);
    const seen = new Map();
    for (let round = 0; round < 60; round += 1) {
      const session = await createSession(proc);
      const start = startRun(proc, session, { prompt: 'go', request_id: crypto.randomUUID() });
      // The archive lands from just before the start's store stage to just after it.
      await new Promise((resolve) => setTimeout(resolve, round % 12));
      const archive = await postJson(proc, `/api/sessions/${session}/archive`, { revision: 0 });
      const res = await start;
      const key = `${res.status} ${res.status === 202 ? '' : codeOf(res)} / ${archive.status}`;
      seen.set(key, (seen.get(key) ?? 0) + 1);
      assert.ok([202, 404, 409].includes(res.status), `round ${round}: ${res.status} ${res.body}`);
      if (res.status === 404) assert.equal(codeOf(res), 'session_not_found');
      assert.equal((await status(proc)).storage_error, false, `round ${round}: ${key}`);
      if (res.status === 202) await waitRun(proc, parsed(res).run_id);
    }
    assert.doesNotMatch(proc.stderr, /agent_run_create_failed/, JSON.stringify([...seen]));
  });

  test('the data folder removed under the daemon: reported, writes refused, nothing made again', async () => {
    const setup = fakeAgentSetup(scratch);
    const proc = await started(setup);
    await createSession(proc);
    fs.rmSync(setup.data, { recursive: true, force: true });

    await until('the storage error reported', async () => (await status(proc)).storage_error);
    const refused = await request(proc, 'POST', '/api/sessions', { body: '{"provider":"claude_code"}', contentType: 'application/json' });
    assert.equal(refused.status, 500, refused.body);
    assert.equal(codeOf(refused), 'point_storage_error');
    assert.match(proc.stderr, /agent_store_files_gone/);
    assert.equal(fs.existsSync(setup.data), false);
  });

  test('a stored user message that is not JSON: the daemon starts and serves its other sessions', async () => {
    const setup = fakeAgentSetup(scratch);
    setup.scenario({ turn: 'happy', text: 'fine' });
    let proc = await started(setup);
    const good = await createSession(proc);
    const res = await startRun(proc, good, { prompt: 'hello', request_id: crypto.randomUUID() });
    assert.equal(res.status, 202, res.body);
    await waitRun(proc, parsed(res).run_id);
    const broken = await createSession(proc);
    await stopDaemon(procs.pop());

    // Another program's row: a run of the second session whose queued input
    // carried an answer, and whose user message is not JSON.
    await seed(setup, `
      INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,
        cleanup_updated_at,started_at)
        SELECT 'r-bad',id,project_id,'q-bad','d',cwd,'completed','cleaned',1,1 FROM sessions WHERE id='${broken}';
      INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at)
        VALUES('m-bad','${broken}','r-bad',1000,'user','{oops','done',1);
      INSERT INTO run_inputs(run_id,user_message_id,policy_version,prepared_input_json,input_digest,delivery_state)
        VALUES('r-bad','m-bad','v','{}','d','delivered');
      INSERT INTO queued_inputs(id,session_id,ordinal,provider_revision,prompt,input_digest,status,run_id,question_response)
        VALUES('qi-bad','${broken}',1,0,'go','d','sent','r-bad',
          '{"answers":[{"answer":"yes","title":"Go?"}],"source_item":"i","source_run":"r0"}');`);

    proc = await started(setup);
    const list = await request(proc, 'GET', '/api/sessions');
    assert.equal(list.status, 200, list.body);
    assert.ok(list.body.includes(good), list.body);
    const history = await request(proc, 'GET', `/api/sessions/${good}/history`);
    assert.equal(history.status, 200, history.body);
    const roles = parsed(history).messages.map((m) => m.role);
    assert.ok(roles.includes('user') && roles.includes('assistant'), JSON.stringify(roles));
    assert.match(proc.stderr, /agent_repair_message_unreadable: m-bad/);
    assert.deepEqual(await query(setup, "SELECT content_json FROM messages WHERE id='m-bad'"), [{ content_json: '{oops' }]);
  });
});
