// The toolbar window's commands end to end: "toolbar.invoke" view commands
// of a toolbar view reach the runtime (the fake Node child's scripted
// "runtime.invoke:<method>" answers), Main's project tool (the fake Main)
// and the remote-debug control; refused arguments leave the daemon
// without a call; the view is checked before and after each call.
//
// One siteward per suite with project p1 and the fake child; p1's compiler
// runtime is started ready; owner O has toolbar view T on it.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';

import { stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { VC, identity, opsSeen, request, startWorld, until, webshellCalls } from './lib/views_world.mjs';

const suite = suiteScratch('siteward-toolbar-');

// What the child answers per runtime method.
const RUNTIME = {
  getSimulatorSettings: { body: { result: { zoom: '100' } } },
  updateSimulatorSettings: { body: { result: { applied: true } } },
  'project.setCompilationMode': { body: { result: {} } },
  'simulator.loadUrl': { body: { error: 'reload_failed' } },
  loadUrl: { body: { result: 1 } },
  deleteCustomSimulatorSize: { body: { error: 'runtime_busy' } },
  reload: { body: { result: { reloaded: true } } },
  // Answered late: the view is checked again once the answer is in.
  setCustomSimulatorSize: { body: { result: null }, delayMs: 1500 },
};

describe('siteward toolbar', () => {
  let world;
  let view;
  let IDJ;
  // TB(m, a): the window's toolbar call through its view.
  const TB = (method, args, options) => VC(world, 'compiler', 'toolbar.invoke', [view, 'toolbar.invoke', [method, args]], options);
  const answered = (answer) => ({ status: answer.status, body: JSON.parse(answer.text) });
  const toolProjectCalls = () => world.seen.map((s) => JSON.parse(s.text)).filter((b) => b.op === 'tool.project');

  before(async () => {
    const commands = {};
    for (const [method, rule] of Object.entries(RUNTIME)) commands[`runtime.invoke:${method}`] = rule;
    world = await startWorld(suite, { commands });
    const id = identity(world);
    const attached = await VC(world, 'compiler', 'toolbar.context', [{ identity: id }]);
    assert.equal(attached.status, 200, attached.text);
    view = JSON.parse(attached.text).viewId;
    IDJ = { projectId: id.projectId, checkoutId: id.checkoutId, canonicalRoot: id.canonicalRoot, resourceId: 'compiler', epoch: 1 };
  });
  after(async () => {
    if (world) await stopDaemon(world.daemon, { checkCode: false });
  });

  test('a Main method goes out as "tool.project" with the identity first and answers Main\'s value', async () => {
    world.seen.length = 0;
    world.answers['tool.project'] = () => ({ status: 200, body: { page: 'pages/a', params: 'x=1' } });
    try {
      const answer = await TB('project.getCompilationMode', []);
      assert.equal(answer.status, 200, answer.text);
      assert.equal(answer.text, '{"page":"pages/a","params":"x=1"}');
      assert.equal(world.seen.length, 1);
      assert.equal(world.seen[0].target, '/view/commands');
      assert.equal(world.seen[0].text,
        JSON.stringify({ args: [IDJ, 'getCompilationMode', []], clientToken: world.owner, op: 'tool.project' }));
    } finally {
      delete world.answers['tool.project'];
    }
  });

  test('runtime replies become answers; the simulator methods go out under their short names', async () => {
    const cases = [
      ['simulator.getSimulatorSettings', [], 200, { zoom: '100' }, ['getSimulatorSettings', []]],
      ['simulator.loadUrl', [false], 200, 1, ['loadUrl', [false]]],
      ['simulator.reload', [], 200, { reloaded: true }, ['reload', []]],
      ['simulator.setCustomSimulatorSize', [{ name: 'a', screenWidth: 100, screenHeight: 200, safeHeight: 0 }], 200, null,
        ['setCustomSimulatorSize', [{ name: 'a', screenWidth: 100, screenHeight: 200, safeHeight: 0 }]]],
      ['simulator.deleteCustomSimulatorSize', ['a'], 409, { error: 'runtime_busy' }, ['deleteCustomSimulatorSize', ['a']]],
    ];
    for (const [method, args, status, body, sent] of cases) {
      const before = webshellCalls(world).length;
      const answer = await TB(method, args);
      assert.deepEqual(answered(answer), { status, body }, method);
      assert.deepEqual(webshellCalls(world).slice(before), [sent], method);
    }
  });

  test('refused arguments and unknown methods send nothing anywhere', async () => {
    const cases = [
      ['project.getCompilationMode', [1], 400, 'invalid_toolbar_arguments'],
      ['simulator.loadUrl', ['true'], 400, 'invalid_toolbar_arguments'],
      ['project.setCompilationMode', [{ page: 'p', x: 1 }], 400, 'invalid_compilation_mode'],
      ['simulator.updateSimulatorSettings', [{ lowPhoneMode: null }], 400, 'invalid_simulator_settings'],
      ['simulator.setCustomSimulatorSize', [{ name: '  ', screenWidth: 100, screenHeight: 100, safeHeight: 0 }], 400, 'invalid_simulator_size'],
      ['debug.start', ['usb', 'ios'], 400, 'invalid_debug_selection'],
      ['debug.pairings.list', [], 400, 'unsupported_workspace_toolbar_method'],
      ['nope', [], 400, 'unsupported_workspace_toolbar_method'],
      ['release.getVersions', [1], 400, 'invalid_toolbar_arguments'],
    ];
    world.seen.length = 0;
    const before = webshellCalls(world).length;
    for (const [method, args, status, error] of cases) {
      assert.deepEqual(answered(await TB(method, args)), { status, body: { error } }, method);
    }
    assert.equal(webshellCalls(world).length, before);
    assert.deepEqual(world.seen, []);
  });

  test('a mode change: runtime, Main, the simulator reload (its failure ignored), then the debug status', async () => {
    world.seen.length = 0;
    const before = webshellCalls(world).length;
    const answer = await TB('project.setCompilationMode', [{ page: null }]);
    assert.deepEqual(answered(answer), { status: 200, body: null });
    const mode = { page: '', params: '' };
    // "debug.getUsbStatus" went to the remote-debug control, not the child.
    assert.deepEqual(webshellCalls(world).slice(before), [['project.setCompilationMode', [mode]], ['simulator.loadUrl', [true]]]);
    assert.deepEqual(toolProjectCalls().map((b) => b.args), [[IDJ, 'setCompilationMode', [mode]]]);
  });

  test('new simulator settings reach the runtime, their debug environment then Main; Main\'s refusal is the answer', async () => {
    world.seen.length = 0;
    const before = webshellCalls(world).length;
    const settings = { zoom: '100', debugEnv: 'pre' };
    assert.deepEqual(answered(await TB('simulator.updateSimulatorSettings', [settings])), { status: 200, body: { applied: true } });
    assert.deepEqual(webshellCalls(world).slice(before), [['updateSimulatorSettings', [settings]]]);
    assert.deepEqual(toolProjectCalls().map((b) => b.args), [[IDJ, 'setDebugEnvironment', ['pre']]]);
    world.answers['tool.project'] = () => ({ status: 400, body: { error: 'ENV_REFUSED' } });
    try {
      assert.deepEqual(answered(await TB('simulator.updateSimulatorSettings', [settings])), { status: 400, body: { error: 'ENV_REFUSED' } });
    } finally {
      delete world.answers['tool.project'];
    }
  });

  test('debug controls reach the remote-debug control, never the child', async () => {
    const before = webshellCalls(world).length;
    const pairings = await TB('debug.listDebugPairings', []);
    assert.deepEqual(answered(pairings), { status: 200, body: [] });
    // Without a session: the control's stage text, and its answer to a close.
    assert.deepEqual(answered(await TB('debug.getStatus', [])), { status: 200, body: 'Closed' });
    assert.deepEqual(answered(await TB('debug.close', [])), { status: 200, body: { closed: true, status: 'Closed' } });
    assert.deepEqual(webshellCalls(world).slice(before), []);
  });

  test('an automation caller\'s toolbar call runs without owner: the call is still answered', async () => {
    const answer = await request(world, 'POST', '/api/v1/projects/p1/resources/compiler/views/commands', {
      body: { op: 'toolbar.invoke', args: [view, 'toolbar.invoke', ['simulator.getSimulatorSettings', []]] },
      headers: { 'x-workspace-client': world.owner, 'x-workspace-automation': 'true' },
    });
    assert.deepEqual(answered(answer), { status: 200, body: { zoom: '100' } });
  });

  test('the view is checked first, and again after a call: a hold during a late answer drops it', async () => {
    world.seen.length = 0;
    const gate = crypto.randomUUID();
    const hold = (acquire) => request(world, 'POST', '/api/v1/desktop/projects/mutation', { body: { projectId: 'p1', gateId: gate, acquire } });
    assert.equal((await hold(true)).text, '{"ok":true}');
    try {
      assert.deepEqual(answered(await TB('nope', [])), { status: 409, body: { error: 'project_mutating' } });
    } finally {
      assert.equal((await hold(false)).text, '{"ok":true}');
    }
    // A size answers after 1.5 s; the hold is taken once the child has it.
    const size = { name: 'late', screenWidth: 100, screenHeight: 100, safeHeight: 0 };
    const before = webshellCalls(world).length;
    const late = TB('simulator.setCustomSimulatorSize', [size]);
    await until('the child has the call', () => webshellCalls(world).length > before, 5_000);
    assert.equal((await hold(true)).text, '{"ok":true}');
    try {
      assert.deepEqual(answered(await late), { status: 409, body: { error: 'project_mutating' } });
    } finally {
      assert.equal((await hold(false)).text, '{"ok":true}');
    }
    assert.deepEqual(webshellCalls(world).slice(before), [['setCustomSimulatorSize', [size]]]);
    assert.ok(!opsSeen(world).includes('tool.project'));
  });
});
