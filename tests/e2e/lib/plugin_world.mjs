// A siteward daemon with the fake Node runtime connected and, unless asked
// otherwise, the five plugin files beside the runtime's module, so that the
// IDE plugins can be started: projects p1 (and more when asked), p1 opened,
// and helpers for the daemon's routes, its operations and the fake's record
// and control port. Suites that start a plugin end to end share it.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { FAKE_NODE_RUNTIME, fakeRuntimeService, startDaemon, stopDaemon } from './daemon.mjs';

export const PLUGIN_FILES = [
  'plugin-child.js',
  'plugins/ide-virtual-device/dist/worker/index.js',
  'plugins/ide-virtual-device/package.json',
  'plugins/ide-miniapp-multilingual-manager/dist/worker/index.js',
  'plugins/ide-miniapp-multilingual-manager/package.json',
];

const newToken = () => crypto.randomBytes(30).toString('base64url');

// A module path whose folder holds the plugin files; the module itself loads
// the fake runtime.
function runtimeWithPlugins(dir) {
  for (const file of PLUGIN_FILES) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    fs.writeFileSync(path.join(dir, file), '{}');
  }
  const module = path.join(dir, 'runtime.mjs');
  fs.writeFileSync(module, `import ${JSON.stringify(FAKE_NODE_RUNTIME)};\n`);
  return module;
}

// One HTTP request to the daemon; `body` an object (sent as JSON) or a text
// sent as it stands; `headers` replace the defaults.
export function request(world, method, route, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const text = body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body);
    const all = { authorization: `Bearer ${world.token}`, host: world.daemon.host };
    if (text !== undefined) {
      all['content-type'] = 'application/json';
      all['content-length'] = Buffer.byteLength(text);
    }
    for (const [name, value] of Object.entries(headers)) {
      if (value === undefined) delete all[name];
      else all[name] = value;
    }
    const req = http.request({ host: '127.0.0.1', port: world.daemon.port, method, path: route, headers: all, agent: false },
      (res) => {
        let data = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => { data += chunk; });
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text: data }));
      });
    req.on('error', reject);
    if (text !== undefined) req.write(text);
    req.end();
  });
}

export const json = (answer) => JSON.parse(answer.text);

// The fake's record once `until` holds for it (`ms` at most).
export async function readRecord(world, until = () => true, ms = 5000) {
  let last;
  for (let waited = 0; waited < ms; waited += 25) {
    try {
      last = JSON.parse(fs.readFileSync(world.recordFile, 'utf8'));
      if (until(last)) return last;
    } catch {
      // not written yet
    }
    await delay(25);
  }
  assert.fail(`the fake's record never matched: ${JSON.stringify(last)?.slice(-4000)}`);
}

// The commands of `kind` the fake received.
export const commandsOf = (record, kind) =>
  record.requests.filter((r) => r.method === 'POST' && r.path.endsWith('/commands') && JSON.parse(r.body).kind === kind);

// Sends one event on an execution of the fake's project event stream.
export async function emit(world, event) {
  const record = await readRecord(world, (r) => r.controlPort !== null);
  await new Promise((resolve, reject) => {
    const text = JSON.stringify(event);
    const req = http.request({ host: '127.0.0.1', port: record.controlPort, method: 'POST', path: '/emit',
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) }, agent: false },
    (res) => { res.resume(); res.on('end', resolve); });
    req.on('error', reject);
    req.end(text);
  });
}

// The operation once it has left "running" (`ms` at most).
export async function finished(world, requestId, ms = 10_000) {
  let operation;
  for (let waited = 0; waited < ms; waited += 25) {
    const answer = await request(world, 'GET', `/api/v1/operations/${requestId}`);
    assert.equal(answer.status, 200, answer.text);
    operation = json(answer).operation;
    if (operation.state !== 'running') return operation;
    await delay(25);
  }
  assert.fail(`the operation still runs: ${JSON.stringify(operation)}`);
}

// The plugin command route of p1's plugin (virtual device unless said).
export function pluginCommand(world, body, { projectId = 'p1', plugin = 'ide-virtual-device', headers } = {}) {
  return request(world, 'POST', `/api/v1/workspaces/${projectId}/plugins/${plugin}/commands`, body, headers);
}

// A start through the command route, accepted, and its operation at its end.
export async function startPlugin(world, options = {}) {
  const answer = await pluginCommand(world, { method: 'start', payload: null }, options);
  assert.equal(answer.status, 202, answer.text);
  const submitted = json(answer);
  return { submitted, operation: await finished(world, submitted.operation.requestId) };
}

// A daemon with projects `projectIds` (p1 opened), the fake runtime
// connected, `script` and `env` for the fake; `plugins: false` leaves the
// plugin files out; `runtime: false` leaves the runtime unconnected (the
// fake child runs but never dials back); `prepareData(folder)` runs on the
// data folder before the daemon starts.
export async function startWorld(scratch, launched,
  { script = {}, env = {}, projectIds = ['p1'], plugins = true, runtime = true, prepareData = () => {} } = {}) {
  const dir = fs.mkdtempSync(path.join(scratch, 'world-'));
  const data = path.join(dir, 'data');
  fs.mkdirSync(data);
  prepareData(data);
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
  const extra = plugins ? { modulePath: runtimeWithPlugins(path.join(dir, 'runtime')) } : {};
  const daemon = await startDaemon(path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward'),
    { token, projects, runtimeService: fakeRuntimeService(runtimeToken, data, extra) },
    { env: { FAKE_NODE_CONNECT: runtime ? '1' : '0', FAKE_NODE_RECORD: recordFile, FAKE_NODE_SCRIPT: scriptFile, ...env },
      launched });
  const world = { daemon, token, runtimeToken, data, roots, recordFile };
  // The runtime is usable once the status lists its compile capability.
  for (let waited = 0; runtime; waited += 25) {
    const status = await request(world, 'GET', '/api/v1/status');
    if (json(status).capabilities.includes('runtime.compile')) break;
    assert.ok(waited < 5000, `the runtime never became ready: ${status.text}`);
    await delay(25);
  }
  const opened = await request(world, 'POST', '/api/v1/workspaces', { projectId: 'p1' });
  assert.equal(opened.status, 200, opened.text);
  world.checkoutId = json(opened).checkoutId;
  world.identity = (epoch = 1, resourceId = 'virtualDevice') => ({
    projectId: 'p1', checkoutId: world.checkoutId, resourceId, epoch, canonicalRoot: roots.p1,
  });
  return world;
}

export const stopWorld = (world) => stopDaemon(world.daemon, { checkCode: false });
