// Runs through the real daemon with the fake agent program writing at full
// speed, against raw SQLite on the same disk in the same run:
//   snapshots: a run of `events` assistant snapshots with distinct message
//              ids (each appended at once): stored events per second;
//   deltas:    a run of `events` text-delta lines of one message (merged
//              within 50 ms): native delta lines per second that reached the
//              store, and the records they became;
//   busy:      the daemon's CPU time over the wall time of each run (all its
//              threads: the state thread is not told apart here);
//   raw:       bench/run_event_append's raw SQLite path (WAL, synchronous
//              NORMAL, one row per transaction, a journal-sized fsync per
//              transaction) on the same disk.
// One run at a time: without managed workspaces a run holds the daemon's
// project, so concurrent runs need a workspace source (not driven here).
//
//   BACKEND_BIN_DIR=build/bin node bench/run_throughput.mjs [events=5000]
//   (RUN_EVENT_APPEND names the baseline program; build/bench/run_event_append
//   by default)
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = process.env.BACKEND_BIN_DIR ?? 'build/bin';
const fakes = path.join(here, '..', 'tests', 'fakes');
const events = Number(process.argv[2] ?? 5000);
const token = 'r'.repeat(32);
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'run-throughput-bench-'));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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

// ---- the daemon --------------------------------------------------------------------------
const pathDir = path.join(scratch, 'bin');
const work = path.join(scratch, 'work');
const data = path.join(scratch, 'data');
fs.mkdirSync(pathDir);
fs.mkdirSync(work);
for (const name of ['claude', 'codex']) {
  fs.copyFileSync(path.join(fakes, 'agent_cli', name), path.join(pathDir, name));
  fs.chmodSync(path.join(pathDir, name), 0o755);
}
const scenarioFile = path.join(scratch, 'scenario.json');
const env = {
  ...process.env,
  PATH: `${pathDir}:/usr/bin:/bin`,
  FAKE_AGENT_CLI: path.join(fakes, 'fake_agent_cli.mjs'),
  FAKE_AGENT_LOG: scratch,
  FAKE_AGENT_SCENARIO: scenarioFile,
};
const child = spawn(path.join(bin, 'crewhall'), [], { stdio: ['pipe', 'pipe', 'ignore'], env });
child.stdin.write(JSON.stringify({ token, cwd: work, user_data_dir: data }) + '\n');
const line = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve));
const port = Number(new URL(JSON.parse(line).endpoint).port);

function request(method, target, body) {
  return new Promise((resolve, reject) => {
    const text = body === undefined ? undefined : JSON.stringify(body);
    const headers = { host: `127.0.0.1:${port}`, authorization: `Bearer ${token}` };
    if (text !== undefined) headers['content-type'] = 'application/json';
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, agent: false }, (res) => {
      let out = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        out += chunk;
      });
      res.on('end', () => resolve({ status: res.statusCode, body: out }));
    });
    req.on('error', reject);
    req.end(text);
  });
}

function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const ticks = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());
  return (Number(fields[11]) + Number(fields[12])) / ticks;
}

let session;
for (let i = 0; i < 400 && !session; i += 1) {
  const made = await request('POST', '/api/sessions', { provider: 'claude_code' });
  if (made.status === 201) session = JSON.parse(made.body).id;
  else await sleep(50);
}
if (!session) throw new Error('no session');

async function timedRun(scenario) {
  fs.writeFileSync(scenarioFile, JSON.stringify(scenario));
  const cpuBefore = cpuSeconds(child.pid);
  const begin = process.hrtime.bigint();
  let started;
  for (let i = 0; i < 200; i += 1) {
    started = await request('POST', `/api/sessions/${session}/runs`, { prompt: 'go', request_id: crypto.randomUUID() });
    if (started.status === 202) break;
    await sleep(50);
  }
  if (started.status !== 202) throw new Error(`run start answered ${started.status} ${started.body}`);
  const runId = JSON.parse(started.body).run_id;
  let run;
  for (;;) {
    run = JSON.parse((await request('GET', `/api/runs/${runId}`)).body);
    if (run.terminal) break;
    await sleep(20);
  }
  const seconds = Number(process.hrtime.bigint() - begin) / 1e9;
  if (run.status !== 'completed') throw new Error(`run ended ${run.status}`);
  return { rows: run.last_sequence, seconds, busy: (cpuSeconds(child.pid) - cpuBefore) / seconds };
}

const snapshotLines = [];
for (let i = 0; i < events; i += 1) {
  snapshotLines.push({ type: 'assistant', message: { id: `m${i}`, content: [{ type: 'text', text: 'x'.repeat(200) }] } });
}
snapshotLines.push({ type: 'result', subtype: 'success', is_error: false, result: 'done' });
const snapshots = await timedRun({ turn: 'lines', lines: snapshotLines });
const deltas = await timedRun({ turn: 'flood', n: events * 10 });
const raw = await rawRate();

child.stdin.end();
await new Promise((resolve) => child.once('exit', resolve));
fs.rmSync(scratch, { recursive: true, force: true });

const snapshotRate = snapshots.rows / snapshots.seconds;
console.log(JSON.stringify({
  machine: `${os.cpus().length} cpus, ${os.cpus()[0]?.model ?? 'unknown'}`,
  runs: 1,
  stored_events_per_s: +snapshotRate.toFixed(1),
  delta_lines_per_s: +((events * 10) / deltas.seconds).toFixed(1),
  delta_records: deltas.rows,
  daemon_busy_share_snapshots: +snapshots.busy.toFixed(3),
  daemon_busy_share_deltas: +deltas.busy.toFixed(3),
  raw_rows_per_s: +raw.toFixed(1),
  ratio_to_raw: +(snapshotRate / raw).toFixed(3),
}));
