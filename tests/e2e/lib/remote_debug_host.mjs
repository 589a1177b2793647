// The remote-debug test host's own routes, the world a suite starts it in
// and a polling wait, shared by the remote-debug suites.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import tls from 'node:tls';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { setTimeout as delay } from 'node:timers/promises';

import { FakeMain } from '../../fakes/fake_main.mjs';
import { fakeRuntimeService, startDaemon, stopDaemon } from './daemon.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

//! `post` sends a JSON body to a route of the daemon with Main's token;
//! `call` sends it to a test route of the host and takes its 200 answer.
export function testRoutes(token) {
  function post(daemon, route, body) {
    return new Promise((resolve, reject) => {
      const text = JSON.stringify(body);
      const headers = {
        authorization: `Bearer ${token}`, host: daemon.host, 'content-type': 'application/json',
        'content-length': Buffer.byteLength(text),
      };
      const req = http.request({ host: '127.0.0.1', port: daemon.port, method: 'POST', path: route, headers }, (res) => {
        let data = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => { data += chunk; });
        res.on('end', () => resolve({ status: res.statusCode, text: data }));
      });
      req.on('error', reject);
      req.end(text);
    });
  }

  async function call(daemon, route, body) {
    const answer = await post(daemon, `/test/remote-debug/${route}`, body);
    assert.equal(answer.status, 200, answer.text);
    return JSON.parse(answer.text);
  }

  return { post, call };
}

//! The first truthy value of `check` (which may be async), polled every
//! 20 ms; a failure naming `what` after `timeoutMs`.
export async function until(check, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await delay(20);
  }
}

//! The app's side of a secure link's set-up: `phone` (a FakePhone) announces
//! the link's `transport`, answers the daemon's device probe with its hello,
//! platform and `info`, and pings; `send` writes one text on the link and
//! `messages()` reads the daemon's messages so far. Resolves with the probe
//! once the sealed pong has arrived.
export async function secureLinkHandshake({ phone, send, messages, transport, info = {} }) {
  const { hello } = phone;
  send(phone.notify('IDE.TransportReady', { ...hello, transport }));
  const probe = await until(() => messages().find((m) => m.method === 'Client.GetDeviceInfo'), 'the device probe');
  send(phone.respond(probe.id, { ...hello, platform: phone.platform, ...info }));
  send(phone.request('IDE.Ping', '1', { ...hello, ping_seq: 0 }));
  await until(() => messages().find((m) => m.id === '1' && m.nonce), 'the sealed pong');
  return probe;
}

//! Main's answers that let a debug start through: the project's compile
//! facts (mini-program `miniId`), the framework, the authorization lists, the
//! language and the cloud's pairing with `sessionId` and `secret`.
export function debugStartRules({ sessionId, secret, miniId = 'mini_1' }) {
  return {
    'compiler.context': { body: { projectInfo: { projectId: miniId, type: 'micro-app' } } },
    'framework.resolve': { body: { version: '3.41.4' } },
    'debug.authorization': { body: { cloudApi: [], legalStaticDomains: [] } },
    'debug.localization': { body: { language: null } },
    'debug.cloudRequest': {
      body: { status: 200, body: JSON.stringify({ success: true, result: { sessionId, ttlSec: 600, sessionSecret: secret } }) },
    },
  };
}

//! Compiled output of `projectId` under `dataRoot` that a package can be
//! built from (the debug build reads it where the compiler would leave it),
//! in place of any earlier one; its folder.
export function writeCompiledOutput(dataRoot, projectId) {
  const dev = path.join(dataRoot, projectId, 'dev');
  fs.rmSync(dev, { recursive: true, force: true });
  fs.mkdirSync(path.join(dev, 'miniprogram', 'pages'), { recursive: true });
  fs.writeFileSync(path.join(dev, 'miniprogram', 'app-config.json'),
    JSON.stringify({ entryPagePath: 'pages/index', routers: ['pages/index'] }));
  fs.writeFileSync(path.join(dev, 'miniprogram', 'app-service.json'), '{}');
  fs.writeFileSync(path.join(dev, 'miniprogram', 'pages', 'index.js'), 'Page({})');
  fs.mkdirSync(path.join(dev, 'functional'));
  fs.writeFileSync(path.join(dev, 'functional', 'app-config.json'), '{}');
  fs.writeFileSync(path.join(dev, 'functional', 'app-service.json'), '{}');
  return dev;
}

//! A launcher in `scratch` of the fake USB helper (tests/fakes/fake_usb_helper.mjs)
//! that carries its switches.
export function writeFakeHelper(scratch, config) {
  const file = path.join(scratch, `helper-${crypto.randomUUID()}`);
  const fake = path.join(here, '../../fakes/fake_usb_helper.mjs');
  fs.writeFileSync(file, `#!${process.execPath}\nglobalThis.fakeUsbHelperConfig = ${JSON.stringify(config)};\n` +
    `import(${JSON.stringify(pathToFileURL(fake).href)});\n`, { mode: 0o755 });
  return file;
}

//! The USB helper's ready limit a host is given whenever its runtime names a
//! helper (and `args` give none): a Node fake, or the fixture helper of a
//! sanitizer build, can take longer than the daemon's 5 s to start on a busy
//! machine, and no suite through this host checks that limit
//! (usb_helper_client does, through a host of its own).
const USB_HELPER_READY_ARGS = ['--usb-helper-ready-ms', '120000'];

//! One project `projectId` in folder `scratch/folder` (its "project.zolt.json"
//! `projectJson`) with its data under `dataRoot`, and the projects of
//! `others` ({projectId, name, folder}) alike; the test host `host` started
//! on them with the fake runtime service (`runtime` its extra settings),
//! given `interfaces` as its network interfaces when set, `args` and `env`
//! (added to this process's environment); each workspace opened, a runtime
//! of epoch 1 made for each (`identities` by project id, `identity` the
//! first's) and a fake Main connected that answers with `responder`.
//! `stop()` ends Main and the daemon.
//! Resolves once a TLS handshake on `daemon`'s port goes through. The
//! daemon makes its LAN key pair in the background at start, and a handshake
//! that arrives first waits for it within the handshake's limit of a few
//! seconds: on a loaded machine the pair can take longer than that, which
//! would fail a test's first phone link for a reason that is not its own.
async function lanTlsReady(daemon) {
  const attempt = () => new Promise((resolve) => {
    const socket = tls.connect({ host: '127.0.0.1', port: daemon.port, rejectUnauthorized: false });
    socket.once('secureConnect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
    socket.once('close', () => resolve(false));
  });
  await until(attempt, 'the LAN listener\'s TLS key pair', 120000);
}

export async function startDebugWorld(host, {
  scratch, launched, token, runtimeToken, responder, projectId, name, folder, dataRoot,
  projectJson = '{}\n', runtime, interfaces, args = [], env, others = [],
}) {
  const projects = [{ projectId, name, folder }, ...others].map((project) => {
    const root = path.join(scratch, project.folder);
    fs.mkdirSync(root);
    fs.writeFileSync(path.join(root, 'project.zolt.json'), projectJson);
    return { projectId: project.projectId, name: project.name, root };
  });
  fs.mkdirSync(dataRoot);
  const daemonArgs = [...args];
  if (runtime?.usbHelperPath && !daemonArgs.includes(USB_HELPER_READY_ARGS[0])) daemonArgs.push(...USB_HELPER_READY_ARGS);
  if (interfaces) {
    const file = path.join(scratch, 'interfaces.json');
    fs.writeFileSync(file, JSON.stringify(interfaces));
    daemonArgs.push('--interfaces', file);
  }
  const { post, call } = testRoutes(token);
  const world = { daemon: null, identity: null, identities: {}, main: null };
  world.stop = async () => {
    if (world.main) world.main.sendClose();
    if (world.daemon) await stopDaemon(world.daemon, { checkCode: false });
  };
  world.daemon = await startDaemon(host, {
    token,
    projects,
    runtimeService: fakeRuntimeService(runtimeToken, dataRoot, runtime),
  }, { launched, args: daemonArgs, env });
  for (const project of projects) {
    assert.equal((await post(world.daemon, '/api/v1/workspaces', { projectId: project.projectId })).status, 200);
    ({ ok: world.identities[project.projectId] } = await call(world.daemon, 'runtime', { projectId: project.projectId, epoch: 1 }));
  }
  world.identity = world.identities[projectId];
  if (interfaces) await lanTlsReady(world.daemon);
  world.main = await FakeMain.connect(`ws://127.0.0.1:${world.daemon.port}/api/v1/transport/http`, {
    headers: { host: world.daemon.host, authorization: `Bearer ${token}` },
    respond: responder,
  });
  return world;
}
