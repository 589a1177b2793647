// Black-box tests of the HTTP layer, through the test server program that
// serves a few routes with it. Requests are made by Node's own HTTP stack,
// the `ws` and `eventsource` packages, and a raw socket where the exact bytes
// on the wire matter (HEAD, keep-alive, refused upgrades).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import WebSocket from 'ws';
import { EventSource } from 'eventsource';

const SERVER_PATH = path.join(process.env.BACKEND_TOOLS_DIR ?? '', 'http_test_server');

// Starts the test server and resolves once it has printed its port.
async function startServer() {
  const child = spawn(SERVER_PATH, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const port = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const newline = text.indexOf('\n');
      if (newline >= 0) resolve(JSON.parse(text.slice(0, newline)).port);
    });
    child.once('error', reject);
    exited.then(({ code }) => reject(new Error(`test server exited early (code ${code})`)));
  });
  return {
    port,
    base: `http://127.0.0.1:${port}`,
    exited,
    // Closing standard input is the server's signal to stop gracefully.
    stop() {
      child.stdin.end();
      return exited;
    },
    kill() {
      child.kill('SIGKILL');
    },
  };
}

// One TCP connection on which requests are written by hand and answers
// parsed by Content-Length, so that stray bytes (a body after HEAD) or a
// closed connection show up.
class RawConnection {
  static async open(port) {
    const socket = net.connect(port, '127.0.0.1');
    await once(socket, 'connect');
    return new RawConnection(socket);
  }

  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.closed = false;
    this.waiters = [];
    socket.on('data', (data) => {
      this.buffer = Buffer.concat([this.buffer, data]);
      this.wake();
    });
    socket.on('close', () => {
      this.closed = true;
      this.wake();
    });
    socket.on('error', () => {});
  }

  wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const waiter of waiters) waiter();
  }

  async until(check) {
    for (;;) {
      const result = check();
      if (result !== undefined) return result;
      if (this.closed) throw new Error('connection closed by the server');
      await new Promise((resolve) => this.waiters.push(resolve));
    }
  }

  async untilClosed() {
    while (!this.closed) await new Promise((resolve) => this.waiters.push(resolve));
  }

  async exchange(request, { head = false } = {}) {
    this.socket.write(request);
    const headEnd = await this.until(() => {
      const at = this.buffer.indexOf('\r\n\r\n');
      return at >= 0 ? at : undefined;
    });
    const [statusLine, ...lines] = this.buffer.subarray(0, headEnd).toString('latin1').split('\r\n');
    // Stray bytes before an answer (a body after HEAD, a body not drained)
    // would show up here.
    const statusMatch = /^HTTP\/1\.[01] (\d{3}) /.exec(statusLine);
    if (!statusMatch) throw new Error(`not a status line: ${JSON.stringify(statusLine)}`);
    const status = Number(statusMatch[1]);
    const headers = {};
    for (const line of lines) {
      const colon = line.indexOf(':');
      const name = line.slice(0, colon).trim().toLowerCase();
      const value = line.slice(colon + 1).trim();
      headers[name] = headers[name] === undefined ? value : `${headers[name]}, ${value}`;
    }
    const length = head ? 0 : Number(headers['content-length'] ?? 0);
    const end = headEnd + 4 + length;
    await this.until(() => (this.buffer.length >= end ? true : undefined));
    const body = this.buffer.subarray(headEnd + 4, end).toString('utf8');
    this.buffer = this.buffer.subarray(end);
    return { status, headers, body };
  }

  close() {
    this.socket.destroy();
  }
}

function get(port, target, extraHeaders = '') {
  return `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${extraHeaders}\r\n`;
}

function methods(allow) {
  return allow.split(',').map((m) => m.trim()).sort();
}

describe('http layer', () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(async () => {
    const { code } = await server.stop();
    assert.equal(code, 0);
  });

  describe('routing', () => {
    test('a GET route answers HEAD with the same head and no body', async () => {
      const conn = await RawConnection.open(server.port);
      try {
        const full = await conn.exchange(get(server.port, '/hello'));
        assert.equal(full.status, 200);
        assert.equal(full.body, 'hello');
        const head = await conn.exchange(`HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n`, { head: true });
        assert.equal(head.status, 200);
        for (const name of ['content-type', 'content-length', 'x-test-layer']) {
          assert.equal(head.headers[name], full.headers[name], name);
        }
        // Had a body followed the HEAD answer, this answer would not parse.
        const after = await conn.exchange(get(server.port, '/hello'));
        assert.equal(after.status, 200);
        assert.equal(after.body, 'hello');
      } finally {
        conn.close();
      }
    });

    test('a method the path does not serve is 405 with Allow and an empty body', async () => {
      const res = await fetch(`${server.base}/hello`, { method: 'DELETE' });
      assert.equal(res.status, 405);
      assert.deepEqual(methods(res.headers.get('allow')), ['GET', 'HEAD']);
      assert.equal(await res.text(), '');
      assert.equal(res.headers.get('x-test-layer'), 'yes', 'the layer wraps the 405 answer');
    });

    test('an unknown path is 404 with an empty body, through the layer', async () => {
      const res = await fetch(`${server.base}/no/such/path`);
      assert.equal(res.status, 404);
      assert.equal(await res.text(), '');
      assert.equal(res.headers.get('x-test-layer'), 'yes');
    });

    const captures = [
      { target: '/a/one/b', status: 200, body: 'x=one' },
      { target: '/a/two/c', status: 200, body: 'y=two' },
      { target: '/a/%20sp%2Fx/b', status: 200, body: 'x= sp/x' },
      { target: '/files/x/y/z', status: 200, body: 'file=x/y/z' },
      { target: '/files/single', status: 200, body: 'file=single' },
      { target: '/a/one/d', status: 404, body: '' },
      { target: '/a//b', status: 404, body: '' },
      { target: '/files/', status: 404, body: '' },
      { target: '/hello/', status: 404, body: '' },
    ];
    for (const { target, status, body } of captures) {
      test(`GET ${target} -> ${status} ${JSON.stringify(body)}`, async () => {
        const res = await fetch(`${server.base}${target}`);
        assert.equal(res.status, status);
        assert.equal(await res.text(), body);
      });
    }
  });

  describe('extractors', () => {
    const long = 'x'.repeat(300);
    const jsonCases = [
      { name: 'a valid body', type: 'application/json', body: '{"name":"a","count":3}', status: 200, text: '{"name":"a","count":3}' },
      { name: 'a charset parameter', type: 'Application/JSON; charset=utf-8', body: '{"count":1,"name":"b"}', status: 200, text: '{"name":"b","count":1}' },
      { name: 'a text/plain body', type: 'text/plain', body: '{"name":"a","count":3}', status: 415, text: 'Expected request with `Content-Type: application/json`' },
      { name: 'no content type', type: null, body: '{"name":"a","count":3}', status: 415, text: 'Expected request with' },
      { name: 'malformed JSON', type: 'application/json', body: '{"name":', status: 400, text: 'Failed to parse the request body as JSON: ' },
      { name: 'trailing garbage', type: 'application/json', body: '{"name":"a","count":3} x', status: 400, text: 'Failed to parse the request body as JSON: ' },
      { name: 'an unknown member', type: 'application/json', body: '{"name":"a","count":3,"extra":1}', status: 422, text: 'Failed to deserialize the JSON body into the target type: ' },
      { name: 'a missing member', type: 'application/json', body: '{"name":"a"}', status: 422, text: 'Failed to deserialize the JSON body into the target type: ' },
      { name: 'a duplicate member', type: 'application/json', body: '{"name":"a","name":"b","count":1}', status: 422, text: 'Failed to deserialize the JSON body into the target type: ' },
      { name: 'a wrong type', type: 'application/json', body: '{"name":"a","count":"3"}', status: 422, text: 'Failed to deserialize the JSON body into the target type: ' },
      { name: 'an integer out of range', type: 'application/json', body: '{"name":"a","count":4294967296}', status: 422, text: 'Failed to deserialize the JSON body into the target type: ' },
      { name: 'a body over the route limit', type: 'application/json', body: `{"name":"${long}","count":1}`, status: 413, text: '' },
    ];
    for (const c of jsonCases) {
      test(`POST /json with ${c.name} -> ${c.status}`, async () => {
        const headers = c.type ? { 'content-type': c.type } : {};
        const res = await fetch(`${server.base}/json`, { method: 'POST', headers, body: c.body });
        assert.equal(res.status, c.status);
        const text = await res.text();
        if (c.status === 200) {
          assert.equal(res.headers.get('content-type'), 'application/json');
          assert.equal(text, c.text);
        } else {
          assert.match(res.headers.get('content-type'), /^text\/plain/);
          assert.ok(text.startsWith(c.text), `"${text}" should start with "${c.text}"`);
        }
      });
    }

    const queryCases = [
      { query: '?limit=5', status: 200, json: { limit: 5, verbose: null, name: 'none' } },
      { query: '?limit=%35&verbose=true&name=a+b%21', status: 200, json: { limit: 5, verbose: true, name: 'a b!' } },
      { query: '?limit=7&unknown=1&other', status: 200, json: { limit: 7, verbose: null, name: 'none' } },
      { query: '', status: 400 },
      { query: '?', status: 400 },
      { query: '?limit=1&limit=2', status: 400 },
      { query: '?limit=abc', status: 400 },
      { query: '?limit=-1', status: 400 },
      { query: '?limit=4294967296', status: 400 },
      { query: '?limit=1&verbose=yes', status: 400 },
      { query: '?limit=1&name=%zz', status: 400 },
    ];
    for (const c of queryCases) {
      test(`GET /query${c.query} -> ${c.status}`, async () => {
        const res = await fetch(`${server.base}/query${c.query}`);
        assert.equal(res.status, c.status);
        if (c.status === 200) {
          assert.deepEqual(await res.json(), c.json);
        } else {
          const text = await res.text();
          assert.ok(text.startsWith('Failed to deserialize query string'), text);
        }
      });
    }
  });

  describe('connections', () => {
    test('two requests on one connection, the first with a body nobody read', async () => {
      const conn = await RawConnection.open(server.port);
      try {
        const body = 'some bytes the handler ignores';
        const first = await conn.exchange(
          `POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: ${body.length}\r\n\r\n${body}`,
        );
        assert.equal(first.status, 200);
        assert.equal(first.body, 'ignored');
        assert.notEqual(first.headers.connection, 'close');
        const second = await conn.exchange(get(server.port, '/hello'));
        assert.equal(second.status, 200);
        assert.equal(second.body, 'hello');
      } finally {
        conn.close();
      }
    });

    test('a chunked body nobody read is drained too', async () => {
      const conn = await RawConnection.open(server.port);
      try {
        const first = await conn.exchange(
          'POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n',
        );
        assert.equal(first.status, 200);
        const second = await conn.exchange(get(server.port, '/a/k/b'));
        assert.equal(second.body, 'x=k');
      } finally {
        conn.close();
      }
    });

    test('a client that expects 100-continue is told to go on when the handler reads the body', async () => {
      const conn = await RawConnection.open(server.port);
      try {
        const body = '{"name":"c","count":9}';
        const interim = await conn.exchange(
          'POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n' +
            `Content-Length: ${body.length}\r\nExpect: 100-continue\r\n\r\n`,
        );
        assert.equal(interim.status, 100);
        const final = await conn.exchange(body);
        assert.equal(final.status, 200);
        assert.equal(final.body, body);
      } finally {
        conn.close();
      }
    });

    const refusedBodies = [
      {
        name: 'a chunked body over the limit',
        request: `POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n` +
          `12c\r\n${'x'.repeat(300)}\r\n0\r\n\r\n`,
      },
      {
        name: 'a body of 1 MiB announced and sent in full',
        request: `POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n` +
          'x'.repeat(1048576),
      },
    ];
    for (const { name, request } of refusedBodies) {
      test(`${name} is answered 413 and the connection closed`, async () => {
        const conn = await RawConnection.open(server.port);
        const res = await conn.exchange(request);
        assert.equal(res.status, 413);
        assert.equal(res.headers.connection, 'close');
        await conn.untilClosed();
      });
    }

    test('"Connection: close" from the client ends the connection after the answer', async () => {
      const conn = await RawConnection.open(server.port);
      const res = await conn.exchange(get(server.port, '/hello', 'Connection: close\r\n'));
      assert.equal(res.body, 'hello');
      await conn.untilClosed();
    });

    test('a request head that is not HTTP is answered 400 and the connection closed', async () => {
      const conn = await RawConnection.open(server.port);
      const res = await conn.exchange('GET /hello HTTP/1.1\r\nBad Header Line\r\n\r\n');
      assert.equal(res.status, 400);
      await conn.untilClosed();
    });
  });

  describe('server-sent events', () => {
    test('the events arrive as an event-stream client reads them', async () => {
      const source = new EventSource(`${server.base}/events`);
      try {
        const received = [];
        const done = new Promise((resolve, reject) => {
          const take = (type) => (event) => {
            received.push({ type, data: event.data, id: event.lastEventId });
            if (received.length === 3) resolve();
          };
          source.addEventListener('greeting', take('greeting'));
          source.addEventListener('multi', take('multi'));
          source.addEventListener('message', take('message'));
          source.onerror = (e) => reject(new Error(`event source failed: ${e.message}`));
        });
        await done;
        assert.deepEqual(received, [
          { type: 'greeting', data: 'hello', id: '1' },
          { type: 'multi', data: 'line one\nline two', id: '2' },
          { type: 'message', data: 'plain', id: '3' },
        ]);
      } finally {
        source.close();
      }
    });
  });

  describe('websocket', () => {
    test('selects the offered subprotocol and echoes text and binary messages', async () => {
      const ws = new WebSocket(`ws://127.0.0.1:${server.port}/ws`, ['other', 'test-proto']);
      await once(ws, 'open');
      try {
        assert.equal(ws.protocol, 'test-proto');
        ws.send('hello there');
        const [text, textIsBinary] = await once(ws, 'message');
        assert.equal(textIsBinary, false);
        assert.equal(text.toString(), 'hello there');
        ws.send(Buffer.from([0, 1, 2, 255]));
        const [binary, binaryIsBinary] = await once(ws, 'message');
        assert.equal(binaryIsBinary, true);
        assert.deepEqual([...binary], [0, 1, 2, 255]);
      } finally {
        ws.close();
      }
    });

    test('a message over the limit closes the connection with 1009', async () => {
      const ws = new WebSocket(`ws://127.0.0.1:${server.port}/ws`, ['test-proto']);
      await once(ws, 'open');
      ws.send('y'.repeat(2000));
      const [code] = await once(ws, 'close');
      assert.equal(code, 1009);
    });

    const key = 'dGhlIHNhbXBsZSBub25jZQ==';
    const upgradeCases = [
      { name: 'no Sec-WebSocket-Key', headers: 'Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: test-proto\r\n', status: 400, text: '`Sec-WebSocket-Key` header missing' },
      { name: 'version 12', headers: `Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 12\r\nSec-WebSocket-Key: ${key}\r\n`, status: 400, text: '`Sec-WebSocket-Version`' },
      { name: 'an upgrade to something else', headers: `Connection: Upgrade\r\nUpgrade: h2c\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${key}\r\n`, status: 400, text: '`Upgrade` header' },
      { name: 'no upgrade token in Connection', headers: `Connection: keep-alive\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${key}\r\n`, status: 400, text: 'Connection header' },
      { name: 'no subprotocol (the route\'s own check)', headers: `Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${key}\r\n`, status: 400, text: 'subprotocol test-proto required' },
    ];
    for (const c of upgradeCases) {
      test(`an upgrade with ${c.name} is refused ${c.status}`, async () => {
        const conn = await RawConnection.open(server.port);
        try {
          const res = await conn.exchange(`GET /ws HTTP/1.1\r\nHost: x\r\n${c.headers}\r\n`);
          assert.equal(res.status, c.status);
          assert.ok(res.body.startsWith(c.text), res.body);
        } finally {
          conn.close();
        }
      });
    }
  });
});

describe('graceful stop', () => {
  test('ends event streams, closes idle connections and WebSockets, then exits 0', async () => {
    const server = await startServer();
    try {
      // An event stream that has gone quiet long enough to get a keep-alive comment.
      const stream = await new Promise((resolve, reject) => {
        http.get(`${server.base}/events`, resolve).on('error', reject);
      });
      assert.equal(stream.headers['content-type'], 'text/event-stream');
      assert.equal(stream.headers['cache-control'], 'no-cache');
      let text = '';
      const streamEnded = new Promise((resolve) => stream.on('end', resolve));
      await new Promise((resolve) => {
        stream.on('data', (chunk) => {
          text += chunk;
          if (text.includes('\n: keep-alive\n')) resolve();
        });
      });
      assert.ok(text.startsWith('event: greeting\nid: 1\ndata: hello\n\n'), text);

      // An idle keep-alive connection.
      const idle = await RawConnection.open(server.port);
      assert.equal((await idle.exchange(get(server.port, '/hello'))).status, 200);

      // An open WebSocket.
      const ws = new WebSocket(`ws://127.0.0.1:${server.port}/ws`, ['test-proto']);
      await once(ws, 'open');
      const wsClosed = once(ws, 'close');

      const { code } = await server.stop();
      assert.equal(code, 0);
      await streamEnded;
      await idle.untilClosed();
      const [closeCode] = await wsClosed;
      assert.equal(closeCode, 1001);
    } finally {
      server.kill();
    }
  });
});
