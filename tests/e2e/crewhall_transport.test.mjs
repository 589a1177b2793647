// Black-box tests of the agent daemon's main connection and its workspace
// listing: the upgrade route's refusals as a raw client meets them, the one
// installed connection (a second one is switched and then dropped), and
// GET /api/workspaces over both catalog sources, with the labels it records
// read from the stopped daemon's database.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

import { FakeMain, SUBPROTOCOL } from '../fakes/fake_main.mjs';
import { startDaemon as startProgram, suiteScratch } from './lib/daemon.mjs';
import { sqliteRun } from './lib/sqlite.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'crewhall');
const READY = /^\{"endpoint":"http:\/\/127\.0\.0\.1:([0-9]+)",/;

const { scratch, launched } = suiteScratch('crewhall-transport-');
const servers = new Set();
after(() => {
  for (const server of servers) server.close();
});

let dirCount = 0;
function freshDataDir() {
  dirCount += 1;
  return path.join(scratch, `u${dirCount}`);
}

// Starts crewhall with a bootstrap line and waits for its ready line.
async function startDaemon(fields = {}) {
  const config = { token: crypto.randomBytes(24).toString('hex'), cwd: '/tmp', user_data_dir: freshDataDir(), ...fields };
  const proc = await startProgram(BIN, config, { launched });
  proc.config = config;
  assert.match(proc.line + '\n', READY);
  proc.auth = `Bearer ${config.token}`;
  // Closing standard input is the stop order.
  proc.stop = async () => {
    proc.child.stdin.end();
    return proc.exited;
  };
  return proc;
}

// Sends `lines` as one raw request head and reads the answer: status, the
// head's lines, the body, and whether the daemon closed the socket after it.
// A 101 resolves at once, or with `untilClosed` once the daemon has closed
// the connection.
function rawRequest(port, lines, { untilClosed = false } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let bytes = Buffer.alloc(0);
    let answered = null;
    const finish = () => {
      const text = bytes.toString('latin1');
      const end = text.indexOf('\r\n\r\n');
      const head = end < 0 ? text : text.slice(0, end);
      const headLines = head.split('\r\n');
      resolve({ status: Number(headLines[0].split(' ')[1]), head: headLines, body: end < 0 ? '' : text.slice(end + 4) });
    };
    socket.on('data', (chunk) => {
      bytes = Buffer.concat([bytes, chunk]);
      const text = bytes.toString('latin1');
      const end = text.indexOf('\r\n\r\n');
      if (end < 0 || answered) return;
      const status = Number(text.split(' ')[1]);
      if (status === 101) {
        if (untilClosed) return;
        answered = true;
        finish();
        socket.destroy();
        return;
      }
      const length = /\r\ncontent-length: *([0-9]+)/i.exec(text.slice(0, end));
      if (length && bytes.length >= Buffer.byteLength(text.slice(0, end + 4), 'latin1') + Number(length[1])) {
        answered = true;
        finish();
        socket.destroy();
      }
    });
    socket.on('close', () => {
      if (!answered) finish();
    });
    socket.on('error', reject);
    socket.write(lines.join('\r\n') + '\r\n\r\n');
  });
}

function upgradeLines(daemon, { auth = daemon.auth, key = true, protocols = [SUBPROTOCOL], extra = [] } = {}) {
  const lines = [
    'GET /api/transport/http HTTP/1.1',
    `Host: ${daemon.host}`,
    'Connection: Upgrade',
    'Upgrade: websocket',
    'Sec-WebSocket-Version: 13',
  ];
  if (key) lines.push(`Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}`);
  if (auth) lines.push(`Authorization: ${auth}`);
  for (const p of protocols) lines.push(`Sec-WebSocket-Protocol: ${p}`);
  return lines.concat(extra);
}

function headerOf(head, name) {
  const line = head.find((l) => l.toLowerCase().startsWith(`${name}:`));
  return line === undefined ? undefined : line.slice(line.indexOf(':') + 1).trim();
}

function get(daemon, target, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port: daemon.port, path: target, headers: { host: daemon.host, authorization: daemon.auth, ...headers }, agent: false },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => {
          text += chunk;
        });
        res.on('end', () => resolve({ status: res.statusCode, body: text }));
      },
    );
    req.on('error', reject);
    req.end();
  });
}

function connectMain(daemon, respond) {
  return FakeMain.connect(`ws://${daemon.host}/api/transport/http`, {
    headers: { authorization: daemon.auth },
    respond,
  });
}

const sql = (daemon, statement) => sqliteRun(path.join(daemon.config.user_data_dir, 'agent', 'db', 'agent.sqlite'), statement);

const error = (code) => JSON.stringify({ error: { code } });

describe('upgrade route', () => {
  test('refusals come in their order; a valid upgrade is switched', async () => {
    const daemon = await startDaemon();
    const cases = [
      ['no bearer', { auth: null }, 401, error('unauthorized')],
      ['wrong bearer with Origin', { auth: 'Bearer nope', extra: ['Origin: null'] }, 401, error('unauthorized')],
      ['Origin null', { extra: ['Origin: null'] }, 403, error('origin_not_allowed')],
      ['Origin without key', { key: false, extra: ['Origin: null'] }, 400, null],
      ['no subprotocol', { protocols: [] }, 400, error('invalid_transport_protocol')],
      ['subprotocol list', { protocols: [`${SUBPROTOCOL}, x`] }, 400, error('invalid_transport_protocol')],
      ['second line ignored', { protocols: [SUBPROTOCOL, 'foo'] }, 101, null],
    ];
    for (const [name, options, status, body] of cases) {
      const answer = await rawRequest(daemon.port, upgradeLines(daemon, options));
      assert.equal(answer.status, status, name);
      if (body !== null) assert.equal(answer.body, body, name);
      if (status === 400 && body === null) assert.ok(!answer.body.includes('origin_not_allowed'), name);
      if (status === 101) assert.equal(headerOf(answer.head, 'sec-websocket-protocol'), SUBPROTOCOL, name);
    }
    const { code } = await daemon.stop();
    assert.equal(code, 0);
  });

  test('a second connection is switched, then dropped; the first stays and ends at shutdown', async () => {
    const daemon = await startDaemon({ workspace_source: { kind: 'main' } });
    const main = await connectMain(daemon, (req) =>
      req.target === '/workspaces' ? { status: 200, body: { workspaces: [] } } : { status: 404, body: {} },
    );
    assert.equal(main.upgradeHeaders['sec-websocket-protocol'], SUBPROTOCOL);

    const second = await rawRequest(daemon.port, upgradeLines(daemon), { untilClosed: true });
    assert.equal(second.status, 101);
    assert.match(daemon.stderr, /\[MainBridge\] install rejected reason=already-installed/);

    // The first is still the installed one: the daemon's listing reaches it.
    const listed = await get(daemon, '/api/workspaces');
    assert.equal(listed.status, 200, listed.body);
    assert.deepEqual(JSON.parse(listed.body).workspaces, []);
    assert.deepEqual(main.requests.map((r) => `${r.method} ${r.target}`), ['GET /workspaces']);

    // Main's own requests are served by the daemon's API routes with their
    // guard (the fake names a Host without the port, which the guard refuses).
    const tunnelled = await main.request({ method: 'GET', path: '/api/workspaces', headers: [['authorization', daemon.auth]] });
    assert.equal(tunnelled.status, 403);
    assert.equal(tunnelled.body.toString(), error('invalid_host'));

    const [{ code }] = await Promise.all([daemon.stop(), main.closed]);
    assert.equal(code, 0);
  });
});

// An http catalog source on 127.0.0.1 that answers every request with `body`.
async function httpSource(body, onRequest = () => {}) {
  const server = http.createServer((req, res) => {
    onRequest(req);
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(body);
  });
  servers.add(server);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return `http://127.0.0.1:${server.address().port}/workspaces`;
}

describe('workspace listing', () => {
  test('without a source, or with Main absent, the listing fails', async () => {
    for (const [fields, code] of [
      [{}, 'ide_workspace_source_not_configured'],
      [{ workspace_source: { kind: 'main' } }, 'ide_workspace_list_failed'],
      [{ workspace_source: { kind: 'http', url: 'http://localhost:1/workspaces', token: 't' } }, 'invalid_workspace_source'],
    ]) {
      const daemon = await startDaemon(fields);
      const answer = await get(daemon, '/api/workspaces');
      assert.equal(answer.status, 503, code);
      assert.equal(answer.body, error(code));
      await daemon.stop();
    }
  });

  test('Main\'s catalog comes back with roots checked here, and its names are recorded', async () => {
    const existing = fs.mkdtempSync(path.join(scratch, 'root-'));
    const daemon = await startDaemon({ workspace_source: { kind: 'main' } });
    const catalog = {
      workspaces: [
        { workspace_id: 'p1', name: 'A', cwd: existing, root_available: false },
        { projectId: 'p2', name: '', cwd: '/nonexistent' },
      ],
      extra: 1,
    };
    const main = await connectMain(daemon, () => ({ status: 200, body: catalog }));
    const answer = await get(daemon, '/api/workspaces');
    assert.equal(answer.status, 200, answer.body);
    const body = JSON.parse(answer.body);
    assert.deepEqual(body.workspaces, [
      { projectId: 'p1', name: 'A', cwd: existing, root_available: true },
      { projectId: 'p2', name: '', cwd: '/nonexistent', root_available: false },
    ]);
    assert.equal(body.can_create, true);
    await Promise.all([daemon.stop(), main.closed]);
    assert.equal(await sql(daemon, "SELECT id||'='||name FROM workspace_labels ORDER BY id"), 'p1=A\np2=\n');
  });

  test('a catalog with a repeated projectId is refused and nothing is recorded', async () => {
    const daemon = await startDaemon({ workspace_source: { kind: 'main' } });
    const catalog = { workspaces: [{ projectId: 'p1', name: 'A', cwd: '/a' }, { projectId: 'p1', name: 'B', cwd: '/b' }] };
    const main = await connectMain(daemon, () => ({ status: 200, body: catalog }));
    const answer = await get(daemon, '/api/workspaces');
    assert.equal(answer.status, 502);
    assert.equal(answer.body, error('invalid_workspace_catalog'));
    await Promise.all([daemon.stop(), main.closed]);
    assert.equal(await sql(daemon, 'SELECT count(*) FROM workspace_labels'), '0\n');
  });

  test('an http source is read up to 1 MiB with its bearer token', async () => {
    const token = 'source-token';
    const exact = '{"workspaces":[]}'.padEnd(1048576, ' ');
    for (const [body, status, expected] of [
      [exact, 200, null],
      [exact + ' ', 502, error('ide_workspace_list_too_large')],
    ]) {
      const seen = [];
      const url = await httpSource(body, (req) => seen.push(req.headers.authorization));
      const daemon = await startDaemon({ workspace_source: { kind: 'http', url, token } });
      const answer = await get(daemon, '/api/workspaces');
      assert.equal(answer.status, status, `${body.length} bytes`);
      if (expected) assert.equal(answer.body, expected);
      else assert.deepEqual(JSON.parse(answer.body).workspaces, []);
      assert.deepEqual(seen, [`Bearer ${token}`]);
      await daemon.stop();
    }
  });

  test('a workspace whose moved sessions have a live run fails the listing and records no names', async () => {
    const root = fs.mkdtempSync(path.join(scratch, 'moved-'));
    const first = await startDaemon();
    await first.stop();
    await sql(
      first,
      "INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at,workspace_id) VALUES('s1','p','codex','t','/old',1,1,1,'w1');" +
        "INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,cleanup_updated_at,started_at,workspace_id) VALUES('r1','s1','p','c','d','/old','running','none',1,1,'w1');",
    );
    const daemon = await startDaemon({ user_data_dir: first.config.user_data_dir, workspace_source: { kind: 'main' } });
    const main = await connectMain(daemon, () => ({ status: 200, body: { workspaces: [{ projectId: 'w1', name: 'W', cwd: root }] } }));
    const answer = await get(daemon, '/api/workspaces');
    assert.equal(answer.status, 500);
    assert.equal(answer.body, error('point_storage_error'));
    await Promise.all([daemon.stop(), main.closed]);
    assert.equal(await sql(daemon, "SELECT count(*) FROM workspace_labels; SELECT cwd FROM sessions WHERE id='s1'"), '0\n/old\n');
  });
});
