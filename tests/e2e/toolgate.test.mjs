// Black-box tests of toolgate, the MCP daemon: its bootstrap and ready line,
// its exit codes, the guard in front of every route, the status and health
// routes and the agent-scope routes, talked to as the agent daemon and Main
// talk to it (node's own HTTP client, headers set by hand).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { runWithInput, startDaemon as launchAndWait, startToolgate, trackLaunched } from './lib/daemon.mjs';
import { ended, until } from './lib/wait.mjs';

const TOOLGATE = path.join(process.env.BACKEND_BIN_DIR ?? '', 'toolgate');
const READY = /^\{"endpoint":"http:\/\/127\.0\.0\.1:([0-9]+)\/mcp","instanceId":"([0-9a-f-]{36})","instance_id":"([0-9a-f-]{36})","protocolVersion":1,"type":"ready"\}$/;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

// Starts a daemon (see startToolgate) and checks its ready line.
async function startDaemon(token = 't0k') {
  const daemon = await startToolgate(token);
  const match = READY.exec(daemon.line);
  assert.ok(match, `ready line: ${daemon.line}`);
  daemon.instanceId = match[2];
  return daemon;
}

// One request with exactly the given headers (Host included).
function request(port, { method = 'GET', path: target = '/', headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, method, path: target, headers, agent: false, setHost: false },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c) => (text += c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
      },
    );
    req.once('error', reject);
    if (body !== undefined) req.end(body);
    else req.end();
  });
}

describe('bootstrap and exit', () => {
  test('the ready line, then exit 0 when standard input closes', async () => {
    const daemon = await startDaemon();
    assert.equal(daemon.instanceId, READY.exec(daemon.line)[3]);
    assert.match(daemon.instanceId, UUID);
    // Bytes after the bootstrap line do not stop the daemon.
    daemon.child.stdin.write('more bytes\n');
    const health = await request(daemon.port, { path: '/health', headers: { Host: daemon.host } });
    assert.equal(health.status, 200);
    daemon.child.stdin.end();
    assert.deepEqual(await daemon.exited, { code: 0, signal: null });
    assert.equal(daemon.stdout, `${daemon.line}\n`, 'the ready line is the only output');
  });

  test('two daemons get different ports and instance ids', async () => {
    const a = await startDaemon();
    const b = await startDaemon();
    assert.notEqual(a.port, b.port);
    assert.notEqual(a.instanceId, b.instanceId);
    a.child.stdin.end();
    b.child.stdin.end();
    await Promise.all([a.exited, b.exited]);
  });

  const cases = [
    { what: 'empty input', input: '', code: 0, stderr: null },
    { what: 'input ending inside the line', input: '{"token":"t0k"}', code: 0, stderr: null },
    { what: 'empty token', input: '{"token":""}\n', code: 1, stderr: 'token is required' },
    { what: 'duplicate token', input: '{"token":"t","token":"u"}\n', code: 1, stderr: 'token' },
    { what: 'missing token', input: '{}\n', code: 1, stderr: 'token' },
    { what: '65537-byte line', input: 'x'.repeat(65537) + '\n', code: 1, stderr: 'bootstrap exceeds 64 KiB' },
    { what: 'not JSON', input: 'hello\n', code: 1, stderr: '' },
  ];
  for (const c of cases) {
    test(`bootstrap: ${c.what}`, async () => {
      const result = await runWithInput(TOOLGATE, c.input);
      assert.equal(result.code, c.code);
      assert.equal(result.stdout, '', 'no ready line');
      if (c.stderr === null) {
        assert.equal(result.stderr, '');
      } else {
        assert.ok(result.stderr.startsWith('Error: '), result.stderr);
        assert.ok(result.stderr.includes(c.stderr), result.stderr);
        assert.equal(result.stderr.split('\n').filter(Boolean).length, 1, 'one error line');
      }
    });
  }

  test('a line of exactly 65536 bytes is accepted', async () => {
    const line = ' '.repeat(65536 - '{"token":"t0k"}'.length) + '{"token":"t0k"}';
    assert.equal(line.length, 65536);
    const result = await runWithInput(TOOLGATE, line + '\n');
    assert.equal(result.code, 0);
    assert.match(result.stdout, /^\{"endpoint":.*"type":"ready"\}\n$/);
  });

  test('SIGTERM ends the daemon with 0 and the port stops listening', async () => {
    const daemon = await startDaemon();
    daemon.child.kill('SIGTERM');
    assert.deepEqual(await daemon.exited, { code: 0, signal: null });
    await assert.rejects(
      new Promise((resolve, reject) => {
        const socket = net.connect(daemon.port, '127.0.0.1');
        socket.once('connect', () => {
          socket.destroy();
          resolve();
        });
        socket.once('error', reject);
      }),
      { code: 'ECONNREFUSED' },
    );
  });

  test('SIGINT ends the daemon with 0', async () => {
    const daemon = await startDaemon();
    daemon.child.kill('SIGINT');
    assert.deepEqual(await daemon.exited, { code: 0, signal: null });
  });
});

describe('stop signals during work', () => {
  const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'toolgate-signals-')));
  const launched = trackLaunched();
  // Version commands a failed case leaves behind.
  const leftovers = [];
  after(() => {
    for (const pid of leftovers) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    fs.rmSync(scratch, { recursive: true, force: true });
  });
  const INIT = JSON.stringify({
    jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
  });

  // A terminal that closes sends SIGHUP; SIGQUIT comes from a keyboard too.
  for (const signal of ['SIGTERM', 'SIGHUP', 'SIGQUIT']) {
    test(`${signal} while ide.getCli runs its version command: exit 0, the command stopped`, async () => {
      // The IDE's program on the search path: notes its pid, then never answers.
      const dir = fs.mkdtempSync(path.join(scratch, 'cli-'));
      const marks = path.join(dir, 'pids');
      fs.writeFileSync(path.join(dir, 'dwem'), `#!/bin/sh\necho $$ >> ${marks}\nexec sleep 1000\n`, { mode: 0o755 });
      const daemon = await launchAndWait(TOOLGATE, { token: 't0k', cli: { product: 'dwem', searchPath: dir } }, { launched });
      const mcp = { Host: daemon.host, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
      const init = await request(daemon.port, { method: 'POST', path: '/mcp', headers: mcp, body: INIT });
      assert.equal(init.status, 200, init.body);
      const session = { ...mcp, 'Mcp-Session-Id': init.headers['mcp-session-id'] };
      const initialized = JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' });
      assert.equal((await request(daemon.port, { method: 'POST', path: '/mcp', headers: session, body: initialized })).status, 202);
      const call = JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'ide.getCli', arguments: {} } });
      request(daemon.port, { method: 'POST', path: '/mcp', headers: session, body: call }).catch(() => {});
      await until('the version command to start', () => fs.existsSync(marks) && fs.readFileSync(marks, 'utf8').endsWith('\n'));
      const pids = fs.readFileSync(marks, 'utf8').trim().split('\n').map(Number);
      leftovers.push(...pids);
      daemon.child.kill(signal);
      assert.deepEqual(await daemon.exited, { code: 0, signal: null }, daemon.stderr);
      await ended(pids);
    });
  }
});

describe('routes', () => {
  let daemon;
  before(async () => {
    daemon = await startDaemon('t0k');
  });
  after(async () => {
    daemon.child.stdin.end();
    await daemon.exited;
  });

  const bearer = () => ({ Host: daemon.host, Authorization: `Bearer ${daemon.token}` });

  test('guard and route table', async () => {
    const cases = [
      { what: 'health', method: 'GET', path: '/health', headers: () => ({ Host: daemon.host }), status: 200, body: '{"ok":true}' },
      { what: 'health via localhost', method: 'GET', path: '/health', headers: () => ({ Host: `localhost:${daemon.port}` }), status: 400, body: '' },
      { what: 'health by POST', method: 'POST', path: '/health', headers: () => ({ Host: daemon.host }), status: 405, body: '' },
      { what: 'unknown path', method: 'GET', path: '/nope', headers: () => ({ Host: daemon.host }), status: 404, body: '' },
      { what: 'status without token', method: 'GET', path: '/api/status', headers: () => ({ Host: daemon.host }), status: 401, body: '' },
      { what: 'status with a wrong token', method: 'GET', path: '/api/status', headers: () => ({ Host: daemon.host, Authorization: 'Bearer t0K' }), status: 401, body: '' },
      { what: 'status with an Origin', method: 'GET', path: '/api/status', headers: () => ({ ...bearer(), Origin: 'http://127.0.0.1' }), status: 401, body: '' },
      { what: 'status with a trailing slash', method: 'GET', path: '/api/status/', headers: bearer, status: 404, body: '' },
      { what: 'scope routes without token', method: 'POST', path: '/api/agent-scopes', headers: () => ({ Host: daemon.host }), status: 401, body: '' },
      { what: 'mcp from another origin', method: 'POST', path: '/mcp', headers: () => ({ Host: daemon.host, Origin: 'http://example.com' }), status: 403, body: '' },
      { what: 'mcp with a malformed scope', method: 'POST', path: '/mcp?agent_scope=nope', headers: () => ({ Host: daemon.host }), status: 401, body: '' },
    ];
    for (const c of cases) {
      const r = await request(daemon.port, { method: c.method, path: c.path, headers: c.headers() });
      assert.equal(r.status, c.status, c.what);
      assert.equal(r.body, c.body, c.what);
    }
    const refused = await request(daemon.port, { method: 'POST', path: '/health', headers: { Host: daemon.host } });
    assert.match(refused.headers.allow ?? '', /GET/);
  });

  test('status', async () => {
    const r = await request(daemon.port, { path: '/api/status', headers: bearer() });
    assert.equal(r.status, 200);
    assert.match(r.headers['content-type'], /application\/json/);
    assert.equal(
      r.body,
      JSON.stringify({ instanceId: daemon.instanceId, instance_id: daemon.instanceId, mainConnected: false }),
    );
  });

  const post = (route, body, extra = {}) =>
    request(daemon.port, {
      method: 'POST',
      path: route,
      headers: { ...bearer(), 'Content-Type': 'application/json', ...extra },
      body: typeof body === 'string' ? body : JSON.stringify(body),
    });

  test('create, join, conflict, renew, release, revoke', async () => {
    const ns = `ns-${randomUUID()}`;
    const leaseId = randomUUID();
    const created = await post('/api/agent-scopes', { namespace: ns, sessionId: 's', runId: 'r', leaseId });
    assert.equal(created.status, 200);
    const answer = JSON.parse(created.body);
    assert.deepEqual(Object.keys(answer), ['leaseId', 'url']);
    assert.equal(answer.leaseId, leaseId);
    const prefix = `http://${daemon.host}/mcp?agent_scope=`;
    assert.ok(answer.url.startsWith(prefix), answer.url);
    const token = answer.url.slice(prefix.length);
    assert.match(token, UUID);

    const second = await post('/api/agent-scopes', { namespace: ns, sessionId: 's', runId: 'r2', leaseId: randomUUID() });
    assert.equal(second.status, 200);
    assert.equal(JSON.parse(second.body).url, answer.url, 'same key, same url');

    const conflict = await post('/api/agent-scopes', { namespace: ns, sessionId: 's', runId: 'other', leaseId });
    assert.equal(conflict.status, 409);
    assert.equal(conflict.body, '');

    const scoped = await request(daemon.port, { method: 'POST', path: `/mcp?agent_scope=${token}`, headers: { Host: daemon.host } });
    assert.notEqual(scoped.status, 401, 'a live scope is admitted');

    assert.equal((await post('/api/agent-scopes/renew', { namespace: ns, leaseId })).status, 200);
    assert.equal((await post('/api/agent-scopes/renew', { namespace: ns, leaseId: randomUUID() })).status, 404);
    assert.equal((await post('/api/agent-scopes/release', { namespace: ns, leaseId: randomUUID() })).status, 200);
    assert.equal((await post('/api/agent-scopes/revoke', { namespace: ns })).status, 200);

    const revoked = await request(daemon.port, { method: 'POST', path: `/mcp?agent_scope=${token}`, headers: { Host: daemon.host } });
    assert.equal(revoked.status, 401, 'a revoked scope is refused');
    assert.equal((await post('/api/agent-scopes/renew', { namespace: ns, leaseId })).status, 404);
  });

  test('agent-scope bodies that are refused', async () => {
    const lease = randomUUID();
    const cases = [
      { what: 'empty projectId', route: '/api/agent-scopes', body: { namespace: 'n', sessionId: 's', projectId: '', runId: 'r', leaseId: lease }, status: 400 },
      { what: 'extra member', route: '/api/agent-scopes', body: { namespace: 'n', sessionId: 's', runId: 'r', leaseId: lease, extra: 1 }, status: 422 },
      { what: '1025-byte runId', route: '/api/agent-scopes', body: { namespace: 'n', sessionId: 's', runId: 'r'.repeat(1025), leaseId: lease }, status: 400 },
      { what: 'leaseId not a UUID', route: '/api/agent-scopes', body: { namespace: 'n', sessionId: 's', runId: 'r', leaseId: 'abc' }, status: 400 },
      { what: 'not JSON', route: '/api/agent-scopes', body: '{"namespace":', status: 400 },
      { what: 'wrong content type', route: '/api/agent-scopes/renew', body: { namespace: 'n', leaseId: lease }, extra: { 'Content-Type': 'text/plain' }, status: 415 },
      { what: 'revoke naming session and project', route: '/api/agent-scopes/revoke', body: { namespace: 'n', sessionId: 's', projectId: 'p' }, status: 400 },
      { what: 'renew of an unknown lease', route: '/api/agent-scopes/renew', body: { namespace: 'n', leaseId: lease }, status: 404 },
      { what: 'release of an unknown lease', route: '/api/agent-scopes/release', body: { namespace: 'n', leaseId: lease }, status: 200 },
      { what: '65537-byte body', route: '/api/agent-scopes/renew', body: ' '.repeat(65537), status: 413 },
    ];
    for (const c of cases) {
      const r = await post(c.route, c.body, c.extra);
      assert.equal(r.status, c.status, c.what);
      if ([200, 400, 404].includes(c.status) && c.what !== 'not JSON') assert.equal(r.body, '', `${c.what}: empty body`);
    }
    // None of them created anything: the lease is still free for a create.
    const created = await post('/api/agent-scopes', { namespace: 'n', sessionId: 's', runId: 'r', leaseId: lease });
    assert.equal(created.status, 200);
  });
});
