// Black-box tests of the control of a running run: cancel, steering,
// approval and question answers (the program's and Main's internal ones),
// the live permission switch and the reasoning effort. The fake agent
// program runs as `claude` in its "control" turn: it raises approvals and
// questions, answers permission switches and acknowledges steering lines as
// the scenario says, and logs every line the daemon writes to it.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import {
  createSession, eventRows, journalData, launch as launchWith, parsed, postJson as post, query, request, startRun, waitRun,
} from './lib/crewhall_runs.mjs';
import { stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { fakeAgentSetup } from './lib/fake_agent.mjs';
import { until } from './lib/wait.mjs';

const { scratch, launched } = suiteScratch('crewhall-control-');


//! The lines the daemon wrote to the run's program after the prompt.
function programInput(setup) {
  const files = fs.readdirSync(setup.log).filter((f) => f.startsWith('stdin.claude.'));
  const lines = [];
  for (const file of files) {
    const text = fs.readFileSync(path.join(setup.log, file), 'utf8');
    for (const line of text.split('\n').filter(Boolean)) lines.push(JSON.parse(line));
  }
  return lines.filter((line) => !(line.type === 'user' && line.priority === undefined));
}

//! The first line the program read that `match` accepts (waited for: the
//! daemon's reply comes once the line is written, not once it is read).
async function programLine(setup, match) {
  let found;
  await until('the program read the line', () => {
    found = programInput(setup).find(match);
    return found !== undefined;
  });
  return found;
}

async function storedData(setup, runId) {
  const rows = await eventRows(setup, runId);
  return rows.map((row) => ({ type: row.type, data: journalData(setup, row) }));
}

//! Starts a run of `scenario` and waits until the program has its prompt
//! (and `ready` holds of the run view).
async function runWith(proc, setup, scenario, ready = () => true) {
  setup.scenario({ turn: 'control', ...scenario });
  for (const file of fs.readdirSync(setup.log)) if (file.startsWith('stdin.')) fs.rmSync(path.join(setup.log, file));
  const session = await createSession(proc);
  const res = await startRun(proc, session, { prompt: 'go', request_id: crypto.randomUUID() });
  assert.equal(res.status, 202, res.body);
  const runId = parsed(res).run_id;
  await waitRun(proc, runId, (run) => run.terminal || (run.last_sequence >= 2 && ready(run)));
  return { session, runId };
}

//! The run has ended and left the active runs (its end is stored before
//! the run leaves them).
async function settled(proc, runId) {
  const run = await waitRun(proc, runId);
  await until('the run left the active runs', async () => (await statusItem(proc, runId)) === undefined);
  return run;
}

const statusItem = async (proc, runId) => {
  const status = parsed(await request(proc, 'GET', '/api/status'));
  return status.active_runs.find((item) => item.run_id === runId);
};

describe('run control', () => {
  let setup;
  let proc;
  before(async () => {
    setup = fakeAgentSetup(scratch);
    proc = await launch();
  });
  after(async () => {
    if (proc) await stopDaemon(proc);
  });
  const launch = () => launchWith(setup, launched);

  test('a cancel records one stopping and answers the run view', async () => {
    const { runId } = await runWith(proc, setup, { deltas: true, hold: true });
    const res = await request(proc, 'POST', `/api/runs/${runId}/cancel`, { body: 'anything', contentType: 'text/plain' });
    assert.equal(res.status, 200, res.body);
    const view = parsed(res);
    assert.deepEqual(Object.keys(view), ['id', 'session_id', 'request_id', 'terminal', 'last_sequence', 'first_sequence',
      'pending_approvals', 'pending_questions', 'cancel_requested', 'permission']);
    assert.deepEqual(Object.keys(view.permission), ['startup_mode', 'native_startup_mode', 'requested_mode', 'effective_mode',
      'effective_native_mode', 'revision', 'switch_in_flight', 'unconfirmed', 'persisted', 'error']);
    assert.equal(view.cancel_requested, true);
    // Concurrent cancels record nothing more.
    const many = await Promise.all(Array.from({ length: 10 }, () => request(proc, 'POST', `/api/runs/${runId}/cancel`)));
    for (const one of many) assert.equal(one.status, 200, one.body);
    const item = await statusItem(proc, runId);
    if (item) assert.equal(item.steering_available, false);
    const run = await settled(proc, runId);
    assert.equal(run.status, 'cancelled');
    assert.equal(run.cancel_requested, true);
    const types = (await eventRows(setup, runId)).map((row) => row.type);
    assert.equal(types.filter((t) => t === 'run_stopping').length, 1, types.join(','));
    assert.ok(types.indexOf('run_stopping') < types.indexOf('run_canceled'), types.join(','));

    const afterEnd = await request(proc, 'POST', `/api/runs/${runId}/cancel`);
    assert.equal(afterEnd.status, 200);
    assert.equal(parsed(afterEnd).terminal, true);
    assert.equal(parsed(afterEnd).cancel_requested, true);
    assert.equal((await eventRows(setup, runId)).length, types.length);
    const unknown = await request(proc, 'POST', `/api/runs/${crypto.randomUUID()}/cancel`);
    assert.equal(unknown.status, 404);
    assert.deepEqual(parsed(unknown), { error: { code: 'run_not_found_or_expired' } });
  });

  test('a steer is written once, acknowledged and recorded; repeats answer from the record', async () => {
    const { runId } = await runWith(proc, setup, { hold: true });
    const id = crypto.randomUUID();
    const res = await post(proc, `/api/runs/${runId}/steer`, { prompt: 'more', request_id: id });
    assert.equal(res.status, 200, res.body);
    assert.deepEqual(parsed(res), { status: 'accepted' });
    const again = await post(proc, `/api/runs/${runId}/steer`, ['more', id]);
    assert.deepEqual([again.status, parsed(again)], [200, { status: 'accepted' }]);
    const conflict = await post(proc, `/api/runs/${runId}/steer`, { prompt: 'other', request_id: id });
    assert.deepEqual([conflict.status, parsed(conflict)], [409, { error: { code: 'request_id_conflict' } }]);
    const short = await post(proc, `/api/runs/${runId}/steer`, ['more']);
    assert.equal(short.status, 422);
    assert.match(short.body, /struct SteerBody with 2 elements/);

    const steering = programInput(setup).filter((line) => line.priority === 'next');
    assert.equal(steering.length, 1, JSON.stringify(steering));
    const [line] = steering;
    assert.deepEqual(Object.keys(line).sort(), ['message', 'parent_tool_use_id', 'priority', 'type', 'uuid']);
    assert.deepEqual(line.message, { role: 'user', content: 'more' });
    assert.equal(line.parent_tool_use_id, null);

    const stored = (await storedData(setup, runId)).map((e) => e.data).filter((d) => d.type?.startsWith('steering'));
    assert.deepEqual(stored, [
      { type: 'steering_requested', request_id: id, prompt: 'more' },
      { type: 'steering', request_id: id, prompt: 'more', status: 'accepted' },
    ]);

    // Request ids are read as run start reads them: every standard spelling of a UUID.
    const uuid = () => crypto.randomUUID();
    for (const spelled of [`{${uuid()}}`, uuid().replaceAll('-', ''), `urn:uuid:${uuid()}`, uuid().toUpperCase()]) {
      const taken = await post(proc, `/api/runs/${runId}/steer`, { prompt: `spelled ${spelled}`, request_id: spelled });
      assert.deepEqual([taken.status, parsed(taken)], [200, { status: 'accepted' }], spelled);
    }

    const cases = [
      [{ prompt: '   ', request_id: crypto.randomUUID() }, runId, 400, 'invalid_input'],
      [{ prompt: 'x'.repeat(32769), request_id: crypto.randomUUID() }, runId, 400, 'invalid_input'],
      [{ prompt: 'hi', request_id: 'abc' }, crypto.randomUUID(), 400, 'invalid_input'],
      [{ prompt: 'hi', request_id: crypto.randomUUID() }, crypto.randomUUID(), 404, 'run_not_found_or_expired'],
    ];
    for (const [body, target, status, code] of cases) {
      const refused = await post(proc, `/api/runs/${target}/steer`, body);
      assert.deepEqual([refused.status, parsed(refused)], [status, { error: { code } }], JSON.stringify(body));
    }
    await request(proc, 'POST', `/api/runs/${runId}/cancel`);
    const late = await post(proc, `/api/runs/${runId}/steer`, { prompt: 'late', request_id: crypto.randomUUID() });
    assert.deepEqual([late.status, parsed(late)], [409, { error: { code: 'run_not_active' } }]);
    await settled(proc, runId);
  });

  test('a refused steer carries the loop error; a held result waits for the acknowledgement', async () => {
    const refusedRun = await runWith(proc, setup, { hold: true, steer: 'refused' });
    const refused = await post(proc, `/api/runs/${refusedRun.runId}/steer`, { prompt: 'more', request_id: crypto.randomUUID() });
    assert.deepEqual([refused.status, parsed(refused)], [409, { error: { code: 'steer_rejected', phase: 'steer' } }]);
    await request(proc, 'POST', `/api/runs/${refusedRun.runId}/cancel`);
    await settled(proc, refusedRun.runId);

    const held = await runWith(proc, setup, { steers: 1, steer: 'result_first' });
    const res = await post(proc, `/api/runs/${held.runId}/steer`, { prompt: 'more', request_id: crypto.randomUUID() });
    assert.deepEqual([res.status, parsed(res)], [200, { status: 'accepted' }]);
    const run = await settled(proc, held.runId);
    assert.equal(run.status, 'completed');
    const data = (await storedData(setup, held.runId)).map((e) => e.data);
    const adapters = data.filter((d) => d.type === 'adapter');
    assert.equal(adapters[adapters.length - 1].event.data.type, 'native_turn_finished');
    assert.equal(data[data.length - 1].type, 'finished');
  });

  test('approvals: checked answers, the lines written and the records', async () => {
    const suggestion = { type: 'addRules', rules: [{ toolName: 'Bash' }], behavior: 'allow', destination: 'session' };
    const { runId } = await runWith(proc, setup, { approvals: 1, suggestions: [suggestion] },
      (run) => Object.keys(run.pending_approvals).length === 1);
    const view = await waitRun(proc, runId, (run) => Object.keys(run.pending_approvals).length === 1);
    const [approvalId] = Object.keys(view.pending_approvals);
    assert.match(approvalId, /^[0-9a-f-]{36}$/);
    assert.equal((await statusItem(proc, runId)).pending_approval, true);

    const target = `/api/runs/${runId}/approvals/${approvalId}`;
    const cases = [
      [target, { decision: 'decline', persist: 0 }, 400, 'invalid_input'],
      [target, { decision: 'accept', persist: 1 }, 400, 'invalid_input'],
      [`/api/runs/${runId}/approvals/${crypto.randomUUID()}`, { decision: 'accept' }, 409, 'stale_approval'],
      [`/api/runs/${crypto.randomUUID()}/approvals/${approvalId}`, { decision: 'accept' }, 404, 'run_not_found_or_expired'],
    ];
    for (const [path_, body, status, code] of cases) {
      const res = await post(proc, path_, body);
      assert.deepEqual([res.status, parsed(res)], [status, { error: { code } }], JSON.stringify(body));
    }
    assert.equal((await post(proc, target, { decision: 'maybe' })).status, 422);

    const accepted = await post(proc, target, { decision: 'accept', persist: 0 });
    assert.deepEqual([accepted.status, parsed(accepted)], [200, { accepted: true }]);
    const answer = await programLine(setup, (line) => line.type === 'control_response');
    assert.deepEqual(answer, {
      type: 'control_response',
      response: { subtype: 'success', request_id: 'r1', response: { behavior: 'allow', toolUseID: 'tu-r1', updatedPermissions: [suggestion] } },
    });
    const run = await settled(proc, runId);
    assert.equal(run.status, 'completed');
    const data = (await storedData(setup, runId)).map((e) => e.data);
    const recorded = data.findIndex((d) => d.type === 'response_recorded');
    const resolved = data.findIndex((d) => d.type === 'adapter' && d.event.data.type === 'approval_resolved');
    assert.ok(recorded >= 0 && resolved > recorded, JSON.stringify(data.map((d) => d.type)));
    assert.deepEqual(data[recorded], { type: 'response_recorded', request_id: approvalId, accepted: true });
    const second = await post(proc, target, { decision: 'accept' });
    assert.deepEqual([second.status, parsed(second)], [409, { error: { code: 'stale_approval' } }]);

    const declined = await runWith(proc, setup, { approvals: 1 }, (r) => Object.keys(r.pending_approvals).length === 1);
    const pending = await waitRun(proc, declined.runId, (r) => Object.keys(r.pending_approvals).length === 1);
    const decline = await post(proc, `/api/runs/${declined.runId}/approvals/${Object.keys(pending.pending_approvals)[0]}`, { decision: 'decline' });
    assert.equal(decline.status, 200, decline.body);
    const line = await programLine(setup, (l) => l.type === 'control_response');
    assert.deepEqual(line.response.response, {
      behavior: 'deny', message: 'The user declined this tool call in the IDE.', interrupt: false, toolUseID: 'tu-r1',
    });
    await settled(proc, declined.runId);
  });

  test('provider questions: answers checked against the fields and written back', async () => {
    const { runId } = await runWith(proc, setup, { questions: 1 }, (run) => Object.keys(run.pending_questions).length === 1);
    const view = await waitRun(proc, runId, (run) => Object.keys(run.pending_questions).length === 1);
    const [questionId] = Object.keys(view.pending_questions);
    const field = view.pending_questions[questionId].fields[0];
    assert.equal(field.key, 'Pick?');
    assert.equal(field.kind, 'string');
    assert.equal(field.allow_custom, true);
    assert.equal((await statusItem(proc, runId)).pending_question, true);

    const target = `/api/runs/${runId}/questions/${questionId}`;
    const cases = [
      [target, { answers: { 'Other?': 'A' } }, 400, 'invalid_question_answers'],
      [target, { cancelled: true, answers: { 'Pick?': 'A' } }, 400, 'invalid_question_answers'],
      [`/api/runs/${crypto.randomUUID()}/questions/${questionId}`, { answers: { 'Pick?': 'A' } }, 409, 'run_not_active'],
      [`/api/runs/${runId}/questions/${crypto.randomUUID()}`, { answers: { 'Pick?': 'A' } }, 409, 'stale_question'],
    ];
    for (const [path_, body, status, code] of cases) {
      const res = await post(proc, path_, body);
      assert.deepEqual([res.status, parsed(res)], [status, { error: { code } }], JSON.stringify(body));
    }
    const answered = await post(proc, target, { answers: { 'Pick?': 'B' } });
    assert.deepEqual([answered.status, parsed(answered)], [200, { accepted: true }]);
    const line = await programLine(setup, (l) => l.type === 'control_response');
    assert.equal(line.response.request_id, 'q1');
    assert.equal(line.response.response.behavior, 'allow');
    assert.equal(line.response.response.toolUseID, 'tq1');
    assert.deepEqual(line.response.response.updatedInput.answers, { 'Pick?': 'B' });
    assert.equal(line.response.response.updatedInput.questions[0].question, 'Pick?');
    await settled(proc, runId);
    const data = (await storedData(setup, runId)).map((e) => e.data);
    const resolved = data.find((d) => d.type === 'adapter' && d.event.data.type === 'question_resolved');
    assert.deepEqual(resolved.event.data, { type: 'question_resolved', request_id: questionId, cancelled: false });
  });

  test('internal questions reach the run and wait for the answer', async () => {
    const status = parsed(await request(proc, 'GET', '/api/status'));
    const { session, runId } = await runWith(proc, setup, { hold: true });
    const form = (extra = {}) => ({
      session_id: session, namespace: status.instance_id, title: 'Confirm?',
      fields: [{ key: 'k', title: 'K', kind: 'string' }], ...extra,
    });
    const field = (i) => ({ key: `k${i}`, title: 'K', kind: 'string' });
    const cases = [
      [form({ namespace: 'other', fields: [] }), 409, 'question_owner_mismatch'],
      [form({ fields: [] }), 400, 'invalid_question'],
      [form({ fields: Array.from({ length: 33 }, (_, i) => field(i)) }), 400, 'invalid_question'],
      [form({ title: 'x'.repeat(1025) }), 400, 'invalid_question'],
      [form({ fields: [field(1), { ...field(1) }] }), 400, 'invalid_question'],
      [form({ fields: [{ key: 'a', title: 'A', kind: 'String' }] }), 400, 'invalid_question'],
      [form({ session_id: crypto.randomUUID() }), 404, 'session_not_found'],
    ];
    for (const [body, code, error] of cases) {
      const res = await post(proc, '/api/internal/questions', body);
      assert.deepEqual([res.status, parsed(res)], [code, { error: { code: error } }], JSON.stringify(body).slice(0, 200));
    }

    const asking = post(proc, '/api/internal/questions', form());
    const view = await waitRun(proc, runId, (run) => Object.keys(run.pending_questions).length === 1);
    const [questionId] = Object.keys(view.pending_questions);
    assert.equal(view.pending_questions[questionId].native_item_id, questionId);
    const answered = await post(proc, `/api/runs/${runId}/questions/${questionId}`, { answers: { k: 'yes' } });
    assert.deepEqual([answered.status, parsed(answered)], [200, { accepted: true }]);
    const asked = await asking;
    assert.deepEqual([asked.status, parsed(asked)], [200, { answers: { k: 'yes' }, cancelled: false }]);

    // A cancel while the form waits.
    const waiting = post(proc, '/api/internal/questions', form());
    await waitRun(proc, runId, (run) => Object.keys(run.pending_questions).length === 1);
    await request(proc, 'POST', `/api/runs/${runId}/cancel`);
    const cancelled = await waiting;
    assert.deepEqual([cancelled.status, parsed(cancelled)], [409, { error: { code: 'question_cancelled' } }]);
    await settled(proc, runId);
    const data = (await storedData(setup, runId)).map((e) => e.data).filter((d) => d.type === 'adapter');
    const kinds = data.map((d) => d.event.data.type).filter((t) => t.startsWith('question_'));
    assert.deepEqual(kinds, ['question_requested', 'question_resolved', 'question_requested', 'question_expired']);
    const after = await post(proc, '/api/internal/questions', form());
    assert.deepEqual([after.status, parsed(after)], [409, { error: { code: 'run_not_active' } }]);
  });

  test('an internal question whose asker leaves is retired at once, and the run goes on', async () => {
    const status = parsed(await request(proc, 'GET', '/api/status'));
    const { session, runId } = await runWith(proc, setup, { hold: true });
    const body = JSON.stringify({
      session_id: session, namespace: status.instance_id, title: 'Confirm?', fields: [{ key: 'k', title: 'K', kind: 'boolean' }],
    });
    // Main gives up on its request: the connection closes under the wait.
    const req = http.request({
      host: '127.0.0.1', port: proc.port, method: 'POST', path: '/api/internal/questions', agent: false,
      headers: { host: proc.host, authorization: `Bearer ${proc.token}`, 'content-type': 'application/json' },
    });
    const closed = new Promise((resolve) => req.on('close', resolve));
    req.on('error', () => {});
    req.end(body);
    await waitRun(proc, runId, (run) => Object.keys(run.pending_questions).length === 1);
    req.destroy();
    await closed;
    // Far within the question's own 300 s.
    const view = await waitRun(proc, runId, (run) => Object.keys(run.pending_questions).length === 0, 20000);
    assert.equal(view.terminal, false);
    const kinds = (await storedData(setup, runId)).map((e) => e.data).filter((d) => d.type === 'adapter')
      .map((d) => d.event.data.type).filter((t) => t.startsWith('question_'));
    assert.deepEqual(kinds, ['question_requested', 'question_expired']);
    // The daemon still serves the run: a new question reaches it.
    const asking = post(proc, '/api/internal/questions', JSON.parse(body));
    const again = await waitRun(proc, runId, (run) => Object.keys(run.pending_questions).length === 1);
    const [questionId] = Object.keys(again.pending_questions);
    const answered = await post(proc, `/api/runs/${runId}/questions/${questionId}`, { answers: { k: true } });
    assert.equal(answered.status, 200, answered.body);
    assert.deepEqual(parsed(await asking), { answers: { k: true }, cancelled: false });
    await request(proc, 'POST', `/api/runs/${runId}/cancel`);
    await settled(proc, runId);
  });

  test('an internal question whose run finishes while it waits expires without an expiry event', async () => {
    const status = parsed(await request(proc, 'GET', '/api/status'));
    const { session, runId } = await runWith(proc, setup, { steers: 1 });
    const asking = post(proc, '/api/internal/questions', {
      session_id: session, namespace: status.instance_id, title: 'Confirm?', fields: [{ key: 'k', title: 'K', kind: 'boolean' }],
    });
    await waitRun(proc, runId, (run) => Object.keys(run.pending_questions).length === 1);
    // The steer ends the program's turn: the run finishes under the question.
    const steered = await post(proc, `/api/runs/${runId}/steer`, { prompt: 'done', request_id: crypto.randomUUID() });
    assert.equal(steered.status, 200, steered.body);
    const asked = await asking;
    assert.deepEqual([asked.status, parsed(asked)], [409, { error: { code: 'question_expired' } }]);
    const run = await settled(proc, runId);
    assert.equal(run.status, 'completed');
    const kinds = (await storedData(setup, runId)).map((e) => e.data).filter((d) => d.type === 'adapter')
      .map((d) => d.event.data.type).filter((t) => t.startsWith('question_'));
    assert.deepEqual(kinds, ['question_requested']);
  });

  test('a live permission switch is refused, confirmed or rejected as the program answers', async () => {
    const { session, runId } = await runWith(proc, setup, { hold: true });
    const before = await waitRun(proc, runId, () => true);
    const revision = before.permission.revision;
    const target = `/api/runs/${runId}/permission`;
    const cases = [
      [{ permission_mode: 'native', expected_revision: revision }, 422, 'permission_switch_follows_cli'],
      [{ permission_mode: 'bypassPermissions', expected_revision: revision }, 422, 'bypass_requires_launch_flag'],
      [{ permission_mode: 'workspace-write', expected_revision: revision }, 422, 'unsupported_permission'],
      [{ permission_mode: 'plan', expected_revision: revision + 1 }, 409, 'permission_switch_conflict'],
    ];
    for (const [body, status, code] of cases) {
      const res = await post(proc, target, body);
      assert.deepEqual([res.status, parsed(res)], [status, { error: { code } }], JSON.stringify(body));
    }
    const sessionBefore = (await query(setup, `SELECT provider_revision FROM sessions WHERE id='${session}'`))[0];
    const res = await post(proc, target, { permission_mode: 'plan', expected_revision: revision });
    assert.equal(res.status, 200, res.body);
    const answer = parsed(res);
    assert.equal(answer.status, 'confirmed');
    assert.equal(answer.requested_mode, 'plan');
    assert.equal(answer.revision, revision + 1);
    assert.equal(answer.effective_mode, 'plan');
    assert.equal(answer.native_mode, 'plan');
    assert.equal(answer.persisted, true);
    assert.equal(answer.error, null);
    const line = await programLine(setup, (l) => l.type === 'control_request');
    assert.equal(line.request.subtype, 'set_permission_mode');
    assert.equal(line.request.mode, 'plan');
    assert.match(line.request_id, /^perm-[0-9a-f-]{36}$/);
    const row = (await query(setup, `SELECT permission_effective,permission_revision FROM runs WHERE id='${runId}'`))[0];
    assert.deepEqual([row.permission_effective, Number(row.permission_revision)], ['plan', revision + 1]);
    const sessionAfter = (await query(setup, `SELECT permission_mode,provider_revision FROM sessions WHERE id='${session}'`))[0];
    assert.equal(sessionAfter.permission_mode, 'plan');
    assert.equal(Number(sessionAfter.provider_revision), Number(sessionBefore.provider_revision) + 1);

    // "manual" goes out as the program's "default".
    const manual = await post(proc, target, { permission_mode: 'manual', expected_revision: revision + 1 });
    assert.equal(manual.status, 200, manual.body);
    assert.deepEqual([parsed(manual).effective_mode, parsed(manual).native_mode], ['manual', 'default']);
    const modes = programInput(setup).filter((l) => l.type === 'control_request').map((l) => l.request.mode);
    assert.deepEqual(modes, ['plan', 'default']);
    await request(proc, 'POST', `/api/runs/${runId}/cancel`);
    await settled(proc, runId);
    const events = (await storedData(setup, runId)).map((e) => e.data).filter((d) => d.type === 'permission_switch');
    assert.deepEqual(events.slice(0, 2).map((e) => e.status), ['requested', 'confirmed']);
    assert.equal(events[1].native_mode, 'plan');

    const other = await runWith(proc, setup, { hold: true, switch: 'other', switch_mode: 'acceptEdits' });
    const view = await waitRun(proc, other.runId, () => true);
    const rejected = await post(proc, `/api/runs/${other.runId}/permission`, { permission_mode: 'plan', expected_revision: view.permission.revision });
    assert.equal(rejected.status, 409, rejected.body);
    assert.equal(parsed(rejected).status, 'rejected');
    assert.deepEqual(parsed(rejected).error, { code: 'permission_mode_mismatch', message: 'native acknowledged plan but reported acceptEdits' });
    await request(proc, 'POST', `/api/runs/${other.runId}/cancel`);
    await settled(proc, other.runId);
    const inFlight = await runWith(proc, setup, { hold: true, switch: 'silent' });
    const inFlightView = await waitRun(proc, inFlight.runId, () => true);
    const silent = post(proc, `/api/runs/${inFlight.runId}/permission`, { permission_mode: 'plan', expected_revision: inFlightView.permission.revision });
    await until('the switch is in flight', async () => (await waitRun(proc, inFlight.runId, () => true)).permission.switch_in_flight);
    const second = await post(proc, `/api/runs/${inFlight.runId}/permission`, { permission_mode: 'plan', expected_revision: inFlightView.permission.revision + 1 });
    assert.deepEqual([second.status, parsed(second)], [409, { error: { code: 'permission_switch_in_flight' } }]);
    const timedOut = await silent;
    assert.equal(timedOut.status, 504, timedOut.body);
    assert.equal(parsed(timedOut).status, 'unknown');
    await request(proc, 'POST', `/api/runs/${inFlight.runId}/cancel`);
    await settled(proc, inFlight.runId);
  });

  //! Two switches of `runId`: the first held by the program past its
  //! caller's wait, the second written behind it; then both answered.
  async function switchTwice(session, runId, hold) {
    const view = await waitRun(proc, runId, () => true);
    const target = `/api/runs/${runId}/permission`;
    const first = post(proc, target, { permission_mode: 'plan', expected_revision: view.permission.revision });
    await until('the program holds the first switch', () => fs.existsSync(`${hold}.reached`));
    const timedOut = await first;
    assert.equal(timedOut.status, 504, timedOut.body);
    assert.equal(parsed(timedOut).status, 'unknown');

    const second = post(proc, target, { permission_mode: 'acceptEdits', expected_revision: view.permission.revision + 1 });
    const reached = (l) => l.type === 'control_request' && l.request.mode === 'acceptEdits';
    const winner = await Promise.race([second.then(() => 'answered'), programLine(setup, reached).then(() => 'written')]);
    if (winner === 'answered') assert.fail(`the second switch was answered without reaching the program: ${(await second).body}`);
    fs.writeFileSync(hold, '');
    const answered = await second;
    assert.equal(answered.status, 200, answered.body);
    const answer = parsed(answered);
    assert.deepEqual([answer.status, answer.requested_mode, answer.revision, answer.effective_mode, answer.native_mode, answer.error],
      ['confirmed', 'acceptEdits', view.permission.revision + 2, 'acceptEdits', 'acceptEdits', null]);
    const modes = programInput(setup).filter((l) => l.type === 'control_request').map((l) => l.request.mode);
    assert.deepEqual(modes, ['plan', 'acceptEdits']);

    const after = (await waitRun(proc, runId, () => true)).permission;
    assert.deepEqual([after.effective_mode, after.requested_mode, after.switch_in_flight, after.unconfirmed, after.error],
      ['acceptEdits', null, false, false, null]);
    const row = (await query(setup, `SELECT permission_effective,permission_revision FROM runs WHERE id='${runId}'`))[0];
    assert.deepEqual([row.permission_effective, Number(row.permission_revision)], ['acceptEdits', view.permission.revision + 2]);
    const stored = (await query(setup, `SELECT permission_mode FROM sessions WHERE id='${session}'`))[0];
    assert.equal(stored.permission_mode, 'acceptEdits');
  }

  // The program holds its answer to a switch until the test releases it:
  // the switch's caller has its 504 first, then a second switch is
  // accepted and written to the program behind it, and the program answers
  // both in the order it read them. The run ends on the mode the program
  // confirmed last: in its view, its row and its session.
  test('a switch whose caller had its 504 gives way to the next, and the run follows the program', async () => {
    const hold = path.join(setup.log, `switch-hold-${crypto.randomUUID()}`);
    const { session, runId } = await runWith(proc, setup, { hold: true, switch_hold: hold });
    try {
      await switchTwice(session, runId, hold);
    } finally {
      // The run ends however the checks went, so the next test finds its project free.
      await request(proc, 'POST', `/api/runs/${runId}/cancel`);
      await settled(proc, runId);
    }
  });

  test('a codex run is steered through its turn and refuses a permission switch', async () => {
    setup.scenario({ codex: { steer: 'same', hold: true } });
    const created = await post(proc, '/api/sessions', { provider: 'codex' });
    assert.equal(created.status, 201, created.body);
    const session = parsed(created).id;
    const res = await startRun(proc, session, { prompt: 'go', request_id: crypto.randomUUID() });
    assert.equal(res.status, 202, res.body);
    const runId = parsed(res).run_id;
    const view = await waitRun(proc, runId, (run) => run.terminal || run.last_sequence >= 3);
    const switched = await post(proc, `/api/runs/${runId}/permission`, { permission_mode: 'plan', expected_revision: view.permission.revision });
    assert.deepEqual([switched.status, parsed(switched)], [422, { error: { code: 'permission_switch_not_supported' } }]);
    const steered = await post(proc, `/api/runs/${runId}/steer`, { prompt: 'more', request_id: crypto.randomUUID() });
    assert.deepEqual([steered.status, parsed(steered)], [200, { status: 'accepted' }]);
    const run = await settled(proc, runId);
    assert.equal(run.status, 'completed');
  });

  test('the reasoning effort is a guarded session update', async () => {
    const session = await createSession(proc);
    const revision = () => query(setup, `SELECT provider_revision FROM sessions WHERE id='${session}'`).then((r) => Number(r[0].provider_revision));
    const p = await revision();
    const target = `/api/sessions/${session}/reasoning-effort`;
    for (const effort of ['x'.repeat(65), 'a b', 'x.y']) {
      const res = await post(proc, target, { reasoning_effort: effort, expected_revision: p });
      assert.deepEqual([res.status, parsed(res)], [400, { error: { code: 'unsupported_reasoning_effort' } }], effort);
    }
    const stale = await post(proc, target, { reasoning_effort: 'high', expected_revision: p - 1 });
    assert.deepEqual([stale.status, parsed(stale)], [409, { error: { code: 'session_changed' } }]);
    const unknown = await post(proc, `/api/sessions/${crypto.randomUUID()}/reasoning-effort`, { reasoning_effort: 'high', expected_revision: 0 });
    assert.deepEqual([unknown.status, parsed(unknown)], [404, { error: { code: 'session_not_found' } }]);
    const res = await post(proc, target, { reasoning_effort: 'high', expected_revision: p });
    assert.equal(res.status, 200, res.body);
    assert.equal(parsed(res).reasoning_effort, 'high');
    assert.equal(parsed(res).provider_revision, p + 1);
    const long = await post(proc, target, { reasoning_effort: 'y'.repeat(64), expected_revision: p + 1 });
    assert.equal(long.status, 200, long.body);

    const live = await runWith(proc, setup, { hold: true });
    const liveRevision = Number((await query(setup, `SELECT provider_revision FROM sessions WHERE id='${live.session}'`))[0].provider_revision);
    const busy = await post(proc, `/api/sessions/${live.session}/reasoning-effort`, { reasoning_effort: 'low', expected_revision: liveRevision });
    assert.deepEqual([busy.status, parsed(busy)], [409, { error: { code: 'host_not_idle' } }]);
    await request(proc, 'POST', `/api/runs/${live.runId}/cancel`);
    await settled(proc, live.runId);
  });
});
