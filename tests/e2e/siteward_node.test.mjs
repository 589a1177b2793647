// Black-box tests of the workspace daemon's Node.js runtime child: the
// bootstrap line and environment the child gets, bad runtime paths, the stop
// at the end of the daemon's input (exit code, ignored end of input with a
// grandchild in the child's group), the child dying early (runtime token
// retired, the daemon still serving), and the orderly shutdown ending Main's
// connections. The child is the fake Node runtime (tests/fakes), switched by
// variables in the daemon's environment.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { FakeMain } from '../fakes/fake_main.mjs';
import { fakeRuntimeService, launchDaemon, startDaemon, suiteScratch } from './lib/daemon.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
const { scratch, launched } = suiteScratch('siteward-node-');
const newToken = () => crypto.randomBytes(30).toString('base64url');
const READY = /^\{"endpoint":"http:\/\/127\.0\.0\.1:([0-9]+)"/;
const TOKEN_VARIABLES = [
  'CREWLINK_HOST_TOKEN',
  'CREWLINK_TOKEN',
  'AGENT_HOST_TOKEN',
  'AGENT_HOST_PROOF_KEY',
  'WORKSPACE_HOST_TOKEN',
  'WORKSPACE_SERVICE_TOKEN',
  'SITEWARD_HOST_TOKEN',
  'NODE_OPTIONS',
];
const BOOTSTRAP_KEYS = [
  'appPath',
  'capabilitySource',
  'defaultFrameworkVersion',
  'endpoint',
  'frameworkCacheRoot',
  'httpTransport',
  'instanceId',
  'nativeModulePath',
  'token',
  'workspaceDataRoot',
];

let counter = 0;
function scratchDir(name) {
  const dir = path.join(scratch, `${name}-${++counter}`);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// The daemon, with the fake's switches (and anything else) in its environment.
// The test's own ELECTRON_RUN_AS_NODE is removed so the check below means something.
function launch(env) {
  const proc = launchDaemon(BIN, { env: { ELECTRON_RUN_AS_NODE: undefined, ...env }, launched });
  return proc;
}

async function start(config, env) {
  const proc = await startDaemon(BIN, config, { env: { ELECTRON_RUN_AS_NODE: undefined, ...env }, launched });
  assert.match(proc.line + '\n', READY);
  return proc;
}

const errorLines = (stderr) => stderr.split('\n').filter((line) => line.startsWith('Error: '));
const errorCodeOf = (stderr) => errorLines(stderr).map((line) => line.slice('Error: '.length).split(' ')[0]);

// The fake's record once it holds its bootstrap line (and `until`, if given).
async function readRecord(file, until = () => true) {
  for (let i = 0; i < 400; i++) {
    try {
      const record = JSON.parse(fs.readFileSync(file, 'utf8'));
      if (record.line !== null && until(record)) return record;
    } catch {
      // not written yet
    }
    await delay(25);
  }
  assert.fail(`no record in ${file}`);
}

// A process is gone when it no longer exists or is only a zombie waiting
// for whoever inherited it.
function isGone(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

async function waitGone(pid, ms = 5000) {
  for (let waited = 0; waited < ms; waited += 25) {
    if (isGone(pid)) return true;
    await delay(25);
  }
  return isGone(pid);
}

function get(port, target, token) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1',
      port,
      path: target,
      agent: false,
      setHost: false,
      headers: { host: `127.0.0.1:${port}`, authorization: `Bearer ${token}` },
    });
    req.on('response', (res) => {
      let body = '';
      res.on('data', (c) => (body += c));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

describe('bootstrap line and environment of the runtime child', () => {
  const TOK = newToken();
  // Every variable named as a token, and NODE_OPTIONS, set in the daemon's own environment.
  const secrets = Object.fromEntries(TOKEN_VARIABLES.map((name) => [name, name === 'NODE_OPTIONS' ? '--no-deprecation' : TOK]));

  const cases = [
    {
      name: 'runAsNode true, every optional member given, a data root through a symbolic link',
      extra: (dir) => ({
        runAsNode: true,
        frameworkCacheRoot: path.join(dir, 'cache'),
        defaultFrameworkVersion: '3.2.1',
        capabilitySource: { kind: 'http', url: 'http://127.0.0.1:9/capabilities', token: 'cap-token' },
        nativeModulePath: path.join(dir, 'native.node'),
        appPath: path.join(dir, 'app'),
        usbHelperPath: path.join(dir, 'cablekeep'),
      }),
      electron: '1',
    },
    { name: 'runAsNode false, no optional member', extra: () => ({}), electron: undefined },
    { name: 'capability source of kind main', extra: () => ({ runAsNode: false, capabilitySource: { kind: 'main' } }), electron: undefined },
  ];

  for (const c of cases) {
    test(c.name, async () => {
      const dir = scratchDir('bootstrap');
      const data = path.join(dir, 'data');
      fs.mkdirSync(data);
      // The line carries the text as given, not the resolved folder.
      const dataText = path.join(dir, 'data-link');
      fs.symlinkSync(data, dataText);
      const RTOK = newToken();
      const recordFile = path.join(dir, 'record.json');
      const extra = c.extra(dir);
      // The USB helper starts only when a USB command needs it: never here.
      const helperMarker = path.join(dir, 'helper-started');
      if (extra.usbHelperPath) fs.writeFileSync(extra.usbHelperPath, `#!/bin/sh\ntouch '${helperMarker}'\nexec sleep 300\n`, { mode: 0o755 });
      const proc = await start(
        { token: TOK, runtimeService: fakeRuntimeService(RTOK, dataText, extra) },
        { ...secrets, FAKE_NODE_RECORD: recordFile },
      );
      const record = await readRecord(recordFile);

      // Exactly one line, ending in one line feed, nothing after it.
      assert.ok(record.line.endsWith('}\n'), record.line);
      assert.equal(record.line.indexOf('\n'), record.line.length - 1);
      const bootstrap = JSON.parse(record.line);
      assert.deepEqual(Object.keys(bootstrap), BOOTSTRAP_KEYS);
      assert.equal(bootstrap.httpTransport, true);
      assert.equal(bootstrap.token, RTOK);
      assert.ok(!record.line.includes(TOK), 'the bootstrap token must not reach the child');
      assert.equal(bootstrap.endpoint, proc.ready.endpoint);
      assert.equal(bootstrap.instanceId, proc.ready.instanceId);
      assert.equal(bootstrap.workspaceDataRoot, dataText);
      assert.equal(bootstrap.appPath, extra.appPath ?? null);
      assert.equal(bootstrap.frameworkCacheRoot, extra.frameworkCacheRoot ?? null);
      assert.equal(bootstrap.defaultFrameworkVersion, extra.defaultFrameworkVersion ?? null);
      assert.equal(bootstrap.nativeModulePath, extra.nativeModulePath ?? null);
      assert.deepEqual(bootstrap.capabilitySource, extra.capabilitySource ?? null);
      if (bootstrap.capabilitySource) {
        const expectedOrder = bootstrap.capabilitySource.kind === 'http' ? ['kind', 'token', 'url'] : ['kind'];
        assert.deepEqual(Object.keys(bootstrap.capabilitySource), expectedOrder);
      }
      assert.ok(!('usbHelperPath' in bootstrap) && !('runAsNode' in bootstrap));

      for (const name of TOKEN_VARIABLES) assert.equal(record.env[name], undefined, `${name} reached the child`);
      assert.equal(record.env.ELECTRON_RUN_AS_NODE, c.electron);
      assert.equal(record.pgid, record.pid, 'the child leads a process group of its own');

      // It exits 0 at the end of its input: a clean shutdown.
      proc.child.stdin.end();
      const { code } = await proc.exited;
      assert.equal(code, 0, proc.stderr);
      assert.ok(!fs.existsSync(helperMarker), 'the USB helper was started without a USB command');
      const last = await readRecord(recordFile, (r) => r.eof);
      assert.equal(last.afterLine, '');
      assert.ok(await waitGone(record.pid));
    });
  }

  test('the child connects back on its node transport route with the runtime token', async () => {
    const dir = scratchDir('connect');
    const RTOK = newToken();
    const recordFile = path.join(dir, 'record.json');
    const proc = await start(
      { token: TOK, runtimeService: fakeRuntimeService(RTOK, dir) },
      { FAKE_NODE_RECORD: recordFile, FAKE_NODE_CONNECT: '1' },
    );
    const record = await readRecord(recordFile, (r) => r.ready !== null || typeof r.connected === 'string');
    assert.equal(record.connected, true, String(record.connected));
    // Past the guard with the runtime's role (the route itself is not built yet).
    assert.ok(![401, 403].includes(record.ready.status), JSON.stringify(record.ready));
    proc.child.stdin.end();
    assert.equal((await proc.exited).code, 0, proc.stderr);
  });
});

describe('bad runtime paths', () => {
  const TOK = newToken();
  const cases = [
    ['a relative executable', (dir) => ({ executable: 'node', modulePath: path.join(dir, 'm.js') }), 'invalid_node_path', null],
    ['a relative module path', (dir) => ({ executable: process.execPath, modulePath: 'm.js' }), 'invalid_node_path', null],
    ['an empty executable', (dir) => ({ executable: '', modulePath: path.join(dir, 'm.js') }), 'invalid_node_path', null],
    ['an absolute executable that does not exist', (dir) => ({ executable: path.join(dir, 'no-such-node'), modulePath: path.join(dir, 'm.js') }), 'spawn_failed', /No such file or directory/],
    ['an executable that is not executable', (dir) => {
      const file = path.join(dir, 'plain-file');
      fs.writeFileSync(file, 'x');
      return { executable: file, modulePath: path.join(dir, 'm.js') };
    }, 'spawn_failed', /Permission denied/],
  ];
  for (const [name, paths, code, message] of cases) {
    test(`${name} → exit 1 with ${code}, no ready line`, async () => {
      const dir = scratchDir('paths');
      const proc = launch({});
      proc.child.stdin.write(JSON.stringify({ token: TOK, runtimeService: { token: newToken(), workspaceDataRoot: dir, ...paths(dir) } }) + '\n');
      // The daemon exits on its own: the listener it had started was shut down.
      const { code: exitCode } = await proc.exited;
      assert.equal(exitCode, 1, proc.stderr);
      assert.equal(proc.stdout, '');
      assert.deepEqual(errorCodeOf(proc.stderr), [code], proc.stderr);
      if (message) assert.match(errorLines(proc.stderr)[0], message);
    });
  }
});

describe('stop at the end of the daemon input', () => {
  const TOK = newToken();

  test('the child exits 3 → exit 1 with node_cleanup_unconfirmed', async () => {
    const dir = scratchDir('exit3');
    const recordFile = path.join(dir, 'record.json');
    const proc = await start({ token: TOK, runtimeService: fakeRuntimeService(newToken(), dir) }, { FAKE_NODE_RECORD: recordFile, FAKE_NODE_EOF_EXIT: '3' });
    const record = await readRecord(recordFile);
    proc.child.stdin.end();
    assert.equal((await proc.exited).code, 1);
    assert.deepEqual(errorCodeOf(proc.stderr), ['node_cleanup_unconfirmed'], proc.stderr);
    assert.ok(await waitGone(record.pid));
  });

  test('the child ignores the end of its input → its group is killed after the grace, exit 1 with node_cleanup_timeout', async () => {
    const dir = scratchDir('ignore');
    const recordFile = path.join(dir, 'record.json');
    const proc = await start(
      { token: TOK, runtimeService: fakeRuntimeService(newToken(), dir) },
      { FAKE_NODE_RECORD: recordFile, FAKE_NODE_IGNORE_EOF: '1', FAKE_NODE_GRANDCHILD: '1' },
    );
    const record = await readRecord(recordFile, (r) => r.grandchildPid !== null);
    assert.ok(!isGone(record.grandchildPid));
    const closedAt = Date.now();
    proc.child.stdin.end();
    await readRecord(recordFile, (r) => r.eof);
    // Still there well inside the grace period.
    await delay(1000);
    assert.ok(!isGone(record.pid), 'the child was killed before its grace period');
    assert.equal((await proc.exited).code, 1);
    const elapsed = Date.now() - closedAt;
    assert.ok(elapsed >= 7500, `exited after ${elapsed} ms`);
    assert.deepEqual(errorCodeOf(proc.stderr), ['node_cleanup_timeout'], proc.stderr);
    assert.match(errorLines(proc.stderr)[0], /^Error: node_cleanup_timeout \(timed out\)/);
    assert.ok(await waitGone(record.pid), 'the child is still running');
    assert.ok(await waitGone(record.grandchildPid), 'the grandchild is still running');
  });
});

describe('the child dies early', () => {
  test('the runtime token is retired, the daemon keeps serving, and exits 1 with node_service_exited', async () => {
    const TOK = newToken();
    const RTOK = newToken();
    const dir = scratchDir('early');
    const recordFile = path.join(dir, 'record.json');
    const proc = await start(
      { token: TOK, runtimeService: fakeRuntimeService(RTOK, dir) },
      { FAKE_NODE_RECORD: recordFile, FAKE_NODE_EXIT_AFTER_MS: '300' },
    );
    const record = await readRecord(recordFile);
    assert.ok(await waitGone(record.pid));
    let ready;
    for (let i = 0; i < 200; i++) {
      ready = await get(proc.port, '/api/v1/node/ready', RTOK);
      if (ready.status === 401) break;
      await delay(25);
    }
    assert.equal(ready.status, 401);
    assert.deepEqual(JSON.parse(ready.body), { error: 'unauthorized' });
    const status = await get(proc.port, '/api/v1/status', TOK);
    assert.equal(status.status, 200, status.body);
    proc.child.stdin.end();
    assert.equal((await proc.exited).code, 1);
    assert.deepEqual(errorCodeOf(proc.stderr), ['node_service_exited'], proc.stderr);
  });
});

describe('orderly shutdown of the connections', () => {
  test("Main's connections end without a close frame and the daemon exits 0", async () => {
    const TOK = newToken();
    const dir = scratchDir('connections');
    const proc = await start({ token: TOK, runtimeService: fakeRuntimeService(newToken(), dir) }, {});
    const headers = { host: `127.0.0.1:${proc.port}`, authorization: `Bearer ${TOK}` };
    const main = await FakeMain.connect(`ws://127.0.0.1:${proc.port}/api/v1/transport/http`, { headers });
    const control = await FakeMain.connect(`ws://127.0.0.1:${proc.port}/api/v1/transport/control`, { headers });
    proc.child.stdin.end();
    const [mainClosed, controlClosed, exited] = await Promise.all([main.closed, control.closed, proc.exited]);
    assert.equal(mainClosed.code, 1006);
    assert.equal(controlClosed.code, 1006);
    assert.deepEqual(main.unexpected, []);
    assert.equal(exited.code, 0, proc.stderr);
    assert.ok(proc.stderr.split('\n').includes('[MainBridge] removed generation=1'), proc.stderr);
  });
});
