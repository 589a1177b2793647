// Load program for toolgate's MCP service: tool calls per second from MCP
// clients (the official TypeScript client) through toolgate to Main on the
// http main connection, with 1 and with 64 concurrent sessions. Main is
// bench/main_responder (C++, next to this program's build), which costs next
// to nothing. One Node.js thread spends several times toolgate's CPU per call
// on the client side, so the sessions are spread over `threads` worker
// threads (at most one per session); the limit is then toolgate. Prints
// calls/s and the CPU time per call of toolgate, of the responder and of the
// clients (this Node.js process, all threads), each from the same run;
// measured, never asserted.
//
//   BACKEND_BIN_DIR=build/bin BACKEND_BENCH_DIR=build/bench node bench/mcp_tool_calls.mjs \
//     [calls_per_session=2000] [sessions=1,64] [threads=4]
import { execFileSync, spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tests', 'e2e', 'package.json'));
const { Client } = await import(require.resolve('@modelcontextprotocol/sdk/client/index.js'));
const { StreamableHTTPClientTransport } = await import(require.resolve('@modelcontextprotocol/sdk/client/streamableHttp.js'));

// A worker thread: connects its share of the sessions, then runs its calls
// when told to and reports back.
if (!isMainThread) {
  const { urls, calls } = workerData;
  const clients = [];
  for (const url of urls) {
    const client = new Client({ name: 'bench', version: '1' });
    await client.connect(new StreamableHTTPClientTransport(new URL(url)));
    clients.push(client);
  }
  parentPort.postMessage('connected');
  await new Promise((resolve) => parentPort.once('message', resolve));
  await Promise.all(clients.map(async (client) => {
    for (let n = 0; n < calls; n += 1) {
      const result = await client.callTool({ name: 'ide.device.list', arguments: {} });
      if (result.isError) throw new Error(`call ${n}: ${result.content[0].text}`);
    }
  }));
  parentPort.postMessage('done');
  await Promise.all(clients.map((c) => c.close()));
  process.exit(0);
}

const callsPerSession = Number(process.argv[2] ?? 2000);
const sessionCounts = (process.argv[3] ?? '1,64').split(',').map(Number);
const threadCount = Number(process.argv[4] ?? 4);
const token = randomUUID();

const child = spawn(path.join(process.env.BACKEND_BIN_DIR ?? 'build/bin', 'toolgate'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
child.stdin.write(JSON.stringify({ token }) + '\n');
const ready = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve));
const host = new URL(JSON.parse(ready).endpoint).host;

const responder = spawn(path.join(process.env.BACKEND_BENCH_DIR ?? 'build/bench', 'main_responder'),
  [host, '/api/transport/http', token], { stdio: ['ignore', 'pipe', 'inherit'] });
await new Promise((resolve) => readline.createInterface({ input: responder.stdout }).once('line', resolve));

// CPU seconds (user + system) a process has used so far.
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
}
function ownCpuSeconds() {
  const { user, system } = process.cpuUsage();
  return (user + system) / 1e6;
}

function controlPost(route, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: Number(host.split(':')[1]), method: 'POST', path: route, setHost: false,
      headers: { Host: host, Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    }, (res) => {
      let text = '';
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.once('error', reject);
    req.end(JSON.stringify(body));
  });
}

// Leases live 120 s unless renewed; like the agent daemon, renew every 30 s
// so that a long run keeps its scopes (and their sessions) open.
const leases = [];
const renewal = setInterval(() => {
  for (const leaseId of leases) controlPost('/api/agent-scopes/renew', { namespace: 'bench', leaseId }).catch(() => {});
}, 30_000);

async function createScope(sessionId) {
  const leaseId = randomUUID();
  const { text } = await controlPost('/api/agent-scopes', { namespace: 'bench', sessionId, runId: 'r', leaseId });
  leases.push(leaseId);
  return JSON.parse(text).url;
}

// Runs a worker and resolves with it once its sessions are connected.
function startWorker(urls) {
  const worker = new Worker(fileURLToPath(import.meta.url), { workerData: { urls, calls: callsPerSession } });
  const failed = new Promise((_, reject) => worker.once('error', reject));
  const next = () => Promise.race([new Promise((resolve) => worker.once('message', resolve)), failed]);
  return next().then(() => ({ worker, next }));
}

for (const sessions of sessionCounts) {
  const urls = [];
  for (let i = 0; i < sessions; i += 1) urls.push(await createScope(`s${i}`));
  const threads = Math.max(1, Math.min(threadCount, sessions));
  const shares = Array.from({ length: threads }, (_, t) => urls.filter((_, i) => i % threads === t));
  const workers = await Promise.all(shares.map(startWorker));
  const cpuBefore = [cpuSeconds(child.pid), cpuSeconds(responder.pid), ownCpuSeconds()];
  const started = process.hrtime.bigint();
  const finished = workers.map(({ next }) => next());
  for (const { worker } of workers) worker.postMessage('go');
  await Promise.all(finished);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const total = sessions * callsPerSession;
  const [toolgateCpu, responderCpu, clientCpu] = [cpuSeconds(child.pid), cpuSeconds(responder.pid), ownCpuSeconds()]
    .map((now, i) => ((now - cpuBefore[i]) / total) * 1e6);
  console.log(`sessions=${sessions} threads=${threads} calls=${total} seconds=${seconds.toFixed(2)} ` +
    `calls/s=${(total / seconds).toFixed(0)} cpu per call: toolgate ${toolgateCpu.toFixed(0)} us, ` +
    `main_responder ${responderCpu.toFixed(0)} us, clients (Node.js) ${clientCpu.toFixed(0)} us`);
  await Promise.all(workers.map(({ worker }) => new Promise((resolve) => worker.once('exit', resolve))));
}

clearInterval(renewal);
responder.kill('SIGTERM');
child.kill('SIGTERM');
