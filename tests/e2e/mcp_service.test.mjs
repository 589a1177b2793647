// Black-box tests of toolgate's MCP service at "/mcp", driven by the official
// MCP TypeScript client: sessions opened with and without an agent scope,
// the tool list, local and forwarded calls, schema refusals, the end of a
// session with its scope; and the schema validator held against ajv's
// draft 2020-12 build on the same schemas and instances.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, randomUUID } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import Ajv2020 from 'ajv/dist/2020.js';
import { FakeMain } from '../fakes/fake_main.mjs';
import { startToolgate, stopDaemon } from './lib/daemon.mjs';
import { GENEROUS_MS, within } from './lib/wait.mjs';

const SCHEMA_TOOL = path.join(process.env.BACKEND_TOOLS_DIR ?? '', 'json_schema_tool');
const LOCAL_TOOLS = ['ide.skill.catalog', 'ide.skill.bootstrap', 'ide.skill.read', 'ide.skill.resolve', 'ide.getCli'];

const startDaemon = startToolgate;

function request(port, { method = 'GET', target = '/', headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, agent: false, setHost: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.once('error', reject);
    req.end(body);
  });
}

async function connect(url) {
  const client = new Client({ name: 'e2e', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(url));
  await client.connect(transport);
  return { client, transport };
}

const INIT = JSON.stringify({
  jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
});

describe('MCP service', () => {
  const token = `tok-${randomUUID()}`;
  let daemon;
  const control = () => ({ Host: daemon.host, Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' });
  const scopeRoute = (route, body) =>
    request(daemon.port, { method: 'POST', target: route, headers: control(), body: JSON.stringify(body) });
  async function createScope(ns = 'n', sessionId = 's') {
    const leaseId = randomUUID();
    const r = await scopeRoute('/api/agent-scopes', { namespace: ns, sessionId, runId: 'r', leaseId });
    assert.equal(r.status, 200);
    return { leaseId, url: JSON.parse(r.body).url };
  }
  const rawInit = (target, headers = {}) =>
    request(daemon.port, {
      method: 'POST', target,
      headers: { Host: daemon.host, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', ...headers },
      body: INIT,
    });

  before(async () => { daemon = await startDaemon(token); });
  after(async () => {
    daemon.child.kill('SIGTERM');
    const { code } = await daemon.exited;
    assert.equal(code, 0, daemon.stderr);
  });

  test('scope query, host and origin decide who may open a session', async () => {
    const { url } = await createScope('n', 'entry');
    const scoped = new URL(url);
    const cases = [
      { what: 'not a UUID', target: '/mcp?agent_scope=xyz', status: 401 },
      { what: 'an unknown UUID', target: `/mcp?agent_scope=${randomUUID()}`, status: 401 },
      { what: 'another parameter beside the scope', target: `${scoped.pathname}${scoped.search}&x=1`, status: 401 },
      { what: 'a page of another origin', target: '/mcp', headers: { Origin: 'http://evil' }, status: 403 },
      { what: 'a localhost Host', target: '/mcp', headers: { Host: `localhost:${daemon.port}` }, status: 400 },
      { what: 'a loopback page', target: '/mcp', headers: { Origin: 'http://localhost' }, status: 200 },
      { what: 'the create answer', target: `${scoped.pathname}${scoped.search}`, status: 200 },
    ];
    for (const c of cases) {
      const r = await rawInit(c.target, c.headers);
      assert.equal(r.status, c.status, c.what);
      if (c.status === 200) {
        assert.match(r.headers['mcp-session-id'], /^[0-9a-f-]{36}$/, c.what);
        assert.equal(JSON.parse(r.body).result.serverInfo.name, 'toolgate', c.what);
      }
    }
  });

  test('an unscoped session lists and calls only the local tools', async () => {
    const { client, transport } = await connect(`http://${daemon.host}/mcp`);
    try {
      assert.match(transport.sessionId, /^[0-9a-f-]{36}$/);
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name), LOCAL_TOOLS);
      const cli = tools.find((t) => t.name === 'ide.getCli');
      assert.equal(cli.description, 'Discover the CLI using local read-only configuration');

      const catalog = await client.callTool({ name: 'ide.skill.catalog', arguments: {} });
      assert.equal(catalog.isError, undefined);
      assert.equal(catalog.structuredContent.documents.length, 23);
      assert.deepEqual(JSON.parse(catalog.content[0].text), catalog.structuredContent);

      const discovered = await client.callTool({ name: 'ide.getCli', arguments: {} });
      assert.deepEqual(discovered.structuredContent,
        { executablePath: null, product: null, reason: 'cli_not_configured', status: 'missing', version: null },
        'without CLI settings the call is answered at once');

      const unknown = await client.callTool({ name: 'ide.skill.read', arguments: { id: 'no.such' } });
      assert.equal(unknown.isError, true);
      assert.equal(unknown.content[0].text, 'Unknown skill document ID: no.such');

      await assert.rejects(client.callTool({ name: 'ide.device.list', arguments: {} }), (e) => e.code === -32602,
        'an IDE tool is not offered without a scope');
    } finally {
      await client.close();
    }
  });

  test('a scoped session checks arguments and forwards the rest to Main', async () => {
    const { url } = await createScope('n', 'calls');
    const { client } = await connect(url);
    try {
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name), LOCAL_TOOLS, 'without Main, only the local tools');

      const refused = await client.callTool({ name: 'ide.settings.updateKitVersion', arguments: { name: '', version: '1' } });
      assert.equal(refused.isError, true);
      assert.match(refused.content[0].text, /^invalid_arguments: arguments\/name /);

      const forwarded = await client.callTool({ name: 'ide.device.list', arguments: {} });
      assert.equal(forwarded.isError, true);
      assert.equal(forwarded.content[0].text, 'Main connection unavailable');
    } finally {
      await client.close();
    }
  });

  test('Accept and protocol-version headers, and batches by the agreed version', async () => {
    const { client, transport } = await connect(`http://${daemon.host}/mcp`);
    try {
      assert.equal(transport.protocolVersion, '2025-06-18', 'the client library settles on our newest version');
      const post = (headers, body = { jsonrpc: '2.0', id: 7, method: 'ping' }) => request(daemon.port, {
        method: 'POST', target: '/mcp',
        headers: { Host: daemon.host, 'Content-Type': 'application/json', 'Mcp-Session-Id': transport.sessionId, ...headers },
        body: JSON.stringify(body),
      });
      const both = 'application/json, text/event-stream';
      const cases = [
        { what: 'as the client library sends it', headers: { Accept: both, 'Mcp-Protocol-Version': '2025-06-18' }, status: 200 },
        { what: 'an unsupported version', headers: { Accept: both, 'Mcp-Protocol-Version': '2099-01-01' }, status: 400 },
        { what: 'JSON only', headers: { Accept: 'application/json' }, status: 406 },
        { what: 'no Accept', headers: {}, status: 406 },
      ];
      for (const c of cases) assert.equal((await post(c.headers)).status, c.status, c.what);
      const stream = await request(daemon.port, {
        target: '/mcp', headers: { Host: daemon.host, Accept: 'application/json', 'Mcp-Session-Id': transport.sessionId },
      });
      assert.equal(stream.status, 406, 'an event stream the client does not accept');

      const batch = [{ jsonrpc: '2.0', id: 1, method: 'ping' }, { jsonrpc: '2.0', id: 2, method: 'tools/list' }];
      const refused = await post({ Accept: both, 'Mcp-Protocol-Version': '2025-06-18' }, batch);
      assert.equal(refused.status, 400, 'no batches in 2025-06-18');
      assert.equal(JSON.parse(refused.body).error.code, -32600);

      // A session agreed on 2025-03-26 takes them.
      const init = await rawInit('/mcp');
      const older = init.headers['mcp-session-id'];
      assert.equal(JSON.parse(init.body).result.protocolVersion, '2025-03-26');
      const answered = await post({ Accept: both, 'Mcp-Session-Id': older }, batch);
      assert.equal(answered.status, 200);
      const replies = JSON.parse(answered.body);
      assert.deepEqual(replies.map((r) => r.id), [1, 2]);
      assert.deepEqual(replies[1].result.tools.map((t) => t.name), LOCAL_TOOLS);

      const { tools } = await client.listTools();
      assert.equal(tools.length, LOCAL_TOOLS.length, 'refused requests leave the session working');
    } finally {
      await client.close();
    }
  });

  test('a client still sending a body over the limit reads the 413', async () => {
    const size = 16 * 1024 * 1024;
    const outcome = await new Promise((resolve) => {
      let text = '';
      let error = null;
      const socket = net.connect(daemon.port, '127.0.0.1', () => {
        socket.write(`POST /mcp HTTP/1.1\r\nHost: ${daemon.host}\r\nContent-Type: application/json\r\n` +
          `Accept: application/json, text/event-stream\r\nContent-Length: ${size}\r\n\r\n`);
        // All of it, before the answer is looked at.
        socket.write(Buffer.alloc(size, 0x20));
      });
      socket.on('data', (chunk) => (text += chunk));
      socket.on('error', (e) => (error = e));
      socket.on('close', () => resolve({ text, error }));
    });
    assert.equal(outcome.error, null, 'the connection is not reset under the client');
    assert.match(outcome.text, /^HTTP\/1\.1 413 /);
  });

  test('ending a session, and releasing its scope, closes it', async () => {
    const ended = await connect(`http://${daemon.host}/mcp`);
    const endedId = ended.transport.sessionId;
    await ended.transport.terminateSession();
    await ended.client.close();
    const afterEnd = await request(daemon.port, {
      method: 'POST', target: '/mcp',
      headers: { Host: daemon.host, 'Content-Type': 'application/json', 'Mcp-Session-Id': endedId },
      body: JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'ping' }),
    });
    assert.equal(afterEnd.status, 404);

    const { leaseId, url } = await createScope('n', 'released');
    const { client, transport } = await connect(url);
    const sessionId = transport.sessionId;
    await client.ping();
    assert.equal((await scopeRoute('/api/agent-scopes/release', { namespace: 'n', leaseId })).status, 200);
    await client.close();
    const scoped = new URL(url);
    const next = await request(daemon.port, {
      method: 'POST', target: `${scoped.pathname}${scoped.search}`,
      headers: { Host: daemon.host, 'Content-Type': 'application/json', 'Mcp-Session-Id': sessionId },
      body: JSON.stringify({ jsonrpc: '2.0', id: 3, method: 'ping' }),
    });
    // The scope is gone with its last lease: the query itself is refused now.
    assert.equal(next.status, 401);
    const fresh = new Client({ name: 'e2e', version: '1.0.0' });
    await assert.rejects(fresh.connect(new StreamableHTTPClientTransport(new URL(url))), 'a new initialize is refused');
    assert.equal((await rawInit(`${scoped.pathname}${scoped.search}`)).status, 401);
  });
});

// Resolves once `check()` holds; the test's own time limit bounds the wait.
async function until(check) {
  while (!check()) await new Promise((resolve) => setTimeout(resolve, 10));
}

describe('MCP service with a fake Main', () => {
  const token = `tok-${randomUUID()}`;
  let daemon;
  let httpMain;
  let controlMain;
  // Calls of this tool are held by the fake until the test lets them go.
  const held = [];
  const respond = async (req) => {
    if (req.method === 'GET' && req.target === '/mcp/tools') return { status: 200, body: { names: ['ide.device.list', 'ide.getCallStatus'], prefixes: [] } };
    if (req.method === 'POST' && req.target === '/mcp/call') {
      const call = JSON.parse(req.body.toString());
      if (call.name === 'ide.remoteDebug.start') await new Promise((resolve) => held.push(resolve));
      return { status: 200, body: { answeredBy: 'main', name: call.name } };
    }
    if (req.method === 'POST' && req.target === '/mcp/cancel') return { status: 200, body: {} };
    return { status: 404, body: { code: 'not_found' } };
  };
  const control = () => ({ Host: daemon.host, Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' });
  const calls = (main, target) => main.requests.filter((r) => r.target === target).map((r) => ({ ...r, json: r.body.length ? JSON.parse(r.body.toString()) : null }));

  before(async () => {
    daemon = await startDaemon(token);
    httpMain = await FakeMain.connect(`ws://${daemon.host}/api/transport/http`, { headers: { Authorization: `Bearer ${token}` }, respond });
  });
  after(async () => {
    held.forEach((release) => release());
    // Main's connections stay open: shutdown ends them itself.
    daemon.child.kill('SIGTERM');
    const { code } = await daemon.exited;
    assert.equal(code, 0, daemon.stderr);
  });

  async function scopedClient(ns, sessionId) {
    const r = await request(daemon.port, {
      method: 'POST', target: '/api/agent-scopes', headers: control(),
      body: JSON.stringify({ namespace: ns, sessionId, runId: 'r', leaseId: randomUUID() }),
    });
    assert.equal(r.status, 200);
    return connect(JSON.parse(r.body).url);
  }

  test('list, call and schema refusal over the http connection', async () => {
    const status = await request(daemon.port, { target: '/api/status', headers: control() });
    assert.equal(JSON.parse(status.body).mainConnected, true);

    const { client, transport } = await scopedClient('n', 's');
    try {
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name), [...LOCAL_TOOLS, 'ide.device.list', 'ide.getCallStatus']);
      assert.equal(tools.find((t) => t.name === 'ide.device.list').description, '获取设备列表');
      assert.equal(calls(httpMain, '/mcp/tools').length, 1, 'the list asks Main over http while control is closed');

      const result = await client.callTool({ name: 'ide.device.list', arguments: { filter: 'usb' } });
      assert.deepEqual(result.structuredContent, { answeredBy: 'main', name: 'ide.device.list' });
      const [call] = calls(httpMain, '/mcp/call');
      const label = Buffer.concat([Buffer.from('zolt-agent-confirmation-owner-v1'), Buffer.from([0]), Buffer.from('["n","s",null]')]);
      const owner = `agent:${createHash('sha256').update(label).digest('hex')}`;
      assert.deepEqual(call.json.confirmationOwner, { id: owner, namespace: 'n', sessionId: 's', projectId: null });
      assert.equal(call.json.sessionId, transport.sessionId);
      assert.equal(call.json.name, 'ide.device.list');
      assert.deepEqual(call.json.arguments, { filter: 'usb' });
      assert.equal(call.json.projectId, null);
      assert.match(call.json.requestId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

      const before = httpMain.requests.length;
      const refused = await client.callTool({ name: 'ide.settings.updateDebugBaseLibVersion', arguments: { version: 3 } });
      assert.equal(refused.isError, true);
      assert.equal(httpMain.requests.length, before, 'Main receives nothing');
    } finally {
      await client.close();
    }
  });

  test('cancellation without, then with, the control connection', async () => {
    const { client, transport } = await scopedClient('n', 'cancel');
    try {
      const cancelOnce = async () => {
        const abort = new AbortController();
        const pending = client.callTool({ name: 'ide.remoteDebug.start', arguments: {} }, undefined, { signal: abort.signal });
        await until(() => held.length > 0);
        abort.abort();
        await assert.rejects(pending);
        return { requestId: calls(httpMain, '/mcp/call').at(-1).json.requestId };
      };

      await cancelOnce();
      await until(() => daemon.stderr.includes('cancel_control_unavailable'));
      assert.match(daemon.stderr, /cancel_control_unavailable: Cancel control pipe unavailable/);
      assert.equal(calls(httpMain, '/mcp/cancel').length, 0, 'no cancellation goes over http');
      held.splice(0).forEach((release) => release());

      controlMain = await FakeMain.connect(`ws://${daemon.host}/api/transport/control`, { headers: { Authorization: `Bearer ${token}` }, respond });
      const status = await client.callTool({ name: 'ide.getCallStatus', arguments: {} });
      assert.equal(status.structuredContent.name, 'ide.getCallStatus');
      assert.equal(calls(controlMain, '/mcp/call').length, 1, 'the status call travels over control');
      assert.equal(calls(httpMain, '/mcp/call').filter((c) => c.json.name === 'ide.getCallStatus').length, 0);

      const { requestId } = await cancelOnce();
      await until(() => calls(controlMain, '/mcp/cancel').length === 1);
      assert.deepEqual(calls(controlMain, '/mcp/cancel')[0].json, { sessionId: transport.sessionId, requestId });
      held.splice(0).forEach((release) => release());
    } finally {
      await client.close();
    }
  });

  test('a request id already in flight is refused; cancelling it and closing the session reach Main for the first call', async () => {
    controlMain ??= await FakeMain.connect(`ws://${daemon.host}/api/transport/control`, { headers: { Authorization: `Bearer ${token}` }, respond });
    const created = await request(daemon.port, {
      method: 'POST', target: '/api/agent-scopes', headers: control(),
      body: JSON.stringify({ namespace: 'n', sessionId: 'repeat', runId: 'r', leaseId: randomUUID() }),
    });
    const url = new URL(JSON.parse(created.body).url);
    const target = `${url.pathname}${url.search}`;
    const mcp = { Host: daemon.host, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
    const init = await request(daemon.port, { method: 'POST', target, headers: mcp, body: INIT });
    const headers = { ...mcp, 'Mcp-Session-Id': init.headers['mcp-session-id'] };
    const session = headers['Mcp-Session-Id'];
    const post = (body) => request(daemon.port, { method: 'POST', target, headers, body: JSON.stringify(body) });
    const heldCall = (id) => ({ jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'ide.remoteDebug.start', arguments: {} } });
    const forwarded = () => calls(httpMain, '/mcp/call').filter((c) => c.json.sessionId === session).map((c) => c.json.requestId);
    const cancelled = () => calls(controlMain, '/mcp/cancel').filter((c) => c.json.sessionId === session).map((c) => c.json.requestId);
    try {
      const first = post(heldCall(7));
      await until(() => forwarded().length === 1);
      const repeated = await within(GENEROUS_MS, 'the repeated id', post(heldCall(7)));
      assert.equal(repeated.status, 400);
      assert.deepEqual(JSON.parse(repeated.body), { jsonrpc: '2.0', id: 7, error: { code: -32600, message: 'Request id already in use' } });
      const other = post(heldCall(8));
      await until(() => forwarded().length === 2);
      const [firstId, otherId] = forwarded();

      assert.equal((await post({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 7 } })).status, 202);
      await until(() => cancelled().length === 1);
      assert.deepEqual(cancelled(), [firstId], 'the cancellation reaches the first call');

      assert.equal((await request(daemon.port, { method: 'DELETE', target, headers })).status, 200);
      for (const answered of await Promise.all([first, other])) {
        assert.equal(answered.status, 200);
        assert.equal(JSON.parse(answered.body).result.content[0].text, 'session_closed');
      }
      await until(() => cancelled().length === 3);
      assert.deepEqual(cancelled().slice(1).sort(), [firstId, otherId].sort(), 'the close cancels every call the session forwarded');
    } finally {
      held.splice(0).forEach((release) => release());
    }
  });
});

// Resident memory of process `pid` now and at its peak, in MiB.
function memoryOf(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const mib = (field) => Number(status.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'))[1]) / 1024;
  return { now: mib('VmRSS'), peak: mib('VmHWM') };
}

describe('MCP batches', () => {
  const BATCH_LIMIT = 100;
  const ANSWER_LIMIT = 8 * 1024 * 1024;
  const TOO_LARGE = { jsonrpc: '2.0', id: null, error: { code: -32600, message: 'Batch too large' } };
  const call = (id, name = 'ide.device.list') => ({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: {} } });
  const token = `tok-${randomUUID()}`;
  let daemon;
  let main;
  // What Main answers to a tool call; while `holding`, calls wait in `held` until released.
  let mainAnswer = () => ({ answeredBy: 'main' });
  const held = [];
  let holding = false;
  const respond = async (req) => {
    if (req.method === 'POST' && req.target === '/mcp/call') {
      if (holding) await new Promise((resolve) => held.push(resolve));
      return { status: 200, body: mainAnswer(JSON.parse(req.body.toString())) };
    }
    return { status: 404, body: { code: 'not_found' } };
  };
  const mainCalls = () => main.requests.filter((r) => r.target === '/mcp/call').length;

  // A session agreed on 2025-03-26 (the version that takes batches), scoped so its calls reach Main.
  async function batchSession(d = daemon, scoped = true) {
    let target = '/mcp';
    if (scoped) {
      const r = await request(d.port, {
        method: 'POST', target: '/api/agent-scopes',
        headers: { Host: d.host, Authorization: `Bearer ${d.token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ namespace: 'n', sessionId: `b-${randomUUID()}`, runId: 'r', leaseId: randomUUID() }),
      });
      assert.equal(r.status, 200);
      const url = new URL(JSON.parse(r.body).url);
      target = `${url.pathname}${url.search}`;
    }
    const headers = { Host: d.host, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
    const init = await request(d.port, { method: 'POST', target, headers, body: INIT });
    assert.equal(init.status, 200);
    const post = (body) => request(d.port, {
      method: 'POST', target, headers: { ...headers, 'Mcp-Session-Id': init.headers['mcp-session-id'] },
      body: typeof body === 'string' ? body : JSON.stringify(body),
    });
    assert.equal((await post({ jsonrpc: '2.0', method: 'notifications/initialized' })).status, 202);
    return post;
  }

  before(async () => {
    daemon = await startDaemon(token);
    main = await FakeMain.connect(`ws://${daemon.host}/api/transport/http`, { headers: { Authorization: `Bearer ${token}` }, respond });
  });
  after(async () => {
    held.splice(0).forEach((release) => release());
    daemon.child.kill('SIGTERM');
    const { code } = await daemon.exited;
    assert.equal(code, 0, daemon.stderr);
  });

  test('a batch of up to 100 messages runs; one more is refused whole, before any of it runs', async () => {
    const post = await batchSession();
    const atLimit = await post(Array.from({ length: BATCH_LIMIT }, (_, i) => call(i + 1)));
    assert.equal(atLimit.status, 200);
    const replies = JSON.parse(atLimit.body);
    assert.deepEqual(replies.map((r) => r.id), Array.from({ length: BATCH_LIMIT }, (_, i) => i + 1));
    assert.ok(replies.every((r) => r.result?.structuredContent?.answeredBy === 'main'));

    const before = mainCalls();
    const cases = [
      { what: 'one call too many', body: Array.from({ length: BATCH_LIMIT + 1 }, (_, i) => call(i + 1)) },
      { what: 'the call last, past the limit', body: [...Array.from({ length: BATCH_LIMIT }, (_, i) => ({ jsonrpc: '2.0', id: i, method: 'ping' })), call('late')] },
    ];
    for (const c of cases) {
      const refused = await post(c.body);
      assert.equal(refused.status, 400, c.what);
      assert.deepEqual(JSON.parse(refused.body), TOO_LARGE, c.what);
    }
    assert.equal(mainCalls(), before, 'no call of a refused batch reaches Main');
  });

  test('replies past 8 MiB in all are refused for their ids, and the calls after them never run', async () => {
    const post = await batchSession();
    const blob = 'x'.repeat(300_000);
    mainAnswer = () => ({ blob });
    try {
      const before = mainCalls();
      const r = await post(Array.from({ length: BATCH_LIMIT }, (_, i) => call(i + 1)));
      assert.equal(r.status, 200);
      assert.ok(r.body.length <= ANSWER_LIMIT + 128 * BATCH_LIMIT, `${r.body.length} bytes`);
      const replies = JSON.parse(r.body);
      assert.deepEqual(replies.map((x) => x.id), Array.from({ length: BATCH_LIMIT }, (_, i) => i + 1));
      const answered = replies.findIndex((x) => x.error);
      assert.ok(answered > 0, 'the replies within the bound are sent');
      assert.ok(replies.slice(0, answered).every((x) => x.result.structuredContent.blob === blob));
      for (const x of replies.slice(answered)) assert.deepEqual(x.error, { code: -32603, message: 'Batch answer too large' });
      assert.equal(mainCalls() - before, answered + 1, 'the call that passed the bound ran; none after it did');
    } finally {
      mainAnswer = () => ({ answeredBy: 'main' });
    }
  });

  test('health and status answer while a batch of slow calls runs', async () => {
    const post = await batchSession();
    holding = true;
    const before = mainCalls();
    let settled = false;
    const batch = post(Array.from({ length: BATCH_LIMIT }, (_, i) => call(i + 1))).finally(() => { settled = true; });
    try {
      await until(() => held.length > 0);
      const health = await request(daemon.port, { target: '/health', headers: { Host: daemon.host } });
      const status = await request(daemon.port, { target: '/api/status', headers: { Host: daemon.host, Authorization: `Bearer ${token}` } });
      assert.equal(health.status, 200);
      assert.equal(status.status, 200);
      assert.equal(settled, false, 'both answered while the batch was still running');
    } finally {
      holding = false;
      held.splice(0).forEach((release) => release());
    }
    const answered = await batch;
    assert.equal(answered.status, 200);
    assert.equal(JSON.parse(answered.body).length, BATCH_LIMIT);
    assert.equal(mainCalls() - before, BATCH_LIMIT);
  });

  test('a whole body of tiny messages is refused at once, without the memory it would take', async (t) => {
    // A daemon of its own, so that its peak memory is this batch's alone.
    const own = await startToolgate(`tok-${randomUUID()}`);
    try {
      const post = await batchSession(own, false);
      const start = memoryOf(own.child.pid);
      const body = `[${Array(89_240).fill('{"jsonrpc":"2.0","method":"tools/list","id":1}').join(',')}]`;
      assert.ok(body.length <= 4 * 1024 * 1024, 'within the body limit');
      const began = performance.now();
      const refused = await post(body);
      // How long it took is reported, not judged: on a loaded machine the upload alone varies.
      t.diagnostic(`answered in ${(performance.now() - began).toFixed(0)} ms`);
      assert.equal(refused.status, 400);
      assert.deepEqual(JSON.parse(refused.body), TOO_LARGE);
      const end = memoryOf(own.child.pid);
      assert.ok(end.peak - start.now <= 32, `resident memory went from ${start.now.toFixed(1)} MiB to a peak of ${end.peak.toFixed(1)} MiB`);
      assert.equal((await post({ jsonrpc: '2.0', id: 2, method: 'ping' })).status, 200, 'the session still answers');
    } finally {
      await stopDaemon(own);
    }
  });
});

// Runs the validator program on `inputs` (one object per line), in order.
async function ourVerdicts(inputs) {
  const child = spawn(SCHEMA_TOOL, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const out = [];
  const lines = readline.createInterface({ input: child.stdout });
  lines.on('line', (l) => out.push(JSON.parse(l)));
  const done = new Promise((resolve) => child.once('exit', resolve));
  child.stdin.end(inputs.map((i) => JSON.stringify(i)).join('\n') + '\n');
  assert.equal(await done, 0);
  return out;
}

async function catalogueTools() {
  const child = spawn(SCHEMA_TOOL, ['catalogue'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let text = '';
  child.stdout.on('data', (c) => (text += c));
  await new Promise((resolve) => child.once('exit', resolve));
  return text.trim().split('\n').map((l) => JSON.parse(l));
}

describe('schema validator against ajv', () => {
  const ajv = new Ajv2020({ strict: false, allErrors: false });

  test('agrees on a table of schemas and instances', async () => {
    const table = [
      [{ type: 'integer' }, [1, 1.0, 1.5, '1', null]],
      [{ type: ['string', 'null'] }, ['a', null, 0, false]],
      [{ enum: [1, 'a', null, { b: [1] }] }, [1, 1.0, 'a', 'b', null, { b: [1] }, { b: [2] }]],
      [{ const: { a: 1, b: [true] } }, [{ b: [true], a: 1 }, { a: 1 }, [1]]],
      [{ minimum: 1, maximum: 10 }, [0, 1, 10, 10.5, '0']],
      [{ minLength: 2, maxLength: 3 }, ['a', 'ab', 'abcd', 'é', 'éé', '😀', '😀😀', 5]],
      [{ pattern: '^[a-z]+\\.[A-Za-z]+$' }, ['ide.device', 'ide.', 'Ide.x', 'a.b.c']],
      [{ pattern: 'b+' }, ['abba', 'aaa']],
      [{ pattern: '^\\d{3}-\\w+$' }, ['123-abc', '12-abc', '123-']],
      [{ minItems: 1, maxItems: 2, items: { type: 'string' } }, [[], ['a'], ['a', 'b', 'c'], ['a', 1], 'x']],
      [{ type: 'object', properties: { a: { type: 'string' } }, required: ['a'], additionalProperties: false },
        [{ a: 'x' }, {}, { a: 1 }, { a: 'x', b: 1 }, []]],
      [{ properties: { a: {} }, additionalProperties: { type: 'number' } }, [{ a: 'x', b: 1 }, { b: 'y' }]],
      [{ anyOf: [{ type: 'string' }, { minimum: 3 }] }, ['s', 4, 2, null]],
      [{ oneOf: [{ type: 'integer' }, { minimum: 3 }] }, [2, 4, 2.5, 3.5]],
      [{ properties: { 'a/b': { properties: { 'c~d': { type: 'null' } } } } }, [{ 'a/b': { 'c~d': 0 } }, { 'a/b': { 'c~d': null } }]],
      [true, [1, 'x']],
      [false, [1, 'x']],
    ];
    const inputs = [];
    for (const [schema, instances] of table) for (const instance of instances) inputs.push({ schema, instance });
    const ours = await ourVerdicts(inputs);
    assert.equal(ours.length, inputs.length);
    inputs.forEach((input, i) => {
      const theirs = ajv.validate(input.schema, input.instance);
      assert.equal(ours[i].valid, theirs, `${JSON.stringify(input.schema)} on ${JSON.stringify(input.instance)}`);
    });
  });

  test('agrees on every tool of the catalogue, whose schemas ajv accepts as written', async () => {
    const strict = new Ajv2020({ strict: true });
    const tools = await catalogueTools();
    assert.ok(tools.length > 70);
    const instances = [
      {}, [], 'x', { name: 'kit', version: '' }, { name: '', version: '1' }, { version: '2.1.0' }, { version: 2 },
      { operation: 'status', timeoutMs: 60000 }, { operation: 'status', timeoutMs: 0 }, { operation: 'reload', timeoutMs: 1.5 },
      { operation: 'bogus' }, { operation: 'events.read', input: [] }, { id: 'miniapp' }, { id: 3 }, { intent: 'dev' },
    ];
    const inputs = [];
    for (const tool of tools) {
      strict.compile(tool.inputSchema);
      for (const instance of instances) inputs.push({ tool: tool.name, schema: tool.inputSchema, instance });
    }
    const ours = await ourVerdicts(inputs.map(({ tool, instance }) => ({ tool, instance })));
    let refusals = 0;
    inputs.forEach((input, i) => {
      const theirs = ajv.validate(input.schema, input.instance);
      if (!theirs) refusals += 1;
      assert.equal(ours[i].valid, theirs, `${input.tool} on ${JSON.stringify(input.instance)}`);
    });
    assert.ok(refusals > 2 * tools.length, 'the table holds refusals beyond the non-objects');
  });
});
