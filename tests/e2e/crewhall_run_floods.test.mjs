// A program that floods its output: text deltas as fast as the pipe takes
// them, with snapshots among them, are all stored, in order, while the
// daemon's resident memory stays within a fixed budget; a line of 100 MiB
// that never ends fails the run without being held. The volumes are kept to
// what a loaded shared machine stores within the suite's time: the drive
// loop appends each record before it reads on, and every append waits for
// its synced write, so 200000 deltas and 2000 snapshots take minutes there.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';

import {
  alive, createSession, eventRows, journalData, launch, residentKiB, startRun, starts, waitRun,
} from './lib/crewhall_runs.mjs';
import { stopDaemon, suiteScratch, withoutQuarantine } from './lib/daemon.mjs';
import { fakeAgentSetup } from './lib/fake_agent.mjs';

const { scratch, launched } = suiteScratch('crewhall-run-floods-');
const fakeSetup = () => fakeAgentSetup(scratch);

describe('a program that floods its output', () => {
  let setup;
  let proc;
  before(async () => {
    setup = fakeSetup();
    // Under AddressSanitizer the flood's volume alone would pass the budget
    // (with a quarantine of 8 MB it still grew 68 MB, redzones included).
    setup.env = withoutQuarantine(setup.env);
    proc = await launch(setup, launched);
  });
  after(async () => {
    if (proc) await stopDaemon(proc);
  });

  //! Runs `scenario` to its end while sampling the daemon's resident memory;
  //! gives the run and the growth over the memory before the run, in KiB.
  async function floodRun(scenario) {
    setup.scenario(scenario);
    const session = await createSession(proc);
    const baseline = residentKiB(proc.child.pid);
    let peak = baseline;
    const sampler = setInterval(() => {
      peak = Math.max(peak, residentKiB(proc.child.pid));
    }, 20);
    try {
      const res = await startRun(proc, session, { prompt: 'hi', request_id: crypto.randomUUID() });
      assert.equal(res.status, 202, res.body);
      const run = await waitRun(proc, JSON.parse(res.body).run_id, (r) => r.terminal, 240000);
      return { run, growth: peak - baseline };
    } finally {
      clearInterval(sampler);
    }
  }

  test('20000 deltas and 200 snapshots are stored whole and in order within a fixed memory budget', async () => {
    const { run, growth } = await floodRun({ turn: 'flood', n: 20000, snapshots: 200 });
    assert.equal(run.status, 'completed', JSON.stringify(run.error));
    const data = (await eventRows(setup, run.id)).map((row) => journalData(setup, row))
      .filter((d) => d.type === 'adapter').map((d) => d.event.data);
    const text = data.filter((d) => d.type === 'text_delta').map((d) => d.text).join('');
    assert.equal(text.length, 60 * 20000);
    assert.match(text, /^x+$/);
    const snapshots = data.filter((d) => d.type === 'message_snapshot').map((d) => d.native_message_id);
    assert.deepEqual(snapshots, Array.from({ length: 200 }, (_, i) => `s${i}`));
    assert.ok(growth < 64 * 1024, `resident memory grew by ${growth} KiB`);
  });

  test('a line of 100 MiB without its end fails the run with frame_too_large, memory bounded', async () => {
    const { run, growth } = await floodRun({ turn: 'long_line', length: 104857600, newline: false });
    assert.equal(run.status, 'failed');
    assert.deepEqual([run.error.code, run.error.phase], ['frame_too_large', 'stdout']);
    assert.ok(growth < 64 * 1024, `resident memory grew by ${growth} KiB`);
    for (const { pid } of starts(setup)) assert.equal(alive(pid), false);
  });
});
