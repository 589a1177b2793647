// Black-box tests of a live LAN debug session with a 2.0 app whose answers
// are large or deep, through the test host: a 10 MiB "DOM.getDocument"
// answer is handled on the daemon's blocking pool (held by the test, its job
// count read) while the daemon's routes answer, and reaches the window whole
// and before the short answer sent after it; a page 256 levels deep reaches
// the window converted, deeper ones are answered -32000
// "REMOTE_DEBUG_DOM_TOO_DEEP"; a message whose first piece announces more
// than the session reassembles is refused at that piece, unread, the
// window's request it answers fails at once, and its later pieces are not
// read; one whose first piece names no request fails no other one.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import WebSocket from 'ws';

import { FakeLegacyPhone } from '../fakes/fake_phone.mjs';
import { capabilityResponder } from '../fakes/fake_main.mjs';
import { suiteScratch } from './lib/daemon.mjs';
import { request as httpRequest } from './lib/http.mjs';
import { largeDocument, nestedDocument, postEventAnswer } from './lib/page_documents.mjs';
import { debugStartRules, startDebugWorld, testRoutes, writeCompiledOutput } from './lib/remote_debug_host.mjs';
import { poll, until } from './lib/wait.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const HOST = path.join(process.env.BACKEND_TOOLS_DIR ?? path.join(here, '../../build/tests/tools'), 'remote_debug_host');
const { scratch, launched } = suiteScratch('rd-large-');
const TOKEN = crypto.randomBytes(30).toString('base64url');
const RUNTIME_TOKEN = crypto.randomBytes(30).toString('base64url');
const SESSION_ID = 'EU_00112233445566778899aabbccddeeff';
const SECRET = '0badc0de0badc0de0badc0de0badc0de0badc0de0badc0de0badc0de0badc0de';
const { post, call } = testRoutes(TOKEN);

const sha = (text) => crypto.createHash('sha256').update(text).digest('hex');

describe('a LAN session with a 2.0 app sending large and deep answers', () => {
  let world;
  let daemon;
  let identity;
  let app;
  let window;
  const phone = new FakeLegacyPhone({ token: SESSION_ID });
  const dataRoot = path.join(scratch, 'data');
  let piece = 0;
  //! The app's messages in fragment envelopes.
  const appSend = (text) => { for (const part of FakeLegacyPhone.fragments(text, `f${++piece}`)) app.ws.send(part); };
  //! The window's next id, and its answers by id.
  let nextId = 1;
  const answers = new Map();
  const order = [];
  //! The DevTools request the app was sent for the window's `method`, by its
  //! wire id.
  const relayed = (method) => until(`${method} at the app`, () => app.requests.find((r) => r.inner?.method === method && !r.taken));
  const ask = async (method) => {
    const id = nextId++;
    window.send(JSON.stringify({ id, method, params: {} }));
    const sent = await relayed(method);
    sent.taken = true;
    return { id, wire: sent.inner.id };
  };
  const pool = (body = {}) => call(daemon, 'pool', body);
  const records = async () => (await call(daemon, 'session-log', { identity })).ok.records;

  before(async () => {
    world = await startDebugWorld(HOST, {
      scratch, launched, token: TOKEN, runtimeToken: RUNTIME_TOKEN, projectId: 'p1', name: 'P1', folder: 'p1', dataRoot,
      responder: capabilityResponder(debugStartRules({ sessionId: SESSION_ID, secret: SECRET })),
      interfaces: [{ name: 'en0', flags: ['up', 'running'], family: 'inet', address: '192.168.1.20' }],
    });
    ({ daemon, identity } = world);
    writeCompiledOutput(dataRoot, 'p1');
    const started = await call(daemon, 'request', { requestId: crypto.randomUUID(), kind: 'debug.start', args: ['lan'], identity });
    assert.ok(started.ok, JSON.stringify(started));

    // The app links in with the token and shows page 17.
    const ws = new WebSocket(`ws://127.0.0.1:${daemon.port}/test/remote-debug/app-link?projectId=p1`, {
      headers: { host: daemon.host, authorization: `Bearer ${TOKEN}` },
    });
    app = { ws, requests: [] };
    ws.on('message', (data) => {
      const text = data.toString('utf8');
      if (text === 'ping') { ws.send('pong'); return; }
      const message = FakeLegacyPhone.read(text);
      if (message.inner !== undefined) app.requests.push(message);
    });
    await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
    appSend(phone.hello(1));
    appSend(phone.lifecycle('onShow', { pageId: '17' }));
    await until('the page', async () => (await call(daemon, 'session', { identity })).ok?.phase === 'Loaded');

    const created = await post(daemon, '/api/v1/projects/p1/resources/devToolsRemote/leases',
      { identity, ownerId: 1, viewId: 'remote-1', route: '/remote-debug' });
    assert.equal(created.status, 200, created.text);
    const lease = JSON.parse(created.text);
    const url = new URL(lease.webSocketUrl);
    window = new WebSocket(`ws://127.0.0.1:${daemon.port}${url.pathname}`, {
      headers: { host: url.host, authorization: `Bearer ${lease.secret}` }, maxPayload: 64 << 20,
    });
    window.on('message', (data) => {
      const message = JSON.parse(data.toString('utf8'));
      if (message.id === undefined) return;
      answers.set(message.id, message);
      order.push(message.id);
    });
    await new Promise((resolve, reject) => { window.once('open', resolve); window.once('error', reject); });
  });
  after(async () => {
    if (daemon) await pool({ hold: false }).catch(() => {});
    window?.close();
    app?.ws.close();
    await world?.stop();
  });

  // 16 times the size past which a message goes to the pool. The bench
  // takes 10 MiB; here the short answer's relayed request (15 s from its
  // ask) must outlast the long one's handling even on a slow machine.
  const BIG = 4 << 20;
  test('a 4 MiB document answer is handled on the pool while routes answer, and arrives whole and first', async () => {
    const { resultText, text } = largeDocument({ totalBytes: BIG, textBytes: 1 << 20 });
    const document = await ask('DOM.getDocument');
    const evaluate = await ask('Runtime.evaluate');
    const big = postEventAnswer(document.wire, resultText);
    assert.ok(big.length >= BIG, `${big.length} bytes`);

    const { ok: held } = await pool({ hold: true });
    try {
      appSend(big);
      appSend(phone.postEvent({ id: evaluate.wire, result: { result: { type: 'number', value: 2 } } }));
      // The answer is taken to the pool, which the test holds: it waits
      // there, and the short answer behind it waits too. Had the daemon
      // handled it in place, it would reach the window instead.
      const pooled = await until('the answer taken to the pool, or delivered', async () => answers.has(document.id) ||
        (await records()).find((r) => r.message === 'app.message.pooled'));
      assert.ok(!answers.has(document.id), 'the long answer waits for the pool');
      assert.ok(pooled.fields.bytes >= BIG, JSON.stringify(pooled));
      assert.ok((await pool()).ok.jobs > held.jobs, 'the pool took a job');
      // The daemon's routes answer meanwhile.
      const status = await httpRequest(daemon, TOKEN, 'GET', '/api/v1/status');
      assert.equal(status.status, 200, status.text);
      assert.equal((await call(daemon, 'session', { identity })).ok.phase, 'Loaded');
      assert.ok(!answers.has(evaluate.id), 'nothing overtakes it');
    } finally {
      await pool({ hold: false });
    }
    await until('both answers', () => answers.has(document.id) && answers.has(evaluate.id), 60_000);
    assert.ok(order.indexOf(document.id) < order.indexOf(evaluate.id), `order ${order}`);
    assert.deepEqual(answers.get(evaluate.id).result, { result: { type: 'number', value: 2 } }, JSON.stringify(answers.get(evaluate.id)));
    const page = answers.get(document.id).result.root.children[0];
    assert.equal(page.localName, 'page');
    assert.equal(page.children[0].localName, 'text');
    const value = page.children[0].children[0].nodeValue;
    assert.equal(value.length, text.length);
    assert.equal(sha(value), sha(text), 'the text value arrives whole');
    assert.ok(page.children.length > 1000, `${page.children.length} elements after it`);
  });

  test('a page 256 levels deep reaches the window converted; deeper ones are answered REMOTE_DEBUG_DOM_TOO_DEEP', async () => {
    for (const levels of [253, 256, 257, 300]) {
      const document = await ask('DOM.getDocument');
      appSend(postEventAnswer(document.wire, JSON.stringify(nestedDocument(levels))));
      const answer = await until(`the answer for ${levels} levels`, () => answers.get(document.id));
      if (levels <= 256) {
        assert.ok(answer.result, `${levels}: ${JSON.stringify(answer).slice(0, 200)}`);
        let node = answer.result.root.children[0];
        let depth = 0;
        while (node.children?.length) {
          node = node.children[0];
          depth += 1;
        }
        assert.equal(depth, levels);
        assert.deepEqual(node.attributes, ['class', `l${levels}`]);
      } else {
        assert.deepEqual(answer.error, { code: -32000, message: 'REMOTE_DEBUG_DOM_TOO_DEEP' }, `${levels} levels`);
      }
    }
  });

  test('a message whose first piece announces more than the session reassembles is refused at that piece', async () => {
    const before = (await records()).filter((r) => r.message === 'app.message.refused').length;
    // 206 pieces of 61440 units announce more than 12582912: only the first
    // is sent, so the message is refused without its bytes, unread.
    const first = JSON.stringify({ id: 'huge', data: 'x'.repeat(0xf000), idx: 1, total: 206 });
    app.ws.send(first);
    const refused = await until('the refusal', async () =>
      (await records()).filter((r) => r.message === 'app.message.refused').slice(before)[0]);
    assert.equal(refused.fields.errorCode, 'RPC_FRAGMENT_MESSAGE_LIMIT');
    assert.equal(refused.fields.bytes, first.length);
    // The link goes on.
    const evaluate = await ask('Runtime.evaluate');
    appSend(phone.postEvent({ id: evaluate.wire, result: {} }));
    assert.deepEqual((await until('the answer', () => answers.get(evaluate.id))).result, {});
    assert.equal((await poll(async () => (await call(daemon, 'session', { identity })).ok?.phase)), 'Loaded');
  });

  test('an answer over the reassembly limit fails its request at once, and its later pieces are not read', async () => {
    const { resultText } = largeDocument({ totalBytes: 1 << 20, textBytes: 1 << 10 });
    // More pieces than a message may have, and 206 full pieces (more than
    // 12582912 units announced): refused at the first piece either way.
    for (const [total, code] of [[300, 'RPC_FRAGMENT_INVALID_ENVELOPE'], [206, 'RPC_FRAGMENT_MESSAGE_LIMIT']]) {
      const before = (await records()).filter((r) => r.message === 'app.message.refused').length;
      const document = await ask('DOM.getDocument');
      const id = `over-${total}`;
      const opening = postEventAnswer(document.wire, resultText).slice(0, 0xf000);
      app.ws.send(JSON.stringify({ id, data: opening, idx: 1, total }));
      // The window's request fails now, not at the relay's time-out.
      const answer = await until(`the error answer (${total} pieces)`, () => answers.get(document.id));
      assert.deepEqual(answer.error, { code: -32000, message: 'REMOTE_DEBUG_FRAME_TOO_LARGE' }, JSON.stringify(answer));
      // Later pieces whose data no reader accepts: each read would be
      // refused, and logged.
      for (const idx of [2, 3, total]) app.ws.send(`{"id":"${id}","data":"\\q not JSON","idx":${idx},"total":${total}}`);
      // Frames are handled in order: an answer sent after them has them behind it.
      const evaluate = await ask('Runtime.evaluate');
      appSend(phone.postEvent({ id: evaluate.wire, result: {} }));
      assert.deepEqual((await until('the answer sent after them', () => answers.get(evaluate.id))).result, {});
      const refused = (await records()).filter((r) => r.message === 'app.message.refused').slice(before);
      assert.deepEqual(refused.map((r) => r.fields.errorCode), [code], `${total} pieces: the first piece alone is read`);
    }
  });

  test('a refused answer whose first piece names no request fails no other one', async () => {
    const { resultText } = largeDocument({ totalBytes: 1 << 20, textBytes: 1 << 10 });
    const first = await ask('Runtime.evaluate');
    appSend(phone.postEvent({ id: first.wire, result: { result: { type: 'number', value: 1 } } }));
    await until('the first answer', () => answers.get(first.id));
    const second = await ask('Runtime.evaluate');
    // A second, long answer to the first request, its id after its result:
    // 300 pieces, the first alone sent. It names no request, so it fails
    // none; the second request waits for its own answer.
    const late = JSON.stringify({ jsonrpc: '2.0', method: 'IDE.2.PostEvent', params: `{"result":${resultText},"id":${first.wire}}` });
    app.ws.send(JSON.stringify({ id: 'late-answer', data: late.slice(0, 0xf000), idx: 1, total: 300 }));
    appSend(phone.postEvent({ id: second.wire, result: { result: { type: 'number', value: 2 } } }));
    const answer = await until('the second answer', () => answers.get(second.id));
    assert.deepEqual(answer.result, { result: { type: 'number', value: 2 } }, JSON.stringify(answer));
    assert.deepEqual(answers.get(first.id).result, { result: { type: 'number', value: 1 } });
  });
});
