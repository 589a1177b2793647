// A fake of the operating system's USB multiplexer service and of one iOS
// device's lockdown service behind it, written from the wire description:
// frames of a 16-byte little-endian header (length, version, message, tag)
// and an XML property list on a Unix socket; after a successful "Connect" the
// same socket carries lockdown frames (big-endian 32-bit length + property
// list) and, when the session asks for it, TLS with a test device certificate.
//
// Everything is scripted by the test and every request is recorded:
//   { kind: 'usbmux', header: [length, version, message, tag], keys, values }
//   { kind: 'lockdown', tls, keys, values }
//   { kind: 'tls', servername, clientCert (DER Buffer or null) }
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import net from 'node:net';
import tls from 'node:tls';
import fs from 'node:fs';
import path from 'node:path';

// ---- XML property lists ----------------------------------------------------------

const unescapeXml = (s) =>
  s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&amp;/g, '&');
const escapeXml = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

/** Reads an XML property list; dictionaries become Maps (key order kept). */
export function parseXmlPlist(text) {
  const tokens = [...text.matchAll(/<(\/?)([A-Za-z]+)[^>]*?(\/?)>|([^<]+)/g)];
  let i = tokens.findIndex((t) => t[2] === 'plist' && !t[1]) + 1;
  if (i === 0) throw new Error('no plist element');
  const skipSpace = () => {
    while (i < tokens.length && tokens[i][4] !== undefined && !tokens[i][4].trim()) i++;
  };
  const textUntil = (tag) => {
    let out = '';
    while (i < tokens.length && !(tokens[i][1] === '/' && tokens[i][2] === tag)) out += tokens[i++][4] ?? '';
    i++;
    return unescapeXml(out);
  };
  const value = () => {
    skipSpace();
    const t = tokens[i++];
    if (!t || t[4] !== undefined) throw new Error('expected an element');
    const [, close, tag, empty] = t;
    if (close) throw new Error(`unexpected </${tag}>`);
    switch (tag) {
      case 'dict': {
        const m = new Map();
        if (empty) return m;
        for (;;) {
          skipSpace();
          if (tokens[i][1] === '/' && tokens[i][2] === 'dict') {
            i++;
            return m;
          }
          if (tokens[i][2] !== 'key') throw new Error('expected key');
          i++;
          const k = textUntil('key');
          m.set(k, value());
        }
      }
      case 'array': {
        const a = [];
        if (empty) return a;
        for (;;) {
          skipSpace();
          if (tokens[i][1] === '/' && tokens[i][2] === 'array') {
            i++;
            return a;
          }
          a.push(value());
        }
      }
      case 'string':
        return empty ? '' : textUntil('string');
      case 'integer':
        return Number(textUntil('integer'));
      case 'data':
        return Buffer.from(empty ? '' : textUntil('data').replace(/\s+/g, ''), 'base64');
      case 'true':
        return true;
      case 'false':
        return false;
      default:
        throw new Error(`unknown element ${tag}`);
    }
  };
  return value();
}

function xmlValue(v) {
  if (v instanceof Map) return `<dict>${[...v].map(([k, x]) => `<key>${escapeXml(k)}</key>${xmlValue(x)}`).join('')}</dict>`;
  if (Buffer.isBuffer(v)) return `<data>${v.toString('base64')}</data>`;
  if (Array.isArray(v)) return `<array>${v.map(xmlValue).join('')}</array>`;
  if (typeof v === 'boolean') return v ? '<true/>' : '<false/>';
  if (typeof v === 'number' || typeof v === 'bigint') return `<integer>${v}</integer>`;
  if (typeof v === 'string') return `<string>${escapeXml(v)}</string>`;
  if (v && typeof v === 'object') return xmlValue(new Map(Object.entries(v)));
  throw new Error(`cannot write ${v}`);
}

/** An XML property list document. */
export function xmlPlist(v) {
  return Buffer.from(
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
      '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n' +
      `<plist version="1.0">\n${xmlValue(v)}\n</plist>\n`,
  );
}

// ---- Binary property lists (writer only) ---------------------------------------------

/** The binary form ("bplist00") of strings, integers, booleans, data, arrays and dictionaries. */
export function binaryPlist(root) {
  const objects = [];
  const add = (v) => {
    const index = objects.length;
    objects.push(null);
    if (v && typeof v === 'object' && !Buffer.isBuffer(v) && !Array.isArray(v) && !(v instanceof Map)) v = new Map(Object.entries(v));
    if (v instanceof Map) {
      const keys = [...v.keys()].map(add);
      const values = [...v.values()].map(add);
      objects[index] = { kind: 'dict', keys, values };
    } else if (Array.isArray(v)) {
      objects[index] = { kind: 'array', items: v.map(add) };
    } else {
      objects[index] = { kind: 'scalar', v };
    }
    return index;
  };
  add(root);
  const ref = (n) => Buffer.from([(n >> 8) & 0xff, n & 0xff]);
  const lengthMarker = (kind, n) => {
    if (n < 15) return Buffer.from([(kind << 4) | n]);
    const b = Buffer.alloc(9);
    b[0] = 0x13;
    b.writeBigUInt64BE(BigInt(n), 1);
    return Buffer.concat([Buffer.from([(kind << 4) | 0xf]), b]);
  };
  const encode = (o) => {
    if (o.kind === 'dict') return Buffer.concat([lengthMarker(0xd, o.keys.length), ...o.keys.map(ref), ...o.values.map(ref)]);
    if (o.kind === 'array') return Buffer.concat([lengthMarker(0xa, o.items.length), ...o.items.map(ref)]);
    const v = o.v;
    if (typeof v === 'boolean') return Buffer.from([v ? 0x09 : 0x08]);
    if (typeof v === 'number' || typeof v === 'bigint') {
      const b = Buffer.alloc(9);
      b[0] = 0x13;
      b.writeBigInt64BE(BigInt(v), 1);
      return b;
    }
    if (Buffer.isBuffer(v)) return Buffer.concat([lengthMarker(0x4, v.length), v]);
    if (typeof v === 'string') {
      if (/^[\x00-\x7f]*$/.test(v)) return Buffer.concat([lengthMarker(0x5, v.length), Buffer.from(v, 'latin1')]);
      const u = Buffer.from(v, 'utf16le').swap16();
      return Buffer.concat([lengthMarker(0x6, u.length / 2), u]);
    }
    throw new Error(`cannot write ${v}`);
  };
  const parts = [Buffer.from('bplist00')];
  const offsets = [];
  let at = 8;
  for (const o of objects) {
    const b = encode(o);
    offsets.push(at);
    parts.push(b);
    at += b.length;
  }
  const table = Buffer.alloc(offsets.length * 4);
  offsets.forEach((o, k) => table.writeUInt32BE(o, k * 4));
  const trailer = Buffer.alloc(32);
  trailer[6] = 4;
  trailer[7] = 2;
  trailer.writeBigUInt64BE(BigInt(objects.length), 8);
  trailer.writeBigUInt64BE(0n, 16);
  trailer.writeBigUInt64BE(BigInt(at), 24);
  return Buffer.concat([...parts, table, trailer]);
}

// ---- Pairing identities ----------------------------------------------------------------

/**
 * A self-signed P-256 certificate and its key, made with openssl at test time
 * in `dir` (a private folder of the test; files 0600): { key, cert } as PEM
 * Buffers and `der`, the certificate's DER bytes.
 */
export function testIdentity(dir, name) {
  const key = path.join(dir, `${name}.key`);
  const cert = path.join(dir, `${name}.crt`);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-subj', `/CN=${name}`, '-days', '2'], { stdio: 'ignore' });
  fs.chmodSync(key, 0o600);
  fs.chmodSync(cert, 0o600);
  const certPem = fs.readFileSync(cert);
  return { key: fs.readFileSync(key), cert: certPem, der: new crypto.X509Certificate(certPem).raw };
}

/**
 * The multiplexer's pair record (binary property list) of this computer
 * (`host`) with a device (`device`), identities of `testIdentity`; an
 * override of `undefined` leaves the entry out.
 */
export function testPairRecord({ host, device }, overrides = {}) {
  const record = {
    DeviceCertificate: device.cert,
    HostCertificate: host.cert,
    HostID: 'HOST-1',
    // The key section comes second, after a certificate section.
    HostPrivateKey: Buffer.concat([host.cert, host.key]),
    SystemBUID: 'BUID-1',
    ...overrides,
  };
  for (const [k, v] of Object.entries(record)) if (v === undefined) delete record[k];
  return binaryPlist(record);
}

// ---- Frames ------------------------------------------------------------------------------

export function usbmuxFrame(body, { length, version = 1, message = 8, tag = 1 } = {}) {
  const h = Buffer.alloc(16);
  h.writeUInt32LE(length ?? 16 + body.length, 0);
  h.writeUInt32LE(version, 4);
  h.writeUInt32LE(message, 8);
  h.writeUInt32LE(tag, 12);
  return Buffer.concat([h, body]);
}

function lockdownFrame(body) {
  const h = Buffer.alloc(4);
  h.writeUInt32BE(body.length, 0);
  return Buffer.concat([h, body]);
}

/** A device port as the multiplexer's "PortNumber" carries it: the two bytes swapped. */
export const muxPort = (port) => ((port & 0xff) << 8) | ((port >> 8) & 0xff);

/** Collects bytes from a stream and hands out exact amounts. */
export class ByteReader {
  constructor(stream) {
    this.stream = stream;
    this.buffer = Buffer.alloc(0);
    this.waiting = null;
    this.closed = false;
    this.onData = (d) => {
      this.buffer = Buffer.concat([this.buffer, d]);
      this.wake();
    };
    this.onEnd = () => {
      this.closed = true;
      this.wake();
    };
    stream.on('data', this.onData);
    stream.on('end', this.onEnd);
    stream.on('close', this.onEnd);
    stream.on('error', this.onEnd);
  }
  wake() {
    const w = this.waiting;
    this.waiting = null;
    if (w) w();
  }
  async read(n) {
    while (this.buffer.length < n) {
      if (this.closed) return null;
      await new Promise((r) => (this.waiting = r));
    }
    const out = this.buffer.subarray(0, n);
    this.buffer = this.buffer.subarray(n);
    return out;
  }
  detach() {
    this.stream.off('data', this.onData);
    this.stream.off('end', this.onEnd);
    this.stream.off('close', this.onEnd);
    this.stream.off('error', this.onEnd);
    this.stream.pause();
  }
}

const dictRecord = (m) => ({ keys: [...m.keys()], values: Object.fromEntries(m) });

// ---- The fake ---------------------------------------------------------------------------

/**
 * Starts the fake at `path`. `script` (all optional, changeable later through `fake.script`):
 *   deviceList: array of entries (plain objects), default []
 *   list: 'silent' | { raw: Buffer, end } | { binary: true }   how ListDevices is answered
 *         (raw bytes, then the end of the stream when `end` is set)
 *   connect: (deviceId, port) => Number | 'silent'        default 0 (`port` as sent, byte-swapped)
 *   ports: { [devicePort]: (socket, { deviceId, rest }) => void }
 *         device ports as the app listens on them (not byte-swapped): after a "Connect"
 *         answered 0 to such a port, the stream is handed to its handler (`rest`: bytes
 *         that came after the request); every other port keeps the lockdown model
 *   pairRecord: Buffer (PairRecordData) | { reply: object } default: no PairRecordData
 *   buid: string, default "BUID-1"
 *   device: { name, names: { [DeviceID]: name | null (never answers) }, replyForm: 'xml'|'binary', enableSSL, sessionId,
 *             startReply: object (replaces the StartSession reply), stopReply: object,
 *             silent (never answers lockdown), closeInHandshake, tlsKey, tlsCert }
 */
export async function startFakeUsbmuxd(path, script = {}) {
  const fake = { script, requests: [], sockets: new Set() };
  const server = net.createServer((socket) => {
    fake.sockets.add(socket);
    socket.on('close', () => fake.sockets.delete(socket));
    socket.on('error', () => {});
    serve(fake, socket).catch(() => socket.destroy());
  });
  try {
    fs.unlinkSync(path);
  } catch {}
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(path, resolve);
  });
  fake.close = async () => {
    for (const s of fake.sockets) s.destroy();
    await new Promise((r) => server.close(r));
    try {
      fs.unlinkSync(path);
    } catch {}
  };
  return fake;
}

async function serve(fake, socket) {
  const reader = new ByteReader(socket);
  const head = await reader.read(16);
  if (!head) return;
  const header = [0, 4, 8, 12].map((o) => head.readUInt32LE(o));
  const body = await reader.read(header[0] - 16);
  if (!body) return;
  const request = parseXmlPlist(body.toString('utf8'));
  fake.requests.push({ kind: 'usbmux', header, ...dictRecord(request) });
  const s = fake.script;
  const send = (v) => socket.write(usbmuxFrame(xmlPlist(v)));
  switch (request.get('MessageType')) {
    case 'ListDevices': {
      const list = s.list ?? {};
      if (list === 'silent') return;
      if (list.raw) return void (list.end ? socket.end(list.raw) : socket.write(list.raw));
      const reply = { DeviceList: s.deviceList ?? [] };
      if (list.binary) return void socket.write(usbmuxFrame(binaryPlist(reply)));
      return void send(reply);
    }
    case 'ReadPairRecord': {
      if (s.pairRecord?.reply) return void send(s.pairRecord.reply);
      return void send(Buffer.isBuffer(s.pairRecord) ? { PairRecordData: s.pairRecord } : { Number: 2 });
    }
    case 'ReadBUID':
      return void send({ BUID: s.buid ?? 'BUID-1' });
    case 'Connect': {
      const number = s.connect ? s.connect(request.get('DeviceID'), request.get('PortNumber')) : 0;
      if (number === 'silent') return;
      send({ MessageType: 'Result', Number: number });
      if (number !== 0) return;
      const handler = s.ports?.[muxPort(request.get('PortNumber'))];
      if (handler) {
        reader.detach();
        const rest = reader.buffer;
        handler(socket, { deviceId: request.get('DeviceID'), rest });
        socket.resume();
        return;
      }
      return lockdown(fake, socket, reader, request.get('DeviceID'));
    }
    default:
      send({ MessageType: 'Result', Number: 1 });
  }
}

async function readLockdown(reader) {
  const head = await reader.read(4);
  if (!head) return null;
  const body = await reader.read(head.readUInt32BE(0));
  return body ? parseXmlPlist(body.toString('utf8')) : null;
}

async function lockdown(fake, socket, reader, deviceId) {
  const device = fake.script.device ?? {};
  const reply = (stream, v) =>
    stream.write(lockdownFrame(device.replyForm === 'binary' ? binaryPlist(v) : xmlPlist(v)));
  for (;;) {
    const request = await readLockdown(reader);
    if (!request) return;
    fake.requests.push({ kind: 'lockdown', tls: false, ...dictRecord(request) });
    if (device.silent) continue;
    const name = request.get('Request');
    if (name === 'GetValue') {
      const name = device.names && deviceId in device.names ? device.names[deviceId] : device.name ?? 'Phone';
      if (name === null) continue;
      reply(socket, { Key: request.get('Key'), Request: 'GetValue', Value: name });
    } else if (name === 'StartSession') {
      const enable = device.enableSSL ?? true;
      reply(socket, device.startReply ?? { EnableSessionSSL: enable, Request: 'StartSession', SessionID: device.sessionId ?? 'S-1' });
      if (device.startReply || !enable) continue;
      reader.detach();
      return secure(fake, socket, device, reply);
    } else if (name === 'StopSession') {
      reply(socket, device.stopReply ?? { Request: 'StopSession' });
    }
  }
}

async function secure(fake, socket, device, reply) {
  if (device.closeInHandshake) {
    socket.resume();
    socket.once('data', () => socket.destroy());
    return;
  }
  const record = { kind: 'tls', servername: null, clientCert: null };
  fake.requests.push(record);
  const secured = new tls.TLSSocket(socket, {
    isServer: true,
    key: device.tlsKey,
    cert: device.tlsCert,
    requestCert: true,
    rejectUnauthorized: false,
    minVersion: 'TLSv1.2',
  });
  secured.on('error', () => socket.destroy());
  await new Promise((resolve) => secured.once('secure', resolve));
  record.servername = secured.servername;
  const peer = secured.getPeerCertificate();
  record.clientCert = peer && peer.raw ? peer.raw : null;
  const reader = new ByteReader(secured);
  for (;;) {
    const request = await readLockdown(reader);
    if (!request) return;
    fake.requests.push({ kind: 'lockdown', tls: true, ...dictRecord(request) });
    if (request.get('Request') === 'StopSession') reply(secured, device.stopReply ?? { Request: 'StopSession' });
  }
}
