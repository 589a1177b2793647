// Black-box tests of the ways out of a held-up session: Main's workspace
// gates (what a held gate keeps out, the release by exact text), the
// clean-up resolution routes (their bodies; a program that outlived a killed
// daemon, resolved only by force), the continuation of a codex run whose
// interruption the program confirmed (two requests at once, the stored turn,
// the resumed thread and the prompt it was given), and the stop of a daemon
// with two runs in progress.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { startFakeCatalog } from '../fakes/fake_catalog.mjs';
import {
  createSession, eventRows, journalData, launch, parsed, postJson as post, query, request, startRun, waitRun,
} from './lib/crewhall_runs.mjs';
import { stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { fakeAgentSetup } from './lib/fake_agent.mjs';
import { ended, running, until } from './lib/wait.mjs';

const { scratch, launched } = suiteScratch('crewhall-continue-');

const PROMPT = '继续上一次未完成的任务。';

//! Every JSON line the fake codex read, over all its starts.
function codexInput(setup) {
  const lines = [];
  for (const file of fs.readdirSync(setup.log).filter((f) => f.startsWith('stdin.codex.'))) {
    for (const line of fs.readFileSync(path.join(setup.log, file), 'utf8').split('\n').filter(Boolean)) {
      try {
        lines.push(JSON.parse(line));
      } catch {
        // a line still being written
      }
    }
  }
  return lines;
}

async function codexSession(proc) {
  const created = await post(proc, '/api/sessions', { provider: 'codex' });
  assert.equal(created.status, 201, created.body);
  return parsed(created).id;
}

describe('crewhall continuation, gates and clean-up resolution', () => {
  let setup;
  let proc;
  before(async () => {
    setup = fakeAgentSetup(scratch);
    proc = await launch(setup, launched);
    // The continuation needs codex detected as resumable.
    await until('codex detected', async () => {
      const status = parsed(await request(proc, 'GET', '/api/status'));
      return JSON.stringify(status.providers ?? status).includes('codex');
    });
  });
  after(async () => {
    if (proc) await stopDaemon(proc);
  });

  test('a held gate keeps new sessions and runs out until it is released', async () => {
    const session = await codexSession(proc);
    const gate = crypto.randomUUID();
    const acquired = await post(proc, '/api/workspace-gates/acquire', { gate_id: gate, workspace_ids: ['a'] });
    assert.equal(acquired.status, 200);
    assert.equal(acquired.body, `{"gate_id":"${gate}","acquired":true}`);
    // Without a workspace source the sessions have no workspace: any held
    // gate covers them.
    for (const body of [{ provider: 'codex' }, { provider: 'codex', scope: 'unbound' }]) {
      const refused = await post(proc, '/api/sessions', body);
      assert.deepEqual([refused.status, parsed(refused)], [409, { error: { code: 'workspace_stopping' } }], JSON.stringify(body));
    }
    const start = await startRun(proc, session, { prompt: 'go', request_id: crypto.randomUUID() });
    assert.deepEqual([start.status, parsed(start)], [409, { error: { code: 'workspace_stopping' } }]);
    // Another spelling of the same UUID is another gate: nothing released.
    const braced = await post(proc, '/api/workspace-gates/release', { gate_id: `{${gate}}` });
    assert.deepEqual([braced.status, parsed(braced)], [200, { released: true }]);
    assert.equal((await post(proc, '/api/sessions', { provider: 'codex' })).status, 409);
    const released = await post(proc, '/api/workspace-gates/release', { gate_id: gate });
    assert.equal(released.body, '{"released":true}');
    assert.equal((await post(proc, '/api/sessions', { provider: 'codex' })).status, 201);
    const invalid = await post(proc, '/api/workspace-gates/release', { gate_id: 'x' });
    assert.deepEqual([invalid.status, invalid.body], [409, '{"error":"invalid_gate"}']);
  });

  test('the clean-up routes read an optional body', async () => {
    const bare = await request(proc, 'POST', '/api/workspaces/w/cleanup/resolve');
    assert.deepEqual([bare.status, bare.body], [200, '{"resolved":0,"forced":false}']);
    const forced = await request(proc, 'POST', `/api/sessions/${crypto.randomUUID()}/cleanup/resolve`, { body: '[true]', contentType: 'application/json' });
    assert.deepEqual([forced.status, forced.body], [200, '{"resolved":0,"forced":true}']);
    const refused = await post(proc, '/api/workspaces/w/cleanup/resolve', { force: null });
    assert.equal(refused.status, 422);
    assert.match(refused.body, /^Failed to deserialize/);
  });

  test('a confirmed interruption is continued once, on its turn and thread', async () => {
    // The turn stays open until interrupted, and the program confirms it.
    setup.scenario({ codex: { interrupt: 'interrupted' } });
    const session = await codexSession(proc);
    const started = await startRun(proc, session, { prompt: 'go', request_id: crypto.randomUUID() });
    assert.equal(started.status, 202, started.body);
    const first = parsed(started).run_id;
    await waitRun(proc, first, (run) => run.terminal || run.last_sequence >= 3);
    assert.equal((await request(proc, 'POST', `/api/runs/${first}/cancel`)).status, 200);
    const cancelled = await waitRun(proc, first, (run) => run.terminal && run.control === 'finished');
    assert.equal(cancelled.status, 'cancelled');
    assert.equal(cancelled.cleanup_status, 'cleaned');
    assert.deepEqual(cancelled.continuation, { available: true, reason: 'native_interrupted' });

    // Two at once: one starts, the other finds the session busy.
    const both = await Promise.all([
      request(proc, 'POST', `/api/sessions/${session}/continue`),
      request(proc, 'POST', `/api/sessions/${session}/continue`, { body: '{}', contentType: 'application/json' }),
    ]);
    const statuses = both.map((r) => r.status).sort();
    assert.deepEqual(statuses, [202, 409], both.map((r) => r.body).join(' '));
    const accepted = both.find((r) => r.status === 202);
    const busy = both.find((r) => r.status === 409);
    // The loser finds the winner's live run (host_not_idle); or, when it read
    // the session before the winner's run row and checks the last run after
    // it, a session whose last run is no longer the interrupted one
    // (session_changed); or, when it came after the winner's run had already
    // ended, that run as the last one, which no interruption ended
    // (not_confirmed_interruption).
    assert.ok(['host_not_idle', 'session_changed', 'not_confirmed_interruption'].includes(parsed(busy).error?.code),
      busy.body);
    assert.deepEqual(Object.keys(parsed(busy)), ['error']);
    const second = parsed(accepted).run_id;
    assert.equal(accepted.body, `{"run_id":"${second}","session_id":"${session}","reused":false,"continuation":true}`);

    const rows = await eventRows(setup, second);
    assert.deepEqual(journalData(setup, rows[0]), { type: 'starting', prompt: PROMPT, continuation: true });
    const [run] = await query(setup, `SELECT turn_id FROM runs WHERE id='${second}'`);
    const [original] = await query(setup, `SELECT turn_id FROM runs WHERE id='${first}'`);
    assert.equal(run.turn_id, original.turn_id);
    // The run's first message, its input: the program's answer may already
    // stand beside it, and an index on (run_id, role) would list it first.
    const [message] = await query(setup, `SELECT role FROM messages WHERE run_id='${second}' ORDER BY ordinal LIMIT 1`);
    assert.equal(message.role, 'command');

    // The continuation resumed the thread with the prompt as its input.
    await until('the program got the continuation prompt', () => codexInput(setup).some((line) => line.method === 'turn/start' && JSON.stringify(line.params).includes(PROMPT)));
    assert.ok(codexInput(setup).some((line) => line.method === 'thread/resume' && line.params?.threadId === 'th1'));

    // It too is interrupted and confirmed; the next one runs to its end.
    assert.equal((await request(proc, 'POST', `/api/runs/${second}/cancel`)).status, 200);
    const again = await waitRun(proc, second, (r) => r.terminal && r.control === 'finished');
    assert.deepEqual(again.continuation, { available: true, reason: 'native_interrupted' });
    setup.scenario({ codex: {} });
    const stale = await post(proc, `/api/sessions/${session}/continue`, { expected_revision: -1 });
    assert.deepEqual([stale.status, parsed(stale)], [409, { error: { code: 'session_changed' } }]);
    const third = await post(proc, `/api/sessions/${session}/continue`, { expected_revision: null });
    assert.equal(third.status, 202, third.body);
    const done = await waitRun(proc, parsed(third).run_id);
    assert.equal(done.status, 'completed');
    const view = parsed(await request(proc, 'GET', `/api/sessions/${session}`));
    assert.equal(view.last_run_id, parsed(third).run_id);
    // A completed last run is nothing to continue.
    const nothing = await request(proc, 'POST', `/api/sessions/${session}/continue`);
    assert.deepEqual([nothing.status, parsed(nothing)], [409, { error: { code: 'not_confirmed_interruption' } }]);
  });
  // After the test above, whose wait for the continuation prompt reads the
  // input of every codex program this daemon started.
  test('large outputs before a confirmed interruption do not hide it', async () => {
    // Nine commands with an output of 1 MiB each, then the turn stays open
    // until interrupted: the confirmation follows about 18 MiB of events,
    // more than one page of events holds.
    const MiB = 1 << 20;
    setup.scenario({ codex: { interrupt: 'interrupted', command_output: 'x'.repeat(MiB), chunk: MiB, commands: 9 } });
    const session = await codexSession(proc);
    const started = await startRun(proc, session, { prompt: 'go', request_id: crypto.randomUUID() });
    assert.equal(started.status, 202, started.body);
    const first = parsed(started).run_id;
    // Cancelled once all nine are stored, so that they all lie before the
    // confirmation.
    await until('the nine outputs are stored', async () => {
      const [row] = await query(setup, `SELECT count(*) AS n FROM events WHERE run_id='${first}' AND type='tool_finished'`);
      return Number(row.n) === 9;
    }, 60000);
    assert.equal((await request(proc, 'POST', `/api/runs/${first}/cancel`)).status, 200);
    const cancelled = await waitRun(proc, first, (run) => run.terminal && run.control === 'finished');
    assert.deepEqual([cancelled.status, cancelled.cleanup_status], ['cancelled', 'cleaned']);
    assert.deepEqual(cancelled.continuation, { available: true, reason: 'native_interrupted' });

    setup.scenario({ codex: {} });
    const accepted = await request(proc, 'POST', `/api/sessions/${session}/continue`);
    assert.equal(accepted.status, 202, accepted.body);
    assert.equal((await waitRun(proc, parsed(accepted).run_id)).status, 'completed');
  });
});

//! The recorded program of a run (0 when none).
async function programOf(setup, runId) {
  const [row] = await query(setup, `SELECT process_ownership_json AS o FROM runs WHERE id='${runId}'`);
  return JSON.parse(row.o).pid ?? 0;
}

describe('programs that outlive their daemon', () => {
  test('a killed daemon leaves the session held until a forced resolution', async () => {
    const setup = fakeAgentSetup(scratch);
    setup.scenario({ turn: 'hang' });
    let proc = await launch(setup, launched);
    let program = 0;
    try {
      const session = await createSession(proc);
      const started = await startRun(proc, session, { prompt: 'go', request_id: crypto.randomUUID() });
      assert.equal(started.status, 202, started.body);
      const runId = parsed(started).run_id;
      await waitRun(proc, runId, (run) => run.last_sequence >= 2);
      await until('the program is recorded', async () => (program = await programOf(setup, runId)) > 0);
      proc.child.kill('SIGKILL');
      await proc.exited;
      assert.ok(running(program), 'the program outlived its daemon');

      setup.scenario({ turn: 'happy' });
      proc = await launch(setup, launched);
      const held = await startRun(proc, session, { prompt: 'again', request_id: crypto.randomUUID() });
      assert.deepEqual([held.status, parsed(held)], [409, { error: { code: 'cleanup_unconfirmed' } }]);
      const target = `/api/sessions/${session}/cleanup/resolve`;
      const alive = await request(proc, 'POST', target);
      assert.deepEqual([alive.status, parsed(alive)], [409, { error: { code: 'cleanup_process_alive' } }]);
      const [before] = await query(setup, `SELECT cleanup_status FROM runs WHERE id='${runId}'`);
      assert.notEqual(before.cleanup_status, 'cleaned');
      const forced = await post(proc, target, { force: true });
      assert.deepEqual([forced.status, forced.body], [200, '{"resolved":1,"forced":true}']);
      const [after] = await query(setup, `SELECT cleanup_status FROM runs WHERE id='${runId}'`);
      assert.equal(after.cleanup_status, 'cleaned');
      const admitted = await startRun(proc, session, { prompt: 'again', request_id: crypto.randomUUID() });
      assert.equal(admitted.status, 202, admitted.body);
      assert.equal((await waitRun(proc, parsed(admitted).run_id)).status, 'completed');
      const twice = await post(proc, target, { force: true });
      assert.equal(twice.body, '{"resolved":0,"forced":true}');
    } finally {
      if (program > 0) {
        try {
          process.kill(-program, 'SIGKILL');
        } catch {
          // Already gone.
        }
      }
      await stopDaemon(proc, { checkCode: false });
    }
  });
});

describe('the stop with runs in progress', () => {
  test('closing standard input cancels both runs and leaves no program', async () => {
    const setup = fakeAgentSetup(scratch);
    setup.scenario({ turn: 'hang' });
    const catalog = await startFakeCatalog('catalog-token', { workspaces: [] });
    try {
      const proc = await launch(setup, launched, { workspace_source: catalog.source });
      const runs = [];
      for (let i = 0; i < 2; i += 1) {
        // Unbound sessions have no workspace: with managed workspaces each
        // holds only itself, so both run at once.
        const created = await post(proc, '/api/sessions', { provider: 'claude_code', scope: 'unbound' });
        assert.equal(created.status, 201, created.body);
        const res = await startRun(proc, parsed(created).id, { prompt: `run ${i}`, request_id: crypto.randomUUID() });
        assert.equal(res.status, 202, res.body);
        runs.push(parsed(res).run_id);
      }
      const programs = [];
      for (const runId of runs) {
        await waitRun(proc, runId, (run) => run.last_sequence >= 2);
        let pid = 0;
        await until('the program is recorded', async () => (pid = await programOf(setup, runId)) > 0);
        programs.push(pid);
      }
      const exit = await stopDaemon(proc);
      assert.equal(exit.code, 0);
      await ended(programs);
      for (const runId of runs) {
        const [row] = await query(setup, `SELECT status,cleanup_status FROM runs WHERE id='${runId}'`);
        assert.deepEqual({ ...row }, { status: 'cancelled', cleanup_status: 'cleaned' }, runId);
        const stops = await query(setup, `SELECT count(*) AS n FROM events WHERE run_id='${runId}' AND type='run_stopping'`);
        assert.ok(Number(stops[0].n) <= 1, `${runId}: one stopping record at most`);
      }
    } finally {
      await catalog.close();
    }
  });
});

describe('a continuation across a restart', () => {
  test('a run the stop interrupted is continued by the next daemon', async () => {
    const setup = fakeAgentSetup(scratch);
    setup.scenario({ codex: { interrupt: 'interrupted' } });
    const detected = async (proc) => until('codex detected', async () => {
      const status = parsed(await request(proc, 'GET', '/api/status'));
      return JSON.stringify(status.providers ?? status).includes('codex');
    });
    let proc = await launch(setup, launched);
    await detected(proc);
    const session = await codexSession(proc);
    const started = await startRun(proc, session, { prompt: 'go', request_id: crypto.randomUUID() });
    assert.equal(started.status, 202, started.body);
    const runId = parsed(started).run_id;
    await waitRun(proc, runId, (run) => run.terminal || run.last_sequence >= 3);
    await stopDaemon(proc);

    setup.scenario({ codex: {} });
    proc = await launch(setup, launched);
    try {
      await detected(proc);
      const view = await waitRun(proc, runId);
      assert.equal(view.status, 'cancelled');
      assert.deepEqual(view.continuation, { available: true, reason: 'native_interrupted' });
      const res = await request(proc, 'POST', `/api/sessions/${session}/continue`);
      assert.equal(res.status, 202, res.body);
      assert.equal((await waitRun(proc, parsed(res).run_id)).status, 'completed');
    } finally {
      await stopDaemon(proc);
    }
  });
});
