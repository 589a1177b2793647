// The toolbar's account sessions end to end: POST "/api/v1/auth/commands"
// binds, uses and releases sessions at the fake Main ("tool.auth.*"), a
// toolbar view's "cauth." calls get one session per view, a login state
// reaches the runtime (the fake Node child's "runtime.invoke") and the
// simulator, Main's authorisation event reaches the bound view and the
// runtime, a view that goes releases its session at Main, and a window
// that is revoked or reloaded leaves its account sessions there.
//
// One siteward per suite with project p1 and the fake child; p1's compiler
// runtime is started ready; owner O has toolbar view T on it.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import crypto from 'node:crypto';

import { FakeMain } from '../fakes/fake_main.mjs';
import { stopDaemon, suiteScratch } from './lib/daemon.mjs';
import * as plugins from './lib/plugin_world.mjs';
import {
  UUID, VC, identity, newToken, openClientStream, registerClient, request, startWorld, until, webshellCalls,
} from './lib/views_world.mjs';

const suite = suiteScratch('siteward-account-');

describe('siteward account sessions', () => {
  let world;
  let view;
  let R;
  const AC = (op, args, client = world.owner) => request(world, 'POST', '/api/v1/auth/commands',
    { body: { op, args }, headers: { 'x-workspace-client': client } });
  const TB = (method, args) => VC(world, 'compiler', 'toolbar.invoke', [view, 'toolbar.invoke', [method, args]]);
  const answered = (answer) => ({ status: answer.status, body: JSON.parse(answer.text) });
  // Main's requests of `op`: { target, body }.
  const mainSaw = (op) => world.seen.map((s) => ({ target: s.target, body: JSON.parse(s.text) })).filter((s) => s.body.op === op);
  const argsOf = (op) => mainSaw(op).map((s) => s.body.args);

  before(async () => {
    world = await startWorld(suite);
    R = fs.realpathSync(world.root);
    world.answers['tool.auth.bind'] = (sent) => ({ status: 200, body: { context: { projectId: sent.args[1], canonicalRoot: R } } });
    world.answers['tool.auth.invoke'] = () => ({ status: 200, body: { userInfo: { name: 'u' } } });
    world.answers['tool.auth.release'] = () => ({ status: 200, body: { released: true } });
    const attached = await VC(world, 'compiler', 'toolbar.context', [{ identity: identity(world) }]);
    assert.equal(attached.status, 200, attached.text);
    view = JSON.parse(attached.text).viewId;
  });
  after(async () => {
    if (world) await stopDaemon(world.daemon, { checkCode: false });
  });

  test('arguments and callers are refused before anything reaches Main', async () => {
    world.seen.length = 0;
    const cases = [
      ['auth.bind', [''], 400, 'invalid_project_id'],
      ['auth.bind', ['x'.repeat(129)], 400, 'invalid_project_id'],
      ['auth.bind', ['x'.repeat(128)], 404, 'project_not_found'],
      ['auth.bind', 'p1', 400, 'invalid_toolbar_arguments'],
      ['auth.release', [], 400, 'invalid_toolbar_arguments'],
      ['auth.invoke', [5, 'cauth.getCAuthInfo', []], 400, 'invalid_auth_session'],
      ['auth.invoke', ['s', 'cauth.logout', []], 400, 'unsupported_auth_method'],
      ['auth.invoke', ['s', 'cauth.checkCAuthQRCode', ['q'.repeat(65)]], 400, 'invalid_auth_arguments'],
      ['auth.invoke', ['s', 'cauth.checkCAuthQRCode', ['q'.repeat(64)]], 400, 'auth_session_not_found'],
      ['auth.nope', [], 400, 'unsupported_auth_operation'],
    ];
    for (const [op, args, status, error] of cases) {
      assert.deepEqual(answered(await AC(op, args)), { status, body: { error } }, `${op} ${JSON.stringify(args)}`);
    }
    // Not a registered owner: the route's own refusal.
    assert.deepEqual(answered(await AC('auth.bind', ['p1'], newToken())),
      { status: 403, body: { error: 'workspace_client_role_forbidden' } });
    assert.deepEqual(world.seen, []);
  });

  test('a session is bound with Main\'s context, used and released at Main', async () => {
    world.seen.length = 0;
    const bound = await AC('auth.bind', ['p1']);
    assert.equal(bound.status, 200, bound.text);
    const sid = JSON.parse(bound.text).sessionId;
    assert.match(sid, UUID);
    assert.equal(bound.text, JSON.stringify({ sessionId: sid, context: { projectId: 'p1', canonicalRoot: R } }));
    assert.deepEqual(mainSaw('tool.auth.bind'), [{ target: '/view/commands',
      body: { args: [sid, 'p1'], clientToken: world.owner, op: 'tool.auth.bind' } }]);
    for (const [method, args] of [['cauth.getCAuthInfo', []], ['cauth.createCAuthQRCode', []],
      ['cauth.checkCAuthQRCode', ['qr1']], ['cauth.clearCAuth', []]]) {
      assert.deepEqual(answered(await AC('auth.invoke', [sid, method, args])), { status: 200, body: { userInfo: { name: 'u' } } }, method);
    }
    assert.deepEqual(argsOf('tool.auth.invoke').map((a) => a[1]),
      ['cauth.getCAuthInfo', 'cauth.createCAuthQRCode', 'cauth.checkCAuthQRCode', 'cauth.clearCAuth']);
    assert.deepEqual(argsOf('tool.auth.invoke')[2], [sid, 'cauth.checkCAuthQRCode', ['qr1']]);
    // Main's refusal of a call is the answer; the session stays usable.
    world.answers['tool.auth.invoke'] = () => ({ status: 409, body: { error: 'QR_EXPIRED' } });
    assert.deepEqual(answered(await AC('auth.invoke', [sid, 'cauth.checkCAuthQRCode', ['qr1']])), { status: 400, body: { error: 'QR_EXPIRED' } });
    world.answers['tool.auth.invoke'] = () => ({ status: 200, body: { userInfo: { name: 'u' } } });
    assert.equal((await AC('auth.invoke', [sid, 'cauth.getCAuthInfo', []])).status, 200);

    assert.deepEqual(answered(await AC('auth.release', [sid])), { status: 200, body: { released: true } });
    assert.deepEqual(mainSaw('tool.auth.release'), [{ target: '/view/releases',
      body: { args: [sid], clientToken: world.owner, op: 'tool.auth.release' } }]);
    assert.deepEqual(answered(await AC('auth.release', [sid])), { status: 400, body: { error: 'auth_session_not_found' } });
    assert.deepEqual(answered(await AC('auth.invoke', [sid, 'cauth.getCAuthInfo', []])), { status: 400, body: { error: 'auth_session_not_found' } });
  });

  test('a failed bind leaves no session behind and is released at Main', async () => {
    const link = path.join(path.dirname(world.root), 'p1-link');
    fs.symlinkSync(R, link);
    const cases = [
      [() => ({ status: 409, body: { error: 'ACCOUNT_BUSY' } }), 'ACCOUNT_BUSY'],
      [() => ({ status: 200, body: {} }), 'invalid_auth_context'],
      [() => ({ status: 200, body: { context: { projectId: 'p2', canonicalRoot: R } } }), 'invalid_auth_context'],
      [() => ({ status: 200, body: { context: { projectId: 'p1', canonicalRoot: link } } }), 'auth_session_released'],
    ];
    const bind = world.answers['tool.auth.bind'];
    try {
      for (const [answer, error] of cases) {
        world.seen.length = 0;
        world.answers['tool.auth.bind'] = answer;
        assert.deepEqual(answered(await AC('auth.bind', ['p1'])), { status: 400, body: { error } }, error);
        const [sid] = argsOf('tool.auth.bind')[0];
        assert.deepEqual(mainSaw('tool.auth.release').map((s) => [s.target, s.body.args]), [['/view/releases', [sid]]], error);
        // The session is gone: its id is unknown.
        assert.deepEqual(answered(await AC('auth.invoke', [sid, 'cauth.getCAuthInfo', []])),
          { status: 400, body: { error: 'auth_session_not_found' } }, error);
      }
    } finally {
      world.answers['tool.auth.bind'] = bind;
    }
  });

  test('a session Main has not bound yet is pending; another window cannot use it', async () => {
    const bind = world.answers['tool.auth.bind'];
    world.seen.length = 0;
    // Main answers the bind only once the test has seen the session pending.
    let answerBind;
    const bindHeld = new Promise((resolve) => { answerBind = resolve; });
    world.answers['tool.auth.bind'] = async (sent) => { await bindHeld; return bind(sent); };
    try {
      const binding = AC('auth.bind', ['p1']);
      await until('Main has the bind', () => argsOf('tool.auth.bind').length === 1);
      const [sid] = argsOf('tool.auth.bind')[0];
      assert.deepEqual(answered(await AC('auth.invoke', [sid, 'cauth.getCAuthInfo', []])),
        { status: 400, body: { error: 'auth_session_pending' } });
      answerBind();
      assert.equal((await binding).status, 200);
      const other = newToken();
      await registerClient(world, other, { role: 'owner', senderId: 71, ownerId: 71 });
      assert.deepEqual(answered(await AC('auth.invoke', [sid, 'cauth.getCAuthInfo', []], other)),
        { status: 400, body: { error: 'auth_session_not_found' } });
      assert.equal((await AC('auth.release', [sid])).status, 200);
    } finally {
      answerBind();
      world.answers['tool.auth.bind'] = bind;
    }
  });

  test('"cauth.notifyPlugins" tells the runtime Main\'s login state and reloads the simulator after a login', async () => {
    const sim = await VC(world, 'simulator', 'attach', [{ identity: identity(world) }]);
    assert.equal(sim.status, 200, sim.text);
    const sid = JSON.parse((await AC('auth.bind', ['p1'])).text).sessionId;
    const told = (before) => webshellCalls(world).slice(before).filter(([m]) => m === 'plugin.authStateChanged' || m === 'loadUrl');
    try {
      world.seen.length = 0;
      let before = webshellCalls(world).length;
      assert.deepEqual(answered(await AC('auth.invoke', [sid, 'cauth.notifyPlugins', ['unauthorized']])), { status: 200, body: null });
      // Main was asked for the account, not told of the toolbar's state.
      assert.deepEqual(argsOf('tool.auth.invoke'), [[sid, 'cauth.getCAuthInfo', []]]);
      assert.deepEqual(told(before), [['plugin.authStateChanged', ['authorized']], ['loadUrl', [true]]]);
      world.answers['tool.auth.invoke'] = () => ({ status: 200, body: { userInfo: null } });
      before = webshellCalls(world).length;
      assert.deepEqual(answered(await AC('auth.invoke', [sid, 'cauth.notifyPlugins', ['authorized']])), { status: 200, body: null });
      assert.deepEqual(told(before), [['plugin.authStateChanged', ['unauthorized']]]);
    } finally {
      world.answers['tool.auth.invoke'] = () => ({ status: 200, body: { userInfo: { name: 'u' } } });
      await AC('auth.release', [sid]);
      await VC(world, 'simulator', 'release', [JSON.parse(sim.text).viewId]);
    }
  });

  test('a release Main leaves unconfirmed forgets the session and goes again with the next flush', async () => {
    const first = JSON.parse((await AC('auth.bind', ['p1'])).text).sessionId;
    const second = JSON.parse((await AC('auth.bind', ['p1'])).text).sessionId;
    world.seen.length = 0;
    world.answers['tool.auth.release'] = () => null;
    try {
      assert.deepEqual(answered(await AC('auth.release', [first])), { status: 400, body: { error: 'main_view_request_failed' } });
      assert.deepEqual(answered(await AC('auth.release', [first])), { status: 400, body: { error: 'auth_session_not_found' } });
    } finally {
      world.answers['tool.auth.release'] = () => ({ status: 200, body: { released: true } });
    }
    assert.deepEqual(answered(await AC('auth.release', [second])), { status: 200, body: { released: true } });
    const sent = argsOf('tool.auth.release').map(([id]) => id);
    // Sent again by a later flush (the daemon's own sweep may have tried it
    // once more meanwhile), and confirmed this time.
    assert.ok(sent.filter((id) => id === first).length >= 2, JSON.stringify(sent));
    assert.ok(sent.includes(second));
    // Confirmed now: a further flush sends nothing of it.
    world.seen.length = 0;
    const third = JSON.parse((await AC('auth.bind', ['p1'])).text).sessionId;
    assert.equal((await AC('auth.release', [third])).status, 200);
    assert.deepEqual(argsOf('tool.auth.release'), [[third]]);
  });

  test('a toolbar view\'s account calls share one session; Main\'s login event reaches the view and the runtime; the view\'s release ends the session', async () => {
    world.seen.length = 0;
    const [a, b] = await Promise.all([TB('cauth.getCAuthInfo', []), TB('cauth.getCAuthInfo', [])]);
    assert.deepEqual(answered(a), { status: 200, body: { userInfo: { name: 'u' } } });
    assert.deepEqual(answered(b), { status: 200, body: { userInfo: { name: 'u' } } });
    const binds = argsOf('tool.auth.bind');
    assert.equal(binds.length, 1);
    const [vsid, project] = binds[0];
    assert.equal(project, 'p1');
    assert.deepEqual(argsOf('tool.auth.invoke'), [[vsid, 'cauth.getCAuthInfo', []], [vsid, 'cauth.getCAuthInfo', []]]);
    assert.deepEqual(answered(await TB('cauth.nope', [])), { status: 400, body: { error: 'unsupported_auth_method' } });
    assert.equal(argsOf('tool.auth.bind').length, 1);

    // Main's authorisation event for the view's session.
    const stream = await openClientStream(world, world.owner);
    try {
      const before = webshellCalls(world).length;
      const event = await request(world, 'POST', '/api/v1/desktop/events', {
        body: { clientToken: world.owner, target: 'projectAuth', id: vsid, event: 'cauth.onAuthStateChanged', data: 'unauthorized' },
      });
      assert.deepEqual(answered(event), { status: 200, body: { accepted: true } });
      const toView = JSON.stringify({ target: 'view', id: view, event: 'WorkspaceToolbarEvent',
        data: { args: ['unauthorized'], method: 'cauth.onAuthStateChanged' } });
      await until('the view is told', () => stream.data.includes(toView));
      await until('the runtime is told', () => webshellCalls(world).slice(before)
        .some(([m, args]) => m === 'plugin.authStateChanged' && args[0] === 'unauthorized'));
    } finally {
      stream.close();
    }

    // The view goes: its session is released at Main (sent, not only queued).
    world.seen.length = 0;
    const released = await VC(world, 'compiler', 'release', [view]);
    assert.equal(released.status, 200, released.text);
    await until('Main has the session\'s release', () => argsOf('tool.auth.release').some(([id]) => id === vsid));
    assert.deepEqual(answered(await AC('auth.invoke', [vsid, 'cauth.getCAuthInfo', []])),
      { status: 400, body: { error: 'auth_session_not_found' } });
  });

  test('a revoked window, or one replaced by its reload, leaves its account sessions at Main', async () => {
    const goes = {
      revoked: (token) => request(world, 'POST', '/api/v1/desktop/clients/revoke',
        { body: { clientToken: token, hostInstanceId: world.daemon.ready.instanceId, generation: 1 } }),
      // The reloaded window registers again from the same sender, one generation on.
      replaced: (token, sender) => request(world, 'POST', '/api/v1/desktop/clients',
        { body: { clientToken: newToken(), hostInstanceId: world.daemon.ready.instanceId, senderId: sender, ownerId: sender,
          role: 'owner', generation: 2 } }),
    };
    let sender = 80;
    for (const [how, go] of Object.entries(goes)) {
      sender += 1;
      const token = newToken();
      await registerClient(world, token, { role: 'owner', senderId: sender, ownerId: sender });
      const sessions = [];
      for (let i = 0; i < 2; i += 1) sessions.push(JSON.parse((await AC('auth.bind', ['p1'], token)).text).sessionId);
      world.seen.length = 0;
      const gone = await go(token, sender);
      assert.equal(gone.status, 200, `${how}: ${gone.text}`);
      // The window's token no longer works.
      assert.deepEqual(answered(await AC('auth.invoke', [sessions[0], 'cauth.getCAuthInfo', []], token)),
        { status: 403, body: { error: 'workspace_client_role_forbidden' } }, how);
      // A release of the project goes out under the flush lock after any
      // release the window's end had queued: only its own reaches Main.
      const own = JSON.parse((await AC('auth.bind', ['p1'])).text).sessionId;
      assert.deepEqual(answered(await AC('auth.release', [own])), { status: 200, body: { released: true } }, how);
      assert.deepEqual(argsOf('tool.auth.release'), [[own]], how);
    }
  });
});

describe('siteward account sessions and plugins', () => {
  let world;
  let main;
  before(async () => {
    world = await plugins.startWorld(suite.scratch, suite.launched);
    const root = fs.realpathSync(world.roots.p1);
    main = await FakeMain.connect(`ws://127.0.0.1:${world.daemon.port}/api/v1/transport/http`, {
      headers: { host: world.daemon.host, authorization: `Bearer ${world.token}` },
      respond: (req) => {
        const sent = JSON.parse(req.body.toString('utf8'));
        if (sent.op === 'tool.auth.bind') return { status: 200, body: { context: { projectId: 'p1', canonicalRoot: root } } };
        if (sent.op === 'tool.auth.invoke') return { status: 200, body: { userInfo: { name: 'u' } } };
        return { status: 200, body: { released: true } };
      },
    });
  });
  after(async () => {
    if (world) await plugins.stopWorld(world);
  });

  test('a ready plugin is told the login state with its own id', async () => {
    await plugins.startPlugin(world);
    const owner = `owner-${crypto.randomBytes(8).toString('hex')}`;
    const registered = await plugins.request(world, 'POST', '/api/v1/desktop/clients', {
      clientToken: owner, hostInstanceId: world.daemon.ready.instanceId, senderId: 5, ownerId: 5, role: 'owner', generation: 1,
    });
    assert.equal(registered.status, 200, registered.text);
    const AC = (op, args) => plugins.request(world, 'POST', '/api/v1/auth/commands', { op, args }, { 'x-workspace-client': owner });
    const bound = await AC('auth.bind', ['p1']);
    assert.equal(bound.status, 200, bound.text);
    const sid = JSON.parse(bound.text).sessionId;
    const notified = await AC('auth.invoke', [sid, 'cauth.notifyPlugins', ['unauthorized']]);
    assert.deepEqual({ status: notified.status, text: notified.text }, { status: 200, text: 'null' });
    const record = await plugins.readRecord(world, (r) => plugins.commandsOf(r, 'plugin.authStateChanged').length > 0);
    const sent = plugins.commandsOf(record, 'plugin.authStateChanged').map((r) => JSON.parse(r.body));
    assert.equal(sent.length, 1);
    assert.deepEqual(sent[0].payload, { plugin: 'ide-virtual-device', state: 'authorized' });
    assert.equal(sent[0].identity.resourceId, 'virtualDevice');
  });
});
