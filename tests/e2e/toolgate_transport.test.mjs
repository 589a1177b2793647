// Black-box tests of toolgate's two routes for Main's connections,
// "/api/transport/http" and "/api/transport/control", driven by the fake
// Main: the subprotocol check, one live connection per kind, what Main may
// ask over its streams, and what the status route says about Main.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes, randomUUID } from 'node:crypto';
import http from 'node:http';
import { FakeMain, SUBPROTOCOL } from '../fakes/fake_main.mjs';
import { startToolgate } from './lib/daemon.mjs';


const startDaemon = startToolgate;

// One plain request; an upgrade that is refused comes back as a response
// too, with its body.
function request(port, { target = '/', headers = {} }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'GET', path: target, headers, agent: false, setHost: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.once('upgrade', (res, socket) => {
      socket.destroy();
      resolve({ status: res.statusCode, headers: res.headers, body: null });
    });
    req.once('error', reject);
    req.end();
  });
}

// Waits for a condition that the daemon reaches on its own (a connection
// task noticing that Main left); the test's own time-out bounds it.
async function until(check) {
  while (!(await check())) await new Promise((resolve) => setTimeout(resolve, 10));
}

describe('toolgate transport routes', { timeout: 60_000 }, () => {
  const token = `tok-${randomUUID()}`;
  let daemon;
  const auth = () => ({ Authorization: `Bearer ${token}` });
  const connectMain = (kind) => FakeMain.connect(`ws://${daemon.host}/api/transport/${kind}`, { headers: auth() });
  const mainConnected = async () => {
    const r = await request(daemon.port, { target: '/api/status', headers: { Host: daemon.host, ...auth() } });
    assert.equal(r.status, 200, r.body);
    return JSON.parse(r.body).mainConnected;
  };

  before(async () => {
    daemon = await startDaemon(token);
  });
  after(async () => {
    daemon.child.kill('SIGTERM');
    const { code } = await daemon.exited;
    assert.equal(code, 0, daemon.stderr);
  });

  test('subprotocol: exactly the transport protocol, else 400 with an empty body', async () => {
    const upgrade = (protocol) => {
      const headers = {
        Host: daemon.host,
        ...auth(),
        Connection: 'Upgrade',
        Upgrade: 'websocket',
        'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
      };
      if (protocol !== undefined) headers['Sec-WebSocket-Protocol'] = protocol;
      return headers;
    };
    const refused = [
      { name: 'a list holding it', protocol: `${SUBPROTOCOL}, x` },
      { name: 'missing', protocol: undefined },
      { name: 'another case', protocol: SUBPROTOCOL.toUpperCase() },
      { name: 'another protocol', protocol: 'x' },
    ];
    for (const kind of ['http', 'control']) {
      for (const c of refused) {
        const r = await request(daemon.port, { target: `/api/transport/${kind}`, headers: upgrade(c.protocol) });
        assert.equal(r.status, 400, `${kind}: ${c.name}`);
        assert.equal(r.body, '', `${kind}: ${c.name}`);
      }
    }
    assert.equal(await mainConnected(), false, 'no refused upgrade counts as Main');
    assert.doesNotMatch(daemon.stderr, /\[MainBridge\] installed/);
  });

  test('http connection: 101 with the protocol, status, one connection at a time', async () => {
    const first = await connectMain('http');
    try {
      assert.equal(first.upgradeHeaders['sec-websocket-protocol'], SUBPROTOCOL);
      assert.equal(await mainConnected(), true);

      const second = await connectMain('http');
      await second.closed;
      // The log goes through its own pipe; the line may trail the close.
      await until(() => /\[MainBridge\] install rejected reason=already-installed/.test(daemon.stderr));
      assert.equal(await mainConnected(), true);
      const still = await first.request({ method: 'GET', path: '/api/status' });
      assert.equal(still.status, 200, 'the first connection still answers');
    } finally {
      first.sendClose();
      await first.closed;
    }
    await until(async () => (await mainConnected()) === false);
  });

  test("Main's own requests over its streams", async () => {
    for (const kind of ['http', 'control']) {
      const main = await connectMain(kind);
      try {
        const cases = [
          { method: 'GET', path: '/api/status', status: 200 },
          { method: 'GET', path: '/health', status: 404 },
          { method: 'GET', path: '/api/agent-scopes', status: 404 },
          { method: 'POST', path: '/api/status', status: 405 },
        ];
        for (const c of cases) {
          const r = await main.request({ method: c.method, path: c.path });
          assert.equal(r.status, c.status, `${kind}: ${c.method} ${c.path}`);
        }
        const status = JSON.parse((await main.request({ method: 'GET', path: '/api/status' })).body.toString());
        assert.equal(status.mainConnected, kind === 'http', `${kind}: what Main itself sees`);
      } finally {
        main.sendClose();
        await main.closed;
      }
      await until(async () => (await mainConnected()) === false);
    }
  });

  test('only the http connection counts as Main', async () => {
    const control = await connectMain('control');
    try {
      // A request answered over it proves the connection is installed.
      assert.equal((await control.request({ method: 'GET', path: '/api/status' })).status, 200);
      assert.equal(await mainConnected(), false, 'control alone');

      // The log goes through its own pipe: wait for the line, not for order.
      const installedLine = /\[MainBridge\] installed generation=([0-9]+)/;
      const installedSince = async (mark) => {
        await until(() => installedLine.test(daemon.stderr.slice(mark)));
        return Number(installedLine.exec(daemon.stderr.slice(mark))[1]);
      };
      const beforeFirst = daemon.stderr.length;
      const main = await connectMain('http');
      assert.equal(await mainConnected(), true, 'both kinds at once');
      const firstGeneration = await installedSince(beforeFirst);
      assert.equal((await main.request({ method: 'GET', path: '/api/status' })).status, 200);

      main.drop();
      await until(async () => (await mainConnected()) === false);
      assert.equal((await control.request({ method: 'GET', path: '/api/status' })).status, 200, 'control outlives http');

      const beforeAgain = daemon.stderr.length;
      const again = await connectMain('http');
      assert.equal(await mainConnected(), true, 'a new http connection after the old one left');
      assert.ok((await installedSince(beforeAgain)) > firstGeneration, 'the http slot counts on');
      again.sendClose();
      await again.closed;
      await until(async () => (await mainConnected()) === false);
    } finally {
      control.sendClose();
      await control.closed;
    }
  });
});
