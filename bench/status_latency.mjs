// How promptly the daemon answers while one very long line of a program's
// output is handled, all in one run of this program, through the real
// daemon and the fake agent program:
//   idle:    GET /api/status sent every 10 ms for `idle_s` seconds on the
//            idle daemon: median, 99th percentile and maximum of the round
//            trip (the baseline);
//   loaded:  the same requests, still every 10 ms however long the earlier
//            ones take, while `rounds` runs each handle one stream-json
//            line of `mib` MiB (a claude answer of that size, then a short
//            turn; or a codex command's output in deltas of 4 MiB, then its
//            completion, which carries it whole), from each run's start to
//            its end: the same figures, and the ratio of the 99th percentile
//            to the idle one (target: the loaded 99th percentile under 100 ms).
//
//   BACKEND_BIN_DIR=build-bench/bin node bench/status_latency.mjs [mib=45] [rounds=3] [idle_s=3] [claude|codex]
import crypto from 'node:crypto';
import fs from 'node:fs';
import { performance } from 'node:perf_hooks';
import { setTimeout as sleep } from 'node:timers/promises';

import { startCrewhall } from './lib/crewhall.mjs';
import { figures, sampleWhile } from './lib/sampling.mjs';

const bin = process.env.BACKEND_BIN_DIR ?? 'build/bin';
const mib = Number(process.argv[2] ?? 45);
const rounds = Number(process.argv[3] ?? 3);
const idleSeconds = Number(process.argv[4] ?? 3);
const program = process.argv[5] ?? 'claude';
if (program !== 'claude' && program !== 'codex') throw new Error(`unknown program ${program}: claude or codex`);
const provider = program === 'claude' ? 'claude_code' : 'codex';
const daemon = await startCrewhall({ bin, prefix: 'status-latency-bench-', token: 's'.repeat(32), programs: [program] });
const { request, scenarioFile, newSession } = daemon;

// One GET /api/status; an answer other than 200 fails the bench.
async function askStatus() {
  const res = await request('GET', '/api/status');
  if (res.status !== 200) throw new Error(`status answered ${res.status}: ${res.body}`);
}


async function oneRun() {
  const session = await newSession(provider);
  let started;
  for (let i = 0; i < 200; i += 1) {
    started = await request('POST', `/api/sessions/${session}/runs`, { prompt: 'go', request_id: crypto.randomUUID() });
    if (started.status === 202) break;
    await sleep(50);
  }
  if (started.status !== 202) throw new Error(`no run: ${started.status} ${started.body}`);
  const runId = JSON.parse(started.body).run_id;
  for (;;) {
    const run = JSON.parse((await request('GET', `/api/runs/${runId}`)).body);
    if (run.terminal) {
      if (run.status !== 'completed') throw new Error(`run ended ${run.status}: ${JSON.stringify(run.error)}`);
      return;
    }
    await sleep(20);
  }
}

try {
  // The daemon's first status answer starts its provider detection; it is
  // waited out before the baseline.
  await newSession(provider);
  const idle = figures(await sampleWhile(askStatus, () => sleep(idleSeconds * 1000)));
  const bytes = mib * 1024 * 1024;
  fs.writeFileSync(scenarioFile, JSON.stringify(program === 'claude'
    ? { turn: 'long_line', answer: true, length: bytes }
    : { command_output: 'x'.repeat(bytes), chunk: 4 * 1024 * 1024 }));
  const runMs = [];
  const loaded = figures(await sampleWhile(askStatus, async () => {
    for (let i = 0; i < rounds; i += 1) {
      const begin = performance.now();
      await oneRun();
      runMs.push(Math.round(performance.now() - begin));
    }
  }));
  console.log(JSON.stringify({
    program,
    line_mib: mib,
    rounds,
    run_ms: runMs,
    idle,
    loaded,
    p99_over_idle: +(loaded.p99_ms / idle.p99_ms).toFixed(2),
    target_p99_ms: 100,
    met: loaded.p99_ms < 100,
  }, null, 2));
} finally {
  await daemon.stop();
}
