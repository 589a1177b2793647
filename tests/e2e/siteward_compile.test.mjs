// Black-box tests of siteward's compiler start over the Node command road:
// the "compile.start" command the child receives, the outcomes of a start,
// a stream that breaks, a stop and the next epoch; and the runtime
// capabilities of the status as the child comes and goes. The child is the fake
// Node runtime (tests/fakes), switched by variables in the daemon's
// environment and a scenario file.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { FAKE_NODE_RUNTIME, fakeRuntimeService, startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { openStream } from './lib/http.mjs';
import { FakeMain, capabilityResponder } from '../fakes/fake_main.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
const { scratch, launched } = suiteScratch('siteward-compile-');
const newToken = () => crypto.randomBytes(30).toString('base64url');

const FIXED = [
  'workspace.open', 'workspace.snapshot', 'workspace.events', 'files.read', 'git.read', 'git.index',
  'files.search', 'terminal.pty', 'stop.execute', 'operation.admission', 'operation.queue',
];
const PLUGIN_FILES = [
  'plugin-child.js',
  'plugins/ide-virtual-device/dist/worker/index.js',
  'plugins/ide-virtual-device/package.json',
  'plugins/ide-miniapp-multilingual-manager/dist/worker/index.js',
  'plugins/ide-miniapp-multilingual-manager/package.json',
];

let counter = 0;
function scratchDir(name) {
  const dir = path.join(scratch, `${name}-${++counter}`);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

function request(daemon, token, method, route, body, extra = {}) {
  return new Promise((resolve, reject) => {
    const text = body === undefined ? undefined : JSON.stringify(body);
    const headers = { authorization: `Bearer ${token}`, host: daemon.host, ...extra };
    if (text !== undefined) {
      headers['content-type'] = 'application/json';
      headers['content-length'] = Buffer.byteLength(text);
    }
    const req = http.request({ host: '127.0.0.1', port: daemon.port, method, path: route, headers, agent: false }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { data += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, text: data }));
    });
    req.on('error', reject);
    if (text !== undefined) req.write(text);
    req.end();
  });
}

async function capabilities(daemon, token) {
  const answer = await request(daemon, token, 'GET', '/api/v1/status');
  assert.equal(answer.status, 200, answer.text);
  return JSON.parse(answer.text).capabilities;
}

// Polls the status until `until` holds for its capability list (60 s at
// most: a child that starts, connects and reports ready on a busy machine).
async function capabilitiesUntil(daemon, token, until) {
  let last;
  for (let waited = 0; waited < 60_000; waited += 25) {
    last = await capabilities(daemon, token);
    if (until(last)) return last;
    await delay(25);
  }
  assert.fail(`capabilities stayed ${JSON.stringify(last)}`);
}


// ---------------------------------------------------------------------------
// A compile start through the operations route against the fake child's
// command road: the command it receives, the outcomes, the stop and the next
// epoch. Each world is a daemon of its own with projects p1, p2, p3.

// The fake's record once `until` holds for it (5 s at most).
async function readRecord(file, until = () => true) {
  let last;
  for (let waited = 0; waited < 60_000; waited += 25) {
    try {
      last = JSON.parse(fs.readFileSync(file, 'utf8'));
      if (until(last)) return last;
    } catch {
      // not written yet
    }
    await delay(25);
  }
  assert.fail(`the fake's record never matched: ${JSON.stringify(last)}`);
}

function headerOf(headers, name) {
  if (Array.isArray(headers)) {
    const found = headers.find(([n]) => n.toLowerCase() === name);
    return found ? found[1] : undefined;
  }
  const key = Object.keys(headers ?? {}).find((n) => n.toLowerCase() === name);
  return key === undefined ? undefined : headers[key];
}

async function startWorld({ script = {}, env = {}, projectIds = ['p1', 'p2', 'p3'] } = {}) {
  const dir = scratchDir('world');
  const data = path.join(dir, 'data');
  fs.mkdirSync(data);
  const roots = {};
  const projects = projectIds.map((id, index) => {
    roots[id] = path.join(dir, `root${index + 1}`);
    fs.mkdirSync(roots[id]);
    return { projectId: id, name: `P${index + 1}`, root: roots[id] };
  });
  const recordFile = path.join(dir, 'record.json');
  const scriptFile = path.join(dir, 'script.json');
  fs.writeFileSync(scriptFile, JSON.stringify(script));
  const token = newToken();
  const runtimeToken = newToken();
  const daemon = await startDaemon(BIN, { token, projects, runtimeService: fakeRuntimeService(runtimeToken, data) }, {
    env: {
      FAKE_NODE_CONNECT: '1', FAKE_NODE_RECORD: recordFile, FAKE_NODE_SCRIPT: scriptFile,
      ZOLT_WORKSPACE_COMPILER_LOG_LIMIT_BYTES: undefined, ...env,
    },
    launched,
  });
  const world = { daemon, token, runtimeToken, data, roots, recordFile };
  if (env.FAKE_NODE_READY_DELAY_MS === undefined) {
    await capabilitiesUntil(daemon, token, (names) => names.includes('runtime.compile'));
  }
  return world;
}

const stopWorld = (world) => stopDaemon(world.daemon, { checkCode: false });

const startBody = (projectId, extra = {}) =>
  ({ kind: 'compile.start', parameters: { projectId, requestId: 'mine', compiler: 'auto', ...extra } });

async function submit(world, body) {
  const answer = await request(world.daemon, world.token, 'POST', '/api/v1/operations', body);
  return { status: answer.status, body: JSON.parse(answer.text) };
}

// The operation once it has left "running" (`ms` at most).
async function finished(world, requestId, ms = 10_000) {
  let operation;
  for (let waited = 0; waited < ms; waited += 25) {
    const answer = await request(world.daemon, world.token, 'GET', `/api/v1/operations/${requestId}`);
    assert.equal(answer.status, 200, answer.text);
    operation = JSON.parse(answer.text).operation;
    if (operation.state !== 'running') return operation;
    await delay(25);
  }
  assert.fail(`the operation still runs: ${JSON.stringify(operation)}; record: ${fs.existsSync(world.recordFile) ? fs.readFileSync(world.recordFile, "utf8").slice(-4000) : "none"}`);
}

// S, accepted, and its operation at its end.
async function startAndFinish(world, projectId, extra = {}, ms = 10_000) {
  const submitted = await submit(world, startBody(projectId, extra));
  assert.equal(submitted.status, 202, JSON.stringify(submitted.body));
  return { submitted, operation: await finished(world, submitted.body.operation.requestId, ms) };
}

const commandsOf = (record, kind) =>
  record.requests.filter((r) => r.method === 'POST' && r.path.endsWith('/commands') && JSON.parse(r.body).kind === kind);

// An owner client of the world's daemon, registered as a desktop window does.
let clients = 0;
async function registerOwner(world) {
  clients += 1;
  const clientToken = `compile-owner-${clients}-${crypto.randomBytes(8).toString('hex')}`;
  const body = { clientToken, hostInstanceId: world.daemon.ready.instanceId, senderId: 3000 + clients, ownerId: 1,
    role: 'owner', generation: 1 };
  const answer = await request(world.daemon, world.token, 'POST', '/api/v1/desktop/clients', body);
  assert.equal(answer.status, 200, answer.text);
  return clientToken;
}

// Waits until `holds` (5 s at most).
async function until(holds, what) {
  for (let waited = 0; waited < 5000; waited += 25) {
    if (holds()) return;
    await delay(25);
  }
  assert.fail(`never saw ${what}`);
}

const READY_URL = { url: 'http://127.0.0.1:9/' };
const startsReady = {
  commands: { 'compile.start': { emit: [{ type: 'started' }, { type: 'ready', payload: READY_URL }] } },
};

describe('the start command', () => {
  test('S → 202; the events stream, then the command byte for byte over the http connection', async () => {
    const world = await startWorld({ script: { p1: startsReady } });
    const { submitted, operation } = await startAndFinish(world, 'p1');
    assert.equal(operation.state, 'succeeded', JSON.stringify(operation));
    const checkout = submitted.body.workspaces.find((w) => w.projectId === 'p1').checkoutId;
    const record = await readRecord(world.recordFile, (r) => commandsOf(r, 'compile.start').length === 1);
    const events = record.requests.find((r) => r.path === '/internal/workspaces/p1/events');
    assert.ok(events, JSON.stringify(record.requests));
    assert.equal(events.method, 'GET');
    assert.equal(headerOf(events.headers, 'authorization'), `Bearer ${world.runtimeToken}`);
    const [command] = commandsOf(record, 'compile.start');
    assert.ok(record.requests.indexOf(events) < record.requests.indexOf(command), 'the stream is asked for first');
    assert.equal(command.connection, 'http');
    assert.equal(command.path, '/internal/workspaces/p1/modules/compiler/executions/1/commands');
    assert.equal(headerOf(command.headers, 'content-type'), 'application/json');
    assert.equal(headerOf(command.headers, 'authorization'), `Bearer ${world.runtimeToken}`);
    assert.equal(headerOf(command.headers, 'host'), world.daemon.host);
    const requestId = JSON.parse(command.body).requestId;
    assert.match(requestId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.notEqual(requestId, 'mine');
    const log = path.join(world.data, 'p1', 'compiler', 'compile.txt');
    assert.equal(command.body, JSON.stringify({
      requestId,
      kind: 'compile.start',
      identity: { projectId: 'p1', checkoutId: checkout, resourceId: 'compiler', epoch: 1, canonicalRoot: world.roots.p1 },
      payload: { appId: null, compiler: 'auto', lang: null, logLimitBytes: 67108864, logPath: log, resetLog: true },
    }));
    assert.equal(fs.statSync(path.join(world.data, 'p1', 'compiler')).mode & 0o777, 0o700);
    await stopWorld(world);
  });

  for (const [value, limit] of [['1023', 67108864], ['1024', 1024]]) {
    test(`with the log limit variable at ${value} the payload says ${limit}`, async () => {
      const world = await startWorld({ script: { p1: startsReady }, env: { ZOLT_WORKSPACE_COMPILER_LOG_LIMIT_BYTES: value } });
      await startAndFinish(world, 'p1');
      const record = await readRecord(world.recordFile, (r) => commandsOf(r, 'compile.start').length === 1);
      assert.equal(JSON.parse(commandsOf(record, 'compile.start')[0].body).payload.logLimitBytes, limit);
      await stopWorld(world);
    });
  }

  test('a project id with a blank and a slash is percent-encoded in both paths', async () => {
    const world = await startWorld({ projectIds: ['p 1/x'], script: { 'p 1/x': startsReady } });
    await startAndFinish(world, 'p 1/x');
    const record = await readRecord(world.recordFile, (r) => commandsOf(r, 'compile.start').length === 1);
    const paths = record.requests.map((r) => r.path);
    assert.ok(paths.includes('/internal/workspaces/p%201%2Fx/events'), JSON.stringify(paths));
    assert.ok(paths.includes('/internal/workspaces/p%201%2Fx/modules/compiler/executions/1/commands'), JSON.stringify(paths));
    await stopWorld(world);
  });

  test('the runtime capabilities wait for the ready call', async () => {
    const world = await startWorld({ env: { FAKE_NODE_READY_DELAY_MS: '1500' } });
    assert.deepEqual(await capabilities(world.daemon, world.token), FIXED);
    const listed = await capabilitiesUntil(world.daemon, world.token, (names) => names.includes('runtime.compile'));
    assert.deepEqual(listed, [...FIXED, 'runtime.compile']);
    await stopWorld(world);
  });
});

describe('outcomes of a start', () => {
  test('ready: succeeded with its Runtime; S again reuses it; another lang conflicts', async () => {
    const world = await startWorld({ script: { p1: startsReady } });
    const { submitted, operation } = await startAndFinish(world, 'p1');
    assert.equal(operation.state, 'succeeded', JSON.stringify(operation));
    const checkout = submitted.body.workspaces.find((w) => w.projectId === 'p1').checkoutId;
    const identity = { projectId: 'p1', checkoutId: checkout, resourceId: 'compiler', epoch: 1, canonicalRoot: world.roots.p1 };
    assert.deepEqual(operation.result,
      { identity, phase: 'ready', compileStatus: 'succeeded', metadata: READY_URL, error: null });
    const snapshot = await request(world.daemon, world.token, 'GET', '/api/v1/workspaces/p1/snapshot');
    assert.equal(JSON.parse(snapshot.text).compilerLog?.limitBytes, 67108864, snapshot.text);

    const again = await startAndFinish(world, 'p1');
    assert.equal(again.operation.state, 'succeeded');
    assert.deepEqual(again.operation.result,
      { identity, phase: 'ready', compileStatus: 'succeeded', metadata: READY_URL, error: null, executed: false });

    const english = await startAndFinish(world, 'p1', { lang: 'en' });
    assert.equal(english.operation.state, 'failed');
    assert.deepEqual(english.operation.error,
      { code: 'state_conflict', message: 'runtime configuration differs from requested start' });
    const record = await readRecord(world.recordFile);
    assert.equal(commandsOf(record, 'compile.start').length, 1, 'one command only');
    await stopWorld(world);
  });

  test('an error answer fails the start with its text; the failed runtime turns the next start into a preview', async () => {
    const world = await startWorld({ script: { p1: { commands: { 'compile.start': { status: 500, body: { error: 'boom' } } } } } });
    const { operation } = await startAndFinish(world, 'p1');
    assert.equal(operation.state, 'failed');
    assert.equal(operation.error.message, 'boom');
    const next = await submit(world, startBody('p1'));
    assert.equal(next.status, 200, JSON.stringify(next.body));
    assert.equal(next.body.accepted, false);
    assert.equal(next.body.operation, null);
    await stopWorld(world);
  });

  const streamCases = [
    ['the events answer JSON', { p2: { events: { contentType: 'application/json' } } }, 'p2', 'result_unknown', null],
    ['the events answer 404', { p2: { events: { status: 404 } } }, 'p2', 'result_unknown', null],
    ['the events never answer a head', { p3: { events: { noHead: true } } }, 'p3', 'failed', 'event_stream_timeout'],
  ];
  for (const [name, script, project, state, message] of streamCases) {
    test(`${name}: the start ends ${state} and no command is sent`, async () => {
      const world = await startWorld({ script });
      const { operation } = await startAndFinish(world, project, {}, 15_000);
      assert.equal(operation.state, state, JSON.stringify(operation));
      if (message) assert.equal(operation.error.message, message);
      const record = await readRecord(world.recordFile);
      assert.equal(commandsOf(record, 'compile.start').length, 0);
      await stopWorld(world);
    });
  }

  const answerCases = [
    ['{"result":1} with status 500', { status: 500, body: { result: 1 } }],
    ['two members', { body: { result: 1, extra: 2 } }],
    ['a body of 8,388,609 bytes', { bodyBytes: 8388609 }],
  ];
  for (const [name, answer] of answerCases) {
    test(`an answer of ${name} leaves the result unknown`, async () => {
      const world = await startWorld({ script: { p1: { commands: { 'compile.start': answer } } } });
      const { operation } = await startAndFinish(world, 'p1');
      assert.equal(operation.state, 'result_unknown', JSON.stringify(operation));
      await stopWorld(world);
    });
  }
});

describe('a stream that breaks', () => {
  test('the events body ends after ready: the runtime is unknown and the next start is a preview', async () => {
    const world = await startWorld({ script: { p1: { ...startsReady, events: { closeAfterMs: 1500 } } } });
    const { operation } = await startAndFinish(world, 'p1');
    assert.equal(operation.state, 'succeeded', JSON.stringify(operation));
    let next;
    for (let waited = 0; waited < 5000; waited += 50) {
      next = await submit(world, startBody('p1'));
      if (next.status === 200) break;
      await finished(world, next.body.operation.requestId);
      await delay(50);
    }
    assert.equal(next.status, 200, JSON.stringify(next.body));
    assert.equal(next.body.accepted, false);
    await stopWorld(world);
  });

  test("the events body ends: the owner client's workspace stream shows runtime.invalidated", async () => {
    const world = await startWorld({ script: { p1: startsReady } });
    await startAndFinish(world, 'p1');
    const owner = await registerOwner(world);
    const stream = await openStream(world.daemon, world.token, '/api/v1/workspaces/p1/events', { 'x-workspace-client': owner });
    assert.equal(stream.status, 200);
    await until(() => stream.data.includes('\n\n'), 'the opening frame');
    const opening = stream.data.length;
    assert.ok(!stream.data.includes('event: runtime.invalidated'), stream.data);
    const { controlPort } = await readRecord(world.recordFile, (r) => r.controlPort);
    const closed = await fetch(`http://127.0.0.1:${controlPort}/close-events`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ projectId: 'p1' }),
    });
    assert.equal(closed.status, 200);
    await until(() => stream.data.slice(opening).includes('event: runtime.invalidated\n'), 'runtime.invalidated');
    const frame = stream.data.slice(opening).split('\n\n').find((f) => f.startsWith('event: runtime.invalidated\n'));
    const data = JSON.parse(frame.split('\n').find((line) => line.startsWith('data: ')).slice(6));
    assert.equal(data.type, 'runtime.invalidated');
    assert.equal(data.projectId, 'p1');
    assert.equal(data.payload.projectId, 'p1');
    // The runtime is unknown now: the next start is a preview.
    const next = await submit(world, startBody('p1'));
    assert.equal(next.status, 200, JSON.stringify(next.body));
    assert.equal(next.body.accepted, false);
    stream.close();
    await stopWorld(world);
  });

  test("an envelope of p2 on p1's stream leaves the running start unknown", async () => {
    const stranger = { projectId: 'p2', checkoutId: 'c', resourceId: 'compiler', epoch: 1, canonicalRoot: '/nowhere' };
    const script = {
      p1: { commands: { 'compile.start': { emit: [{ envelope: { identity: stranger, module: 'compiler', event: null, end: false } }] } } },
    };
    const world = await startWorld({ script });
    const { operation } = await startAndFinish(world, 'p1');
    assert.equal(operation.state, 'result_unknown', JSON.stringify(operation));
    await stopWorld(world);
  });
});

describe('stop and the next epoch', () => {
  test('a stop goes over the control connection, ends at the end envelope, and the next start has epoch 2', async () => {
    const world = await startWorld({ script: { p1: startsReady } });
    await startAndFinish(world, 'p1');
    const stop = await submit(world, { kind: 'compile.stop', projectId: 'p1' });
    assert.equal(stop.status, 202, JSON.stringify(stop.body));
    const stopped = await finished(world, stop.body.operation.requestId);
    // A drain that ran out of its 5 s would fail the stop (event_stream_timeout):
    // a success means the end envelope ended it.
    assert.equal(stopped.state, 'succeeded', JSON.stringify(stopped));
    let record = await readRecord(world.recordFile, (r) => commandsOf(r, 'compile.stop').length === 1);
    const [sent] = commandsOf(record, 'compile.stop');
    assert.equal(sent.connection, 'control');
    assert.equal(sent.path, '/internal/workspaces/p1/modules/compiler/executions/1/commands');

    const { operation } = await startAndFinish(world, 'p1');
    assert.equal(operation.state, 'succeeded', JSON.stringify(operation));
    assert.equal(operation.result.identity.epoch, 2);
    record = await readRecord(world.recordFile, (r) => commandsOf(r, 'compile.start').length === 2);
    const second = commandsOf(record, 'compile.start')[1];
    assert.equal(second.path, '/internal/workspaces/p1/modules/compiler/executions/2/commands');
    assert.equal(JSON.parse(second.body).identity.epoch, 2);
    await stopWorld(world);
  });

  test('without a control connection the stop fails soon with node_control_unavailable', async () => {
    const world = await startWorld({ script: { p1: startsReady }, env: { FAKE_NODE_CONTROL_OFF: '1' } });
    await startAndFinish(world, 'p1');
    const began = Date.now();
    const stop = await submit(world, { kind: 'compile.stop', projectId: 'p1' });
    assert.equal(stop.status, 202, JSON.stringify(stop.body));
    const stopped = await finished(world, stop.body.operation.requestId, 15_000);
    assert.notEqual(stopped.state, 'succeeded');
    assert.ok([stopped.error?.code, stopped.error?.message].some((text) => String(text).includes('node_control_unavailable')),
      JSON.stringify(stopped));
    assert.ok(Date.now() - began < 15_000, 'no 300-second wait');
    const snapshot = JSON.parse((await request(world.daemon, world.token, 'GET', '/api/v1/workspaces/p1/snapshot')).text);
    assert.ok(snapshot.resources.every((r) => r.phase !== 'stopped'), JSON.stringify(snapshot.resources));
    await stopWorld(world);
  });
});

// A module beside the five plugin files that runs the fake: the daemon
// looks for them in the folder of the module path.
function runtimeWithPlugins() {
  const dir = scratchDir('plugins');
  for (const file of PLUGIN_FILES) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    fs.writeFileSync(path.join(dir, file), '{}');
  }
  const module = path.join(dir, 'runtime.mjs');
  fs.writeFileSync(module, `import ${JSON.stringify(FAKE_NODE_RUNTIME)};\n`);
  return module;
}

describe('the compiler log of a run', () => {
  // The start prepares the log (reset, "resetting"); the run's own reports
  // move it on; the page route reads what the compiler wrote to the path the
  // command named.
  const logMessage = (eventName, data) => ({ type: 'message', payload: { eventName, data } });
  const cases = [
    ['started', [], 'active'],
    ['a truncation after the start', [logMessage('compiler.log.truncated', {})], 'truncated'],
    ['a failure to open it', [logMessage('compiler.log.error', { stage: 'open' })], 'unavailable'],
    ['a failure to write it', [logMessage('compiler.log.error', { stage: 'write' })], 'incomplete'],
  ];
  for (const [name, after, status] of cases) {
    test(`${name}: the snapshot says ${status}`, async () => {
      const emit = [{ type: 'started' }, { type: 'ready', payload: READY_URL }, ...after];
      const world = await startWorld({ script: { p1: { commands: { 'compile.start': { emit } } } } });
      const { operation } = await startAndFinish(world, 'p1');
      assert.equal(operation.state, 'succeeded', JSON.stringify(operation));
      let log;
      for (let waited = 0; waited < 5000; waited += 25) {
        const snapshot = await request(world.daemon, world.token, 'GET', '/api/v1/workspaces/p1/snapshot');
        log = JSON.parse(snapshot.text).compilerLog;
        if (log?.status === status) break;
        await delay(25);
      }
      assert.equal(log?.status, status, JSON.stringify(log));
      if (status === 'active') {
        const file = path.join(world.data, 'p1', 'compiler', 'compile.txt');
        fs.writeFileSync(file, 'line 1\nline 2\n');
        const page = await request(world.daemon, world.token, 'GET', '/api/v1/workspaces/p1/compiler-log');
        assert.equal(page.status, 200, page.text);
        const body = JSON.parse(page.text);
        assert.equal(body.text, 'line 1\nline 2\n');
        assert.equal(body.nextOffset, 14);
        assert.equal(body.hasMore, false);
      }
      await stopWorld(world);
    });
  }
});

describe('runtime capabilities of the status', () => {
  const cases = [
    { name: 'without the plugin files', plugins: false, tail: ['runtime.compile'] },
    { name: 'with the five plugin files', plugins: true, tail: ['runtime.compile', 'workspace.plugins', 'runtime.plugins'] },
  ];
  for (const c of cases) {
    test(`${c.name}: listed once the child is ready, gone when it exits`, async () => {
      const TOKEN = newToken();
      const data = scratchDir('data');
      const service = fakeRuntimeService(newToken(), data);
      if (c.plugins) service.modulePath = runtimeWithPlugins();
      const recordFile = path.join(scratchDir('record'), 'record.json');
      const daemon = await startDaemon(BIN, { token: TOKEN, projects: [], runtimeService: service },
        { env: { FAKE_NODE_CONNECT: '1', FAKE_NODE_RECORD: recordFile }, launched });
      const listed = await capabilitiesUntil(daemon, TOKEN, (names) => names.includes('runtime.compile'));
      assert.deepEqual(listed, [...FIXED, ...c.tail]);
      // The child's exit takes the runtime away again; it exits once the list
      // was seen, not on a timer that a slow start could outrun.
      const { controlPort } = await readRecord(recordFile, (r) => r.controlPort);
      const exited = await fetch(`http://127.0.0.1:${controlPort}/exit`, { method: 'POST', body: '{"code":0}' });
      assert.equal(exited.status, 200);
      const after = await capabilitiesUntil(daemon, TOKEN, (names) => !names.includes('runtime.compile'));
      assert.deepEqual(after, FIXED);
      await stopDaemon(daemon, { checkCode: false });
    });
  }
});

// ---------------------------------------------------------------------------
// Restart-class settings commands while a compiler runs: the write is checked
// against the runtime, and a ready compiler is stopped and started again with
// its recorded start request.

const watchMode = (world) =>
  JSON.parse(fs.readFileSync(path.join(world.roots.p1, 'project.zolt.json'), 'utf8')).compilerOptions?.watchMode;

async function settingsCommand(world, method, args, headers = {}) {
  const answer = await request(world.daemon, world.token, 'POST', '/api/v1/workspaces/p1/settings', { method, args }, headers);
  return { status: answer.status, text: answer.text };
}

describe('restart-class settings commands with a running compiler', () => {
  test('ready: the compiler is stopped, then started again with the recorded request', async () => {
    const world = await startWorld({ script: { p1: startsReady } });
    fs.writeFileSync(path.join(world.roots.p1, 'project.zolt.json'), '{}');
    await startAndFinish(world, 'p1', { lang: 'en' });
    const got = await settingsCommand(world, 'updateWatchMode', ['production']);
    assert.equal(got.status, 200, got.text);
    assert.equal(watchMode(world), 'production');
    const record = await readRecord(world.recordFile, (r) => commandsOf(r, 'compile.start').length === 2);
    const [first, second] = commandsOf(record, 'compile.start');
    const [stop] = commandsOf(record, 'compile.stop');
    assert.ok(stop, 'a stop was sent');
    const order = (r) => record.requests.indexOf(r);
    assert.ok(order(first) < order(stop) && order(stop) < order(second), 'start, stop, start again');
    const firstBody = JSON.parse(first.body);
    const secondBody = JSON.parse(second.body);
    assert.deepEqual(secondBody.payload, firstBody.payload);
    assert.equal(secondBody.identity.epoch, 2);
    assert.notEqual(secondBody.requestId, firstBody.requestId);
    await stopWorld(world);
  });

  test('a stop that does not end within 10 s: 409 stop_timeout, the new value written', async () => {
    const script = { p1: { ...startsReady, commands: { ...startsReady.commands, 'compile.stop': { noAnswer: true } } } };
    const world = await startWorld({ script });
    fs.writeFileSync(path.join(world.roots.p1, 'project.zolt.json'), '{}');
    await startAndFinish(world, 'p1');
    const got = await settingsCommand(world, 'updateWatchMode', ['production']);
    assert.equal(got.status, 409, got.text);
    assert.deepEqual(JSON.parse(got.text), { error: 'settings_saved_restart_failed: stop_timeout' });
    assert.equal(watchMode(world), 'production');
    const record = await readRecord(world.recordFile);
    assert.equal(commandsOf(record, 'compile.start').length, 1, 'no second start');
    await stopWorld(world);
  });

  test('a compile start still running: the command is not admitted and nothing is written', async () => {
    // Started, never ready: the start operation stays active.
    const script = { p1: { commands: { 'compile.start': { emit: [{ type: 'started' }] } } } };
    const world = await startWorld({ script });
    fs.writeFileSync(path.join(world.roots.p1, 'project.zolt.json'), '{}');
    const submitted = await submit(world, startBody('p1'));
    assert.equal(submitted.status, 202, JSON.stringify(submitted.body));
    await readRecord(world.recordFile, (r) => commandsOf(r, 'compile.start').length === 1);
    const got = await settingsCommand(world, 'updateWatchMode', ['production']);
    assert.equal(got.status, 200, got.text);
    const body = JSON.parse(got.text);
    assert.equal(body.accepted, false, got.text);
    assert.equal(body.operation, null);
    assert.ok(body.coordination, got.text);
    assert.ok(Array.isArray(body.workspaces), got.text);
    assert.equal(watchMode(world), undefined);
    assert.equal(fs.readFileSync(path.join(world.roots.p1, 'project.zolt.json'), 'utf8'), '{}');
    await stopWorld(world);
  });

  test('a window\'s command while the start runs: refused once with its takeover, then accepted on its retry', async () => {
    // Started, never ready: the start operation stays active until it is cancelled.
    const script = { p1: { commands: { 'compile.start': { emit: [{ type: 'started' }] } } } };
    const world = await startWorld({ script });
    fs.writeFileSync(path.join(world.roots.p1, 'project.zolt.json'), '{}');
    const owner = await registerOwner(world);
    const submitted = await submit(world, startBody('p1'));
    assert.equal(submitted.status, 202, JSON.stringify(submitted.body));
    await readRecord(world.recordFile, (r) => commandsOf(r, 'compile.start').length === 1);

    const first = await settingsCommand(world, 'updateWatchMode', ['production'], { 'x-workspace-client': owner });
    assert.equal(first.status, 200, first.text);
    const refused = JSON.parse(first.text);
    assert.equal(refused.accepted, false, first.text);
    assert.deepEqual(refused.coordination.takeovers.map((t) => t.ownedByCaller), [true], first.text);
    assert.equal(watchMode(world), undefined);
    // The takeover cancels the automated start, which stops its compiler.
    const ended = await finished(world, submitted.body.operation.requestId);
    assert.equal(ended.cancellationRequested, true, JSON.stringify(ended));
    // Held for the window: nobody else's command gets the compiler meanwhile.
    const other = await settingsCommand(world, 'updateWatchMode', ['development']);
    assert.equal(JSON.parse(other.text).accepted, false, other.text);
    assert.equal(watchMode(world), undefined);

    const retry = await settingsCommand(world, 'updateWatchMode', ['production'], { 'x-workspace-client': owner });
    assert.equal(retry.status, 200, retry.text);
    assert.equal(JSON.parse(retry.text).accepted, undefined, retry.text);
    assert.equal(watchMode(world), 'production');
    await stopWorld(world);
  });
});

// ---------------------------------------------------------------------------
// The launch page a ready compiler knows, when neither Main nor the project's
// app.json names one: its development server's app configuration (devMode
// "vekpack"), fetched only from plain http on loopback, or the data folder's
// copy of it.

// A development server of the test on `host`; `mode.now` picks its answer.
async function devServer(host, mode) {
  const hits = [];
  const server = http.createServer((req, res) => {
    hits.push(req.url);
    const json = (status, value) => { res.writeHead(status, { 'content-type': 'application/json' }); res.end(JSON.stringify(value)); };
    switch (mode.now) {
      case 'page': return json(200, { light: { entryPagePath: ' pages/home/index ' } });
      case 'redirect': res.writeHead(302, { location: '/@@virtual/app-config.json' }); return res.end();
      case 'error': return json(500, { light: { entryPagePath: 'pages/home/index' } });
      case 'large': return json(200, { light: { entryPagePath: 'pages/home/index' }, pad: 'x'.repeat(5 * 1024 * 1024) });
      default: res.writeHead(200, { 'content-type': 'text/plain' }); return res.end('not json');
    }
  });
  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(0, host, resolve); });
  return { hits, port: server.address().port, close: () => new Promise((resolve) => server.close(resolve)) };
}

describe('the launch page from the compiler runtime', () => {
  test('the development server of a ready compiler, and the data folder\'s copy', async () => {
    const mode = { now: 'page' };
    const local = await devServer('127.0.0.1', mode);
    const other = await devServer('127.0.0.2', mode);
    const ready = (url) => ({ commands: { 'compile.start': { emit: [{ type: 'started' }, { type: 'ready', payload: { url } }] } } });
    const urls = {
      p1: `http://127.0.0.1:${local.port}/app/index.html`,
      p2: `http://someone@127.0.0.1:${local.port}/`,
      p3: `https://127.0.0.1:${local.port}/`,
      p4: `http://127.0.0.2:${other.port}/`,
      p5: `http://127.0.0.1:${local.port}/`,
    };
    const projectIds = Object.keys(urls);
    const world = await startWorld({ projectIds, script: Object.fromEntries(projectIds.map((id) => [id, ready(urls[id])])) });
    for (const id of projectIds) {
      const config = id === 'p5' ? {} : { devMode: 'vekpack' };
      fs.writeFileSync(path.join(world.roots[id], 'project.zolt.json'), JSON.stringify(config));
    }
    const respond = capabilityResponder({ 'settings.launchPage': { body: {} } });
    await FakeMain.connect(`ws://127.0.0.1:${world.daemon.port}/api/v1/transport/http`, {
      headers: { host: world.daemon.host, authorization: `Bearer ${world.token}` }, respond,
    });
    const launchPage = async (id) => {
      const got = await request(world.daemon, world.token, 'GET', `/api/v1/workspaces/${id}/settings?section=launch`);
      assert.equal(got.status, 200, got.text);
      return JSON.parse(got.text).launchPage;
    };
    try {
      for (const id of projectIds) await startAndFinish(world, id);

      // The URL joined with the relative reference, the page trimmed.
      assert.equal(await launchPage('p1'), 'pages/home/index');
      assert.deepEqual(local.hits, ['/app/@@virtual/app-config.json']);
      for (const answer of ['redirect', 'error', 'large', 'text']) {
        mode.now = answer;
        assert.equal(await launchPage('p1'), null, answer);
      }
      assert.equal(local.hits.length, 5, 'the redirect was not followed');

      // A user name, https, or a host that is not loopback's own name: never fetched.
      mode.now = 'page';
      for (const id of ['p2', 'p3', 'p4']) assert.equal(await launchPage(id), null, id);
      assert.equal(local.hits.length, 5);
      assert.deepEqual(other.hits, []);

      // Without "vekpack": the data folder's copy, first page; none without it.
      assert.equal(await launchPage('p5'), null);
      const copy = path.join(world.data, 'p5', 'dev', 'miniprogram', 'app-config.json');
      fs.mkdirSync(path.dirname(copy), { recursive: true });
      fs.writeFileSync(copy, JSON.stringify({ pages: ['/pages/first/index?x=1', 'pages/second/index'] }));
      assert.equal(await launchPage('p5'), 'pages/first/index');
      assert.equal(local.hits.length, 5);
    } finally {
      await stopWorld(world);
      await local.close();
      await other.close();
    }
  });
});
