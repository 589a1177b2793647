// The README's run command as a user meets it: scripts/run builds (nothing to
// do in a built folder), starts every daemon, prints one ready line each, and
// on Ctrl-C stops them all and exits.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { ended, running, until } from './lib/wait.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const runScript = path.resolve(here, '..', '..', 'scripts', 'run');
const buildDir = path.dirname(process.env.BACKEND_BIN_DIR);
const daemons = ['toolgate', 'crewhall', 'siteward'];

// The pids of a process's children, as the kernel lists them.
function childrenOf(pid) {
  const found = [];
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    const text = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
    if (text) found.push(...text.split(/\s+/).map(Number));
  }
  return found;
}

function commandOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0];
  } catch {
    return '';
  }
}

test('scripts/run prints three ready lines and Ctrl-C stops every daemon', async (t) => {
  // Its own process group, so that Ctrl-C can be sent to the group as a terminal does.
  const run = spawn('bash', [runScript], {
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, BUILD_DIR: buildDir, JOBS: '2' },
  });
  let stdout = '';
  let stderr = '';
  run.stdout.on('data', (chunk) => { stdout += chunk; });
  run.stderr.on('data', (chunk) => { stderr += chunk; });
  t.after(() => {
    if (run.exitCode === null && run.signalCode === null) process.kill(-run.pid, 'SIGKILL');
  });

  const readyLines = () => {
    const lines = stdout.split('\n').filter((line) => /^(toolgate|crewhall|siteward): \{/.test(line));
    return lines.length === daemons.length ? lines : null;
  };
  let lines;
  try {
    lines = await until('three ready lines', () => readyLines() || (run.exitCode !== null && 'exited'), 300_000);
  } finally {
    if (!Array.isArray(lines)) t.diagnostic(`stdout:\n${stdout}\nstderr:\n${stderr}`);
  }
  assert.ok(Array.isArray(lines), `scripts/run ended before its ready lines (exit ${run.exitCode})`);
  assert.deepEqual(lines.map((line) => line.slice(0, line.indexOf(':'))), daemons);
  for (const line of lines) {
    const ready = JSON.parse(line.slice(line.indexOf(':') + 2));
    assert.equal(ready.type, 'ready', line);
    assert.match(ready.endpoint, /^http:\/\/127\.0\.0\.1:\d+/, line);
  }
  await until('the running line', () => stdout.includes('Running; press Ctrl-C to stop.'), 60_000);

  const started = childrenOf(run.pid).filter((pid) => daemons.some((name) => commandOf(pid).endsWith(`/bin/${name}`)));
  assert.equal(started.length, daemons.length, `daemon children: ${started.map(commandOf).join(', ')}`);

  process.kill(-run.pid, 'SIGINT');
  try {
    await until('scripts/run to end after Ctrl-C', () => run.exitCode !== null || run.signalCode !== null, 120_000);
  } catch (error) {
    // Which daemon is still there, and what each said on its way out.
    const left = started.filter(running).map(commandOf);
    t.diagnostic(`still running: ${left.join(', ') || 'no daemon'}\nstdout:\n${stdout}\nstderr:\n${stderr}`);
    throw error;
  }
  assert.deepEqual({ code: run.exitCode, signal: run.signalCode }, { code: 0, signal: null });
  await ended(started, 30_000);
});
