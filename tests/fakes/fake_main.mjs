// A fake of the IDE's Main process on a daemon's main connection: it opens
// the WebSocket with the subprotocol "ide-http-yamux-v1", runs the yamux
// client role (odd stream ids) with the `yamux-js` package, answers the
// daemon's requests from a script, sends its own HTTP/1.1 requests on its
// streams, and can misbehave on purpose (text or close messages, oversize
// messages, raw frames such as an even-id SYN or a GoAway, dropping the
// socket).
//
// Two gaps of yamux-js are bridged here, without touching the library:
// its decoder drops the bytes of a frame that arrives split over chunks, so
// incoming bytes are cut into whole frames before they reach it; and it never
// acts on FIN or RST, so those flags are read here and end the stream's
// readable side. Since it never sees a FIN, it would also keep every stream
// in its session for good, and once 256 are kept it resets every new one
// (its accept backlog): a stream whose two sides have both closed is taken
// out of the session here.
//
// Usage:
//   const main = await FakeMain.connect(`ws://127.0.0.1:${port}/transport`, {
//     respond: (req) => ({ status: 200, body: { ok: true } }),  // or null: never answer
//   });
//   main.requests            // daemon -> Main requests, in arrival order
//   await main.request({ method: 'GET', path: '/hello' })  // Main -> daemon
//   await main.closed        // resolves when the WebSocket ends
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'e2e', 'package.json'));
const WebSocket = require('ws');
const { Client } = require('yamux-js');

export const SUBPROTOCOL = 'ide-http-yamux-v1';
const HEADER = 12;
const FLAG = { SYN: 1, ACK: 2, FIN: 4, RST: 8 };
const TYPE = { DATA: 0, WINDOW_UPDATE: 1, PING: 2, GO_AWAY: 3 };

//! One yamux frame header (plus payload) as bytes.
export function frame(type, flags, id, length, payload = Buffer.alloc(0)) {
  const head = Buffer.alloc(HEADER);
  head.writeUInt8(0, 0);
  head.writeUInt8(type, 1);
  head.writeUInt16BE(flags, 2);
  head.writeUInt32BE(id, 4);
  head.writeUInt32BE(length, 8);
  return Buffer.concat([head, payload]);
}
frame.TYPE = TYPE;
frame.FLAG = FLAG;

// ---------------------------------------------------------------------------
// HTTP/1.1 on a byte stream, just enough for exact checks.

//! Splits a head into its first line and [name, value] pairs, in order.
function parseHead(text) {
  const lines = text.split('\r\n');
  const headers = lines.slice(1).map((line) => {
    const colon = line.indexOf(':');
    return [line.slice(0, colon).trim(), line.slice(colon + 1).trim()];
  });
  return { first: lines[0], headers };
}

function header(headers, name) {
  const found = headers.find(([n]) => n.toLowerCase() === name);
  return found ? found[1] : undefined;
}

//! Reads HTTP messages from a stream's bytes, one after the other.
class MessageReader {
  constructor(stream) {
    this.buffer = Buffer.alloc(0);
    this.ended = false;
    this.waiters = [];
    stream.on('data', (chunk) => {
      this.buffer = Buffer.concat([this.buffer, chunk]);
      this.wake();
    });
    stream.on('end', () => {
      this.ended = true;
      this.wake();
    });
    stream.on('error', () => {
      this.ended = true;
      this.wake();
    });
  }

  wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  async more() {
    if (this.ended) throw new Error('stream ended');
    await new Promise((resolve) => this.waiters.push(resolve));
  }

  //! Every byte until the peer's FIN.
  async rest() {
    while (!this.ended) await new Promise((resolve) => this.waiters.push(resolve));
    const all = this.buffer;
    this.buffer = Buffer.alloc(0);
    return all;
  }

  //! One message: { first, headers, body } (content-length or chunked).
  async message() {
    let end;
    while ((end = this.buffer.indexOf('\r\n\r\n')) < 0) await this.more();
    const head = parseHead(this.buffer.subarray(0, end).toString('latin1'));
    this.buffer = this.buffer.subarray(end + 4);
    let body;
    if ((header(head.headers, 'transfer-encoding') ?? '').toLowerCase() === 'chunked') {
      const parts = [];
      for (;;) {
        let lineEnd;
        while ((lineEnd = this.buffer.indexOf('\r\n')) < 0) await this.more();
        const size = parseInt(this.buffer.subarray(0, lineEnd).toString('latin1'), 16);
        while (this.buffer.length < lineEnd + 2 + size + 2) await this.more();
        parts.push(this.buffer.subarray(lineEnd + 2, lineEnd + 2 + size));
        this.buffer = this.buffer.subarray(lineEnd + 2 + size + 2);
        if (size === 0) break;
      }
      body = Buffer.concat(parts);
    } else {
      const length = Number(header(head.headers, 'content-length') ?? 0);
      while (this.buffer.length < length) await this.more();
      body = this.buffer.subarray(0, length);
      this.buffer = this.buffer.subarray(length);
    }
    return { ...head, body };
  }
}

function encodeBody(body) {
  if (body === undefined || body === null) return Buffer.alloc(0);
  if (Buffer.isBuffer(body)) return body;
  if (typeof body === 'string') return Buffer.from(body);
  return Buffer.from(JSON.stringify(body));
}

// ---------------------------------------------------------------------------

export class FakeMain {
  //! Opens the WebSocket; `options.respond(request)` answers daemon requests
  //! with { status, headers?, body? } (a non-Buffer body is sent as JSON), or
  //! null to never answer. `options.protocols` and `options.headers` change
  //! the upgrade request.
  static async connect(url, options = {}) {
    const ws = new WebSocket(url, options.protocols ?? [SUBPROTOCOL], {
      headers: options.headers ?? {},
      perMessageDeflate: false,
      maxPayload: 64 * 1024 * 1024,
    });
    const upgrade = await new Promise((resolve, reject) => {
      ws.once('upgrade', (res) => resolve(res));
      ws.once('unexpected-response', (_req, res) => reject(new Error(`upgrade refused: ${res.statusCode}`)));
      ws.once('error', reject);
    });
    await new Promise((resolve) => (ws.readyState === WebSocket.OPEN ? resolve() : ws.once('open', resolve)));
    return new FakeMain(ws, upgrade, options);
  }

  constructor(ws, upgrade, options) {
    this.ws = ws;
    //! The 101 answer's headers.
    this.upgradeHeaders = upgrade.headers;
    this.respond = options.respond ?? (() => ({ status: 404, body: { error: 'not found' } }));
    //! Requests the daemon sent: { streamId, method, target, headers: [[name, value]], body }.
    this.requests = [];
    //! Sizes of the binary messages the daemon sent.
    this.messageSizes = [];
    //! Text messages or close frames the daemon sent (it never should).
    this.unexpected = [];
    this.pending = Buffer.alloc(0);
    this.mux = new Client({ enableKeepAlive: false, logger: () => {} }, undefined);
    this.mux.onStream = (stream) => this.serveStream(stream);
    this.mux.on('error', () => {});
    this.mux.on('data', (bytes) => {
      if (ws.readyState === WebSocket.OPEN) ws.send(bytes, { binary: true });
    });
    //! Resolves with { code } once the WebSocket is gone; 1006 means the
    //! daemon closed the socket without a close frame.
    this.closed = new Promise((resolve) => ws.once('close', (code) => resolve({ code })));
    ws.on('message', (data, isBinary) => {
      if (!isBinary) {
        this.unexpected.push({ text: data.toString() });
        return;
      }
      this.messageSizes.push(data.length);
      this.feed(data);
    });
    ws.on('error', () => {});
  }

  //! Cuts the daemon's byte stream into whole frames for yamux-js, and acts
  //! on FIN and RST, which yamux-js ignores.
  feed(bytes) {
    this.pending = this.pending.length ? Buffer.concat([this.pending, bytes]) : bytes;
    while (this.pending.length >= HEADER) {
      const type = this.pending.readUInt8(1);
      const flags = this.pending.readUInt16BE(2);
      const id = this.pending.readUInt32BE(4);
      const length = this.pending.readUInt32BE(8);
      const size = HEADER + (type === TYPE.DATA ? length : 0);
      if (this.pending.length < size) break;
      const whole = this.pending.subarray(0, size);
      this.pending = this.pending.subarray(size);
      if (type === TYPE.GO_AWAY) this.goAwayCode = length;
      this.mux.write(Buffer.from(whole));
      if (flags & (FLAG.FIN | FLAG.RST)) {
        const stream = this.mux.streams?.get(id);
        if (stream && !stream.readableEnded && !stream.finSeen) {
          stream.finSeen = true;
          stream.resetSeen = (flags & FLAG.RST) !== 0;
          stream.push(null);
          this.release(stream);
        }
      }
    }
  }

  //! Closes our side of a stream, and lets the session forget it once the
  //! daemon's side is closed too.
  closeLocal(stream) {
    stream.close();
    stream.localClosed = true;
    this.release(stream);
  }

  release(stream) {
    if (stream.localClosed && (stream.finSeen || stream.resetSeen)) this.mux.closeStream(stream.ID());
  }

  async serveStream(stream) {
    const reader = new MessageReader(stream);
    let message;
    try {
      message = await reader.message();
    } catch {
      return;
    }
    const [method, target] = message.first.split(' ');
    const request = { streamId: stream.ID(), method, target, headers: message.headers, body: message.body };
    this.requests.push(request);
    const answer = await this.respond(request);
    if (!answer) return; // never answered
    if (answer.stream) {
      // A body kept open and sent in chunks: `answer.stream(writer)` gets
      // { write(bytes), end(), closed } and writes when it likes.
      let head = `HTTP/1.1 ${answer.status ?? 200} X\r\n`;
      for (const [n, v] of answer.headers ?? []) head += `${n}: ${v}\r\n`;
      head += 'transfer-encoding: chunked\r\n\r\n';
      stream.write(Buffer.from(head, 'latin1'));
      let ended = false;
      const writer = {
        write: (bytes) => {
          if (ended) return false;
          const data = Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes);
          if (data.length === 0) return true;
          stream.write(Buffer.concat([Buffer.from(`${data.length.toString(16)}\r\n`, 'latin1'), data, Buffer.from('\r\n')]));
          return true;
        },
        end: () => {
          if (ended) return;
          ended = true;
          stream.write(Buffer.from('0\r\n\r\n', 'latin1'), () => this.closeLocal(stream));
        },
        get closed() {
          return ended;
        },
      };
      answer.stream(writer);
      return;
    }
    const body = encodeBody(answer.body);
    const headers = answer.headers ?? [['content-type', 'application/json']];
    let head = `HTTP/1.1 ${answer.status} X\r\n`;
    for (const [n, v] of headers) head += `${n}: ${v}\r\n`;
    head += `content-length: ${body.length}\r\n\r\n`;
    // Closed only once every byte is out: yamux-js defers what exceeds the
    // peer's window, and a close before that would drop the rest.
    await new Promise((resolve) => stream.write(Buffer.concat([Buffer.from(head, 'latin1'), body]), resolve));
    this.closeLocal(stream);
  }

  //! Opens a stream on which `send(request)` may be called several times
  //! (keep-alive); `raw()` gives every byte until the daemon's FIN.
  openStream() {
    const stream = this.mux.open();
    const reader = new MessageReader(stream);
    return {
      id: stream.ID(),
      stream,
      send: async ({ method = 'GET', path = '/', headers = [], body } = {}) => {
        const bytes = encodeBody(body);
        // A "host" among `headers` replaces the default one.
        const named = headers.some(([n]) => n.toLowerCase() === 'host');
        let head = `${method} ${path} HTTP/1.1\r\n${named ? '' : 'host: 127.0.0.1\r\n'}`;
        for (const [n, v] of headers) head += `${n}: ${v}\r\n`;
        if (bytes.length) head += `content-length: ${bytes.length}\r\n`;
        stream.write(Buffer.concat([Buffer.from(head + '\r\n', 'latin1'), bytes]));
        const message = await reader.message();
        return { status: Number(message.first.split(' ')[1]), headers: message.headers, body: message.body };
      },
      raw: () => reader.rest(),
      close: () => this.closeLocal(stream),
    };
  }

  //! One request on a fresh stream, which is closed afterwards.
  async request(request) {
    const s = this.openStream();
    try {
      return await s.send(request);
    } finally {
      s.close();
    }
  }

  sendRaw(bytes) {
    this.ws.send(bytes, { binary: true });
  }
  sendText(text) {
    this.ws.send(text, { binary: false });
  }
  sendClose(code = 1000) {
    this.ws.close(code);
  }
  //! WebSocket ping; resolves with the pong's payload.
  ping(payload) {
    return new Promise((resolve) => {
      this.ws.once('pong', (data) => resolve(Buffer.from(data)));
      this.ws.ping(payload);
    });
  }
  //! Drops the TCP connection without a close frame.
  drop() {
    this.ws.terminate();
  }
}

//! A `respond` function for capability calls: POST "/capabilities" is
//! answered by the rule named after the body's "method" (`rules[method]`,
//! an object { status = 200, body = {}, delayMs, never } or a function of
//! the parsed body returning one); other capability calls (timing records
//! and the like) get 200 {}, and every other request 404. Rules may be
//! changed while the fake runs. `calls` lists the parsed capability bodies
//! with their raw bytes, in arrival order.
export function capabilityResponder(rules = {}) {
  const calls = [];
  const respond = async (request) => {
    if (request.method !== 'POST' || request.target !== '/capabilities') return { status: 404, body: { error: 'not found' } };
    const raw = request.body.toString();
    let body;
    try {
      body = JSON.parse(raw);
    } catch {
      body = undefined;
    }
    calls.push({ raw, body });
    let rule = body ? respond.rules[body.method] : undefined;
    // A rule may be a function, which may answer later (a promise).
    if (typeof rule === 'function') rule = await rule(body);
    if (!rule) return { status: 200, body: {} };
    if (rule.never) return null;
    if (rule.delayMs) await new Promise((resolve) => setTimeout(resolve, rule.delayMs));
    return { status: rule.status ?? 200, body: rule.body ?? {}, headers: rule.headers };
  };
  respond.rules = rules;
  respond.calls = calls;
  //! The capability calls of one method.
  respond.of = (method) => calls.filter((c) => c.body?.method === method);
  //! Holds every answer to `method` from now on until `answer(rule)` gives
  //! them `rule`; `asked()` tells whether a call of it came since.
  respond.hold = (method) => {
    let answer;
    const held = new Promise((resolve) => { answer = resolve; });
    const before = respond.of(method).length;
    respond.rules[method] = () => held;
    return { answer, asked: () => respond.of(method).length > before };
  };
  return respond;
}
