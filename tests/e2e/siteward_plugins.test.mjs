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

// A world with p1's device plugin started (lease L1).
async function startedWorld(options = {}) {
  const world = await startWorld(scratch, launched, options);
  const { operation } = await startPlugin(world);
  assert.equal(operation.state, 'succeeded', JSON.stringify(operation));
  const record = await readRecord(world, (r) => commandsOf(r, 'plugin.start').length === 1);
  world.startRequestId = JSON.parse(commandsOf(record, 'plugin.start')[0].body).requestId;
  return world;
}

describe('command bodies and calls', () => {
  test('body rules: 422 for a missing payload, a null requestId or an extra member; 415 without JSON', async () => {
    const world = await startWorld(scratch, launched);
    for (const body of [{ method: 'start' }, { requestId: null, method: 'call', payload: {} },
      { method: 'start', payload: null, expected: null }]) {
      const answer = await pluginCommand(world, body);
      assert.equal(answer.status, 422, `${JSON.stringify(body)}: ${answer.text}`);
      assert.match(answer.headers['content-type'], /^text\/plain/);
    }
    const plain = await pluginCommand(world, JSON.stringify({ method: 'call', payload: {} }),
      { headers: { 'content-type': undefined } });
    assert.equal(plain.status, 415, plain.text);
    assert.equal(commandsOf(await readRecord(world), 'plugin.start').length, 0);
    await stopWorld(world);
  });

  test('calls: the child\'s answer, lease and method refusals, and nothing sent when refused', async () => {
    const world = await startedWorld({ script: {} });
    const call = (payload, options) => pluginCommand(world, { method: 'call', payload }, options);
    const answer = await call({ leaseId: 'L1', method: 'x', params: { a: 1 } });
    assert.equal(answer.status, 200, answer.text);
    assert.deepEqual(json(answer), { result: { echo: { a: 1 } } });
    const record = await readRecord(world, (r) => commandsOf(r, 'plugin.call').length === 1);
    const [sent] = commandsOf(record, 'plugin.call');
    const body = JSON.parse(sent.body);
    assert.match(body.requestId, UUID_V4);
    assert.equal(sent.body, JSON.stringify({
      requestId: body.requestId, kind: 'plugin.call', identity: world.identity(1),
      payload: { leaseId: 'L1', method: 'x', params: { a: 1 }, plugin: 'ide-virtual-device' },
    }));
    assert.equal(sent.path, '/internal/workspaces/p1/modules/plugin.ide-virtual-device/executions/1/commands');

    const refusals = [
      [{ leaseId: 'L2', method: 'x' }, 409, 'stale_plugin_lease'],
      [{ method: 'x' }, 409, 'stale_plugin_lease'],
      [{ leaseId: 'L1', method: '' }, 400, 'invalid_request'],
      [{ leaseId: 'L1' }, 400, 'invalid_request'],
      [{ leaseId: 'L1', method: 7 }, 400, 'invalid_request'],
    ];
    for (const [payload, status, error] of refusals) {
      const refused = await call(payload);
      assert.equal(refused.status, status, `${JSON.stringify(payload)}: ${refused.text}`);
      assert.deepEqual(json(refused), { error });
    }
    const debug = await pluginCommand(world, { method: 'debug.start', payload: {} });
    assert.equal(debug.status, 400);
    assert.deepEqual(json(debug), { error: 'invalid_request' });
    const unknown = await call({ leaseId: 'L1', method: 'x' }, { plugin: 'zz' });
    assert.equal(unknown.status, 400);
    assert.deepEqual(json(unknown), { error: 'invalid_request' });
    assert.equal(commandsOf(await readRecord(world), 'plugin.call').length, 1, 'refused calls send nothing');
    await stopWorld(world);
  });

  test('a failure inside the plugin is answered 200 as the child gave it', async () => {
    const world = await startedWorld({ script: { p1: { commands: { 'plugin.call': { body: { error: 'E_PLUGIN' } } } } } });
    const answer = await pluginCommand(world, { method: 'call', payload: { leaseId: 'L1', method: 'x' } });
    assert.equal(answer.status, 200, answer.text);
    assert.deepEqual(json(answer), { error: 'E_PLUGIN' });
    await stopWorld(world);
  });

  // The lower bounds show that no limit cuts a call early; the upper ones
  // are generous on purpose: a limit that fires late on a loaded machine is
  // not a fault, and the statuses already tell a late 40 s limit (400) and
  // the guard's cut (408) from an answer.
  test('slow answers: 30 s is answered (not cut at 25 s), no answer is outcome_unknown after 40 s, a save gets 60 s',
    { timeout: 240_000 }, async () => {
      const slow = (delayMs, noAnswer = false) =>
        ({ p1: { commands: { 'plugin.call': noAnswer ? { noAnswer: true } : { delayMs } } } });
      const save = { method: 'quz.invoke', params: { module: 'utils', method: 'saveFile' } };
      const cases = [
        { name: '30 s', script: slow(30_000), payload: { method: 'x' }, status: 200, min: 29_000, max: 150_000 },
        { name: 'never', script: slow(0, true), payload: { method: 'x' }, status: 400, error: 'outcome_unknown',
          min: 39_000, max: 150_000 },
        { name: 'save 60 s', script: slow(60_000), payload: save, status: 200, min: 59_000, max: 200_000 },
      ];
      await Promise.all(cases.map(async (c) => {
        const world = await startedWorld({ script: c.script });
        const began = Date.now();
        const answer = await pluginCommand(world, { method: 'call', payload: { leaseId: 'L1', ...c.payload } });
        const took = Date.now() - began;
        assert.equal(answer.status, c.status, `${c.name}: ${answer.text}`);
        if (c.error) assert.deepEqual(json(answer), { error: c.error });
        else assert.equal(json(answer).result !== undefined, true, answer.text);
        assert.ok(took >= c.min && took <= c.max, `${c.name}: answered after ${took} ms`);
        await stopWorld(world);
      }));
    });
});

describe('save validation', () => {
  test('a live leased runtime is valid; every refusal has its code', async () => {
    const world = await startedWorld();
    const validate = (body) => request(world, 'POST', '/api/v1/desktop/plugin-save/validate', body);
    const good = { context: world.identity(1), plugin: 'ide-virtual-device', leaseId: 'L1' };
    const answer = await validate(good);
    assert.equal(answer.status, 200, answer.text);
    assert.deepEqual(json(answer), { valid: true });
    const cases = [
      [{ ...good, leaseId: '' }, 409, 'stale_plugin_lease'],
      [{ ...good, leaseId: 'L2' }, 409, 'stale_plugin_lease'],
      [{ ...good, context: world.identity(2) }, 404, 'plugin_not_running'],
      [{ ...good, plugin: 'zz' }, 400, 'unknown_workspace_plugin'],
      [{ ...good, plugin: 'ide-miniapp-multilingual-manager' }, 400, 'runtime_identity_mismatch'],
      [{ ...good, context: { ...world.identity(1), canonicalRoot: '/elsewhere' } }, 400, 'runtime_identity_mismatch'],
    ];
    for (const [body, status, error] of cases) {
      const refused = await validate(body);
      assert.equal(refused.status, status, `${JSON.stringify(body)}: ${refused.text}`);
      assert.deepEqual(json(refused), { error });
    }
    const extra = await validate({ ...good, more: 1 });
    assert.equal(extra.status, 422, extra.text);
    await stopWorld(world);
  });
});

describe('plugin exits and restarts', () => {
  test('an exit on the event stream stops the runtime; the next start gets epoch 2 and both are listed', async () => {
    const world = await startedWorld();
    await emit(world, {
      projectId: 'p1', module: 'plugin.ide-virtual-device', identity: world.identity(1),
      requestId: world.startRequestId, type: 'exited', payload: { plugin: 'ide-virtual-device', exit: { code: 1 } },
    });
    let list;
    for (let waited = 0; waited < 5000; waited += 25) {
      list = await plugins(world);
      if (list.body.plugins[0]?.phase === 'stopped') break;
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    assert.deepEqual(list.body.plugins, [{
      error: 'plugin_process_exited: exit code 1', identity: listed(world.identity(1)),
      metadata: { lastExit: { code: 1 }, leaseId: 'L1' }, phase: 'stopped', plugin: 'ide-virtual-device',
    }]);
    const { operation } = await startPlugin(world);
    assert.equal(operation.state, 'succeeded', JSON.stringify(operation));
    const record = await readRecord(world, (r) => commandsOf(r, 'plugin.start').length === 2);
    const second = commandsOf(record, 'plugin.start')[1];
    assert.equal(second.path, '/internal/workspaces/p1/modules/plugin.ide-virtual-device/executions/2/commands');
    assert.equal(JSON.parse(second.body).identity.epoch, 2);
    const both = await plugins(world);
    assert.deepEqual(both.body.plugins.map((p) => [p.identity.epoch, p.phase]), [[1, 'stopped'], [2, 'ready']]);
    await stopWorld(world);
  });

  test('a stop through the command route ends the runtime and answers the stop plan', async () => {
    const world = await startedWorld();
    const answer = await pluginCommand(world, { method: 'stop', payload: null });
    assert.equal(answer.status, 202, answer.text);
    const operation = await finished(world, json(answer).operation.requestId);
    assert.equal(operation.state, 'succeeded', JSON.stringify(operation));
    const record = await readRecord(world, (r) => commandsOf(r, 'plugin.stop').length === 1);
    const [stop] = commandsOf(record, 'plugin.stop');
    assert.equal(stop.connection, 'control');
    assert.deepEqual(JSON.parse(stop.body).payload, { leaseId: 'L1', plugin: 'ide-virtual-device' });
    const list = await plugins(world);
    assert.equal(list.body.plugins[0].phase, 'stopped', list.text);
    await stopWorld(world);
  });
});

describe('without the plugin files', () => {
  test('a start fails with plugin_unavailable and the status lists no plugin capability', async () => {
    const world = await startWorld(scratch, launched, { plugins: false });
    const { operation } = await startPlugin(world);
    assert.equal(operation.state, 'failed', JSON.stringify(operation));
    assert.match(operation.error.message, /plugin_unavailable/);
    const status = json(await request(world, 'GET', '/api/v1/status'));
    assert.ok(!status.capabilities.includes('workspace.plugins'), JSON.stringify(status));
    assert.ok(!status.capabilities.includes('runtime.plugins'), JSON.stringify(status));
    await stopWorld(world);
  });
});
