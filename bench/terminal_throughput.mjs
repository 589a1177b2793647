// Load program for siteward's terminal output path: a shell that reads one
// line and then writes a file of printable ASCII without line feeds (so the
// terminal's output processing keeps the count) as fast as it can, followed
// live over the WebSocket stream from cursor 0 until the exit frame. The
// baseline is `cat` of the same file into the slave of a raw pseudo-terminal
// with the default line settings, read by a plain loop of 4,096-byte reads on
// the master (Python's pty module, so the loop is nothing but reads).
// Prints delivered bytes, bytes lost to truncation, elapsed time, MiB/s of
// both and their ratio, the reader's appends per second (estimated as total
// bytes / 4,096 per elapsed second: an upper bound on reads of full chunks)
// and the daemon's peak resident memory (VmHWM).
//
//   BACKEND_BIN_DIR=build/bin node bench/terminal_throughput.mjs [MiB=256]
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tests', 'e2e', 'package.json'));
const WebSocket = require('ws');

const mib = Number(process.argv[2] ?? 256);
const size = mib * 1024 * 1024;
const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'bench-terminal-')));
const data = path.join(scratch, 'data.txt');
const token = randomBytes(30).toString('base64url');

// 1 MiB of printable ASCII, repeated.
const block = Buffer.alloc(1024 * 1024);
for (let i = 0; i < block.length; i += 1) block[i] = 0x21 + (i % 94);
const out = fs.openSync(data, 'w');
for (let written = 0; written < size; written += block.length) fs.writeSync(out, block);
fs.closeSync(out);

function baseline() {
  const script = `
import os, pty, sys, time, tty
pid, master = pty.fork()
if pid == 0:
    os.execvp("cat", ["cat", sys.argv[1]])
start = time.monotonic()
total = 0
while True:
    try:
        chunk = os.read(master, 4096)
    except OSError:
        break
    if not chunk:
        break
    total += len(chunk)
os.waitpid(pid, 0)
print(total, time.monotonic() - start)
`;
  const [total, seconds] = execFileSync('python3', ['-c', script, data]).toString().trim().split(' ').map(Number);
  return { total, seconds };
}

function request(port, method, route, body) {
  return new Promise((resolve, reject) => {
    const text = body === undefined ? undefined : JSON.stringify(body);
    const headers = { authorization: `Bearer ${token}`, host: `127.0.0.1:${port}` };
    if (text !== undefined) Object.assign(headers, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
    const req = http.request({ host: '127.0.0.1', port, method, path: route, headers }, (res) => {
      let answer = '';
      res.on('data', (c) => { answer += c; });
      res.on('end', () => resolve({ status: res.statusCode, text: answer }));
    });
    req.on('error', reject);
    if (text !== undefined) req.write(text);
    req.end();
  });
}

function peakResident(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/VmHWM:\s+(\d+)/)[1]) * 1024;
}

async function terminalPath() {
  const root = path.join(scratch, 'p1');
  fs.mkdirSync(root);
  const shell = path.join(scratch, 'shell.sh');
  fs.writeFileSync(shell, `#!/bin/sh\nstty -echo\nread line\nexec cat ${data}\n`, { mode: 0o755 });
  const daemon = spawn(path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward'), [], {
    stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, SHELL: shell },
  });
  daemon.stdin.write(JSON.stringify({ token, projects: [{ projectId: 'p1', name: 'P1', root }] }) + '\n');
  const line = await new Promise((resolve) => readline.createInterface({ input: daemon.stdout }).once('line', resolve));
  const port = Number(new URL(JSON.parse(line).endpoint).port);
  await request(port, 'POST', '/api/v1/workspaces', { projectId: 'p1' });
  const created = JSON.parse((await request(port, 'POST', '/api/v1/workspaces/p1/terminals', { requestId: 'bench', rows: 24, cols: 80 })).text);
  const ws = new WebSocket(`ws://127.0.0.1:${port}/api/v1/streams/terminals/${created.terminalId}?cursor=0`,
    { headers: { authorization: `Bearer ${token}`, host: `127.0.0.1:${port}` } });
  let delivered = 0;
  let lost = 0;
  let cursor = 0;
  let start = 0;
  let peak = 0;
  const sampler = setInterval(() => { peak = Math.max(peak, peakResident(daemon.pid)); }, 100);
  const seconds = await new Promise((resolve) => {
    ws.on('message', (frame, binary) => {
      if (binary) {
        delivered += frame.length;
        cursor += frame.length;
        return;
      }
      const message = JSON.parse(frame.toString());
      if (message.type === 'ready') {
        start = process.hrtime.bigint();
        ws.send(JSON.stringify({ type: 'input', data: 'go\n' }));
      } else if (message.type === 'truncated') {
        lost += message.cursor - cursor;
        cursor = message.cursor;
      } else if (message.type === 'exit') {
        resolve(Number(process.hrtime.bigint() - start) / 1e9);
      }
    });
  });
  clearInterval(sampler);
  peak = Math.max(peak, peakResident(daemon.pid));
  ws.close();
  daemon.stdin.end();
  await new Promise((resolve) => daemon.once('exit', resolve));
  return { delivered, lost, seconds, peak };
}

const base = baseline();
const run = await terminalPath();
const baseRate = base.total / (1024 * 1024) / base.seconds;
const rate = run.delivered / (1024 * 1024) / run.seconds;
console.log(`file: ${mib} MiB`);
console.log(`baseline raw pty read loop: ${base.total} bytes in ${base.seconds.toFixed(3)} s = ${baseRate.toFixed(1)} MiB/s`);
console.log(`terminal stream: delivered ${run.delivered} bytes, lost to truncation ${run.lost} bytes, ${run.seconds.toFixed(3)} s = ${rate.toFixed(1)} MiB/s delivered`);
console.log(`ratio terminal/baseline: ${(rate / baseRate * 100).toFixed(1)}%`);
console.log(`reader appends/s (estimate, 4,096-byte reads): ${Math.round((run.delivered + run.lost) / 4096 / run.seconds)}`);
console.log(`daemon peak resident: ${(run.peak / (1024 * 1024)).toFixed(1)} MiB`);
fs.rmSync(scratch, { recursive: true, force: true });
