// The daemon killed at a random moment of a run, twenty times: after the
// restart on the same data folder the run is closed (interrupted, or the end
// it had reached), with exactly one closing event and its stored sequence
// unbroken. The first kill comes at once after the run was admitted, before
// the program can have said anything. Each round has a data folder of its
// own: a kill between the program's start and the record of its process
// leaves a run whose clean-up stays unconfirmed, which holds the project.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';

import { createSession, eventRows, journalData, launch, query, sleep, startRun, starts } from './lib/crewhall_runs.mjs';
import { stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { fakeAgentSetup } from './lib/fake_agent.mjs';

const { scratch, launched } = suiteScratch('crewhall-run-kills-');

const CLOSING = new Set(['run_completed', 'run_canceled', 'run_interrupted', 'run_failed']);

//! Kills what is left of the fake programs' groups and waits until they are gone.
async function killPrograms(setup) {
  for (const { pid } of starts(setup)) {
    try {
      process.kill(-pid, 'SIGKILL');
    } catch {
      // Already gone.
    }
    for (let i = 0; i < 500 && fs.existsSync(`/proc/${pid}`); i += 1) await sleep(10);
  }
}

test('twenty kills at random moments each leave a closed run without a gap', async () => {
  const moments = [];
  for (let round = 0; round < 20; round += 1) {
    const setup = fakeAgentSetup(scratch);
    setup.scenario({ turn: 'slow', n: 30, interval_ms: 50 });
    let proc = await launch(setup, launched);
    try {
      const session = await createSession(proc);
      const res = await startRun(proc, session, { prompt: `round ${round}`, request_id: crypto.randomUUID() });
      if (res.status !== 202) {
        const runs = await query(setup, 'SELECT id,status,cleanup_status,project_id FROM runs');
        assert.fail(`round ${round}: ${res.status} ${res.body}; runs ${JSON.stringify(runs)}; ${proc.stderr.slice(-2000)}`);
      }
      const runId = JSON.parse(res.body).run_id;
      const moment = round === 0 ? 0 : Math.floor(Math.random() * 2000);
      moments.push(moment);
      if (moment > 0) await sleep(moment);
      proc.child.kill('SIGKILL');
      await proc.exited;
      await killPrograms(setup);

      proc = await launch(setup, launched);
      const label = `round ${round}, killed ${moment} ms after the admission`;
      const [run] = await query(setup, `SELECT status,last_seq FROM runs WHERE id='${runId}'`);
      assert.ok(['completed', 'cancelled', 'interrupted', 'failed'].includes(run.status), `${label}: ${JSON.stringify(run)}`);
      const rows = await eventRows(setup, runId);
      assert.deepEqual(rows.map((r) => r.seq), rows.map((_, i) => i + 1), label);
      assert.equal(run.last_seq, rows.length, label);
      assert.equal(rows[0].type, 'run_started', label);
      const closing = rows.filter((r) => CLOSING.has(r.type));
      assert.equal(closing.length, 1, `${label}: ${rows.map((r) => r.type).join(',')}`);
      assert.equal(closing[0].seq, rows.length, label);
      for (const row of rows) journalData(setup, row);
    } finally {
      await stopDaemon(proc, { checkCode: false });
      await killPrograms(setup);
    }
  }
  assert.equal(moments.length, 20);
});
