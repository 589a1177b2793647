// A fake of the phone app's side of a secure remote-debug link, written from
// the wire description alone: it seals its JSON-RPC messages as envelopes
// with AES-256-GCM under the pairing key (Node's own crypto; the associated
// data is the seven length-prefixed routing fields), counts its own nonces
// ("A" + 11 digits), and opens the daemon's envelopes. It has no transport
// yet: a test hands its frames to whatever carries the link.
//
// Usage:
//   const phone = new FakePhone({ key, sessionId });   // platform 'Android' unless given
//   phone.notify('IDE.TransportReady', { vizudavore_v: 2, ... })  // frame text
//   phone.request('IDE.Ping', '1', { ... })
//   phone.respond('lan-probe-1000', { ... })
//   phone.open(daemonFrameText)  // { method, id, field, nonce, plaintext, value }
//   phone.sessionChanged('e5', 5, 'added', session)      // dwem messages of the
//   phone.pageEvent(true, 'p1', page)                     // running instance, with
//   phone.cdp({ id, sessionId, requestId, message })      // the link's hello members
//
// An older app speaks the unsealed legacy protocol instead:
//   const old = new FakeLegacyPhone({ token });
//   old.hello(1)                       // "IDE.GetBasicParams" carrying the token
//   old.postEvent(devtoolsMessage, id) // "IDE.2.PostEvent", the message as text
//   old.lifecycle('onShow', { pageId: '17' })
//   old.closeConnect(4)
//   FakeLegacyPhone.read(sendText)     // a daemon request with its DevTools request
//   FakeLegacyPhone.fragments(text, id) // the envelopes a LAN link carries it in
import { createCipheriv, createDecipheriv } from 'node:crypto';
import net from 'node:net';

// The associated data: each field as a 4-byte big-endian length and its bytes.
export function envelopeAad(fields) {
  return Buffer.concat(
    fields.flatMap((field) => {
      const bytes = Buffer.from(field, 'utf8');
      const length = Buffer.alloc(4);
      length.writeUInt32BE(bytes.length);
      return [length, bytes];
    }),
  );
}

export class FakePhone {
  constructor({ key, sessionId, platform = 'Android', noncePrefix = 'A', counter = 0,
    hello = { vizudavore_v: 2, session_generation: 5, client_id: 1 }, miniappId = 'm1',
    instance = { instance_id: 'i1', operation_id: 'o1' } }) {
    this.key = key;
    this.hello = hello;
    this.miniappId = miniappId;
    this.instance = instance;
    this.sessionId = sessionId;
    this.platform = platform;
    this.noncePrefix = noncePrefix;
    this.counter = counter;
  }

  nextNonce() {
    this.counter += 1;
    return this.noncePrefix + String(this.counter).padStart(11, '0');
  }

  // One sealed envelope; `plaintext` is the JSON text of params or result.
  seal({ method, id, field, plaintext, nonce = this.nextNonce() }) {
    const cipher = createCipheriv('aes-256-gcm', this.key, Buffer.from(nonce, 'ascii'));
    cipher.setAAD(envelopeAad(['2.0', method ?? '', id ?? '', this.platform, this.sessionId, nonce, field]));
    const sealed = Buffer.concat([cipher.update(plaintext, 'utf8'), cipher.final(), cipher.getAuthTag()]);
    const envelope = { jsonrpc: '2.0' };
    if (method !== undefined) envelope.method = method;
    if (id !== undefined) envelope.id = id;
    Object.assign(envelope, { platform: this.platform, sessionId: this.sessionId, nonce, [field]: sealed.toString('base64') });
    return JSON.stringify(envelope);
  }

  notify(method, params) {
    return this.seal({ method, field: 'params', plaintext: JSON.stringify(params) });
  }

  request(method, id, params) {
    return this.seal({ method, id, field: 'params', plaintext: JSON.stringify(params) });
  }

  respond(id, result) {
    return this.seal({ id, field: 'result', plaintext: JSON.stringify(result) });
  }

  // Params of a dwem message: the link's hello members and the mini-program.
  dwem(extra) {
    return { ...this.hello, miniapp_id: this.miniappId, ...extra };
  }

  // "IDE.SessionChanged" for one session entry (its instance_id is the event's).
  sessionChanged(id, changeSeq, action, session) {
    return this.request('IDE.SessionChanged', id,
      this.dwem({ change_seq: changeSeq, action, instance_id: session.instance_id, session }));
  }

  // "IDE.PageShow" (show) or "IDE.PageHide" for a page entry.
  pageEvent(show, id, page) {
    return this.request(show ? 'IDE.PageShow' : 'IDE.PageHide', id, this.dwem(page));
  }

  // "IDE.CDP" of the running instance carrying one DevTools message (an
  // object, or a text sent as it is); a notification unless `id` is given.
  cdp({ id, sessionId, requestId, message, instanceId = this.instance.instance_id }) {
    const params = this.dwem({ instance_id: instanceId, session_id: sessionId });
    if (requestId !== undefined) params.request_id = requestId;
    params.message = typeof message === 'string' ? message : JSON.stringify(message);
    return id === undefined ? this.notify('IDE.CDP', params) : this.request('IDE.CDP', id, params);
  }

  // Opens an envelope of the daemon (platform "IDE"); throws when the tag
  // does not verify.
  open(frameText) {
    const envelope = JSON.parse(frameText);
    const field = 'result' in envelope ? 'result' : 'params';
    const sealed = Buffer.from(envelope[field], 'base64');
    const decipher = createDecipheriv('aes-256-gcm', this.key, Buffer.from(envelope.nonce, 'ascii'));
    decipher.setAAD(envelopeAad(['2.0', envelope.method ?? '', envelope.id ?? '', envelope.platform,
      envelope.sessionId, envelope.nonce, field]));
    decipher.setAuthTag(sealed.subarray(sealed.length - 16));
    const plaintext = Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()])
      .toString('utf8');
    return { method: envelope.method, id: envelope.id, field, nonce: envelope.nonce, platform: envelope.platform,
      plaintext, value: JSON.parse(plaintext) };
  }
}

// The phone app of an older generation: plain JSON-RPC 2.0 texts, no sealing.
// Its first message carries the pairing token, which turns the link legacy.
export class FakeLegacyPhone {
  constructor({ token }) {
    this.token = token;
  }

  message(method, id, params, extra = {}) {
    const message = { jsonrpc: '2.0', method };
    if (id !== undefined) message.id = id;
    if (params !== undefined) message.params = params;
    return JSON.stringify({ ...message, ...extra });
  }

  hello(id, token = this.token) {
    return this.message('IDE.GetBasicParams', id, {}, { token });
  }

  // DevTools traffic travels as a JSON text inside "IDE.2.PostEvent".
  postEvent(inner, id) {
    return this.message('IDE.2.PostEvent', id, typeof inner === 'string' ? inner : JSON.stringify(inner));
  }

  lifecycle(kind, params) {
    return this.postEvent({ method: `Remote.lifecycleEvent.${kind}`, params });
  }

  closeConnect(id) {
    return this.message('IDE.CloseConnect', id);
  }

  // A message as the fragment envelopes {"id","data","idx","total"} of a LAN
  // link: pieces of 0xF000 UTF-16 units, numbered from 1.
  static fragments(text, id) {
    const piece = 0xf000;
    const total = Math.max(1, Math.ceil(text.length / piece));
    const out = [];
    for (let k = 0; k < total; k += 1) {
      out.push(JSON.stringify({ id, data: text.slice(k * piece, (k + 1) * piece), idx: k + 1, total }));
    }
    return out;
  }

  // A daemon text: the JSON-RPC request and, for "Client.2.MainEvent" and
  // "Client.2.DomChange", the DevTools request its params text holds.
  static read(text) {
    const request = JSON.parse(text);
    const inner = typeof request.params === 'string' ? JSON.parse(request.params) : undefined;
    return { ...request, inner };
  }
}

// The USB stream frame: a 4-byte big-endian length (1..23069696) and that many
// bytes of UTF-8 text.
export const USB_FRAME_MAX = 23069696;

export function usbFrame(text) {
  const body = Buffer.from(text, 'utf8');
  const header = Buffer.alloc(4);
  header.writeUInt32BE(body.length);
  return Buffer.concat([header, body]);
}

// The daemon's messages on a USB link, from the texts its frames carried:
// sealed envelopes as they are, plain ones reassembled from their fragment
// envelopes {id, data, idx, total}.
export function usbLinkMessages(texts) {
  const parts = new Map();
  const out = [];
  for (const text of texts) {
    const piece = JSON.parse(text);
    if (piece.idx === undefined) {
      out.push(piece);
      continue;
    }
    const list = parts.get(piece.id) ?? [];
    list[piece.idx - 1] = piece.data;
    parts.set(piece.id, list);
    if (list.filter((d) => d !== undefined).length === piece.total) out.push(JSON.parse(list.join('')));
  }
  return out;
}

// The phone app's end of a simulated accessory: a Unix-socket server the
// fixture's phone connects to (its "peer"). Every byte the daemon writes
// arrives here; the frames are decoded (length and UTF-8 checked) and their
// texts kept in order. `send` writes the app's texts as frames.
//
//   const peer = await UsbFramePeer.listen(socketPath);
//   await peer.connected;          // the accessory was claimed
//   peer.texts                     // every text the daemon sent
//   peer.errors                    // what broke the framing, if anything
//   peer.send('{"id":1}')          // one frame; peer.sendRaw(bytes) as is
//   await peer.close();
export class UsbFramePeer {
  static async listen(socketPath) {
    const peer = new UsbFramePeer();
    await new Promise((resolve, reject) => {
      peer.server.once('error', reject);
      peer.server.listen(socketPath, resolve);
    });
    return peer;
  }

  constructor() {
    this.texts = [];
    this.errors = [];
    this.bytes = 0;
    this.ended = false;
    this.socket = null;
    this.pending = Buffer.alloc(0);
    this.decoder = new TextDecoder('utf-8', { fatal: true });
    this.waiters = [];
    let connect;
    this.connected = new Promise((resolve) => (connect = resolve));
    this.server = net.createServer((socket) => {
      this.socket = socket;
      socket.on('data', (chunk) => this.take(chunk));
      socket.on('end', () => {
        this.ended = true;
        this.wake();
      });
      socket.on('close', () => {
        this.ended = true;
        this.wake();
      });
      socket.on('error', () => {});
      connect(socket);
    });
  }

  take(chunk) {
    this.bytes += chunk.length;
    this.pending = Buffer.concat([this.pending, chunk]);
    while (this.pending.length >= 4) {
      const length = this.pending.readUInt32BE(0);
      if (length < 1 || length > USB_FRAME_MAX) {
        this.errors.push(`bad length ${length}`);
        this.pending = Buffer.alloc(0);
        break;
      }
      if (this.pending.length < 4 + length) break;
      const body = this.pending.subarray(4, 4 + length);
      this.pending = this.pending.subarray(4 + length);
      try {
        this.texts.push(this.decoder.decode(body));
      } catch {
        this.errors.push('invalid UTF-8');
      }
    }
    this.wake();
  }

  wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  // Resolves once `pred()` holds, or with false after `guardMs`.
  async until(pred, guardMs = 10000) {
    const deadline = Date.now() + guardMs;
    while (!pred()) {
      const left = deadline - Date.now();
      if (left <= 0) return false;
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, Math.min(left, 200));
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
    return true;
  }

  send(text) {
    this.socket.write(usbFrame(text));
  }

  sendRaw(bytes) {
    this.socket.write(bytes);
  }

  async close() {
    this.socket?.destroy();
    await new Promise((resolve) => this.server.close(() => resolve()));
  }
}
