// An older phone app that speaks the unsealed legacy protocol, driven through
// the test tool's "script" operation: the switch by pairing token (and its
// refusal once the link has accepted a sealed frame), DevTools requests as
// "Client.2.MainEvent" / "Client.2.DomChange", the wait for a page, the early
// acknowledgements and the close.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { FakeLegacyPhone, FakePhone } from '../fakes/fake_phone.mjs';
import { launchDaemon, stopDaemon, trackLaunched } from './lib/daemon.mjs';

const tool = path.join(process.env.BACKEND_TOOLS_DIR ?? '', 'remote_debug_codec_tool');
const key = Buffer.from([...Array(32).keys()]);
const sessionId = 'EU_0123456789abcdef0123456789abcdef';
const token = 'tok-5b0e7c1d';
const hello = { vizudavore_v: 2, session_generation: 5, client_id: 1 };

const launched = trackLaunched();
async function startScript() {
  const proc = launchDaemon(tool, { args: ['script'], launched });
  const lines = createInterface({ input: proc.child.stdout })[Symbol.asyncIterator]();
  return {
    async send(line) {
      proc.child.stdin.write(`${JSON.stringify(line)}\n`);
      const next = await lines.next();
      assert.equal(next.done, false, `the script ended early; stderr: ${proc.stderr}`);
      return JSON.parse(next.value);
    },
    async end() {
      await stopDaemon(proc);
    },
  };
}

async function pairedLink(script, { widgetTargets = false } = {}) {
  assert.deepEqual(await script.send({ op: 'session', secret: key.toString('hex'), sessionId, targetMiniappId: 'm1',
    widgetTargets, sendCounter: 0, pairingToken: token }), { actions: [] });
  assert.deepEqual(await script.send({ op: 'link', transportKind: 'lan', linkAccepted: true, accessoryLink: false,
    expectedPlatform: null, usbHttpPort: null, pairingExpiresAt: 1e12, readyDeadline: null }), { actions: [] });
}

// The legacy requests among a reply's "send" texts, read as the app reads them.
const requests = (reply) => reply.actions.filter((action) => 'send' in action)
  .map((action) => FakeLegacyPhone.read(action.send));
const summary = (reply) => requests(reply).map((request) =>
  [request.id, request.method, request.inner?.method, request.inner?.thingPageId]);

test('an old app turns the link legacy and debugs a page through the relay', async () => {
  const script = await startScript();
  const old = new FakeLegacyPhone({ token });
  await pairedLink(script);

  assert.deepEqual(await script.send({ op: 'frame', text: old.hello(1), now: 1000 }),
    { actions: [{ legacy: true }, { notice: 'Connected' }, { hostRequest: { code: 1, number: 1, params: {} } }] });
  assert.deepEqual(await script.send({ op: 'attach', frontend: 1, now: 1000 }), { actions: [] });
  assert.deepEqual(await script.send({ op: 'attach', frontend: 2, kind: 'page', now: 1000 }),
    { actions: [{ attachError: 'REMOTE_DEBUG_PAGE_NOT_READY' }] });

  // Before a page: the script context is reachable, page commands wait or fail.
  const evaluate = await script.send({ op: 'frontend', frontend: 1, now: 1100,
    message: { id: 1, method: 'Runtime.evaluate', params: { expression: '1' } } });
  assert.equal(evaluate.actions.length, 1);
  assert.equal(evaluate.actions[0].send,
    '{"jsonrpc":"2.0","id":1,"method":"Client.2.MainEvent","params":"{\\"id\\":1,\\"method\\":\\"Runtime.evaluate\\",\\"params\\":{\\"expression\\":\\"1\\"}}"}');
  assert.deepEqual(await script.send({ op: 'frontend', frontend: 1, message: { id: 2, method: 'DOM.enable' }, now: 1100 }),
    { actions: [] });
  assert.deepEqual(await script.send({ op: 'frontend', frontend: 1, now: 1100,
    message: { id: 3, method: 'CSS.getMatchedStylesForNode', params: { nodeId: 1 } } }),
  { actions: [{ frontend: 1, message: { id: 3, error: { code: -32000, message: 'REMOTE_DEBUG_PAGE_NOT_READY' } } }] });

  // The page is shown: prepared, then the waiting command goes out for it.
  const shown = await script.send({ op: 'frame', text: old.lifecycle('onShow', { pageId: '17' }), now: 1200 });
  assert.equal(shown.actions[0].notice, 'Loaded');
  assert.deepEqual(summary(shown), [
    [2, 'Client.2.MainEvent', 'Runtime.enable', undefined],
    [3, 'Client.2.DomChange', 'Overlay.enable', '17'],
    [4, 'Client.2.DomChange', 'Runtime.enable', '17'],
    [5, 'Client.2.DomChange', 'DOM.enable', '17'],
  ]);
  const waited = requests(shown)[3].inner;
  assert.equal(waited.id, 2, 'the relay\'s wire id');
  assert.deepEqual(await script.send({ op: 'attach', frontend: 2, kind: 'page', now: 1200 }),
    { actions: [{ attached: { target: 'page', generation: 1, sessionId: '17' } }] });

  // Answers come inside "IDE.2.PostEvent", acknowledged first; each reaches
  // its front end under its own id.
  const answered = await script.send({ op: 'frame', now: 1300,
    text: old.postEvent({ id: 1, result: { result: { type: 'number', value: 1 } } }, 9) });
  assert.deepEqual(answered.actions, [
    { send: '{"jsonrpc":"2.0","id":9}' },
    { frontend: 1, message: { id: 1, result: { result: { type: 'number', value: 1 } } } },
  ]);
  // A document request first sends the unanswered "DOM.enable" again, once
  // 300 ms have passed since it went out.
  const early = await script.send({ op: 'frontend', frontend: 2, message: { id: 1, method: 'DOM.getDocument' }, now: 1499 });
  assert.deepEqual(summary(early), [[6, 'Client.2.DomChange', 'DOM.getDocument', '17']]);
  const document = await script.send({ op: 'frontend', frontend: 2, message: { id: 2, method: 'DOM.getDocument' }, now: 1500 });
  assert.deepEqual(summary(document), [
    [7, 'Client.2.DomChange', 'DOM.enable', '17'],
    [8, 'Client.2.DomChange', 'DOM.getDocument', '17'],
  ]);
  assert.deepEqual(requests(document)[1].inner,
    { id: 4, method: 'DOM.getDocument', params: { depth: -1, pierce: true }, thingPageId: '17' });

  // The close: acknowledged, pending requests reset, the app told, the session ends.
  const closed = await script.send({ op: 'frame', text: old.closeConnect(4), now: 1600 });
  assert.deepEqual(closed.actions, [
    { send: '{"jsonrpc":"2.0","id":4}' },
    { frontend: 1, message: { id: 2, error: { code: -32000, message: 'Remote debugging session reset' } } },
    { frontend: 2, message: { id: 1, error: { code: -32000, message: 'Remote debugging session reset' } } },
    { frontend: 2, message: { id: 2, error: { code: -32000, message: 'Remote debugging session reset' } } },
    { send: '{"jsonrpc":"2.0","method":"Client.CloseConnect"}' },
    { notice: 'Closed' },
    { sessionEnded: true },
  ]);
  assert.deepEqual(await script.send({ op: 'frame', text: old.closeConnect(), now: 1700 }), { actions: [] });
  await script.end();
});

test('the token no longer turns a link legacy once a sealed frame was accepted; a wrong token never does', async () => {
  const script = await startScript();
  const phone = new FakePhone({ key, sessionId });
  const old = new FakeLegacyPhone({ token });
  await pairedLink(script);
  const probe = await script.send({ op: 'frame', now: 1000,
    text: phone.notify('IDE.TransportReady', { ...hello, transport: 'websocket' }) });
  assert.deepEqual(Object.keys(probe.actions[0]), ['send']);
  assert.deepEqual(await script.send({ op: 'frame', text: old.hello(1), now: 1001 }),
    { actions: [{ setupFailed: 'REMOTE_DEBUG_INVALID_FRAME' }] });

  // A new link of the same pairing: the pairing has accepted a sealed frame.
  await script.send({ op: 'link', transportKind: 'lan', linkAccepted: true, accessoryLink: false,
    expectedPlatform: null, usbHttpPort: null, pairingExpiresAt: 1e12, readyDeadline: null });
  assert.deepEqual(await script.send({ op: 'frame', text: old.hello(1), now: 1100 }),
    { actions: [{ setupFailed: 'REMOTE_DEBUG_INVALID_FRAME' }] });

  // A fresh pairing with a wrong token.
  await pairedLink(script);
  assert.deepEqual(await script.send({ op: 'frame', text: old.hello(1, 'tok-5b0e7c1e'), now: 1200 }),
    { actions: [{ setupFailed: 'REMOTE_DEBUG_INVALID_FRAME' }] });
  await script.end();
});

test('legacy waits end at the tick; app commands are refused; widgets wait for the runtime too', async () => {
  const script = await startScript();
  const old = new FakeLegacyPhone({ token });
  await pairedLink(script, { widgetTargets: true });
  await script.send({ op: 'frame', text: old.hello(1), now: 1000 });
  await script.send({ op: 'attach', frontend: 1, now: 1000 });
  assert.deepEqual(await script.send({ op: 'frontend', frontend: 1, message: { id: 5, method: 'Runtime.enable' }, now: 1000 }),
    { actions: [] });
  assert.deepEqual(await script.send({ op: 'tick', now: 15999 }), { actions: [] });
  assert.deepEqual(await script.send({ op: 'tick', now: 16000 }),
    { actions: [{ frontend: 1, message: { id: 5, error: { code: -32000, message: 'REMOTE_DEBUG_PAGE_NOT_READY' } } }] });
  assert.deepEqual(await script.send({ op: 'command', method: 'Client.Start', now: 16000 }),
    { actions: [{ notice: 'REMOTE_DEBUG_UNSUPPORTED_COMMAND' }] });

  // A widget page: requests of the script context go to the page as well.
  const shown = await script.send({ op: 'frame', text: old.lifecycle('onShow', { widgetId: 7 }), now: 16100 });
  assert.deepEqual(summary(shown), [
    [1, 'Client.2.DomChange', 'Overlay.enable', 7],
    [2, 'Client.2.DomChange', 'Runtime.enable', 7],
  ]);
  const evaluate = await script.send({ op: 'frontend', frontend: 1, message: { id: 6, method: 'Runtime.evaluate' }, now: 16200 });
  assert.deepEqual(summary(evaluate), [[3, 'Client.2.DomChange', 'Runtime.evaluate', 7]]);
  await script.end();
});
