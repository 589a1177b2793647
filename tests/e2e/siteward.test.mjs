// Black-box tests of the workspace daemon's front: the bootstrap line and its
// refusals, the ready line and exit status, the request guard on the
// loopback listener as a local client meets it (Node's own HTTP stack, so
// Host, Origin and framing can be set by hand), the start-up catalog fetched
// from a fake catalog service, and the files made in the data root.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { fakeRuntimeService, launchDaemon, startDaemon as startProgram, stopDaemon, suiteScratch } from './lib/daemon.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
const READY =
  /^\{"endpoint":"http:\/\/127\.0\.0\.1:([0-9]+)","instanceId":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})","instance_id":"\2","protocolVersion":1,"type":"ready"\}\n$/;

const { scratch, launched } = suiteScratch('siteward-e2e-');
// 40 characters of [A-Za-z0-9_-].
function newToken() {
  return crypto.randomBytes(30).toString('base64url');
}

function launch(env = {}) {
  return launchDaemon(BIN, { env, launched });
}

// Runs siteward with `input` as the whole of standard input.
async function runWithInput(input, env = {}) {
  const proc = launch(env);
  proc.child.stdin.end(input);
  const { code } = await proc.exited;
  return { code, stdout: proc.stdout, stderr: proc.stderr };
}

// Starts a daemon and waits for its ready line; stdin stays open.
async function startDaemon(config, env = {}) {
  const proc = await startProgram(BIN, config, { env, launched });
  assert.match(proc.line + '\n', READY);
  return proc;
}

function errorLines(stderr) {
  return stderr.split('\n').filter((line) => line.startsWith('Error: '));
}

// One request with the headers exactly as given (no Host unless named).
function request(port, { method = 'GET', target, headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, setHost: false, agent: false });
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
      res.on('error', reject);
    });
    // The daemon may answer and close before a large body is sent in full.
    req.on('error', (error) => (req.res ? undefined : reject(error)));
    if (body !== undefined) req.end(body);
    else req.end();
  });
}

describe('bootstrap line', () => {
  const TOK = newToken();
  const valid = JSON.stringify({ token: TOK });
  const padded = (size) => valid + ' '.repeat(size - valid.length - 1) + '\n';
  const refusals = [
    ['empty input', '', 'invalid_bootstrap'],
    ['pretty-printed JSON', JSON.stringify({ token: TOK }, null, 2) + '\n', 'invalid_bootstrap'],
    ['no final line feed', valid, 'invalid_bootstrap'],
    ['a sixth member', JSON.stringify({ token: TOK, extra: 1 }) + '\n', 'invalid_bootstrap'],
    ['projects null', JSON.stringify({ token: TOK, projects: null }) + '\n', 'invalid_bootstrap'],
    ['byte 0xFF', Buffer.concat([Buffer.from('{"token":"'), Buffer.from([0xff]), Buffer.from('"}\n')]), 'stream did not contain valid UTF-8'],
    ['31-character token', JSON.stringify({ token: 'a'.repeat(31) }) + '\n', 'invalid_bootstrap_token'],
    ['token with a dot', JSON.stringify({ token: 'a'.repeat(40) + '.' }) + '\n', 'invalid_bootstrap_token'],
    [
      'runtime token equal to the bootstrap token',
      JSON.stringify({ token: TOK, runtimeService: { executable: '/bin/true', modulePath: '/m.js', token: TOK, workspaceDataRoot: '/tmp' } }) + '\n',
      'invalid_bootstrap_token',
    ],
    [
      'relative workspaceDataRoot',
      JSON.stringify({ token: TOK, runtimeService: { executable: '/bin/true', modulePath: '/m.js', token: newToken(), workspaceDataRoot: 'data' } }) + '\n',
      'invalid_workspace_data_root',
    ],
    [
      'missing workspaceDataRoot folder',
      JSON.stringify({ token: TOK, runtimeService: { executable: '/bin/true', modulePath: '/m.js', token: newToken(), workspaceDataRoot: '/nonexistent/siteward' } }) + '\n',
      'invalid_workspace_data_root',
    ],
    [
      'duplicate projectId',
      JSON.stringify({ token: TOK, projects: [{ projectId: 'p', name: 'a', root: '/a' }, { projectId: 'p', name: 'b', root: '/b' }] }) + '\n',
      'invalid_catalog',
    ],
    ['relative project root', JSON.stringify({ token: TOK, projects: [{ projectId: 'p', name: 'a', root: 'a' }] }) + '\n', 'invalid_catalog'],
    ['a 65,537-byte line', padded(65537), 'invalid_bootstrap'],
  ];
  for (const [name, input, code] of refusals) {
    test(`refuses ${name} with ${code}`, async () => {
      const { code: status, stdout, stderr } = await runWithInput(input);
      assert.equal(status, 1);
      assert.equal(stdout, '');
      const lines = errorLines(stderr);
      assert.equal(lines.length, 1, stderr);
      assert.ok(lines[0].startsWith(`Error: ${code}`), lines[0]);
    });
  }

  const accepted = [
    ['a 65,536-byte line', padded(65536)],
    ['a CRLF line', valid + '\r\n'],
    ['a second line after the bootstrap', valid + '\n{"token":1}\n'],
    ['a catalog source of kind main with no projects', JSON.stringify({ token: TOK, catalogSource: { kind: 'main' }, projects: [] }) + '\n'],
    ['a null runtimeService and leaseSource', JSON.stringify({ leaseSource: null, token: TOK, runtimeService: null }) + '\n'],
  ];
  for (const [name, input] of accepted) {
    test(`accepts ${name}, prints one ready line and exits 0 at the end of input`, async () => {
      const { code, stdout, stderr } = await runWithInput(input);
      assert.equal(code, 0, stderr);
      assert.match(stdout, READY);
      assert.deepEqual(errorLines(stderr), []);
    });
  }
});

describe('request guard on the loopback listener', () => {
  const TOK = newToken();
  const RTOK = newToken();
  const dataRoot = path.join(scratch, 'guard-data');
  let proc;
  before(async () => {
    fs.mkdirSync(dataRoot);
    proc = await startDaemon({
      token: TOK,
      runtimeService: fakeRuntimeService(RTOK, dataRoot),
    });
  });
  after(async () => {
    if (proc) await stopDaemon(proc);
  });

  const host = () => `127.0.0.1:${proc.port}`;
  const bearer = (t) => ({ authorization: `Bearer ${t}` });
  // [name, request builder, status, error code or null for an empty body, cache-control expected]
  const cases = [
    ['no authorization', () => ({ target: '/api/v1/status', headers: { host: host() } }), 401, 'unauthorized', false],
    ['Host localhost', () => ({ target: '/api/v1/status', headers: { host: `localhost:${proc.port}`, ...bearer(TOK) } }), 401, 'unauthorized', false],
    ['no Host header', () => ({ target: '/api/v1/status', headers: { ...bearer(TOK) } }), 401, 'unauthorized', false],
    ['an Origin with a valid token', () => ({ target: '/api/v1/status', headers: { host: host(), origin: 'http://x', ...bearer(TOK) } }), 401, 'unauthorized', false],
    ['a wrong token', () => ({ target: '/api/v1/status', headers: { host: host(), ...bearer(newToken()) } }), 401, 'unauthorized', false],
    ['bootstrap token on a node route', () => ({ target: '/api/v1/node/ready', headers: { host: host(), ...bearer(TOK) } }), 403, 'role_forbidden', false],
    ['runtime token on an API route', () => ({ target: '/api/v1/workspaces', headers: { host: host(), ...bearer(RTOK) } }), 403, 'role_forbidden', false],
    ['runtime token on a node route without its transport', () => ({ target: '/api/v1/node/ready', headers: { host: host(), ...bearer(RTOK) } }), 400, 'transport_unavailable', true],
    ['bootstrap token on a known route', () => ({ target: '/api/v1/mcp/tools', headers: { host: host(), ...bearer(TOK) } }), 200, undefined, true],
    ['HEAD on a GET route', () => ({ method: 'HEAD', target: '/api/v1/mcp/tools', headers: { host: host(), ...bearer(TOK) } }), 200, null, true],
    ['an unknown path with a token', () => ({ target: '/api/v1/nope', headers: { host: host(), ...bearer(TOK) } }), 404, null, true],
    ['an unknown path without a token', () => ({ target: '/api/v1/nope', headers: { host: host() } }), 401, 'unauthorized', false],
    ['"/" on loopback', () => ({ target: '/', headers: { host: host(), ...bearer(TOK) } }), 404, null, true],
    ['a channel stream with a query', () => ({ target: '/api/v1/channels/x/stream?a=1', headers: { host: host(), ...bearer(TOK) } }), 401, 'unauthorized', false],
    ['a channel stream with an empty query', () => ({ target: '/api/v1/channels/x/stream?', headers: { host: host(), ...bearer(TOK) } }), 401, 'unauthorized', false],
    ['a channel stream without a query (no upgrade)', () => ({ target: '/api/v1/channels/x/stream', headers: { host: host(), ...bearer(TOK) } }), 400, undefined, true],
    ['the DevTools route without a token (no upgrade)', () => ({ target: '/projects/p/devtools/cdp/l', headers: { host: host() } }), 400, undefined, false],
    ['the DevTools route with a query', () => ({ target: '/projects/p/devtools/cdp/l?x', headers: { host: host(), ...bearer(TOK) } }), 401, 'unauthorized', false],
    ['the DevTools route with an Origin', () => ({ target: '/projects/p/remote-debug/cdp/l', headers: { host: host(), origin: 'http://x' } }), 401, 'unauthorized', false],
    ['the DevTools route by POST', () => ({ method: 'POST', target: '/projects/p/devtools/cdp/l', headers: { host: host(), ...bearer(TOK) }, body: '' }), 401, 'unauthorized', false],
    ['a transport route without a token', () => ({ target: '/api/v1/transport/http', headers: { host: host() } }), 401, 'unauthorized', false],
    ['a node transport route with the bootstrap token', () => ({ target: '/api/v1/node/transport/http', headers: { host: host(), ...bearer(TOK) } }), 403, 'role_forbidden', false],
    ['a transport route with the token but no upgrade', () => ({ target: '/api/v1/transport/control', headers: { host: host(), ...bearer(TOK) } }), 400, undefined, true],
    ['a tool call with a body', () => ({ method: 'POST', target: '/api/v1/mcp/call', headers: { host: host(), ...bearer(TOK), 'content-type': 'application/json' }, body: '{}' }), 422, undefined, true],
  ];
  for (const [name, build, status, code, noStore] of cases) {
    test(`${name} → ${status}`, async () => {
      const res = await request(proc.port, build());
      assert.equal(res.status, status, res.body);
      if (code === null) assert.equal(res.body, '');
      else if (code !== undefined) assert.deepEqual(JSON.parse(res.body), { error: code });
      assert.equal(res.headers['cache-control'], noStore ? 'no-store' : undefined);
    });
  }

  test('DELETE on a GET route → 405 with Allow naming GET and HEAD', async () => {
    const res = await request(proc.port, { method: 'DELETE', target: '/api/v1/status', headers: { host: host(), ...bearer(TOK) } });
    assert.equal(res.status, 405);
    assert.equal(res.body, '');
    const allow = res.headers.allow.split(',').map((m) => m.trim());
    assert.ok(allow.includes('GET') && allow.includes('HEAD'), res.headers.allow);
  });

  // The refusal comes from the declared length, so only the head and a first
  // piece of the body are sent: a client still pushing the rest when the
  // daemon closes could have its connection reset before it reads the answer.
  test('a POST declaring 64 MiB + 1 byte → 413 body_too_large', async () => {
    const answer = await new Promise((resolve) => {
      let text = '';
      const socket = net.connect(proc.port, '127.0.0.1', () => {
        socket.write(`POST /api/v1/operations HTTP/1.1\r\nhost: ${host()}\r\nauthorization: Bearer ${TOK}\r\ncontent-type: application/json\r\ncontent-length: 67108865\r\n\r\n`);
        socket.write(Buffer.alloc(65_536, 0x20));
      });
      socket.on('data', (chunk) => (text += chunk));
      socket.on('error', () => resolve(text));
      socket.on('close', () => resolve(text));
    });
    assert.match(answer, /^HTTP\/1\.1 413 /);
    assert.match(answer, /\r\n\r\n\{"error":"body_too_large"\}$/);
  });

  test('a POST body of exactly 64 MiB passes the guard', async () => {
    const res = await request(proc.port, {
      method: 'POST',
      target: '/api/v1/desktop/projects/mutation',
      headers: { host: host(), ...bearer(TOK), 'content-type': 'application/json' },
      body: Buffer.alloc(67_108_864, 0x20),
    });
    // Read whole by the route's JSON reader, which finds no value in it.
    assert.equal(res.status, 400);
    assert.match(res.body, /^Failed to parse the request body as JSON/);
    assert.equal(res.headers['cache-control'], 'no-store');
  });

  // Plain HTTP is served to loopback peers only; this machine's own
  // network address makes a non-loopback peer without leaving it.
  const lanAddress = Object.values(os.networkInterfaces())
    .flat()
    .find((a) => a && a.family === 'IPv4' && !a.internal)?.address;
  test('plain HTTP from a non-loopback address gets no answer', { skip: lanAddress ? false : 'no non-loopback IPv4 address' }, async () => {
    const received = await new Promise((resolve, reject) => {
      const socket = net.connect({ port: proc.port, host: lanAddress, localAddress: lanAddress }, () => {
        socket.write(`GET /api/v1/status HTTP/1.1\r\nhost: ${host()}\r\nauthorization: Bearer ${TOK}\r\n\r\n`);
      });
      let text = '';
      socket.on('data', (chunk) => (text += chunk));
      socket.on('error', (error) => (error.code === 'ECONNRESET' ? resolve(text) : reject(error)));
      socket.on('close', () => resolve(text));
    });
    assert.equal(received, '');
  });

  test('the data root holds compiler-sse.log, readable by its owner only', () => {
    const stat = fs.statSync(path.join(dataRoot, 'compiler-sse.log'));
    assert.ok(stat.isFile());
    assert.equal(stat.mode & 0o777, 0o600);
  });

  // Slow: the guard waits its full 30 s for the promised body.
  test('a POST whose body never comes → 408 request_timeout', { timeout: 60_000 }, async () => {
    const answer = await new Promise((resolve, reject) => {
      const socket = net.connect(proc.port, '127.0.0.1', () => {
        socket.write(`POST /api/v1/operations HTTP/1.1\r\nhost: ${host()}\r\nauthorization: Bearer ${TOK}\r\ncontent-length: 10\r\n\r\n`);
      });
      let text = '';
      socket.on('data', (chunk) => {
        text += chunk;
        if (text.includes('\r\n\r\n') && text.includes('request_timeout')) {
          socket.destroy();
          resolve(text);
        }
      });
      socket.on('error', reject);
      socket.on('close', () => resolve(text));
    });
    assert.match(answer, /^HTTP\/1\.1 408 /);
    assert.match(answer, /\{"error":"request_timeout"\}/);
  });
});

describe('start-up catalog from a catalog service', () => {
  let server;
  let port;
  let seen = [];
  let behaviour = () => {};
  before(async () => {
    server = http.createServer((req, res) => {
      seen.push({ url: req.url, authorization: req.headers.authorization });
      behaviour(req, res);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    port = server.address().port;
  });
  after(() => {
    server.closeAllConnections();
    server.close();
  });

  const source = (url) => ({ token: newToken(), catalogSource: { url, token: 't', kind: 'http' } });
  const body = JSON.stringify({ workspaces: [{ projectId: 'p1', name: 'One', cwd: '/tmp' }] });
  const refusals = [
    ['host localhost', (p) => `http://localhost:${p}/workspaces`, null, 'invalid_catalog_source', 0],
    ['a trailing slash', (p) => `http://127.0.0.1:${p}/workspaces/`, null, 'invalid_catalog_source', 0],
    ['status 401', (p) => `http://127.0.0.1:${p}/workspaces`, (req, res) => res.writeHead(401).end(), 'catalog_unavailable', 1],
    ['a redirect', (p) => `http://127.0.0.1:${p}/workspaces`, (req, res) => res.writeHead(302, { location: '/x' }).end(), 'catalog_unavailable', 1],
    [
      'a 1,048,577-byte body',
      (p) => `http://127.0.0.1:${p}/workspaces`,
      (req, res) => res.writeHead(200, { 'content-type': 'application/json' }).end(body + ' '.repeat(1_048_577 - body.length)),
      'catalog_too_large',
      1,
    ],
    ['a body that is no catalog', (p) => `http://127.0.0.1:${p}/workspaces`, (req, res) => res.writeHead(200).end('{"workspaces":3}'), 'invalid_catalog', 1],
    ['an answer after 4 s', (p) => `http://127.0.0.1:${p}/workspaces`, (req, res) => setTimeout(() => res.writeHead(200).end(body), 4000), 'catalog_unavailable', 1],
  ];
  for (const [name, url, serve, code, requests] of refusals) {
    test(`${name} → ${code}`, async () => {
      seen = [];
      behaviour = serve ?? (() => {});
      const { code: status, stdout, stderr } = await runWithInput(JSON.stringify(source(url(port))) + '\n');
      assert.equal(status, 1);
      assert.equal(stdout, '');
      const lines = errorLines(stderr);
      assert.equal(lines.length, 1, stderr);
      assert.ok(lines[0].startsWith(`Error: ${code}`), lines[0]);
      assert.equal(seen.length, requests);
    });
  }

  test('status 203 with a valid catalog → ready; the service saw the bearer token', async () => {
    seen = [];
    behaviour = (req, res) => res.writeHead(203, { 'content-type': 'application/json' }).end(body);
    const proc = await startDaemon(source(`http://127.0.0.1:${port}/workspaces`));
    await stopDaemon(proc);
    assert.deepEqual(seen, [{ url: '/workspaces', authorization: 'Bearer t' }]);
  });
});
