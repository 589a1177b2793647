// Black-box tests of siteward's runtime capabilities in the status route as
// the Node runtime child comes and goes. The child is the fake Node runtime
// (tests/fakes), switched by variables in the daemon's environment.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { FAKE_NODE_RUNTIME, fakeRuntimeService, startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';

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

function request(daemon, token, method, route, body) {
  return new Promise((resolve, reject) => {
    const text = body === undefined ? undefined : JSON.stringify(body);
    const headers = { authorization: `Bearer ${token}`, host: daemon.host };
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

// Polls the status until `until` holds for its capability list (5 s at most).
async function capabilitiesUntil(daemon, token, until) {
  let last;
  for (let waited = 0; waited < 5000; waited += 25) {
    last = await capabilities(daemon, token);
    if (until(last)) return last;
    await delay(25);
  }
  assert.fail(`capabilities stayed ${JSON.stringify(last)}`);
}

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
      const daemon = await startDaemon(BIN, { token: TOKEN, projects: [], runtimeService: service },
        { env: { FAKE_NODE_CONNECT: '1', FAKE_NODE_EXIT_AFTER_MS: '2500' }, launched });
      const listed = await capabilitiesUntil(daemon, TOKEN, (names) => names.includes('runtime.compile'));
      assert.deepEqual(listed, [...FIXED, ...c.tail]);
      // The child's exit takes the runtime away again.
      const after = await capabilitiesUntil(daemon, TOKEN, (names) => !names.includes('runtime.compile'));
      assert.deepEqual(after, FIXED);
      await stopDaemon(daemon, { checkCode: false });
    });
  }
});
