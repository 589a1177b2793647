// Black-box tests of siteward's workspace event stream: the opening snapshot
// frame, resuming after a snapshot's seq, the query and client refusals, and
// one stream per (client, project) with revocation ending a client's streams.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { GENEROUS_MS } from './lib/wait.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
// Registered first so that the daemon gets its stop order before the
// suite's clean-up kills what is left.
after(async () => {
  if (daemon) await stopDaemon(daemon, { checkCode: false });
});

const { scratch, launched } = suiteScratch('siteward-wsevents-');
const TOKEN = crypto.randomBytes(30).toString('base64url');
let daemon;
let I;

before(async () => {
  const projects = ['p1', 'p2', 'p3'].map((id) => {
    const root = path.join(scratch, id);
    fs.mkdirSync(root);
    return { projectId: id, name: id.toUpperCase(), root };
  });
  daemon = await startDaemon(BIN, { token: TOKEN, projects }, { launched });
  I = daemon.ready.instanceId;
});

function request(method, route, { body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const text = body === undefined ? undefined : JSON.stringify(body);
    const all = { authorization: `Bearer ${TOKEN}`, host: daemon.host, ...headers };
    if (text !== undefined) {
      all['content-type'] = 'application/json';
      all['content-length'] = Buffer.byteLength(text);
    }
    const req = http.request({ host: '127.0.0.1', port: daemon.port, method, path: route, headers: all }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { data += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text: data }));
    });
    req.on('error', reject);
    if (text !== undefined) req.write(text);
    req.end();
  });
}

let counter = 0;
async function owner() {
  counter += 1;
  const tok = `ws-events-owner-${counter}-${crypto.randomBytes(8).toString('hex')}`;
  const body = { clientToken: tok, hostInstanceId: I, senderId: 2000 + counter, ownerId: 1, role: 'owner', generation: 1 };
  assert.equal((await request('POST', '/api/v1/desktop/clients', { body })).status, 200);
  return tok;
}

function openStream(route, headers) {
  return new Promise((resolve, reject) => {
    const all = { authorization: `Bearer ${TOKEN}`, host: daemon.host, ...headers };
    const req = http.request({ host: '127.0.0.1', port: daemon.port, method: 'GET', path: route, headers: all });
    req.on('response', (res) => {
      const stream = { status: res.statusCode, headers: res.headers, data: '', ended: false };
      stream.done = new Promise((done) => {
        res.on('end', () => { stream.ended = true; done(); });
        res.on('close', () => { stream.ended = true; done(); });
        res.on('error', () => { stream.ended = true; done(); });
      });
      res.setEncoding('utf8');
      res.on('data', (chunk) => { stream.data += chunk; });
      stream.close = () => req.destroy();
      resolve(stream);
    });
    req.on('error', reject);
    req.end();
  });
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const endsWithin = (stream, ms) => Promise.race([stream.done.then(() => true), delay(ms).then(() => false)]);
async function dataWithin(stream, ms) {
  const until = Date.now() + ms;
  while (!stream.data.includes('\n\n') && Date.now() < until) await delay(20);
  return stream.data;
}

describe('siteward workspace event stream', () => {
  let S;
  let S3;
  before(async () => {
    const opened = await request('POST', '/api/v1/workspaces', { body: { projectId: 'p1' } });
    assert.equal(opened.status, 200);
    S = JSON.parse(opened.text);
    S3 = JSON.parse((await request('POST', '/api/v1/workspaces', { body: { projectId: 'p3' } })).text);
  });

  test('A1: a stream opens with the snapshot frame whose id is the snapshot seq', async () => {
    const O = await owner();
    const stream = await openStream('/api/v1/workspaces/p1/events', { 'x-workspace-client': O });
    assert.equal(stream.status, 200);
    assert.equal(stream.headers['content-type'], 'text/event-stream');
    assert.equal(stream.headers['cache-control'], 'no-store');
    const text = await dataWithin(stream, 5000);
    const payload = `{"canonicalRoot":${JSON.stringify(S.canonicalRoot)},"checkoutId":"${S.checkoutId}",` +
      `"instanceId":"${I}","projectId":"p1","resources":[],"seq":${S.seq}}`;
    const data = `{"instanceId":"${I}","projectId":"p1","seq":${S.seq},"type":"snapshot","payload":${payload}}`;
    assert.equal(text, `event: snapshot\nid: ${S.seq}\ndata: ${data}\n\n`);
    stream.close();
  });

  test('A3: afterSeq resumes at the snapshot seq; beyond it and bad queries are refused', async () => {
    const O = await owner();
    const resumed = await openStream(`/api/v1/workspaces/p1/events?afterSeq=${S.seq}`, { 'x-workspace-client': O });
    assert.equal(resumed.status, 200);
    await delay(300);
    assert.equal(resumed.data, '', 'nothing was missed');
    resumed.close();
    const O2 = await owner();
    const ahead = await request('GET', `/api/v1/workspaces/p1/events?afterSeq=${S.seq + 1}`, { headers: { 'x-workspace-client': O2 } });
    assert.equal(ahead.status, 409);
    assert.equal(ahead.text, '{"error":"snapshot_required"}');
    for (const query of ['afterSeq=', 'afterSeq=1&afterSeq=1', 'afterSeq=-1']) {
      const bad = await request('GET', `/api/v1/workspaces/p1/events?${query}`, { headers: { 'x-workspace-client': O2 } });
      assert.equal(bad.status, 400, query);
      assert.ok(bad.text.startsWith('Failed to deserialize query string'), `${query}: ${bad.text}`);
    }
    const ignored = await openStream('/api/v1/workspaces/p1/events?foo=1', { 'x-workspace-client': O2 });
    assert.equal(ignored.status, 200);
    assert.ok((await dataWithin(ignored, 5000)).startsWith('event: snapshot\n'));
    ignored.close();
  });

  test('A4: project checks come before the client checks', async () => {
    const O = await owner();
    const cases = [
      ['p2 not opened, no header', '/api/v1/workspaces/p2/events', {}, 404, '{"error":"workspace_not_found"}'],
      ['unknown project', '/api/v1/workspaces/nope/events', { 'x-workspace-client': O }, 404, '{"error":"workspace_not_found"}'],
      ['no header', '/api/v1/workspaces/p1/events', {}, 400, '{"error":"workspace_client_required"}'],
      ['257 bytes', '/api/v1/workspaces/p1/events', { 'x-workspace-client': 'a'.repeat(257) }, 400, '{"error":"workspace_client_required"}'],
      ['unregistered', '/api/v1/workspaces/p1/events', { 'x-workspace-client': 'never-registered-token' }, 403,
        '{"error":"workspace_client_not_registered"}'],
    ];
    for (const [name, route, headers, status, text] of cases) {
      const answer = await request('GET', route, { headers });
      assert.equal(answer.status, status, name);
      assert.equal(answer.text, text, name);
    }
  });

  test('A5: one stream per client and project; revocation ends all of a client\'s streams', async () => {
    const O = await owner();
    const O2 = await owner();
    const first = await openStream('/api/v1/workspaces/p1/events', { 'x-workspace-client': O });
    const other = await openStream('/api/v1/workspaces/p1/events', { 'x-workspace-client': O2 });
    const elsewhere = await openStream('/api/v1/workspaces/p3/events', { 'x-workspace-client': O });
    assert.equal(first.status, 200);
    assert.equal(other.status, 200);
    assert.equal(elsewhere.status, 200);
    assert.ok((await dataWithin(elsewhere, 5000)).includes(`"seq":${S3.seq}`));
    const second = await openStream('/api/v1/workspaces/p1/events', { 'x-workspace-client': O });
    assert.equal(second.status, 200);
    assert.equal(await endsWithin(first, GENEROUS_MS), true, 'the older stream ended');
    assert.equal(await endsWithin(other, 300), false);
    assert.equal(await endsWithin(elsewhere, 100), false);

    const revoked = await request('POST', '/api/v1/desktop/clients/revoke', { body: { clientToken: O, hostInstanceId: I, generation: 1 } });
    assert.equal(revoked.status, 200, revoked.text);
    assert.equal(await endsWithin(second, 5000), true);
    assert.equal(await endsWithin(elsewhere, 5000), true);
    assert.equal(await endsWithin(other, 300), false);
    other.close();
    const gone = await request('GET', '/api/v1/workspaces/p1/events', { headers: { 'x-workspace-client': O } });
    assert.equal(gone.status, 403);
  });

  test('A6: flagging a project mutating ends its open streams', async () => {
    const O = await owner();
    const stream = await openStream('/api/v1/workspaces/p3/events', { 'x-workspace-client': O });
    assert.equal(stream.status, 200);
    const elsewhere = await openStream('/api/v1/workspaces/p1/events', { 'x-workspace-client': O });
    assert.equal(elsewhere.status, 200);
    const moved = path.join(scratch, 'p3-elsewhere');
    fs.mkdirSync(moved);
    fs.rmSync(path.join(scratch, 'p3'), { recursive: true });
    fs.symlinkSync(moved, path.join(scratch, 'p3'));
    const reopened = await request('POST', '/api/v1/workspaces', { body: { projectId: 'p3' } });
    assert.equal(reopened.status, 409, reopened.text);
    assert.equal(await endsWithin(stream, 5000), true);
    assert.equal(await endsWithin(elsewhere, 300), false);
    elsewhere.close();
  });
});
