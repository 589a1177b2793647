// Black-box tests of the workspace daemon's transport routes: Main's http
// and control connections and the Node runtime's two connections, opened by
// the fake Main against a running daemon, their refusals, the one-connection
// rule per route, and what requests on their streams meet (the guard on
// every stream, the control connection's allow-list, the empty router on the
// Node control connection).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { FakeMain, SUBPROTOCOL } from '../fakes/fake_main.mjs';
import { fakeRuntimeService, startDaemon as startProgram, suiteScratch } from './lib/daemon.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
const { scratch, launched } = suiteScratch('siteward-transport-');
const newToken = () => crypto.randomBytes(30).toString('base64url');

async function startDaemon(config) {
  return startProgram(BIN, config, { launched });
}

// An upgrade request with the headers exactly as given; resolves with the
// status and body of a refusal, or { status: 101 } (the socket is dropped).
function upgrade(port, target, headers) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1',
      port,
      path: target,
      setHost: false,
      agent: false,
      headers: {
        connection: 'Upgrade',
        upgrade: 'websocket',
        'sec-websocket-version': '13',
        'sec-websocket-key': crypto.randomBytes(16).toString('base64'),
        ...headers,
      },
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve({ status: res.statusCode, body: '' });
    });
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end();
  });
}

// One request on a new stream of `main`, written byte for byte (the fake's
// own helper always adds a Host header); the daemon ends the stream after it.
async function streamRequest(main, { method = 'GET', path: target, headers = [], body = '' }) {
  const s = main.openStream();
  let head = `${method} ${target} HTTP/1.1\r\n`;
  for (const [n, v] of headers) head += `${n}: ${v}\r\n`;
  head += `content-length: ${Buffer.byteLength(body)}\r\nconnection: close\r\n\r\n`;
  s.stream.write(Buffer.concat([Buffer.from(head, 'latin1'), Buffer.from(body)]));
  const raw = await s.raw();
  const end = raw.indexOf('\r\n\r\n');
  const lines = raw.subarray(0, end).toString('latin1').split('\r\n');
  return { status: Number(lines[0].split(' ')[1]), body: raw.subarray(end + 4).toString() };
}

const errorOf = (res) => JSON.parse(res.body).error;

describe('transport routes', () => {
  const TOK = newToken();
  const RTOK = newToken();
  let proc;
  let url;
  let host;
  const mainHeaders = () => ({ host, authorization: `Bearer ${TOK}` });
  const nodeHeaders = () => ({ host, authorization: `Bearer ${RTOK}` });
  const streamHeaders = (token) => [['host', host], ['authorization', `Bearer ${token}`]];
  const opened = [];
  const connect = async (route, headers, options = {}) => {
    const main = await FakeMain.connect(`${url}${route}`, { headers, ...options });
    opened.push(main);
    return main;
  };

  before(async () => {
    const dataRoot = path.join(scratch, 'data');
    fs.mkdirSync(dataRoot);
    const config = {
      token: TOK,
      runtimeService: fakeRuntimeService(RTOK, dataRoot),
    };
    proc = await startDaemon(config);
    url = `ws://127.0.0.1:${proc.port}`;
    host = `127.0.0.1:${proc.port}`;
  });
  after(async () => {
    if (!proc) return;
    // The orderly stop ends every open connection and exits 0.
    proc.child.stdin.end();
    assert.equal((await proc.exited).code, 0, proc.stderr);
    await Promise.all(opened.map((main) => main.closed));
  });

  test("Main's http and control connections, one of each at a time", async () => {
    const http1 = await connect('/api/v1/transport/http', mainHeaders());
    assert.equal(http1.upgradeHeaders['sec-websocket-protocol'], SUBPROTOCOL);
    const control = await connect('/api/v1/transport/control', mainHeaders());
    const refusals = [
      ['/api/v1/transport/http', SUBPROTOCOL, 503, 'transport_limit'],
      ['/api/v1/transport/control', SUBPROTOCOL, 503, 'control_transport_limit'],
      ['/api/v1/transport/http', `${SUBPROTOCOL}, x`, 400, 'transport_protocol_required'],
      ['/api/v1/transport/control', undefined, 400, 'transport_protocol_required'],
    ];
    for (const [route, protocol, status, code] of refusals) {
      const headers = { ...mainHeaders(), ...(protocol ? { 'sec-websocket-protocol': protocol } : {}) };
      const res = await upgrade(proc.port, route, headers);
      assert.equal(res.status, status, `${route} ${protocol}`);
      assert.equal(errorOf(res), code);
    }
    // Both connections still serve after the refusals.
    for (const main of [http1, control]) {
      const res = await streamRequest(main, { path: '/api/v1/status', headers: streamHeaders(TOK) });
      assert.ok(![401, 403, 404].includes(res.status), `status ${res.status} ${res.body}`);
    }
  });

  test('the guard applies to every request on a stream of the http connection', async () => {
    const main = opened[0];
    const cases = [
      ['no Host', [['authorization', `Bearer ${TOK}`]], 401],
      ['a Host without the port', [['host', '127.0.0.1'], ['authorization', `Bearer ${TOK}`]], 401],
      ['no token', [['host', host]], 401],
      ['an Origin', [...streamHeaders(TOK), ['origin', 'http://x']], 401],
      ['the runtime token', streamHeaders(RTOK), 403],
    ];
    for (const [name, headers, status] of cases) {
      const res = await streamRequest(main, { path: '/api/v1/status', headers });
      assert.equal(res.status, status, name);
    }
    // The http connection is not filtered like the control one.
    const list = await streamRequest(main, { path: '/api/v1/operations', headers: streamHeaders(TOK) });
    assert.notEqual(list.status, 403, list.body);
  });

  test('the control connection reaches only its allow-list', async () => {
    const control = opened[1];
    const cases = [
      ['list of operations', { path: '/api/v1/operations' }, 403, 'control_route_required'],
      ['takeover release', { method: 'POST', path: '/api/v1/operations/takeover/release', body: '{}' }, 403, 'control_route_required'],
      ['compile start', { method: 'POST', path: '/api/v1/operations', body: '{"kind":"compile.start"}' }, 403, 'control_operation_required'],
      ['a cancel over 64 KiB', { method: 'POST', path: '/api/v1/mcp/cancel', body: 'x'.repeat(65_537) }, 413, 'control_body_too_large'],
      ['HEAD of the status', { method: 'HEAD', path: '/api/v1/status' }, 403, undefined],
    ];
    for (const [name, request, status, code] of cases) {
      const res = await streamRequest(control, { ...request, headers: streamHeaders(TOK) });
      assert.equal(res.status, status, name);
      if (code) assert.equal(errorOf(res), code, name);
    }
    // The filter comes before the guard: an off-list request without
    // credentials still gets the filter's answer, an allowed one the guard's.
    const offList = await streamRequest(control, { path: '/api/v1/workspaces' });
    assert.equal(offList.status, 403);
    assert.equal(errorOf(offList), 'control_route_required');
    const guarded = await streamRequest(control, { path: '/api/v1/status' });
    assert.equal(guarded.status, 401);
  });

  test('a closed Main connection frees its route for the next one', async () => {
    const main = await connect('/api/v1/transport/http', mainHeaders()).catch(() => null);
    assert.equal(main, null, 'a second http connection was admitted while the first is open');
    const first = opened[0];
    first.drop();
    await first.closed;
    // The route's permit is released once the old connection's task has
    // ended; poll for it rather than guess how long that takes.
    let next = null;
    for (let attempt = 0; attempt < 100 && !next; attempt += 1) {
      next = await connect('/api/v1/transport/http', mainHeaders()).catch(() => null);
      if (!next) await delay(20);
    }
    assert.ok(next, 'the http route stayed taken after its connection closed');
    const res = await streamRequest(next, { path: '/api/v1/status', headers: streamHeaders(TOK) });
    assert.ok(![401, 403, 404].includes(res.status), `status ${res.status}`);
  });

  test("the Node runtime's connections", async () => {
    const wrongRole = await upgrade(proc.port, '/api/v1/node/transport/http', { ...mainHeaders(), 'sec-websocket-protocol': SUBPROTOCOL });
    assert.equal(wrongRole.status, 403);
    assert.equal(errorOf(wrongRole), 'role_forbidden');

    const nodeHttp = await connect('/api/v1/node/transport/http', nodeHeaders());
    assert.equal(nodeHttp.upgradeHeaders['sec-websocket-protocol'], SUBPROTOCOL);
    const nodeControl = await connect('/api/v1/node/transport/control', nodeHeaders());
    const refusals = [
      ['/api/v1/node/transport/http', SUBPROTOCOL, 409, 'node_transport_exists'],
      ['/api/v1/node/transport/control', SUBPROTOCOL, 409, 'node_control_transport_exists'],
      ['/api/v1/node/transport/http', `${SUBPROTOCOL}, x`, 400, 'transport_unavailable'],
      ['/api/v1/node/transport/control', 'x', 400, 'transport_unavailable'],
    ];
    for (const [route, protocol, status, code] of refusals) {
      const res = await upgrade(proc.port, route, { ...nodeHeaders(), 'sec-websocket-protocol': protocol });
      assert.equal(res.status, status, `${route} ${protocol}`);
      assert.equal(errorOf(res), code);
    }

    // Every request on the Node control connection: 404, empty body.
    for (const request of [
      { path: '/api/v1/node/ready', headers: streamHeaders(RTOK) },
      { method: 'POST', path: '/api/v1/status', headers: streamHeaders(RTOK), body: '{}' },
      { path: '/anything' },
    ]) {
      const res = await streamRequest(nodeControl, request);
      assert.equal(res.status, 404, request.path);
      assert.equal(res.body, '');
    }
    // The Node http connection serves the guarded API with the runtime's role.
    // With its transport connected the runtime reports ready, as often as it likes.
    for (let i = 0; i < 2; i += 1) {
      const ready = await streamRequest(nodeHttp, { path: '/api/v1/node/ready', headers: streamHeaders(RTOK) });
      assert.deepEqual([ready.status, ready.body], [200, '{"ready":true}']);
    }
    const wrong = await streamRequest(nodeHttp, { path: '/api/v1/status', headers: streamHeaders(RTOK) });
    assert.equal(wrong.status, 403);
  });
});
