// Black-box tests of the developer page's script, style sheet and connect
// route: present only with "dev_ui", served without a token behind the host
// and origin guard, the script valid JavaScript that never writes markup and
// drives only the page's known element ids.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { json, loadPage, sse } from './lib/page_dom.mjs';
import { until } from './lib/wait.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'crewhall');
const TOKEN = 'd'.repeat(32);
const { scratch, launched } = suiteScratch('crewhall-dev-page-');

// The element ids the page document provides.
const PAGE_IDS = new Set(`run-state provider-choice prompt messages status events model-choice older input-record
  input-state siteward-wss command-choice usage sessions plan cursor test-result send provider-diagnostics point-cursor
  new-session model-status host-stop host-start connect command-notes test-provider switch-provider switch-hint
  simulate-missing refresh-siteward-wss refresh-commands provider-name notice new-recovery-test host-instance composer
  capabilities bind-siteward-ws session-id run-id refresh-models recoveries point-path mode siteward-ws-status
  history-source cwd approvals approval-count`.split(/\s+/));

function call(proc, method, target, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: proc.port, method, path: target, headers: { host: proc.host, ...headers }, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end();
  });
}

async function start(devUi) {
  const data = fs.mkdtempSync(path.join(scratch, 'u'));
  return startDaemon(BIN, { token: TOKEN, cwd: scratch, user_data_dir: data, dev_ui: devUi }, { launched });
}

describe('developer page', () => {
  let proc;
  before(async () => {
    proc = await start(true);
  });
  after(async () => {
    if (proc) await stopDaemon(proc);
  });

  test('the script and style sheet are fixed texts behind the guard headers', async () => {
    const cases = [
      ['/app.js', 'text/javascript; charset=utf-8'],
      ['/style.css', 'text/css; charset=utf-8'],
    ];
    for (const [target, type] of cases) {
      const first = await call(proc, 'GET', target);
      const second = await call(proc, 'GET', target);
      assert.equal(first.status, 200, target);
      assert.equal(first.headers['content-type'], type);
      assert.ok(first.body.length > 0);
      assert.ok(first.body.equals(second.body), target);
      assert.equal(first.headers['cache-control'], 'no-store');
      assert.equal(first.headers['x-content-type-options'], 'nosniff');
      assert.equal(first.headers['referrer-policy'], 'no-referrer');
      assert.match(first.headers['content-security-policy'], /script-src 'self'/);
    }
  });

  test('the script parses, never writes markup and drives only the page ids', async () => {
    const script = (await call(proc, 'GET', '/app.js')).body.toString('utf8');
    const file = path.join(scratch, 'app.js');
    fs.writeFileSync(file, script);
    const checked = spawnSync(process.execPath, ['--check', file], { encoding: 'utf8' });
    assert.equal(checked.status, 0, checked.stderr);
    for (const markup of [/\.innerHTML\b/, /\.outerHTML\b/, /insertAdjacentHTML/, /document\.write/, /DOMParser/, /createContextualFragment/]) {
      assert.doesNotMatch(script, markup);
    }
    const used = new Set([...script.matchAll(/(?:\$|setText|on)\('([a-z-]+)'/g)].map((m) => m[1]));
    assert.ok(used.size > 20, [...used].join(','));
    for (const id of used) assert.ok(PAGE_IDS.has(id), `unknown element id ${id}`);
  });

  // The served script run against a stand-in page and API: what it shows
  // of a run's stream, the session's recoveries and the history viewer.
  test('the script renders runs, recoveries and history as the API gives them', async () => {
    const script = (await call(proc, 'GET', '/app.js')).body.toString('utf8');
    const session = { id: 's1', title: 't', provider: 'claude_code', provider_revision: 3, last_run_id: 'r1', permission_mode: 'default' };
    const adapter = (data) => ({ type: 'adapter', event: { data, provider: 'claude_code', run_id: 'r1', sequence: 0 } });
    const records = [
      adapter({ type: 'text_delta', native_message_id: 'm1', text: 'Hel' }),
      adapter({ type: 'text_delta', native_message_id: 'm1', text: 'lo' }),
      adapter({ type: 'reasoning', native_item_id: 'a', part: '0', phase: 'delta', text: 'think ' }),
      adapter({ type: 'reasoning', native_item_id: 'a', part: '1', phase: 'delta', text: 'other' }),
      adapter({ type: 'reasoning', native_item_id: 'a', part: '0', phase: 'delta', text: 'more' }),
      adapter({ type: 'reasoning', native_item_id: 'a', part: '1', phase: 'snapshot', text: '<b>kept as text</b>' }),
      adapter({ type: 'reasoning', native_item_id: 'a', part: '*', phase: 'completed', text: '' }),
      { type: 'recovery_started', reason: 'native_session_missing' },
      adapter({ type: 'text_delta', native_message_id: 'm9', text: 'after a gap' }),
    ];
    const frames = records.map((data, i) => {
      // The last record skips a sequence number: the page stops there.
      const sequence = i === records.length - 1 ? i + 2 : i + 1;
      return `id: ${sequence}\ndata: ${JSON.stringify({ data, instance_id: 'i1', run_id: 'r1', sequence })}`;
    });
    const turns = (branch) => ({
      active_branch_id: 's1', before: null, branch_id: branch, branches: [{ id: 's1', parent_id: null }, { id: 'b2', parent_id: 's1' }],
      revision: 3, session_id: 's1', turns: [{ id: 't1', position: 1, preview: `turn on ${branch}` }],
    });
    const searches = [];
    const posted = [];
    const page = loadPage(script, PAGE_IDS, async (target, init = {}) => {
      const method = init.method ?? 'GET';
      if (method === 'POST') posted.push([target, init.body ? JSON.parse(init.body) : null]);
      const url = new URL(target, 'http://page');
      if (url.pathname === '/api/search') {
        return new Promise((resolve) => searches.push({ q: url.searchParams.get('q'), resolve }));
      }
      const route = `${method} ${target}`;
      const answers = {
        'POST /dev/control/connect': () => json({ error: { code: 'not_found' } }, 404),
        'POST /dev/connect': () => json({ connection: { endpoint: 'http://page', instance_id: 'i1' }, token: 'tk' }),
        'GET /api/status': () => json({ cwd: '/w', database_path: '/d', providers: [], provider_errors: {} }),
        'GET /api/sessions': () => json({ sessions: [session], through: 1, next_cursor: null }),
        'GET /api/sessions/s1/history': () => json({
          messages: [], before: null,
          recoveries: [{ run_id: 'r0', status: 'failed', reason: 'native_session_missing', error: { code: 'boom' } }],
        }),
        'GET /api/runs/r1': () => json({ id: 'r1', terminal: true, status: 'completed' }),
        'GET /api/runs/r1/input': () => json({}),
        'GET /api/runs/r1/events': () => sse(frames),
        'GET /api/sessions/s1/commands': () => json({ catalog: { commands: [], notes: [] }, provider_revision: 3 }),
        'GET /api/sessions/s1/turns': () => json(turns('s1')),
        'GET /api/sessions/s1/turns?branch_id=b2': () => json(turns('b2')),
        'GET /api/runs/r0/input': () => json({ original_input: { prepared_input: { prompt: 'again' } } }),
        'POST /api/sessions/s1/runs': () => json({ run_id: 'r2' }, 202),
        'GET /api/runs/r2': () => json({ id: 'r2', terminal: true, status: 'completed' }),
        'GET /api/runs/r2/input': () => json({}),
        'GET /api/runs/r2/events': () => sse([]),
      };
      return (answers[route] ?? (() => json({ error: { code: 'unexpected' } }, 500)))();
    });
    const text = (id) => page.element(id).textContent;
    page.element('connect').fire('click');

    // The stream: deltas join, reasoning parts keep apart (a snapshot
    // replaces its own part only), markup stays text, a gap stops it.
    await until('the gap noticed', () => text('notice') === 'replay_gap');
    const bubbles = page.element('messages').childNodes.map((n) => [n.className, n.textContent]);
    assert.deepEqual(bubbles, [
      ['message assistant', 'Hello'],
      ['message reasoning done', 'think more'],
      ['message reasoning done', '<b>kept as text</b>'],
    ]);
    assert.equal(text('cursor'), String(records.length - 1));

    // Recovery cards: the stored failed one with its retry, the streamed one.
    const cards = page.element('recoveries').childNodes;
    assert.deepEqual(cards.map((c) => c.childNodes[0].textContent), [
      '恢复 failed · native_session_missing · boom',
      '恢复 running · native_session_missing',
    ]);
    const retry = cards[0].find((n) => n.tagName === 'BUTTON');
    assert.ok(retry, 'a failed recovery offers a retry');
    retry.fire('click');
    const sent = await until('the retry sent', () => posted.find(([target]) => target === '/api/sessions/s1/runs'));
    assert.deepEqual(Object.keys(sent[1]).sort(), ['expected_revision', 'prompt', 'request_id', 'retry_of']);
    assert.deepEqual([sent[1].prompt, sent[1].retry_of, sent[1].expected_revision], ['again', 'r0', 3]);

    // The history viewer: a search answered after a newer one is dropped;
    // marks count Unicode scalars, not UTF-16 units.
    const viewer = await until('the history viewer', () => page.body.find((n) => n.className === 'agent-history'));
    await until('the turns listed', () => viewer.find((n) => n.className === 'history-turn'));
    const query = viewer.find((n) => n.tagName === 'INPUT');
    query.value = 'orb';
    query.fire('input');
    const older = await until('the first search sent', () => searches[0]);
    query.value = 'orbit';
    query.fire('input');
    const newer = await until('the second search sent', () => searches[1]);
    assert.deepEqual([older.q, newer.q], ['orb', 'orbit']);
    const hit = (snippet, start, end) => ({ snippet, content_start: 10, match_start: 10 + start, match_end: 10 + end, turn_id: 't1', branch_id: 's1' });
    newer.resolve(json({ results: [hit('😀 ORBIT here', 2, 7)] }));
    const marked = await until('the newer hits', () => viewer.find((n) => n.tagName === 'MARK'));
    older.resolve(json({ results: [hit('stale', 0, 5)] }));
    // The answer is taken in promise steps only: a turn of the event loop
    // runs them all.
    for (let i = 0; i < 3; i += 1) await new Promise((resolve) => setImmediate(resolve));
    const hits = viewer.findAll((n) => n.className === 'history-hit');
    assert.deepEqual(hits.map((h) => h.textContent), ['😀 ORBIT here']);
    assert.equal(marked.textContent, 'ORBIT');

    // Another branch shown: nothing is sent.
    const branches = viewer.find((n) => n.tagName === 'SELECT');
    branches.value = 'b2';
    branches.fire('change');
    await until('the other branch listed', () => viewer.find((n) => n.textContent === '1. turn on b2'));
    posted.length = 0;
    page.element('prompt').value = 'hello';
    page.element('send').fire('click');
    await until('the refusal shown', () => text('notice') === '正在查看非当前分支，不能发送');
    assert.deepEqual(posted, []);
  });

  test('connect hands out the token only to the page of this endpoint', async () => {
    const cases = [
      [{}, 403, { error: { code: 'origin_required' } }],
      [{ origin: `http://localhost:${proc.port}` }, 403, { error: { code: 'invalid_origin' } }],
      [{ origin: proc.endpoint }, 200, null],
    ];
    for (const [headers, status, body] of cases) {
      const res = await call(proc, 'POST', '/dev/connect', headers);
      assert.equal(res.status, status, JSON.stringify(headers));
      const answer = JSON.parse(res.body.toString('utf8'));
      if (body) {
        assert.deepEqual(answer, body);
        continue;
      }
      assert.deepEqual(Object.keys(answer), ['connection', 'token']);
      assert.deepEqual(Object.keys(answer.connection), ['endpoint', 'instance_id']);
      assert.equal(answer.token, TOKEN);
      assert.equal(answer.connection.endpoint, proc.endpoint);
      assert.equal(answer.connection.instance_id, proc.ready.instance_id);
    }
  });

  test('without the developer page the three routes do not exist', async () => {
    const off = await start(false);
    try {
      for (const [method, target] of [['GET', '/app.js'], ['GET', '/style.css'], ['POST', '/dev/connect']]) {
        const res = await call(off, method, target, { origin: off.endpoint });
        assert.equal(res.status, 404, target);
      }
    } finally {
      await stopDaemon(off);
    }
  });
});
