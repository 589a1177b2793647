// A fake of the phone app's side of a secure remote-debug link, written from
// the wire description alone: it seals its JSON-RPC messages as envelopes
// with AES-256-GCM under the pairing key (Node's own crypto; the associated
// data is the seven length-prefixed routing fields), counts its own nonces
// ("A" + 11 digits), and opens the daemon's envelopes. It has no transport
// yet: a test hands its frames to whatever carries the link.
//
// Usage:
//   const phone = new FakePhone({ key, sessionId });
//   phone.notify('IDE.TransportReady', { vizudavore_v: 2, ... })  // frame text
//   phone.request('IDE.Ping', '1', { ... })
//   phone.respond('lan-probe-1000', { ... })
//   phone.open(daemonFrameText)  // { method, id, field, nonce, plaintext, value }
import { createCipheriv, createDecipheriv } from 'node:crypto';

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
  constructor({ key, sessionId, platform = 'Android', noncePrefix = 'A', counter = 0 }) {
    this.key = key;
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
