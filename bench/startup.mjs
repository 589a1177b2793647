// Start-up of each daemon: the median (and minimum) time from spawn to its
// ready line, and its resident set a moment after it is ready and idle, over
// `runs` starts each. The baseline from the same run is a program that prints
// its line at once (`/bin/echo`), so the spawn cost of this machine and of
// Node.js is visible next to each figure. Measured, never asserted.
//
//   BACKEND_BIN_DIR=build/bin node bench/startup.mjs [runs=15] [idle_ms=300]
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const runs = Number(process.argv[2] ?? 15);
const idleMs = Number(process.argv[3] ?? 300);
const binDir = process.env.BACKEND_BIN_DIR ?? 'build/bin';
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'startup-bench-'));

const token = () => randomBytes(24).toString('hex');
const programs = [
  { name: 'baseline (/bin/echo)', bin: '/bin/echo', args: ['{}'], bootstrap: () => null },
  { name: 'siteward (no data root)', bin: path.join(binDir, 'siteward'), bootstrap: () => ({ token: token() }) },
  { name: 'toolgate', bin: path.join(binDir, 'toolgate'), bootstrap: () => ({ token: token() }) },
  {
    // A store made by an earlier start, holding nothing.
    name: 'crewhall (empty store)',
    bin: path.join(binDir, 'crewhall'),
    warmUp: true,
    bootstrap: () => ({ token: token(), cwd: '/tmp', user_data_dir: path.join(scratch, 'crewhall-kept') }),
  },
  {
    // The store is created (and synced to disk) on the way to the ready line.
    name: 'crewhall (new store)',
    bin: path.join(binDir, 'crewhall'),
    bootstrap: () => ({ token: token(), cwd: '/tmp', user_data_dir: fs.mkdtempSync(path.join(scratch, 'crewhall-')) }),
  },
];

function rssKib(pid) {
  try {
    const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
    return line ? Number(line.split(/\s+/)[1]) : NaN;
  } catch {
    return NaN;
  }
}

// One start: milliseconds to the first line, and the idle RSS in KiB.
function startOnce({ bin, args = [], bootstrap }) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn(bin, args, { stdio: ['pipe', 'pipe', 'ignore'] });
    const exited = new Promise((done) => child.once('exit', done));
    child.stdin.on('error', () => {});
    let text = '';
    let readyMs;
    child.stdout.on('data', (chunk) => {
      if (readyMs !== undefined) return;
      text += chunk;
      if (!text.includes('\n')) return;
      readyMs = Number(process.hrtime.bigint() - started) / 1e6;
      setTimeout(() => {
        const rss = rssKib(child.pid);
        exited.then(() => resolve({ readyMs, rss }));
        child.stdin.end();
        setTimeout(() => child.kill('SIGKILL'), 5000).unref();
      }, idleMs);
    });
    child.once('exit', (code) => {
      if (readyMs === undefined) reject(new Error(`${bin} exited (${code}) before its ready line`));
    });
    const config = bootstrap();
    if (config) child.stdin.write(JSON.stringify(config) + '\n');
  });
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const results = [];
for (const program of programs) {
  const times = [];
  const rss = [];
  if (program.warmUp) await startOnce(program);
  for (let i = 0; i < runs; i += 1) {
    const one = await startOnce(program);
    times.push(one.readyMs);
    rss.push(one.rss);
  }
  results.push({ program, times, rss });
}
const baseline = median(results[0].times);
for (const { program, times, rss } of results) {
  const m = median(times);
  console.log(`${program.name.padEnd(28)} ready median ${m.toFixed(1)} ms (min ${Math.min(...times).toFixed(1)}, ` +
    `${(m - baseline).toFixed(1)} ms above the baseline)  idle RSS median ${Number.isNaN(median(rss)) ? "-" : (median(rss) / 1024).toFixed(1) + " MiB"}`);
}
fs.rmSync(scratch, { recursive: true, force: true });
