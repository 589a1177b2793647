// Black-box tests of crewhall's input queue: the queue routes with their
// revision guard, the dispatcher that turns queued inputs into runs, steering
// a queued input into the running run, answers to an agent's asynchronous
// questions, the revocation of the daemon's agent scopes at shutdown and the
// developer routes. The fake agent program runs as `claude`; a run held open
// by its "control" turn keeps a session busy, so queued items wait.
import { test, describe, after, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { spawn } from 'node:child_process';
import path from 'node:path';

import {
  createSession, idle, json, launch as launchWith, query, request, seed, settleRun, startRun, waitRun,
} from './lib/crewhall_runs.mjs';
import { stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { fakeAgentSetup } from './lib/fake_agent.mjs';
import { until } from './lib/wait.mjs';
import { startScopeServer } from '../fakes/scope_server.mjs';

const { scratch, launched } = suiteScratch('crewhall-queue-');

const post = (proc, target, body) => request(proc, 'POST', target, body === undefined ? {} : json(body));
const parsed = (res) => JSON.parse(res.body);
const sha256 = (text) => crypto.createHash('sha256').update(text).digest('hex');
const queueOf = async (proc, session) => parsed(await request(proc, 'GET', `/api/sessions/${session}/queue`));
const revisionOf = async (proc, session) => parsed(await request(proc, 'GET', `/api/sessions/${session}`)).provider_revision;
const enqueue = (proc, session, body) => post(proc, `/api/sessions/${session}/queue`, body);
const itemRow = async (setup, id) => (await query(setup, `SELECT * FROM queued_inputs WHERE id='${id}'`))[0];

//! A run of `session` held open by the fake program until it is cancelled.
async function holdRun(proc, setup, session) {
  setup.scenario({ turn: 'control', hold: true });
  const res = await startRun(proc, session, { prompt: 'hold', request_id: crypto.randomUUID() });
  assert.equal(res.status, 202, res.body);
  const runId = parsed(res).run_id;
  await waitRun(proc, runId, (run) => run.terminal || run.last_sequence >= 2);
  return runId;
}

async function cancelAndSettle(proc, runId) {
  await post(proc, `/api/runs/${runId}/cancel`);
  await waitRun(proc, runId);
  await until('the run left the active runs', async () => {
    const status = parsed(await request(proc, 'GET', '/api/status'));
    return !JSON.stringify(status.active_runs ?? []).includes(runId);
  });
}

//! The run started for queue item `id`, once there is one.
async function runOfItem(setup, id) {
  return until(`a run for ${id}`, async () => (await query(setup, `SELECT * FROM runs WHERE client_request_id='${id}'`))[0]);
}

describe('queue routes', () => {
  let setup;
  let proc;
  let session;
  let revision;
  let heldRun;
  before(async () => {
    setup = fakeAgentSetup(scratch, ['claude']);
    proc = await launchWith(setup, launched);
    session = await createSession(proc);
    revision = await revisionOf(proc, session);
    heldRun = await holdRun(proc, setup, session);
  });
  after(async () => {
    if (proc) await stopDaemon(proc, { checkCode: false });
  });

  test('the list of a session without items, and of sessions that are not there', async () => {
    const other = await createSession(proc);
    assert.deepEqual(await queueOf(proc, other), { items: [], last_run_id: null });
    const archived = await createSession(proc);
    const archive = await post(proc, `/api/sessions/${archived}/archive`, { revision: 0 });
    assert.equal(archive.status, 200, archive.body);
    for (const id of [crypto.randomUUID(), archived]) {
      const res = await request(proc, 'GET', `/api/sessions/${id}/queue`);
      assert.deepEqual([res.status, parsed(res)], [409, { error: { code: 'queue_changed_or_unavailable' } }]);
    }
  });

  test('enqueue refusals store nothing', async () => {
    const base = () => ({ prompt: 'p', request_id: crypto.randomUUID(), expected_revision: revision });
    const cases = [
      [{ ...base(), expected_revision: undefined }, 409, 'session_changed'],
      [{ ...base(), expected_revision: revision - 1 }, 409, 'session_changed'],
      [{ ...base(), request_id: 'abc' }, 400, 'invalid_input'],
      [{ ...base(), retry_of: crypto.randomUUID() }, 400, 'invalid_input'],
      [{ ...base(), attachments: Array.from({ length: 5 }, () => crypto.randomUUID()) }, 400, 'invalid_input'],
      [{ ...base(), prompt: 'x'.repeat(32769) }, 400, 'invalid_input'],
      [{ ...base(), prompt: ' \n\t ' }, 400, 'invalid_input'],
      [{ ...base(), attachments: [crypto.randomUUID()] }, 409, 'queue_changed_or_unavailable'],
    ];
    for (const [body, status, code] of cases) {
      const res = await enqueue(proc, session, body);
      assert.deepEqual([res.status, parsed(res)], [status, { error: { code } }], JSON.stringify(body).slice(0, 120));
    }
    const plain = await request(proc, 'POST', `/api/sessions/${session}/queue`, { body: '{}', contentType: 'text/plain' });
    assert.equal(plain.status, 415);
    const unknown = await enqueue(proc, session, { ...base(), extra: 1 });
    assert.equal(unknown.status, 422);
    assert.deepEqual((await queueOf(proc, session)).items, []);
  });

  test('enqueue while a run is live, idempotent per request id, ids stored as sent', async () => {
    const [a, b] = [crypto.randomUUID(), crypto.randomUUID()];
    for (const [id, prompt] of [[a, 'first'], [b, 'second']]) {
      const res = await enqueue(proc, session, { prompt, request_id: id, expected_revision: revision });
      assert.deepEqual([res.status, parsed(res)], [200, { id }]);
    }
    const item = (id, prompt) => ({
      attachments: [], error: null, id, prompt, provider_revision: revision, revision: 0, session_id: session, status: 'queued',
    });
    assert.deepEqual((await queueOf(proc, session)).items, [item(a, 'first'), item(b, 'second')]);
    const again = await enqueue(proc, session, { prompt: 'first', request_id: a, expected_revision: revision });
    assert.deepEqual([again.status, parsed(again)], [200, { id: a }]);
    const conflict = await enqueue(proc, session, { prompt: 'other', request_id: a, expected_revision: revision });
    assert.deepEqual([conflict.status, parsed(conflict)], [409, { error: { code: 'queue_changed_or_unavailable' } }]);
    assert.equal((await query(setup, `SELECT count(*) AS n FROM queued_inputs WHERE id='${a}'`))[0].n, 1);
    assert.equal((await itemRow(setup, a)).input_digest, sha256('["first",[]]'));

    const braced = `{${crypto.randomUUID().toUpperCase()}}`;
    const urn = `urn:uuid:${crypto.randomUUID()}`;
    for (const id of [braced, urn]) {
      const res = await enqueue(proc, session, { prompt: 'form', request_id: id, expected_revision: revision });
      assert.deepEqual([res.status, parsed(res)], [200, { id }]);
      assert.equal((await itemRow(setup, id)).id, id);
    }
    for (const id of [a, b, braced, urn]) {
      const current = (await queueOf(proc, session)).items.find((i) => i.id === id);
      assert.equal((await post(proc, `/api/sessions/${session}/queue/${encodeURIComponent(id)}/remove`, { revision: current.revision })).status, 200);
    }
  });

  test('hold, edit, remove and resume follow the revision guard', async () => {
    const [a, b] = [crypto.randomUUID(), crypto.randomUUID()];
    for (const id of [a, b]) assert.equal((await enqueue(proc, session, { prompt: 'p', request_id: id, expected_revision: revision })).status, 200);
    const find = async (id) => (await queueOf(proc, session)).items.find((i) => i.id === id);
    const steps = [
      ['hold', a, { revision: 1 }, 409, null],
      ['hold', a, { revision: 0 }, 200, { status: 'paused', error: 'editing', revision: 1 }],
      ['hold', a, { revision: 1, prompt: 'ignored' }, 200, { status: 'paused', error: 'editing', revision: 2 }],
      ['edit', a, { revision: 2 }, 400, null],
      ['edit', a, { revision: 2, prompt: null }, 400, null],
      ['edit', a, { revision: 1, prompt: 'a2' }, 409, null],
      ['edit', a, { revision: 2, prompt: 'a2' }, 200, { status: 'queued', error: null, revision: 3, prompt: 'a2' }],
      ['remove', b, { revision: 1 }, 409, null],
      ['remove', b, { revision: 0 }, 200, undefined],
    ];
    for (const [action, id, body, status, after] of steps) {
      const res = await post(proc, `/api/sessions/${session}/queue/${id}/${action}`, body);
      assert.equal(res.status, status, `${action} ${JSON.stringify(body)}: ${res.body}`);
      if (status === 409) assert.deepEqual(parsed(res), { error: { code: 'queue_changed_or_unavailable' } });
      if (status === 200 && action === 'hold') {
        assert.deepEqual(parsed(res).items.find((i) => i.id === id), await find(id));
        assert.equal(parsed(res).last_run_id, heldRun);
      }
      if (status === 200 && action !== 'hold') assert.deepEqual(parsed(res), { ok: true });
      if (after === undefined) assert.equal(await find(id), undefined);
      else if (after) for (const [key, value] of Object.entries(after)) assert.equal((await find(id))[key], value, `${action} ${key}`);
    }
    assert.equal((await itemRow(setup, a)).input_digest, sha256('["a2",[]]'));
    // A paused item with another error keeps it through hold and edit; resume requeues it.
    await seed(setup, `UPDATE queued_inputs SET status='paused',error='previous_run_not_completed',revision=10 WHERE id='${a}'`);
    assert.equal((await post(proc, `/api/sessions/${session}/queue/${a}/hold`, { revision: 10 })).status, 200);
    assert.equal((await post(proc, `/api/sessions/${session}/queue/${a}/edit`, { revision: 11, prompt: 'a3' })).status, 200);
    assert.deepEqual(
      (({ status, error, revision: r }) => ({ status, error, r }))(await find(a)),
      { status: 'paused', error: 'previous_run_not_completed', r: 12 },
    );
    // An unknown outcome survives resume, refuses hold and edit, and can be removed.
    const unknown = crypto.randomUUID();
    assert.equal((await enqueue(proc, session, { prompt: 'u', request_id: unknown, expected_revision: revision })).status, 200);
    await seed(setup, `UPDATE queued_inputs SET status='paused',error='steer_outcome_unknown',revision=5 WHERE id='${unknown}'`);
    const resumed = await post(proc, `/api/sessions/${session}/queue/resume`);
    assert.deepEqual([resumed.status, parsed(resumed)], [200, { ok: true }]);
    assert.deepEqual([(await find(a)).status, (await find(a)).error], ['queued', null]);
    assert.deepEqual([(await find(unknown)).status, (await find(unknown)).error], ['paused', 'steer_outcome_unknown']);
    assert.equal((await post(proc, `/api/sessions/${session}/queue/${unknown}/hold`, { revision: 5 })).status, 409);
    assert.equal((await post(proc, `/api/sessions/${session}/queue/${unknown}/edit`, { revision: 5, prompt: 'x' })).status, 409);
    assert.equal((await post(proc, `/api/sessions/${session}/queue/${unknown}/remove`, { revision: 5 })).status, 200);
    const current = await find(a);
    assert.equal((await post(proc, `/api/sessions/${session}/queue/${a}/remove`, { revision: current.revision })).status, 200);
    // Resume of a session without paused items.
    const empty = await post(proc, `/api/sessions/${session}/queue/resume`);
    assert.deepEqual([empty.status, parsed(empty)], [200, { ok: true }]);
  });

  test('32 unsent items fill the queue; a repeat of a queued id is not refused', async () => {
    const ids = [];
    for (let i = 0; i < 32; i += 1) {
      const id = crypto.randomUUID();
      ids.push(id);
      const res = await enqueue(proc, session, { prompt: `n${i}`, request_id: id, expected_revision: revision });
      assert.equal(res.status, 200, `${i}: ${res.body}`);
    }
    const full = await enqueue(proc, session, { prompt: 'more', request_id: crypto.randomUUID(), expected_revision: revision });
    assert.deepEqual([full.status, parsed(full)], [409, { error: { code: 'queue_full' } }]);
    const repeat = await enqueue(proc, session, { prompt: 'n0', request_id: ids[0], expected_revision: revision });
    assert.deepEqual([repeat.status, parsed(repeat)], [200, { id: ids[0] }]);
    // Sent items do not count.
    await seed(setup, `UPDATE queued_inputs SET status='sent' WHERE id='${ids[31]}'`);
    assert.equal((await enqueue(proc, session, { prompt: 'room', request_id: crypto.randomUUID(), expected_revision: revision })).status, 200);
    await seed(setup, `DELETE FROM queued_inputs WHERE session_id='${session}'`);
  });
});

describe('dispatcher', () => {
  let setup;
  let proc;
  before(async () => {
    setup = fakeAgentSetup(scratch, ['claude']);
    proc = await launchWith(setup, launched);
  });
  after(async () => {
    if (proc) await stopDaemon(proc, { checkCode: false });
  });
  // Any live run keeps every other run out: an earlier test's runs, the
  // ones its queue started included, are given back first.
  beforeEach(() => idle(proc));

  test('an idle session runs its queued input; the item ends sent and leaves the list', async () => {
    setup.scenario({ turn: 'happy' });
    const session = await createSession(proc);
    const revision = await revisionOf(proc, session);
    for (const id of [crypto.randomUUID(), `{${crypto.randomUUID()}}`]) {
      assert.equal((await enqueue(proc, session, { prompt: `run ${id}`, request_id: id, expected_revision: revision })).status, 200);
      const run = await runOfItem(setup, id);
      await waitRun(proc, run.id);
      const row = await until('the item is sent', async () => {
        const current = await itemRow(setup, id);
        return current.status === 'sent' ? current : null;
      });
      assert.deepEqual([row.prompt, row.attachments, row.run_id, row.error], ['', '[]', run.id, null]);
      const input = await query(setup, `SELECT m.content_json FROM run_inputs i JOIN messages m ON m.id=i.user_message_id WHERE i.run_id='${run.id}'`);
      assert.equal(JSON.parse(input[0].content_json).text, `run ${id}`);
      const list = await queueOf(proc, session);
      assert.deepEqual(list, { items: [], last_run_id: run.id });
    }
  });

  test('the second item of a session starts only after the first run ended', async () => {
    setup.scenario({ turn: 'slow', n: 6, interval_ms: 40 });
    const session = await createSession(proc);
    const revision = await revisionOf(proc, session);
    const [a, b] = [crypto.randomUUID(), crypto.randomUUID()];
    for (const id of [a, b]) assert.equal((await enqueue(proc, session, { prompt: id, request_id: id, expected_revision: revision })).status, 200);
    const first = await runOfItem(setup, a);
    const second = await runOfItem(setup, b);
    const [one] = await query(setup, `SELECT finished_at FROM runs WHERE id='${first.id}'`);
    assert.ok(one.finished_at !== null && second.started_at >= one.finished_at, JSON.stringify([one, second]));
    await waitRun(proc, second.id);
    assert.equal((await query(setup, `SELECT count(*) AS n FROM runs WHERE session_id='${session}'`))[0].n, 2);
  });

  test('a failed run pauses the queue until it is resumed', async () => {
    const session = await createSession(proc);
    const revision = await revisionOf(proc, session);
    const held = await holdRun(proc, setup, session);
    const id = crypto.randomUUID();
    assert.equal((await enqueue(proc, session, { prompt: 'after', request_id: id, expected_revision: revision })).status, 200);
    await cancelAndSettle(proc, held);
    const paused = await until('the item is paused', async () => {
      const item = (await queueOf(proc, session)).items[0];
      return item?.status === 'paused' ? item : null;
    });
    assert.equal(paused.error, 'previous_run_not_completed');
    assert.equal((await query(setup, `SELECT count(*) AS n FROM runs WHERE client_request_id='${id}'`))[0].n, 0);
    setup.scenario({ turn: 'happy' });
    const resumed = await post(proc, `/api/sessions/${session}/queue/resume`);
    assert.deepEqual([resumed.status, parsed(resumed)], [200, { ok: true }]);
    await waitRun(proc, (await runOfItem(setup, id)).id);
  });

  test('an unconfirmed clean-up clears without a restart once the program is gone', async () => {
    setup.scenario({ turn: 'happy' });
    const session = await createSession(proc);
    const runId = parsed(await startRun(proc, session, { prompt: 'first', request_id: crypto.randomUUID() })).run_id;
    await settleRun(proc, runId);
    // The run's program left behind alive, as after a crash of the daemon.
    const orphan = spawn('sleep', ['600'], { detached: true, stdio: 'ignore' });
    const orphanEnded = new Promise((resolve) => orphan.on('exit', resolve));
    try {
      await seed(setup, `UPDATE runs SET cleanup_status='pending',process_ownership_json='{"pid":${orphan.pid}}' WHERE id='${runId}'`);
      await stopDaemon(proc, { checkCode: false });
      proc = await launchWith(setup, launched);
      const blocked = await startRun(proc, session, { prompt: 'blocked', request_id: crypto.randomUUID() });
      assert.deepEqual([blocked.status, parsed(blocked)], [409, { error: { code: 'cleanup_unconfirmed' } }]);
      orphan.kill('SIGKILL');
      await orphanEnded;
      await until('the run is cleaned', async () => (await query(setup, `SELECT cleanup_status FROM runs WHERE id='${runId}'`))[0].cleanup_status === 'cleaned', 30000);
      // The row is marked before the daemon forgets the clean-up it waited
      // for: the start is admitted once both are done.
      const requestId = crypto.randomUUID();
      const admitted = await until('a start admitted', async () => {
        const res = await startRun(proc, session, { prompt: 'admitted', request_id: requestId });
        if (res.status === 409 && parsed(res).error.code === 'cleanup_unconfirmed') return null;
        return res;
      });
      assert.equal(admitted.status, 202, admitted.body);
      await waitRun(proc, parsed(admitted).run_id);
    } finally {
      if (orphan.exitCode === null && orphan.signalCode === null) orphan.kill('SIGKILL');
    }
  });
});

describe('queue steering', () => {
  let setup;
  let proc;
  before(async () => {
    setup = fakeAgentSetup(scratch, ['claude']);
    proc = await launchWith(setup, launched);
  });
  after(async () => {
    if (proc) await stopDaemon(proc, { checkCode: false });
  });
  beforeEach(() => idle(proc));

  const steer = (session, id, body) => post(proc, `/api/sessions/${session}/queue/${id}/steer`, body);

  test('a queued prompt steered into the live run is sent there', async () => {
    const session = await createSession(proc);
    const revision = await revisionOf(proc, session);
    const run = await holdRun(proc, setup, session);
    const id = crypto.randomUUID();
    assert.equal((await enqueue(proc, session, { prompt: 'steer me', request_id: id, expected_revision: revision })).status, 200);
    const res = await steer(session, id, { revision: 0, run_id: run });
    assert.deepEqual([res.status, parsed(res)], [200, { status: 'accepted' }]);
    const row = await itemRow(setup, id);
    assert.deepEqual([row.status, row.run_id, row.prompt, row.error], ['sent', run, '', null]);
    assert.deepEqual((await queueOf(proc, session)).items, []);
    const lines = fs.readdirSync(setup.log).filter((f) => f.startsWith('stdin.claude.'))
      .flatMap((f) => fs.readFileSync(path.join(setup.log, f), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)));
    assert.ok(lines.some((l) => l.priority === 'next' && JSON.stringify(l.message).includes('steer me')), 'the program read the steering line');
    await cancelAndSettle(proc, run);
  });

  test('refusals leave the item as it was, or paused with the kept code', async () => {
    const session = await createSession(proc);
    const revision = await revisionOf(proc, session);
    const other = await createSession(proc);
    // Without managed workspaces any live run keeps every other run out: the
    // finished runs first, then the held one.
    setup.scenario({ turn: 'happy' });
    const otherRun = parsed(await startRun(proc, other, { prompt: 'quick', request_id: crypto.randomUUID() })).run_id;
    await settleRun(proc, otherRun);
    const mine = parsed(await startRun(proc, other, { prompt: 'quick', request_id: crypto.randomUUID() })).run_id;
    await settleRun(proc, mine);
    await seed(setup, `UPDATE runs SET session_id='${session}' WHERE id='${mine}'`);
    setup.scenario({ turn: 'control', hold: true, steer: 'refused' });
    const res = await startRun(proc, session, { prompt: 'hold', request_id: crypto.randomUUID() });
    assert.equal(res.status, 202, res.body);
    const run = parsed(res).run_id;
    await waitRun(proc, run, (r) => r.last_sequence >= 2);
    const id = crypto.randomUUID();
    assert.equal((await enqueue(proc, session, { prompt: 'p', request_id: id, expected_revision: revision })).status, 200);
    const withFile = crypto.randomUUID();
    assert.equal((await enqueue(proc, session, { prompt: 'f', request_id: withFile, expected_revision: revision })).status, 200);
    await seed(setup, `UPDATE queued_inputs SET attachments='["${crypto.randomUUID()}"]' WHERE id='${withFile}'`);
    const cases = [
      [id, { revision: 5, run_id: run }, 409, 'queue_changed_or_unavailable'],
      [id, { revision: 0, run_id: otherRun }, 409, 'run_session_mismatch'],
      [id, { revision: 0, run_id: mine }, 409, 'run_not_active'],
      [withFile, { revision: 0, run_id: run }, 422, 'steer_attachments_not_supported'],
    ];
    for (const [item, body, status, code] of cases) {
      const refused = await steer(session, item, body);
      assert.deepEqual([refused.status, parsed(refused)], [status, { error: { code } }], JSON.stringify(body));
    }
    for (const item of [id, withFile]) assert.deepEqual([(await itemRow(setup, item)).status, (await itemRow(setup, item)).revision], ['queued', 0]);
    const short = await steer(session, id, { revision: 0 });
    assert.equal(short.status, 422);
    // The run refuses the line: the item is paused with the kept code; resume requeues it.
    const refused = await steer(session, id, { revision: 0, run_id: run });
    assert.equal(refused.status, 409, refused.body);
    assert.equal(parsed(refused).error.code, 'steer_rejected');
    const row = await itemRow(setup, id);
    assert.deepEqual([row.status, row.error, row.run_id, row.revision], ['paused', 'steer_rejected', run, 3]);
    assert.equal((await post(proc, `/api/sessions/${session}/queue/resume`)).status, 200);
    assert.equal((await itemRow(setup, id)).status, 'queued');
    await cancelAndSettle(proc, run);
  });
  test('a steer whose outcome stays unknown leaves the item paused for removal only', async () => {
    const session = await createSession(proc);
    const revision = await revisionOf(proc, session);
    setup.scenario({ turn: 'control', hold: true, steer: 'silent' });
    const res = await startRun(proc, session, { prompt: 'hold', request_id: crypto.randomUUID() });
    assert.equal(res.status, 202, res.body);
    const run = parsed(res).run_id;
    await waitRun(proc, run, (r) => r.last_sequence >= 2);
    const id = crypto.randomUUID();
    assert.equal((await enqueue(proc, session, { prompt: 'p', request_id: id, expected_revision: revision })).status, 200);
    // The program never acknowledges the line; the run's end drops the reply.
    const steering = steer(session, id, { revision: 0, run_id: run });
    await until('the item is steering', async () => (await itemRow(setup, id)).status === 'steering');
    await cancelAndSettle(proc, run);
    const unknown = await steering;
    // The run's answer is passed on as it is.
    assert.equal(parsed(unknown).error.code, 'steer_outcome_unknown', unknown.body);
    const row = await itemRow(setup, id);
    assert.deepEqual([row.status, row.error], ['paused', 'steer_outcome_unknown']);
    // Hold, steering and the steer's outcome make 3; the ended run pauses a
    // still-steering item as well, one more when it writes before the outcome.
    assert.ok([3, 4].includes(row.revision), `revision ${row.revision}`);
    assert.equal((await post(proc, `/api/sessions/${session}/queue/resume`)).status, 200);
    const resumed = await itemRow(setup, id);
    assert.deepEqual([resumed.status, resumed.revision], ['paused', row.revision]);
    const edit = await post(proc, `/api/sessions/${session}/queue/${id}/edit`, { revision: row.revision, prompt: 'x' });
    assert.equal(edit.status, 409);
    assert.equal((await post(proc, `/api/sessions/${session}/queue/${id}/remove`, { revision: row.revision })).status, 200);
  });
});

describe('async questions', () => {
  let setup;
  let proc;
  before(async () => {
    setup = fakeAgentSetup(scratch, ['claude']);
    proc = await launchWith(setup, launched);
  });
  after(async () => {
    if (proc) await stopDaemon(proc, { checkCode: false });
  });
  beforeEach(() => idle(proc));

  //! A completed run whose assistant message carries one question block.
  async function askedQuestion(session, questions = [{ title: 'Q1', options: ['yes', 'no'] }]) {
    setup.scenario({ turn: 'happy', text: 'asking' });
    const runId = parsed(await startRun(proc, session, { prompt: 'ask', request_id: crypto.randomUUID() })).run_id;
    await settleRun(proc, runId);
    const item = `item-${crypto.randomUUID()}`;
    const [message] = await query(setup, `SELECT id FROM messages WHERE run_id='${runId}' AND role='assistant'`);
    const content = JSON.stringify({ blocks: [{ type: 'async_question', native_item_id: item, questions }], schema_version: 1, text: 'asking' });
    await seed(setup, `UPDATE messages SET native_id='${item}',content_json='${content.replaceAll("'", "''")}' WHERE id='${message.id}'`);
    return { runId, item, path: `/api/sessions/${session}/async-questions/${runId}/${item}` };
  }

  const inputId = (session, run, item) => {
    const hex = sha256(JSON.stringify(['async_question', session, run, item])).slice(0, 32);
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  };

  test('an answer is queued under the question id and run as the next input', async () => {
    const session = await createSession(proc);
    const revision = await revisionOf(proc, session);
    const q = await askedQuestion(session);
    const got = await request(proc, 'GET', q.path);
    assert.deepEqual([got.status, parsed(got)], [200, { provider_revision: revision, receipt: null }]);
    const missing = await request(proc, 'GET', `/api/sessions/${session}/async-questions/${q.runId}/nope`);
    assert.deepEqual([missing.status, parsed(missing)], [409, { error: { code: 'async_question_unavailable' } }]);
    const cases = [
      [{ answers: ['yes', 'no'], expected_revision: revision }, 400, 'invalid_question_answers'],
      [{ answers: ['   '], expected_revision: revision }, 400, 'invalid_question_answers'],
      [{ answers: ['y'.repeat(32769 - 3)], expected_revision: revision }, 400, 'invalid_input'],
      [{ answers: ['yes'], expected_revision: revision - 1 }, 409, 'session_changed'],
    ];
    for (const [body, status, code] of cases) {
      const res = await post(proc, q.path, body);
      assert.deepEqual([res.status, parsed(res)], [status, { error: { code } }]);
    }
    const id = inputId(session, q.runId, q.item);
    const answered = await post(proc, q.path, { answers: ['yes'], expected_revision: revision });
    assert.equal(answered.status, 200, answered.body);
    assert.equal(parsed(answered).id, id);
    const run = await runOfItem(setup, id);
    await waitRun(proc, run.id);
    const [input] = await query(setup, `SELECT m.content_json FROM run_inputs i JOIN messages m ON m.id=i.user_message_id WHERE i.run_id='${run.id}'`);
    assert.equal(JSON.parse(input.content_json).text, 'Q1\nyes');
    await until('the receipt says sent', async () => {
      const receipt = parsed(await request(proc, 'GET', q.path)).receipt;
      return receipt?.status === 'sent';
    });
    assert.deepEqual(parsed(await request(proc, 'GET', q.path)).receipt, { answers: ['yes'], error: null, status: 'sent' });
    const again = await post(proc, q.path, { answers: ['yes'], expected_revision: revision });
    assert.deepEqual([again.status, parsed(again).id], [200, id]);
    const other = await post(proc, q.path, { answers: ['no'], expected_revision: revision });
    assert.deepEqual([other.status, parsed(other)], [409, { error: { code: 'async_question_unavailable' } }]);
  });

  test('a full queue refuses a first answer, not a stored one; a stale question keeps its receipt', async () => {
    const session = await createSession(proc);
    const revision = await revisionOf(proc, session);
    const answeredQ = await askedQuestion(session);
    const openQ = await askedQuestion(session);
    const held = await holdRun(proc, setup, session);
    const first = await post(proc, answeredQ.path, { answers: ['yes'], expected_revision: revision });
    assert.equal(first.status, 200, first.body);
    for (let i = 0; i < 31; i += 1) {
      assert.equal((await enqueue(proc, session, { prompt: `n${i}`, request_id: crypto.randomUUID(), expected_revision: revision })).status, 200);
    }
    const full = await post(proc, openQ.path, { answers: ['yes'], expected_revision: revision });
    assert.deepEqual([full.status, parsed(full)], [409, { error: { code: 'queue_full' } }]);
    const repeat = await post(proc, answeredQ.path, { answers: ['yes'], expected_revision: revision });
    assert.equal(repeat.status, 200, repeat.body);
    await seed(setup, `UPDATE sessions SET provider_revision=provider_revision+1 WHERE id='${session}'`);
    const stale = await request(proc, 'GET', answeredQ.path);
    assert.equal(stale.status, 200, stale.body);
    assert.equal(parsed(stale).receipt.status, 'queued');
    const unanswered = await request(proc, 'GET', openQ.path);
    assert.deepEqual([unanswered.status, parsed(unanswered)], [409, { error: { code: 'async_question_unavailable' } }]);
    await seed(setup, `DELETE FROM queued_inputs WHERE session_id='${session}'`);
    await cancelAndSettle(proc, held);
  });
});

describe('scope revocation at shutdown', () => {
  test('the daemon withdraws its scopes once, and a silent MCP daemon costs at most six seconds', async () => {
    const server = await startScopeServer();
    try {
      for (const silent of [false, true]) {
        server.log.length = 0;
        server.answer = (kind) => (silent ? null : { status: 200, body: '{}' });
        const setup = fakeAgentSetup(scratch, ['claude']);
        const proc = await launchWith(setup, launched, {
          mcp_identity_source: { url: server.url, token: 'st' },
          mcp_server: { name: 'ide', url: server.mcpUrl },
        });
        const status = parsed(await request(proc, 'GET', '/api/status'));
        const started = Date.now();
        await stopDaemon(proc);
        const revokes = server.log.filter((r) => r.kind === 'revoke');
        assert.equal(revokes.length, 1, JSON.stringify(server.log));
        assert.equal(revokes[0].authorization, 'Bearer st');
        assert.deepEqual(revokes[0].body, { namespace: status.instance_id, projectId: null, sessionId: null });
        assert.equal(proc.stderr.includes('agent_scope_revoke_failed'), silent, proc.stderr);
        if (silent) assert.ok(Date.now() - started < 20000);
      }
    } finally {
      await server.close();
    }
    // Nobody listening: the line at once; no source: no request at all.
    const setup = fakeAgentSetup(scratch, ['claude']);
    const closed = await new Promise((resolve) => {
      const s = http.createServer().listen(0, '127.0.0.1', () => {
        const port = s.address().port;
        s.close(() => resolve(port));
      });
    });
    const proc = await launchWith(setup, launched, {
      mcp_identity_source: { url: `http://127.0.0.1:${closed}/api/agent-scopes`, token: 'st' },
      mcp_server: { name: 'ide', url: `http://127.0.0.1:${closed}/mcp` },
    });
    await stopDaemon(proc);
    assert.ok(proc.stderr.includes('agent_scope_revoke_failed'), proc.stderr);
  });
});

describe('developer routes', () => {
  test('without dev_ui the routes do not exist', async () => {
    const setup = fakeAgentSetup(scratch, ['claude']);
    const proc = await launchWith(setup, launched);
    for (const target of ['/api/dev/recovery-sessions', '/api/dev/history-fixture']) {
      const res = await post(proc, target);
      assert.deepEqual([res.status, parsed(res)], [404, { error: { code: 'not_found' } }]);
    }
    for (const target of ['/', '/history.css']) assert.equal((await request(proc, 'GET', target)).status, 404);
    await stopDaemon(proc);
  });

  test('with dev_ui: the page, its history style sheet, a recovery session and the history fixture', async () => {
    const setup = fakeAgentSetup(scratch, ['claude', 'codex']);
    const proc = await launchWith(setup, launched, { dev_ui: true });
    const page = await request(proc, 'GET', '/');
    assert.equal(page.status, 200);
    assert.equal((await request(proc, 'GET', '/')).body, page.body);
    assert.match(page.body, /<html lang="zh-CN">/);
    assert.match(page.body, /<link rel="stylesheet" href="\/style.css">/);
    assert.match(page.body, /<link rel="stylesheet" href="\/history.css">/);
    assert.match(page.body, /<script type="module" src="\/app.js"><\/script>/);
    assert.equal((page.body.match(/<script/g) ?? []).length, 1);
    assert.match(page.body, /maxlength="8192"/);
    const ids = 'run-state provider-choice prompt messages status events model-choice older input-record input-state siteward-wss command-choice usage sessions plan cursor test-result send provider-diagnostics point-cursor new-session model-status host-stop host-start connect command-notes test-provider switch-provider switch-hint simulate-missing refresh-siteward-wss refresh-commands provider-name notice new-recovery-test host-instance composer capabilities bind-siteward-ws session-id run-id refresh-models recoveries point-path mode siteward-ws-status history-source cwd approvals approval-count'.split(' ');
    assert.equal(ids.length, 50);
    for (const id of ids) assert.ok(page.body.includes(`id="${id}"`), id);
    const css = await request(proc, 'GET', '/history.css');
    assert.equal(css.status, 200);
    assert.match(css.body, /\.agent-history/);

    const recovery = await post(proc, '/api/dev/recovery-sessions');
    assert.equal(recovery.status, 200, recovery.body);
    assert.deepEqual([parsed(recovery).title, parsed(recovery).provider, parsed(recovery).recovery_test], ['恢复测试会话', 'codex', true]);

    const fixtures = [];
    for (let i = 0; i < 2; i += 1) {
      const res = await post(proc, '/api/dev/history-fixture');
      assert.equal(res.status, 200, res.body);
      assert.deepEqual({ ...parsed(res), session_id: 'S' }, { session_id: 'S', synthetic: true, model_called: false });
      fixtures.push(parsed(res).session_id);
    }
    assert.notEqual(fixtures[0], fixtures[1]);
    const runs = await query(setup, `SELECT id,provider,status FROM runs WHERE session_id='${fixtures[0]}'`);
    assert.deepEqual(runs.map((r) => [r.provider, r.status]), [['codex', 'completed'], ['codex', 'completed'], ['codex', 'completed']]);
    const [session] = await query(setup, `SELECT active_branch_id,id FROM sessions WHERE id='${fixtures[0]}'`);
    assert.notEqual(session.active_branch_id, session.id, 'the fork is the active branch');

    // Any live run makes both refuse.
    setup.scenario({ turn: 'control', hold: true });
    const s = await createSession(proc);
    const run = parsed(await startRun(proc, s, { prompt: 'hold', request_id: crypto.randomUUID() })).run_id;
    await waitRun(proc, run, (r) => r.last_sequence >= 2);
    for (const target of ['/api/dev/recovery-sessions', '/api/dev/history-fixture']) {
      const res = await post(proc, target);
      assert.deepEqual([res.status, parsed(res)], [409, { error: { code: 'host_not_idle' } }]);
    }
    await cancelAndSettle(proc, run);
    await stopDaemon(proc);
  });
});
