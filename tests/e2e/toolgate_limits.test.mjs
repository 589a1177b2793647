// Black-box tests of toolgate under a local process that holds what it can
// without a token: request bodies that stop arriving, event streams and
// sessions opened without a scope, and calls of `ide.getCli` by the hundred;
// and under one agent that opens sessions and event streams on its scope
// without end; and with a descriptor limit that lowers the connection cap.
// Health, status and another agent must still get through. The time a body
// may go without a byte is handed in small (ZOLT_TOOLGATE_BODY_IDLE_MS); the
// caps are the shipped ones, under a descriptor limit each daemon is given
// rather than the machine's.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startToolgate } from './lib/daemon.mjs';
import { hold, inBatches } from './lib/flood.mjs';
import { until, GENEROUS_MS } from './lib/wait.mjs';

const HELD = 1100;
const CONNECTION_CAP = 1024;
const UNSCOPED_STREAMS = 256;
const UNSCOPED_SESSIONS = 1024;
const SESSION_PERMITS = 4096;
const SCOPE_SESSIONS = 256;
const SCOPE_STREAMS = 64;
const BODY_IDLE_MS = 1500;
// The descriptor limit of the daemons that must have the shipped connection
// cap: room for it beside the daemon's reserve and its refusals.
const DESCRIPTORS = 2048;
const FAKE_IDE_CLI = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'fakes', 'fake_ide_cli.sh');

const INIT = JSON.stringify({
  jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
});
const MCP_ACCEPT = 'application/json, text/event-stream';

// One request on its own connection; resolves with the status and body, or
// with { error } when the connection ended without an answer.
function request(port, { method = 'GET', target = '/', headers = {}, body, agent = false }) {
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, agent, setHost: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
      res.on('error', (error) => resolve({ error: error.code ?? String(error) }));
    });
    req.once('error', (error) => resolve({ error: error.code ?? String(error) }));
    req.end(body);
  });
}

const statusOf = (text) => Number(/^HTTP\/1\.1 (\d{3})/.exec(text)?.[1] ?? 0);

// The way a test talks to one toolgate: the headers of its control routes
// and of "/mcp", a new scope's "/mcp" target, and a probe of what must
// always be served.
function client(daemon) {
  const control = () => ({ Host: daemon.host, Authorization: `Bearer ${daemon.token}`, 'Content-Type': 'application/json' });
  const mcpHeaders = (extra = {}) => ({ Host: daemon.host, 'Content-Type': 'application/json', Accept: MCP_ACCEPT, ...extra });

  async function scopeUrl(name) {
    const body = JSON.stringify({ namespace: 'n', sessionId: name, runId: 'r', leaseId: randomUUID() });
    const r = await request(daemon.port, { method: 'POST', target: '/api/agent-scopes', headers: control(), body });
    assert.equal(r.status, 200, JSON.stringify(r));
    const url = new URL(JSON.parse(r.body).url);
    return `${url.pathname}${url.search}`;
  }

  // Health, status, and a scoped agent's initialize, tools/list and a local
  // tool call; each answer's status (0 when the connection ended without one).
  async function probe(target) {
    const health = await request(daemon.port, { target: '/health', headers: { Host: daemon.host } });
    const status = await request(daemon.port, { target: '/api/status', headers: control() });
    const init = await request(daemon.port, { method: 'POST', target, headers: mcpHeaders(), body: INIT });
    const session = init.headers?.['mcp-session-id'];
    let list = { status: 0 };
    let call = { status: 0 };
    if (session) {
      const rpc = (id, method, params = {}) => request(daemon.port, {
        method: 'POST', target, headers: mcpHeaders({ 'mcp-session-id': session }),
        body: JSON.stringify({ jsonrpc: '2.0', id, method, params }),
      });
      list = await rpc(2, 'tools/list');
      call = await rpc(3, 'tools/call', { name: 'ide.skill.catalog', arguments: {} });
      await request(daemon.port, { method: 'DELETE', target, headers: mcpHeaders({ 'mcp-session-id': session }) });
    }
    return {
      health: health.status ?? 0, status: status.status ?? 0, init: init.status ?? 0,
      list: list.status ?? 0, call: call.status ?? 0,
      listed: list.body?.includes('"ide.skill.catalog"') ?? false,
      called: call.body?.includes('"documents"') ?? false,
      reset: [health, status, init, list, call].some((r) => r.error),
    };
  }
  // A session on `target`, then its event stream on a connection of its own
  // (held, lib/flood.mjs); the initialize's connection ends with its answer,
  // so that only the streams hold connections.
  async function openStream(target) {
    const init = await request(daemon.port, { method: 'POST', target, headers: mcpHeaders(), body: INIT });
    const session = init.headers?.['mcp-session-id'];
    if (!session) return { init: init.status ?? 0 };
    const stream = await hold(daemon.port,
      `GET ${target} HTTP/1.1\r\nHost: ${daemon.host}\r\nAccept: text/event-stream\r\nmcp-session-id: ${session}\r\n` +
      'Connection: close\r\n\r\n');
    return { init: init.status, stream };
  }
  return { control, mcpHeaders, scopeUrl, probe, openStream };
}

const allAnswered = (p) => p.health === 200 && p.status === 200 && p.init === 200 && p.list === 200 &&
  p.call === 200 && p.listed && p.called;

// How many answers had each status (0: the connection ended without one).
function countStatuses(statuses) {
  const counts = {};
  for (const s of statuses) counts[s] = (counts[s] ?? 0) + 1;
  return counts;
}

describe('toolgate under connections held without a token', () => {
  const token = `tok-${randomUUID()}`;
  let daemon;
  let scopeUrl;
  let probe;
  let mcpHeaders;

  before(async () => {
    daemon = await startToolgate(token, { descriptors: DESCRIPTORS, env: { ZOLT_TOOLGATE_BODY_IDLE_MS: String(BODY_IDLE_MS) } });
    ({ scopeUrl, probe, mcpHeaders } = client(daemon));
  });
  after(async () => {
    daemon.child.kill('SIGTERM');
    const { code } = await daemon.exited;
    assert.equal(code, 0, daemon.stderr);
  });

  test(`${HELD} connections holding one byte of a POST /mcp body: each is cut, and the rest get through`, async () => {
    const target = await scopeUrl('stalled');
    const stalled = `POST /mcp HTTP/1.1\r\nHost: ${daemon.host}\r\nContent-Type: application/json\r\n` +
      `Accept: ${MCP_ACCEPT}\r\nContent-Length: 100\r\n\r\n{`;
    const held = await inBatches(HELD, 100, () => hold(daemon.port, stalled));
    // While they are held, every probe gets an answer (a 503 while every
    // place is taken, never a reset), and the agent gets through.
    const probes = [];
    const holdStart = Date.now();
    const through = await until('health, status and the scoped agent get through', async () => {
      const p = await probe(target);
      probes.push(p);
      return allAnswered(p) ? p : undefined;
    }, GENEROUS_MS, 100);
    assert.ok(through);
    console.log(`# ${HELD} stalled bodies: the agent got through ${Date.now() - holdStart} ms after they were held, ` +
      `${probes.length} probes, ${probes.filter((p) => p.health === 503).length} answered 503 while every place was taken`);
    assert.deepEqual(probes.filter((p) => p.reset), [], 'no probe is reset');

    const ends = await Promise.all(held.map((h) => h.ended));
    const cut = ends.filter((e) => statusOf(e.text) === 400);
    const busy = ends.filter((e) => statusOf(e.text) === 503);
    assert.equal(cut.length + busy.length, HELD, 'every connection is answered: cut by the body limit or past the cap');
    assert.ok(cut.length >= CONNECTION_CAP, `at least the cap's worth were served and cut: ${cut.length}`);
    assert.ok(busy.every((e) => e.text.includes('too_many_connections')));
    // Cut by the time limit, not before it (a margin for timer granularity).
    console.log(`# ${cut.length} cut by the body limit (after ${Math.min(...cut.map((e) => e.after))} to ` +
      `${Math.max(...cut.map((e) => e.after))} ms), ${busy.length} answered 503`);
    assert.ok(cut.every((e) => e.after >= BODY_IDLE_MS - 100), `earliest cut after ${Math.min(...cut.map((e) => e.after))} ms`);
  });

  test(`${HELD} unscoped sessions each holding its event stream leave room for everyone else`, async () => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 16 });
    const sessions = [];
    for (let i = 0; i < HELD; i += 50) {
      const batch = await Promise.all(Array.from({ length: Math.min(50, HELD - i) }, () =>
        request(daemon.port, { method: 'POST', target: '/mcp', headers: mcpHeaders(), body: INIT, agent })));
      for (const r of batch) {
        assert.equal(r.status, 200, JSON.stringify(r));
        sessions.push(r.headers['mcp-session-id']);
      }
    }
    agent.destroy();
    const streams = [];
    for (const session of sessions) {
      const opened = await hold(daemon.port,
        `GET /mcp HTTP/1.1\r\nHost: ${daemon.host}\r\nAccept: text/event-stream\r\nmcp-session-id: ${session}\r\n` +
        'Connection: close\r\n\r\n');
      streams.push(opened);
    }
    // Each stream has its answer's head, or has ended with a refusal.
    await until('every stream answered', () => streams.every((s) => s.seen.text.includes('\r\n\r\n') || s.seen.closed));
    let p;
    try {
      const asked = Date.now();
      p = await probe(await scopeUrl('streams'));
      console.log(`# ${streams.filter((s) => !s.seen.closed).length} event streams held: health, status and the agent answered in ${Date.now() - asked} ms`);
    } finally {
      for (const s of streams) s.socket.destroy();
    }
    assert.ok(allAnswered(p), JSON.stringify(p));
    const ends = await Promise.all(streams.map((s) => s.ended));
    const counts = {};
    for (const e of ends) counts[statusOf(e.text)] = (counts[statusOf(e.text)] ?? 0) + 1;
    assert.deepEqual(counts, {
      200: UNSCOPED_STREAMS,
      503: HELD - (HELD - UNSCOPED_SESSIONS) - UNSCOPED_STREAMS,
      404: HELD - UNSCOPED_SESSIONS,
    }, 'the least recently used sessions were closed, streams past their cap refused');
  });

  test(`${SESSION_PERMITS} unscoped sessions, then an agent with a scope opens its session and calls a tool`, async () => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 16 });
    const opened = [];
    for (let i = 0; i < SESSION_PERMITS; i += 64) {
      opened.push(...await Promise.all(Array.from({ length: 64 }, () =>
        request(daemon.port, { method: 'POST', target: '/mcp', headers: mcpHeaders(), body: INIT, agent }))));
    }
    agent.destroy();
    assert.ok(opened.every((r) => r.status === 200), 'an unscoped session is never refused: the oldest makes room');
    const first = opened[0].headers['mcp-session-id'];
    const ping = await request(daemon.port, {
      method: 'POST', target: '/mcp', headers: mcpHeaders({ 'mcp-session-id': first }),
      body: JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'ping' }),
    });
    assert.equal(ping.status, 404, 'the least recently used unscoped session was closed');
    const asked = Date.now();
    const p = await probe(await scopeUrl('many'));
    console.log(`# after ${SESSION_PERMITS} unscoped sessions the agent opened its session and called a tool in ${Date.now() - asked} ms`);
    assert.ok(allAnswered(p), JSON.stringify(p));
  });
});

describe('toolgate under one agent that opens sessions and event streams without end', () => {
  let daemon;
  let scopeUrl;
  let probe;
  let mcpHeaders;
  let openStream;

  before(async () => {
    daemon = await startToolgate(`tok-${randomUUID()}`, { descriptors: DESCRIPTORS });
    ({ scopeUrl, probe, mcpHeaders, openStream } = client(daemon));
  });
  after(async () => {
    daemon.child.kill('SIGTERM');
    const { code } = await daemon.exited;
    assert.equal(code, 0, daemon.stderr);
  });

  test(`${SESSION_PERMITS + 4} sessions opened on one scope, then another scope's agent opens its session`, async () => {
    const greedy = await scopeUrl('greedy');
    const agent = new http.Agent({ keepAlive: true, maxSockets: 16 });
    const opened = [];
    const total = SESSION_PERMITS + 4;
    for (let i = 0; i < total; i += 64) {
      opened.push(...await Promise.all(Array.from({ length: Math.min(64, total - i) }, () =>
        request(daemon.port, { method: 'POST', target: greedy, headers: mcpHeaders(), body: INIT, agent }))));
    }
    // Which of the greedy agent's sessions are still open.
    const sessions = opened.map((r) => r.headers?.['mcp-session-id']).filter(Boolean);
    const pings = [];
    for (let i = 0; i < sessions.length; i += 64) {
      pings.push(...await Promise.all(sessions.slice(i, i + 64).map((session) => request(daemon.port, {
        method: 'POST', target: greedy, headers: mcpHeaders({ 'mcp-session-id': session }),
        body: JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'ping' }), agent,
      }))));
    }
    agent.destroy();
    const held = pings.filter((r) => r.status === 200).length;
    const p = await probe(await scopeUrl('other'));
    console.log(`# ${total} initialize on one scope: answers ${JSON.stringify(countStatuses(opened.map((r) => r.status ?? 0)))}, ` +
      `${held} of its sessions held; then another scope's agent: ${JSON.stringify(p)}`);
    assert.ok(allAnswered(p), JSON.stringify(p));
    assert.ok(opened.every((r) => r.status === 200), 'a scope\'s session is never refused while its own idle ones can make room');
    assert.equal(held, SCOPE_SESSIONS, 'the scope keeps its share, its least recently used sessions closed');
    // The batches went one after another, but the daemon may take the
    // requests of one batch in any order over the agent's connections: in
    // the batch that holds the oldest kept session, which ones were kept is
    // open.
    const boundary = Math.floor((total - SCOPE_SESSIONS) / 64) * 64;
    assert.ok(pings.slice(0, boundary).every((r) => r.status === 404), 'the oldest ones are those closed');
    assert.ok(pings.slice(boundary + 64).every((r) => r.status === 200), 'the newest ones are those kept');
  });

  test(`${HELD} event streams opened on one scope, then health, status and another scope's agent are answered`, async () => {
    const greedy = await scopeUrl('streams');
    const other = await scopeUrl('other-streams');
    const opened = await inBatches(HELD, 50, () => openStream(greedy));
    const streams = opened.filter((o) => o.stream).map((o) => o.stream);
    const live = () => streams.filter((s) => !s.seen.closed);
    let p;
    let heldStreams;
    try {
      // Each stream has its answer's head, or has ended.
      await until('every stream answered', () => streams.every((s) => s.seen.text.includes('\r\n\r\n') || s.seen.closed));
      const asked = Date.now();
      p = await probe(other);
      const answeredIn = Date.now() - asked;
      heldStreams = live().length;
      console.log(`# ${HELD} event streams asked on one scope: ${heldStreams} held, answers ` +
        `${JSON.stringify(countStatuses(streams.map((s) => statusOf(s.seen.text))))}, initialize ` +
        `${JSON.stringify(countStatuses(opened.map((o) => o.init)))}; health, status and another agent: ${JSON.stringify(p)} in ${answeredIn} ms`);
      // The streams of the sessions closed to make room end with them.
      await until('the scope holds no more streams than its cap', () => live().length <= SCOPE_STREAMS);
    } finally {
      for (const s of streams) s.socket.destroy();
    }
    assert.ok(allAnswered(p), JSON.stringify(p));
    assert.ok(opened.every((o) => o.init === 200), 'every initialize answered');
    const ends = await Promise.all(streams.map((s) => s.ended));
    assert.ok(ends.every((e) => [200, 503].includes(statusOf(e.text))), 'each stream opened or was refused by the service');
    assert.ok(ends.filter((e) => statusOf(e.text) === 503).every((e) => e.text.includes('Too many open event streams')));
  });
});

describe('ide.getCli called by many sessions at once', () => {
  const SESSIONS = 40;
  const CALLS = 15;
  let daemon;
  let scratch;
  let log;
  let program;

  before(async () => {
    scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'toolgate-cli-')));
    const bin = path.join(scratch, 'bin');
    fs.mkdirSync(bin);
    program = path.join(bin, 'dwem');
    fs.copyFileSync(FAKE_IDE_CLI, program);
    fs.chmodSync(program, 0o755);
    log = path.join(scratch, 'log');
    daemon = await startToolgate(`tok-${randomUUID()}`, {
      descriptors: DESCRIPTORS,
      cli: { product: 'dwem', searchPath: bin },
      env: { FAKE_IDE_CLI_LOG: log, FAKE_IDE_CLI_SECONDS: '3' },
    });
  });
  after(async () => {
    daemon.child.kill('SIGTERM');
    const { code } = await daemon.exited;
    fs.rmSync(scratch, { recursive: true, force: true });
    assert.equal(code, 0, daemon.stderr);
  });

  test(`${SESSIONS} sessions without a token, ${CALLS} calls each at once: one version program at a time`, async () => {
    const { mcpHeaders } = client(daemon);
    const sessions = await Promise.all(Array.from({ length: SESSIONS }, async () => {
      const r = await request(daemon.port, { method: 'POST', target: '/mcp', headers: mcpHeaders(), body: INIT });
      assert.equal(r.status, 200, JSON.stringify(r));
      return r.headers['mcp-session-id'];
    }));
    const answers = await Promise.all(sessions.flatMap((session) => Array.from({ length: CALLS }, (_, i) =>
      request(daemon.port, {
        method: 'POST', target: '/mcp', headers: mcpHeaders({ 'mcp-session-id': session }),
        body: JSON.stringify({ jsonrpc: '2.0', id: i + 1, method: 'tools/call', params: { name: 'ide.getCli', arguments: {} } }),
      }))));
    // The log in order: how many programs ran at once at most.
    const lines = fs.readFileSync(log, 'utf8').trim().split('\n');
    let running = 0;
    let most = 0;
    for (const line of lines) {
      running += line.startsWith('start ') ? 1 : -1;
      most = Math.max(most, running);
    }
    const starts = lines.filter((l) => l.startsWith('start ')).length;
    console.log(`# ${SESSIONS * CALLS} calls of ide.getCli: ${starts} version programs started, at most ${most} at once, ` +
      `answers ${JSON.stringify(countStatuses(answers.map((a) => a.status ?? 0)))}`);
    assert.equal(most, 1, 'never two version programs at once');
    assert.equal(running, 0, 'every program that started has ended');
    const expected = { executablePath: program, product: 'dwem', status: 'ready', version: '2.5.0' };
    for (const a of answers) {
      assert.equal(a.status, 200, JSON.stringify(a));
      assert.deepEqual(JSON.parse(a.body).result.structuredContent, expected);
    }
  });
});

// Under a hard descriptor limit of 1,024 (a common container default) the
// connection cap in force is lower than the shipped one; the event streams'
// caps follow it, so that streams held on sessions without a scope and on
// many scopes at once still leave health, status and another agent served.
describe('toolgate whose descriptor limit lowers its connection cap', () => {
  const UNSCOPED_ASKED = 300;
  const SCOPES = 10;
  const PER_SCOPE = SCOPE_STREAMS - 4;
  let daemon;
  let scopeUrl;
  let probe;
  let openStream;

  before(async () => {
    daemon = await startToolgate(`tok-${randomUUID()}`, { descriptors: 1024 });
    ({ scopeUrl, probe, openStream } = client(daemon));
  });
  after(async () => {
    daemon.child.kill('SIGTERM');
    const { code } = await daemon.exited;
    assert.equal(code, 0, daemon.stderr);
  });

  test(`${UNSCOPED_ASKED} streams without a scope and ${PER_SCOPE} on each of ${SCOPES} scopes: everyone else is still served`, async () => {
    const lowered = await until('the lowered cap logged', () => /connection cap lowered from 1024 to (\d+)/.exec(daemon.stderr));
    const cap = Number(lowered[1]);
    assert.ok(cap < UNSCOPED_ASKED + SCOPES * PER_SCOPE, `cap ${cap}`);
    const targets = Array(UNSCOPED_ASKED).fill('/mcp');
    for (let s = 0; s < SCOPES; s += 1) targets.push(...Array(PER_SCOPE).fill(await scopeUrl(`capped-${s}`)));
    const opened = [];
    for (let i = 0; i < targets.length; i += 50) opened.push(...await Promise.all(targets.slice(i, i + 50).map(openStream)));
    const streams = opened.filter((o) => o.stream).map((o) => o.stream);
    let p;
    let held;
    try {
      await until('every stream answered', () => streams.every((s) => s.seen.text.includes('\r\n\r\n') || s.seen.closed));
      // A refused stream has its head before its close: only an accepted one is held.
      held = streams.filter((s) => !s.seen.closed && statusOf(s.seen.text) === 200).length;
      p = await probe(await scopeUrl('another'));
      console.log(`# connection cap ${cap}: ${held} of ${targets.length} event streams held, initialize ` +
        `${JSON.stringify(countStatuses(opened.map((o) => o.init)))}; health, status and another agent: ${JSON.stringify(p)}`);
    } finally {
      for (const s of streams) s.socket.destroy();
    }
    assert.ok(allAnswered(p), JSON.stringify(p));
    assert.ok(opened.every((o) => o.init === 200), 'every initialize answered');
    assert.ok(held + 256 <= cap, `${held} streams held under a cap of ${cap}`);
    const ends = await Promise.all(streams.map((s) => s.ended));
    assert.ok(ends.filter((e) => statusOf(e.text) !== 200).every((e) => e.text.includes('Too many open event streams')),
      'streams past their caps are refused by the service, none by the connection cap');
  });
});
