// The remote-debug codec's byte formats, driven through the test tool and
// checked against Node's own JSON and AES-GCM, which we did not write.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createCipheriv, createDecipheriv } from 'node:crypto';
import path from 'node:path';

const tool = path.join(process.env.BACKEND_TOOLS_DIR ?? '', 'remote_debug_codec_tool');

function run(op, input) {
  const result = spawnSync(tool, [op], { input, maxBuffer: 256 * 1024 * 1024 });
  assert.equal(result.error, undefined, `could not start ${tool}`);
  return { status: result.status, out: result.stdout.toString('utf8') };
}

function lines(op, request) {
  const { status, out } = run(op, JSON.stringify(request));
  assert.equal(status, 0, out);
  return out.trim().split('\n').map((line) => JSON.parse(line));
}

const key = Buffer.from([...Array(32).keys()]);
const sessionId = 'EU_0123456789abcdef0123456789abcdef';

// The associated data as the wire description gives it: seven fields, each a
// 4-byte big-endian length and the bytes.
function aad(fields) {
  return Buffer.concat(
    fields.flatMap((field) => {
      const bytes = Buffer.from(field, 'utf8');
      const length = Buffer.alloc(4);
      length.writeUInt32BE(bytes.length);
      return [length, bytes];
    }),
  );
}

function nodeOpen(envelopeText) {
  const envelope = JSON.parse(envelopeText);
  const field = 'result' in envelope ? 'result' : 'params';
  const sealed = Buffer.from(envelope[field], 'base64');
  const decipher = createDecipheriv('aes-256-gcm', key, Buffer.from(envelope.nonce, 'ascii'));
  decipher.setAAD(
    aad(['2.0', envelope.method ?? '', envelope.id === undefined ? '' : String(envelope.id), envelope.platform,
      envelope.sessionId, envelope.nonce, field]),
  );
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]).toString('utf8');
}

function nodeSeal({ method, id, platform, nonce, field, plaintext }) {
  const cipher = createCipheriv('aes-256-gcm', key, Buffer.from(nonce, 'ascii'));
  cipher.setAAD(aad(['2.0', method ?? '', id === undefined ? '' : String(id), platform, sessionId, nonce, field]));
  const sealed = Buffer.concat([cipher.update(plaintext, 'utf8'), cipher.final(), cipher.getAuthTag()]);
  const envelope = { jsonrpc: '2.0' };
  if (method !== undefined) envelope.method = method;
  if (id !== undefined) envelope.id = id;
  Object.assign(envelope, { platform, sessionId, nonce, [field]: sealed.toString('base64') });
  return JSON.stringify(envelope);
}

test('json-roundtrip answers like the reference sheet', () => {
  const cases = [
    ['{"a":1,"b":2,"a":3}', 0, '{"a":3,"b":2}'],
    ['[1,]', 1, 'CDP_JSON_PARSE at byte 3: expected a JSON value'],
    // The limit admits a page document as deep as the panel converts.
    ['['.repeat(522) + ']'.repeat(522), 0, '['.repeat(522) + ']'.repeat(522)],
    ['['.repeat(523), 1, 'CDP_JSON_PARSE at byte 522: nesting exceeds 522'],
    ['', 1, 'CDP_JSON_PARSE at byte 0: expected a JSON value'],
    ['  ', 1, 'CDP_JSON_PARSE at byte 2: expected a JSON value'],
    ['1e400', 0, 'null'],
    ['-0', 0, '0'],
  ];
  for (const [input, status, expected] of cases) {
    const result = run('json-roundtrip', input);
    assert.equal(result.out.trimEnd(), expected, input.slice(0, 40));
    assert.equal(result.status, status);
  }
  const oversized = run('json-roundtrip', Buffer.alloc(67108865, 0x20));
  assert.equal(oversized.out.trimEnd(), 'CDP_JSON_SIZE: input exceeds 64 MiB');
});

test('numbers and strings are written as the script engine writes them', () => {
  // A deterministic spread of magnitudes, signs and digit counts.
  let state = 0x2545f491;
  const next = () => {
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    return state / 0x100000000;
  };
  const numbers = [1e21, 1e-7, 1e-6, 1e20, 5e-324, 1.7976931348623157e308, 0.1 + 0.2, 2 ** 53 + 2, -1.5e-9];
  for (let i = 0; i < 2000; ++i) {
    const exponent = Math.floor(next() * 640) - 320;
    numbers.push((next() < 0.5 ? -1 : 1) * next() * 10 ** exponent);
    numbers.push(Math.round(next() * 10 ** (i % 22)));
  }
  const strings = ['\ud800', '\udc00x', '\ud83d\ude00', 'a\u0000\u001f\u007f/"\\\b\f\n\r\t', '\u2028\u00e9', '\ud800\ud800\udc00'];
  const document = JSON.stringify({ numbers, strings, nested: [[[{ k: null, t: true }]]] });
  const result = run('json-roundtrip', document);
  assert.equal(result.status, 0, result.out);
  assert.equal(result.out.trimEnd(), JSON.stringify(JSON.parse(document)));
});

test('seal reproduces the reference envelopes and Node opens them', () => {
  const secret = key.toString('hex');
  const cases = [
    [0, { jsonrpc: '2.0', method: 'Client.GetSessionList', id: 7 }, '{}'],
    [1, { id: '3', result: { vizudavore_v: 2, session_generation: 5, client_id: 1, ping_seq: 0, pong: true } },
      '{"vizudavore_v":2,"session_generation":5,"client_id":1,"ping_seq":0,"pong":true}'],
    [2, { id: '9', error: { code: -32000, message: 'STALE_REMOTE_DWEM_IDENTITY' } },
      '{"error":{"code":-32000,"message":"STALE_REMOTE_DWEM_IDENTITY"}}'],
    [3, {}, '{}'],
  ];
  const expected = [
    '{"jsonrpc":"2.0","method":"Client.GetSessionList","id":"7","platform":"IDE","sessionId":"EU_0123456789abcdef0123456789abcdef","nonce":"I00000000001","params":"rbfoAdApmFVRkYjX/WEA8+zb"}',
    '{"jsonrpc":"2.0","id":"3","platform":"IDE","sessionId":"EU_0123456789abcdef0123456789abcdef","nonce":"I00000000002","result":"WaoLLbrkVJN7Nt0JNrfAvgZ7SPrc7DAw43UxPtI1U0krUdR6CTT7xsaPhJ019c4RQGlMGmreAPA44le8+86R+QB292WEmKU+EjTZCK8kKktvF/ARnRxfQwQXoTG4GO4J"}',
    '{"jsonrpc":"2.0","id":"9","platform":"IDE","sessionId":"EU_0123456789abcdef0123456789abcdef","nonce":"I00000000003","result":"cJWpZSVRiyizKP9RnyWzjR9PNvYRwJTXmW19KoolzuOdzFnMJhaXm/4j+S58wAnORnOfo4Qwx2aIJnjNJt6ZboxhiAJsj3T9cLfKz4HixaU="}',
    '{"jsonrpc":"2.0","platform":"IDE","sessionId":"EU_0123456789abcdef0123456789abcdef","nonce":"I00000000004","params":"H/i7YumR1bpuxSGZLt7Nxtjw"}',
  ];
  const out = lines('seal', { secret, sessionId, sendCounter: 0, messages: cases.map(([, message]) => message) });
  assert.deepEqual(out.map((line) => line.frame), expected);
  cases.forEach(([, , plaintext], i) => assert.equal(nodeOpen(out[i].frame), plaintext));

  const last = lines('seal', {
    secret: key.toString('base64'), sessionId, sendCounter: 99999999998,
    messages: [{ method: 'Client.Stop', id: '12' }, { method: 'Client.Stop', id: '13' }],
  });
  assert.equal(JSON.parse(last[0].frame).nonce, 'I99999999999');
  assert.equal(nodeOpen(last[0].frame), '{}');
  assert.deepEqual(last[1], { error: 'REMOTE_DEBUG_NONCE_EXHAUSTED' });

  const badSecret = lines('seal', { secret: key.subarray(0, 31).toString('base64'), sessionId, messages: [] });
  assert.deepEqual(badSecret, [{ error: 'REMOTE_DEBUG_UNSUPPORTED_SECRET_ENCODING' }]);
});

test('envelopes sealed by Node open through the inbound check', () => {
  const ping = nodeSeal({ method: 'IDE.Ping', id: 1, platform: 'Android', nonce: 'A00000000001', field: 'params',
    plaintext: '{"vizudavore_v":2,"session_generation":5,"client_id":1,"ping_seq":0}' });
  const reply = nodeSeal({ id: 'probe-1', platform: 'iOS', nonce: 'B00000000007', field: 'result',
    plaintext: '{"platform":"iOS","s":"\u00e9\ud83d\ude00"}' });
  const renamed = ping.replace('"params"', '"result"');
  const out = lines('open', {
    secret: key.toString('hex'), sessionId, lastInboundCounter: 0,
    frames: [ping, ping, reply, ping.replace('"Android"', '"iOS"'), ping.replace('"id":1', '"id":"01"')],
  });
  assert.deepEqual(out, [
    { counter: 1, message: { method: 'IDE.Ping', id: '1', params: { vizudavore_v: 2, session_generation: 5, client_id: 1, ping_seq: 0 } } },
    { error: 'REMOTE_DEBUG_REPLAY' },
    { counter: 7, message: { id: 'probe-1', result: { platform: 'iOS', s: '\u00e9\ud83d\ude00' } } },
    { error: 'REMOTE_DEBUG_REPLAY' },
    { error: 'REMOTE_DEBUG_REPLAY' },
  ]);
  const fresh = lines('open', {
    secret: key.toString('hex'), sessionId, lastInboundCounter: 0, expectedPlatform: 'Android',
    frames: [ping.replace('"Android"', '"iOS"'), ping.replace('"id":1', '"id":"01"'), ping.replace('"id":1', '"id":1.0')],
  });
  assert.deepEqual(fresh.map((line) => line.error ?? 'opened'),
    ['REMOTE_DEBUG_INVALID_FRAME', 'REMOTE_DEBUG_USB_AUTH_FAILED', 'opened']);
  const cipherOnly = lines('open', { secret: key.toString('hex'), sessionId, check: 'cipher', frames: [renamed] });
  assert.deepEqual(cipherOnly, [{ error: 'REMOTE_DEBUG_USB_AUTH_FAILED' }]);
});

test('fragments split and reassemble', () => {
  const [f1] = lines('split', { id: 7, text: '{"id":7,"method":"Runtime.enable"}' });
  assert.deepEqual(f1.fragments, ['{"id":7.0,"data":"{\\"id\\":7,\\"method\\":\\"Runtime.enable\\"}","idx":1,"total":1}']);

  const text = 'a'.repeat(61439) + '\ud83d\ude00';
  const [f4] = lines('split', { id: 'm1', text });
  assert.equal(f4.fragments.length, 2);
  assert.equal(Buffer.byteLength(f4.fragments[0]), 61484);
  assert.equal(f4.fragments[1], '{"id":"m1","data":"\\ude00","idx":2,"total":2}');
  // Each fragment is plain JSON to any other reader, halves of the pair included.
  assert.equal(f4.fragments.map((f) => JSON.parse(f).data).join(''), text);

  const out = lines('reassemble', {
    messageLimitBytes: 0x1800000, pendingLimit: 8,
    fragments: [{ text: f4.fragments[1], now: 0 }, { text: f4.fragments[0], now: 10 }, { text: f4.fragments[0], now: 20 },
      { text: '{"id":1,"data":"x","idx":1,"total":2}', now: -1 }],
  });
  assert.deepEqual(out, [{ none: true }, { message: text }, { none: true }, { error: 'RPC_FRAGMENT_INVALID_TIME' }]);
});

test('USB frames', () => {
  const envelope = '{"jsonrpc":"2.0","method":"Client.GetSessionList","id":"7","platform":"IDE","sessionId":"EU_0123456789abcdef0123456789abcdef","nonce":"I00000000001","params":"rbfoAdApmFVRkYjX/WEA8+zb"}';
  const [framed] = lines('frame', { text: envelope });
  assert.equal(framed.hex, '000000b9' + Buffer.from(envelope).toString('hex'));
  assert.deepEqual(lines('frame', { text: '' }), [{ error: 'USB_INVALID_FRAME' }]);

  const out = lines('unframe', { chunks: ['000000', '057b', 'efbbbf7d', '00000000', '00000001ff', '000000027b7d'] });
  assert.deepEqual(out, [
    { texts: [] }, { texts: [] }, { texts: ['{\ufeff}'] }, { texts: [], error: 'USB_INVALID_FRAME' },
    { texts: [], error: 'USB_INVALID_UTF8' }, { texts: ['{}'] },
  ]);
});
