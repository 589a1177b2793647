// Black-box tests of siteward's desktop client routes: registration and its
// refusals, the client event stream (one per client, keep-alive comments
// while idle, ended by revocation or replacement), generations and
// revocation, and the guest rules. One daemon serves every table.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { GENEROUS_MS, until } from './lib/wait.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
// Registered first so that the daemon gets its stop order before the
// suite's clean-up kills what is left.
after(async () => {
  if (daemon) await stopDaemon(daemon, { checkCode: false });
});

const { scratch, launched } = suiteScratch('siteward-clients-');
const TOKEN = crypto.randomBytes(30).toString('base64url');
let daemon;
let I;

before(async () => {
  const root = path.join(scratch, 'p1');
  fs.mkdirSync(root);
  daemon = await startDaemon(BIN, { token: TOKEN, projects: [{ projectId: 'p1', name: 'P1', root }] }, { launched });
  I = daemon.ready.instanceId;
});

// One request; `body` is sent as given when it is a string.
function request(method, route, { body, headers = {}, contentType = 'application/json' } = {}) {
  return new Promise((resolve, reject) => {
    const text = body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body);
    const all = { authorization: `Bearer ${TOKEN}`, host: daemon.host, ...headers };
    if (text !== undefined) {
      all['content-type'] = contentType;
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

const register = (body) => request('POST', '/api/v1/desktop/clients', { body });
const revoke = (body) => request('POST', '/api/v1/desktop/clients/revoke', { body });
const R = (tok, sender, gen, extra = {}) =>
  ({ clientToken: tok, hostInstanceId: I, senderId: sender, ownerId: 1, role: 'owner', generation: gen, ...extra });
let counter = 0;
// A fresh valid token and a fresh sender id for each test.
const fresh = () => {
  counter += 1;
  return { tok: `client-token-${counter}-${crypto.randomBytes(8).toString('hex')}`, sender: 1000 + counter };
};

// Opens GET /api/v1/client/events; resolves once the head is in (or with the
// refusal's status and body).
function openStream(token, headers) {
  return new Promise((resolve, reject) => {
    const all = { authorization: `Bearer ${TOKEN}`, host: daemon.host, ...(headers ?? { 'x-workspace-client': token }) };
    const req = http.request({ host: '127.0.0.1', port: daemon.port, method: 'GET', path: '/api/v1/client/events', headers: all });
    req.on('response', (res) => {
      const stream = { status: res.statusCode, headers: res.headers, data: '', arrivals: [], ended: false };
      stream.done = new Promise((done) => {
        res.on('end', () => { stream.ended = true; done(); });
        res.on('close', () => { stream.ended = true; done(); });
        res.on('error', () => { stream.ended = true; done(); });
      });
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        stream.data += chunk;
        stream.arrivals.push(Date.now());
      });
      stream.close = () => req.destroy();
      resolve(stream);
    });
    req.on('error', reject);
    req.end();
  });
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Resolves true when the stream ends within `ms`.
const endsWithin = (stream, ms) => Promise.race([stream.done.then(() => true), delay(ms).then(() => false)]);

describe('siteward desktop clients', () => {
  let idle;
  let idleOpened;
  before(async () => {
    const { tok, sender } = fresh();
    assert.equal((await register(R(tok, sender, 1))).status, 200);
    idleOpened = Date.now();
    idle = await openStream(tok);
    assert.equal(idle.status, 200);
  });

  test('A: a registration is accepted or refused by its rules', async () => {
    const { tok, sender } = fresh();
    const first = await register(R(tok, sender, 1));
    assert.equal(first.status, 200);
    assert.equal(first.text, '{"registered":true}');
    assert.match(first.headers['content-type'], /^application\/json/);

    const cases = [
      ['15-byte token', { clientToken: 'a'.repeat(15) }, 409, '{"error":"invalid_client_registration"}'],
      ['257-byte token', { clientToken: 'a'.repeat(257) }, 409, '{"error":"invalid_client_registration"}'],
      ['token with a space', { clientToken: 'a'.repeat(15) + ' ' }, 409, '{"error":"invalid_client_registration"}'],
      ['token with 0x7F', { clientToken: 'a'.repeat(15) + '\x7f' }, 409, '{"error":"invalid_client_registration"}'],
      ['sender 0', { senderId: 0 }, 409, '{"error":"invalid_client_registration"}'],
      ['owner 0', { ownerId: 0 }, 409, '{"error":"invalid_client_registration"}'],
      ['generation 0', { generation: 0 }, 409, '{"error":"invalid_client_registration"}'],
      ['owner naming an owner', { ownerClientToken: 'x'.repeat(16) }, 409, '{"error":"invalid_client_registration"}'],
      ['16 printable bytes', { clientToken: '!'.repeat(15) + `${counter % 10}` }, 200, '{"registered":true}'],
      ['256 printable bytes', { clientToken: '~'.repeat(250) + crypto.randomBytes(3).toString('hex') }, 200, '{"registered":true}'],
      ['owner with a view id', { viewId: 'v' }, 200, '{"registered":true}'],
    ];
    for (const [name, change, status, text] of cases) {
      const { tok: t, sender: s } = fresh();
      const answer = await register({ ...R(t, s, 1), ...change });
      assert.equal(answer.status, status, name);
      assert.equal(answer.text, text, name);
    }
  });

  test('A: another instance id is refused first, and nothing changes', async () => {
    const { tok, sender } = fresh();
    for (const clientToken of [tok, 'abc']) {
      const answer = await register({ ...R(clientToken, sender, 1), hostInstanceId: 'x' });
      assert.equal(answer.status, 409);
      assert.equal(answer.text, '{"error":"host_instance_mismatch"}');
    }
    // Nothing was registered for the token.
    const stream = await openStream(tok);
    assert.equal(stream.status, 403);
  });

  test('A: bodies that do not fit are refused by the router', async () => {
    const { tok, sender } = fresh();
    const shapes = [
      ['sender over u32', { senderId: 4294967296 }],
      ['sender as text', { senderId: '1' }],
      ['negative generation', { generation: -1 }],
      ['unknown role', { role: 'admin' }],
      ['missing generation', { generation: undefined }],
      ['extra member', { x: 1 }],
    ];
    for (const [name, change] of shapes) {
      const answer = await register({ ...R(tok, sender, 1), ...change });
      assert.equal(answer.status, 422, name);
      assert.ok(answer.text.startsWith('Failed to deserialize the JSON body into the target type'), `${name}: ${answer.text}`);
    }
    const plain = await request('POST', '/api/v1/desktop/clients', { body: R(tok, sender, 1), contentType: 'text/plain' });
    assert.equal(plain.status, 415);
    assert.equal(plain.text, 'Expected request with `Content-Type: application/json`');
    const broken = await request('POST', '/api/v1/desktop/clients', { body: '{' });
    assert.equal(broken.status, 400);
    assert.ok(broken.text.startsWith('Failed to parse the request body as JSON'), broken.text);
    // None of them registered anything.
    assert.equal((await openStream(tok)).status, 403);
  });

  test('B: the event stream checks its header and its client, one stream at a time', async () => {
    for (const headers of [{}, { 'x-workspace-client': 'a'.repeat(257) }]) {
      const refused = await openStream(undefined, headers);
      assert.equal(refused.status, 400);
      await refused.done;
      assert.equal(refused.data, '{"error":"workspace_client_required"}');
    }
    const unknown = await openStream('not-registered-token');
    assert.equal(unknown.status, 403);
    await unknown.done;
    assert.equal(unknown.data, '{"error":"workspace_client_not_registered"}');

    const { tok, sender } = fresh();
    assert.equal((await register(R(tok, sender, 1))).status, 200);
    const first = await openStream(tok);
    assert.equal(first.status, 200);
    assert.equal(first.headers['content-type'], 'text/event-stream');
    assert.equal(first.headers['cache-control'], 'no-store');
    assert.equal(first.headers['transfer-encoding'], 'chunked');
    const second = await openStream(tok);
    assert.equal(second.status, 409);
    await second.done;
    assert.equal(second.data, '{"error":"view_event_stream_exists"}');
    // Once the window drops its connection, a new stream opens at once.
    first.close();
    const started = Date.now();
    let again;
    for (;;) {
      again = await openStream(tok);
      if (again.status === 200 || Date.now() - started > 1000) break;
      await delay(20);
    }
    assert.equal(again.status, 200);
    again.close();
  });

  test('C: identical registrations keep the stream; newer ones replace the client', async () => {
    const { tok: tokA, sender } = fresh();
    const { tok: tokB } = fresh();
    assert.equal((await register(R(tokA, sender, 1))).status, 200);
    const streamA = await openStream(tokA);
    assert.equal(streamA.status, 200);
    // 1.
    const same = await register(R(tokA, sender, 1));
    assert.equal(same.text, '{"registered":true}');
    assert.equal(await endsWithin(streamA, 1000), false);
    // 2.
    const conflict = await register(R(tokB, sender, 1));
    assert.equal(conflict.status, 409);
    assert.equal(conflict.text, '{"error":"client_generation_conflict"}');
    const { tok: tokC, sender: senderC } = fresh();
    const { tok: tokD } = fresh();
    assert.equal((await register(R(tokC, senderC, 5))).status, 200);
    const stale = await register(R(tokD, senderC, 4));
    assert.equal(stale.status, 409);
    assert.equal(stale.text, '{"error":"stale_client_generation"}');
    // 3. The old client's stream ends before (or as) the answer arrives.
    const newer = await register(R(tokB, sender, 2));
    assert.equal(newer.text, '{"registered":true}');
    assert.equal(await endsWithin(streamA, GENEROUS_MS), true);
    assert.equal((await openStream(tokA)).status, 403);
    const streamB = await openStream(tokB);
    assert.equal(streamB.status, 200);
    // 4.
    const body = { clientToken: tokB, hostInstanceId: I, generation: 2 };
    for (let i = 0; i < 2; i++) {
      const revoked = await revoke(body);
      assert.equal(revoked.status, 200);
      assert.equal(revoked.text, '{"revoked":true}');
    }
    assert.equal(await endsWithin(streamB, GENEROUS_MS), true);
    const refusals = [
      [{ ...body, generation: 3 }, '{"error":"stale_client_generation"}'],
      [{ ...body, clientToken: 'never-registered-token' }, '{"error":"client_not_found"}'],
      [{ ...body, hostInstanceId: 'x' }, '{"error":"host_instance_mismatch"}'],
    ];
    for (const [refused, text] of refusals) {
      const answer = await revoke(refused);
      assert.equal(answer.status, 409);
      assert.equal(answer.text, text);
    }
    const back = await register(R(tokB, sender, 2));
    assert.equal(back.status, 409);
    assert.equal(back.text, '{"error":"client_registration_revoked"}');
  });

  test('C: a revocation body with an extra member revokes nothing', async () => {
    const { tok, sender } = fresh();
    assert.equal((await register(R(tok, sender, 1))).status, 200);
    const answer = await revoke({ clientToken: tok, hostInstanceId: I, generation: 1, extra: true });
    assert.equal(answer.status, 422);
    const stream = await openStream(tok);
    assert.equal(stream.status, 200);
    stream.close();
  });

  test('D: guests need a live owner with the same owner id and a view it holds', async () => {
    const { tok: owner, sender } = fresh();
    assert.equal((await register(R(owner, sender, 1))).status, 200);
    const cases = [
      [{}, 'guest_owner_required'],
      [{ ownerClientToken: owner }, 'guest_view_required'],
      [{ ownerClientToken: 'unknown-owner-token', viewId: 'v1' }, 'guest_owner_not_found'],
      [{ ownerClientToken: owner, viewId: 'v1', ownerId: 2 }, 'guest_owner_not_found'],
      [{ ownerClientToken: owner, viewId: 'v1' }, 'guest_view_not_owned'],
    ];
    for (const [change, code] of cases) {
      const { tok, sender: s } = fresh();
      const answer = await register({ ...R(tok, s, 1), role: 'guest', ...change });
      assert.equal(answer.status, 409, code);
      assert.equal(answer.text, `{"error":"${code}"}`);
    }
  });

  test('B: an idle stream receives only keep-alive comments, about every 15 s', async () => {
    await until('a keep-alive', () => idle.arrivals.length >= 1, 15_000 + GENEROUS_MS, 100);
    const first = idle.arrivals[0] - idleOpened;
    // Not before its 15 s; later only by as much as the machine is busy,
    // which stays far from a second interval.
    assert.ok(first >= 14_000 && first < 29_000, `first keep-alive after ${first} ms`);
    assert.equal(idle.data, ': keepalive\n\n'.repeat(idle.data.length / ': keepalive\n\n'.length));
    assert.ok(idle.data.length > 0);
    idle.close();
  });
});
