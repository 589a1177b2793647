// Black-box tests of siteward's project retirement, the desktop project
// hold, the resource-scoped terminal routes and the auth command route.
// The catalog comes from a fake catalog server whose list each test
// changes; terminals run /bin/sh.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import WebSocket from 'ws';

import { startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { startFakeCatalog } from '../fakes/fake_catalog.mjs';
import { request } from './lib/http.mjs';
import { delay, GENEROUS_MS, poll, running as alive, until } from './lib/wait.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
after(async () => {
  if (daemon) await stopDaemon(daemon, { checkCode: false });
  if (catalog) await catalog.close();
});

const { scratch, launched } = suiteScratch('siteward-retirement-');
const TOKEN = crypto.randomBytes(30).toString('base64url');
const A = crypto.randomUUID();
const B = crypto.randomUUID();
const FAILED_BODY = /^Failed to deserialize the JSON body into the target type/;

let daemon;
let catalog;
let O;
const roots = {};

function entry(id) {
  return { projectId: id, name: id.toUpperCase(), cwd: roots[id], root_available: true };
}
function listProjects(...ids) {
  catalog.body = { workspaces: ids.map(entry) };
}

before(async () => {
  for (const id of ['p1', 'p2']) {
    roots[id] = path.join(scratch, id);
    fs.mkdirSync(roots[id]);
  }
  catalog = await startFakeCatalog('cat_tok', { workspaces: [] });
  listProjects('p1', 'p2');
  daemon = await startDaemon(BIN, { token: TOKEN, projects: [], catalogSource: catalog.source },
    { launched, env: { SHELL: '/bin/sh' } });
  O = `retirement-owner-${crypto.randomBytes(8).toString('hex')}`;
  const body = { clientToken: O, hostInstanceId: daemon.ready.instanceId, senderId: 41, ownerId: 1, role: 'owner', generation: 1 };
  assert.equal((await api('POST', '/api/v1/desktop/clients', { body })).status, 200);
});

const api = (method, route, options) => request(daemon, TOKEN, method, route, options);

const mutation = (body, options = {}) => api('POST', '/api/v1/desktop/projects/mutation', { body, ...options });
const open = (id) => api('POST', '/api/v1/workspaces', { body: { projectId: id } });

let counter = 0;
async function createTerminal(project) {
  counter += 1;
  const answer = await api('POST', `/api/v1/workspaces/${project}/terminals`, { body: { requestId: `rt-${counter}`, rows: 24, cols: 80 } });
  return answer;
}
async function terminal(project) {
  const answer = await createTerminal(project);
  assert.equal(answer.status, 200, answer.text);
  return JSON.parse(answer.text).terminalId;
}
async function stopTerminal(id) {
  counter += 1;
  const answer = await api('POST', `/api/v1/terminals/${id}/stop`, { body: { generation: 1, requestId: `st-${counter}` } });
  assert.equal(answer.status, 200, answer.text);
  return JSON.parse(answer.text);
}
//! The shell's pid, written by the shell itself.
async function shellPid(id) {
  const file = path.join(scratch, `pid-${id}`);
  const input = await api('POST', `/api/v1/terminals/${id}/input`, { body: { generation: 1, data: `echo $$ > ${file}\n` } });
  assert.equal(input.status, 200, input.text);
  await until('the shell notes its pid', () => fs.existsSync(file) && fs.readFileSync(file, 'utf8').endsWith('\n'));
  return Number(fs.readFileSync(file, 'utf8').trim());
}
//! Opening works again only once the retired state is gone.
async function reopened(id) {
  return poll(async () => (await open(id)).status === 200, GENEROUS_MS, 100);
}

describe('siteward desktop project hold', () => {
  before(async () => {
    listProjects('p1', 'p2');
    assert.equal((await open('p1')).status, 200);
  });

  test('A1-A2: a held project refuses opening and new terminals, admits stops, and verifies', async () => {
    const running = await terminal('p1');
    const ok = await mutation({ projectId: 'p1', gateId: A, acquire: true });
    assert.deepEqual([ok.status, ok.text], [200, '{"ok":true}']);
    assert.deepEqual([(await mutation({ projectId: 'p1', gateId: A, acquire: true })).status], [200]);
    const opening = await open('p1');
    assert.deepEqual([opening.status, opening.text], [409, '{"error":"project_mutating"}']);
    const creating = await createTerminal('p1');
    assert.equal(creating.status, 409, creating.text);
    assert.match(creating.text, /project_mutating/);

    const verify = { projectId: 'p1', gateId: A, acquire: true, verify: true };
    const busy = await mutation(verify);
    assert.deepEqual([busy.status, busy.text], [409, '{"error":"project_cleanup_unconfirmed"}']);
    // The stop is stop-like: admitted under the hold.
    const stopped = await stopTerminal(running);
    assert.equal(stopped.accepted, true);
    assert.equal(stopped.phase, 'stopped');
    const quiet = await mutation(verify);
    assert.deepEqual([quiet.status, quiet.text], [200, '{"ok":true}']);

    // A held project that was never opened has no record to check.
    assert.equal((await mutation({ projectId: 'p2', gateId: B, acquire: true })).status, 200);
    assert.deepEqual((await mutation({ projectId: 'p2', gateId: B, acquire: true, verify: true })).text, '{"ok":true}');
    assert.equal((await mutation({ projectId: 'p2', gateId: B, acquire: false })).status, 200);
  });

  test('A3: refusals change nothing', async () => {
    const rows = [
      ['acquire with B', { projectId: 'p1', gateId: B, acquire: true }, 409, '{"error":"project_mutating"}'],
      ['verify with B', { projectId: 'p1', gateId: B, acquire: true, verify: true }, 409, '{"error":"project_mutating"}'],
      ['verify without acquire', { projectId: 'p1', gateId: A, acquire: false, verify: true }, 409, '{"error":"project_mutating"}'],
      ['gate not a UUID', { projectId: 'p1', gateId: 'nope', acquire: true }, 400, '{"error":"invalid_request"}'],
      ['gate without hyphens', { projectId: 'p1', gateId: A.replaceAll('-', ''), acquire: true }, 400, '{"error":"invalid_request"}'],
      ['empty project', { projectId: '', gateId: A, acquire: true }, 400, '{"error":"invalid_request"}'],
      ['fifth member', { projectId: 'p1', gateId: A, acquire: false, verify: false, extra: 1 }, 422, FAILED_BODY],
      ['not in the catalog', { projectId: 'zz', gateId: A, acquire: true }, 404, '{"error":"project_not_found"}'],
    ];
    for (const [name, body, status, expected] of rows) {
      const answer = await mutation(body);
      assert.equal(answer.status, status, name);
      if (expected instanceof RegExp) assert.match(answer.text, expected, name);
      else assert.equal(answer.text, expected, name);
      assert.equal((await open('p1')).status, 409, `${name}: p1 stays held`);
    }
    const plain = await mutation({ projectId: 'p1', gateId: A, acquire: false }, { contentType: 'text/plain' });
    assert.equal(plain.status, 415);
    assert.equal((await open('p1')).status, 409);
  });

  test('A4: only the holder releases; the list form', async () => {
    assert.deepEqual((await mutation({ projectId: 'p1', gateId: B, acquire: false })).text, '{"ok":true}');
    assert.equal((await open('p1')).status, 409);
    assert.deepEqual((await mutation({ projectId: 'p1', gateId: A, acquire: false })).text, '{"ok":true}');
    assert.equal((await open('p1')).status, 200);
    assert.equal((await mutation(['p1', A, true])).status, 200);
    assert.equal((await open('p1')).status, 409);
    assert.deepEqual((await mutation(['p1', A, true, true])).text, '{"ok":true}');
    assert.equal((await mutation(['p1', A, false])).status, 200);
    assert.equal((await open('p1')).status, 200);
  });
});

describe('siteward project retirement', () => {
  before(async () => {
    listProjects('p1', 'p2');
    assert.ok(await reopened('p1'));
  });

  test('B1: a dropped project goes away; reopened, it starts above its old numbers', async () => {
    const first = JSON.parse((await open('p1')).text);
    const req = http.request({ host: '127.0.0.1', port: daemon.port, method: 'GET', path: '/api/v1/workspaces/p1/events',
      headers: { authorization: `Bearer ${TOKEN}`, host: daemon.host, 'x-workspace-client': O } });
    const stream = await new Promise((resolve, reject) => {
      req.on('response', (res) => {
        const s = { status: res.statusCode, data: '', ended: false };
        res.setEncoding('utf8');
        res.on('data', (chunk) => { s.data += chunk; });
        const end = () => { s.ended = true; };
        res.on('end', end);
        res.on('close', end);
        resolve(s);
      });
      req.on('error', reject);
      req.end();
    });
    assert.equal(stream.status, 200);
    listProjects('p2');
    assert.ok(await poll(() => stream.ended, GENEROUS_MS), 'the stream ends');
    const listed = JSON.parse((await api('GET', '/api/v1/workspaces')).text);
    assert.ok(!JSON.stringify(listed).includes('"p1"'), JSON.stringify(listed));
    assert.equal((await api('GET', '/api/v1/workspaces/p1/snapshot')).status, 404);
    const ids = [...stream.data.matchAll(/^id: (\d+)$/gm)].map((m) => Number(m[1]));
    listProjects('p1', 'p2');
    assert.ok(await reopened('p1'), 'p1 opens again once its old state is gone');
    const again = JSON.parse((await open('p1')).text);
    assert.notEqual(again.checkoutId, first.checkoutId);
    const snapshot = JSON.parse((await api('GET', '/api/v1/workspaces/p1/snapshot')).text);
    assert.ok(snapshot.seq > Math.max(first.seq, ...ids), `${snapshot.seq} above ${Math.max(first.seq, ...ids)}`);
  });

  test('B2: what still runs is stopped through one stop.plan operation, then the project goes', async () => {
    const id = await terminal('p1');
    const pid = await shellPid(id);
    assert.ok(alive(pid));
    listProjects('p2');
    const seen = new Map();
    const gone = await poll(async () => {
      const { operations } = JSON.parse((await api('GET', '/api/v1/operations')).text);
      for (const op of operations) {
        if (op.kind === 'stop.plan' && JSON.stringify(op.scope) === '["p1"]') seen.set(op.requestId, op);
      }
      return !alive(pid);
    }, GENEROUS_MS, 25);
    assert.ok(gone, 'the shell is gone');
    assert.equal(seen.size, 1, JSON.stringify([...seen.values()]));
    const [op] = seen.values();
    assert.deepEqual(op.resources, [{ kind: 'all' }]);
    assert.equal(op.priority, false);
    listProjects('p1', 'p2');
    assert.ok(await reopened('p1'));
  });

  test('B3: a hold keeps a dropped project until it is released', async () => {
    const id = await terminal('p1');
    const pid = await shellPid(id);
    assert.equal((await mutation({ projectId: 'p1', gateId: A, acquire: true })).status, 200);
    listProjects('p2');
    await delay(5000);
    assert.ok(alive(pid), 'the shell keeps running while held');
    assert.equal(JSON.parse((await api('GET', `/api/v1/terminals/${id}`)).text).phase, 'ready');
    assert.equal((await mutation({ projectId: 'p1', gateId: A, acquire: false })).status, 200);
    assert.ok(await poll(() => !alive(pid), GENEROUS_MS), 'the shell is gone after the release');
    listProjects('p1', 'p2');
    assert.ok(await reopened('p1'));
  });
});

describe('siteward resource terminal instances', () => {
  let t;
  const base = (project, kind, id) => `/api/v1/projects/${project}/resources/${kind}/instances/${id}`;
  before(async () => {
    listProjects('p1', 'p2');
    assert.ok(await reopened('p1'));
    assert.equal((await open('p2')).status, 200);
    t = await terminal('p1');
  });

  test('C1-C2: the view through the project, and the refusals in their order', async () => {
    const view = await api('GET', base('p1', 'terminal', t));
    const direct = await api('GET', `/api/v1/terminals/${t}`);
    assert.deepEqual([view.status, view.text], [200, direct.text]);
    assert.ok(view.text.startsWith(`{"terminalId":"${t}","projectId":"p1",`));
    const rows = [
      [base('p1', 'simulator', t), 400, '{"error":"unsupported_resource_method"}'],
      [base('zz', 'simulator', 'nope'), 400, '{"error":"unsupported_resource_method"}'],
      [base('p2', 'terminal', t), 403, '{"error":"owner_conflict"}'],
      [base('p1', 'terminal', 'nope'), 400, '{"error":"terminal_not_found"}'],
      [base('zz', 'terminal', t), 404, '{"error":"workspace_not_found"}'],
    ];
    for (const [route, status, text] of rows) {
      assert.deepEqual([route, ...Object.values(await api('GET', route))], [route, status, text]);
    }
    const bogus = await api('GET', base('p1', 'bogus', t));
    assert.equal(bogus.status, 400);
    assert.ok(!bogus.text.startsWith('{'), bogus.text);
  });

  test('C3: output pages and the query refusal before the check', async () => {
    const page = JSON.parse((await api('GET', `${base('p1', 'terminal', t)}/output`)).text);
    assert.equal(page.cursor, 0);
    for (const project of ['p1', 'p2']) {
      const bad = await api('GET', `${base(project, 'terminal', t)}/output?cursor=x`);
      assert.equal(bad.status, 400);
      assert.match(bad.text, /^Failed to deserialize query string/);
    }
    const elsewhere = await api('GET', `${base('p2', 'terminal', t)}/output`);
    assert.deepEqual([elsewhere.status, elsewhere.text], [403, '{"error":"owner_conflict"}']);
  });

  test('C4: commands', async () => {
    const command = (body, project = 'p1') => api('POST', `${base(project, 'terminal', t)}/commands`, { body });
    const input = await command({ method: 'input', payload: { data: 'echo h""i\n' }, requestId: 'x' });
    assert.deepEqual([input.status, input.text], [200, '{"accepted":true}']);
    const seen = await poll(async () => {
      const page = JSON.parse((await api('GET', `/api/v1/terminals/${t}/output`)).text);
      return Buffer.from(page.data, 'base64').toString().includes('hi\r\n');
    }, GENEROUS_MS);
    assert.ok(seen, 'the shell echoed');
    const rows = [
      [{ method: 'input', payload: { generation: 1, data: 'x', extra: 1 } }, 400, '{"error":"invalid_request"}'],
      [{ method: 'resize', payload: { rows: 70000, cols: 120 } }, 400, '{"error":"invalid_request"}'],
      [{ method: 'resize', payload: { rows: 0, cols: 120 } }, 400, '{"error":"invalid_terminal_size"}'],
      [{ method: 'create', payload: {} }, 400, '{"error":"unsupported_resource_method"}'],
      [{ method: 'input' }, 422, FAILED_BODY],
    ];
    for (const [body, status, expected] of rows) {
      const answer = await command(body);
      assert.equal(answer.status, status, JSON.stringify(body));
      if (expected instanceof RegExp) assert.match(answer.text, expected);
      else assert.equal(answer.text, expected);
    }
    const elsewhere = await command({ method: 'input', payload: { data: 'x' } }, 'p2');
    assert.deepEqual([elsewhere.status, elsewhere.text], [403, '{"error":"owner_conflict"}']);
    const resized = await command({ method: 'resize', payload: { rows: 40, cols: 120 } });
    assert.equal(resized.status, 200, resized.text);
    assert.deepEqual([JSON.parse(resized.text).rows, JSON.parse(resized.text).cols], [40, 120]);
  });

  test('C5: the stream: upgrade refusal first, the ready frame, the project check', async () => {
    const route = `${base('p1', 'terminal', t)}/stream?cursor=0`;
    const ws = new WebSocket(`ws://127.0.0.1:${daemon.port}${route}`, { headers: { authorization: `Bearer ${TOKEN}`, host: daemon.host } });
    const frames = [];
    ws.on('message', (data, binary) => { if (!binary) frames.push(data.toString()); });
    await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
    assert.ok(await poll(() => frames.length > 0, GENEROUS_MS));
    assert.equal(frames[0], `{"cursor":0,"generation":1,"terminalId":"${t}","type":"ready"}`);
    ws.close();
    for (const path_ of [route, `${base('p1', 'terminal', 'nope')}/stream`]) {
      const plain = await api('GET', path_);
      assert.equal(plain.status, 400, path_);
      assert.ok(!plain.text.startsWith('{'), plain.text);
    }
    const refused = await new Promise((resolve) => {
      const other = new WebSocket(`ws://127.0.0.1:${daemon.port}${base('p2', 'terminal', t)}/stream`,
        { headers: { authorization: `Bearer ${TOKEN}`, host: daemon.host } });
      other.on('unexpected-response', (req, res) => {
        let data = '';
        res.on('data', (chunk) => { data += chunk; });
        res.on('end', () => resolve([res.statusCode, data]));
      });
      other.on('open', () => resolve(['upgraded']));
      other.on('error', () => {});
    });
    assert.deepEqual(refused, [403, '{"error":"owner_conflict"}']);
  });

  test('C4: stop through the resource path', async () => {
    const answer = await api('POST', `${base('p1', 'terminal', t)}/commands`, { body: { method: 'stop', payload: { requestId: 's1' } } });
    assert.equal(answer.status, 200, answer.text);
    const body = JSON.parse(answer.text);
    assert.equal(body.accepted, true);
    assert.equal(body.phase, 'stopped');
    assert.ok(Array.isArray(body.workspaces));
  });
});

describe('siteward auth command route', () => {
  const auth = (body, headers = {}, contentType) => api('POST', '/api/v1/auth/commands', { body, headers, contentType });

  test('D1-D3: body first, then the header, the role, and the auth service', async () => {
    const missingArgs = await auth({ op: 'auth.bind' });
    assert.equal(missingArgs.status, 422);
    assert.match(missingArgs.text, FAILED_BODY);
    assert.equal((await auth({ op: 'auth.bind', args: ['p1'] }, { 'x-workspace-client': O }, 'text/plain')).status, 415);
    const body = { op: 'auth.bind', args: ['p1'] };
    const rows = [
      ['no header', {}, 400, '{"error":"workspace_client_required"}'],
      ['empty', { 'x-workspace-client': '' }, 400, '{"error":"workspace_client_required"}'],
      ['257 bytes', { 'x-workspace-client': 'a'.repeat(257) }, 400, '{"error":"workspace_client_required"}'],
      ['never registered', { 'x-workspace-client': 'never-registered-token' }, 403, '{"error":"workspace_client_role_forbidden"}'],
    ];
    for (const [name, headers, status, text] of rows) {
      const answer = await auth(body, headers);
      assert.deepEqual([answer.status, answer.text], [status, text], name);
    }
    const unsupported = await auth({ op: 'auth.nope', args: [] }, { 'x-workspace-client': O });
    assert.deepEqual([unsupported.status, unsupported.text], [400, '{"error":"unsupported_auth_operation"}']);
    // An owner's command reaches the account service, which finds no Main here.
    const bind = await auth(body, { 'x-workspace-client': O });
    assert.deepEqual([bind.status, bind.text], [400, '{"error":"main_view_request_failed"}']);

    // A revoked owner is no client any more.
    const R = `retirement-revoked-${crypto.randomBytes(8).toString('hex')}`;
    const reg = { clientToken: R, hostInstanceId: daemon.ready.instanceId, senderId: 42, ownerId: 1, role: 'owner', generation: 1 };
    assert.equal((await api('POST', '/api/v1/desktop/clients', { body: reg })).status, 200);
    assert.equal((await api('POST', '/api/v1/desktop/clients/revoke', { body: { clientToken: R, hostInstanceId: daemon.ready.instanceId, generation: 1 } })).status, 200);
    const revoked = await auth(body, { 'x-workspace-client': R });
    assert.deepEqual([revoked.status, revoked.text], [403, '{"error":"workspace_client_role_forbidden"}']);
  });
});
