// What a window's requests to siteward carry and get back: the settings
// command route reads its caller as the operation route does, and every
// answer that holds a workspace snapshot (the list, the open answer, a view
// attach's bootstrap and the view's context) carries the compiler log's
// state as the snapshot route does.
//
// One siteward per suite with project p1 and the fake Node child; p1's
// compiler runtime is started ready; the fake Main answers view requests;
// owner O is registered.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { VC, identity, registerClient, request, startWorld } from './lib/views_world.mjs';

const suite = suiteScratch('siteward-windows-');

describe('siteward windows', () => {
  let world;
  before(async () => {
    world = await startWorld(suite);
  });
  after(async () => {
    if (world) await stopDaemon(world.daemon, { checkCode: false });
  });

  test('the settings command route refuses the callers the operation route refuses, before anything runs', async () => {
    const config = path.join(world.root, 'project.zolt.json');
    fs.writeFileSync(config, '{}');
    // A guest living in the owner's toolbar view, and an owner that was revoked.
    const toolbar = JSON.parse((await VC(world, 'compiler', 'toolbar.context', [{ identity: identity(world) }])).text).viewId;
    const guest = `guest-${crypto.randomBytes(8).toString('hex')}`;
    await registerClient(world, guest, { role: 'guest', senderId: 41, ownerId: 1, ownerClientToken: world.owner, viewId: toolbar });
    const revoked = `revoked-${crypto.randomBytes(8).toString('hex')}`;
    await registerClient(world, revoked, { role: 'owner', senderId: 42, ownerId: 42 });
    const gone = await request(world, 'POST', '/api/v1/desktop/clients/revoke',
      { body: { clientToken: revoked, hostInstanceId: world.daemon.ready.instanceId, generation: 1 } });
    assert.equal(gone.status, 200, gone.text);

    const cases = [
      ['a malformed client header', { 'x-workspace-client': 'not a token' }, 403, 'workspace_owner_required'],
      ['a guest', { 'x-workspace-client': guest }, 403, 'workspace_owner_required'],
      ['a revoked owner', { 'x-workspace-client': revoked }, 403, 'workspace_owner_required'],
      ['an unregistered token', { 'x-workspace-client': `never-${crypto.randomBytes(8).toString('hex')}` }, 403,
        'workspace_owner_required'],
      ['an automation value in capitals', { 'x-workspace-client': world.owner, 'x-workspace-automation': 'TRUE' }, 400,
        'invalid_request'],
      ['an empty automation value', { 'x-workspace-automation': '' }, 400, 'invalid_request'],
    ];
    const operation = { kind: 'plugin.stop', projectId: 'p1', pluginId: 'ide-virtual-device' };
    for (const [name, headers, status, code] of cases) {
      // A restart-class command and one that runs directly.
      for (const [method, args] of [['updateWatchMode', ['production']], ['updateUploadSourceMap', [true]]]) {
        const got = await request(world, 'POST', '/api/v1/workspaces/p1/settings', { body: { method, args }, headers });
        const refused = await request(world, 'POST', '/api/v1/operations', { body: operation, headers });
        assert.deepEqual({ status: got.status, text: got.text }, { status: refused.status, text: refused.text },
          `${name}, ${method}`);
        assert.deepEqual({ status: got.status, body: JSON.parse(got.text) }, { status, body: { error: code } },
          `${name}, ${method}`);
      }
    }
    assert.equal(fs.readFileSync(config, 'utf8'), '{}', 'a refused command wrote the file');
  });

  test('the list, the open answer, a view attach\'s bootstrap and the view\'s context carry the compiler log\'s state', async () => {
    const snapshot = JSON.parse((await request(world, 'GET', '/api/v1/workspaces/p1/snapshot')).text);
    assert.ok(snapshot.compilerLog, `the compiled project has a log: ${JSON.stringify(snapshot)}`);

    const listed = await request(world, 'GET', '/api/v1/workspaces');
    assert.equal(listed.status, 200, listed.text);
    assert.deepEqual(JSON.parse(listed.text).find((w) => w.projectId === 'p1'), snapshot);
    const opened = await request(world, 'POST', '/api/v1/workspaces', { body: { projectId: 'p1' } });
    assert.equal(opened.status, 200, opened.text);
    assert.deepEqual(JSON.parse(opened.text), snapshot);

    const attached = await VC(world, 'simulator', 'attach', [{ identity: identity(world) }]);
    assert.equal(attached.status, 200, attached.text);
    const { viewId, bootstrap } = JSON.parse(attached.text);
    assert.deepEqual(bootstrap.workspace.compilerLog, snapshot.compilerLog);
    const context = await VC(world, 'simulator', 'context', [viewId]);
    assert.equal(context.status, 200, context.text);
    assert.deepEqual(JSON.parse(context.text).workspace.compilerLog, snapshot.compilerLog);
    assert.equal((await VC(world, 'simulator', 'release', [viewId])).status, 200);
  });
});
