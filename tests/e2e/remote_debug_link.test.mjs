// A secure remote-debug link driven end to end through the test tool's
// "script" operation by a fake phone that seals and opens with Node's own
// crypto: set-up, pings, start, stop, reconnect, time-outs.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { FakePhone } from '../fakes/fake_phone.mjs';
import { launchDaemon, runWithInput, stopDaemon } from './lib/daemon.mjs';

const tool = path.join(process.env.BACKEND_TOOLS_DIR ?? '', 'remote_debug_codec_tool');
const key = Buffer.from([...Array(32).keys()]);
const sessionId = 'EU_0123456789abcdef0123456789abcdef';
const hello = { vizudavore_v: 2, session_generation: 5, client_id: 1 };
const ids = { instance_id: 'i1', operation_id: 'o1' };

const launched = new Set();
after(() => {
  for (const child of launched) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
});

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

  // A later ping renews the heartbeat; silence past it ends the session.
  const later = await script.send({ op: 'frame', text: phone.request('IDE.Ping', '2', { ...hello, ping_seq: 1 }), now: 3000 });
  assert.deepEqual(kinds(later), ['send', 'pongSent']);
  assert.deepEqual(await script.send({ op: 'tick', now: 20000 }), { actions: [] });
  assert.deepEqual(await script.send({ op: 'tick', now: 40000 }),
    { actions: [{ notice: 'Closed' }, { sessionEnded: true }, { notice: 'REMOTE_DEBUG_HEARTBEAT_TIMEOUT' }] });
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
