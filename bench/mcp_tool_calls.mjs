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
// With `relay`, the same calls also go, side by side in the same run, through
// a second toolgate whose Main is the fake Main of the black-box suites
// relaying "/mcp/call" to siteward (the views world: project p1 with the fake
// Node child, its compiler ready) over Main's connection to it, on keep-alive
// streams it reuses; the tool is then "ide.getWorkspaceRuntime" on both
// roads, and the line gives the relayed rate against the direct one (the
// baseline, measured before and after it) and the ratio. The fake Main runs
// on this process's main thread.
//
//   BACKEND_BIN_DIR=build/bin BACKEND_BENCH_DIR=build/bench node bench/mcp_tool_calls.mjs \
//     [calls_per_session=2000] [sessions=1,64] [threads=4] [direct|relay]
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
  const { urls, calls, tool } = workerData;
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
      const result = await client.callTool({ name: tool, arguments: {} });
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
const relay = (process.argv[5] ?? 'direct') === 'relay';
const tool = relay ? 'ide.getWorkspaceRuntime' : 'ide.device.list';

//! A toolgate with its token, endpoint host and scope leases.
async function startGate() {
  const token = randomUUID();
  const child = spawn(path.join(process.env.BACKEND_BIN_DIR ?? 'build/bin', 'toolgate'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdin.write(JSON.stringify({ token }) + '\n');
  const ready = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve));
  return { child, token, host: new URL(JSON.parse(ready).endpoint).host, leases: [] };
}

const direct = await startGate();
const responder = spawn(path.join(process.env.BACKEND_BENCH_DIR ?? 'build/bench', 'main_responder'),
  [direct.host, '/api/transport/http', direct.token], { stdio: ['ignore', 'pipe', 'inherit'] });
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

function controlPost(gate, route, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: Number(gate.host.split(':')[1]), method: 'POST', path: route, setHost: false,
      headers: { Host: gate.host, Authorization: `Bearer ${gate.token}`, 'Content-Type': 'application/json' },
    }, (res) => {
      let text = '';
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.once('error', reject);
    req.end(JSON.stringify(body));
  });
}

// The relayed road: siteward's views world, a second toolgate, and a fake
// Main between them.
let world = null;
let relayed = null;
let scratch = null;
const launched = new Set();
if (relay) {
  const os = await import('node:os');
  const { startWorld } = await import('../tests/e2e/lib/views_world.mjs');
  const { FakeMain } = await import('../tests/fakes/fake_main.mjs');
  scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'mcp-tool-calls-')));
  world = await startWorld({ scratch, launched });
  relayed = await startGate();
  const routes = { 'GET /mcp/tools': '/api/v1/mcp/tools', 'POST /mcp/call': '/api/v1/mcp/call', 'POST /mcp/cancel': '/api/v1/mcp/cancel' };
  // Idle keep-alive streams of Main's connection to siteward.
  const idle = [];
  const forward = async (req) => {
    const to = routes[`${req.method} ${req.target}`];
    if (!to) return { status: 404, body: {} };
    const headers = [['host', world.daemon.host], ['authorization', `Bearer ${world.token}`]];
    if (req.method === 'POST') headers.push(['content-type', 'application/json']);
    const stream = idle.pop() ?? world.main.openStream();
    let answer;
    try {
      answer = await stream.send({ method: req.method, path: to, headers, body: req.body });
    } catch (error) {
      stream.close();
      throw error;
    }
    idle.push(stream);
    return { status: answer.status, body: answer.body };
  };
  relayed.main = await FakeMain.connect(`ws://${relayed.host}/api/transport/http`, {
    headers: { Authorization: `Bearer ${relayed.token}` }, respond: forward,
  });
}

// Leases live 120 s unless renewed; like the agent daemon, renew every 30 s
// so that a long run keeps its scopes (and their sessions) open.
const renewal = setInterval(() => {
  for (const gate of [direct, relayed]) {
    for (const leaseId of gate?.leases ?? []) controlPost(gate, '/api/agent-scopes/renew', { namespace: 'bench', leaseId }).catch(() => {});
  }
}, 30_000);

async function createScope(gate, sessionId) {
  const leaseId = randomUUID();
  // A scope of project p1, which the relayed calls name.
  const { text } = await controlPost(gate, '/api/agent-scopes', { namespace: 'bench', sessionId, runId: 'r', leaseId, projectId: 'p1' });
  gate.leases.push(leaseId);
  return JSON.parse(text).url;
}

// Runs a worker and resolves with it once its sessions are connected.
// `exited` is taken at once: a worker that finishes its share early is gone
// before the slowest one reports, and a listener added then would wait for
// an 'exit' that has already happened.
function startWorker(urls) {
  const worker = new Worker(fileURLToPath(import.meta.url), { workerData: { urls, calls: callsPerSession, tool } });
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  const failed = new Promise((_, reject) => worker.once('error', reject));
  const next = () => Promise.race([new Promise((resolve) => worker.once('message', resolve)), failed]);
  return next().then(() => ({ worker, next, exited }));
}

let round = 0;
//! One run of `sessions` sessions through `gate`: calls/s and the CPU time
//! per call of toolgate, of what stands behind it (`behind`: pids) and of
//! this process.
async function measure(gate, sessions, behind) {
  round += 1;
  const urls = [];
  for (let i = 0; i < sessions; i += 1) urls.push(await createScope(gate, `s${round}-${i}`));
  const threads = Math.max(1, Math.min(threadCount, sessions));
  const shares = Array.from({ length: threads }, (_, t) => urls.filter((_, i) => i % threads === t));
  const workers = await Promise.all(shares.map(startWorker));
  const pids = [gate.child.pid, ...behind];
  const cpuBefore = [...pids.map(cpuSeconds), ownCpuSeconds()];
  const started = process.hrtime.bigint();
  const finished = workers.map(({ next }) => next());
  for (const { worker } of workers) worker.postMessage('go');
  await Promise.all(finished);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const total = sessions * callsPerSession;
  const cpu = [...pids.map(cpuSeconds), ownCpuSeconds()].map((now, i) => ((now - cpuBefore[i]) / total) * 1e6);
  await Promise.all(workers.map(({ exited }) => exited));
  // The next run opens scopes of its own.
  for (const leaseId of gate.leases.splice(0)) await controlPost(gate, '/api/agent-scopes/release', { namespace: 'bench', leaseId });
  return { threads, total, seconds, rate: total / seconds, cpu };
}

try {
  for (const sessions of sessionCounts) {
    const first = await measure(direct, sessions, [responder.pid]);
    const [toolgateCpu, responderCpu, clientCpu] = first.cpu;
    console.log(`sessions=${sessions} threads=${first.threads} calls=${first.total} seconds=${first.seconds.toFixed(2)} ` +
      `calls/s=${first.rate.toFixed(0)} cpu per call: toolgate ${toolgateCpu.toFixed(0)} us, ` +
      `main_responder ${responderCpu.toFixed(0)} us, clients (Node.js) ${clientCpu.toFixed(0)} us`);
    if (!relay) continue;
    // Interleaved, so that both roads see the same machine.
    const through = await measure(relayed, sessions, [world.daemon.child.pid]);
    const second = await measure(direct, sessions, [responder.pid]);
    const baseline = (first.rate + second.rate) / 2;
    const [gateCpu, sitewardCpu, ownCpu] = through.cpu;
    console.log(`sessions=${sessions} relayed to siteward: calls/s=${through.rate.toFixed(0)} against ` +
      `${baseline.toFixed(0)} with Main answering directly (baseline), ratio ${(through.rate / baseline).toFixed(2)}; ` +
      `cpu per call: toolgate ${gateCpu.toFixed(0)} us, siteward ${sitewardCpu.toFixed(0)} us, ` +
      `clients and fake Main (Node.js) ${ownCpu.toFixed(0)} us`);
  }
} finally {
  clearInterval(renewal);
  responder.kill('SIGTERM');
  direct.child.kill('SIGTERM');
  if (relayed) {
    relayed.child.kill('SIGTERM');
    const { stopDaemon } = await import('../tests/e2e/lib/daemon.mjs');
    await stopDaemon(world.daemon, { checkCode: false });
    for (const child of launched) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}
