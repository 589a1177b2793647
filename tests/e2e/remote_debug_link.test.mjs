// A secure remote-debug link driven end to end through the test tool's
// "script" operation by a fake phone that seals and opens with Node's own
// crypto: set-up, pings, start, stop, reconnect, time-outs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { FakePhone } from '../fakes/fake_phone.mjs';
import { launchDaemon, runWithInput, stopDaemon, trackLaunched } from './lib/daemon.mjs';

const tool = path.join(process.env.BACKEND_TOOLS_DIR ?? '', 'remote_debug_codec_tool');
const key = Buffer.from([...Array(32).keys()]);
const sessionId = 'EU_0123456789abcdef0123456789abcdef';
const hello = { vizudavore_v: 2, session_generation: 5, client_id: 1 };
const ids = { instance_id: 'i1', operation_id: 'o1' };

const launched = trackLaunched();
// One running script: each line sent gives one parsed line back.
async function startScript() {
  const proc = launchDaemon(tool, { args: ['script'], launched });
  const lines = createInterface({ input: proc.child.stdout })[Symbol.asyncIterator]();
  return {
    async send(line) {
      proc.child.stdin.write(`${typeof line === 'string' ? line : JSON.stringify(line)}\n`);
      const next = await lines.next();
      assert.equal(next.done, false, `the script ended early; stderr: ${proc.stderr}`);
      return JSON.parse(next.value);
    },
    async end() {
      await stopDaemon(proc);
    },
  };
}

// The kinds of the actions, in order, for a compact comparison.
const kinds = (reply) => reply.actions.map((action) => Object.keys(action)[0]);

// Every daemon frame the phone opens must carry a new, larger counter.
function nonceWatch(phone) {
  let last = 0;
  return (frame) => {
    const opened = phone.open(frame);
    assert.match(opened.nonce, /^I\d{11}$/);
    const counter = Number(opened.nonce.slice(1));
    assert.ok(counter > last, `nonce ${opened.nonce} after ${last}`);
    last = counter;
    return opened;
  };
}

// A new lan link up to the first ping; `linkActions` are those of closing
// the session of an earlier link.
async function linkUp(script, phone, now, linkActions = []) {
  assert.deepEqual(await script.send({ op: 'link', transportKind: 'lan', linkAccepted: true, accessoryLink: false,
    expectedPlatform: null, usbHttpPort: null, pairingExpiresAt: 1e12, readyDeadline: null }), { actions: linkActions });
  const probe = await script.send({ op: 'frame', text: phone.notify('IDE.TransportReady', { ...hello, transport: 'websocket' }), now });
  assert.deepEqual(probe.actions, [{ send: `{"jsonrpc":"2.0","method":"Client.GetDeviceInfo","id":"lan-probe-${now}","params":{"capabilities":{"instanceClosed":true,"secureLegacyRpcV1":true}}}` }]);
  assert.deepEqual(await script.send({ op: 'frame', text: phone.respond(`lan-probe-${now}`, { ...hello, platform: 'Android' }), now }),
    { actions: [] });
  return script.send({ op: 'frame', text: phone.request('IDE.Ping', '1', { ...hello, ping_seq: 0 }), now: now + 200 });
}

test('a scripted phone takes a session from TransportReady to a loaded mini-program and stops it', async () => {
  const script = await startScript();
  const phone = new FakePhone({ key, sessionId });
  const open = nonceWatch(phone);
  assert.deepEqual(await script.send({ op: 'session', secret: key.toString('hex'), sessionId, targetMiniappId: 'm1',
    widgetTargets: false, sendCounter: 0 }), { actions: [] });

  const ping = await linkUp(script, phone, 1000);
  assert.deepEqual(kinds(ping), ['send', 'deviceReady', 'notice', 'hostRequest', 'pongSent']);
  const pong = open(ping.actions[0].send);
  assert.equal(pong.id, '1');
  assert.equal(pong.field, 'result');
  assert.equal(pong.plaintext, '{"vizudavore_v":2,"session_generation":5,"client_id":1,"ping_seq":0,"pong":true}');
  assert.deepEqual(ping.actions[1].deviceReady, { ...hello, platform: 'Android' });
  assert.equal(ping.actions[2].notice, 'Connected');
  assert.deepEqual(ping.actions[3].hostRequest, { code: 25, number: 1, params: { ...hello, miniapp_id: 'm1' } });

  // A waiter for the start the link began; the runtime then sends the command.
  assert.deepEqual(await script.send({ op: 'command', method: 'Client.Start', now: 1300 }), { actions: [] });
  const sent = await script.send({ op: 'appRequest', method: 'Client.Start', params: { ...hello, miniapp_id: 'm1' }, kind: 0, now: 1300 });
  const start = open(sent.actions[0].send);
  assert.deepEqual([start.method, start.id, start.field, start.value], ['Client.Start', '1', 'params', { ...hello, miniapp_id: 'm1' }]);

  const acknowledged = await script.send({ op: 'frame', text: phone.respond('1', ids), now: 1400 });
  assert.deepEqual(kinds(acknowledged), ['appMessage']);
  const loaded = await script.send({ op: 'frame', now: 1500,
    text: phone.request('IDE.StartResult', '6', { ...hello, miniapp_id: 'm1', ...ids, status: 'success' }) });
  assert.deepEqual(kinds(loaded), ['appMessage', 'notice', 'send', 'send', 'commandOutcome']);
  assert.equal(loaded.actions[1].notice, 'Loaded');
  const list = open(loaded.actions[2].send);
  assert.deepEqual([list.method, list.id, list.value], ['Client.GetSessionList', '2', {}]);
  const ack = open(loaded.actions[3].send);
  assert.deepEqual([ack.id, ack.field, ack.plaintext], ['6', 'result', '{}']);
  assert.deepEqual(loaded.actions[4].commandOutcome,
    { name: 'Client.Start', ok: { miniappSelected: true, instance_id: 'i1', operation_id: 'o1' } });

  const retired = await script.send({ op: 'frame', text: phone.request('IDE.Package.ReadChunk', '5', {}), now: 1600 });
  const refusal = open(retired.actions[1].send);
  assert.deepEqual([refusal.id, refusal.field, refusal.plaintext],
    ['5', 'result', '{"error":{"code":-32000,"message":"REMOTE_DEBUG_PACKAGE_API_RETIRED"}}']);

  const stop = await script.send({ op: 'command', method: 'Client.Stop', now: 1700 });
  const stopRequest = open(stop.actions[0].send);
  assert.deepEqual([stopRequest.method, stopRequest.id, stopRequest.value],
    ['Client.Stop', '3', { ...hello, miniapp_id: 'm1', ...ids }]);
  assert.deepEqual(kinds(await script.send({ op: 'frame', text: phone.respond('3', { stopped: true }), now: 1800 })),
    ['appMessage']);
  const closed = await script.send({ op: 'frame', now: 1900,
    text: phone.notify('IDE.InstanceClosed', { ...hello, miniapp_id: 'm1', ...ids, reason: 'stop' }) });
  assert.deepEqual(closed.actions.slice(1), [{ notice: 'Connected' }, { commandOutcome: { name: 'Client.Stop', ok: { stopped: true } } }]);

  // A later ping renews the heartbeat; silence past it ends the session,
  // its reason given before the end (nothing after the end is applied).
  const later = await script.send({ op: 'frame', text: phone.request('IDE.Ping', '2', { ...hello, ping_seq: 1 }), now: 3000 });
  assert.deepEqual(kinds(later), ['send', 'pongSent']);
  assert.deepEqual(await script.send({ op: 'tick', now: 20000 }), { actions: [] });
  assert.deepEqual(await script.send({ op: 'tick', now: 40000 }),
    { actions: [{ notice: 'Closed' }, { notice: 'REMOTE_DEBUG_HEARTBEAT_TIMEOUT' }, { sessionEnded: true }] });
  await script.end();
});

// The common start: a lan link, "Client.Start" sent and answered, the start
// result "success"; gives the "Client.GetSessionList" request (id 2).
async function loadedSession(script, phone, open) {
  await script.send({ op: 'session', secret: key.toString('hex'), sessionId, targetMiniappId: 'm1', widgetTargets: false,
    sendCounter: 0 });
  await linkUp(script, phone, 1000);
  await script.send({ op: 'command', method: 'Client.Start', now: 1300 });
  const sent = await script.send({ op: 'appRequest', method: 'Client.Start', params: phone.dwem({}), kind: 0, now: 1300 });
  assert.equal(open(sent.actions[0].send).id, '1');
  await script.send({ op: 'frame', text: phone.respond('1', ids), now: 1400 });
  const loaded = await script.send({ op: 'frame', now: 1500,
    text: phone.request('IDE.StartResult', '6', phone.dwem({ ...ids, status: 'success' })) });
  assert.equal(loaded.actions[1].notice, 'Loaded');
  const list = open(loaded.actions[2].send);
  assert.deepEqual([list.method, list.id], ['Client.GetSessionList', '2']);
}

const entry = (sessionId, type, extra = {}) => ({ session_id: sessionId, instance_id: 'i1', miniapp_id: 'm1', type,
  cdp_backend: 'synthetic', ...extra });

test('a scripted phone reports its sessions and pages; front ends attach and wait for a ready target', async () => {
  const script = await startScript();
  const phone = new FakePhone({ key, sessionId });
  const open = nonceWatch(phone);
  await loadedSession(script, phone, open);

  // Events before any snapshot wait; each is acknowledged.
  for (const [seq, session] of [[5, entry(1, 'logic')], [6, entry(2, 'view', { page_id: 'p1' })], [7, entry(3, 'view')]]) {
    const reply = await script.send({ op: 'frame', text: phone.sessionChanged(`e${seq}`, seq, 'added', session), now: 1600 });
    assert.deepEqual(kinds(reply), ['appMessage', 'send']);
    assert.deepEqual(open(reply.actions[1].send).value, {}, 'acknowledged');
  }
  // The snapshot applies them in order and prepares the logic session.
  const snapshot = await script.send({ op: 'frame', now: 1700,
    text: phone.respond('2', phone.dwem({ change_seq: 4, sessions: [] })) });
  assert.deepEqual(kinds(snapshot), ['appMessage', 'notice', 'notice', 'notice', 'send', 'send']);
  assert.deepEqual(snapshot.actions.slice(1, 4).map((action) => action.notice), Array(3).fill('SessionsChanged'));
  const init = open(snapshot.actions[4].send);
  assert.equal(init.method, 'Client.CDP');
  assert.equal(init.id, undefined, 'a notification');
  assert.deepEqual(Object.keys(init.value), ['vizudavore_v', 'session_generation', 'client_id', 'miniapp_id', 'instance_id',
    'session_id', 'request_id', 'message']);
  assert.deepEqual([init.value.session_id, init.value.request_id, init.value.message],
    [1, 'init-2-1', '{"id":1,"method":"Runtime.enable","params":{}}']);
  const relist = open(snapshot.actions[5].send);
  assert.deepEqual([relist.method, relist.id], ['Client.GetSessionList', '3'], 'a list was wanted meanwhile');

  // Front ends attach; the descriptor lists its members in order.
  const service = await script.send({ op: 'attach', frontend: 1, kind: 'service' });
  assert.equal(JSON.stringify(service.actions[0].attached), JSON.stringify({ ...hello, miniapp_id: 'm1', ...ids,
    target: 'service', session_id: 1, type: 'service', cdp_backend: 'synthetic',
    capabilities: ['Runtime.enable', 'Runtime.evaluate', 'Runtime.getProperties', 'Runtime.releaseObject'] }));
  assert.deepEqual(await script.send({ op: 'attach', frontend: 2, kind: 'widget' }),
    { actions: [{ attachError: 'REMOTE_DWEM_TARGET_SELECTION_REQUIRED' }] });
  assert.deepEqual(await script.send({ op: 'attach', frontend: 2, kind: 'page', sessionId: 0 }),
    { actions: [{ attachError: 'REMOTE_DWEM_INVALID_SESSION' }] });
  assert.deepEqual(await script.send({ op: 'attach', frontend: 2, kind: 'console' }),
    { actions: [{ attachError: 'REMOTE_DWEM_UNSUPPORTED_TARGET' }] });

  // No page is selected: a document request waits 7000 ms, then times out.
  assert.deepEqual(await script.send({ op: 'frontend', frontend: 3, message: { id: 11, method: 'DOM.getDocument' }, now: 2000 }),
    { actions: [] });
  assert.deepEqual(await script.send({ op: 'tick', now: 8999 }), { actions: [] });
  assert.deepEqual(await script.send({ op: 'tick', now: 9000 }),
    { actions: [{ frontend: 3, message: { id: 11, error: { code: -32000, message: 'RUNTIME_READY_TIMEOUT' } } }] });

  // The app answers the preparation step; a message of another instance is refused.
  assert.deepEqual(kinds(await script.send({ op: 'frame', now: 9100,
    text: phone.cdp({ sessionId: 1, requestId: 'init-2-1', message: { id: 1, result: {} } }) })), ['appMessage']);
  const stale = await script.send({ op: 'frame', now: 9200,
    text: phone.cdp({ id: 'c1', sessionId: 1, instanceId: 'i9', message: { method: 'Runtime.consoleAPICalled' } }) });
  assert.deepEqual(open(stale.actions[1].send).value, { error: { code: -32000, message: 'STALE_REMOTE_DWEM_CDP' } });
  const invalid = await script.send({ op: 'frame', now: 9300, text: phone.cdp({ id: 'c2', sessionId: 1, message: '[]' }) });
  assert.deepEqual(open(invalid.actions[1].send).value, { error: { code: -32000, message: 'REMOTE_DWEM_INVALID_CDP' } });

  // A page shown for session 2 selects it; its view back end is prepared.
  const shown = await script.send({ op: 'frame', now: 9400, text: phone.pageEvent(true, 'p1',
    { page_id: 'p1', instance_id: 'i1', page_seq: 3, session_id: 2, visible: false }) });
  assert.deepEqual(kinds(shown), ['appMessage', 'notice', 'send', 'send']);
  assert.equal(shown.actions[1].notice, 'PageShown');
  const overlay = open(shown.actions[2].send);
  assert.deepEqual([overlay.value.session_id, overlay.value.request_id, JSON.parse(overlay.value.message).method],
    [2, 'init-2-2', 'Overlay.enable']);
  const page = await script.send({ op: 'attach', frontend: 2, kind: 'page' });
  assert.equal(page.actions[0].attached.session_id, 2);
  const mismatch = await script.send({ op: 'frame', now: 9500, text: phone.pageEvent(true, 'p2',
    { page_id: 'p2', instance_id: 'i1', page_seq: 4, session_id: 9, visible: true }) });
  assert.deepEqual(kinds(mismatch), ['appMessage', 'notice', 'send'], 'an unknown session is not checked');

  // The close ends the session and its tables.
  assert.deepEqual(await script.send({ op: 'close' }), { actions: [{ notice: 'Closed' }, { sessionEnded: true }] });
  assert.deepEqual(await script.send({ op: 'attach', frontend: 4, kind: 'service' }),
    { actions: [{ attachError: 'REMOTE_DWEM_NOT_CONNECTED' }] });
  await script.end();
});

// The app answers every preparation step with an empty result until no step
// is left; gives the other actions seen on the way.
async function answerInitSteps(script, phone, open, actions, now) {
  const rest = [];
  const queue = [...actions];
  while (queue.length > 0) {
    const action = queue.shift();
    const opened = action.send ? open(action.send) : null;
    if (opened?.method !== 'Client.CDP' || !String(opened.value.request_id).startsWith('init-')) {
      rest.push(action);
      continue;
    }
    const wire = JSON.parse(opened.value.message).id;
    const reply = await script.send({ op: 'frame', now, text: phone.cdp({ sessionId: opened.value.session_id,
      requestId: opened.value.request_id, message: { id: wire, result: {} } }) });
    queue.push(...reply.actions.filter((item) => !('appMessage' in item)));
  }
  return rest;
}

// The "Client.CDP" requests among the actions, opened.
const cdpSends = (reply, open) => reply.actions.filter((action) => action.send).map((action) => open(action.send))
  .filter((sent) => sent.method === 'Client.CDP')
  .map((sent) => ({ sessionId: sent.value.session_id, requestId: sent.value.request_id,
    message: JSON.parse(sent.value.message) }));
const toFrontends = (reply) => reply.actions.filter((action) => 'frontend' in action);

// Sessions 1 (logic) and 2 (view, page p1) with both targets ready and front
// ends 1 and 2 attached to the relay only.
async function relaySession() {
  const script = await startScript();
  const phone = new FakePhone({ key, sessionId });
  const open = nonceWatch(phone);
  await loadedSession(script, phone, open);
  const snapshot = await script.send({ op: 'frame', now: 1700, text: phone.respond('2', phone.dwem({ change_seq: 0,
    sessions: [entry(1, 'logic'), entry(2, 'view', { page_id: 'p1' })], page_seq: 1,
    pages: [{ page_id: 'p1', instance_id: 'i1', page_seq: 1, session_id: 2, miniapp_id: 'm1', visible: true }] })) });
  await answerInitSteps(script, phone, open, snapshot.actions, 1800);
  assert.deepEqual(await script.send({ op: 'attach', frontend: 1 }), { actions: [] });
  assert.deepEqual(await script.send({ op: 'attach', frontend: 2 }), { actions: [] });
  return { script, phone, open };
}

test('two front ends share the relay: wire ids, own answers, document retries, detach', async () => {
  const { script, phone, open } = await relaySession();

  const evaluate = { id: 1, method: 'Runtime.evaluate', params: { expression: '1' } };
  const [one] = cdpSends(await script.send({ op: 'frontend', frontend: 1, message: evaluate, now: 2000 }), open);
  const [two] = cdpSends(await script.send({ op: 'frontend', frontend: 2, message: evaluate, now: 2000 }), open);
  assert.equal(one.sessionId, 1);
  assert.match(one.requestId, /^5-\d+$/);
  assert.equal(Number(two.requestId.slice(2)), Number(one.requestId.slice(2)) + 1);
  assert.equal(two.message.id, one.message.id + 1, 'wire ids n and n+1');
  for (const [sent, frontend] of [[two, 2], [one, 1]]) {
    const answered = await script.send({ op: 'frame', now: 2100, text: phone.cdp({ sessionId: 1,
      requestId: sent.requestId, message: { id: sent.message.id, result: { value: frontend } } }) });
    assert.deepEqual(toFrontends(answered), [{ frontend, message: { id: 1, result: { value: frontend } } }]);
  }

  // An empty document is asked for again 300 ms later under the same wire id.
  const [document] = cdpSends(await script.send({ op: 'frontend', frontend: 1,
    message: { id: 7, method: 'DOM.getDocument', params: { depth: 2 } }, now: 3000 }), open);
  assert.deepEqual([document.sessionId, document.message.params], [2, { depth: -1, pierce: true }]);
  assert.deepEqual(toFrontends(await script.send({ op: 'frame', now: 3000, text: phone.cdp({ sessionId: 2,
    requestId: document.requestId, message: { id: document.message.id, result: {} } }) })), []);
  assert.deepEqual(cdpSends(await script.send({ op: 'tick', now: 3299 }), open), []);
  const [again] = cdpSends(await script.send({ op: 'tick', now: 3300 }), open);
  assert.equal(again.message.id, document.message.id);
  assert.notEqual(again.requestId, document.requestId);

  // A detached front end's request is dropped; its late answer reaches nobody.
  const [late] = cdpSends(await script.send({ op: 'frontend', frontend: 2, message: { id: 9, method: 'Runtime.evaluate' },
    now: 3400 }), open);
  assert.deepEqual(await script.send({ op: 'detach', frontend: 2 }), { actions: [] });
  assert.deepEqual(toFrontends(await script.send({ op: 'frame', now: 3500, text: phone.cdp({ sessionId: 1,
    requestId: late.requestId, message: { id: late.message.id, result: {} } }) })), []);

  // The close answers what is still pending.
  const closed = await script.send({ op: 'close' });
  assert.deepEqual(toFrontends(closed),
    [{ frontend: 1, message: { id: 7, error: { code: -32000, message: 'Remote debugging session reset' } } }]);
  await script.end();
});

test('app events fan out; contexts and console reach a front end once it enables the runtime', async () => {
  const { script, phone, open } = await relaySession();
  const context = { method: 'Runtime.executionContextCreated', params: { context: { id: 1, name: 'main' } } };
  const log = { method: 'Runtime.consoleAPICalled', params: { executionContextId: 1, type: 'log', args: [] } };
  assert.deepEqual(toFrontends(await script.send({ op: 'frame', now: 2000, text: phone.cdp({ sessionId: 1, message: context }) })), []);
  assert.deepEqual(toFrontends(await script.send({ op: 'frame', now: 2000, text: phone.cdp({ sessionId: 1, message: log }) })), []);

  const enabled = await script.send({ op: 'frontend', frontend: 2, message: { id: 3, method: 'Runtime.enable' }, now: 2100 });
  assert.equal(cdpSends(enabled, open).length, 1);
  assert.deepEqual(toFrontends(enabled), [{ frontend: 2, message: context }, { frontend: 2, message: log }]);

  // The panel's rewrite and the count that follows the nodes, for every front end.
  const nodes = { method: 'DOM.setChildNodes', params: { parentId: 12, nodes: [
    { nodeId: 20, nodeType: 1, localName: 'div', children: [{ nodeId: 21, nodeType: 1, localName: 'zo-a' },
      { nodeId: 22, nodeType: 1, localName: 'zo-b' }] }, { nodeId: 23, nodeType: 1, localName: 'zo-c' }] } };
  const fanned = toFrontends(await script.send({ op: 'frame', now: 2200, text: phone.cdp({ sessionId: 2, message: nodes }) }));
  assert.deepEqual(fanned.map((item) => [item.frontend, item.message.method]), [[1, 'DOM.setChildNodes'],
    [2, 'DOM.setChildNodes'], [1, 'DOM.childNodeCountUpdated'], [2, 'DOM.childNodeCountUpdated']]);
  assert.deepEqual(fanned[0].message.params.nodes.map((node) => node.localName), ['a', 'b', 'c']);
  assert.deepEqual(fanned[2].message.params, { nodeId: 12, childNodeCount: 3 });
  await script.end();
});

test('a reconnect keeps counting nonces and refuses the old link\'s set-up', async () => {
  const script = await startScript();
  await script.send({ op: 'session', secret: key.toString('base64'), sessionId, targetMiniappId: 'm1', widgetTargets: false,
    sendCounter: 41 });
  const first = new FakePhone({ key, sessionId });
  const ping = await linkUp(script, first, 1000);
  assert.equal(first.open(ping.actions[0].send).nonce, 'I00000000042');
  const recordedAnswer = first.respond('lan-probe-1000', { ...hello, platform: 'Android' });

  // The second link: the old session ends, the phone counts from 1 again.
  const relinked = await script.send({ op: 'link', transportKind: 'lan', linkAccepted: true, accessoryLink: false,
    expectedPlatform: null, usbHttpPort: null, pairingExpiresAt: 1e12, readyDeadline: null });
  assert.deepEqual(relinked.actions, [{ notice: 'Closed' }, { sessionEnded: true }]);
  const second = new FakePhone({ key, sessionId });
  await script.send({ op: 'frame', text: second.notify('IDE.TransportReady', { ...hello, transport: 'websocket' }), now: 50000 });
  assert.deepEqual(await script.send({ op: 'frame', text: recordedAnswer, now: 50001 }),
    { actions: [{ setupFailed: 'REMOTE_DEBUG_INVALID_DEVICE_INFO' }] }, 'a recorded answer names the old probe');

  const third = new FakePhone({ key, sessionId });
  const pong = await linkUp(script, third, 60000, [{ notice: 'Closed' }, { sessionEnded: true }]);
  assert.equal(third.open(pong.actions[0].send).nonce, 'I00000000043');
  await script.end();
});

test('refusals of the set-up and of the script', async () => {
  const script = await startScript();
  assert.deepEqual(await script.send({ op: 'frame', text: '{}', now: 1 }), { scriptError: 'no session' });
  assert.equal(Object.keys(await script.send('not json'))[0], 'scriptError');
  await script.send({ op: 'session', secret: key.toString('hex'), sessionId, targetMiniappId: null, widgetTargets: false, sendCounter: 0 });
  await script.send({ op: 'link', transportKind: 'lan', linkAccepted: true, accessoryLink: false, expectedPlatform: null,
    usbHttpPort: null, pairingExpiresAt: 1e12, readyDeadline: 5000 });
  const daemonPrefix = new FakePhone({ key, sessionId, noncePrefix: 'I' });
  assert.deepEqual(await script.send({ op: 'frame', text: daemonPrefix.notify('IDE.TransportReady', { ...hello, transport: 'websocket' }), now: 10 }),
    { actions: [{ setupFailed: 'REMOTE_DEBUG_INVALID_FRAME' }] });
  assert.deepEqual(await script.send({ op: 'tick', now: 6000 }), { actions: [] }, 'a failed set-up times out no more');

  await script.send({ op: 'link', transportKind: 'lan', linkAccepted: true, accessoryLink: false, expectedPlatform: null,
    usbHttpPort: null, pairingExpiresAt: 1e12, readyDeadline: 5000 });
  assert.deepEqual(await script.send({ op: 'tick', now: 5000 }), { actions: [{ setupFailed: 'REMOTE_DEBUG_READY_TIMEOUT' }] });
  assert.deepEqual(await script.send({ op: 'command', method: 'Client.Stop', now: 5001 }),
    { actions: [{ notice: 'STALE_REMOTE_DWEM_INSTANCE' },
      { commandOutcome: { name: 'Client.Stop', err: { code: -32000, message: 'STALE_REMOTE_DWEM_INSTANCE' } } }] });
  await script.end();
});

test('fuzz-session smoke: mutated sealed frames break no invariant', async () => {
  const result = await runWithInput(tool, '', { args: ['fuzz-session', '3000', '7'] });
  assert.equal(result.code, 0, result.stderr);
  const summary = JSON.parse(result.stdout.trim());
  assert.equal(summary.iterations, 3000);
  assert.ok(summary.deviceReady > 0, 'mutations reached past the set-up');
});
