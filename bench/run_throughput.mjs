// Runs through the real daemon with the fake agent program writing at full
// speed, against raw SQLite on the same disk in the same run, for 1, 8 and 32
// runs at once (each run on its own unbound session; the daemon is given a
// workspace source, so managed workspaces are on and the runs do not
// exclude each other: the source itself is never asked, since no session is
// bound to a workspace):
//   snapshots: every run writes assistant snapshots with distinct message
//              ids (each appended at once): stored events per second, all
//              runs together;
//   deltas:    every run writes text-delta lines of one message (merged
//              within 50 ms): native delta lines per second that reached the
//              store, and the records they became;
//   busy:      CPU time of the daemon's state thread (its main thread, which
//              runs the event loop; the blocking pool's threads are apart)
//              over the wall time of each measurement, beside the whole
//              process's;
//   empty:     the same runs with nothing but the result line: the wall
//              time of starting and ending them, which every measurement
//              above pays as well (printed as seconds and as a share of the
//              snapshot measurement's wall time);
//   raw:       bench/run_event_append's raw SQLite path (WAL, synchronous
//              NORMAL, one row per transaction, a journal-sized fsync per
//              transaction) on the same disk.
// `events` is the total over the runs of one measurement (each run writes
// its share), so every measurement stores about as much.
//
//   BACKEND_BIN_DIR=build/bin node bench/run_throughput.mjs [events=3200] [runs=1,8,32]
//   (RUN_EVENT_APPEND names the baseline program; build/bench/run_event_append
//   by default)
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { startCrewhall } from './lib/crewhall.mjs';

const bin = process.env.BACKEND_BIN_DIR ?? 'build/bin';
const events = Number(process.argv[2] ?? 3200);
const concurrency = (process.argv[3] ?? '1,8,32').split(',').map(Number);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- the daemon --------------------------------------------------------------------------
// A source on a port nothing listens on: it turns managed workspaces on and
// is never asked while no session is bound to a workspace.
const workspaceSource = { kind: 'http', url: 'http://127.0.0.1:9/workspaces', token: 'w'.repeat(32) };
const daemon = await startCrewhall({
  bin,
  prefix: 'run-throughput-bench-',
  token: 'r'.repeat(32),
  programs: ['claude', 'codex'],
  handshake: { workspace_source: workspaceSource },
});
const { child, scratch, scenarioFile, request, newSession } = daemon;

// ---- raw baseline ------------------------------------------------------------------------
// The raw path of bench/run_event_append on a folder of the same disk: one
// row per transaction with a journal-sized fsync per transaction. Only its
// first figures are needed; the program is stopped once they are printed.
async function rawRate() {
  const program = process.env.RUN_EVENT_APPEND ?? path.join(bin, '..', 'bench', 'run_event_append');
  const folder = fs.mkdtempSync(path.join(scratch, 'raw'));
  const raw = spawn(program, [folder], { stdio: ['ignore', 'pipe', 'ignore'] });
  const lines = readline.createInterface({ input: raw.stdout });
  for await (const text of lines) {
    const found = /1\/tx\+fsync (\d+(?:\.\d+)?) rows\/s/.exec(text);
    if (found) {
      raw.kill('SIGTERM');
      return Number(found[1]);
    }
  }
  throw new Error('run_event_append printed no raw figures');
}

const ticks = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());
//! User and system CPU seconds of a process, or of one of its threads.
function cpuSeconds(statFile) {
  const stat = fs.readFileSync(statFile, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticks;
}
const processStat = `/proc/${child.pid}/stat`;
const stateThreadStat = `/proc/${child.pid}/task/${child.pid}/stat`;

const sessions = [];
for (let i = 0; i < Math.max(...concurrency); i += 1) sessions.push(await newSession());

async function oneRun(session) {
  let started;
  for (let i = 0; i < 200; i += 1) {
    started = await request('POST', `/api/sessions/${session}/runs`, { prompt: 'go', request_id: crypto.randomUUID() });
    if (started.status === 202) break;
    await sleep(50);
  }
  if (started.status !== 202) throw new Error(`run start answered ${started.status} ${started.body}`);
  const runId = JSON.parse(started.body).run_id;
  for (;;) {
    const run = JSON.parse((await request('GET', `/api/runs/${runId}`)).body);
    if (run.terminal) {
      if (run.status !== 'completed') throw new Error(`run ended ${run.status}: ${JSON.stringify(run.error)}`);
      return run.last_sequence;
    }
    await sleep(20);
  }
}

//! `runs` runs at once, each of the scenario; rows stored, wall time and the
//! busy shares over it.
async function timedRuns(runs, scenario) {
  fs.writeFileSync(scenarioFile, JSON.stringify(scenario));
  const processBefore = cpuSeconds(processStat);
  const stateBefore = cpuSeconds(stateThreadStat);
  const begin = process.hrtime.bigint();
  const rows = await Promise.all(sessions.slice(0, runs).map(oneRun));
  const seconds = Number(process.hrtime.bigint() - begin) / 1e9;
  return {
    rows: rows.reduce((a, b) => a + b, 0),
    seconds,
    stateBusy: (cpuSeconds(stateThreadStat) - stateBefore) / seconds,
    processBusy: (cpuSeconds(processStat) - processBefore) / seconds,
  };
}

const measured = [];
for (const runs of concurrency) {
  const share = Math.ceil(events / runs);
  const snapshotLines = [];
  for (let i = 0; i < share; i += 1) {
    snapshotLines.push({ type: 'assistant', message: { id: `m${i}`, content: [{ type: 'text', text: 'x'.repeat(200) }] } });
  }
  snapshotLines.push({ type: 'result', subtype: 'success', is_error: false, result: 'done' });
  const snapshots = await timedRuns(runs, { turn: 'lines', lines: snapshotLines });
  const deltas = await timedRuns(runs, { turn: 'flood', n: share * 10 });
  const empty = await timedRuns(runs, { turn: 'lines', lines: [snapshotLines.at(-1)] });
  measured.push({ runs, snapshots, deltas, empty, lines: share * 10 * runs });
}
const raw = await rawRate();

await daemon.stop();

const figures = measured.map(({ runs, snapshots, deltas, empty, lines }) => {
  const rate = snapshots.rows / snapshots.seconds;
  return {
    runs,
    stored_events_per_s: +rate.toFixed(1),
    delta_lines_per_s: +(lines / deltas.seconds).toFixed(1),
    delta_records: deltas.rows,
    state_thread_busy_snapshots: +snapshots.stateBusy.toFixed(3),
    state_thread_busy_deltas: +deltas.stateBusy.toFixed(3),
    process_busy_snapshots: +snapshots.processBusy.toFixed(3),
    process_busy_deltas: +deltas.processBusy.toFixed(3),
    empty_runs_s: +empty.seconds.toFixed(3),
    empty_share_of_snapshots: +(empty.seconds / snapshots.seconds).toFixed(3),
    ratio_to_raw: +(rate / raw).toFixed(3),
  };
});
console.log(JSON.stringify({
  machine: `${os.cpus().length} cpus, ${os.cpus()[0]?.model ?? 'unknown'}`,
  events_per_measurement: events,
  raw_rows_per_s: +raw.toFixed(1),
  figures,
}, null, 1));
