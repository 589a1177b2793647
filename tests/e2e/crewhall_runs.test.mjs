// Black-box tests of runs: POST /api/sessions/{id}/runs, GET /api/runs/{id}
// and GET /api/runs/{id}/input with the fake agent program installed as
// `claude` on the daemon's PATH. Each run is followed to its end through the
// routes; the stored rows and journal slices are read back with sqlite3.
import { test, describe, after, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  CLAUDE_INIT, alive, createSession, eventRows, idle, journalData, json, launch as launchWith, query, request, seed,
  settleRun, startRun, starts, waitRun,
} from './lib/crewhall_runs.mjs';
import { stopDaemon } from './lib/daemon.mjs';
import { fakeAgentSetup } from './lib/fake_agent.mjs';
import { ended, until } from './lib/wait.mjs';
import { startScopeServer } from '../fakes/scope_server.mjs';

const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'crewhall-runs-')));
const launched = new Set();
after(() => {
  for (const child of launched) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  fs.rmSync(scratch, { recursive: true, force: true });
});

const fakeSetup = () => fakeAgentSetup(scratch);
const launch = (setup, extra = {}) => launchWith(setup, launched, extra);

const sorted = (object) => Object.keys(object).join(',') === Object.keys(object).sort().join(',');

describe('runs', () => {
  let setup;
  let proc;
  before(async () => {
    setup = fakeSetup();
    proc = await launch(setup);
  });
  after(async () => {
    if (proc) await stopDaemon(proc);
  });
  // Any live run keeps every other run of this daemon out, an earlier
  // test's included (one its queue started, or one it left when it failed).
  beforeEach(() => idle(proc));

  test('a happy run is admitted, recorded in order and read back', async () => {
    setup.scenario({ turn: 'happy', text: 'abcdefghij' });
    const session = await createSession(proc);
    const requestId = crypto.randomUUID();
    const res = await startRun(proc, session, { prompt: 'hi', request_id: requestId });
    assert.equal(res.status, 202, res.body);
    const accepted = JSON.parse(res.body);
    assert.deepEqual(Object.keys(accepted), ['run_id', 'session_id', 'reused']);
    assert.equal(accepted.session_id, session);
    assert.equal(accepted.reused, false);

    const run = await waitRun(proc, accepted.run_id);
    assert.ok(sorted(run), Object.keys(run).join(','));
    assert.equal(run.status, 'completed', JSON.stringify(run));
    assert.equal(run.control, 'finished');
    assert.equal(run.first_sequence, 1);
    assert.equal(run.cancel_requested, false);
    assert.deepEqual(run.pending_approvals, {});
    assert.deepEqual(run.continuation, { available: false, reason: 'not_confirmed_interruption' });
    assert.equal(run.cleanup_status, 'cleaned');
    assert.equal(run.error, null);
    const bypass = run.permission.live.find((t) => t.id === 'bypassPermissions');
    assert.deepEqual(bypass, { id: 'bypassPermissions', protocol_mode: 'bypassPermissions', reason: 'bypass_requires_launch_flag', supported: false });
    assert.equal(run.permission.live[0].protocol_mode, 'default');

    const rows = await eventRows(setup, accepted.run_id);
    assert.deepEqual(rows.map((r) => r.seq), rows.map((_, i) => i + 1));
    assert.equal(run.last_sequence, rows.length);
    assert.equal(rows[0].type, 'run_started');
    assert.equal(rows[rows.length - 1].type, 'run_completed');
    const data = rows.map((row) => journalData(setup, row));
    assert.equal(data[0].type, 'starting');
    assert.equal(data[0].prompt, 'hi');
    // The ten deltas arrived together: one merged record.
    const deltas = data.filter((d) => d.type === 'adapter' && d.event.data.type === 'text_delta');
    assert.equal(deltas.length, 1, JSON.stringify(deltas));
    assert.equal(deltas[0].event.data.text, 'abcdefghij');

    const stored = (await query(setup, `SELECT request_digest,status FROM runs WHERE id='${accepted.run_id}'`))[0];
    assert.equal(stored.request_digest, crypto.createHash('sha256').update('hi').digest('hex'));
    const user = await query(setup, `SELECT content_json,role FROM messages WHERE run_id='${accepted.run_id}' AND role='user'`);
    assert.deepEqual(user.map((m) => JSON.parse(m.content_json)), [{ schema_version: 1, text: 'hi' }]);

    const input = await request(proc, 'GET', `/api/runs/${accepted.run_id}/input`);
    assert.equal(input.status, 200, input.body);
    const view = JSON.parse(input.body);
    assert.equal(view.input_digest, '8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4');
    assert.equal(view.policy_version, 'passthrough-v1');
    assert.deepEqual(view.prepared_input, { attachment_refs: [], command: null, prompt: 'hi', schema_version: 1 });
    // What was handed over, with the program's transport and method.
    assert.deepEqual(view.submitted_input,
      { attachment_refs: [], command: null, method: 'user', prompt: 'hi', schema_version: 1, transport: 'claude_stream_json' });
    assert.equal(JSON.stringify(view.submitted_input), JSON.stringify(Object.fromEntries(Object.entries(view.submitted_input).sort())));
    assert.ok(['sent', 'acknowledged'].includes(view.delivery_state), view.delivery_state);

    // The same request again is the same run; another prompt is a conflict.
    const again = await startRun(proc, session, { prompt: 'hi', request_id: requestId });
    assert.equal(again.status, 200, again.body);
    assert.deepEqual(JSON.parse(again.body), { run_id: accepted.run_id, session_id: session, reused: true });
    const conflict = await startRun(proc, session, { prompt: 'ho', request_id: requestId });
    assert.equal(conflict.status, 409);
    assert.deepEqual(JSON.parse(conflict.body), { error: { code: 'request_id_conflict' } });

    for (const { pid } of starts(setup)) assert.equal(alive(pid), false);
  });

  test('input refusals come before any store access', async () => {
    const session = await createSession(proc);
    const id = () => crypto.randomUUID();
    const cases = [
      [{ prompt: 'x'.repeat(32769), request_id: id() }, 400, 'invalid_input'],
      [{ prompt: '   ', request_id: id() }, 400, 'invalid_input'],
      [{ prompt: 'hi', request_id: 'abc' }, 400, 'invalid_input'],
      [{ prompt: 'hi', request_id: id(), attachments: [id(), id(), id(), id(), id()] }, 400, 'too_many_images'],
      [{ prompt: 'hi', request_id: id(), attachments: ['a', 'a'] }, 400, 'too_many_images'],
      [{ prompt: '/review now', request_id: id(), attachments: [id()] }, 422, 'image_input_not_supported_for_operation'],
      [{ prompt: 'hi', request_id: id(), attachments: [id()] }, 400, 'attachment_unavailable'],
      [{ prompt: 'hi', request_id: id(), attachments: ['../x'] }, 400, 'attachment_unavailable'],
      [{ prompt: 'hi', request_id: id(), retry_of: id() }, 409, 'recovery_retry_not_safe'],
      [{ prompt: 'hi', request_id: id(), expected_revision: -1 }, 409, 'session_changed'],
    ];
    for (const [body, status, code] of cases) {
      const res = await startRun(proc, session, body);
      assert.equal(res.status, status, `${JSON.stringify(body).slice(0, 80)}: ${res.body}`);
      assert.deepEqual(JSON.parse(res.body), { error: { code } });
    }
    const unknown = await startRun(proc, crypto.randomUUID(), { prompt: 'hi', request_id: id() });
    assert.equal(unknown.status, 404);
    assert.deepEqual(JSON.parse(unknown.body), { error: { code: 'session_not_found' } });
    const wrongShape = await startRun(proc, session, { x: 1 });
    assert.equal(wrongShape.status, 422);
    for (const body of [[null, 'hi'], [null, 'hi', id(), null, [], 1]]) {
      const wrongLength = await startRun(proc, session, body);
      assert.equal(wrongLength.status, 422);
      assert.match(wrongLength.body, /struct Submission with 5 elements/);
    }
    const plain = await request(proc, 'POST', `/api/sessions/${session}/runs`, { body: 'hi', contentType: 'text/plain' });
    assert.equal(plain.status, 415);
    assert.equal((await query(setup, `SELECT count(*) AS n FROM runs WHERE session_id='${session}'`))[0].n, 0);

    const unknownRun = await request(proc, 'GET', `/api/runs/${crypto.randomUUID()}`);
    assert.equal(unknownRun.status, 404);
    assert.deepEqual(JSON.parse(unknownRun.body), { error: { code: 'run_not_found' } });
    const unknownInput = await request(proc, 'GET', `/api/runs/${crypto.randomUUID()}/input`);
    assert.equal(unknownInput.status, 500);
    assert.deepEqual(JSON.parse(unknownInput.body), { error: { code: 'point_storage_error' } });
  });

  test('a request id in any UUID text form is admitted and kept as sent', async () => {
    setup.scenario({ turn: 'happy' });
    const session = await createSession(proc);
    const uuid = crypto.randomUUID();
    const forms = [uuid.replaceAll('-', ''), `{${uuid.toUpperCase()}}`, `urn:uuid:${uuid}`];
    const runs = [];
    for (const requestId of forms) {
      const res = await startRun(proc, session, { prompt: 'hi', request_id: requestId });
      assert.equal(res.status, 202, `${requestId}: ${res.body}`);
      runs.push(JSON.parse(res.body).run_id);
      await settleRun(proc, runs.at(-1));
    }
    // Each spelling is a request id of its own; the same spelling again is its run.
    assert.equal(new Set(runs).size, forms.length);
    const again = await startRun(proc, session, { prompt: 'hi', request_id: forms[1] });
    assert.equal(again.status, 200, again.body);
    assert.equal(JSON.parse(again.body).run_id, runs[1]);
    const stored = await query(setup, `SELECT client_request_id AS id FROM runs WHERE session_id='${session}' ORDER BY rowid`);
    assert.deepEqual(stored.map((row) => row.id), forms);
  });

  test('the array form, a prompt of 32768 bytes and the title from the first 48 characters', async () => {
    setup.scenario({ turn: 'happy' });
    const session = await createSession(proc);
    const prompt = '汉'.repeat(60);
    const res = await startRun(proc, session, [null, prompt, crypto.randomUUID(), null, []]);
    assert.equal(res.status, 202, res.body);
    await settleRun(proc, JSON.parse(res.body).run_id);
    const title = (await query(setup, `SELECT title FROM sessions WHERE id='${session}'`))[0].title;
    assert.equal(title, '汉'.repeat(48));

    const big = 'y'.repeat(32768);
    const second = await startRun(proc, session, { prompt: big, request_id: crypto.randomUUID() });
    assert.equal(second.status, 202, second.body);
    await waitRun(proc, JSON.parse(second.body).run_id);
    assert.equal((await query(setup, `SELECT title FROM sessions WHERE id='${session}'`))[0].title, '汉'.repeat(48));
  });

  test('a live run holds its project: a second run waits, /api/status lists it, deltas apart stay apart', async () => {
    setup.scenario({ turn: 'slow', n: 8, interval_ms: 150 });
    const session = await createSession(proc);
    const res = await startRun(proc, session, { prompt: 'slowly', request_id: crypto.randomUUID() });
    assert.equal(res.status, 202, res.body);
    const runId = JSON.parse(res.body).run_id;
    const live = await waitRun(proc, runId, (run) => run.last_sequence >= 3);
    assert.equal(live.control, 'live');
    assert.equal(live.terminal, false);
    const status = JSON.parse((await request(proc, 'GET', '/api/status')).body);
    assert.ok(JSON.stringify(status.active_runs).includes(runId), JSON.stringify(status.active_runs));

    const busy = await startRun(proc, session, { prompt: 'again', request_id: crypto.randomUUID() });
    assert.equal(busy.status, 409);
    assert.deepEqual(JSON.parse(busy.body), { error: { code: 'project_busy' } });
    const other = await createSession(proc);
    const otherBusy = await startRun(proc, other, { prompt: 'elsewhere', request_id: crypto.randomUUID() });
    assert.deepEqual(JSON.parse(otherBusy.body), { error: { code: 'project_busy' } });

    const run = await waitRun(proc, runId);
    assert.equal(run.status, 'completed');
    const texts = (await eventRows(setup, runId)).map((row) => journalData(setup, row))
      .filter((d) => d.type === 'adapter' && d.event.data.type === 'text_delta').map((d) => d.event.data.text);
    // Every delta once, in order; deltas 150 ms apart are not all merged
    // into one record (how many are depends on the machine's pace).
    assert.equal(texts.join(''), 't0 t1 t2 t3 t4 t5 t6 t7 ');
    assert.ok(texts.length > 1, JSON.stringify(texts));
  });

  test('a run whose program has its prompt but has not started its turn is reported starting and steerable', async () => {
    // The program reads the prompt and says nothing: no binding, no turn.
    setup.scenario({ turn: 'lines', lines: [] });
    const session = await createSession(proc);
    const res = await startRun(proc, session, { prompt: 'hold', request_id: crypto.randomUUID() });
    assert.equal(res.status, 202, res.body);
    const runId = JSON.parse(res.body).run_id;
    try {
      await until('the prompt delivered', async () =>
        (await query(setup, `SELECT delivery_state FROM run_inputs WHERE run_id='${runId}'`))[0]?.delivery_state === 'sent');
      const status = JSON.parse((await request(proc, 'GET', '/api/status')).body);
      const item = status.active_runs.find((r) => r.run_id === runId);
      assert.ok(item, JSON.stringify(status.active_runs));
      assert.equal(item.status, 'starting', JSON.stringify(item));
      assert.equal(item.steering_available, true, JSON.stringify(item));
    } finally {
      // The held run would keep the project busy for the tests after this one.
      assert.equal((await request(proc, 'POST', `/api/runs/${runId}/cancel`)).status, 200);
      assert.equal((await waitRun(proc, runId)).status, 'cancelled');
    }
  });

  test('deltas of one message arriving together are one record; a tool start splits them', async () => {
    const delta = (text) => ({ type: 'stream_event', event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } } });
    setup.scenario({
      turn: 'lines',
      lines: [
        CLAUDE_INIT,
        { type: 'stream_event', event: { type: 'message_start', message: { id: 'm1' } } },
        ...'abcde'.split('').map(delta),
        { type: 'assistant', message: { id: 'm1', content: [{ type: 'tool_use', id: 'tu1', name: 'Bash', input: { command: 'ls' } }] } },
        ...'fghij'.split('').map(delta),
        { type: 'result', subtype: 'success', is_error: false, result: 'done' },
      ],
    });
    const session = await createSession(proc);
    const res = await startRun(proc, session, { prompt: 'hi', request_id: crypto.randomUUID() });
    assert.equal(res.status, 202, res.body);
    const run = await waitRun(proc, JSON.parse(res.body).run_id);
    assert.equal(run.status, 'completed', JSON.stringify(run.error));
    const kinds = (await eventRows(setup, run.id)).map((row) => journalData(setup, row))
      .filter((d) => d.type === 'adapter').map((d) => d.event.data)
      .filter((d) => d.type === 'text_delta' || d.type === 'tool_started')
      .map((d) => (d.type === 'text_delta' ? d.text : `[${d.native_item_id}]`));
    assert.deepEqual(kinds, ['abcde', '[tu1]', 'fghij']);
  });

  test('a failed recovery whose input never reached the program is retried once, from its session with its prompt', async () => {
    setup.scenario({ turn: 'crash' });
    const session = await createSession(proc);
    const first = await startRun(proc, session, { prompt: 'hi', request_id: crypto.randomUUID() });
    assert.equal(first.status, 202, first.body);
    const failed = await settleRun(proc, JSON.parse(first.body).run_id);
    assert.equal(failed.status, 'failed');
    // The run stands for a recovery that failed before its input was sent.
    await seed(setup, `INSERT INTO recovery_attempts(run_id,reason,status,source_event_id,before_ordinal,delivery_state,created_at,updated_at) VALUES('${failed.id}','native_session_missing','failed',0,0,'prepared',1,1)`);
    // Its input named a command that the prompt alone would not give now.
    const command = { description: 'd', kind: 'skill', name: 'review', native_name: 'review', path: null, source: 'catalog' };
    await seed(setup, `UPDATE run_inputs SET prepared_input_json=json_set(prepared_input_json,'$.command',json('${JSON.stringify(command)}')) WHERE run_id='${failed.id}'`);
    setup.scenario({ turn: 'happy' });
    const other = await createSession(proc);
    for (const [target, prompt, code] of [[session, 'ho', 'retry_input_mismatch'], [other, 'hi', 'retry_input_mismatch']]) {
      const refused = await startRun(proc, target, { prompt, request_id: crypto.randomUUID(), retry_of: failed.id });
      assert.equal(refused.status, 409, refused.body);
      assert.deepEqual(JSON.parse(refused.body), { error: { code } });
    }

    const retry = await startRun(proc, session, { prompt: 'hi', request_id: crypto.randomUUID(), retry_of: failed.id });
    assert.equal(retry.status, 202, retry.body);
    const done = await settleRun(proc, JSON.parse(retry.body).run_id);
    assert.equal(done.status, 'completed', JSON.stringify(done.error));
    assert.deepEqual(await query(setup, `SELECT source_run_id FROM recovery_retries WHERE run_id='${done.id}'`), [{ source_run_id: failed.id }]);
    // The retry repeats the failed run's message: no second one is written.
    const inputs = await query(setup, `SELECT run_id,user_message_id FROM run_inputs WHERE run_id IN ('${failed.id}','${done.id}')`);
    assert.equal(new Set(inputs.map((i) => i.user_message_id)).size, 1, JSON.stringify(inputs));
    assert.equal((await query(setup, `SELECT count(*) AS n FROM messages WHERE session_id='${session}' AND role='user'`))[0].n, 1);
    const starting = journalData(setup, (await eventRows(setup, done.id))[0]);
    assert.equal(starting.retry_of, failed.id);
    // The repeated command, alike in the start event and the stored input.
    assert.deepEqual(starting.command, command);
    const prepared = (await query(setup, `SELECT prepared_input_json FROM run_inputs WHERE run_id='${done.id}'`))[0];
    assert.deepEqual(JSON.parse(prepared.prepared_input_json).command, command);
    // A later run exists now: the failed one is not repeated twice.
    const again = await startRun(proc, session, { prompt: 'hi', request_id: crypto.randomUUID(), retry_of: failed.id });
    assert.equal(again.status, 409, again.body);
    assert.deepEqual(JSON.parse(again.body), { error: { code: 'recovery_retry_not_safe' } });
  });

  const failures = [
    ['crash', { turn: 'crash' }, 'failed', ['missing_result', 'process_exited_without_result']],
    ['malformed', { turn: 'malformed' }, 'failed', ['invalid_json']],
  ];
  for (const [label, scenario, status, codes] of failures) {
    test(`a ${label} run ends ${status} and pauses the session's queued inputs`, async () => {
      setup.scenario(scenario);
      const session = await createSession(proc);
      // Held for editing: the queue dispatcher leaves it alone, the pause takes it.
      const item = crypto.randomUUID();
      await seed(setup, `INSERT INTO queued_inputs(id,session_id,ordinal,provider_revision,prompt,input_digest,status,error) VALUES('${item}','${session}',1,0,'later','d','paused','editing')`);
      const res = await startRun(proc, session, { prompt: 'hi', request_id: crypto.randomUUID() });
      assert.equal(res.status, 202, res.body);
      const run = await waitRun(proc, JSON.parse(res.body).run_id);
      assert.equal(run.status, status, JSON.stringify(run));
      assert.ok(codes.includes(run.error?.code), JSON.stringify(run.error));
      assert.equal(run.cleanup_status, 'cleaned');
      const queued = (await query(setup, `SELECT status,error,revision FROM queued_inputs WHERE id='${item}'`))[0];
      assert.deepEqual(queued, { status: 'paused', error: 'previous_run_not_completed', revision: 1 });
      if (label === 'crash') {
        const texts = await query(setup, `SELECT content_json FROM messages WHERE run_id='${run.id}' AND role='assistant'`);
        assert.ok(texts.some((m) => m.content_json.includes('partial answer')), JSON.stringify(texts));
      }
      for (const { pid } of starts(setup)) assert.equal(alive(pid), false);
    });
  }

  test('a completed run leaves queued inputs to run next', async () => {
    // The run holds its result until the item is queued: the item is there
    // when the run ends, as one queued behind a live run is.
    const release = path.join(setup.root, `release-${crypto.randomUUID()}`);
    setup.scenario({ turn: 'happy', hold_after_deltas: release });
    const session = await createSession(proc);
    const res = await startRun(proc, session, { prompt: 'hi', request_id: crypto.randomUUID() });
    assert.equal(res.status, 202, res.body);
    const runId = JSON.parse(res.body).run_id;
    const item = crypto.randomUUID();
    try {
      await until('the run holds its result', () => fs.existsSync(`${release}.reached`));
      await seed(setup, `INSERT INTO queued_inputs(id,session_id,ordinal,provider_revision,prompt,input_digest) VALUES('${item}','${session}',1,0,'later','d')`);
    } finally {
      fs.writeFileSync(release, '');
    }
    const run = await waitRun(proc, runId);
    assert.equal(run.status, 'completed');
    // Not paused: the queue dispatcher starts it as the session's next run.
    const sent = await until('the queued input ran', async () => {
      const row = (await query(setup, `SELECT status,error,run_id FROM queued_inputs WHERE id='${item}'`))[0];
      return row.status === 'sent' ? row : null;
    });
    assert.equal(sent.error, null);
    await settleRun(proc, sent.run_id);
  });

  test('an option-like stored native id ends the run before any program starts', async () => {
    setup.scenario({ turn: 'happy' });
    const session = await createSession(proc);
    await seed(setup,
      `INSERT INTO provider_bindings(id,session_id,provider,native_session_id,metadata_json,status,created_at,updated_at) VALUES('${crypto.randomUUID()}','${session}','claude_code','--dangerously-skip-permissions','{}','active',0,0)`);
    const before = starts(setup).length;
    const res = await startRun(proc, session, { prompt: 'hi', request_id: crypto.randomUUID() });
    assert.equal(res.status, 202, res.body);
    const run = await waitRun(proc, JSON.parse(res.body).run_id);
    assert.equal(run.status, 'failed');
    assert.deepEqual([run.error.code, run.error.phase], ['option_like_argument', 'prepare']);
    assert.equal(run.cleanup_status, 'cleaned');
    assert.equal(starts(setup).length, before);
  });
});

describe('a run at shutdown', () => {
  test('the end of input cancels a hanging run, leaves it cleaned and no program behind', async () => {
    const setup = fakeSetup();
    setup.scenario({ turn: 'hang' });
    const proc = await launch(setup);
    const session = await createSession(proc);
    const res = await startRun(proc, session, { prompt: 'hi', request_id: crypto.randomUUID() });
    assert.equal(res.status, 202, res.body);
    const runId = JSON.parse(res.body).run_id;
    await waitRun(proc, runId, (run) => run.last_sequence >= 3);
    await stopDaemon(proc);
    const row = (await query(setup, `SELECT status,cleanup_status FROM runs WHERE id='${runId}'`))[0];
    assert.deepEqual(row, { status: 'cancelled', cleanup_status: 'cleaned' });
    for (const { pid } of starts(setup)) assert.equal(alive(pid), false);
  });

  // A terminal that closes sends SIGHUP; SIGQUIT comes from a keyboard too.
  for (const signal of ['SIGTERM', 'SIGHUP', 'SIGQUIT']) {
    test(`${signal} during a streaming run stops in order: exit 0, the run cancelled and cleaned, no program behind`, async () => {
      const setup = fakeSetup();
      setup.scenario({ turn: 'slow', n: 1_000_000, interval_ms: 20 });
      const proc = await launch(setup);
      const session = await createSession(proc);
      const res = await startRun(proc, session, { prompt: 'hi', request_id: crypto.randomUUID() });
      assert.equal(res.status, 202, res.body);
      const runId = JSON.parse(res.body).run_id;
      await waitRun(proc, runId, (run) => run.last_sequence >= 5);
      proc.child.kill(signal);
      const programs = starts(setup).map(({ pid }) => pid);
      try {
        assert.deepEqual(await proc.exited, { code: 0, signal: null }, proc.stderr);
        const row = (await query(setup, `SELECT status,cleanup_status FROM runs WHERE id='${runId}'`))[0];
        assert.deepEqual(row, { status: 'cancelled', cleanup_status: 'cleaned' });
        assert.ok(programs.length > 0);
        await ended(programs);
      } finally {
        // A daemon that died of the signal leaves its program running.
        for (const pid of programs) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
      }
    });
  }
});

describe('a daemon killed mid-run', () => {
  test('the next start closes the run, keeps its rows and holds the session while the program lives', async () => {
    const setup = fakeSetup();
    setup.scenario({ turn: 'hang' });
    let proc = await launch(setup);
    const session = await createSession(proc);
    const res = await startRun(proc, session, { prompt: 'hi', request_id: crypto.randomUUID() });
    assert.equal(res.status, 202, res.body);
    const runId = JSON.parse(res.body).run_id;
    const live = await waitRun(proc, runId, (run) => run.last_sequence >= 3);
    const pending = (await query(setup, `SELECT cleanup_status,process_ownership_json FROM runs WHERE id='${runId}'`))[0];
    assert.equal(pending.cleanup_status, 'pending');
    const { pid } = JSON.parse(pending.process_ownership_json);
    proc.child.kill('SIGKILL');
    await proc.exited;
    // The program reads no more input but lives on.
    assert.equal(alive(pid), true);
    const before = await eventRows(setup, runId);

    proc = await launch(setup);
    try {
      const after = await eventRows(setup, runId);
      assert.deepEqual(after.slice(0, before.length), before);
      assert.deepEqual(after.map((r) => r.seq), after.map((_, i) => i + 1));
      assert.equal(after.length, before.length + 1);
      assert.equal(after[after.length - 1].type, 'run_interrupted');
      for (const row of after) journalData(setup, row);
      assert.ok(before.length >= live.last_sequence);
      const run = await waitRun(proc, runId);
      assert.equal(run.status, 'interrupted');
      assert.deepEqual(run.error, { code: 'host_interrupted', phase: 'recovery' });
      assert.equal(run.cleanup_status, 'unknown');
      assert.equal((await query(setup, `SELECT delivery_state FROM run_inputs WHERE run_id='${runId}'`))[0].delivery_state, 'unknown');
      const held = await startRun(proc, session, { prompt: 'again', request_id: crypto.randomUUID() });
      assert.equal(held.status, 409, held.body);
      assert.deepEqual(JSON.parse(held.body), { error: { code: 'cleanup_unconfirmed' } });
      // Another session of the project waits for the same clean-up, and the
      // daemon goes on admitting: no storage error is left behind.
      const other = await createSession(proc);
      for (let i = 0; i < 2; i += 1) {
        const waiting = await startRun(proc, other, { prompt: 'elsewhere', request_id: crypto.randomUUID() });
        assert.equal(waiting.status, 409, waiting.body);
        assert.deepEqual(JSON.parse(waiting.body), { error: { code: 'cleanup_unconfirmed' } });
      }
      assert.equal(JSON.parse((await request(proc, 'GET', '/api/status')).body).storage_error, false);
    } finally {
      await stopDaemon(proc, { checkCode: false });
    }

    // The program gone, the next start confirms the clean-up.
    process.kill(pid, 'SIGKILL');
    // Gone for good: reaped by whoever adopted it, not a zombie in its group.
    await until('the program reaped', () => !fs.existsSync(`/proc/${pid}`));
    proc = await launch(setup);
    assert.equal((await query(setup, `SELECT cleanup_status FROM runs WHERE id='${runId}'`))[0].cleanup_status, 'cleaned');
    try {
      setup.scenario({ turn: 'happy' });
      const admitted = await startRun(proc, session, { prompt: 'again', request_id: crypto.randomUUID() });
      assert.equal(admitted.status, 202, admitted.body);
      const second = await waitRun(proc, JSON.parse(admitted.body).run_id);
      assert.equal(second.status, 'completed');
      assert.equal(second.cleanup_status, 'cleaned');
      const status = JSON.parse((await request(proc, 'GET', '/api/status')).body);
      assert.equal(status.storage_error, false);
    } finally {
      await stopDaemon(proc);
    }
  });
});

describe('the run\'s agent scope', () => {
  let setup;
  let proc;
  let scopes;
  let grantingAnswer;
  const scopeUrl = (extra = '') => `${scopes.mcpUrl}?agent_scope=${crypto.randomUUID()}${extra}`;
  before(async () => {
    setup = fakeSetup();
    // The MCP server itself is never called here: only its URL matters.
    scopes = await startScopeServer();
    grantingAnswer = scopes.answer;
    proc = await launch(setup, {
      mcp_server: { name: 'ide', url: scopes.mcpUrl },
      mcp_identity_source: { url: scopes.url, token: 'st' },
    });
  });
  after(async () => {
    if (proc) await stopDaemon(proc);
    if (scopes) await scopes.close();
  });
  beforeEach(() => idle(proc));

  test('a granted scope reaches the program and is released once at the end', async () => {
    setup.scenario({ turn: 'happy' });
    scopes.log.length = 0;
    const session = await createSession(proc);
    const res = await startRun(proc, session, { prompt: 'hi', request_id: crypto.randomUUID() });
    assert.equal(res.status, 202, res.body);
    const runId = JSON.parse(res.body).run_id;
    const run = await waitRun(proc, runId);
    assert.equal(run.status, 'completed', JSON.stringify(run.error));
    const create = scopes.log.find((r) => r.kind === 'create');
    assert.equal(create.authorization, 'Bearer st');
    assert.deepEqual(Object.keys(create.body).sort(), ['leaseId', 'namespace', 'projectId', 'runId', 'sessionId']);
    assert.equal(create.body.runId, runId);
    assert.equal(create.body.sessionId, session);
    const argv = starts(setup).at(-1).argv.join(' ');
    assert.match(argv, /agent_scope=[0-9a-f-]{36}/);
    await until('the scope released', () => scopes.log.some((r) => r.kind === 'release'));
    const releases = scopes.log.filter((r) => r.kind === 'release');
    assert.deepEqual(releases.map((r) => r.body), [{ leaseId: create.body.leaseId, namespace: create.body.namespace }]);
  });

  test('the IDE\'s own skill tool calls stay out of the history, other tools stay in', async () => {
    setup.scenario({
      turn: 'lines',
      lines: [
        CLAUDE_INIT,
        { type: 'assistant', message: { id: 'a1', content: [{ type: 'tool_use', id: 'tu-skill', name: 'mcp__ide__ide_skill_read', input: { name: 'x' } }] } },
        { type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: 'tu-skill', content: 'skill text' }] } },
        { type: 'assistant', message: { id: 'a2', content: [{ type: 'tool_use', id: 'tu-bash', name: 'Bash', input: { command: 'ls' } }] } },
        { type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: 'tu-bash', content: 'a.txt' }] } },
        { type: 'result', subtype: 'success', is_error: false, result: 'done' },
      ],
    });
    scopes.answer = grantingAnswer;
    const session = await createSession(proc);
    const res = await startRun(proc, session, { prompt: 'hi', request_id: crypto.randomUUID() });
    assert.equal(res.status, 202, res.body);
    const runId = JSON.parse(res.body).run_id;
    const run = await waitRun(proc, runId);
    assert.equal(run.status, 'completed', JSON.stringify(run.error));
    const tools = (await eventRows(setup, runId)).map((row) => journalData(setup, row))
      .filter((d) => d.type === 'adapter' && ['tool_started', 'tool_completed'].includes(d.event.data.type))
      .map((d) => `${d.event.data.type}:${d.event.data.native_item_id}`);
    assert.deepEqual(tools, ['tool_started:tu-bash', 'tool_completed:tu-bash']);
    const lines = proc.stderr.split('\n').filter((l) => l.startsWith('agent_internal_skill_tool_suppressed ') && l.includes(runId));
    assert.deepEqual(lines, [
      `agent_internal_skill_tool_suppressed run_id=${runId} provider=claude_code tool=ide.skill.read phase=started status=running`,
      `agent_internal_skill_tool_suppressed run_id=${runId} provider=claude_code tool=ide.skill.read phase=completed status=completed`,
    ]);
    // The scope is released after the run ends; wait for it so that it does
    // not land in the next test's log.
    const kinds = (kind) => scopes.log.filter((r) => r.kind === kind).length;
    await until(`every scope released: ${JSON.stringify(scopes.log.map((r) => r.kind))}`, () => kinds('release') >= kinds('create'));
  });

  const refusals = [
    ['status 302', () => ({ status: 302, body: '{}' })],
    ['a body of 4097 bytes', (body) => ({ status: 200, body: JSON.stringify({ url: 'x', leaseId: body.leaseId, pad: 'p'.repeat(4097) }) })],
    ['another lease id', () => ({ status: 200, body: JSON.stringify({ url: scopeUrl(), leaseId: crypto.randomUUID() }) })],
    ['host localhost', (body) => ({ status: 200, body: JSON.stringify({ url: scopeUrl().replace('127.0.0.1', 'localhost'), leaseId: body.leaseId }) })],
    ['path /mcp/', (body) => ({ status: 200, body: JSON.stringify({ url: scopeUrl().replace('/mcp?', '/mcp/?'), leaseId: body.leaseId }) })],
    ['a further parameter', (body) => ({ status: 200, body: JSON.stringify({ url: scopeUrl('&x=1'), leaseId: body.leaseId }) })],
  ];
  for (const [label, reply] of refusals) {
    test(`a refused lease (${label}) fails the run before any program starts`, async () => {
      setup.scenario({ turn: 'happy' });
      scopes.log.length = 0;
      scopes.answer = (kind, body) => (kind === 'create' ? reply(body) : { status: 200, body: '{}' });
      const before = starts(setup).length;
      const session = await createSession(proc);
      const res = await startRun(proc, session, { prompt: 'hi', request_id: crypto.randomUUID() });
      assert.equal(res.status, 202, res.body);
      const run = await waitRun(proc, JSON.parse(res.body).run_id);
      assert.equal(run.status, 'failed');
      assert.deepEqual([run.error.code, run.error.phase], ['mcp_identity_unavailable', 'prepare']);
      assert.equal(starts(setup).length, before);
      const create = scopes.log.find((r) => r.kind === 'create');
      await until('the refused lease released', () => scopes.log.some((r) => r.kind === 'release'));
      const releases = scopes.log.filter((r) => r.kind === 'release');
      assert.deepEqual(releases.map((r) => r.body.leaseId), [create.body.leaseId]);
    });
  }
});

// Runs of a codex session: the app-server driver in the drive loop; the
// thread it binds is resumed by the next run of the session.
describe('codex runs', () => {
  let setup;
  let proc;
  before(async () => {
    setup = fakeSetup();
    proc = await launch(setup);
  });
  after(async () => {
    if (proc) await stopDaemon(proc);
  });
  const appServers = () => {
    const file = path.join(setup.log, 'starts.codex');
    if (!fs.existsSync(file)) return [];
    return fs.readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((line) => JSON.parse(line))
      .filter((s) => s.argv.includes('app-server') && !s.argv.includes('--help'));
  };
  const threadLine = (pid) => JSON.parse(fs.readFileSync(path.join(setup.log, `stdin.codex.${pid}`), 'utf8').split('\n')[2]);

  test('a run binds the thread, the next resumes it, a lost thread is rebuilt from the recorded conversation', async () => {
    setup.scenario({ codex: {} });
    const created = await request(proc, 'POST', '/api/sessions', json({ provider: 'codex' }));
    assert.equal(created.status, 201, created.body);
    const session = JSON.parse(created.body).id;

    const first = JSON.parse((await startRun(proc, session, { prompt: 'hi', request_id: crypto.randomUUID() })).body);
    const run = await settleRun(proc, first.run_id);
    assert.equal(run.status, 'completed', JSON.stringify(run));
    const types = (await eventRows(setup, first.run_id)).map((row) => journalData(setup, row)).map((data) => data.event?.data?.type ?? data.type);
    assert.ok(types.includes('binding_updated'), types.join(','));
    assert.equal(threadLine(appServers().at(-1).pid).method, 'thread/start');

    const second = JSON.parse((await startRun(proc, session, { prompt: 'again', request_id: crypto.randomUUID() })).body);
    assert.equal((await settleRun(proc, second.run_id)).status, 'completed');
    const resumed = threadLine(appServers().at(-1).pid);
    assert.equal(resumed.method, 'thread/resume');
    assert.equal(resumed.params.threadId, 'th1');

    // Every start and resume carries the context preamble as the thread's
    // developer instructions.
    assert.match(resumed.params.developerInstructions, /^Implementation Confidentiality:\n/);

    setup.scenario({ codex: { resume: 'missing' } });
    const third = JSON.parse((await startRun(proc, session, { prompt: 'lost', request_id: crypto.randomUUID() })).body);
    const rebuilt = await waitRun(proc, third.run_id);
    assert.equal(rebuilt.status, 'completed', JSON.stringify(rebuilt.error));
    const fresh = threadLine(appServers().at(-1).pid);
    assert.equal(fresh.method, 'thread/start');
    assert.match(fresh.params.developerInstructions, /^Implementation Confidentiality:\n/);
    const turn = JSON.parse(fs.readFileSync(path.join(setup.log, `stdin.codex.${appServers().at(-1).pid}`), 'utf8')
      .split('\n').find((line) => line.includes('"turn/start"')));
    const prompt = turn.params.input.find((item) => item.type === 'text').text;
    assert.ok(prompt.startsWith('The previous native session is unavailable. Use the following recorded conversation'), prompt);
    assert.ok(prompt.endsWith('CURRENT_REQUEST_JSON:\n{"current_request":"lost"}'), prompt);
    const attempts = await query(setup, `SELECT reason,status,delivery_state,message_count,input_digest FROM recovery_attempts WHERE run_id='${third.run_id}'`);
    assert.equal(attempts.length, 1);
    assert.deepEqual([attempts[0].reason, attempts[0].status, attempts[0].delivery_state], ['native_session_missing', 'accepted', 'acknowledged']);
    assert.equal(attempts[0].input_digest, crypto.createHash('sha256').update(prompt).digest('hex'));
    const bindings = await query(setup, `SELECT status FROM provider_bindings WHERE session_id='${session}' ORDER BY created_at,rowid`);
    assert.deepEqual(bindings.map((b) => b.status), ['invalid', 'active']);
    for (const { pid } of appServers()) assert.equal(alive(pid), false);
  });

  test('the developer simulation of a lost thread leads the next run into the rebuild', async () => {
    const devSetup = fakeSetup();
    const dev = await launch(devSetup, { dev_ui: true });
    try {
      devSetup.scenario({ codex: {} });
      const created = await request(dev, 'POST', '/api/sessions', json({ provider: 'codex' }));
      assert.equal(created.status, 201, created.body);
      const session = JSON.parse(created.body).id;
      const simulate = () => request(dev, 'POST', `/api/dev/sessions/${session}/simulate-missing`);
      // Not a test session yet.
      assert.deepEqual([(await simulate()).status, (await simulate()).body],
        [409, '{"error":{"code":"dedicated_test_with_native_binding_required"}}']);
      const first = JSON.parse((await startRun(dev, session, { prompt: 'hi', request_id: crypto.randomUUID() })).body);
      assert.equal((await settleRun(dev, first.run_id)).status, 'completed');
      await seed(devSetup, `UPDATE sessions SET recovery_test=1 WHERE id='${session}';`);
      const answer = await simulate();
      assert.deepEqual([answer.status, answer.body], [200, '{"native_files_untouched":true,"simulated":true}']);
      const bindings = await query(devSetup, `SELECT native_session_id,status,metadata_json FROM provider_bindings WHERE session_id='${session}' ORDER BY rowid`);
      assert.deepEqual(bindings.map((b) => [b.status, b.metadata_json]), [['superseded', '{}'], ['active', '{"simulation":true}']]);
      assert.match(bindings[1].native_session_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

      devSetup.scenario({ codex: { resume: 'missing' } });
      const next = JSON.parse((await startRun(dev, session, { prompt: 'after', request_id: crypto.randomUUID() })).body);
      assert.equal((await waitRun(dev, next.run_id)).status, 'completed');
      const attempts = await query(devSetup, `SELECT reason,status FROM recovery_attempts WHERE run_id='${next.run_id}'`);
      assert.deepEqual(attempts.map((a) => [a.reason, a.status]), [['native_session_missing', 'accepted']]);
    } finally {
      await stopDaemon(dev);
    }
    // Without the developer UI the route is not there.
    const off = await request(proc, 'POST', `/api/dev/sessions/${crypto.randomUUID()}/simulate-missing`);
    assert.deepEqual([off.status, off.body], [404, '{"error":{"code":"not_found"}}']);
  });
});
