// DevTools leases end to end: the lease and revoke routes, the DevTools
// protocol socket with its refusals, and the local bridge from a DevTools
// client through a simulator data channel to the fake Node child's runtime
// side, which serves the fake DevTools target (tests/fakes).
//
// One siteward per suite with project p1 and the fake child; p1's compiler
// runtime is started ready, and every test takes its own leases.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { setTimeout as delay } from 'node:timers/promises';
import WebSocket from 'ws';

import { stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { readRefusal } from './lib/refusal.mjs';
import { request, startCompiler, startSiteward, until, UUID } from './lib/views_world.mjs';
import { GENEROUS_MS } from './lib/wait.mjs';

const { scratch, launched } = suiteScratch('siteward-devtools-');
const READY_URL = { url: 'http://127.0.0.1:9/' };

const parsed = (answer) => {
  try {
    return JSON.parse(answer.text);
  } catch {
    return answer.text;
  }
};

function readRecord(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return { requests: [], devtoolsSides: {} };
  }
}

const commandsOf = (record, kind) => record.requests
  .filter((r) => r.method === 'POST' && r.path.endsWith('/commands'))
  .map((r) => ({ path: r.path, command: JSON.parse(r.body) }))
  .filter((r) => r.command.kind === kind);

async function startWorld() {
  const world = await startSiteward({ scratch, launched }, {
    'compile.start': { emit: [{ type: 'started' }, { type: 'ready', payload: READY_URL }] },
    // A stop ends every execution of the generation (the DevTools
    // channels' simulator execution as well), so a new start can follow.
    'compile.stop': { emit: [{ end: true }, { end: true, module: 'simulator' }] },
  });
  world.epoch = 1;
  world.checkout = await startCompiler(world, 'start-1');
  return world;
}

const identity = (world, over = {}) => ({
  projectId: 'p1', checkoutId: world.checkout, resourceId: 'compiler', epoch: world.epoch, canonicalRoot: world.root, ...over,
});

function lease(world, body, { project = 'p1', resource = 'devToolsLocal', raw, declared } = {}) {
  return request(world, 'POST', `/api/v1/projects/${project}/resources/${resource}/leases`, { body, raw, declared });
}

async function newLease(world, over = {}) {
  const answer = await lease(world, { identity: identity(world), ownerId: 1, viewId: 'v1', route: '/devtools', ...over });
  assert.equal(answer.status, 200, answer.text);
  return JSON.parse(answer.text);
}

const revoke = (world, leaseId, project = 'p1', resource = 'devToolsLocal') =>
  request(world, 'POST', `/api/v1/projects/${project}/resources/${resource}/leases/${leaseId}/revoke`);

// A DevTools client with exactly the header `authorization: <auth>` (when
// given) and no Origin; resolves with the open socket or the refusal.
function devtools(url, auth, { headers = {} } = {}) {
  return new Promise((resolve) => {
    const all = { ...headers };
    if (auth !== undefined) all.authorization = auth;
    const ws = new WebSocket(url, { headers: all, maxPayload: 64 * 1024 * 1024 });
    const socket = { ws, texts: [], waiters: [] };
    ws.on('message', (data, binary) => {
      if (binary) return;
      socket.texts.push(data.toString('utf8'));
      for (const wake of socket.waiters.splice(0)) wake();
    });
    socket.closed = new Promise((done) => ws.on('close', (code) => done({ code })));
    socket.next = async (count = socket.texts.length + 1) => {
      while (socket.texts.length < count) await new Promise((wake) => socket.waiters.push(wake));
      return socket.texts[count - 1];
    };
    ws.on('open', () => resolve(socket));
    ws.on('error', () => {});
    ws.on('unexpected-response', async (req, res) => resolve({ refused: await readRefusal(res) }));
  });
}

const openedChannels = (world) => commandsOf(readRecord(world.recordFile), 'channel.open');
const closesOf = (world, channelId) => commandsOf(readRecord(world.recordFile), 'channel.close')
  .filter((c) => c.command.payload?.channelId === channelId);

describe('siteward DevTools leases and socket', () => {
  let world;
  before(async () => {
    world = await startWorld();
  });
  after(async () => {
    if (!world) return;
    await stopDaemon(world.daemon);
    // No lease secret or authorization value ever reaches the daemon's log.
    for (const secret of world.secrets ?? []) assert.ok(!world.daemon.stderr.includes(secret), 'a secret was logged');
  });
  const remember = (created) => {
    world.secrets ??= [];
    world.secrets.push(created.secret);
    return created;
  };

  test('a lease answers its four members in order, fresh each time', async () => {
    const answer = await lease(world, { identity: identity(world), ownerId: 1, viewId: 'v1', route: '/devtools' });
    assert.equal(answer.status, 200, answer.text);
    const first = remember(JSON.parse(answer.text));
    assert.deepEqual(Object.keys(first), ['leaseId', 'secret', 'webSocketUrl', 'diagnosticId']);
    assert.match(first.leaseId, UUID);
    assert.match(first.diagnosticId, UUID);
    assert.match(first.secret, /^[0-9a-f]{64}$/);
    assert.equal(first.webSocketUrl, `ws://127.0.0.1:${world.daemon.port}/projects/p1/devtools/cdp/${first.leaseId}`);
    const second = remember(await newLease(world, { viewId: 'v2' }));
    for (const member of ['leaseId', 'secret', 'diagnosticId']) assert.notEqual(second[member], first[member]);
  });

  test('creation refusals', async () => {
    const base = { identity: identity(world), ownerId: 1, viewId: 'v1', route: '/devtools' };
    const rows = [
      ['remote route on devToolsLocal', { body: { ...base, route: '/remote-debug' } }, 400, { error: 'execution_scope_mismatch' }],
      ['page route on devToolsRemote', { body: { ...base, route: '/devtools-page' }, resource: 'devToolsRemote' }, 400, { error: 'execution_scope_mismatch' }],
      ['any route on simulator', { body: base, resource: 'simulator' }, 400, { error: 'execution_scope_mismatch' }],
      ['identity of p2', { body: { ...base, identity: identity(world, { projectId: 'p2' }) } }, 400, { error: 'execution_scope_mismatch' }],
      ['owner 0', { body: { ...base, ownerId: 0 } }, 400, { error: 'invalid_devtools_lease' }],
      ['empty view', { body: { ...base, viewId: '' } }, 400, { error: 'invalid_devtools_lease' }],
      ['257-byte view', { body: { ...base, viewId: 'v'.repeat(257) } }, 400, { error: 'invalid_devtools_lease' }],
      ['unknown route', { body: { ...base, route: '/devtools-x' } }, 400, { error: 'invalid_devtools_lease' }],
      ['epoch 2', { body: { ...base, identity: identity(world, { epoch: world.epoch + 1 }) } }, 404, { error: 'runtime_not_found' }],
      ['another root', { body: { ...base, identity: identity(world, { canonicalRoot: '/elsewhere' }) } }, 409, { error: 'runtime_busy' }],
      ['remote without a session', { body: { ...base, route: '/remote-debug' }, resource: 'devToolsRemote' }, 400, { error: 'remote_debug_not_started' }],
    ];
    for (const [name, given, status, body] of rows) {
      const answer = await lease(world, given.body, { resource: given.resource });
      assert.equal(answer.status, status, `${name}: ${answer.text}`);
      assert.deepEqual(parsed(answer), body, name);
    }
    const longest = await lease(world, { ...base, viewId: 'v'.repeat(256) });
    assert.equal(longest.status, 200, longest.text);
    remember(JSON.parse(longest.text));
    const shapes = [
      ['owner beyond 32 bits', { ...base, ownerId: 4294967296 }],
      ['an extra member', { ...base, extra: 1 }],
      ['no route', { identity: base.identity, ownerId: 1, viewId: 'v1' }],
    ];
    for (const [name, body] of shapes) {
      const answer = await lease(world, body);
      assert.equal(answer.status, 422, name);
      assert.ok(answer.text.startsWith('Failed to deserialize the JSON body into the target type'), `${name}: ${answer.text}`);
    }
    const word = await lease(world, base, { resource: 'foo' });
    assert.equal(word.status, 400);
    assert.equal(typeof parsed(word), 'string', word.text);
    // The refusal comes from the announced length, before a byte of the body is read.
    const huge = await lease(world, undefined, { raw: `{"pad":"${'x'.repeat(65_536)}`, declared: 67_108_865 });
    assert.equal(huge.status, 413);
  });

  test('a failed build makes the runtime busy for a local lease', async () => {
    const record = readRecord(world.recordFile);
    const emit = (type, payload) => new Promise((resolve, reject) => {
      const start = commandsOf(record, 'compile.start').at(-1).command;
      const body = JSON.stringify({ projectId: 'p1', module: 'compiler', identity: start.identity, requestId: start.requestId, type, payload });
      const req = http.request({ host: '127.0.0.1', port: record.controlPort, method: 'POST', path: '/emit',
        headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) } }, (res) => {
        res.resume();
        res.on('end', resolve);
      });
      req.on('error', reject);
      req.end(body);
    });
    const body = { identity: identity(world), ownerId: 1, viewId: 'vf', route: '/devtools' };
    await emit('build.failed', { message: 'broken' });
    await until('the build failure is seen', async () => (await lease(world, body)).status === 409);
    assert.deepEqual(parsed(await lease(world, body)), { error: 'runtime_busy' });
    await emit('build.succeeded', {});
    await until('the build success is seen', async () => (await lease(world, body)).status === 200);
  });

  test('the socket: refusals before any upgrade', async () => {
    const created = remember(await newLease(world, { viewId: 'refusals' }));
    const other = remember(await newLease(world, { viewId: 'refusals-2' }));
    const url = created.webSocketUrl;
    const port = world.daemon.port;
    const bearer = `Bearer ${created.secret}`;
    const unauthorized = { status: 401, body: { error: 'unauthorized' } };
    const notFound = { status: 400, body: { error: 'devtools_lease_not_found' } };
    const rows = [
      ['an Origin header', url, bearer, { origin: 'http://127.0.0.1' }, unauthorized],
      ['a query', `${url}?x=1`, bearer, {}, unauthorized],
      ['Host localhost', url, bearer, { host: `localhost:${port}` }, unauthorized],
      ['an Origin with the daemon token', url, `Bearer ${world.token}`, { origin: 'http://127.0.0.1' }, unauthorized],
      ['lower-case bearer', url, `bearer ${created.secret}`, {}, unauthorized],
      // (A trailing space is white space around the field value on the
      // wire, gone before the daemon reads it; the unit table covers it.)
      ["another lease's secret", url, `Bearer ${other.secret}`, {}, unauthorized],
      ['no authorization', url, undefined, {}, unauthorized],
      ['module word of the remote route', url.replace('/devtools/', '/remote-debug/'), bearer, {}, notFound],
      ['project p2', url.replace('/projects/p1/', '/projects/p2/'), bearer, {}, notFound],
    ];
    for (const [name, target, auth, headers, expected] of rows) {
      const answer = await devtools(target, auth, { headers });
      assert.deepEqual(answer.refused, expected, name);
    }
    const post = await request(world, 'POST', new URL(url).pathname, { token: null, headers: { authorization: bearer } });
    assert.deepEqual({ status: post.status, body: parsed(post) }, unauthorized);
    // Another module word is not the DevTools road: the daemon's token lets it through the guard.
    const otherWord = await devtools(url.replace('/devtools/', '/other/'), `Bearer ${world.token}`);
    assert.deepEqual(otherWord.refused, notFound);
    // Nothing was opened at the runtime by a refused request.
    const opened = openedChannels(world).length;
    for (let i = 0; i < 2; i += 1) {
      const revoked = await revoke(world, created.leaseId);
      assert.deepEqual({ status: revoked.status, body: parsed(revoked) }, { status: 200, body: { released: true } });
    }
    assert.deepEqual((await devtools(url, bearer)).refused, notFound);
    assert.equal(openedChannels(world).length, opened);
  });

  test('the socket relays DevTools texts byte for byte through a simulator channel', async () => {
    const created = remember(await newLease(world, { viewId: 'relay', route: '/devtools-page' }));
    const before = openedChannels(world).length;
    const socket = await devtools(created.webSocketUrl, `Bearer ${created.secret}`);
    assert.ok(socket.ws, JSON.stringify(socket.refused));
    const open = await until('channel.open reached the child', () => openedChannels(world)[before]);
    assert.match(open.path, /^\/internal\/workspaces\/p1\/modules\/simulator\/executions\/1\/commands$/);
    const channelId = open.command.payload.channelId;
    assert.deepEqual(open.command.payload, { kind: 'devtools', origin: 'page', route: '/devtools-page', channelId });
    await until('the runtime side attached', () => readRecord(world.recordFile).devtoolsSides?.[channelId]?.attached);
    socket.ws.send(JSON.stringify({ id: 1, method: 'Runtime.evaluate', params: { expression: '1+1' } }));
    assert.equal(await socket.next(1), '{"id":1,"result":{"result":{"type":"number","value":2,"description":"2"}}}');
    const odd = '{ "id" : 2,"method":"Echo.raw",  "params":{"s":"\\ud800","n":1.0E+2} }';
    socket.ws.send(odd);
    assert.equal(await socket.next(2), odd);
    socket.ws.send('{"id":3,"method":"Test.emitEvent","params":{"type":"log","args":[{"value":1.50}]}}');
    assert.equal(await socket.next(3), '{"method":"Runtime.consoleAPICalled","params":{"type":"log","args":[{"value":1.5}]}}');
    assert.equal(await socket.next(4), '{"id":3,"result":{}}');
    socket.ws.send('{"id":4,"method":"Nope.x"}');
    assert.equal(await socket.next(5), '{"id":4,"error":{"code":-32601,"message":"\'Nope.x\' wasn\'t found"}}');

    // A second front end while this one holds the lease; a new one after it closed.
    const second = await devtools(created.webSocketUrl, `Bearer ${created.secret}`);
    assert.deepEqual(second.refused, { status: 409, body: { error: 'devtools_peer_exists' } });
    socket.ws.close();
    await socket.closed;
    await until('the channel was closed at the runtime', () => closesOf(world, channelId).length === 1);
    await until('the runtime side was closed', () => readRecord(world.recordFile).devtoolsSides[channelId].closedByChild
      || readRecord(world.recordFile).devtoolsSides[channelId].closedByDaemon);
    await delay(200);
    assert.equal(closesOf(world, channelId).length, 1);
    const again = await until('the lease is usable again', async () => {
      const next = await devtools(created.webSocketUrl, `Bearer ${created.secret}`);
      if (next.refused) return null;
      return next;
    });
    again.ws.send('{"id":9,"method":"Runtime.evaluate","params":{"expression":"1+1"}}');
    assert.equal(await again.next(1), '{"id":9,"result":{"result":{"type":"number","value":2,"description":"2"}}}');
    again.ws.close();
    await again.closed;
  });

  test('revoking a connected lease closes its socket and the channel once', async () => {
    const created = remember(await newLease(world, { viewId: 'revoked', route: '/devtools-widget' }));
    const before = openedChannels(world).length;
    const socket = await devtools(created.webSocketUrl, `Bearer ${created.secret}`);
    assert.ok(socket.ws, JSON.stringify(socket.refused));
    const open = await until('channel.open reached the child', () => openedChannels(world)[before]);
    assert.equal(open.command.payload.origin, 'widget');
    const channelId = open.command.payload.channelId;
    await until('the runtime side attached', () => readRecord(world.recordFile).devtoolsSides?.[channelId]?.attached);
    const revoked = await revoke(world, created.leaseId);
    assert.deepEqual({ status: revoked.status, body: parsed(revoked) }, { status: 200, body: { released: true } });
    const closed = await Promise.race([socket.closed, delay(GENEROUS_MS).then(() => 'timeout')]);
    assert.notEqual(closed, 'timeout');
    await until('the runtime side was closed', () => {
      const side = readRecord(world.recordFile).devtoolsSides[channelId];
      return side.closedByChild || side.closedByDaemon;
    });
    await until('channel.close reached the child', () => closesOf(world, channelId).length === 1);
    await delay(200);
    assert.equal(closesOf(world, channelId).length, 1);
    assert.deepEqual((await devtools(created.webSocketUrl, `Bearer ${created.secret}`)).refused,
      { status: 400, body: { error: 'devtools_lease_not_found' } });
  });

  test('revocation answers released for anything and keeps leases it does not match', async () => {
    const created = remember(await newLease(world, { viewId: 'revoke-misses' }));
    for (const [id, project, resource] of [['unknown', 'p1', 'devToolsLocal'], [created.leaseId, 'p2', 'devToolsLocal'],
      [created.leaseId, 'p1', 'devToolsRemote']]) {
      const answer = await revoke(world, id, project, resource);
      assert.deepEqual({ status: answer.status, body: parsed(answer) }, { status: 200, body: { released: true } });
    }
    const socket = await devtools(created.webSocketUrl, `Bearer ${created.secret}`);
    assert.ok(socket.ws, JSON.stringify(socket.refused));
    socket.ws.close();
    await socket.closed;
  });

  test('a new lease of the same view, owner and route replaces the first', async () => {
    const first = remember(await newLease(world, { viewId: 'replaced' }));
    const socket = await devtools(first.webSocketUrl, `Bearer ${first.secret}`);
    assert.ok(socket.ws, JSON.stringify(socket.refused));
    const otherRoute = remember(await newLease(world, { viewId: 'replaced', route: '/devtools-service' }));
    const otherOwner = remember(await newLease(world, { viewId: 'replaced', ownerId: 2 }));
    const second = remember(await newLease(world, { viewId: 'replaced' }));
    const closed = await Promise.race([socket.closed, delay(GENEROUS_MS).then(() => 'timeout')]);
    assert.notEqual(closed, 'timeout');
    assert.deepEqual((await devtools(first.webSocketUrl, `Bearer ${first.secret}`)).refused,
      { status: 400, body: { error: 'devtools_lease_not_found' } });
    for (const kept of [otherRoute, otherOwner, second]) {
      const next = await until('the lease takes a front end', async () => {
        const attempt = await devtools(kept.webSocketUrl, `Bearer ${kept.secret}`);
        return attempt.refused ? null : attempt;
      });
      next.ws.close();
      await next.closed;
    }
  });

  test('while the desktop holds the project for a change, no lease is made; held leases go on', async () => {
    const held = remember(await newLease(world, { viewId: 'before-hold' }));
    const socket = await devtools(held.webSocketUrl, `Bearer ${held.secret}`);
    assert.ok(socket.ws, JSON.stringify(socket.refused));
    const gate = crypto.randomUUID();
    const hold = (acquire) => request(world, 'POST', '/api/v1/desktop/projects/mutation',
      { body: { projectId: 'p1', gateId: gate, acquire } });
    assert.equal((await hold(true)).text, '{"ok":true}');
    try {
      for (const over of [{ viewId: 'during-hold' }, { viewId: 'before-hold' }]) {
        const refused = await lease(world, { identity: identity(world), ownerId: 1, route: '/devtools', ...over });
        assert.deepEqual({ status: refused.status, body: parsed(refused) },
          { status: 409, body: { error: 'project_mutating' } }, JSON.stringify(over));
      }
      // The refused replacement did not take the held lease's place.
      socket.ws.send('{"id":1,"method":"Runtime.evaluate","params":{"expression":"1+1"}}');
      assert.equal(await socket.next(1), '{"id":1,"result":{"result":{"type":"number","value":2,"description":"2"}}}');
    } finally {
      assert.equal((await hold(false)).text, '{"ok":true}');
    }
    const after = remember(await newLease(world, { viewId: 'after-hold' }));
    const next = await devtools(after.webSocketUrl, `Bearer ${after.secret}`);
    assert.ok(next.ws, JSON.stringify(next.refused));
    next.ws.send('{"id":2,"method":"Runtime.evaluate","params":{"expression":"1+1"}}');
    assert.equal(await next.next(1), '{"id":2,"result":{"result":{"type":"number","value":2,"description":"2"}}}');
    for (const open of [socket, next]) {
      open.ws.close();
      await open.closed;
    }
  });

  // It stops the runtime (the next test starts a new one). The stop runs
  // the runtime's clean-up, which ends the leases bound to it (a runtime
  // that is merely not ready answers "runtime_busy": the unit tables cover
  // that).
  test('a stopped runtime ends its leases', async () => {
    const created = remember(await newLease(world, { viewId: 'stopped' }));
    const stopped = await request(world, 'POST', '/api/v1/operations',
      { body: { kind: 'compile.stop', projectId: 'p1' } });
    assert.equal(stopped.status, 202, stopped.text);
    await until('the stop finished', async () => {
      const answer = await request(world, 'GET', `/api/v1/operations/${JSON.parse(stopped.text).operation.requestId}`);
      return JSON.parse(answer.text).operation.state !== 'running';
    }, 10_000);
    await until('the clean-up ended the lease', async () => {
      const attempt = await devtools(created.webSocketUrl, `Bearer ${created.secret}`);
      if (attempt.ws) {
        attempt.ws.close();
        return false;
      }
      return attempt.refused.body?.error === 'devtools_lease_not_found';
    });
  });

  test('after a stop, the old runtime takes no lease and a new runtime does', async () => {
    const before = world.checkout;
    world.checkout = await startCompiler(world, 'start-2');
    assert.equal(world.checkout, before);
    const old = await lease(world, { identity: identity(world), ownerId: 1, viewId: 'restarted', route: '/devtools' });
    // The stopped runtime's record stays under its key: busy, not gone.
    assert.deepEqual({ status: old.status, body: parsed(old) }, { status: 409, body: { error: 'runtime_busy' } });
    world.epoch = 2;
    const created = remember(await newLease(world, { viewId: 'restarted' }));
    const opened = openedChannels(world).length;
    const socket = await devtools(created.webSocketUrl, `Bearer ${created.secret}`);
    assert.ok(socket.ws, JSON.stringify(socket.refused));
    const open = await until('channel.open reached the child', () => openedChannels(world)[opened]);
    assert.equal(open.path, '/internal/workspaces/p1/modules/simulator/executions/2/commands');
    socket.ws.send('{"id":1,"method":"Runtime.evaluate","params":{"expression":"1+1"}}');
    assert.equal(await socket.next(1), '{"id":1,"result":{"result":{"type":"number","value":2,"description":"2"}}}');
    socket.ws.close();
    await socket.closed;
  });
});
