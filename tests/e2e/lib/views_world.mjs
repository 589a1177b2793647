// A siteward world for the view suites: project p1 with the fake Node
// child, p1's compiler started ready with the runtime URL
// http://127.0.0.1:9/ and the webshell answers below, the fake Main
// answering view requests on the daemon's http transport route, owner O
// registered; and the requests a window makes of it.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import WebSocket from 'ws';

import { FakeMain } from '../../fakes/fake_main.mjs';
import { fakeRuntimeService, startDaemon } from './daemon.mjs';
import { request as requestDaemon } from './http.mjs';
import { until } from './wait.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
export const newToken = () => crypto.randomBytes(30).toString('base64url');
export const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

//! `token` is the bearer sent (the world's own by default; null sends none);
//! an `authorization` among `headers` wins over it.
export function request(world, method, route, { body, raw, declared, headers = {}, token = world.token } = {}) {
  return requestDaemon(world.daemon, token, method, route, { body, raw, declared, headers });
}

// The shared wait, under the name these suites import it by.
export { until };

export const WEBSHELL = {
  getWebshellLaunchState: { result: {} },
  getRuntimeApiNames: { result: ['a', 'b'] },
  getWebshellBootstrap: { result: { boot: 1 } },
  getWebshellHostContext: { result: { localization: { lang: 'en' } } },
  getWebshellAppConfig: { result: { pages: ['p/i'] } },
};

export const SURFACE = { partition: 'persist:p1', servicePreload: 's.js', viewPreload: 'v.js', toolbarLocale: 'zh_CN', nativeKitModules: [] };

//! siteward over a fresh folder with project p1 and the fake Node child,
//! whose script answers `commands`; `env` adds to the child's settings.
//! Resolves once the runtime is available, with { daemon, token, root,
//! recordFile }. `scratch` and `launched` are the suite's (suiteScratch).
export async function startSiteward({ scratch, launched }, commands, env = {}) {
  const dir = fs.mkdtempSync(path.join(scratch, 'world-'));
  const data = path.join(dir, 'data');
  fs.mkdirSync(data);
  const root = path.join(dir, 'p1');
  fs.mkdirSync(root);
  const recordFile = path.join(dir, 'record.json');
  const scriptFile = path.join(dir, 'script.json');
  fs.writeFileSync(scriptFile, JSON.stringify({ p1: { commands } }));
  const token = newToken();
  const daemon = await startDaemon(BIN, {
    token, projects: [{ projectId: 'p1', name: 'p1', root }], runtimeService: fakeRuntimeService(newToken(), data),
  }, { env: { FAKE_NODE_CONNECT: '1', FAKE_NODE_RECORD: recordFile, FAKE_NODE_SCRIPT: scriptFile, ...env }, launched });
  const world = { daemon, token, root, recordFile, data };
  await until('the runtime is available', async () => {
    const status = await request(world, 'GET', '/api/v1/status');
    return JSON.parse(status.text).capabilities?.includes('runtime.compile');
  });
  return world;
}

//! Starts p1's compiler runtime through the operations route; resolves with
//! its checkout id once the start succeeded.
export async function startCompiler(world, requestId) {
  const started = await request(world, 'POST', '/api/v1/operations',
    { body: { kind: 'compile.start', parameters: { projectId: 'p1', requestId, compiler: 'auto' } } });
  assert.equal(started.status, 202, started.text);
  const body = JSON.parse(started.text);
  await until('p1 is ready', async () => {
    const answer = await request(world, 'GET', `/api/v1/operations/${body.operation.requestId}`);
    const operation = JSON.parse(answer.text).operation;
    if (operation.state === 'failed') assert.fail(JSON.stringify(operation));
    return operation.state === 'succeeded';
  }, 10_000);
  return body.workspaces.find((w) => w.projectId === 'p1').checkoutId;
}

//! `scratch` and `launched` are the suite's (suiteScratch); `commands` adds
//! rules to the fake child's script.
export async function startWorld(suite, { commands: extra = {} } = {}) {
  const commands = { 'compile.start': { emit: [{ type: 'started' }, { type: 'ready', payload: { url: 'http://127.0.0.1:9/' } }] } };
  for (const [method, body] of Object.entries(WEBSHELL)) commands[`runtime.invoke:${method}`] = { body };
  Object.assign(commands, extra);
  const world = await startSiteward(suite, commands, { FAKE_NODE_BRIDGE_SIDES: '1' });
  Object.assign(world, { seen: [], attachAnswer: { status: 200, body: SURFACE }, answers: {} });
  const { daemon, token } = world;
  world.main = await FakeMain.connect(`ws://127.0.0.1:${daemon.port}/api/v1/transport/http`, {
    headers: { host: daemon.host, authorization: `Bearer ${token}` },
    respond: (req) => {
      const text = Buffer.isBuffer(req.body) ? req.body.toString('utf8') : String(req.body ?? '');
      world.seen.push({ target: req.target, text });
      const sent = JSON.parse(text || '{}');
      const op = sent.op;
      // A suite's own answers by op win (given the parsed body).
      if (world.answers?.[op]) return world.answers[op](sent);
      if (op === 'desktop.attach') return world.attachAnswer;
      if (op === 'desktop.release') return { status: 200, body: { released: true } };
      if (op === 'desktop.invoke') return { status: 200, body: { touched: true } };
      return { status: 200, body: {} };
    },
  });
  world.checkout = await startCompiler(world, 'start-1');
  world.owner = `owner-token-${crypto.randomBytes(8).toString('hex')}`;
  const registered = await request(world, 'POST', '/api/v1/desktop/clients', {
    body: { clientToken: world.owner, hostInstanceId: daemon.ready.instanceId, senderId: 7, ownerId: 1, role: 'owner', generation: 1 },
  });
  assert.equal(registered.status, 200, registered.text);
  return world;
}

export const identity = (world, over = {}) => ({
  projectId: 'p1', checkoutId: world.checkout, resourceId: 'compiler', epoch: 1, canonicalRoot: fs.realpathSync(world.root), ...over,
});

export function VC(world, resource, op, args, { client = world.owner, raw } = {}) {
  const headers = client === null ? {} : { 'x-workspace-client': client };
  return request(world, 'POST', `/api/v1/projects/p1/resources/${resource}/views/commands`, { body: { op, args }, raw, headers });
}

export const opsSeen = (world) => world.seen.map((s) => JSON.parse(s.text).op);

//! The commands the daemon sent the fake child, in order.
const commandsSent = (world) => childRecord(world).requests
  .filter((r) => r.method === 'POST' && r.path.endsWith('/commands'))
  .map((r) => JSON.parse(r.body));

export function webshellCalls(world) {
  return commandsSent(world)
    .filter((c) => c.kind === 'runtime.invoke')
    .map((c) => [c.payload.method, c.payload.args]);
}

//! Emits one event of the compiler's run from the fake child.
export function emitCompilerEvent(world, type, payload) {
  const start = commandsSent(world).filter((c) => c.kind === 'compile.start').at(-1);
  return controlChild(world, '/emit',
    { projectId: 'p1', module: 'compiler', identity: start.identity, requestId: start.requestId, type, payload });
}

//! A client's event stream; `stream.data` grows as events come and
//! `stream.ended` turns true when the daemon ends it.
export function openClientStream(world, client) {
  return new Promise((resolve, reject) => {
    const headers = { authorization: `Bearer ${world.token}`, host: world.daemon.host, 'x-workspace-client': client };
    const req = http.request({ host: '127.0.0.1', port: world.daemon.port, method: 'GET', path: '/api/v1/client/events', headers });
    req.on('response', (res) => {
      const stream = { status: res.statusCode, data: '', ended: false, close: () => req.destroy() };
      res.setEncoding('utf8');
      res.on('data', (chunk) => { stream.data += chunk; });
      res.on('end', () => { stream.ended = true; });
      res.on('close', () => { stream.ended = true; });
      res.on('error', () => {});
      resolve(stream);
    });
    req.on('error', reject);
    req.end();
  });
}

//! The fake child's record as it stands.
export const childRecord = (world) => JSON.parse(fs.readFileSync(world.recordFile, 'utf8'));

//! POST to the fake child's control port; resolves to the status.
export function controlChild(world, route, body) {
  const text = JSON.stringify(body);
  const port = childRecord(world).controlPort;
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: route,
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end(text);
  });
}

//! Registers a desktop client of the world's daemon; `fields` completes
//! the registration (role, senderId, ownerId, and a guest's owner and view).
export async function registerClient(world, token, fields) {
  const answer = await request(world, 'POST', '/api/v1/desktop/clients', {
    body: { clientToken: token, hostInstanceId: world.daemon.ready.instanceId, generation: 1, ...fields },
  });
  assert.equal(answer.status, 200, answer.text);
}

//! A DevTools client on a lease's socket; resolves with `{ ws, texts,
//! closed }` (texts: what arrived so far; closed: a promise of the close
//! code) or `{ refused: { status, body } }`.
export function devtoolsSocket(url, secret) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url, { headers: { authorization: `Bearer ${secret}` } });
    const texts = [];
    ws.on('message', (data, binary) => { if (!binary) texts.push(data.toString('utf8')); });
    const closed = new Promise((done) => ws.on('close', (code) => done(code)));
    ws.on('open', () => resolve({ ws, texts, closed }));
    ws.on('error', () => {});
    ws.on('unexpected-response', (req, res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ refused: { status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') } }));
    });
  });
}
