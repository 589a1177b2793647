// Black-box tests of the workspace daemon's workspace routes: status and its
// capability list, opening, listing and snapshotting workspaces, the engine's
// refusals as clients see them, and the catalog refresh from a fake catalog
// service when a workspace is opened.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { launchDaemon, startDaemon as startProgram, stopDaemon, suiteScratch } from './lib/daemon.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const ALWAYS = [
  'workspace.open', 'workspace.snapshot', 'workspace.events', 'files.read', 'git.read', 'git.index',
  'files.search', 'terminal.pty', 'stop.execute', 'operation.admission', 'operation.queue',
];

const { scratch, launched } = suiteScratch('siteward-ws-');
function folder(name) {
  const dir = path.join(scratch, name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Starts siteward and writes `config` as its bootstrap line.
function launch(config) {
  const proc = launchDaemon(BIN, { launched });
  proc.token = config.token;
  proc.child.stdin.write(JSON.stringify(config) + '\n');
  return proc;
}

async function startDaemon(config) {
  const proc = await startProgram(BIN, config, { launched });
  proc.token = config.token;
  proc.instanceId = proc.ready.instanceId;
  return proc;
}

async function call(proc, method, route, body, { json = true } = {}) {
  const headers = { authorization: `Bearer ${proc.token}` };
  if (body !== undefined && json) headers['content-type'] = 'application/json';
  const response = await fetch(proc.endpoint + route, {
    method, headers, body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: response.status, type: response.headers.get('content-type'), text: await response.text() };
}

const token = () => crypto.randomBytes(30).toString('base64url');

describe('status', () => {
  const cases = [
    { name: 'without a lease source', extra: {}, expected: ALWAYS },
    {
      name: 'with a lease source',
      extra: { leaseSource: { kind: 'http', url: 'http://127.0.0.1:9/x', token: 't' } },
      expected: [...ALWAYS, 'workspace.agent_leases'],
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const proc = await startDaemon({ token: token(), projects: [], ...c.extra });
      const got = await call(proc, 'GET', '/api/v1/status');
      assert.equal(got.status, 200);
      assert.equal(got.type, 'application/json');
      assert.equal(got.text, JSON.stringify({ instanceId: proc.instanceId, protocolVersion: 1, capabilities: c.expected }));
      await stopDaemon(proc);
    });
  }
});

describe('opening and snapshots', () => {
  let proc;
  let p1;
  let p2;
  before(async () => {
    p1 = folder('open/p1');
    p2 = folder('open/p2');
    folder('open/elsewhere');
    proc = await startDaemon({
      token: token(),
      projects: [{ projectId: 'p1', name: 'P1', root: p1 }, { projectId: 'p2', name: 'P2', root: p2 }],
    });
  });
  after(async () => { if (proc) await stopDaemon(proc); });

  test('open, list and snapshot agree', async () => {
    assert.deepEqual(await call(proc, 'GET', '/api/v1/workspaces'), { status: 200, type: 'application/json', text: '[]' });
    const opened = await call(proc, 'POST', '/api/v1/workspaces', { projectId: 'p1' });
    assert.equal(opened.status, 200, opened.text);
    const snapshot = JSON.parse(opened.text);
    assert.deepEqual(Object.keys(snapshot), ['instanceId', 'projectId', 'checkoutId', 'canonicalRoot', 'seq', 'resources']);
    assert.equal(snapshot.instanceId, proc.instanceId);
    assert.equal(snapshot.projectId, 'p1');
    assert.match(snapshot.checkoutId, UUID_V4);
    assert.equal(snapshot.canonicalRoot, p1);
    assert.deepEqual(snapshot.resources, []);

    const again = await call(proc, 'POST', '/api/v1/workspaces', ['p1']);
    assert.equal(JSON.parse(again.text).checkoutId, snapshot.checkoutId);
    const listed = await call(proc, 'GET', '/api/v1/workspaces');
    assert.deepEqual(JSON.parse(listed.text), [snapshot]);
    const read = await call(proc, 'GET', '/api/v1/workspaces/p1/snapshot');
    assert.equal(read.status, 200);
    assert.equal(read.text, opened.text);
  });

  test('parallel requests for one project share one opening', async () => {
    const answers = await Promise.all([
      ...Array.from({ length: 6 }, () => call(proc, 'POST', '/api/v1/workspaces', { projectId: 'p1' })),
      ...Array.from({ length: 6 }, () => call(proc, 'GET', '/api/v1/workspaces/p1/snapshot')),
    ]);
    const ids = new Set(answers.map((a) => { assert.equal(a.status, 200, a.text); return JSON.parse(a.text).checkoutId; }));
    assert.equal(ids.size, 1);
  });

  test('refusals', async () => {
    const cases = [
      { method: 'POST', route: '/api/v1/workspaces', body: { projectId: 'zz' }, status: 404, text: '{"error":"project_not_found"}' },
      { method: 'GET', route: '/api/v1/workspaces/zz/snapshot', status: 404, text: '{"error":"workspace_not_found"}' },
      { method: 'GET', route: '/api/v1/workspaces/p2/snapshot', status: 404, text: '{"error":"workspace_not_found"}' },
      { method: 'POST', route: '/api/v1/workspaces', body: { projectId: 'p1', extra: 1 }, status: 422,
        prefix: 'Failed to deserialize the JSON body into the target type' },
      { method: 'POST', route: '/api/v1/workspaces', body: { projectId: 'p1' }, json: false, status: 415 },
    ];
    for (const c of cases) {
      const got = await call(proc, c.method, c.route, c.body, { json: c.json ?? true });
      assert.equal(got.status, c.status, `${c.route} ${got.text}`);
      if (c.text) assert.equal(got.text, c.text);
      if (c.prefix) assert.ok(got.text.startsWith(c.prefix), got.text);
    }
    // A snapshot request alone lists nothing new.
    assert.equal((await call(proc, 'GET', '/api/v1/workspaces')).text.includes('"zz"'), false);
  });

  test('folders that went away or moved', async () => {
    fs.rmSync(p2, { recursive: true });
    const gone = await call(proc, 'POST', '/api/v1/workspaces', { projectId: 'p2' });
    assert.deepEqual([gone.status, gone.text], [409, '{"error":"root_unavailable"}']);

    const opened = await call(proc, 'POST', '/api/v1/workspaces', { projectId: 'p1' });
    assert.equal(opened.status, 200, opened.text);
    const elsewhere = path.join(scratch, 'open/elsewhere');
    fs.rmSync(p1, { recursive: true });
    fs.symlinkSync(elsewhere, p1);
    const moved = await call(proc, 'POST', '/api/v1/workspaces', { projectId: 'p1' });
    assert.deepEqual([moved.status, moved.text], [409, '{"error":"project_mutating"}']);
    // The flag holds until the project's workspace state is retired. The
    // maintenance pass (every 1.5 s) may retire it first on a busy machine;
    // the project then opens anew at its new root, never with the old opening.
    const again = await call(proc, 'POST', '/api/v1/workspaces', { projectId: 'p1' });
    if (again.status === 409) {
      assert.equal(again.text, '{"error":"project_mutating"}');
    } else {
      assert.equal(again.status, 200, again.text);
      const reopened = JSON.parse(again.text);
      assert.notEqual(reopened.checkoutId, JSON.parse(opened.text).checkoutId);
      assert.equal(reopened.canonicalRoot, elsewhere);
    }
  });
});

test('a bootstrap catalog with a repeated project id is refused', async () => {
  const root = folder('dup');
  const proc = launch({ token: token(), projects: [{ projectId: 'p1', name: 'a', root }, { projectId: 'p1', name: 'b', root }] });
  proc.child.stdin.end();
  assert.equal(await proc.firstLine, '', 'nothing on standard output');
  assert.notEqual((await proc.exited).code, 0);
  assert.match(proc.stderr, /invalid_catalog/);
});

describe('catalog refresh from a catalog service', () => {
  let proc;
  let server;
  let answer;
  const seen = [];
  before(async () => {
    const p1 = folder('refresh/p1');
    answer = (res) => {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({ workspaces: [{ projectId: 'p1', name: 'P1', cwd: p1 }] }));
    };
    server = http.createServer((req, res) => {
      seen.push(req.headers.authorization);
      answer(res);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const url = `http://127.0.0.1:${server.address().port}/workspaces`;
    proc = await startDaemon({ token: token(), projects: [], catalogSource: { kind: 'http', url, token: 'cat_tok' } });
    const opened = await call(proc, 'POST', '/api/v1/workspaces', { projectId: 'p1' });
    assert.equal(opened.status, 200, opened.text);
  });
  after(async () => {
    if (proc) await stopDaemon(proc);
    server?.close();
  });

  test('bad answers keep the old catalog in force', async () => {
    assert.ok(seen.length >= 2);
    assert.ok(seen.every((value) => value === 'Bearer cat_tok'));
    const p1 = path.join(scratch, 'refresh/p1');
    const cases = [
      { name: 'too large', status: 400, code: 'catalog_too_large',
        answer: (res) => res.end(JSON.stringify({ workspaces: [] }).padEnd(1_048_577, ' ')) },
      { name: 'redirect', status: 503, code: 'catalog_unavailable',
        answer: (res) => { res.statusCode = 302; res.setHeader('location', '/elsewhere'); res.end(); } },
      { name: 'repeated ids', status: 400, code: 'invalid_catalog',
        answer: (res) => res.end(JSON.stringify({ workspaces: [
          { projectId: 'p1', name: 'a', cwd: p1 }, { projectId: 'p1', name: 'b', cwd: p1 }] })) },
    ];
    for (const c of cases) {
      answer = c.answer;
      const got = await call(proc, 'POST', '/api/v1/workspaces', { projectId: 'p1' });
      assert.deepEqual([got.status, got.text], [c.status, JSON.stringify({ error: c.code })], c.name);
      const snapshot = await call(proc, 'GET', '/api/v1/workspaces/p1/snapshot');
      assert.equal(snapshot.status, 200, c.name);
    }
  });
});

describe('catalog changes reach opened workspaces', () => {
  let proc;
  let server;
  let catalog;
  before(async () => {
    catalog = [
      { projectId: 'p1', name: 'P1', cwd: folder('change/p1') },
      { projectId: 'p2', name: 'P2', cwd: folder('change/p2') },
      { projectId: 'p3', name: 'P3', cwd: folder('change/p3') },
    ];
    folder('change/p1-moved');
    server = http.createServer((req, res) => {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({ workspaces: catalog }));
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const url = `http://127.0.0.1:${server.address().port}/workspaces`;
    proc = await startDaemon({ token: token(), projects: [], catalogSource: { kind: 'http', url, token: 'cat_tok' } });
  });
  after(async () => {
    if (proc) await stopDaemon(proc);
    server?.close();
  });

  test('moved and removed projects are refused, unchanged ones keep their opening', async () => {
    const first = {};
    for (const id of ['p1', 'p2', 'p3']) {
      const opened = await call(proc, 'POST', '/api/v1/workspaces', { projectId: id });
      assert.equal(opened.status, 200, opened.text);
      first[id] = JSON.parse(opened.text).checkoutId;
    }
    // p1 moves to another folder, p2 leaves the catalog, p3 only changes its name.
    catalog = [
      { projectId: 'p1', name: 'P1', cwd: path.join(scratch, 'change/p1-moved') },
      { projectId: 'p3', name: 'renamed', cwd: path.join(scratch, 'change/p3') },
    ];
    const cases = [
      { id: 'p1', status: 409, text: '{"error":"project_mutating"}' },
      { id: 'p2', status: 404, text: '{"error":"project_not_found"}' },
      { id: 'p3', status: 200 },
    ];
    for (const c of cases) {
      const got = await call(proc, 'POST', '/api/v1/workspaces', { projectId: c.id });
      assert.equal(got.status, c.status, `${c.id} ${got.text}`);
      if (c.text) assert.equal(got.text, c.text);
      else assert.equal(JSON.parse(got.text).checkoutId, first[c.id]);
    }
    // The records stay readable until the projects are retired. The
    // maintenance pass (every 1.5 s) may retire them first on a busy
    // machine; what never happens is a record of another opening.
    for (const id of ['p1', 'p2']) {
      const snapshot = await call(proc, 'GET', `/api/v1/workspaces/${id}/snapshot`);
      assert.ok([200, 404].includes(snapshot.status), `${id} ${snapshot.status} ${snapshot.text}`);
      if (snapshot.status === 200) assert.equal(JSON.parse(snapshot.text).checkoutId, first[id]);
    }
    // Moving p1 back does not lift the flag of its workspace state: until it
    // is retired the project stays refused, and once retired it opens anew,
    // never with the flagged opening.
    catalog = [{ projectId: 'p1', name: 'P1', cwd: path.join(scratch, 'change/p1') }];
    const back = await call(proc, 'POST', '/api/v1/workspaces', { projectId: 'p1' });
    if (back.status === 409) assert.equal(back.text, '{"error":"project_mutating"}');
    else {
      assert.equal(back.status, 200, back.text);
      assert.notEqual(JSON.parse(back.text).checkoutId, first.p1);
    }
  });
});
