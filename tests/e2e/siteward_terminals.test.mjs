// Black-box tests of siteward's terminals: creation and its idempotence, the
// shell's pseudo-terminal and environment, output pages, input and resize,
// the WebSocket stream, the stop and the shutdown.
//
// The daemon's SHELL is a small dispatcher that claims the script the test
// wrote to `next.sh` (by renaming it) and runs it; a test writes the next
// script only once the last one was claimed, so each terminal gets the small
// shell its check needs.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import WebSocket from 'ws';

import { startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { request } from './lib/http.mjs';
import { scriptedShell, terminalPages } from './lib/terminals.mjs';
import { delay, ended, poll, running as alive } from './lib/wait.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
// Registered first so that the daemon gets its stop order before the
// suite's clean-up kills what is left.
after(async () => {
  if (daemon) await stopDaemon(daemon, { checkCode: false });
  for (const pid of leftovers) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
});

const { scratch, launched } = suiteScratch('siteward-terminals-');
const TOKEN = crypto.randomBytes(30).toString('base64url');
const TOKEN_VARIABLES = ['CREWLINK_HOST_TOKEN', 'CREWLINK_TOKEN', 'AGENT_HOST_TOKEN', 'AGENT_HOST_PROOF_KEY',
  'WORKSPACE_HOST_TOKEN', 'WORKSPACE_SERVICE_TOKEN', 'SITEWARD_HOST_TOKEN'];
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

let daemon;
let roots;
let scripts;
let counter = 0;
const leftovers = [];

function projectsIn(dir) {
  return ['p1', 'p2'].map((id) => {
    const root = path.join(dir, id);
    fs.mkdirSync(root, { recursive: true });
    return { projectId: id, name: id.toUpperCase(), root };
  });
}

before(async () => {
  scripts = scriptedShell(scratch);
  const projects = projectsIn(path.join(scratch, 'roots'));
  roots = Object.fromEntries(projects.map((p) => [p.projectId, p.root]));
  const env = { SHELL: scripts.shell, NODE_OPTIONS: '--x' };
  for (const name of TOKEN_VARIABLES) env[name] = `secret-${name}`;
  daemon = await startDaemon(BIN, { token: TOKEN, projects }, { launched, env });
  for (const id of ['p1', 'p2']) {
    assert.equal((await call(daemon, 'POST', '/api/v1/workspaces', { body: { projectId: id } })).status, 200);
  }
});

const call = (proc, method, route, options) => request(proc, TOKEN, method, route, options);
const api = (method, route, options) => call(daemon, method, route, options);
const { page, output } = terminalPages(api);

//! A terminal whose shell is `script`; resolves with the creation answer.
async function terminal(script, { project = 'p1', rows = 24, cols = 80 } = {}) {
  scripts.next(script);
  counter += 1;
  const answer = await api('POST', `/api/v1/workspaces/${project}/terminals`, { body: { requestId: `req-${counter}`, rows, cols } });
  assert.equal(answer.status, 200, answer.text);
  await scripts.claimed();
  return JSON.parse(answer.text);
}

async function phaseBecomes(id, phase, limit = 5000) {
  const until = Date.now() + limit;
  for (;;) {
    const view = JSON.parse((await api('GET', `/api/v1/terminals/${id}`)).text);
    if (view.phase === phase || Date.now() > until) return view;
    await delay(20);
  }
}

describe('siteward terminals', () => {
  test('A: creation answers the admission, the view and the workspaces; a repeat reuses it', async () => {
    scripts.next(`echo $$ >> ${path.join(scratch, 'pids-a')}\nexec sleep 1000\n`);
    const body = { requestId: 'r1', rows: 24, cols: 80 };
    const first = await api('POST', '/api/v1/workspaces/p1/terminals', { body });
    assert.equal(first.status, 200, first.text);
    const A = JSON.parse(first.text);
    await scripts.claimed();
    assert.deepEqual(Object.keys(A), ['accepted', 'checkoutId', 'cols', 'coordination', 'generation', 'operation',
      'phase', 'projectId', 'rows', 'terminalId', 'workspaces']);
    assert.equal(A.accepted, true);
    assert.equal(A.generation, 1);
    assert.equal(A.phase, 'ready');
    assert.equal(A.projectId, 'p1');
    assert.match(A.terminalId, UUID);
    assert.equal(A.operation.kind, 'terminal.create');
    assert.deepEqual(A.operation.resources, [{ kind: 'feature', resourceId: 'terminal' }]);
    const p1 = A.workspaces.find((w) => w.projectId === 'p1');
    assert.deepEqual(p1.resources.find((r) => r.resourceId === A.terminalId),
      { resourceId: A.terminalId, kind: 'terminal', generation: 1, phase: 'ready', owner: 'rust-pty' });

    const again = JSON.parse((await api('POST', '/api/v1/workspaces/p1/terminals', { body })).text);
    assert.equal(again.terminalId, A.terminalId);
    assert.equal(again.reused, true);
    assert.equal(again.accepted, true);
    assert.equal(again.operation, null);
    // The shell notes its pid once it runs, which under load can come well after it claimed its script; a
    // second shell started by the repeat would have noted its own by the time the short wait after that is over.
    const pids = path.join(scratch, 'pids-a');
    await poll(() => fs.existsSync(pids), 5000, 10);
    await delay(100);
    assert.equal(fs.readFileSync(pids, 'utf8').trim().split('\n').length, 1, 'one shell');
    const conflict = await api('POST', '/api/v1/workspaces/p1/terminals', { body: { ...body, rows: 25 } });
    assert.deepEqual([conflict.status, conflict.text], [409, '{"error":"request_conflict"}']);
    const listed = await api('POST', '/api/v1/workspaces/p1/terminals', { body: ['r-list', 24, 80] });
    assert.equal(listed.status, 200);
    assert.notEqual(JSON.parse(listed.text).terminalId, A.terminalId);

    const view = await api('GET', `/api/v1/terminals/${A.terminalId}`);
    assert.equal(view.text, `{"terminalId":"${A.terminalId}","projectId":"p1","checkoutId":"${A.checkoutId}",` +
      '"generation":1,"phase":"ready","rows":24,"cols":80}');
  });

  test('A: refusals create nothing', async () => {
    const before = JSON.parse((await api('GET', '/api/v1/workspaces/p1/terminals')).text).length;
    const rows = [
      [{ requestId: '', rows: 0, cols: 80 }, 400, '{"error":"invalid_terminal_size"}'],
      [{ requestId: 'x', rows: 501, cols: 80 }, 400, '{"error":"invalid_terminal_size"}'],
      [{ requestId: 'x'.repeat(129), rows: 24, cols: 80 }, 400, '{"error":"invalid_request"}'],
      [{ requestId: 'x', rows: 70000, cols: 80 }, 422, /^Failed to deserialize the JSON body into the target type/],
      [{ requestId: 'x', rows: 24, cols: 80, extra: 1 }, 422, /^Failed to deserialize the JSON body into the target type/],
    ];
    for (const [body, status, expected] of rows) {
      const answer = await api('POST', '/api/v1/workspaces/p1/terminals', { body });
      assert.equal(answer.status, status, JSON.stringify(body));
      if (expected instanceof RegExp) assert.match(answer.text, expected);
      else assert.equal(answer.text, expected);
    }
    const plain = await api('POST', '/api/v1/workspaces/p1/terminals', { body: { requestId: 'y', rows: 1, cols: 1 }, contentType: 'text/plain' });
    assert.deepEqual([plain.status, plain.text], [415, 'Expected request with `Content-Type: application/json`']);
    const unknown = await api('POST', '/api/v1/workspaces/zz/terminals', { body: { requestId: 'y', rows: 1, cols: 1 } });
    assert.equal(unknown.status, 404);
    assert.equal(JSON.parse((await api('GET', '/api/v1/workspaces/p1/terminals')).text).length, before);
    scripts.next('exit 0\n');
    const longest = await api('POST', '/api/v1/workspaces/p1/terminals', { body: { requestId: 'x'.repeat(128), rows: 500, cols: 1 } });
    assert.equal(longest.status, 200, longest.text);
    await scripts.claimed();
  });

  test('A: views and lists', async () => {
    const unknown = await api('GET', '/api/v1/terminals/nope');
    assert.deepEqual([unknown.status, unknown.text], [400, '{"error":"terminal_not_found"}']);
    const list = JSON.parse((await api('GET', '/api/v1/workspaces/p1/terminals')).text);
    const ids = list.map((v) => v.terminalId);
    assert.deepEqual(ids, [...ids].sort());
    for (const view of list) {
      assert.deepEqual(Object.keys(view), ['terminalId', 'projectId', 'checkoutId', 'generation', 'phase', 'rows', 'cols']);
    }
    assert.equal((await api('GET', '/api/v1/workspaces/p2/terminals')).text, '[]');
  });

  test('A: "terminal.changed" carries the view on the project\'s event stream, ready then stopped', async () => {
    const client = `terminal-owner-${crypto.randomBytes(8).toString('hex')}`;
    const registered = await api('POST', '/api/v1/desktop/clients', { body: { clientToken: client,
      hostInstanceId: daemon.ready.instanceId, senderId: 4242, ownerId: 1, role: 'owner', generation: 1 } });
    assert.equal(registered.status, 200, registered.text);
    const events = [];
    const req = http.request({ host: '127.0.0.1', port: daemon.port, method: 'GET', path: '/api/v1/workspaces/p1/events',
      headers: { authorization: `Bearer ${TOKEN}`, host: daemon.host, 'x-workspace-client': client } });
    const opened = new Promise((resolve) => req.on('response', (res) => {
      let buffer = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        buffer += chunk;
        for (const line of buffer.split('\n')) {
          if (line.startsWith('data: ') && line.includes('"terminal.changed"')) events.push(line.slice(6));
        }
        buffer = buffer.slice(buffer.lastIndexOf('\n') + 1);
      });
      resolve(res);
    }));
    req.end();
    assert.equal((await opened).statusCode, 200);
    const T = await terminal('read x; exit 0\n');
    await api('POST', `/api/v1/terminals/${T.terminalId}/input`, { body: { generation: 1, data: 'go\n' } });
    const ours = () => events.map((e) => JSON.parse(e).payload).filter((p) => p.terminalId === T.terminalId);
    await poll(() => ours().length >= 2, 3000);
    req.destroy();
    const payloads = ours();
    assert.deepEqual(payloads.map((p) => p.phase), ['ready', 'stopped']);
    assert.deepEqual(Object.keys(payloads[0]), ['checkoutId', 'cols', 'generation', 'phase', 'projectId', 'rows', 'terminalId']);
  });

  test('B: the shell runs on its own terminal in the root with a clean environment', async () => {
    const T = await terminal('env; stty size; pwd; ps -o sid= -p $$; echo pid=$$; exit 0\n');
    const { text, last } = await output(T.terminalId);
    const out = text.toString('utf8');
    assert.match(out, /TERM=xterm-256color/);
    assert.match(out, /NODE_OPTIONS=--x/);
    assert.match(out, /24 80/);
    assert.match(out, new RegExp(`${roots.p1}\\r?\\n`));
    for (const name of TOKEN_VARIABLES) assert.ok(!out.includes(name), `${name} leaked`);
    const pid = out.match(/pid=(\d+)/)[1];
    assert.match(out, new RegExp(`^\\s*${pid}\\r?$`, 'm'), 'session id = pid');
    assert.equal(last.outputEnded, true);
    assert.equal(last.data, '');
    assert.equal((await phaseBecomes(T.terminalId, 'stopped')).phase, 'stopped');
  });

  test('C: pages by cursor, the kept window and the query refusals', async () => {
    const T = await terminal('exec sleep 1000\n');
    const id = T.terminalId;
    assert.equal((await api('GET', `/api/v1/terminals/${id}/output?cursor=0`)).text,
      '{"cursor":0,"data":"","nextCursor":0,"outputEnded":false,"phase":"ready","truncated":false}');
    assert.equal((await api('GET', `/api/v1/terminals/${id}/output?cursor=1`)).text, '{"error":"invalid_cursor"}');
    const rows = [
      ['generation=2', 400, '{"error":"stale_generation"}'],
      ['cursor=x', 400, /^Failed to deserialize query string/],
      ['cursor=-1', 400, /^Failed to deserialize query string/],
      ['cursor=1&cursor=2', 400, /^Failed to deserialize query string/],
      ['limit=5', 200, /"cursor":0/],
    ];
    for (const [query, status, expected] of rows) {
      const answer = await api('GET', `/api/v1/terminals/${id}/output?${query}`);
      assert.equal(answer.status, status, query);
      if (expected instanceof RegExp) assert.match(answer.text, expected, query);
      else assert.equal(answer.text, expected, query);
    }
    const badOnUnknown = await api('GET', '/api/v1/terminals/nope/output?cursor=x');
    assert.match(badOnUnknown.text, /^Failed to deserialize query string/);

    // 300,000 printable bytes without line feeds, then a wait.
    const big = await terminal('head -c 300000 /dev/zero | tr "\\0" "a"; exec sleep 1000\n');
    await output(big.terminalId, () => false, { limit: 1 });
    let total = 0;
    for (let i = 0; i < 200 && total < 300000; i += 1) {
      const p = await page(big.terminalId, total);
      total = p.nextCursor;
      if (p.data === '') await delay(20);
    }
    assert.equal(total, 300000);
    const first = await page(big.terminalId, 0);
    assert.equal(first.cursor, 37856);
    assert.equal(first.truncated, true);
    assert.equal(Buffer.from(first.data, 'base64').length, 32768);
    const rest = await output(big.terminalId, (t) => t.length >= 262144 - 32768, { cursor: first.nextCursor, limit: 3000 });
    assert.equal(Buffer.from(first.data, 'base64').length + rest.text.length, 262144);
    assert.equal(rest.text.toString('latin1'), 'a'.repeat(262144 - 32768));

    const bytes = await terminal("printf '\\377\\376'; exec sleep 1000\n");
    const raw = await output(bytes.terminalId, (t) => t.length >= 2, { limit: 3000 });
    assert.deepEqual([...raw.text], [0xff, 0xfe]);
  });

  test('D: input, resize and their refusals', async () => {
    const T = await terminal('stty -echo; while read line; do eval "$line"; done\n');
    const id = T.terminalId;
    const input = (body, options) => api('POST', `/api/v1/terminals/${id}/input`, { body, ...options });
    assert.deepEqual([(await input({ generation: 1, data: 'echo hi\n' })).text], ['{"accepted":true}']);
    assert.match((await output(id, (t) => t.includes('hi'), { limit: 3000 })).text.toString(), /hi/);
    assert.equal((await input([1, 'echo x\n'])).status, 200);
    assert.equal((await input({ generation: 1, data: '' })).status, 200);
    const rows = [
      [{ generation: 1, data: 'x'.repeat(32769) }, 400, '{"error":"input_too_large"}'],
      [{ generation: 2, data: 'x' }, 400, '{"error":"stale_generation"}'],
      [{ generation: 0, data: 'x' }, 400, '{"error":"stale_generation"}'],
      [{ generation: 1, data: 'x', extra: 1 }, 422, /^Failed to deserialize the JSON body/],
      [{ data: 'x' }, 422, /^Failed to deserialize the JSON body/],
    ];
    for (const [body, status, expected] of rows) {
      const answer = await input(body);
      assert.equal(answer.status, status, JSON.stringify(body).slice(0, 60));
      if (expected instanceof RegExp) assert.match(answer.text, expected);
      else assert.equal(answer.text, expected);
    }
    const tooLargeUnknown = await api('POST', '/api/v1/terminals/nope/input', { body: { generation: 1, data: 'x'.repeat(32769) } });
    assert.equal(tooLargeUnknown.text, '{"error":"input_too_large"}');
    const unknown = await api('POST', '/api/v1/terminals/nope/input', { body: { generation: 1, data: 'x' } });
    assert.equal(unknown.text, '{"error":"terminal_not_found"}');
    assert.equal((await input({ generation: 1, data: 'x' }, { contentType: 'text/plain' })).status, 415);
    // Exactly 32,768 bytes: a comment line the shell reads and ignores.
    assert.equal((await input({ generation: 1, data: `#${'y'.repeat(32766)}\n` })).status, 200);

    const resize = (body) => api('POST', `/api/v1/terminals/${id}/resize`, { body });
    const resized = await resize({ generation: 1, rows: 40, cols: 120 });
    assert.equal(resized.text, `{"terminalId":"${id}","projectId":"p1","checkoutId":"${T.checkoutId}","generation":1,` +
      '"phase":"ready","rows":40,"cols":120}');
    const mark = (await page(id, 0)).nextCursor;
    await input({ generation: 1, data: 'stty size\n' });
    const sized = await output(id, (t) => t.includes('40 120'), { cursor: mark, limit: 3000 });
    assert.match(sized.text.toString(), /40 120/);
    assert.equal((await resize({ generation: 1, rows: 500, cols: 500 })).status, 200);
    for (const body of [{ generation: 1, rows: 0, cols: 80 }, { generation: 1, rows: 24, cols: 501 }]) {
      assert.equal((await resize(body)).text, '{"error":"invalid_terminal_size"}');
    }

    await input({ generation: 1, data: 'exit\n' });
    await phaseBecomes(id, 'stopped');
    assert.equal((await input({ generation: 1, data: 'x' })).text, '{"error":"terminal_stopped"}');
    const late = JSON.parse((await resize({ generation: 1, rows: 30, cols: 90 })).text);
    assert.deepEqual([late.rows, late.cols, late.phase], [30, 90, 'stopped']);
  });

  test('D: under a desktop hold, input and resize are refused and the terminal is untouched', async () => {
    const T = await terminal('stty -echo; while read line; do eval "$line"; done\n');
    const id = T.terminalId;
    const gate = crypto.randomUUID();
    const hold = (acquire) => api('POST', '/api/v1/desktop/projects/mutation', { body: { projectId: 'p1', gateId: gate, acquire } });
    assert.equal((await hold(true)).text, '{"ok":true}');
    try {
      const input = await api('POST', `/api/v1/terminals/${id}/input`, { body: { generation: 1, data: 'echo held\n' } });
      assert.deepEqual([input.status, input.text], [409, '{"error":"project_mutating"}']);
      const resize = await api('POST', `/api/v1/terminals/${id}/resize`, { body: { generation: 1, rows: 40, cols: 120 } });
      assert.deepEqual([resize.status, resize.text], [409, '{"error":"project_mutating"}']);
      const view = JSON.parse((await api('GET', `/api/v1/terminals/${id}`)).text);
      assert.deepEqual([view.rows, view.cols], [24, 80]);
    } finally {
      assert.equal((await hold(false)).text, '{"ok":true}');
    }
    const after = await api('POST', `/api/v1/terminals/${id}/input`, { body: { generation: 1, data: 'echo free\n' } });
    assert.equal(after.status, 200, after.text);
    const freed = (await output(id, (t) => t.includes('free'), { limit: 3000 })).text.toString();
    assert.match(freed, /free/);
    assert.doesNotMatch(freed, /held/);
    await api('POST', `/api/v1/terminals/${id}/input`, { body: { generation: 1, data: 'exit\n' } });
    assert.equal((await phaseBecomes(id, 'stopped')).phase, 'stopped');
  });

  test('E: the stream sends ready, output frames, exit and a close without status', async () => {
    const T = await terminal('stty -echo; head -c 100000 /dev/zero | tr "\\0" "b"; while read line; do eval "$line"; done\n');
    const id = T.terminalId;
    // All 100,000 bytes first, so the frames are cut from a full buffer.
    await output(id, (t) => t.length >= 100000, { limit: 5000 });
    const frames = [];
    const ws = new WebSocket(`ws://127.0.0.1:${daemon.port}/api/v1/streams/terminals/${id}?cursor=0`,
      { headers: { authorization: `Bearer ${TOKEN}`, host: daemon.host } });
    const closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
    ws.on('message', (data, binary) => frames.push(binary ? data : data.toString()));
    await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
    await poll(() => frames.length >= 5, 5000);
    assert.equal(frames[0], `{"cursor":0,"generation":1,"terminalId":"${id}","type":"ready"}`);
    assert.deepEqual(frames.slice(1, 5).map((f) => f.length), [32768, 32768, 32768, 1696]);
    // Resizes out of range change nothing; one in range reaches stty.
    ws.send('{"type":"resize","rows":0,"cols":80}');
    ws.send('{"type":"resize","rows":30,"cols":100}');
    ws.send(JSON.stringify({ type: 'input', data: 'stty size\n' }));
    await poll(() => frames.some((f) => typeof f !== 'string' && f.toString().includes('30 100')), 5000);
    assert.ok(frames.some((f) => typeof f !== 'string' && f.toString().includes('30 100')));
    ws.send(Buffer.from('exit\n'));
    assert.equal(await closed, 1005);
    const exit = JSON.parse(frames[frames.length - 1]);
    const total = (await output(id)).cursor;
    assert.deepEqual(exit, { cursor: total, phase: 'stopped', type: 'exit' });
  });

  test('E: two streams and the pages see the same bytes at the same cursors', async () => {
    const T = await terminal('i=0; while [ $i -lt 2000 ]; do echo line-$i; i=$((i+1)); done; exec sleep 1000\n');
    const headers = { authorization: `Bearer ${TOKEN}`, host: daemon.host };
    const follow = () => {
      const stream = { bytes: Buffer.alloc(0) };
      stream.ws = new WebSocket(`ws://127.0.0.1:${daemon.port}/api/v1/streams/terminals/${T.terminalId}?cursor=0`, { headers });
      stream.ws.on('message', (data, binary) => { if (binary) stream.bytes = Buffer.concat([stream.bytes, data]); });
      return stream;
    };
    const streams = [follow(), follow()];
    const paged = await output(T.terminalId, (t) => t.includes('line-1999\r\n'), { limit: 5000 });
    assert.match(paged.text.toString(), /line-0\r\n[^]*line-1999\r\n/);
    await poll(() => streams.every((s) => s.bytes.length >= paged.text.length), 5000);
    for (const stream of streams) {
      assert.ok(stream.bytes.subarray(0, paged.text.length).equals(paged.text));
      stream.ws.close();
    }
  });

  test('E: stream refusals and the messages that end it', async () => {
    const T = await terminal('exec sleep 1000\n');
    const id = T.terminalId;
    const headers = { authorization: `Bearer ${TOKEN}`, host: daemon.host };
    const refused = (query) => new Promise((resolve) => {
      const ws = new WebSocket(`ws://127.0.0.1:${daemon.port}/api/v1/streams/terminals/${id}?${query}`, { headers });
      ws.on('unexpected-response', (req, res) => {
        let body = '';
        res.on('data', (c) => { body += c; });
        res.on('end', () => resolve([res.statusCode, body]));
      });
      ws.on('error', () => {});
    });
    assert.deepEqual(await refused('cursor=1'), [400, '{"error":"invalid_cursor"}']);
    assert.deepEqual(await refused('generation=2'), [400, '{"error":"stale_generation"}']);
    for (const [message, code] of [['not json', 1005], ['{"type":"bell"}', 1005],
      ['{"type":"resize","rows":24,"cols":80,"x":1}', 1005], ['x'.repeat(32769), 1009]]) {
      const ws = new WebSocket(`ws://127.0.0.1:${daemon.port}/api/v1/streams/terminals/${id}?cursor=0`, { headers });
      const closed = new Promise((resolve) => ws.on('close', (c) => resolve(c)));
      ws.on('error', () => {});
      await new Promise((resolve) => ws.once('open', resolve));
      ws.send(message);
      assert.equal(await closed, code, message.slice(0, 40));
    }
  });

  test('F: a stop ends the whole session but not what left it', async () => {
    const marks = path.join(scratch, 'stop-marks');
    const T = await terminal(`trap '' HUP TERM\nsleep 1000 &\necho sleeper=$! > ${marks}\n` +
      `setsid sleep 1000 </dev/null >/dev/null 2>&1 &\necho left=$! >> ${marks}\necho shell=$$ >> ${marks}\nwait\n`);
    await poll(() => fs.existsSync(marks) && fs.readFileSync(marks, 'utf8').includes('shell='), 3000);
    const pids = Object.fromEntries(fs.readFileSync(marks, 'utf8').trim().split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
    leftovers.push(pids.left);
    const stop = await api('POST', `/api/v1/terminals/${T.terminalId}/stop`, { body: { generation: 1, requestId: 's1' } });
    assert.equal(stop.status, 200, stop.text);
    const S = JSON.parse(stop.text);
    assert.equal(S.accepted, true);
    assert.equal(S.phase, 'stopped');
    assert.equal(S.terminalId, T.terminalId);
    assert.ok(Array.isArray(S.workspaces));
    assert.equal(S.operation.kind, 'terminal.stop');
    assert.deepEqual(S.operation.resources, [{ instanceId: T.terminalId, kind: 'instance', resourceId: 'terminal' }]);
    // The kill lands at once, but a loaded machine may take a moment to end the processes.
    await ended([pids.shell, pids.sleeper]);
    assert.equal(alive(pids.left), true, 'setsid child kept');

    const again = JSON.parse((await api('POST', `/api/v1/terminals/${T.terminalId}/stop`, { body: [1, 's2'] })).text);
    assert.equal(again.phase, 'stopped');
    const rows = [
      [{ generation: 1, requestId: '' }, '{"error":"invalid_request"}'],
      [{ generation: 2, requestId: 's3' }, '{"error":"stale_generation"}'],
    ];
    for (const [body, expected] of rows) {
      assert.equal((await api('POST', `/api/v1/terminals/${T.terminalId}/stop`, { body })).text, expected);
    }
    assert.equal((await api('POST', '/api/v1/terminals/nope/stop', { body: { generation: 1, requestId: 's' } })).text,
      '{"error":"terminal_not_found"}');
  });

  test('F: a resource stop and a project\'s stop plan stop the shell and its job', async () => {
    // Each row: the project, and the operation that stops its terminal.
    const rows = [
      ['p1', (id) => ({ kind: 'resource.stop', projectId: 'p1', parameters: { resourceIds: [id] } })],
      ['p2', async () => {
        const plan = await api('POST', '/api/v1/projects/p2/stop-plan');
        assert.equal(plan.status, 200, plan.text);
        const { planId, executable } = JSON.parse(plan.text);
        assert.equal(executable, true, plan.text);
        return { kind: 'stop.plan', planId };
      }],
    ];
    for (const [project, operationFor] of rows) {
      const marks = path.join(scratch, `plan-marks-${project}`);
      const T = await terminal(`trap '' HUP TERM\nsleep 1000 &\necho sleeper=$! > ${marks}\necho shell=$$ >> ${marks}\nwait\n`,
        { project });
      await poll(() => fs.existsSync(marks) && fs.readFileSync(marks, 'utf8').includes('shell='), 3000);
      const pids = Object.fromEntries(fs.readFileSync(marks, 'utf8').trim().split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
      leftovers.push(pids.shell, pids.sleeper);
      assert.equal(alive(pids.shell), true, project);

      const submitted = await api('POST', '/api/v1/operations', { body: await operationFor(T.terminalId) });
      assert.equal(submitted.status, 202, `${project}: ${submitted.text}`);
      const { requestId } = JSON.parse(submitted.text).operation;
      let operation;
      for (let i = 0; i < 400; i += 1) {
        operation = JSON.parse((await api('GET', `/api/v1/operations/${requestId}`)).text).operation;
        if (operation.state !== 'running') break;
        await delay(25);
      }
      assert.equal(operation.state, 'succeeded', `${project}: ${JSON.stringify(operation)}`);
      assert.equal(operation.result.executed, true, project);

      assert.equal((await phaseBecomes(T.terminalId, 'stopped')).phase, 'stopped', project);
      const snapshot = JSON.parse((await api('GET', `/api/v1/workspaces/${project}/snapshot`)).text);
      const resource = snapshot.resources.find((r) => r.resourceId === T.terminalId);
      assert.deepEqual([resource.owner, resource.phase], ['rust-pty', 'stopped'], project);
      await ended([pids.shell, pids.sleeper]);
    }
  });
});

describe('siteward terminals: spawn failure and shutdown', () => {
  test('A: a shell that cannot start fails the creation and stays listed as failed', async () => {
    const dir = path.join(scratch, 'second');
    const notExecutable = path.join(scratch, 'plain.sh');
    fs.writeFileSync(notExecutable, 'exit 0\n', { mode: 0o644 });
    const proc = await startDaemon(BIN, { token: TOKEN, projects: projectsIn(dir) }, { launched, env: { SHELL: notExecutable } });
    try {
      assert.equal((await call(proc, 'POST', '/api/v1/workspaces', { body: { projectId: 'p1' } })).status, 200);
      const body = { requestId: 'bad', rows: 24, cols: 80 };
      for (let i = 0; i < 2; i += 1) {
        const answer = await call(proc, 'POST', '/api/v1/workspaces/p1/terminals', { body });
        assert.deepEqual([answer.status, answer.text], [400, '{"error":"terminal_spawn_failed"}']);
      }
      const list = JSON.parse((await call(proc, 'GET', '/api/v1/workspaces/p1/terminals')).text);
      assert.deepEqual(list.map((v) => v.phase), ['failed']);
      // One "terminal.create" ran (the repeat reused its outcome) and failed.
      const operations = JSON.parse((await call(proc, 'GET', '/api/v1/operations')).text).operations
        .filter((op) => op.kind === 'terminal.create');
      assert.equal(operations.length, 1);
      assert.equal(operations[0].state, 'failed');
      assert.deepEqual(operations[0].error, { code: 'operation_failed', message: 'terminal_spawn_failed' });
    } finally {
      await stopDaemon(proc, { checkCode: false });
    }
  });

  test('F: SIGTERM, SIGINT, SIGHUP and SIGQUIT stop the daemon as its closed input does: its shells\' jobs end and it exits 0', async () => {
    for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP', 'SIGQUIT']) {
      const dir = path.join(scratch, `signal-${signal}`);
      const marks = path.join(scratch, `signal-marks-${signal}`);
      const script = path.join(scratch, `signal-${signal}.sh`);
      // With job control the job has a group of its own, as a user's shell
      // gives it: the hang-up of the terminal alone does not reach it.
      fs.writeFileSync(script, `#!/bin/sh\nset -m\nsleep 1000 &\necho $$ $! > ${marks}\nwait\n`, { mode: 0o755 });
      const proc = await startDaemon(BIN, { token: TOKEN, projects: projectsIn(dir) }, { launched, env: { SHELL: script } });
      assert.equal((await call(proc, 'POST', '/api/v1/workspaces', { body: { projectId: 'p1' } })).status, 200);
      const created = await call(proc, 'POST', '/api/v1/workspaces/p1/terminals', { body: { requestId: 'one', rows: 24, cols: 80 } });
      assert.equal(created.status, 200, created.text);
      await poll(() => fs.existsSync(marks) && fs.readFileSync(marks, 'utf8').endsWith('\n'), 5000);
      const pids = fs.readFileSync(marks, 'utf8').trim().split(/\s+/).map(Number);
      assert.equal(pids.length, 2, signal);
      leftovers.push(...pids);
      proc.child.kill(signal);
      const exit = await proc.exited;
      assert.deepEqual([exit.code, exit.signal], [0, null], `${signal}: ${proc.stderr}`);
      await ended(pids);
    }
  });

  test('F: closing the daemon\'s input stops every running shell and exits 0', async () => {
    const dir = path.join(scratch, 'third');
    const marks = path.join(scratch, 'shutdown-marks');
    const script = path.join(scratch, 'shutdown.sh');
    fs.writeFileSync(script, `#!/bin/sh\ntrap '' HUP TERM\nsleep 1000 &\necho $$ $! >> ${marks}\nwait\n`, { mode: 0o755 });
    const proc = await startDaemon(BIN, { token: TOKEN, projects: projectsIn(dir) }, { launched, env: { SHELL: script } });
    assert.equal((await call(proc, 'POST', '/api/v1/workspaces', { body: { projectId: 'p1' } })).status, 200);
    for (const requestId of ['one', 'two']) {
      assert.equal((await call(proc, 'POST', '/api/v1/workspaces/p1/terminals', { body: { requestId, rows: 24, cols: 80 } })).status, 200);
    }
    await poll(() => fs.existsSync(marks) && fs.readFileSync(marks, 'utf8').trim().split('\n').length === 2, 3000);
    const pids = fs.readFileSync(marks, 'utf8').trim().split(/\s+/).map(Number);
    assert.equal(pids.length, 4);
    // A stream open on each shell while the daemon stops: the streams end
    // with their shells and the daemon still exits 0.
    const listed = await call(proc, 'GET', '/api/v1/workspaces/p1/terminals');
    const streams = [];
    for (const { terminalId } of JSON.parse(listed.text)) {
      const ws = new WebSocket(`ws://127.0.0.1:${proc.port}/api/v1/streams/terminals/${terminalId}?cursor=0`,
        { headers: { authorization: `Bearer ${TOKEN}`, host: proc.host } });
      ws.on('error', () => {});
      await new Promise((resolve, reject) => { ws.once('message', resolve); ws.once('close', reject); });
      streams.push(ws);
    }
    assert.equal(streams.length, 2);
    const exit = await stopDaemon(proc, { checkCode: false });
    assert.equal(exit.signal, null, proc.stderr);
    assert.equal(exit.code, 0, proc.stderr);
    // The daemon has signalled them; ending takes the processes a moment more on a busy machine.
    await ended(pids);
  });
});
