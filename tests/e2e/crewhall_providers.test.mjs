// Black-box tests of the agent daemon's start-up provider detection, with
// the fake agent programs of tests/fakes on its PATH: the detection log
// lines, that the ready line never waits for a probe, what a probed program
// receives (arguments, folder, scrubbed environment), and that a probe's
// whole process group is gone once its line is written.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { launchDaemon, suiteScratch } from './lib/daemon.mjs';
import { fakeAgentSetup } from './lib/fake_agent.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'crewhall');
const SLOW = process.env.BACKEND_SLOW_TESTS === '1';

const { scratch, launched } = suiteScratch('crewhall-providers-');
// A folder with copies of the named fake programs, a scenario and a run log.
// The daemon's own secrets and an outer agent's markers are in the
// environment too: the programs it starts must not see them.
function fakeSetup(names, scenario = {}) {
  const setup = fakeAgentSetup(scratch, names, scenario);
  setup.env = {
    ...setup.env,
    CREWLINK_TOKEN: 'crewlink-secret',
    AGENT_HOST_TOKEN: 'host-secret',
    SITEWARD_HOST_TOKEN: 'siteward-secret',
    CLAUDECODE: '1',
    CLAUDE_CODE_SESSION_ID: 'outer-session',
  };
  return setup;
}

// The runs a fake logged, as {argv, cwd, env} records.
function runsOf(setup, name) {
  return fs
    .readdirSync(setup.log)
    .filter((file) => file.startsWith(`${name}.`))
    .flatMap((file) => fs.readFileSync(path.join(setup.log, file), 'utf8').trim().split('\n'))
    .map((line) => JSON.parse(line));
}

async function startDaemon(setup, fields = {}) {
  const proc = launchDaemon(BIN, { env: setup.env, launched });
  const started = Date.now();
  const config = {
    token: crypto.randomBytes(24).toString('hex'),
    cwd: setup.cwd,
    user_data_dir: path.join(setup.root, 'data'),
    ...fields,
  };
  proc.child.stdin.write(JSON.stringify(config) + '\n');
  const line = await proc.firstLine;
  assert.match(line, /"type":"ready"/, `stderr: ${proc.stderr}`);
  proc.readyAfterMs = Date.now() - started;
  proc.token = config.token;
  proc.port = Number(new URL(JSON.parse(line).endpoint).port);
  return proc;
}

// POST /api/providers/detect; resolves with the status, or with the error of
// a request the daemon dropped.
function requestDetection(proc) {
  return new Promise((resolve) => {
    const headers = { host: `127.0.0.1:${proc.port}`, authorization: `Bearer ${proc.token}`, 'content-length': 0 };
    const req = http.request({ host: '127.0.0.1', port: proc.port, method: 'POST', path: '/api/providers/detect', headers, agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', (error) => resolve(error));
    req.end();
  });
}

// Resolves once the fakes `names` have logged `count` starts each and
// `marker` is on `count` live processes per name.
async function probesRunning(setup, proc, names, count, marker) {
  // A generous bound: a probe's first line took 10 s on two busy cores. The
  // slow probes below run far longer than it.
  const deadline = Date.now() + 60000;
  // Counted by their log files: a file being written may not parse yet.
  const starts = (name) => fs.readdirSync(setup.log).filter((file) => /^[a-z]+\.[0-9]+\.json$/.test(file) && file.startsWith(`${name}.`)).length;
  const started = () => names.every((name) => starts(name) >= count);
  while (!started() || processesWith(marker).length < names.length) {
    if (Date.now() > deadline) throw new Error(`probes did not start: ${proc.stderr}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Resolves with the detection lines once `n` of them are on standard error.
async function detectionLines(proc, n, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const lines = proc.stderr.split('\n').filter((l) => l.startsWith('provider_detect '));
    if (lines.length >= n) return lines;
    if (Date.now() > deadline) throw new Error(`only ${lines.length} detection lines: ${proc.stderr}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

async function stop(proc) {
  proc.child.stdin.end();
  const { code } = await proc.exited;
  assert.equal(code, 0, proc.stderr);
}

// Live processes whose command line holds `marker`.
function processesWith(marker) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(entry)) continue;
    try {
      const cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8');
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
      if (cmdline.includes(marker) && state !== 'Z') found.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

describe('start-up provider detection', () => {
  test('logs one line per enabled provider; the probes get --version, the folder and a scrubbed environment', async () => {
    const setup = fakeSetup(['codex', 'claude']);
    const proc = await startDaemon(setup);
    const lines = await detectionLines(proc, 2);
    const codex = fs.realpathSync(path.join(setup.bin, 'codex'));
    const claude = fs.realpathSync(path.join(setup.bin, 'claude'));
    const byProvider = Object.fromEntries(lines.map((l) => [/provider=(\S+)/.exec(l)[1], l]));
    assert.match(
      byProvider.codex,
      new RegExp(`^provider_detect provider=codex path=${setup.bin}/codex canonical=${codex} elapsed_ms=[0-9]+ status=ok version=0\\.162\\.0$`),
    );
    assert.match(
      byProvider.claude_code,
      new RegExp(`^provider_detect provider=claude_code path=${setup.bin}/claude canonical=${claude} elapsed_ms=[0-9]+ status=ok version=2\\.1\\.319$`),
    );
    for (const name of ['codex', 'claude']) {
      const runs = runsOf(setup, name);
      assert.equal(runs.length, 1, name);
      assert.deepEqual(runs[0].argv, ['--version']);
      assert.equal(runs[0].cwd, setup.cwd);
      for (const token of ['CREWLINK_TOKEN', 'AGENT_HOST_TOKEN', 'SITEWARD_HOST_TOKEN']) {
        assert.equal(runs[0].env[token], undefined, `${name} saw ${token}`);
      }
    }
    // Only the Claude child loses the variables of a nesting Claude host.
    assert.equal(runsOf(setup, 'claude')[0].env.CLAUDECODE, undefined);
    assert.equal(runsOf(setup, 'claude')[0].env.CLAUDE_CODE_SESSION_ID, undefined);
    assert.equal(runsOf(setup, 'codex')[0].env.CLAUDECODE, '1');
    await stop(proc);
  });

  test('the ready line does not wait for a slow probe', async () => {
    // The codex probe is held until the gate file exists (the fake gives up
    // after 60 s): the ready line must come while it is still held.
    const gate = path.join(scratch, `gate-${crypto.randomBytes(4).toString('hex')}`);
    const setup = fakeSetup(['codex', 'claude'], { codex: { wait_for: gate } });
    const proc = await startDaemon(setup);
    assert.ok(proc.readyAfterMs < 30000, `ready after ${proc.readyAfterMs} ms`);
    assert.ok(!proc.stderr.includes('provider=codex'), proc.stderr);
    fs.writeFileSync(gate, '');
    const lines = await detectionLines(proc, 2);
    const codex = lines.find((l) => l.includes('provider=codex'));
    assert.match(codex, / status=ok /);
    await stop(proc);
  });

  test('failures are one line each', async () => {
    const setup = fakeSetup(['codex'], { codex: { version: 'boom', exit: 2 } });
    const proc = await startDaemon(setup);
    const lines = await detectionLines(proc, 2);
    const codex = lines.find((l) => l.includes('provider=codex'));
    assert.match(codex, / status=error error=metadata_command_failed: detect native_code=2 native_message=boom ?$/);
    assert.ok(
      lines.includes('provider_detect provider=claude_code path=- canonical=- elapsed_ms=0 status=error error=not_installed'),
      lines.join('\n'),
    );
    await stop(proc);
  });

  test('a version line of exactly 1 MiB is read with its line feed; one byte more is too large', async () => {
    // Trailing blanks pad each version line; the fake adds the line feed.
    const padded = (text, bytes) => text + ' '.repeat(bytes - text.length);
    const setup = fakeSetup(['codex', 'claude'], {
      codex: { version: padded('codex-cli 0.162.0', 1048576) },
      claude: { version: padded('2.1.319 (Claude Code)', 1048577) },
    });
    const proc = await startDaemon(setup);
    const lines = await detectionLines(proc, 2);
    assert.match(lines.find((l) => l.includes('provider=codex')), / status=ok version=0\.162\.0$/);
    assert.match(lines.find((l) => l.includes('provider=claude_code')), / status=error error=metadata_too_large: detect/);
    await stop(proc);
  });

  test('a relative configured path is refused before anything starts', async () => {
    const setup = fakeSetup(['codex', 'claude']);
    const proc = await startDaemon(setup, { providers: { codex: 'rel/codex' } });
    const lines = await detectionLines(proc, 2);
    const codex = lines.find((l) => l.includes('provider=codex'));
    assert.match(codex, /^provider_detect provider=codex path=rel\/codex canonical=- elapsed_ms=[0-9]+ status=error error=absolute_paths_required: prepare$/);
    assert.equal(runsOf(setup, 'codex').length, 0);
    await stop(proc);
  });

  test("a probe's grandchild is gone once its line is written", async () => {
    const marker = `crewhall-e2e-grandchild-${process.pid}-${Date.now()}`;
    const setup = fakeSetup(['codex'], { codex: { grandchild: marker } });
    const proc = await startDaemon(setup);
    await detectionLines(proc, 2);
    const deadline = Date.now() + 1000;
    let left = processesWith(marker);
    while (left.length > 0 && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      left = processesWith(marker);
    }
    assert.deepEqual(left, []);
    await stop(proc);
  });

  test('a stop while the probes run ends the daemon cleanly and takes the probes with it', async () => {
    // A few rounds: a stop that races the probes' clean-up did not fail every time.
    for (let round = 0; round < 3; round += 1) {
      const marker = `crewhall-e2e-stopped-probe-${process.pid}-${Date.now()}-${round}`;
      const slow = { delay_ms: 90000, grandchild: marker };
      const setup = fakeSetup(['codex', 'claude'], { codex: slow, claude: slow });
      const proc = await startDaemon(setup);
      await probesRunning(setup, proc, ['codex', 'claude'], 1, marker);
      const stopAt = Date.now();
      proc.child.stdin.end();
      const exit = await proc.exited;
      assert.deepEqual(exit, { code: 0, signal: null }, `round ${round}: ${proc.stderr}`);
      assert.ok(Date.now() - stopAt < 10000, `round ${round}: the stop waited for the slow probes`);
      assert.deepEqual(processesWith(marker), [], `round ${round}: a probe outlived the daemon`);
    }
  });

  test('a stop during an asked-for detection ends it too', async () => {
    const marker = `crewhall-e2e-stopped-redetect-${process.pid}-${Date.now()}`;
    const setup = fakeSetup(['codex', 'claude']);
    const proc = await startDaemon(setup);
    await detectionLines(proc, 2);
    const slow = { delay_ms: 90000, grandchild: marker };
    setup.scenario({ codex: slow, claude: slow });
    const answer = requestDetection(proc);
    await probesRunning(setup, proc, ['codex', 'claude'], 2, marker);
    const stopAt = Date.now();
    proc.child.stdin.end();
    const exit = await proc.exited;
    assert.deepEqual(exit, { code: 0, signal: null }, proc.stderr);
    assert.ok(Date.now() - stopAt < 10000, `the stop waited for the slow probes: ${proc.stderr}`);
    assert.deepEqual(processesWith(marker), [], 'a probe outlived the daemon');
    // The request was answered before the server went, not cut off.
    assert.equal(await answer, 200);
  });

  test('slow: a probe past 30 s gives detect_timeout', { skip: !SLOW && 'set BACKEND_SLOW_TESTS=1' }, async () => {
    const setup = fakeSetup(['codex'], { codex: { delay_ms: 40000 } });
    const proc = await startDaemon(setup);
    const lines = await detectionLines(proc, 2, 45000);
    const codex = lines.find((l) => l.includes('provider=codex'));
    assert.match(codex, / status=error error=detect_timeout: detect$/);
    assert.ok(Number(/elapsed_ms=([0-9]+)/.exec(codex)[1]) >= 30000);
    await stop(proc);
  });
});
