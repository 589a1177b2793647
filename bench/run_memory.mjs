// A program that talks a lot, through the real daemon: the fake agent
// program floods text deltas with assistant snapshots among them while the
// bench samples the daemon's resident memory every 20 ms and reads the run
// view (GET /api/runs/{id}) every 50 ms. Each figure has its baseline from
// the same daemon in the same run:
//   memory:  resident memory at its peak during the flood and once the run
//            has ended and the daemon is idle again, each over the idle
//            daemon before the flood (after a small warm-up run, so the
//            first run's one-off allocations are not counted as growth); the
//            memory kept is also given for anonymous pages alone (the heap,
//            without the program's and libraries' file pages);
//   run view: the view's latency during the flood (median, 95th percentile,
//            worst) against the same view of the same run once the daemon
//            is idle, and the ratio.
// With `runs` above 1 the flood runs that often, one after the other, and
// the memory kept after each is printed (what a run leaves behind adds up).
//
//   BACKEND_BIN_DIR=build-rel/bin node bench/run_memory.mjs [deltas=200000] [snapshots=2000] [runs=1]
//
// Run it on the shipped build (plain RelWithDebInfo, -O2), not the test build.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';

import { startCrewhall } from './lib/crewhall.mjs';

const deltas = Number(process.argv[2] ?? 200000);
const snapshots = Number(process.argv[3] ?? 2000);
const runs = Number(process.argv[4] ?? 1);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const daemon = await startCrewhall({
  bin: process.env.BACKEND_BIN_DIR ?? 'build-rel/bin',
  prefix: 'run-memory-bench-',
  token: 'm'.repeat(32),
  programs: ['claude'],
});
const { child, scenarioFile, request, newSession } = daemon;

function residentKiB(field = 'VmRSS') {
  const status = fs.readFileSync(`/proc/${child.pid}/status`, 'utf8');
  return Number(new RegExp(`${field}:\\s+(\\d+)`).exec(status)[1]);
}

//! Resident memory once it has stopped moving: the median of ten samples
//! 100 ms apart, after the daemon's own housekeeping of a finished run.
async function idleKiB(field = 'VmRSS') {
  await sleep(1000);
  const samples = [];
  for (let i = 0; i < 10; i += 1) {
    samples.push(residentKiB(field));
    await sleep(100);
  }
  samples.sort((a, b) => a - b);
  return samples[5];
}

async function timedView(runId) {
  const begin = process.hrtime.bigint();
  const answer = await request('GET', `/api/runs/${runId}`);
  const ms = Number(process.hrtime.bigint() - begin) / 1e6;
  if (answer.status !== 200) throw new Error(`run view answered ${answer.status} ${answer.body}`);
  return { ms, run: JSON.parse(answer.body) };
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

//! One flood run: peak resident memory, the run view's latencies, the run.
async function floodRun(n, count) {
  fs.writeFileSync(scenarioFile, JSON.stringify({ turn: 'flood', n, snapshots: count }));
  const session = await newSession();
  let peak = residentKiB();
  const sampler = setInterval(() => {
    peak = Math.max(peak, residentKiB());
  }, 20);
  try {
    const started = await request('POST', `/api/sessions/${session}/runs`, { prompt: 'go', request_id: crypto.randomUUID() });
    if (started.status !== 202) throw new Error(`run start answered ${started.status} ${started.body}`);
    const runId = JSON.parse(started.body).run_id;
    const latencies = [];
    for (;;) {
      const { ms, run } = await timedView(runId);
      latencies.push(ms);
      if (run.terminal) {
        if (run.status !== 'completed') throw new Error(`run ended ${run.status}: ${JSON.stringify(run.error)}`);
        return { peak, latencies, runId, run };
      }
      await sleep(50);
    }
  } finally {
    clearInterval(sampler);
  }
}

// Warm-up: a small flood, so the figures below are growth, not first use.
await floodRun(Math.max(1, Math.floor(deltas / 100)), Math.max(1, Math.floor(snapshots / 100)));
const idle = await idleKiB();
const idleAnon = await idleKiB('RssAnon');

const floods = [];
let lastRun;
for (let i = 0; i < runs; i += 1) {
  const begin = process.hrtime.bigint();
  const { peak, latencies, runId, run } = await floodRun(deltas, snapshots);
  const seconds = Number(process.hrtime.bigint() - begin) / 1e9;
  const kept = await idleKiB();
  const keptAnon = await idleKiB('RssAnon');
  latencies.sort((a, b) => a - b);
  const load = os.loadavg().map((value) => +value.toFixed(1));
  floods.push({ seconds, peak, kept, keptAnon, latencies, events: run.last_sequence, load });
  lastRun = runId;
}

// The baseline of the view: the same run read by the idle daemon.
const idleViews = [];
for (let i = 0; i < 200; i += 1) idleViews.push((await timedView(lastRun)).ms);
idleViews.sort((a, b) => a - b);

await daemon.stop();

const mib = (kib) => +(kib / 1024).toFixed(1);
const ms = (value) => +value.toFixed(2);
const idleP95 = quantile(idleViews, 0.95);
console.log(JSON.stringify({
  machine: `${os.cpus().length} cpus, ${os.cpus()[0]?.model ?? 'unknown'}`,
  deltas,
  snapshots,
  idle_resident_mib: mib(idle),
  run_view_idle_ms: { p50: ms(quantile(idleViews, 0.5)), p95: ms(idleP95), max: ms(idleViews.at(-1)) },
  floods: floods.map((f) => ({
    seconds: +f.seconds.toFixed(1),
    recorded_events: f.events,
    peak_over_idle_mib: mib(f.peak - idle),
    kept_over_idle_mib: mib(f.kept - idle),
    kept_anonymous_over_idle_mib: mib(f.keptAnon - idleAnon),
    run_view_ms: {
      reads: f.latencies.length,
      p50: ms(quantile(f.latencies, 0.5)),
      p95: ms(quantile(f.latencies, 0.95)),
      max: ms(f.latencies.at(-1)),
    },
    run_view_p95_ratio_to_idle: +(quantile(f.latencies, 0.95) / idleP95).toFixed(2),
    load_average: f.load,
  })),
  // The machine's load beside the figures: on a shared machine they move with it.
  load_average_at_end: os.loadavg().map((value) => +value.toFixed(1)),
}, null, 1));
