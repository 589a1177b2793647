// Black-box tests of the guest channel command route (POST
// /api/v1/channels/commands) and Main's desktop event route (POST
// /api/v1/desktop/events) against the built daemon: the body, header and
// role rules, the common checks of a desktop event and the refusals that
// need no attached view. Channels that a guest opens and the effects of
// events on attached views are exercised by the unit suites over the real
// registries; a guest needs its owner's attached view to register at all.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
after(async () => {
  if (daemon) await stopDaemon(daemon, { checkCode: false });
});

const { scratch, launched } = suiteScratch('siteward-guest-channels-');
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
