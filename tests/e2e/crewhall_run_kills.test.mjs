// The daemon killed at a random moment of a run, twenty times, all on one
// data folder: after the restart the run is closed (interrupted, or the end
// it had reached), with exactly one closing event and its stored sequence
// unbroken, and the next round's new session starts its run. The first kill
// comes at once after the run was admitted, before the program can have said
// anything.
//
// The programs seen in the fake's start log are killed before each restart.
// One that was started and recorded by the daemon but killed before it could
// log its start outlives its daemon unseen: the restart cannot confirm its
// clean-up, which holds the whole project (one unsettled run per project in
// the store). The next round's run, of another session, is then refused
// "cleanup_unconfirmed" (never a storage error); once that program is gone a
// restart settles it and the round goes on. A kill while the program was
// being spawned leaves the run pending without a process id: no start-up
// takes that for a clean end, so the user resolves it (here the test marks
// it cleaned while no daemon runs, after killing every program it saw).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';

import { createSession, eventRows, journalData, launch, query, request, seed, sleep, startRun, starts } from './lib/crewhall_runs.mjs';
import { stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { fakeAgentSetup } from './lib/fake_agent.mjs';

const { scratch, launched } = suiteScratch('crewhall-run-kills-');

const CLOSING = new Set(['run_completed', 'run_canceled', 'run_interrupted', 'run_failed']);

//! Kills the groups of `pids` and waits until their leaders are gone.
async function killGroups(pids) {
  for (const pid of pids) {
    try {
      process.kill(-pid, 'SIGKILL');
    } catch {
      // Already gone.
    }
    for (let i = 0; i < 500 && fs.existsSync(`/proc/${pid}`); i += 1) await sleep(10);
  }
}

//! The programs the fake's start log shows.
const loggedPrograms = (setup) => starts(setup).map(({ pid }) => pid);

//! The programs of runs whose clean-up the store holds unsettled.
async function unsettledPrograms(setup) {
  const rows = await query(setup, "SELECT process_ownership_json AS o FROM runs WHERE cleanup_status IN ('pending','cleaning','unknown')");
  return rows.map((r) => JSON.parse(r.o).pid).filter((pid) => Number.isInteger(pid) && pid > 0);
}

//! The unsettled runs that never recorded a process (killed during a spawn).
async function unsettledWithoutProgram(setup) {
  const rows = await query(setup, "SELECT id FROM runs WHERE cleanup_status IN ('pending','cleaning','unknown') AND json_extract(process_ownership_json,'$.pid') IS NULL");
  return rows.map((r) => r.id);
}

test('twenty kills at random moments on one data folder each leave a closed run without a gap', async () => {
  const setup = fakeAgentSetup(scratch);
  setup.scenario({ turn: 'slow', n: 30, interval_ms: 50 });
  const moments = [];
  let held = 0;
  let proc = await launch(setup, launched);
  try {
    for (let round = 0; round < 20; round += 1) {
      const session = await createSession(proc);
      const body = () => ({ prompt: `round ${round}`, request_id: crypto.randomUUID() });
      let res = await startRun(proc, session, body());
      if (res.status === 409 && JSON.parse(res.body).error?.code === 'cleanup_unconfirmed') {
        // An unseen program of an earlier round still holds the project.
        held += 1;
        assert.equal(JSON.parse((await request(proc, 'GET', '/api/status')).body).storage_error, false);
        const unseen = await unsettledPrograms(setup);
        const spawning = await unsettledWithoutProgram(setup);
        assert.ok(unseen.length > 0 || spawning.length > 0, `round ${round}: refused without an unsettled run`);
        await stopDaemon(proc, { checkCode: false });
        await killGroups([...unseen, ...loggedPrograms(setup)]);
        if (spawning.length > 0) {
          await seed(setup, `UPDATE runs SET cleanup_status='cleaned' WHERE id IN (${spawning.map((id) => `'${id}'`).join(',')});`);
        }
        proc = await launch(setup, launched);
        res = await startRun(proc, session, body());
      }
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
      await killGroups(loggedPrograms(setup));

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
    }
  } finally {
    await stopDaemon(proc, { checkCode: false });
    await killGroups([...loggedPrograms(setup), ...(await unsettledPrograms(setup))]);
  }
  console.log(`kill moments ${moments.join(',')} ms; rounds held by an unseen program: ${held}`);
});
