// Load program for toolgate's session shares and the shared `ide.getCli`
// answer: requests per second, over `connections` keep-alive connections
// sending `requests` requests each one after another, of
//   ping         a request of an open session: HTTP, the entry, the session's
//                id and request slot (the baseline, measured before and after
//                the others);
//   initialize   a new session on a scope whose share is full, so that each
//                one closes the scope's least recently used session;
//   ide.getCli   calls answered by the shared discovery (the fake IDE
//                program of the black-box suites, answering at once; its
//                answer serves the calls of the next 3 s);
// each with its ratio to the baseline, from the same run; measured, never
// asserted.
//
//   BACKEND_BIN_DIR=build/bin node bench/mcp_sessions.mjs [requests=2000] [connections=16]
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const requests = Number(process.argv[2] ?? 2000);
const connections = Number(process.argv[3] ?? 16);
const SCOPE_SESSIONS = 256;
const here = path.dirname(fileURLToPath(import.meta.url));
const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'mcp-sessions-bench-')));
const bin = path.join(scratch, 'bin');
fs.mkdirSync(bin);
fs.copyFileSync(path.join(here, '..', 'tests', 'fakes', 'fake_ide_cli.sh'), path.join(bin, 'dwem'));
fs.chmodSync(path.join(bin, 'dwem'), 0o755);

const token = randomUUID();
const child = spawn(path.join(process.env.BACKEND_BIN_DIR ?? 'build/bin', 'toolgate'), [], {
  stdio: ['pipe', 'pipe', 'inherit'],
  env: { ...process.env, FAKE_IDE_CLI_LOG: path.join(scratch, 'log'), FAKE_IDE_CLI_SECONDS: '0' },
});
child.stdin.write(JSON.stringify({ token, cli: { product: 'dwem', searchPath: bin } }) + '\n');
const ready = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve));
const host = new URL(JSON.parse(ready).endpoint).host;
const port = Number(host.split(':')[1]);
const agent = new http.Agent({ keepAlive: true, maxSockets: connections });

function post(target, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: target, headers: { Host: host, ...headers }, agent, setHost: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.once('error', reject);
    req.end(body);
  });
}

const mcp = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
const INIT = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } } });
const scope = await post('/api/agent-scopes', { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
  JSON.stringify({ namespace: 'bench', sessionId: 's', runId: 'r', leaseId: randomUUID() }));
const scoped = new URL(JSON.parse(scope.text).url);
const target = `${scoped.pathname}${scoped.search}`;
async function open() {
  const r = await post(target, mcp, INIT);
  if (r.status !== 200) throw new Error(`initialize answered ${r.status}`);
  return r.headers['mcp-session-id'];
}
// Fill the scope's share, so that every later initialize makes room.
let session;
for (let i = 0; i < SCOPE_SESSIONS; i += 1) session = await open();

let nextId = 1;
const rpc = (method, params) => post(target, { ...mcp, 'Mcp-Session-Id': session },
  JSON.stringify({ jsonrpc: '2.0', id: nextId++, method, params }));
const kinds = {
  ping: () => rpc('ping', {}),
  initialize: () => post(target, mcp, INIT),
  'ide.getCli': () => rpc('tools/call', { name: 'ide.getCli', arguments: {} }),
};

//! Requests per second of `kind`.
async function measure(kind) {
  const started = process.hrtime.bigint();
  await Promise.all(Array.from({ length: connections }, async () => {
    for (let n = 0; n < requests; n += 1) {
      const r = await kinds[kind]();
      if (r.status !== 200) throw new Error(`${kind} answered ${r.status}: ${r.text}`);
    }
  }));
  return (connections * requests) / (Number(process.hrtime.bigint() - started) / 1e9);
}

try {
  await measure('ping');
  const before = await measure('ping');
  const initialize = await measure('initialize');
  // The initializes closed the session the other requests used.
  session = await open();
  const cli = await measure('ide.getCli');
  const after = await measure('ping');
  const baseline = (before + after) / 2;
  const starts = fs.readFileSync(path.join(scratch, 'log'), 'utf8').split('\n').filter((l) => l.startsWith('start ')).length;
  const line = (name, rate) => `${name.padEnd(12)} ${rate.toFixed(0).padStart(7)} requests/s  ratio to ping ${(rate / baseline).toFixed(2)}`;
  console.log(`${connections} connections x ${requests} requests each`);
  console.log(`ping         ${before.toFixed(0).padStart(7)} requests/s before, ${after.toFixed(0)} after (baseline ${baseline.toFixed(0)})`);
  console.log(line('initialize', initialize) + `  (each closes the least recently used of ${SCOPE_SESSIONS})`);
  console.log(line('ide.getCli', cli) + `  (${starts} version programs started)`);
} finally {
  agent.destroy();
  child.stdin.end();
  await new Promise((resolve) => child.once('exit', resolve));
  fs.rmSync(scratch, { recursive: true, force: true });
}
