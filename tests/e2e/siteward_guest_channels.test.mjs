// Black-box tests of the guest channel command route (POST
// /api/v1/channels/commands) and Main's desktop event route (POST
// /api/v1/desktop/events) against the built daemon: the body, header and
// role rules and the common checks of a desktop event without a view; then,
// in a world with the fake Main and the fake Node child, a guest living in
// its owner's attached simulator view opens channels to the runtime, and
// Main's events reach attached views, their leases and their guests.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import {
  VC, childRecord, controlChild, devtoolsSocket, identity, openClientStream, registerClient, request, startWorld, until,
} from './lib/views_world.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
after(async () => {
  if (daemon) await stopDaemon(daemon, { checkCode: false });
});

const suite = suiteScratch('siteward-guest-channels-');
const { scratch, launched } = suite;
const TOKEN = crypto.randomBytes(30).toString('base64url');
const OWNER = `owner-token-${crypto.randomBytes(8).toString('hex')}`;
let daemon;

before(async () => {
  const root = path.join(scratch, 'p1');
  fs.mkdirSync(root);
  daemon = await startDaemon(BIN, { token: TOKEN, projects: [{ projectId: 'p1', name: 'P1', root }] }, { launched });
  const registered = await post('/api/v1/desktop/clients', {
    clientToken: OWNER, hostInstanceId: daemon.ready.instanceId, senderId: 1, ownerId: 1, role: 'owner', generation: 1,
  });
  assert.equal(registered.status, 200, registered.text);
});

// One POST; `body` is sent as given when it is a string.
function post(route, body, { headers = {}, contentType = 'application/json' } = {}) {
  return new Promise((resolve, reject) => {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    const all = {
      authorization: `Bearer ${TOKEN}`, host: daemon.host, 'content-type': contentType,
      'content-length': Buffer.byteLength(text), ...headers,
    };
    const req = http.request({ host: '127.0.0.1', port: daemon.port, method: 'POST', path: route, headers: all }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { data += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, text: data }));
    });
    req.on('error', reject);
    req.write(text);
    req.end();
  });
}

const CH = (token, body, options = {}) => post('/api/v1/channels/commands', body,
  { ...options, headers: token === undefined ? {} : { 'x-workspace-client': token } });
const DE = (body) => post('/api/v1/desktop/events', body);
const error = (code) => JSON.stringify({ error: code });

describe('siteward guest channel commands', () => {
  test('body, header and role rules come in the route\'s order', async () => {
    const open = { op: 'channel.open', args: ['ws://127.0.0.1:1/bridge'] };
    const rows = [
      { name: 'not JSON', token: OWNER, body: 'nope', status: 400 },
      { name: 'wrong media type', token: OWNER, body: open, contentType: 'text/plain', status: 415 },
      { name: 'undeclared member', token: OWNER, body: { ...open, extra: 1 }, status: 422 },
      { name: 'args missing', token: OWNER, body: { op: 'channel.open' }, status: 422 },
      { name: 'no header', token: undefined, body: open, status: 400, text: error('workspace_client_required') },
      { name: 'header with a space', token: 'a b', body: open, status: 400, text: error('workspace_client_required') },
      { name: 'unknown token', token: 'nobody-at-all-here', body: open, status: 403,
        text: error('workspace_client_role_forbidden') },
      { name: 'an owner', token: OWNER, body: open, status: 403, text: error('workspace_client_role_forbidden') },
      { name: 'an owner, other op', token: OWNER, body: { op: 'channel.x', args: [] }, status: 403,
        text: error('workspace_client_role_forbidden') },
    ];
    for (const row of rows) {
      const answer = await CH(row.token, row.body, { contentType: row.contentType });
      assert.equal(answer.status, row.status, `${row.name}: ${answer.text}`);
      if (row.text !== undefined) assert.equal(answer.text, row.text, row.name);
    }
  });
});

describe('siteward desktop events', () => {
  test('the common checks and the refusals without a view', async () => {
    const ev = (extra) => ({ clientToken: OWNER, target: 'view', id: 'v1', event: 'WorkspaceDebugReconnecting', ...extra });
    const rows = [
      { name: 'target of 65 bytes, unknown token', body: ev({ clientToken: 'nobody', target: 't'.repeat(65) }),
        status: 400, text: error('invalid_view_event') },
      { name: 'id of 257 bytes', body: ev({ id: 'i'.repeat(257) }), status: 400, text: error('invalid_view_event') },
      { name: 'event of 129 bytes', body: ev({ event: 'e'.repeat(129) }), status: 400, text: error('invalid_view_event') },
      { name: 'unknown token, unknown target', body: ev({ clientToken: 'nobody', target: 'other' }), status: 404,
        text: error('workspace_client_not_registered') },
      { name: 'limits exactly, unknown target', body: ev({ target: 't'.repeat(64), id: 'i'.repeat(256), event: 'e'.repeat(128) }),
        status: 403, text: error('view_event_target_forbidden') },
      { name: 'unlisted view event', body: ev({ event: 'WorkspaceOther' }), status: 403,
        text: error('view_event_target_forbidden') },
      { name: 'view event, no such view', body: ev({}), status: 404, text: error('view_not_owned') },
      { name: 'view.closed, no such view', body: ev({ target: 'desktop', event: 'view.closed' }), status: 404,
        text: error('view_not_owned') },
      { name: 'lease.closed, no such view', body: ev({ target: 'desktop', event: 'lease.closed', data: { leaseId: 'l' } }),
        status: 404, text: error('view_not_owned') },
      { name: 'unlisted desktop event', body: ev({ target: 'desktop', event: 'view.opened' }), status: 403,
        text: error('view_event_target_forbidden') },
      { name: 'channel event of an unbound channel', body: ev({ target: 'channel', id: 'c1', event: 'data', data: 'x' }),
        status: 403, text: error('channel_not_owned') },
      { name: 'auth event, capitalised state', body: ev({ target: 'projectAuth', id: 's1', event: 'cauth.onAuthStateChanged',
        data: 'Authorized' }), status: 400, text: error('project_auth_event_rejected') },
      { name: 'auth event, boolean state', body: ev({ target: 'projectAuth', id: 's1', event: 'cauth.onAuthStateChanged',
        data: true }), status: 400, text: error('project_auth_event_rejected') },
      { name: 'auth event, unknown session', body: ev({ target: 'projectAuth', id: 's1', event: 'cauth.onAuthStateChanged',
        data: 'authorized' }), status: 400, text: error('project_auth_event_rejected') },
      { name: 'undeclared member', body: ev({ extra: 1 }), status: 422 },
      { name: 'clientToken missing', body: { target: 'view', id: 'v1', event: 'e' }, status: 422 },
    ];
    for (const row of rows) {
      const answer = await DE(row.body);
      assert.equal(answer.status, row.status, `${row.name}: ${answer.text}`);
      if (row.text !== undefined) assert.equal(answer.text, row.text, row.name);
    }
  });
});

// ---- with an attached view ---------------------------------------------------

const guestCommand = (world, token, op, args) => request(world, 'POST', '/api/v1/channels/commands',
  { body: { op, args }, headers: { 'x-workspace-client': token } });
const mainEvent = (world, body) => request(world, 'POST', '/api/v1/desktop/events', { body });
const answerOf = (answer) => [answer.status, answer.text];
const commandsSeen = (world, kind) => childRecord(world).requests
  .filter((r) => r.method === 'POST' && r.path.endsWith('/commands'))
  .map((r) => JSON.parse(r.body))
  .filter((c) => c.kind === kind);
//! The events of a client stream so far, in order.
const eventsOf = (stream) => stream.data.split('\n').filter((line) => line.startsWith('data: '))
  .map((line) => JSON.parse(line.slice(6)));
const hasEvent = (stream, wanted) => eventsOf(stream).some((e) => JSON.stringify(e) === JSON.stringify(wanted));
const sideOf = (world, id) => childRecord(world).bridgeSides[id];
const BRIDGE = 'ws://127.0.0.1:1/bridge';

describe('siteward guest channels and desktop events on attached views', () => {
  let world;
  let view;
  let guest;
  let ownerStream;
  let guestStream;

  // A channel of the guest's, with the child's runtime side attached.
  async function openBridge(url = BRIDGE) {
    const opened = await guestCommand(world, guest, 'channel.open', [url]);
    assert.equal(opened.status, 200, opened.text);
    const id = JSON.parse(opened.text);
    assert.equal(typeof id, 'string');
    await until('the runtime side attached', () => sideOf(world, id)?.attached);
    return id;
  }

  before(async () => {
    world = await startWorld(suite, {
      commands: {
        // The child names an empty channel id: the daemon's own id stands.
        'channel.open:/bridge/widget': { body: { result: { channelId: '' } } },
        // The child refuses this route.
        'channel.open:/bridge/view?webviewId=refused': { body: { error: 'E_OPEN' } },
        // A runtime that never reads this route's channels.
        'channel.open:/bridge/service': { noAttach: true },
      },
    });
    const attached = await VC(world, 'simulator', 'attach', [{ identity: identity(world) }]);
    assert.equal(attached.status, 200, attached.text);
    view = JSON.parse(attached.text).viewId;
    guest = `guest-token-${crypto.randomBytes(8).toString('hex')}`;
    await registerClient(world, guest, { senderId: 17, ownerId: 1, role: 'guest', ownerClientToken: world.owner, viewId: view });
    ownerStream = await openClientStream(world, world.owner);
    guestStream = await openClientStream(world, guest);
    assert.deepEqual([ownerStream.status, guestStream.status], [200, 200]);
  });
  after(async () => {
    ownerStream?.close();
    guestStream?.close();
    if (world) await stopDaemon(world.daemon, { checkCode: false });
  });

  test('a guest\'s channel carries data both ways until the guest closes it', async () => {
    const id = await openBridge();
    const open = commandsSeen(world, 'channel.open').find((c) => c.payload.channelId === id);
    assert.deepEqual(open.payload, { channelId: id, kind: 'bridge', origin: 'webshell', route: '/bridge', webviewId: null });
    assert.equal(await controlChild(world, '/channel', { channelId: id, send: 'hi' }), 200);
    await until('the guest hears the runtime',
      () => hasEvent(guestStream, { target: 'channel', id, event: 'data', data: 'hi' }));
    assert.deepEqual(answerOf(await guestCommand(world, guest, 'channel.send', [id, 'to-rt'])), [200, '{"sent":true}']);
    await until('the runtime hears the guest', () => sideOf(world, id).received.includes('to-rt'));

    // Main's channel events for the guest's channel: up to 2 MiB of text.
    const big = 'x'.repeat(2_097_152);
    const channelEvent = (data) => mainEvent(world, { clientToken: guest, target: 'channel', id, event: 'data', data });
    assert.deepEqual(answerOf(await channelEvent(big)), [200, '{"accepted":true}']);
    assert.deepEqual(answerOf(await channelEvent(`${big}x`)), [400, error('invalid_channel_event')]);
    assert.deepEqual(answerOf(await mainEvent(world, { clientToken: world.owner, target: 'channel', id, event: 'data', data: 'o' })),
      [403, error('channel_not_owned')]);

    assert.deepEqual(answerOf(await guestCommand(world, guest, 'channel.close', [id])), [200, '{"closed":true}']);
    await until('the runtime side is closed', () => sideOf(world, id).closed);
    for (const op of ['channel.send', 'channel.close']) {
      assert.deepEqual(answerOf(await guestCommand(world, guest, op, [id, 'late'])), [403, error('channel_not_owned')], op);
    }
    assert.ok(!sideOf(world, id).received.includes('late'));
    assert.ok(!eventsOf(ownerStream).some((e) => e.id === id), 'the owner heard of the guest\'s channel');
  });

  test('channel URLs: the routes a guest may open and the ones it may not', async () => {
    const base = 'ws://127.0.0.1:1';
    const refused = (status, code) => ({ status, text: error(code) });
    const rows = [
      { url: `${base}/bridge/view?webviewId=7`, opens: { origin: 'view', route: '/bridge/view?webviewId=7', webviewId: '7' } },
      { url: `${base}/bridge/view?webviewId=a%20b`, opens: { origin: 'view', route: '/bridge/view?webviewId=a+b', webviewId: 'a b' } },
      { url: `${base}/bridge/view?webviewId=${'w'.repeat(256)}`,
        opens: { origin: 'view', route: `/bridge/view?webviewId=${'w'.repeat(256)}`, webviewId: 'w'.repeat(256) } },
      { url: `${base}/bridge/view`, opens: { origin: 'view', route: '/bridge/view', webviewId: null } },
      { url: 'ws://127.0.0.1:2/bridge', ...refused(403, 'invalid_channel_route') },
      { url: 'wss://127.0.0.1:1/bridge', ...refused(403, 'invalid_channel_route') },
      { url: 'ws://localhost:1/bridge', ...refused(403, 'invalid_channel_route') },
      { url: 'ws://127.1:1/bridge', ...refused(403, 'invalid_channel_route') },
      { url: 'ws://127.0.0.1/bridge', ...refused(403, 'invalid_channel_route') },
      { url: 'ws://user@127.0.0.1:1/bridge', ...refused(403, 'invalid_channel_route') },
      { url: `${base}/bridge#f`, ...refused(403, 'invalid_channel_route') },
      { url: `${base}/bridge?x=1`, ...refused(403, 'invalid_channel_route') },
      { url: `${base}/other`, ...refused(403, 'invalid_channel_route') },
      { url: `${base}/bridge/view?webviewId=`, ...refused(400, 'invalid_channel_route') },
      { url: `${base}/bridge/view?webviewId=1&webviewId=2`, ...refused(400, 'invalid_channel_route') },
      { url: `${base}/bridge/view?webviewId=${'w'.repeat(257)}`, ...refused(400, 'invalid_channel_route') },
      { url: 'not a url', ...refused(400, 'invalid_channel_url') },
      { url: 5, ...refused(400, 'invalid_channel_url') },
      { url: `${base}/bridge/widget`, opens: { origin: 'widget', route: '/bridge/widget', webviewId: null } },
      { url: `${base}/bridge/view?webviewId=refused`, ...refused(502, 'channel_open_failed') },
    ];
    for (const row of rows) {
      const name = String(row.url).slice(0, 80);
      const before = commandsSeen(world, 'channel.open').length;
      const answer = await guestCommand(world, guest, 'channel.open', [row.url]);
      if (!row.opens) {
        assert.deepEqual(answerOf(answer), [row.status, row.text], name);
        // Only a runtime failure reached the runtime at all.
        if (row.status !== 502) assert.equal(commandsSeen(world, 'channel.open').length, before, `${name}: reached the runtime`);
        continue;
      }
      assert.equal(answer.status, 200, `${name}: ${answer.text}`);
      const id = JSON.parse(answer.text);
      const open = commandsSeen(world, 'channel.open').find((c) => c.payload.channelId === id);
      assert.deepEqual(open.payload, { channelId: id, kind: 'bridge', ...row.opens }, name);
      assert.deepEqual(answerOf(await guestCommand(world, guest, 'channel.close', [id])), [200, '{"closed":true}'], name);
    }
    assert.deepEqual(answerOf(await guestCommand(world, guest, 'channel.x', [BRIDGE])), [400, error('channel_operation_not_allowed')]);
    assert.deepEqual(answerOf(await guestCommand(world, world.owner, 'channel.open', [BRIDGE])),
      [403, error('workspace_client_role_forbidden')]);
  });

  test('a runtime that does not read loses the channel; a runtime that closes ends it for the guest', async () => {
    // Nothing reads the service channel: the queue towards the runtime fills.
    const opened = await guestCommand(world, guest, 'channel.open', ['ws://127.0.0.1:1/bridge/service']);
    assert.equal(opened.status, 200, opened.text);
    const stuck = JSON.parse(opened.text);
    let sent = 0;
    let answer;
    for (;;) {
      answer = await guestCommand(world, guest, 'channel.send', [stuck, `m${sent}`]);
      if (answer.text !== '{"sent":true}' || sent > 300) break;
      sent += 1;
    }
    assert.deepEqual(answerOf(answer), [409, error('channel_backpressure')]);
    assert.equal(sent, 256, 'messages queued before the refusal');
    await until('the broken channel is no longer the guest\'s', async () =>
      (await guestCommand(world, guest, 'channel.send', [stuck, 'again'])).text === error('channel_not_owned'));

    const id = await openBridge();
    assert.equal(await controlChild(world, '/channel', { channelId: id, close: true }), 200);
    await until('the guest hears the close',
      () => hasEvent(guestStream, { target: 'channel', id, event: 'closed', data: { closed: true } }));
    await until('the binding is gone', async () =>
      (await guestCommand(world, guest, 'channel.send', [id, 'x'])).text === error('channel_not_owned'));
  });

  test('Main\'s debug targets and lease end reach the DevTools view', async () => {
    world.seen.length = 0;
    const attached = await VC(world, 'devToolsLocal', 'attach', [{ identity: identity(world), kind: 'devtools' }]);
    assert.equal(attached.status, 200, attached.text);
    const devtoolsView = JSON.parse(attached.text).viewId;
    const handed = world.seen.map((s) => JSON.parse(s.text)).find((b) => b.op === 'desktop.lease').args[1];
    const event = (extra) => ({ clientToken: world.owner, target: 'view', id: devtoolsView, ...extra });

    const targets = await mainEvent(world, event({ event: 'WorkspaceDebugTargetsChanged', data: ['page', 'service'] }));
    assert.deepEqual(answerOf(targets), [200, '{"accepted":true}']);
    const context = JSON.parse((await VC(world, 'devToolsLocal', 'context', [devtoolsView])).text);
    assert.deepEqual(context.availableTargets, ['page', 'service']);
    await until('the owner hears the targets', () => hasEvent(ownerStream,
      { target: 'view', id: devtoolsView, event: 'WorkspaceDebugTargetsChanged', data: ['page', 'service'] }));

    const rows = [
      ['a guest, target view', { clientToken: guest, event: 'WorkspaceDebugReconnecting' }, 403, 'view_event_target_forbidden'],
      ['a guest, target desktop', { clientToken: guest, target: 'desktop', event: 'view.closed' }, 403, 'view_event_target_forbidden'],
      ['a lease id that is no text', { target: 'desktop', event: 'lease.closed', data: { leaseId: 5 } }, 400, 'invalid_devtools_lease'],
      ['a lease of no view', { target: 'desktop', event: 'lease.closed', data: { leaseId: 'no-such-lease' } }, 404,
        'devtools_lease_not_found'],
    ];
    for (const [name, extra, status, code] of rows) {
      assert.deepEqual(answerOf(await mainEvent(world, event(extra))), [status, error(code)], name);
    }

    // The lease Main was handed reaches the runtime's DevTools target.
    const socket = await devtoolsSocket(handed.webSocketUrl, handed.secret);
    assert.ok(socket.ws, JSON.stringify(socket.refused));
    socket.ws.send(JSON.stringify({ id: 1, method: 'Runtime.evaluate', params: { expression: '1+1' } }));
    await until('the target answers', () => socket.texts.length > 0);
    assert.deepEqual(JSON.parse(socket.texts[0]), { id: 1, result: { result: { type: 'number', value: 2, description: '2' } } });
    const leaseClosed = event({ target: 'desktop', event: 'lease.closed', data: { leaseId: handed.leaseId } });
    assert.deepEqual(answerOf(await mainEvent(world, leaseClosed)), [200, '{"accepted":true}']);
    await socket.closed;
    assert.deepEqual(answerOf(await mainEvent(world, leaseClosed)), [404, error('devtools_lease_not_found')]);
    const again = await devtoolsSocket(handed.webSocketUrl, handed.secret);
    assert.equal(again.refused?.status, 400, 'the ended lease still opens a socket');
    await until('the owner hears the lease end', () => hasEvent(ownerStream,
      { target: 'desktop', id: devtoolsView, event: 'lease.closed', data: { leaseId: handed.leaseId } }));
  });

  test('view.closed ends the view, its lease, its guests and their channels', async () => {
    // A second window with a simulator and a DevTools view holding a lease.
    const other = `owner-token-${crypto.randomBytes(8).toString('hex')}`;
    await registerClient(world, other, { senderId: 8, ownerId: 2, role: 'owner' });
    const theirs = JSON.parse((await VC(world, 'simulator', 'attach', [{ identity: identity(world) }], { client: other })).text).viewId;
    world.seen.length = 0;
    const attached = await VC(world, 'devToolsLocal', 'attach', [{ identity: identity(world), kind: 'devtools' }], { client: other });
    assert.equal(attached.status, 200, attached.text);
    const theirDevtools = JSON.parse(attached.text).viewId;
    const handed = world.seen.map((s) => JSON.parse(s.text)).find((b) => b.op === 'desktop.lease').args[1];
    const closing = (client, id) => ({ clientToken: client, target: 'desktop', id, event: 'view.closed' });

    // Another window's view is not the owner's to close.
    assert.deepEqual(answerOf(await mainEvent(world, closing(world.owner, theirs))), [404, error('view_not_owned')]);
    assert.equal((await VC(world, 'simulator', 'context', [theirs], { client: other })).status, 200);

    // Closing the DevTools view ends its lease and the lease's socket.
    const socket = await devtoolsSocket(handed.webSocketUrl, handed.secret);
    assert.ok(socket.ws, JSON.stringify(socket.refused));
    assert.deepEqual(answerOf(await mainEvent(world, closing(other, theirDevtools))), [200, '{"accepted":true}']);
    await socket.closed;
    assert.equal((await devtoolsSocket(handed.webSocketUrl, handed.secret)).refused?.status, 400);

    // The owner's simulator view with its guest and the guest's channel.
    const id = await openBridge();
    assert.deepEqual(answerOf(await mainEvent(world, closing(world.owner, view))), [200, '{"accepted":true}']);
    await until('the guest\'s stream ends', () => guestStream.ended);
    await until('the guest\'s channel is closed at the runtime', () => sideOf(world, id).closed);
    // The owner's stream is told of the close after the answer, the desktop's
    // event last: the order is read once that one is there.
    const desktopClosed = { target: 'desktop', id: view, event: 'view.closed', data: null };
    await until('the owner hears the view closed', () => hasEvent(ownerStream, desktopClosed));
    const seen = eventsOf(ownerStream).filter((e) => e.id === view);
    const closedFor = (target) => seen.findIndex((e) => e.target === target && e.event === 'WorkspaceViewsClosed');
    const desktop = seen.findIndex((e) => JSON.stringify(e) === JSON.stringify(desktopClosed));
    assert.ok(closedFor('view') >= 0 && closedFor('view') < closedFor('toolbar') && closedFor('toolbar') < desktop,
      JSON.stringify(seen));
    assert.deepEqual(seen[closedFor('view')].data, { identity: identity(world), viewId: view });
    assert.equal((await VC(world, 'simulator', 'context', [view])).status, 403);
    assert.equal((await guestCommand(world, guest, 'channel.send', [id, 'x'])).status, 403);
    assert.deepEqual(answerOf(await mainEvent(world, closing(world.owner, view))), [404, error('view_not_owned')]);
  });
});
