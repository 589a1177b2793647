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
