// A project's resources by kind against the fake Node runtime: the state
// route (GET /api/v1/projects/<p>/resources/<kind>), the command route
// (".../commands": compiler start, operations, plugin commands, runtime
// methods on the current runtime) and the operations route
// (".../operations").
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { setTimeout as delay } from 'node:timers/promises';

import { suiteScratch } from './lib/daemon.mjs';
import { commandsOf, finished, json, readRecord, request, startWorld, stopWorld } from './lib/plugin_world.mjs';

// Registered before the scratch folder's own clean-up, so the daemon has
// ended before its folder goes.
let world;
after(async () => { if (world) await stopWorld(world); });
const { scratch, launched } = suiteScratch('siteward-resources-');
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const READY_URL = { url: 'http://127.0.0.1:9/' };

const resources = (world, projectId, kind) => request(world, 'GET', `/api/v1/projects/${projectId}/resources/${kind}`);
const RC = (world, projectId, kind, body, headers) =>
  request(world, 'POST', `/api/v1/projects/${projectId}/resources/${kind}/commands`, body, headers);
const RO = (world, projectId, kind, body, headers) =>
  request(world, 'POST', `/api/v1/projects/${projectId}/resources/${kind}/operations`, body, headers);

function parsed(answer) {
  try {
    return { status: answer.status, body: JSON.parse(answer.text) };
  } catch {
    return { status: answer.status, body: answer.text };
  }
}

// p1's compiler becomes ready; p2's start is answered but never ready, so
// it keeps holding p2's compiler.
const script = {
  p1: { commands: {
    'compile.start': { emit: [{ type: 'started' }, { type: 'ready', payload: READY_URL }] },
    // A stop ends every execution of the generation, the simulator's too.
    'compile.stop': { emit: [{ end: true }, { end: true, module: 'simulator' }] },
    'runtime.invoke:getThemeVariables': { body: { error: 'E_RT' } },
    'runtime.invoke:getRuntimeApiNames': { body: { error: 'E_RT', x: 1 } },
  } },
  p2: { commands: { 'compile.start': { emit: [{ type: 'started' }] } } },
};

let K1;
before(async () => {
  world = await startWorld(scratch, launched, { script, projectIds: ['p1', 'p2'] });
  const opened = await request(world, 'POST', '/api/v1/workspaces', { projectId: 'p2' });
  assert.equal(opened.status, 200, opened.text);
});

const invokes = async () => commandsOf(await readRecord(world), 'runtime.invoke');

describe('resource state and the compiler start', () => {
  test('the compiler list before and after a start through the command route', async () => {
    assert.deepEqual(parsed(await resources(world, 'p1', 'compiler')), { status: 200, body: [] });
    const started = await RC(world, 'p1', 'compiler', { method: 'start', payload: { compiler: 'auto' } });
    assert.equal(started.status, 202, started.text);
    K1 = {
      projectId: 'p1', checkoutId: world.checkoutId, resourceId: 'compiler', epoch: 1,
      canonicalRoot: fs.realpathSync(world.roots.p1),
    };
    const sorted = { canonicalRoot: K1.canonicalRoot, checkoutId: K1.checkoutId, epoch: 1, projectId: 'p1',
      resourceId: 'compiler' };
    // The start answers once the runtime has started; ready follows.
    let listed;
    for (let waited = 0; waited < 5000; waited += 25) {
      listed = await resources(world, 'p1', 'compiler');
      if (json(listed)[0]?.phase === 'ready') break;
      await delay(25);
    }
    assert.equal(listed.status, 200);
    assert.equal(listed.text, JSON.stringify([
      { compileStatus: 'succeeded', error: null, identity: sorted, metadata: READY_URL, phase: 'ready' },
    ]));
  });

  test('kinds without a state, an unknown kind, an unknown project', async () => {
    assert.deepEqual(parsed(await resources(world, 'p1', 'language')), { status: 200, body: { plugins: [] } });
    for (const kind of ['simulator', 'remoteDebug', 'devToolsLocal']) {
      assert.deepEqual(parsed(await resources(world, 'p1', kind)),
        { status: 400, body: { error: 'unsupported_resource_method' } }, kind);
    }
    const bogus = await resources(world, 'p1', 'bogus');
    assert.equal(bogus.status, 400);
    assert.match(bogus.headers['content-type'], /^text\/plain/);
    assert.deepEqual(parsed(await resources(world, 'zz', 'compiler')),
      { status: 404, body: { error: 'workspace_not_found' } });
    assert.deepEqual(parsed(await resources(world, 'p1', 'terminal')), { status: 200, body: [] });
  });
});

describe('commands and operations', () => {
  test('a simulator method reaches the current runtime as "runtime.invoke" with a fresh id', async () => {
    const before = (await invokes()).length;
    const answer = await RC(world, 'p1', 'simulator', { method: 'getRuntimeStatus', payload: { a: 1 }, requestId: 'mine' });
    assert.deepEqual(parsed(answer), { status: 200, body: { result: {} } });
    const sent = await invokes();
    assert.equal(sent.length, before + 1);
    const command = sent.at(-1);
    assert.equal(command.path, '/internal/workspaces/p1/modules/simulator/executions/1/commands');
    const body = JSON.parse(command.body);
    assert.match(body.requestId, UUID_V4);
    assert.notEqual(body.requestId, 'mine');
    assert.deepEqual(body.identity, K1);
    assert.equal(JSON.stringify(body.payload), '{"args":{"a":1},"method":"getRuntimeStatus"}');
    // The runtime's own error answer is an answer; an answer of more than
    // one member is none.
    assert.deepEqual(parsed(await RC(world, 'p1', 'simulator', { method: 'getThemeVariables', payload: null })),
      { status: 200, body: { error: 'E_RT' } });
    assert.deepEqual(parsed(await RC(world, 'p1', 'simulator', { method: 'getRuntimeApiNames', payload: null })),
      { status: 400, body: { error: 'outcome_unknown' } });
  });

  test('refusals before anything reaches the runtime', async () => {
    const before = (await invokes()).length;
    const cases = [
      [{ kind: 'simulator', body: { method: 'getRuntimeStatus', payload: {} },
        headers: { 'x-workspace-client': 'not-a-registered-client' } }, 403, 'workspace_owner_required'],
      [{ kind: 'simulator', body: { method: 'notAMethod', payload: null } }, 400, 'unsupported_resource_method'],
      [{ kind: 'devToolsLocal', body: { method: 'x', payload: null } }, 400, 'unsupported_resource_method'],
      [{ kind: 'terminal', body: { method: 'input', payload: {} } }, 400, 'unsupported_resource_method'],
      [{ project: 'p3', kind: 'simulator', body: { method: 'reload', payload: {} } }, 404, 'workspace_not_found'],
      [{ kind: 'compiler', body: { method: 'start', payload: { projectId: 'p2', compiler: 'auto' } } }, 400,
        'runtime_identity_mismatch'],
      [{ kind: 'compiler', body: { method: 'start', payload: { projectId: 7, compiler: 'auto' } } }, 400,
        'runtime_identity_mismatch'],
      [{ kind: 'compiler', body: { method: 'start', payload: 'x' } }, 400, 'invalid_request'],
      [{ kind: 'compiler', body: { method: 'start', payload: { compiler: 'auto', bogus: 1 } } }, 400, 'invalid_request'],
      [{ kind: 'compiler', body: { method: 'start', payload: { compiler: 'auto' }, expected: 'K1' } }, 400,
        'unsupported_execution_precondition'],
      [{ kind: 'simulator', body: { method: 'channel.close', payload: {}, expected: 'K1 of p2' } }, 400,
        'execution_scope_mismatch'],
      [{ kind: 'simulator', body: { method: 'reload', payload: {}, expected: 'K1 epoch 7' } }, 400,
        'execution_replaced'],
    ];
    for (const [c, status, error] of cases) {
      const body = { ...c.body };
      if (body.expected === 'K1') body.expected = K1;
      if (body.expected === 'K1 of p2') body.expected = { ...K1, projectId: 'p2' };
      if (body.expected === 'K1 epoch 7') body.expected = { ...K1, epoch: 7 };
      const answer = await RC(world, c.project ?? 'p1', c.kind, body, c.headers);
      assert.deepEqual(parsed(answer), { status, body: { error } }, JSON.stringify(c));
    }
    assert.equal((await invokes()).length, before);
    // p2 has a workspace but no runtime yet.
    assert.deepEqual(parsed(await RC(world, 'p2', 'simulator', { method: 'reload', payload: {} })),
      { status: 404, body: { error: 'runtime_not_found' } });
    // The body's form: a fifth member, no payload.
    for (const body of [{ method: 'reload', payload: {}, requestId: 'a', expected: null, extra: 1 }, { method: 'reload' }]) {
      const answer = await RC(world, 'p1', 'simulator', body);
      assert.equal(answer.status, 422, JSON.stringify(body));
      assert.match(answer.headers['content-type'], /^text\/plain/);
    }
  });

  test('"reload" runs as an operation of its own, named after it', async () => {
    const before = (await invokes()).length;
    assert.deepEqual(parsed(await RC(world, 'p1', 'simulator', { method: 'reload', payload: {} })),
      { status: 200, body: { result: {} } });
    const sent = await invokes();
    assert.equal(sent.length, before + 1);
    assert.equal(JSON.stringify(JSON.parse(sent.at(-1).body).payload), '{"args":{},"method":"reload"}');
    const listed = json(await request(world, 'GET', '/api/v1/operations?projectId=p1')).operations;
    const reload = listed.filter((o) => o.kind === 'reload');
    assert.equal(reload.length, 1, JSON.stringify(listed));
    assert.equal(reload[0].state, 'succeeded');
    assert.deepEqual(reload[0].resources,
      [{ kind: 'feature', resourceId: 'compiler' }, { kind: 'feature', resourceId: 'simulator' }]);
  });

  test('a reload while a start holds the compiler answers the refused admission', async () => {
    const started = await RO(world, 'p2', 'compiler', { method: 'start', payload: { compiler: 'auto' } });
    assert.equal(started.status, 202, started.text);
    const before = (await invokes()).length;
    let answer;
    for (let waited = 0; waited < 5000; waited += 25) {
      answer = parsed(await RC(world, 'p2', 'simulator', { method: 'reload', payload: {} }));
      if (answer.status !== 404) break;
      await delay(25);
    }
    assert.equal(answer.status, 200, JSON.stringify(answer.body));
    const result = answer.body.result;
    assert.equal(result.accepted, false);
    assert.equal(result.operation, null);
    assert.ok(result.coordination.activeOperations.some((o) => o.kind === 'compile.start'));
    assert.deepEqual(result.workspaces.map((w) => w.projectId), ['p2']);
    assert.equal((await invokes()).length, before);
  });

  test('the operations route: methods and kinds it refuses, a stop and a plugin start', async () => {
    for (const [kind, body] of [['compiler', { method: 'call', payload: {} }], ['simulator', { method: 'start', payload: null }]]) {
      assert.deepEqual(parsed(await RO(world, 'p1', kind, body)),
        { status: 400, body: { error: 'unsupported_resource_method' } }, kind);
    }
    const device = await RO(world, 'p1', 'virtualDevice', { method: 'start', payload: null });
    assert.equal(device.status, 202, device.text);
    assert.equal(json(device).operation.kind, 'plugin.start');
    const started = await finished(world, json(device).operation.requestId);
    assert.equal(started.state, 'succeeded', JSON.stringify(started));
    await readRecord(world, (r) => commandsOf(r, 'plugin.start').length === 1);
    const plugins = json(await resources(world, 'p1', 'virtualDevice')).plugins;
    assert.equal(plugins.length, 1);
    assert.equal(plugins[0].plugin, 'ide-virtual-device');
    assert.equal(plugins[0].phase, 'ready');

    const stop = await RO(world, 'p1', 'compiler', { method: 'stop', payload: 'ignored', requestId: 'x' });
    assert.equal(stop.status, 202, stop.text);
    const operation = json(stop).operation;
    assert.equal(operation.kind, 'compile.stop');
    assert.deepEqual(operation.scope, ['p1']);
    await readRecord(world, (r) => commandsOf(r, 'compile.stop').length === 1);
    assert.equal(commandsOf(await readRecord(world), 'compile.stop')[0].connection, 'control');
    await finished(world, operation.requestId);
    // The stopped record keeps the cleanup's outcome.
    let record;
    for (let waited = 0; waited < 5000; waited += 25) {
      [record] = json(await resources(world, 'p1', 'compiler'));
      if (record.phase === 'stopped' && record.metadata.remoteCleanup) break;
      await delay(25);
    }
    assert.equal(record.phase, 'stopped', JSON.stringify(record));
    assert.deepEqual(record.metadata.remoteCleanup, { status: 'closed' });
    // The stopped runtime is no current runtime.
    assert.deepEqual(parsed(await RC(world, 'p1', 'simulator', { method: 'reload', payload: {} })),
      { status: 404, body: { error: 'runtime_not_found' } });
  });
});
