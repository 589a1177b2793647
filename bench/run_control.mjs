// Control of a running run through the real daemon with the fake agent
// program, all in one run of this program:
//   alone:    a run whose program writes `snapshots` assistant snapshots as
//             fast as the pipe takes them: stored events per second (the
//             baseline);
//   steered:  the same flood while this client sends a steer every 20 ms and
//             answers the approval the program raises every 50 ms: stored
//             events per second, and its ratio to the baseline (target at
//             least 0.9);
//   latency:  a run whose program writes a delta every 100 ms and raises an
//             approval every 50 ms until it has read `steers` steers, while
//             this client steers every 20 ms and answers every approval: the
//             median and 99th percentile of the steer round trip (POST to
//             200 "accepted") and of the approval round trip, against the
//             median of GET /api/runs/{id} on the same daemon at the same
//             time (target: both medians within 5 times the GET median).
//   The steered flood's round trips are printed too (`in_flood`), without a
//   target: a steer is acknowledged in the program's own output, so in a
//   flood its answer waits behind every line the program wrote before it.
//
//   BACKEND_BIN_DIR=build/bin node bench/run_control.mjs [snapshots=20000] [steers=250]
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import { setTimeout as sleep } from 'node:timers/promises';

import { startCrewhall } from './lib/crewhall.mjs';

const bin = process.env.BACKEND_BIN_DIR ?? 'build/bin';
const snapshots = Number(process.argv[2] ?? 20000);
const steerCount = Number(process.argv[3] ?? 250);
const token = 'c'.repeat(32);
const daemon = await startCrewhall({ bin, prefix: 'run-control-bench-', token, programs: ['claude', 'codex'] });
const { request, scenarioFile } = daemon;

async function timed(method, target, body) {
  const begin = process.hrtime.bigint();
  const res = await request(method, target, body);
  return { res, ms: Number(process.hrtime.bigint() - begin) / 1e6 };
}

async function newSession() {
  for (let i = 0; i < 400; i += 1) {
    const made = await request('POST', '/api/sessions', { provider: 'claude_code' });
    if (made.status === 201) return JSON.parse(made.body).id;
    await sleep(50);
  }
  throw new Error('no session');
}

async function startRun(session) {
  for (let i = 0; i < 200; i += 1) {
    const started = await request('POST', `/api/sessions/${session}/runs`, { prompt: 'go', request_id: crypto.randomUUID() });
    if (started.status === 202) return JSON.parse(started.body).run_id;
    await sleep(50);
  }
  throw new Error('no run');
}

async function runEnd(runId) {
  for (;;) {
    const run = JSON.parse((await request('GET', `/api/runs/${runId}`)).body);
    if (run.terminal) {
      if (run.status !== 'completed') throw new Error(`run ended ${run.status}: ${JSON.stringify(run.error)}`);
      return run;
    }
    await sleep(20);
  }
}

//! One run of `scenario`; with `control`, steers every 20 ms and answers
//! every approval while it lasts, timing each round trip and the run view's.
async function timedRun(scenario, control) {
  fs.writeFileSync(scenarioFile, JSON.stringify(scenario));
  const session = await newSession();
  const begin = process.hrtime.bigint();
  const runId = await startRun(session);
  const steers = [];
  const approvals = [];
  const reads = [];
  let done = false;
  const ended = runEnd(runId).then((run) => {
    done = true;
    return run;
  });
  const loops = [];
  if (control) {
    loops.push((async () => {
      while (!done) {
        const { res, ms } = await timed('POST', `/api/runs/${runId}/steer`, { prompt: 'more', request_id: crypto.randomUUID() });
        if (res.status === 200) steers.push(ms);
        await sleep(20);
      }
    })());
    loops.push((async () => {
      const answered = new Set();
      while (!done) {
        const { res, ms } = await timed('GET', `/api/runs/${runId}`);
        if (res.status === 200) reads.push(ms);
        const view = JSON.parse(res.body);
        for (const id of Object.keys(view.pending_approvals ?? {})) {
          if (answered.has(id)) continue;
          answered.add(id);
          const answer = await timed('POST', `/api/runs/${runId}/approvals/${id}`, { decision: 'accept' });
          if (answer.res.status === 200) approvals.push(answer.ms);
        }
        await sleep(10);
      }
    })());
  }
  const run = await ended;
  await Promise.all(loops);
  const seconds = Number(process.hrtime.bigint() - begin) / 1e9;
  return { rate: run.last_sequence / seconds, events: run.last_sequence, seconds, steers, approvals, reads };
}

const quantile = (values, q) => {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return +sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))].toFixed(2);
};

//! Medians, 99th percentiles and the medians' ratios to the GET median.
function latencies(run) {
  const getMedian = quantile(run.reads, 0.5);
  const steerMedian = quantile(run.steers, 0.5);
  const approvalMedian = quantile(run.approvals, 0.5);
  return {
    steers: run.steers.length,
    approvals: run.approvals.length,
    steer_ms: { median: steerMedian, p99: quantile(run.steers, 0.99) },
    approval_ms: { median: approvalMedian, p99: quantile(run.approvals, 0.99) },
    get_run_ms: { median: getMedian, p99: quantile(run.reads, 0.99) },
    steer_median_over_get: getMedian ? +(steerMedian / getMedian).toFixed(2) : null,
    approval_median_over_get: getMedian ? +(approvalMedian / getMedian).toFixed(2) : null,
  };
}

const alone = await timedRun({ turn: 'control', snapshots }, false);
const steered = await timedRun({ turn: 'control', snapshots, approval_every_ms: 50 }, true);
const paced = await timedRun({
  turn: 'control', steers: steerCount, approval_every_ms: 50, deltas: true, interval_ms: 100,
}, true);

await daemon.stop();

console.log(JSON.stringify({
  machine: `${os.cpus().length} cpus, ${os.cpus()[0]?.model ?? 'unknown'}, load ${os.loadavg()[0].toFixed(1)}`,
  snapshots,
  alone_events_per_s: +alone.rate.toFixed(1),
  steered_events_per_s: +steered.rate.toFixed(1),
  steered_ratio_to_alone: +(steered.rate / alone.rate).toFixed(3),
  latency: latencies(paced),
  in_flood: latencies(steered),
}, null, 1));
