// POST /api/sessions in its unbound form against the same route refused by
// its model check (HTTP, guard, body reading and the provider checks, no
// store write): medians of `requests` each on one daemon with a fake codex
// on its PATH, and their ratio, as one JSON line.
//
//   BACKEND_BIN_DIR=build/bin node bench/session_create.mjs [requests=200]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const bin = process.env.BACKEND_BIN_DIR ?? 'build/bin';
const fakes = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'fakes');
const requests = Number(process.argv[2] ?? 200);
const token = 'b'.repeat(32);
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'session-create-bench-'));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const pathDir = path.join(scratch, 'bin');
fs.mkdirSync(pathDir);
fs.copyFileSync(path.join(fakes, 'agent_cli', 'codex'), path.join(pathDir, 'codex'));
fs.chmodSync(path.join(pathDir, 'codex'), 0o755);
const env = {
  ...process.env,
  PATH: `${pathDir}:/usr/bin:/bin`,
  FAKE_AGENT_CLI: path.join(fakes, 'fake_agent_cli.mjs'),
  FAKE_AGENT_LOG: scratch,
};
const child = spawn(path.join(bin, 'crewhall'), [], { stdio: ['pipe', 'pipe', 'ignore'], env });
child.stdin.write(JSON.stringify({ token, cwd: '/tmp', user_data_dir: path.join(scratch, 'u') }) + '\n');
const line = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve));
const port = Number(new URL(JSON.parse(line).endpoint).port);

function post(target, body) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const headers = { host: `127.0.0.1:${port}`, authorization: `Bearer ${token}`, 'content-type': 'application/json',
      'content-length': Buffer.byteLength(data) };
    const begin = process.hrtime.bigint();
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: target, headers }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, ms: Number(process.hrtime.bigint() - begin) / 1e6 }));
    });
    req.on('error', reject);
    req.end(data);
  });
}

// Wait for detection: the first creation succeeds once codex is detected.
for (;;) {
  const answer = await post('/api/sessions', { scope: 'unbound', provider: 'codex' });
  if (answer.status === 201) break;
  await new Promise((resolve) => setTimeout(resolve, 50));
}
const create = [];
const refused = [];
for (let i = 0; i < requests; i += 1) {
  const made = await post('/api/sessions', { scope: 'unbound', provider: 'codex' });
  if (made.status !== 201) throw new Error(`creation answered ${made.status}`);
  create.push(made.ms);
  const bad = await post('/api/sessions', { scope: 'unbound', provider: 'codex', model: '-x' });
  if (bad.status !== 400) throw new Error(`refusal answered ${bad.status}`);
  refused.push(bad.ms);
}
child.stdin.end();
await new Promise((resolve) => child.once('exit', resolve));
fs.rmSync(scratch, { recursive: true, force: true });
const c = median(create);
const r = median(refused);
console.log(JSON.stringify({ create_median_ms: +c.toFixed(3), refused_median_ms: +r.toFixed(3), ratio: +(c / r).toFixed(2) }));
