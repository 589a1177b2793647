// Black-box tests of siteward's compiler-log page route: its refusals with
// and without a workspace data root, the strict query, and a data root whose
// project folder is a link.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { fakeRuntimeService, startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
const { scratch, launched } = suiteScratch('siteward-clog-');
const newToken = () => crypto.randomBytes(30).toString('base64url');

function projects(tag) {
  return ['p1', 'p2'].map((id) => {
    const root = path.join(scratch, `${tag}-${id}`);
    fs.mkdirSync(root);
    return { projectId: id, name: id.toUpperCase(), root };
  });
}

function request(daemon, token, method, route, body) {
  return new Promise((resolve, reject) => {
    const text = body === undefined ? undefined : JSON.stringify(body);
    const headers = { authorization: `Bearer ${token}`, host: daemon.host };
    if (text !== undefined) {
      headers['content-type'] = 'application/json';
      headers['content-length'] = Buffer.byteLength(text);
    }
    const req = http.request({ host: '127.0.0.1', port: daemon.port, method, path: route, headers }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { data += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, text: data }));
    });
    req.on('error', reject);
    if (text !== undefined) req.write(text);
    req.end();
  });
}

const cursorOf = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');

describe('without a workspace data root', () => {
  const TOKEN = newToken();
  let daemon;
  before(async () => {
    daemon = await startDaemon(BIN, { token: TOKEN, projects: projects('plain') }, { launched });
    assert.equal((await request(daemon, TOKEN, 'POST', '/api/v1/workspaces', { projectId: 'p1' })).status, 200);
  });
  after(async () => { if (daemon) await stopDaemon(daemon, { checkCode: false }); });

  test('an opened project has no compiler log; one not opened is not found', async () => {
    for (const [route, status, code] of [
      ['/api/v1/workspaces/p1/compiler-log', 503, 'compiler_log_unavailable'],
      ['/api/v1/workspaces/p2/compiler-log', 404, 'workspace_not_found'],
      ['/api/v1/workspaces/nope/compiler-log', 404, 'workspace_not_found'],
    ]) {
      const answer = await request(daemon, TOKEN, 'GET', route);
      assert.equal(answer.status, status, route);
      assert.deepEqual(JSON.parse(answer.text), { error: code }, route);
    }
    const snapshot = JSON.parse((await request(daemon, TOKEN, 'GET', '/api/v1/workspaces/p1/snapshot')).text);
    assert.equal('compilerLog' in snapshot, false);
  });
});

describe('with a workspace data root', () => {
  const TOKEN = newToken();
  const dataRoot = path.join(scratch, 'data');
  let daemon;
  before(async () => {
    fs.mkdirSync(dataRoot);
    daemon = await startDaemon(
      BIN,
      { token: TOKEN, projects: projects('rt'), runtimeService: fakeRuntimeService(newToken(), dataRoot) },
      { launched },
    );
    assert.equal((await request(daemon, TOKEN, 'POST', '/api/v1/workspaces', { projectId: 'p1' })).status, 200);
  });
  after(async () => { if (daemon) await stopDaemon(daemon, { checkCode: false }); });

  test('refusals of the query and the cursor', async () => {
    const base = '/api/v1/workspaces/p1/compiler-log';
    const cases = [
      ['?limitBytes=0', 400, { error: 'invalid_limit_bytes' }],
      ['?cursor=AAAA=', 400, { error: 'invalid_cursor' }],
      [`?cursor=${'A'.repeat(1025)}`, 400, { error: 'invalid_cursor' }],
      [`?cursor=${cursorOf({ projectId: 'p2', generation: 0, offset: 0 })}`, 400, { error: 'invalid_cursor' }],
      ['?bogus=1', 400, null],
      ['?afterOffset=1&afterOffset=2', 400, null],
      ['?limitBytes=-1', 400, null],
      ['', 503, { error: 'compiler_log_unavailable' }],
      ['?limitBytes=%2B10', 503, { error: 'compiler_log_unavailable' }],
    ];
    for (const [query, status, body] of cases) {
      const answer = await request(daemon, TOKEN, 'GET', base + query);
      assert.equal(answer.status, status, query);
      if (body) assert.deepEqual(JSON.parse(answer.text), body, query);
      else assert.match(answer.text, /^Failed to deserialize query string/, query);
    }
  });

  test('a project folder that is a link lies outside the data root', async () => {
    const elsewhere = path.join(scratch, 'elsewhere');
    fs.mkdirSync(path.join(elsewhere, 'compiler'), { recursive: true });
    fs.writeFileSync(path.join(elsewhere, 'compiler', 'compile.txt'), 'secret');
    fs.symlinkSync(elsewhere, path.join(dataRoot, 'p1'));
    try {
      const answer = await request(daemon, TOKEN, 'GET', '/api/v1/workspaces/p1/compiler-log');
      assert.equal(answer.status, 403);
      assert.deepEqual(JSON.parse(answer.text), { error: 'compiler_log_outside_root' });
    } finally {
      fs.unlinkSync(path.join(dataRoot, 'p1'));
    }
  });
});
