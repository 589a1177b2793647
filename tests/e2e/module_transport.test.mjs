// Black-box tests of the main connection: the transport test host serves a
// transport route and a few routes; the fake Main (ws + yamux-js, client
// role) connects, answers the host's requests toward Main and sends its own.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { FakeMain, frame, SUBPROTOCOL } from '../fakes/fake_main.mjs';

const HOST_PATH = path.join(process.env.BACKEND_TOOLS_DIR ?? '', 'transport_test_host');

// Starts the host; `stderr` collects its log lines.
async function startHost(args = []) {
  const child = spawn(HOST_PATH, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const host = { stderr: '', child };
  child.stderr.on('data', (chunk) => (host.stderr += chunk));
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  host.port = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const newline = text.indexOf('\n');
      if (newline >= 0) resolve(JSON.parse(text.slice(0, newline)).port);
    });
    exited.then((code) => reject(new Error(`host exited early (${code})`)));
  });
  host.url = `ws://127.0.0.1:${host.port}/transport`;
  host.stop = () => {
    child.stdin.end();
    return exited;
  };
  // Resolves once stderr holds `line`; fails (instead of hanging) when it
  // never comes.
  host.waitForLine = async (line) => {
    for (let i = 0; !host.stderr.includes(line); i++) {
      if (i > 2000) throw new Error(`no line "${line}" in:\n${host.stderr}`);
      await new Promise((r) => setTimeout(r, 10));
    }
  };
  return host;
}

// Asks the host to send one request toward Main.
async function mainCall(host, call) {
  const res = await fetch(`http://127.0.0.1:${host.port}/main-call`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(call),
  });
  return res.json();
}

describe('module transport', () => {
  let host;
  before(async () => {
    host = await startHost();
  });
  after(async () => {
    await host.stop();
  });

  test('without Main the bridge answers 503 and logs the path only', async () => {
    const first = await mainCall(host, { method: 'GET', path: '/workspaces' });
    assert.deepEqual(first, { status: 503, value: { error: 'Main connection unavailable' }, unavailable: true });
    await mainCall(host, { method: 'GET', path: '/workspaces?q=1' });
    const noClient = () => host.stderr.split('\n').filter((l) => l.includes('reason=no-client'));
    await host.waitForLine('path=/workspaces reason=no-client\n[MainBridge] unavailable method=GET path=/workspaces reason=no-client');
    const lines = noClient();
    assert.deepEqual(lines, [
      '[MainBridge] unavailable method=GET path=/workspaces reason=no-client',
      '[MainBridge] unavailable method=GET path=/workspaces reason=no-client',
    ]);
  });

  test('upgrade refusals', async () => {
    const cases = [
      { name: 'no subprotocol', protocols: [], status: 400 },
      { name: 'a list', protocols: [SUBPROTOCOL, 'other'], status: 400 },
      { name: 'other case', protocols: ['IDE-HTTP-YAMUX-V1'], status: 400 },
      { name: 'origin present', protocols: [SUBPROTOCOL], headers: { origin: 'null' }, status: 403 },
    ];
    for (const c of cases) {
      await assert.rejects(
        FakeMain.connect(host.url, { protocols: c.protocols, headers: c.headers }),
        new RegExp(`upgrade refused: ${c.status}`),
        c.name,
      );
    }
  });

  test('requests toward Main, both directions, and the WebSocket edges', async () => {
    const main = await FakeMain.connect(host.url, {
      respond: (req) => {
        if (req.target === '/silent') return null;
        if (req.target.startsWith('/sized/')) {
          const size = Number(req.target.slice('/sized/'.length));
          return { status: 200, body: Buffer.from('"' + 'a'.repeat(size - 2) + '"') };
        }
        if (req.target === '/empty') return { status: 204, body: Buffer.alloc(0) };
        return { status: 200, body: { got: req.target } };
      },
    });
    assert.equal(main.upgradeHeaders['sec-websocket-protocol'], SUBPROTOCOL);
    await host.waitForLine('[MainBridge] installed generation=1');

    // Two calls arrive on streams 2 then 4 with exactly two headers.
    const a = await mainCall(host, { method: 'GET', path: '/workspaces' });
    const b = await mainCall(host, { method: 'POST', path: '/capabilities?x=1', body: { method: 'm' } });
    assert.deepEqual(a, { status: 200, value: { got: '/workspaces' }, unavailable: false });
    assert.deepEqual(b.value, { got: '/capabilities?x=1' });
    assert.deepEqual(main.requests.map((r) => r.streamId), [2, 4]);
    assert.deepEqual(main.requests[0].headers, [
      ['host', 'desktop-main'],
      ['content-type', 'application/json'],
    ]);
    assert.deepEqual(main.requests[1].headers.slice(0, 2), [
      ['host', 'desktop-main'],
      ['content-type', 'application/json'],
    ]);
    assert.equal(main.requests[1].body.toString(), '{"method":"m"}');

    // Limits, parsing, the deadline, and refused paths.
    const cases = [
      { path: '/sized/65536', limit: 65536, expect: (r) => r.status === 200 },
      { path: '/sized/65537', limit: 65536, expect: (r) => r.error === 'response body exceeds configured limit' },
      { path: '/empty', expect: (r) => typeof r.error === 'string' && r.error.length > 0 },
      { path: '/silent', timeout_ms: 300, expect: (r) => r.error === 'Main request timed out' },
      { path: '//x', expect: (r) => r.error === 'path must be an origin-form path without CR or LF' },
      { path: '/a\nb', expect: (r) => r.error === 'path must be an origin-form path without CR or LF' },
    ];
    for (const c of cases) {
      const before = main.requests.length;
      const reply = await mainCall(host, { method: 'GET', path: c.path, limit: c.limit, timeout_ms: c.timeout_ms });
      assert.ok(c.expect(reply), `${c.path}: ${JSON.stringify(reply)}`);
      if (c.path === '//x' || c.path.includes('\n')) assert.equal(main.requests.length, before, 'nothing reaches Main');
    }
    // A time-out is not logged.
    assert.ok(!host.stderr.includes('reason=request-failed'), host.stderr);

    // Main -> daemon: two requests on one stream (keep-alive); an idle stream stays open.
    const idle = main.openStream();
    const s = main.openStream();
    const r1 = await s.send({ method: 'GET', path: '/hello' });
    const r2 = await s.send({ method: 'GET', path: '/hello' });
    assert.deepEqual([r1.status, r1.body.toString(), r2.status, r2.body.toString()], [200, 'hello', 200, 'hello']);
    s.close();

    // A 1 MiB echo: every binary message from the daemon is at most 16,384 bytes.
    const big = Buffer.alloc(1 << 20, 0x61);
    main.messageSizes.length = 0;
    const echoed = await main.request({ method: 'POST', path: '/echo', body: big, headers: [['content-type', 'application/octet-stream']] });
    assert.equal(echoed.status, 200);
    assert.ok(echoed.body.equals(big));
    assert.ok(main.messageSizes.length > 64);
    assert.ok(Math.max(...main.messageSizes) <= 16384, `largest message ${Math.max(...main.messageSizes)}`);

    // Pings get pongs with the same payload; a message of exactly 2 MiB is
    // taken (one frame for a stream nobody knows, which is skipped).
    const pong = await main.ping(Buffer.from('abc123'));
    assert.equal(pong.toString(), 'abc123');
    main.sendRaw(frame(frame.TYPE.DATA, 0, 999, 2097152 - 12, Buffer.alloc(2097152 - 12)));
    const after = await main.request({ method: 'GET', path: '/hello' });
    assert.equal(after.status, 200);

    // The idle stream is still usable.
    const late = await idle.send({ method: 'GET', path: '/hello' });
    assert.equal(late.status, 200);
    assert.deepEqual(main.unexpected, []);

    // One byte more than 2 MiB ends the session.
    main.sendRaw(frame(frame.TYPE.DATA, 0, 999, 2097153 - 12, Buffer.alloc(2097153 - 12)));
    await host.waitForLine('[MainBridge] removed generation=1');
    await main.closed;
  });

  test('misbehaviour ends the session; reconnecting gets the next generation', async () => {
    const cases = [
      { name: 'text message', act: (m) => m.sendText('hello') },
      { name: 'close frame', act: (m) => m.sendClose(1000) },
      { name: 'even-id SYN', act: (m) => m.sendRaw(frame(frame.TYPE.WINDOW_UPDATE, frame.FLAG.SYN, 2, 0)) },
      { name: 'GoAway', act: (m) => m.sendRaw(frame(frame.TYPE.GO_AWAY, 0, 0, 0)) },
      { name: 'dropped connection', act: (m) => m.drop() },
    ];
    let generation = 1;
    for (const c of cases) {
      const main = await FakeMain.connect(host.url, { respond: () => ({ status: 200, body: {} }) });
      generation += 1;
      await host.waitForLine(`[MainBridge] installed generation=${generation}`);
      c.act(main);
      await host.waitForLine(`[MainBridge] removed generation=${generation}`);
      const { code } = await main.closed;
      if (c.name === 'even-id SYN') assert.equal(main.goAwayCode, 1, 'protocol-error GoAway');
      if (c.name !== 'close frame' && c.name !== 'dropped connection') assert.equal(code, 1006, `${c.name}: no close frame`);
      assert.deepEqual(main.unexpected, [], c.name);
    }
    const status = await (await fetch(`http://127.0.0.1:${host.port}/bridge`)).json();
    assert.deepEqual(status, { available: false });
  });

  test('a second connection while one is open is closed at once', async () => {
    const first = await FakeMain.connect(host.url);
    const second = await FakeMain.connect(host.url);
    await host.waitForLine('[MainBridge] install rejected reason=already-installed');
    const { code } = await second.closed;
    assert.equal(code, 1006);
    const ok = await first.request({ method: 'GET', path: '/hello' });
    assert.equal(ok.status, 200);
    first.drop();
    await first.closed;
  });

  // Under AddressSanitizer a leak at exit changes the status: this is where
  // the host's own memory is checked.
  test('the end of input ends the host with status 0', async () => {
    assert.equal(await host.stop(), 0, host.stderr);
  });
});

describe('capacity refusal', () => {
  let host;
  before(async () => {
    host = await startHost(['--task-cap', '2']);
  });
  after(async () => {
    await host.stop();
  });

  test('a stream beyond the task cap reads exactly the 137-byte answer', async () => {
    const main = await FakeMain.connect(host.url);
    const held = [main.openStream(), main.openStream()];
    // Make sure both are being served before the third arrives.
    for (const s of held) assert.equal((await s.send({ method: 'GET', path: '/hello' })).status, 200);
    const refused = main.openStream();
    const bytes = await refused.raw();
    const expected =
      'HTTP/1.1 503 Service Unavailable\r\ncontent-type: application/json\r\ncontent-length: 30\r\nconnection: close\r\n\r\n' +
      '{"error":"transport_capacity"}';
    assert.equal(bytes.length, 137);
    assert.equal(bytes.toString('latin1'), expected);
    // The session goes on, and a finished stream makes room again.
    held[0].close();
    held[0].stream.destroy();
    let answer;
    for (let i = 0; i < 100 && answer?.status !== 200; i++) {
      const s = main.openStream();
      answer = await s.send({ method: 'GET', path: '/hello' }).catch(() => null);
      if (answer?.status !== 200) await new Promise((r) => setTimeout(r, 20));
    }
    assert.equal(answer?.status, 200);
    main.drop();
  });
});
