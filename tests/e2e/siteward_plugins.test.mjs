// Black-box tests of siteward's IDE plugins against the fake Node runtime:
// the plugin list, starts through the command route and the command the child
// receives, calls and their limits, body rules, save validation, plugin
// exits arriving on the event stream, and a daemon without the plugin files.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { suiteScratch } from './lib/daemon.mjs';
import {
  commandsOf, emit, finished, json, pluginCommand, readRecord, request, startPlugin, startWorld, stopWorld,
} from './lib/plugin_world.mjs';

const { scratch, launched } = suiteScratch('siteward-plugins-');

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

// The identity as the plugin list writes it: members sorted.
const listed = (identity) => ({
  canonicalRoot: identity.canonicalRoot, checkoutId: identity.checkoutId, epoch: identity.epoch,
  projectId: identity.projectId, resourceId: identity.resourceId,
});

async function plugins(world, projectId = 'p1') {
  const answer = await request(world, 'GET', `/api/v1/workspaces/${projectId}/plugins`);
  return { status: answer.status, body: json(answer), text: answer.text };
}

describe('the plugin list and the start', () => {
  test('an empty list, an unknown project, then a start byte for byte and the ready plugin listed', async () => {
    const world = await startWorld(scratch, launched);
    assert.deepEqual(await plugins(world), { status: 200, body: { plugins: [] }, text: '{"plugins":[]}' });
    const unknown = await plugins(world, 'zz');
    assert.equal(unknown.status, 404);
    assert.deepEqual(unknown.body, { error: 'workspace_not_found' });

    const { submitted, operation } = await startPlugin(world);
    assert.equal(submitted.accepted, true);
    assert.equal(submitted.operation.kind, 'plugin.start');
    assert.equal(operation.state, 'succeeded', JSON.stringify(operation));
    assert.deepEqual(operation.result, { result: { leaseId: 'L1' } });
    const record = await readRecord(world, (r) => commandsOf(r, 'plugin.start').length === 1);
    const [command] = commandsOf(record, 'plugin.start');
    assert.equal(command.connection, 'http');
    assert.equal(command.path, '/internal/workspaces/p1/modules/plugin.ide-virtual-device/executions/1/commands');
    const { requestId } = JSON.parse(command.body);
    assert.match(requestId, UUID_V4);
    assert.equal(command.body, JSON.stringify({
      requestId, kind: 'plugin.start', identity: world.identity(1), payload: { plugin: 'ide-virtual-device' },
    }));
    const list = await plugins(world);
    assert.equal(list.text, JSON.stringify({ plugins: [{
      error: null, identity: listed(world.identity(1)), metadata: { leaseId: 'L1' }, phase: 'ready',
      plugin: 'ide-virtual-device',
    }] }));

    // A second start finds it ready and sends nothing.
    const again = await startPlugin(world);
    assert.equal(again.operation.state, 'succeeded');
    assert.deepEqual(again.operation.result, { executed: false, result: { leaseId: 'L1' } });
    const after = await readRecord(world);
    assert.equal(commandsOf(after, 'plugin.start').length, 1);
    await stopWorld(world);
  });
});
