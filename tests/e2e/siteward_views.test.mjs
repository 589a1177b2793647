// Views end to end: the view command route with the toolbar and simulator
// attaches (Main's surface request, the launch state from the fake Node
// child's webshell answers), a DevTools view and its lease, the route's
// refusals, and a few view operations.
//
// One siteward per suite with project p1 and the fake child; p1's compiler
// runtime is started ready; the fake Main answers view requests on the
// daemon's http transport route; owner O is registered.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';

import { stopDaemon, suiteScratch } from './lib/daemon.mjs';
import {
  SURFACE, UUID, VC, emitCompilerEvent, identity, openClientStream, opsSeen, request, startWorld, until, webshellCalls,
} from './lib/views_world.mjs';

const suite = suiteScratch('siteward-views-');

describe('siteward views', () => {
  let world;
  before(async () => {
    world = await startWorld(suite);
  });
  after(async () => {
    if (world) await stopDaemon(world.daemon, { checkCode: false });
  });

  test('toolbar.context attaches a toolbar view once and answers its small form', async () => {
    world.seen.length = 0;
    const id = identity(world);
    const answer = await VC(world, 'compiler', 'toolbar.context', [{ identity: id }]);
    assert.equal(answer.status, 200, answer.text);
    const body = JSON.parse(answer.text);
    assert.match(body.viewId, UUID);
    // Built objects: members in byte order at every level, the identity's too.
    const sortedId = Object.fromEntries(Object.entries(id).sort(([a], [b]) => (a < b ? -1 : 1)));
    assert.equal(answer.text, JSON.stringify({ compileReady: true, context: { identity: sortedId, toolbarLocale: 'zh_CN' }, viewId: body.viewId }));
    assert.equal(world.seen[0].target, '/view/commands');
    assert.equal(world.seen[0].text, JSON.stringify({
      args: [{ bootstrap: {}, identity: sortedId, kind: 'toolbar', viewId: body.viewId }], clientToken: world.owner, op: 'desktop.attach',
    }));
    assert.equal(opsSeen(world)[1], 'desktop.update');
    world.seen.length = 0;
    const again = await VC(world, 'compiler', 'toolbar.context', [{ identity: id, kind: 'devtools' }]);
    assert.equal(again.status, 200, again.text);
    assert.equal(JSON.parse(again.text).viewId, body.viewId);
    assert.ok(!opsSeen(world).includes('desktop.attach'), 'a second surface for the same view');
  });

  test('attach builds a simulator bootstrap from the runtime\'s webshell, then a DevTools view gets a lease', async () => {
    const before = webshellCalls(world).length;
    const id = identity(world);
    const answer = await VC(world, 'simulator', 'attach', [{ identity: id }]);
    assert.equal(answer.status, 200, answer.text);
    const { viewId, bootstrap } = JSON.parse(answer.text);
    assert.deepEqual({
      kind: bootstrap.kind, partition: bootstrap.partition, url: bootstrap.url, origin: bootstrap.origin,
      runtimeApiNames: bootstrap.runtimeApiNames, runtimeApiNamesBuiltins: bootstrap.runtimeApiNamesBuiltins,
      bootstrap: bootstrap.bootstrap, hostContext: bootstrap.hostContext, localization: bootstrap.localization,
      appConfig: bootstrap.appConfig, availableTargets: bootstrap.availableTargets,
      requiresVirtualDevice: bootstrap.requiresVirtualDevice, debugTarget: bootstrap.debugTarget,
    }, {
      kind: 'simulator', partition: 'persist:p1', url: 'http://127.0.0.1:9/', origin: 'http://127.0.0.1:9',
      runtimeApiNames: ['a', 'b'], runtimeApiNamesBuiltins: ['a', 'b'], bootstrap: { boot: 1 },
      hostContext: { localization: { lang: 'en' } }, localization: { lang: 'en' }, appConfig: { pages: ['p/i'] },
      availableTargets: ['aggregate'], requiresVirtualDevice: false, debugTarget: null,
    });
    assert.equal(bootstrap.workspace.projectId, 'p1');
    assert.deepEqual(webshellCalls(world).slice(before), [
      ['getWebshellLaunchState', []], ['getRuntimeApiNames', []], ['getWebshellBootstrap', ['http://127.0.0.1:9/']],
      ['getWebshellHostContext', []], ['getWebshellAppConfig', ['http://127.0.0.1:9/']],
    ]);
    const context = await VC(world, 'simulator', 'context', [viewId]);
    assert.equal(context.status, 200);
    assert.deepEqual(JSON.parse(context.text), bootstrap);

    // The toggle is stored in the bootstrap.
    const toggled = await VC(world, 'simulator', 'invoke', [viewId, 'remoteDevtoolsOpen', [true]]);
    assert.equal(toggled.status, 200, toggled.text);
    assert.equal(toggled.text, 'null');
    assert.equal(JSON.parse((await VC(world, 'simulator', 'context', [viewId])).text).remoteDevtoolsOpen, true);
    const touch = await VC(world, 'simulator', 'invoke', [viewId, 'injectTouch', [{ x: 1 }]]);
    assert.equal(touch.text, '{"touched":true}');

    // A DevTools view: Main gets the lease with its secret; the window never does.
    world.seen.length = 0;
    const devtools = await VC(world, 'devToolsLocal', 'attach', [{ identity: id, kind: 'devtools' }]);
    assert.equal(devtools.status, 200, devtools.text);
    const dt = JSON.parse(devtools.text).bootstrap;
    assert.equal(dt.route, '/devtools');
    assert.equal(dt.targetRoute, '/devtools');
    assert.equal(dt.url, `devtools://devtools/bundled/devtools_app.html?ws=127.0.0.1:${world.daemon.port}/projects/p1/devtools/cdp/${dt.leaseId}`);
    const lease = world.seen.map((s) => JSON.parse(s.text)).find((b) => b.op === 'desktop.lease');
    assert.ok(lease, 'Main was not handed the lease');
    assert.match(lease.args[1].secret, /^[0-9a-f]{64}$/);
    assert.equal(lease.args[1].webSocketUrl, `ws://127.0.0.1:${world.daemon.port}/projects/p1/devtools/cdp/${dt.leaseId}`);
    assert.ok(!devtools.text.includes(lease.args[1].secret));

    // Released: Main is asked, the view is gone.
    const released = await VC(world, 'simulator', 'release', [viewId]);
    assert.equal(released.text, '{"released":true}');
    assert.ok(opsSeen(world).includes('desktop.release'));
    assert.equal((await VC(world, 'simulator', 'context', [viewId])).status, 403);
  });

  test('the route refuses what is not an owner\'s view command', async () => {
    const id = identity(world);
    // A guest living in the owner's toolbar view.
    const toolbar = JSON.parse((await VC(world, 'compiler', 'toolbar.context', [{ identity: id }])).text).viewId;
    const guest = `guest-token-${crypto.randomBytes(8).toString('hex')}`;
    const joined = await request(world, 'POST', '/api/v1/desktop/clients', {
      body: { clientToken: guest, hostInstanceId: world.daemon.ready.instanceId, senderId: 17, ownerId: 1, role: 'guest',
        generation: 1, ownerClientToken: world.owner, viewId: toolbar },
    });
    assert.equal(joined.status, 200, joined.text);
    const cases = [
      ['a guest', VC(world, 'compiler', 'context', [toolbar], { client: guest }), 403, '{"error":"workspace_client_role_forbidden"}'],
      ['the owner\'s own view under another resource', VC(world, 'simulator', 'context', [toolbar]), 403, '{"error":"view_scope_mismatch"}'],
      ['a simulator context posted to compiler', VC(world, 'compiler', 'attach', [{ identity: id }]), 403, '{"error":"view_scope_mismatch"}'],
      ['an unknown resource word', VC(world, 'foo', 'attach', [{ identity: id }]), 400, null],
      ['an op of another route', VC(world, 'compiler', 'auth.bind', []), 400, '{"error":"view_operation_not_allowed"}'],
      ['a channel op', VC(world, 'compiler', 'channel.open', []), 400, '{"error":"view_operation_not_allowed"}'],
      ['an unknown token', VC(world, 'compiler', 'context', ['v'], { client: 'unknown-token-0000' }), 403, '{"error":"workspace_client_not_registered"}'],
      ['no header', VC(world, 'compiler', 'context', ['v'], { client: null }), 400, '{"error":"workspace_client_required"}'],
      ['another epoch', VC(world, 'simulator', 'attach', [{ identity: identity(world, { epoch: 2 }) }]), 404, '{"error":"runtime_not_found"}'],
      ['another root', VC(world, 'simulator', 'attach', [{ identity: identity(world, { canonicalRoot: '/x' }) }]), 409, '{"error":"runtime_identity_mismatch"}'],
    ];
    for (const [name, pending, status, text] of cases) {
      const answer = await pending;
      assert.equal(answer.status, status, `${name}: ${answer.text}`);
      if (text) assert.equal(answer.text, text, name);
      else assert.ok(!answer.text.startsWith('{'), `${name}: a plain-text answer`);
    }
  });

  test('a new toolbar view follows the compiler through its event pump', async () => {
    // A window of its own, so that the view is new and not found again.
    const window = `owner-token-${crypto.randomBytes(8).toString('hex')}`;
    const registered = await request(world, 'POST', '/api/v1/desktop/clients', {
      body: { clientToken: window, hostInstanceId: world.daemon.ready.instanceId, senderId: 9, ownerId: 3, role: 'owner', generation: 1 },
    });
    assert.equal(registered.status, 200, registered.text);
    const answer = await VC(world, 'compiler', 'toolbar.context', [{ identity: identity(world) }], { client: window });
    assert.equal(answer.status, 200, answer.text);
    const { viewId } = JSON.parse(answer.text);
    const stream = await openClientStream(world, window);
    assert.equal(stream.status, 200);
    try {
      const event = (target, ready) => `data: ${JSON.stringify({ target, id: viewId, event: 'WorkspaceToolbarEvent',
        data: { args: [ready], method: 'workspace.onCompileReadyChange' } })}\n\n`;
      await emitCompilerEvent(world, 'build.failed', { message: 'broken' });
      await until('the view hears of the failed build', async () => stream.data.includes(event('toolbar', false)), 4000);
      assert.ok(stream.data.indexOf(event('view', false)) < stream.data.indexOf(event('toolbar', false)), stream.data);
      await emitCompilerEvent(world, 'build.succeeded', {});
      await until('the view hears of the good build', async () => stream.data.includes(event('toolbar', true)), 4000);
    } finally {
      stream.close();
    }
  });

  test('a surface Main answers without its members is released again', async () => {
    world.attachAnswer = { status: 200, body: {} };
    world.seen.length = 0;
    try {
      const answer = await VC(world, 'compiler', 'toolbar.context', [{ identity: identity(world) }]);
      // The toolbar of the first test still exists; a simulator of a second window does not.
      assert.equal(answer.status, 200, answer.text);
      const second = `owner-token-${crypto.randomBytes(8).toString('hex')}`;
      const registered = await request(world, 'POST', '/api/v1/desktop/clients', {
        body: { clientToken: second, hostInstanceId: world.daemon.ready.instanceId, senderId: 8, ownerId: 2, role: 'owner', generation: 1 },
      });
      assert.equal(registered.status, 200, registered.text);
      world.seen.length = 0;
      const refused = await VC(world, 'simulator', 'attach', [{ identity: identity(world) }], { client: second });
      assert.equal(refused.status, 502);
      assert.equal(refused.text, '{"error":"invalid_desktop_attach_response"}');
      const attach = JSON.parse(world.seen[0].text);
      assert.equal(world.seen[1].target, '/view/releases');
      assert.equal(world.seen[1].text, JSON.stringify({ args: [attach.args[0].viewId], clientToken: second, op: 'desktop.release' }));
    } finally {
      world.attachAnswer = { status: 200, body: SURFACE };
    }
  });
});
