// Black-box tests of a cloud ("mqtt") debug session through the test host:
// a local mosquitto broker with a TLS listener (a test CA and a certificate
// for "localhost" in a private folder) and logins from a password file, the
// phone played by the `mqtt` package, Main by the fake that answers the
// token request by its cloud API. The start shows its QR code only once its
// subscription holds; messages go whole ("ping") or as one envelope; a
// close publishes the close notification and disconnects in order; a start
// that waits for an unreachable broker ends when its token is cancelled.
// A panel project starts, its device checked with the host playing the
// virtual-device plugin.
// The package watch reloads a loaded phone ("Client.2.HotReload") on a real
// change of the compiled output, and on nothing else; a folder of files
// moved into that output is walked, listed and filtered on a thread other
// than the daemon's state thread (the test host counts where). A broker that goes
// away (or is not there yet) is logged in to again once it listens, with the
// daemon idle meanwhile; a broker name whose lookup never ends stalls no
// route; a message far above the packet limit costs no memory and the link
// goes on.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import jsQR from 'jsqr';
import mqtt from 'mqtt';
import { PNG } from 'pngjs';

import { capabilityResponder } from '../fakes/fake_main.mjs';
import { FakeLegacyPhone } from '../fakes/fake_phone.mjs';
import { peakFromNow, suiteScratch } from './lib/daemon.mjs';
import { cloudStartRules, freePort, relinkWaitMs, startCloudWorld } from './lib/mqtt_broker.mjs';
import { testRoutes, until } from './lib/remote_debug_host.mjs';
import { delay, within } from './lib/wait.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const HOST = path.join(process.env.BACKEND_TOOLS_DIR ?? path.join(here, '../../build/tests/tools'), 'remote_debug_host');
const { scratch, launched } = suiteScratch('rd-mqtt-');
const TOKEN = crypto.randomBytes(30).toString('base64url');
const RUNTIME_TOKEN = crypto.randomBytes(30).toString('base64url');
const DEBUG_TOKEN = `dt_${crypto.randomBytes(12).toString('hex')}`;
const MINI = 'mini_1';
const UID = 'u42';
const P = crypto.randomUUID();
const { call } = testRoutes(TOKEN);

//! The phone: subscribed to the app topic, every payload it got.
async function connectPhone(broker) {
  const client = mqtt.connect(`mqtts://localhost:${broker.port}`, {
    username: 'phone', password: 'phone', ca: fs.readFileSync(broker.ca), protocolVersion: 4, reconnectPeriod: 0,
  });
  const phone = { client, payloads: [] };
  client.on('message', (topic, payload) => phone.payloads.push(payload.toString('utf8')));
  await new Promise((resolve, reject) => { client.once('connect', resolve); client.once('error', reject); });
  await client.subscribeAsync(`miniapp/debug/app/${DEBUG_TOKEN}`, { qos: 0 });
  phone.send = (text) => client.publishAsync(`miniapp/debug/ide/${DEBUG_TOKEN}`, text, { qos: 1 });
  return phone;
}

const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

//! Seconds of CPU (user and system) `pid` has used so far.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS;
}

//! Measures `pid` from now: the returned function gives its share of one
//! core since, and the seconds that passed.
function cpuMeter(pid) {
  const cpu = cpuSeconds(pid);
  const wall = performance.now();
  return () => {
    const seconds = (performance.now() - wall) / 1000;
    return { share: (cpuSeconds(pid) - cpu) / seconds, seconds };
  };
}

function readQr(dataUrl) {
  const bytes = Buffer.from(dataUrl.slice('data:image/png;base64,'.length), 'base64');
  const png = PNG.sync.read(bytes);
  return jsQR(new Uint8ClampedArray(png.data), png.width, png.height)?.data;
}

const cloudRules = (endpoint) => cloudStartRules({ endpoint, mini: MINI, uid: UID, debugToken: DEBUG_TOKEN });

describe('a cloud debug session over a local broker', () => {
  let world;
  let daemon;
  let identity;
  let broker;
  let dataRoot;
  const responder = capabilityResponder();
  const request = (kind, args = []) =>
    call(daemon, 'request', { requestId: crypto.randomUUID(), kind, args, identity });

  before(async () => {
    ({ world, broker, dataRoot } = await startCloudWorld(HOST, {
      scratch, launched, token: TOKEN, runtimeToken: RUNTIME_TOKEN, responder, projectId: P, mini: MINI, uid: UID,
      logins: [['phone', 'phone']], args: ['--virtual-device'],
    }));
    responder.rules = cloudRules(`localhost:${broker.port}`);
    ({ daemon, identity } = world);
  });
  after(async () => {
    await world?.stop();
    await broker?.stop();
  });

  test('a start answers its QR code once subscribed; traffic both ways; an orderly close', async () => {
    const started = await request('debug.start', ['mqtt']);
    assert.ok(started.ok, JSON.stringify(started));
    assert.deepEqual(Object.keys(started.ok), ['qrCode', 'qrcodeBase64', 'status', 'type']);
    assert.equal(started.ok.qrCode, `zoltWorks--ideRemote2?mqtt=localhost:${broker.port}&token=${DEBUG_TOKEN}`);
    assert.equal(started.ok.status, 'QRcode');
    assert.equal(started.ok.type, 'mqtt');
    assert.equal(readQr(started.ok.qrcodeBase64), started.ok.qrCode);
    assert.deepEqual(await request('debug.getStatus'), { ok: 'QRcode' });
    const log = broker.log();
    assert.match(log, new RegExp(`miniapp_ide_${DEBUG_TOKEN} \\(p2, c1, k600, u'${MINI}_${UID}'\\)`));
    assert.match(log, new RegExp(`miniapp/debug/ide/${DEBUG_TOKEN} \\(QoS 1\\)`));
    const uploads = responder.of('debug.upload');
    assert.ok(uploads.length > 0);
    assert.deepEqual(Object.keys(uploads[0].body.params).sort(), ['filePath', 'miniProgramId']);

    const phone = await connectPhone(broker);
    try {
      // The heartbeat arrives whole.
      await until(() => phone.payloads.includes('ping'), 'the heartbeat', 20000);
      // One envelope in, exactly one envelope out for its acknowledgement.
      const event = JSON.stringify({ jsonrpc: '2.0', id: 5, method: 'IDE.2.PostEvent', params: {} });
      await phone.send(JSON.stringify({ id: 5.0, data: event, idx: 1, total: 1 }));
      const answers = await until(() => {
        const found = phone.payloads.filter((p) => p !== 'ping' && JSON.parse(p).id === 5);
        return found.length ? found : null;
      }, 'the acknowledgement', 20000);
      assert.equal(answers.length, 1);
      assert.ok(answers[0].startsWith('{"id":5.0,"data":'), answers[0].slice(0, 40));
      const envelope = JSON.parse(answers[0]);
      assert.equal(envelope.idx, 1);
      assert.equal(envelope.total, 1);
      const inner = JSON.parse(envelope.data);
      assert.equal(inner.id, 5);
      assert.equal(inner.data, undefined, 'no envelope inside the envelope');
      assert.match(broker.log(), /q0, r0/);

      assert.deepEqual(await request('debug.close'), { ok: { closed: true, status: 'Closed' } });
      const close = await until(() => phone.payloads.map((p) => (p === 'ping' ? null : JSON.parse(p)))
        .find((m) => m && JSON.parse(m.data).method === 'Client.CloseConnect'), 'the close notification', 20000);
      assert.deepEqual(JSON.parse(close.data), { method: 'Client.CloseConnect', jsonrpc: '2.0' });
      await until(() => broker.log().includes(`Received DISCONNECT from miniapp_ide_${DEBUG_TOKEN}`), 'an orderly DISCONNECT', 20000);
    } finally {
      phone.client.end(true);
    }
    // The session's records reached Main in batches of at most 32, labelled,
    // without the token.
    const batches = await until(() => {
      const found = responder.of('debug.logs').map((c) => c.body.params.records)
        .filter((records) => records.some((r) => r.fields?.protocol === '[RemoteDebug][MQTT][2.0]'));
      return found.length ? found : null;
    }, 'the session log at Main', 20000);
    for (const records of batches) assert.ok(records.length >= 1 && records.length <= 32);
    for (const call of responder.of('debug.logs')) assert.ok(!call.raw.includes(DEBUG_TOKEN), 'no token in a log batch');
  });

  test('a panel project starts: its device listed with a null kind is selected, its page parameters as typed', async () => {
    const saved = responder.rules['compiler.context'];
    responder.rules['compiler.context'] = { body: { projectInfo: {
      projectId: MINI, type: 'panel-app', compilationMode: { page: 'pages/index', params: 'title=hello world&name=中文' },
    } } };
    const device = { kind: 'real', deviceId: 'd1', selected: true };
    await call(daemon, 'virtual-device', { answers: {
      'virtualDevice.current': [{ result: { ...device, ready: false } }, { result: { ...device, ready: true } }],
      'virtualDevice.list': [{ result: { devices: [{ deviceId: 'd1', kind: null }] } }],
      'virtualDevice.select': [{ result: {} }],
    } });
    try {
      const started = await request('debug.start', ['mqtt']);
      assert.ok(started.ok, JSON.stringify(started));
      assert.equal(started.ok.status, 'QRcode');
      const { ok: calls } = await call(daemon, 'virtual-device', {});
      assert.deepEqual(calls.slice(0, 3).map((c) => [c.method, c.params]), [
        ['virtualDevice.current', []], ['virtualDevice.list', []], ['virtualDevice.select', [{ deviceId: 'd1' }]],
      ]);
    } finally {
      assert.deepEqual(await request('debug.close'), { ok: { closed: true, status: 'Closed' } });
      responder.rules['compiler.context'] = saved;
    }
  });

  test('the package watch reloads a loaded phone once per real change of its sources', async () => {
    const dev = path.join(dataRoot, P, 'dev');
    const appJs = path.join(dev, 'miniprogram', 'app.js');
    const original = fs.readFileSync(appJs);
    const started = await request('debug.start', ['mqtt']);
    assert.ok(started.ok, JSON.stringify(started));
    const phone = await connectPhone(broker);
    const old = new FakeLegacyPhone({ token: DEBUG_TOKEN });
    const send = (text, id) => phone.send(JSON.stringify({ id, data: text, idx: 1, total: 1 }));
    const reloads = () => phone.payloads.filter((p) => p !== 'ping' && p.includes('Client.2.HotReload')).length;
    // Nothing decides these windows but the absence of a reload: a reload
    // that should not happen shows in them, none can come late into a pass.
    const quiet = () => new Promise((resolve) => setTimeout(resolve, 2000));
    try {
      await until(() => phone.payloads.includes('ping'), 'the heartbeat', 20000);
      // The phone asks for its start data only: connected, not loaded.
      await send(old.hello(1), 1);
      await until(async () => (await request('debug.getStatus')).ok === 'Connected', 'the phone connected', 20000);
      fs.writeFileSync(appJs, 'App({ changed: 1 })');
      await quiet();
      assert.equal(reloads(), 0, 'no reload before the mini-program is loaded');

      await send(old.lifecycle('onShow', { pageId: '17' }), 2);
      await until(async () => (await request('debug.getStatus')).ok === 'Loaded', 'the page shown', 20000);
      // Back to what the package was built from: new metadata, same content.
      fs.writeFileSync(appJs, original);
      fs.writeFileSync(path.join(dev, 'miniprogram', 'app.js.map'), '{"version":3}');
      fs.mkdirSync(path.join(dev, 'other'), { recursive: true });
      fs.writeFileSync(path.join(dev, 'other', 'note.js'), 'x');
      await quiet();
      assert.equal(reloads(), 0, 'unchanged content, a map file and another folder reload nothing');

      fs.writeFileSync(appJs, 'App({ changed: 2 })');
      await until(() => reloads() > 0, 'the hot reload', 20000);
      await quiet();
      assert.equal(reloads(), 1, 'one change, one reload');
    } finally {
      fs.writeFileSync(appJs, original);
      phone.client.end(true);
      await request('debug.close');
    }
  });

  test('a folder of files renamed into the compiled output is walked and filtered off the state thread', async () => {
    const code = path.join(dataRoot, P, 'dev', 'miniprogram');
    // Where the test host saw the watch work, by thread, since it started.
    const counts = async () => (await call(daemon, 'package-watch', {})).ok;
    const before = await counts();
    const started = await request('debug.start', ['mqtt']);
    assert.ok(started.ok, JSON.stringify(started));
    const outside = path.join(scratch, 'moved-in');
    try {
      await until(async () => (await counts()).walks > before.walks, 'the watch of the new session', 20000);
      // Made outside the watched tree, then moved in at once as a compiler
      // does: a few folders of small files.
      const folders = 20;
      const files = 100;
      for (let f = 0; f < folders; f += 1) {
        const folder = path.join(outside, `d${f}`);
        fs.mkdirSync(folder, { recursive: true });
        for (let i = 0; i < files; i += 1) fs.writeFileSync(path.join(folder, `f${i}.js`), 'x');
      }
      fs.renameSync(outside, path.join(code, 'moved-in'));
      const after = await until(async () => {
        const now = await counts();
        return now.changes - before.changes >= folders * (files + 1) && now;
      }, 'the moved files listed and filtered', 20000);
      assert.equal(after.walksOnState, 0, 'a walk of the watched tree ran on the state thread');
      assert.equal(after.readsOnState, 0, 'a listing and its filter ran on the state thread');
      assert.ok(after.reads > before.reads);
      assert.deepEqual(await request('debug.getStatus'), { ok: 'QRcode' });
    } finally {
      fs.rmSync(outside, { recursive: true, force: true });
      fs.rmSync(path.join(code, 'moved-in'), { recursive: true, force: true });
      await request('debug.close');
    }
  });

  // The daemon's logins at the broker so far.
  const logins = () => broker.log().split(`as miniapp_ide_${DEBUG_TOKEN} (`).length - 1;
  const helloAndConnected = async (phone, old, id) => {
    await phone.send(JSON.stringify({ id, data: old.hello(id), idx: 1, total: 1 }));
    await until(async () => (await request('debug.getStatus')).ok === 'Connected', 'the phone connected', 20000);
  };

  test('a broker restarted on the same port is logged in to again, the daemon idle meanwhile', async (t) => {
    responder.rules = cloudRules(`localhost:${broker.port}`);
    const started = await request('debug.start', ['mqtt']);
    assert.ok(started.ok, JSON.stringify(started));
    let phone = await connectPhone(broker);
    const old = new FakeLegacyPhone({ token: DEBUG_TOKEN });
    try {
      await helloAndConnected(phone, old, 1);
      phone.client.end(true);
      const before = logins();
      const meter = cpuMeter(daemon.child.pid);
      await broker.stop();
      await until(async () => (await request('debug.getStatus')).ok === 'Disconnected', 'the link lost', 20000);
      // The outage a user on flaky Wi-Fi sees: long enough for refused
      // attempts after the first pause; it decides nothing.
      await delay(5000);
      const outage = meter();
      t.diagnostic(`CPU over the outage: ${(outage.share * 100).toFixed(1)} % of a core for ${outage.seconds.toFixed(1)} s`);
      await broker.start();
      const restarted = performance.now();
      await until(() => logins() > before, 'a new login after the restart', relinkWaitMs());
      t.diagnostic(`new login ${(performance.now() - restarted).toFixed(0)} ms after the restart`);
      phone = await connectPhone(broker);
      await helloAndConnected(phone, old, 2);
      assert.ok(outage.share < 0.1, `CPU over the outage: ${(outage.share * 100).toFixed(1)} % of a core`);
    } finally {
      phone.client.end(true);
      await request('debug.close');
    }
  });

  test('a start against a port that refuses connections completes once a broker listens there', async (t) => {
    responder.rules = cloudRules(`localhost:${broker.port}`);
    await broker.stop();
    const before = logins();
    const uploadsBefore = responder.of('debug.upload').length;
    let answered = false;
    const starting = request('debug.start', ['mqtt']).finally(() => { answered = true; });
    try {
      await until(() => responder.of('debug.upload').length > uploadsBefore, 'the upload of the waiting start', 20000);
      const meter = cpuMeter(daemon.child.pid);
      // Refused attempts meanwhile; the wait decides nothing.
      await delay(3000);
      const waiting = meter();
      t.diagnostic(`CPU while refused: ${(waiting.share * 100).toFixed(1)} % of a core for ${waiting.seconds.toFixed(1)} s`);
      await broker.start();
      const restarted = performance.now();
      const started = await within(relinkWaitMs(), 'the start', starting);
      t.diagnostic(`start answered ${(performance.now() - restarted).toFixed(0)} ms after the broker listened`);
      assert.ok(started.ok, JSON.stringify(started));
      assert.ok(logins() > before);
      assert.ok(waiting.share < 0.1, `CPU while refused: ${(waiting.share * 100).toFixed(1)} % of a core`);
    } finally {
      if (!broker.proc || broker.proc.exitCode !== null) await broker.start();
      if (answered) {
        await request('debug.close');
      } else {
        // A start still waiting ends as the unreachable broker's does; the
        // tests after it get a runtime of their own.
        await call(daemon, 'revoke', { identity });
        await starting;
        ({ ok: identity } = await call(daemon, 'runtime', { projectId: P, epoch: 2 }));
      }
    }
  });

  test('a message far above the packet limit costs no memory; the link goes on', async (t) => {
    responder.rules = cloudRules(`localhost:${broker.port}`);
    const started = await request('debug.start', ['mqtt']);
    assert.ok(started.ok, JSON.stringify(started));
    const pid = daemon.child.pid;
    let phone = await connectPhone(broker);
    const old = new FakeLegacyPhone({ token: DEBUG_TOKEN });
    try {
      await helloAndConnected(phone, old, 1);
      const peak = peakFromNow(pid);
      const before = logins();
      await phone.client.publishAsync(`miniapp/debug/ide/${DEBUG_TOKEN}`, Buffer.alloc(200 * 1024 * 1024, 0x78), { qos: 0 });
      // A message after it is answered, on this connection or the next one
      // (the phone asks again until it is).
      const asked = async (id) => {
        const event = JSON.stringify({ jsonrpc: '2.0', id, method: 'IDE.2.PostEvent', params: {} });
        await phone.send(JSON.stringify({ id, data: event, idx: 1, total: 1 }));
      };
      const answered = (id) => phone.payloads.some((p) => p !== 'ping' && JSON.parse(p).id === id);
      let id = 100;
      await until(async () => {
        if (answered(id)) return true;
        if (logins() > before && (await request('debug.getStatus')).ok !== 'Connected') {
          // The link came back: the phone is a new peer for the session.
          phone.client.end(true);
          phone = await connectPhone(broker);
          await helloAndConnected(phone, old, 2);
        }
        id += 1;
        await asked(id);
        await delay(500);
        return answered(id);
      }, 'a later message answered', 60000);
      const growthMiB = peak.grewMiB();
      // The heartbeat goes on.
      const pings = phone.payloads.filter((p) => p === 'ping').length;
      await until(() => phone.payloads.filter((p) => p === 'ping').length > pings, 'a heartbeat after the message', 20000);
      t.diagnostic(`peak resident memory grew by ${growthMiB.toFixed(1)} MiB (${peak.reset ? 'peak reset before' : 'from the earlier peak'}); reconnected: ${logins() > before}`);
      assert.ok(growthMiB < 96, `peak resident memory grew by ${growthMiB.toFixed(1)} MiB`);
    } finally {
      phone.client.end(true);
      await request('debug.close');
    }
  });

  test('a broker name whose lookup never ends stalls no route of the daemon', async (t) => {
    const probe = spawnSync('unshare', ['-m', '-n', 'sh', '-c', 'ip link set lo up']);
    if (probe.status !== 0) {
      t.skip(`cannot make private network and mount namespaces here: ${(probe.stderr ?? '').toString().trim() || 'unshare failed'}`);
      return;
    }
    const dir = path.join(scratch, 'silent-resolver');
    fs.mkdirSync(dir);
    const resolv = path.join(dir, 'resolv.conf');
    // The system's resolver waits 30 s before it repeats a query.
    fs.writeFileSync(resolv, 'nameserver 127.0.0.1\noptions timeout:30 attempts:2\n');
    const rules = cloudRules('mqtt-broker.silent.test:8883');
    rules['debug.cloudRequest'] = {
      body: { status: 200, body: JSON.stringify({ result: { uid: UID, debugToken: DEBUG_TOKEN } }) },
    };
    const configFile = path.join(dir, 'config.json');
    fs.writeFileSync(configFile, JSON.stringify({
      host: HOST, scratch: fs.realpathSync(dir), token: TOKEN, runtimeToken: RUNTIME_TOKEN, projectId: P, rules,
    }));
    const script = path.join(here, 'lib', 'mqtt_silent_resolver.mjs');
    const child = spawn('unshare', ['-m', '-n', 'sh', '-c',
      `ip link set lo up && mount --bind '${resolv}' /etc/resolv.conf && exec '${process.execPath}' '${script}' '${configFile}'`],
    { stdio: ['ignore', 'pipe', 'pipe'] });
    launched.add(child);
    let out = '';
    let err = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.stderr.on('data', (chunk) => { err += chunk; });
    const code = await new Promise((resolve) => child.once('close', resolve));
    assert.equal(code, 0, err);
    const { samples, queries, outcome } = JSON.parse(out.trim().split('\n').pop());
    const worst = Math.max(...samples.map((s) => s.ms));
    t.diagnostic(`${samples.length} status requests, slowest ${worst.toFixed(0)} ms; ${queries} lookups at the silent resolver`);
    assert.equal(samples.length, 20);
    assert.deepEqual(samples.filter((s) => s.status !== 200), [], 'every request answered');
    assert.ok(queries >= 1);
    // Each answered while the lookup still waited for its first try: a route
    // the lookup stalled would answer only once the resolver repeated it.
    assert.deepEqual(samples.filter((s) => s.afterRepeat), [], 'a status request waited for the lookup');
    assert.equal(outcome.err, 'REMOTE_DEBUG_CANCELLED', JSON.stringify(outcome));
  });

  test('a start that waits for an unreachable broker ends once cancelled, and stores no session', async () => {
    const silent = await freePort();
    responder.rules = cloudRules(`localhost:${silent}`);
    const uploadsBefore = responder.of('debug.upload').length;
    const starting = request('debug.start', ['mqtt']);
    await until(() => responder.of('debug.upload').length > uploadsBefore, 'the upload of the waiting start', 20000);
    // The broker stays unreachable: the start keeps waiting, with no answer.
    const early = await Promise.race([starting.then(() => 'answered'), new Promise((r) => setTimeout(() => r('waiting'), 3000))]);
    assert.equal(early, 'waiting');
    // The runtime's revocation cancels the start's token, as a close does.
    await call(daemon, 'revoke', { identity });
    const outcome = await starting;
    assert.equal(outcome.err, 'REMOTE_DEBUG_CANCELLED', JSON.stringify(outcome));
    const { err } = await call(daemon, 'status', { identity });
    assert.ok(err, 'no session stored');
  });

});
