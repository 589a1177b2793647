// Black-box tests of siteward's module event streams against the fake Node
// runtime: the refusals, a plugin's messages reaching every owner's stream
// byte for byte (short road: the plugin list is unchanged), a newer stream
// of the same client ending the older one, a window that stops reading
// losing only its own stream, the end of the project's event stream ending
// every module stream, and a project stream that cannot be started (the
// child refuses it, or no runtime is connected).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';
import { setTimeout as delay } from 'node:timers/promises';

import { suiteScratch } from './lib/daemon.mjs';
import { GENEROUS_MS } from './lib/wait.mjs';
import { commandsOf, emit, json, readRecord, request, startPlugin, startWorld, stopWorld } from './lib/plugin_world.mjs';

const { scratch, launched } = suiteScratch('siteward-module-streams-');

const MODULE = 'plugin.ide-virtual-device';
const route = (projectId, module = MODULE) => `/api/v1/workspaces/${projectId}/modules/${module}/events`;

let senders = 0;
async function owner(world) {
  senders += 1;
  const tok = `module-owner-${senders}-${crypto.randomBytes(8).toString('hex')}`;
  const body = {
    clientToken: tok, hostInstanceId: world.daemon.ready.instanceId, senderId: 3000 + senders, ownerId: 1,
    role: 'owner', generation: 1,
  };
  const answer = await request(world, 'POST', '/api/v1/desktop/clients', body);
  assert.equal(answer.status, 200, answer.text);
  return tok;
}

// A module stream as a window reads it: its head, the body so far, and how
// it ended ("complete" with the terminating chunk, "broken" without).
function openStream(world, path, client) {
  return new Promise((resolve, reject) => {
    const headers = { authorization: `Bearer ${world.token}`, host: world.daemon.host };
    if (client !== undefined) headers['x-workspace-client'] = client;
    const req = http.request({ host: '127.0.0.1', port: world.daemon.port, method: 'GET', path, headers, agent: false });
    req.on('response', (res) => {
      const stream = { status: res.statusCode, headers: res.headers, data: '', ending: null, res, req };
      stream.done = new Promise((done) => {
        res.on('end', () => { stream.ending ??= 'complete'; done(); });
        res.on('aborted', () => { stream.ending ??= 'broken'; });
        res.on('error', () => { stream.ending ??= 'broken'; done(); });
        res.on('close', () => { stream.ending ??= res.complete ? 'complete' : 'broken'; done(); });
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

const endsWithin = (stream, ms) => Promise.race([stream.done.then(() => true), delay(ms).then(() => false)]);
async function until(check, ms = 5000, what = 'condition') {
  for (let waited = 0; waited < ms; waited += 20) {
    if (check()) return;
    await delay(20);
  }
  assert.fail(`timed out waiting for ${what}`);
}

// A world with p1's device plugin started; the start's request id.
async function startedWorld(options = {}) {
  const world = await startWorld(scratch, launched, options);
  const { operation } = await startPlugin(world);
  assert.equal(operation.state, 'succeeded', JSON.stringify(operation));
  const record = await readRecord(world, (r) => commandsOf(r, 'plugin.start').length === 1);
  world.startRequestId = JSON.parse(commandsOf(record, 'plugin.start')[0].body).requestId;
  return world;
}

const message = (world, payload) => ({
  projectId: 'p1', module: MODULE, identity: world.identity(1), requestId: world.startRequestId, type: 'message', payload,
});

describe('module event streams', () => {
  test('refusals: unsupported modules first, then the project (409 whatever its code), then the client', async () => {
    const world = await startWorld(scratch, launched);
    const O = await owner(world);
    for (const [path, client] of [[route('p1', 'compiler'), O], [route('zz', 'compiler'), O],
      [route('p1', 'compiler'), undefined], [route('p1', 'language'), O]]) {
      const answer = await request(world, 'GET', path, undefined, client ? { 'x-workspace-client': client } : {});
      assert.equal(answer.status, 400, path);
      assert.equal(answer.text, '{"error":"unsupported_module"}', path);
    }
    const missing = await request(world, 'GET', route('p1'));
    assert.equal(missing.status, 400);
    assert.equal(missing.text, '{"error":"workspace_client_required"}');
    const unknown = await request(world, 'GET', route('p1'), undefined, { 'x-workspace-client': 'x'.repeat(32) });
    assert.equal(unknown.status, 403);
    assert.equal(unknown.text, '{"error":"workspace_client_not_registered"}');
    // A project outside the catalog has no workspace record: the engine's
    // resolution says so, and the stream answers it with 409.
    const project = await request(world, 'GET', route('zz'), undefined, { 'x-workspace-client': O });
    assert.equal(project.status, 409);
    assert.equal(project.text, '{"error":"workspace_not_found"}');
    await stopWorld(world);
  });

  test('messages reach every owner stream byte for byte; a second stream of one client ends the first', async () => {
    const world = await startedWorld();
    const O = await owner(world);
    const O2 = await owner(world);
    const first = await openStream(world, route('p1'), O);
    assert.equal(first.status, 200);
    assert.equal(first.headers['content-type'], 'text/event-stream');
    assert.equal(first.headers['cache-control'], 'no-store');
    const other = await openStream(world, route('p1'), O2);
    assert.equal(other.status, 200);
    const listed = (await request(world, 'GET', '/api/v1/workspaces/p1/plugins')).text;

    const payload = { plugin: 'ide-virtual-device', leaseId: 'L1', event: 'tick', payload: { n: 1 } };
    await emit(world, message(world, payload));
    const expected = `data: ${JSON.stringify({
      requestId: world.startRequestId, identity: world.identity(1), type: 'message', payload,
    })}\n\n`;
    await until(() => first.data.length >= expected.length && other.data.length >= expected.length, 5000, 'the event');
    assert.equal(first.data, expected);
    assert.equal(other.data, expected);
    // The short road changes no plugin record.
    assert.equal((await request(world, 'GET', '/api/v1/workspaces/p1/plugins')).text, listed);

    // O opens again: its first stream ends, O2's stays.
    const again = await openStream(world, route('p1'), O);
    assert.equal(again.status, 200);
    assert.ok(await endsWithin(first, GENEROUS_MS), 'the older stream of O ended');
    assert.equal(await endsWithin(other, 300), false);
    await emit(world, message(world, { ...payload, event: 'tock' }));
    await until(() => again.data.includes('"tock"') && other.data.includes('"tock"'), 5000, 'the second event');
    again.close();
    other.close();
    await stopWorld(world);
  });

  test('a window that stops reading loses only its stream; the project stream ending ends every stream', async () => {
    const world = await startedWorld();
    const O = await owner(world);
    const O2 = await owner(world);
    const reading = await openStream(world, route('p1'), O);
    const paused = await openStream(world, route('p1'), O2);
    paused.res.pause();
    paused.req.socket.pause();
    const text = 'x'.repeat(64 * 1024);
    for (let n = 0; n < 300; n++) {
      await emit(world, message(world, { plugin: 'ide-virtual-device', leaseId: 'L1', event: 'big', payload: { n, text } }));
      await delay(5);
    }
    await until(() => (reading.data.match(/\n\n/g) ?? []).length === 300, 30_000, 'all 300 events');
    const order = [...reading.data.matchAll(/"n":(\d+)/g)].map((m) => Number(m[1]));
    assert.deepEqual(order, [...Array(300).keys()]);
    paused.req.socket.resume();
    paused.res.resume();
    assert.ok(await endsWithin(paused, GENEROUS_MS), 'the lagging stream ended');
    assert.equal(paused.ending, 'broken');
    // A new stream of O2 gets only what comes later.
    const fresh = await openStream(world, route('p1'), O2);
    assert.equal(fresh.status, 200);
    await emit(world, message(world, { plugin: 'ide-virtual-device', leaseId: 'L1', event: 'later' }));
    await until(() => fresh.data.includes('"later"'), 5000, 'the later event');
    assert.equal((fresh.data.match(/\n\n/g) ?? []).length, 1);

    // The fake ends p1's event stream: every module stream ends normally, and
    // the next one asks the child for a new project stream.
    const before = (await readRecord(world)).requests.filter((r) => r.method === 'GET').length;
    const record = await readRecord(world, (r) => r.controlPort !== null);
    await new Promise((resolve, reject) => {
      const body = JSON.stringify({ projectId: 'p1' });
      const req = http.request({ host: '127.0.0.1', port: record.controlPort, method: 'POST', path: '/close-events',
        headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) }, agent: false },
      (res) => { res.resume(); res.on('end', resolve); });
      req.on('error', reject);
      req.end(body);
    });
    assert.ok(await endsWithin(reading, GENEROUS_MS));
    assert.ok(await endsWithin(fresh, GENEROUS_MS));
    assert.equal(reading.ending, 'complete');
    assert.equal(fresh.ending, 'complete');
    const next = await openStream(world, route('p1'), O);
    assert.equal(next.status, 200);
    await readRecord(world, (r) => r.requests.filter((q) => q.method === 'GET').length === before + 1);
    next.close();
    await stopWorld(world);
  });

  test('without a connected runtime a stream answers 503 node_unavailable', async () => {
    const world = await startWorld(scratch, launched, { runtime: false });
    const status = await request(world, 'GET', '/api/v1/status');
    assert.ok(!json(status).capabilities.includes('runtime.compile'), status.text);
    const O = await owner(world);
    const refused = await request(world, 'GET', route('p1'), undefined, { 'x-workspace-client': O });
    assert.equal(refused.status, 503);
    assert.equal(refused.text, '{"error":"node_unavailable"}');
    // The refusal gave the subscription back: the same client is refused the
    // same way again, not as a replaced subscription.
    const again = await request(world, 'GET', route('p1'), undefined, { 'x-workspace-client': O });
    assert.equal(again.status, 503);
    assert.equal(again.text, '{"error":"node_unavailable"}');
    await stopWorld(world);
  });

  test('a project stream the child refuses answers 502 with its code', async () => {
    const world = await startWorld(scratch, launched, { projectIds: ['p1', 'p2'], script: { p2: { events: { status: 404 } } } });
    const O = await owner(world);
    const opened = await request(world, 'POST', '/api/v1/workspaces', { projectId: 'p2' });
    assert.equal(opened.status, 200, opened.text);
    const refused = await request(world, 'GET', route('p2'), undefined, { 'x-workspace-client': O });
    assert.equal(refused.status, 502);
    assert.equal(refused.text, '{"error":"event_stream_rejected"}');
    await stopWorld(world);
  });
});
