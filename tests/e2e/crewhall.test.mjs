// Black-box tests of the agent daemon's frame: the input line, the ready and
// failure lines, exit statuses, the stop orders, and the request layers of
// its HTTP API as a client on 127.0.0.1 meets them (Node's own HTTP stack,
// so the Host and Origin headers can be set by hand).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { launchDaemon, startDaemon as startProgram, suiteScratch } from './lib/daemon.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'crewhall');
const MAINTENANCE = '--maintenance-remove-workspace-sessions';
const FAILED = '{"type":"failed"}\n';
const READY =
  /^\{"endpoint":"http:\/\/127\.0\.0\.1:([0-9]+)","instanceId":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})","instance_id":"\2","protocolVersion":1,"type":"ready"\}\n$/;

const { scratch, launched } = suiteScratch('crewhall-e2e-');
let dirCount = 0;
// A user data directory that does not exist yet.
function freshDataDir() {
  dirCount += 1;
  return path.join(scratch, `u${dirCount}`);
}

function newToken() {
  return crypto.randomBytes(24).toString('hex');
}

function bootstrap(fields = {}) {
  return { token: newToken(), cwd: '/tmp', user_data_dir: freshDataDir(), ...fields };
}

// Starts crewhall (see launchDaemon).
function launch(args = []) {
  return launchDaemon(BIN, { args, launched });
}

// Runs crewhall to its end with `input` as the whole of standard input.
async function runWithInput(input, args = []) {
  const proc = launch(args);
  proc.child.stdin.end(input);
  const { code, signal } = await proc.exited;
  return { code, signal, stdout: proc.stdout };
}

// Starts a daemon and waits for its ready line; stdin stays open.
async function startDaemon(fields = {}) {
  const config = bootstrap(fields);
  const proc = await startProgram(BIN, config, { launched });
  const match = READY.exec(proc.line + '\n');
  assert.ok(match, `unexpected ready line ${JSON.stringify(proc.line)}`);
  // The same object, not a copy: `stdout` and `stderr` keep growing.
  return Object.assign(proc, { config, port: Number(match[1]), instanceId: match[2] });
}

// One request with exactly the headers given (Node adds no Host of its own
// when one is passed).
function request(port, { method = 'GET', target = '/api/status', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        text += chunk;
      });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

describe('input line and exit status', () => {
  test('empty standard input fails in both modes', async () => {
    for (const args of [[], [MAINTENANCE]]) {
      const { code, stdout } = await runWithInput('', args);
      assert.equal(stdout, FAILED, `args ${args}`);
      assert.equal(code, 1, `args ${args}`);
    }
  });

  test('a line of exactly 65536 bytes is accepted, 65537 is not', async () => {
    for (const [size, accepted] of [
      [65536, true],
      [65537, false],
    ]) {
      const text = JSON.stringify(bootstrap());
      const line = text + ' '.repeat(size - text.length - 1) + '\n';
      assert.equal(Buffer.byteLength(line), size);
      const proc = launch();
      proc.child.stdin.write(line);
      const first = await proc.firstLine;
      if (accepted) {
        assert.match(first, READY);
        proc.child.stdin.end();
        assert.deepEqual(await proc.exited, { code: 0, signal: null });
      } else {
        assert.equal(first, FAILED);
        assert.equal((await proc.exited).code, 1);
      }
    }
  });

  test('a valid object without its line feed fails', async () => {
    const { code, stdout } = await runWithInput(JSON.stringify(bootstrap()));
    assert.equal(stdout, FAILED);
    assert.equal(code, 1);
  });

  test('an unknown argument fails, but only once the line has been read', async () => {
    const proc = launch(['--foo']);
    // Still waiting for its line: nothing printed, not exited.
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(proc.stdout, '');
    assert.equal(proc.child.exitCode, null);
    proc.child.stdin.write(JSON.stringify(bootstrap()) + '\n');
    assert.equal(await proc.firstLine, FAILED);
    assert.equal((await proc.exited).code, 1);
    assert.equal(proc.stdout, FAILED);
  });

  test('SIGTERM while the line is awaited ends the process by default action', async () => {
    const proc = launch();
    await new Promise((resolve) => setTimeout(resolve, 100));
    proc.child.kill('SIGTERM');
    const { code, signal } = await proc.exited;
    assert.equal(signal, 'SIGTERM');
    assert.equal(code, null);
    assert.equal(proc.stdout, '');
  });
});

describe('bootstrap refusals', () => {
  const table = [
    ['31-byte token', (b) => ({ ...b, token: 'a'.repeat(31) })],
    ['token holding a tab', (b) => ({ ...b, token: 'a'.repeat(20) + '\t' + 'a'.repeat(20) })],
    ['relative cwd', (b) => ({ ...b, cwd: 'rel' })],
    ['cwd that does not exist', (b) => ({ ...b, cwd: path.join(scratch, 'missing') })],
    [
      'trigger_tokens 64001',
      (b) => ({
        ...b,
        summary: {
          policy: {
            trigger_tokens: 64001,
            target_summary_tokens: 2500,
            max_summary_tokens: 4000,
            recent_tokens: 6000,
            handoff_tokens: 12000,
          },
        },
      }),
    ],
    ['extra key', (b) => ({ ...b, x: 1 })],
    ['projectId and workspace_id', (b) => ({ ...b, projectId: 'p', workspace_id: 'p' })],
    ['provider key claude', (b) => ({ ...b, providers: { claude: '/x' } })],
    ['mcp_server url on port 80', (b) => ({ ...b, mcp_server: { name: 'ide', url: 'http://127.0.0.1:80/mcp' } })],
    [
      'mcp_identity_source without mcp_server',
      (b) => ({ ...b, mcp_identity_source: { url: 'http://127.0.0.1:4000/api/agent-scopes', token: 't' } }),
    ],
    ['providers null', (b) => ({ ...b, providers: null })],
  ];
  for (const [name, change] of table) {
    test(name, async () => {
      const config = change(bootstrap());
      // Standard input stays open: its end would be a stop order racing the check.
      const proc = launch();
      proc.child.stdin.write(JSON.stringify(config) + '\n');
      assert.equal(await proc.firstLine, FAILED);
      assert.equal((await proc.exited).code, 1);
      assert.equal(proc.stdout, FAILED);
      assert.equal(fs.existsSync(config.user_data_dir), false, 'nothing may be created before the checks pass');
    });
  }

  test('a provider that is not enabled is accepted and its entry dropped', async () => {
    const daemon = await startDaemon({ providers: { agy: '/nowhere/agy' } });
    daemon.child.stdin.end();
    assert.deepEqual(await daemon.exited, { code: 0, signal: null });
  });
});

describe('ready line and stop orders', () => {
  const stops = [
    ['end of standard input', (child) => child.stdin.end()],
    ['one more byte on standard input', (child) => child.stdin.write('x')],
    ['SIGTERM', (child) => child.kill('SIGTERM')],
    ['SIGINT', (child) => child.kill('SIGINT')],
  ];
  for (const [name, stop] of stops) {
    test(`${name} stops the daemon with status 0`, async () => {
      const daemon = await startDaemon();
      stop(daemon.child);
      assert.deepEqual(await daemon.exited, { code: 0, signal: null });
      assert.match(daemon.stdout, READY, 'nothing may follow the ready line');
    });
  }

  test('each start draws a new instance identifier and the data folder is created', async () => {
    const a = await startDaemon();
    const b = await startDaemon();
    assert.notEqual(a.instanceId, b.instanceId);
    assert.ok(fs.existsSync(path.join(a.config.user_data_dir, 'agent')));
    a.child.stdin.end();
    b.child.stdin.end();
    await Promise.all([a.exited, b.exited]);
  });

  test('a ready line nobody can read leads straight to the shutdown', { timeout: 30000 }, async () => {
    const proc = launch();
    // Our end of its standard output goes away before it can write.
    proc.child.stdout.destroy();
    proc.child.stdin.write(JSON.stringify(bootstrap()) + '\n');
    // No stop order is sent: the failed write alone ends it, with status 0.
    assert.deepEqual(await proc.exited, { code: 0, signal: null });
  });

  test('closing standard input right after the line ends with status 0 and no failure', async () => {
    const { code, stdout } = await runWithInput(JSON.stringify(bootstrap()) + '\n');
    assert.equal(code, 0);
    assert.ok(stdout === '' || READY.test(stdout), JSON.stringify(stdout));
  });

  test('a second daemon on the same data directory fails, and maintenance cannot run beside it', async () => {
    const first = await startDaemon();
    // Its standard input stays open, so only the failed store open ends it.
    const second = launch();
    second.child.stdin.write(JSON.stringify(bootstrap({ user_data_dir: first.config.user_data_dir })) + '\n');
    assert.equal(await second.firstLine, FAILED);
    assert.equal((await second.exited).code, 1);
    const maintenance = await runWithInput(
      JSON.stringify({ user_data_dir: first.config.user_data_dir, projectId: 'w' }) + '\n',
      [MAINTENANCE],
    );
    assert.equal(maintenance.stdout, FAILED);
    assert.equal(maintenance.code, 1);
    first.child.stdin.end();
    assert.equal((await first.exited).code, 0);

    // With the daemon gone the same run succeeds.
    const again = await runWithInput(
      JSON.stringify({ user_data_dir: first.config.user_data_dir, projectId: 'w' }) + '\n',
      [MAINTENANCE],
    );
    assert.equal(again.stdout, '{"removed":0,"type":"maintenance-complete"}\n');
    assert.equal(again.code, 0);
  });

  test('maintenance refuses a bad input line', async () => {
    for (const input of [
      { user_data_dir: freshDataDir(), projectId: 'a', workspace_id: 'a' },
      { user_data_dir: freshDataDir(), projectId: 'a/b' },
      { user_data_dir: freshDataDir(), projectId: '   ' },
      { user_data_dir: freshDataDir() },
    ]) {
      const { code, stdout } = await runWithInput(JSON.stringify(input) + '\n', [MAINTENANCE]);
      assert.equal(stdout, FAILED, JSON.stringify(input));
      assert.equal(code, 1);
    }
  });
});

describe('request layers', () => {
  const CSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob: https: http:; " +
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

  test('guard, bearer check, 404, 405 and a route behind them', async () => {
    const daemon = await startDaemon();
    const host = `127.0.0.1:${daemon.port}`;
    const auth = `Bearer ${daemon.config.token}`;
    // Every route has its handler now; this one answers without a body.
    const resolved = '{"resolved":0,"forced":false}';
    const table = [
      ['route behind the token', { method: 'POST', target: '/api/workspaces/w/cleanup/resolve', headers: { host, authorization: auth } }, 200, resolved],
      ['no token', { headers: { host } }, 401, '{"error":{"code":"unauthorized"}}'],
      ['lower-case bearer', { headers: { host, authorization: auth.toLowerCase() } }, 401, '{"error":{"code":"unauthorized"}}'],
      ['localhost host', { headers: { host: `localhost:${daemon.port}`, authorization: auth } }, 403, '{"error":{"code":"invalid_host"}}'],
      ['foreign origin', { headers: { host, authorization: auth, origin: 'null' } }, 403, '{"error":{"code":"invalid_origin"}}'],
      ['own origin', { method: 'POST', target: '/api/workspaces/w/cleanup/resolve', headers: { host, authorization: auth, origin: `http://${host}` } }, 200, resolved],
      ['cross-site fetch', { headers: { host, authorization: auth, 'sec-fetch-site': 'cross-site' } }, 403, '{"error":{"code":"invalid_origin"}}'],
      ['unknown path without token', { target: '/api/nothing-here', headers: { host } }, 404, ''],
      ['wrong host on unknown path', { target: '/api/nothing-here', headers: { host: 'x:1' } }, 403, '{"error":{"code":"invalid_host"}}'],
      ['transport without token', { target: '/api/transport/http', headers: { host } }, 401, '{"error":{"code":"unauthorized"}}'],
      ['transport with token, no upgrade', { target: '/api/transport/http', headers: { host, authorization: auth } }, 400, "Connection header did not include 'upgrade'"],
      ['developer page while off', { target: '/', headers: { host } }, 404, ''],
      ['developer API while off', { method: 'POST', target: '/api/dev/recovery-sessions', headers: { host, authorization: auth } }, 404, '{"error":{"code":"not_found"}}'],
      ['unknown session', { target: '/api/sessions/abc', headers: { host, authorization: auth } }, 404, '{"error":{"code":"session_not_found"}}'],
    ];
    for (const [name, options, status, body] of table) {
      const answer = await request(daemon.port, options);
      assert.equal(answer.status, status, name);
      assert.equal(answer.body, body, name);
      if (status !== 403) assert.equal(answer.headers['content-security-policy'], CSP, name);
    }

    const wrongMethod = await request(daemon.port, { method: 'POST', headers: { host, authorization: auth } });
    assert.equal(wrongMethod.status, 405);
    assert.equal(wrongMethod.headers.allow, 'GET, HEAD');

    const ok = await request(daemon.port, { headers: { host, authorization: auth } });
    assert.equal(ok.headers['cache-control'], 'no-store');
    assert.equal(ok.headers['x-content-type-options'], 'nosniff');
    assert.equal(ok.headers['referrer-policy'], 'no-referrer');

    daemon.child.stdin.end();
    assert.equal((await daemon.exited).code, 0);
  });

  test('developer routes exist with dev_ui and need the host but no token', async () => {
    const daemon = await startDaemon({ dev_ui: true });
    const host = `127.0.0.1:${daemon.port}`;
    // The connect route wants the page's Origin.
    for (const [method, target, status] of [
      ['GET', '/', 200],
      ['GET', '/app.js', 200],
      ['GET', '/style.css', 200],
      ['GET', '/history.css', 200],
      ['POST', '/dev/connect', 403],
    ]) {
      assert.equal((await request(daemon.port, { method, target, headers: { host } })).status, status, target);
      const wrongHost = await request(daemon.port, { method, target, headers: { host: `localhost:${daemon.port}` } });
      assert.equal(wrongHost.status, 403, target);
    }
    daemon.child.kill('SIGTERM');
    assert.equal((await daemon.exited).code, 0);
  });
});
