// Production builds, previews and releases end to end: the resource
// command route's "production.start" as an operation, and the toolbar's
// "preview.getPreviewCode" and "release.release" as jobs that build in the
// fake Node child (its answer lists, and the build output it writes on
// "production.start"), upload through the fake Main and report to the
// toolbar window's client stream. The last test ends the runtime.
//
// One siteward with project p1 (root R holding project.zolt.json {}), its
// compiler runtime ready; owner O has toolbar view T on it and its client
// stream open.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import jsQR from 'jsqr';
import { PNG } from 'pngjs';

import { stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { GENEROUS_MS, within } from './lib/wait.mjs';
import {
  VC, controlChild, emitCompilerEvent, identity, openClientStream, request, startCompiler, startWorld, until, webshellCalls,
} from './lib/views_world.mjs';

const suite = suiteScratch('siteward-production-');

const RUNNING = { body: { result: { buildId: 'b1', state: 'running' } } };
const SUCCEEDED = { body: { result: { buildId: 'b1', state: 'succeeded', size: 1 } } };

//! The link a PNG data URL's QR code holds.
function readQr(dataUrl) {
  const prefix = 'data:image/png;base64,';
  assert.ok(dataUrl.startsWith(prefix), dataUrl.slice(0, 40));
  const png = PNG.sync.read(Buffer.from(dataUrl.slice(prefix.length), 'base64'));
  return jsQR(new Uint8ClampedArray(png.data), png.width, png.height)?.data;
}

//! The fingerprint of a tree of regular files, written from its definition:
//! per file in path-component order, u64 BE path length, path, u64 BE size,
//! contents.
function fingerprintOf(files) {
  const hash = crypto.createHash('sha256');
  const order = (p) => p.split('/');
  const sorted = Object.keys(files).sort((a, b) => {
    const x = order(a);
    const y = order(b);
    for (let i = 0; i < Math.min(x.length, y.length); i++) {
      const c = Buffer.compare(Buffer.from(x[i]), Buffer.from(y[i]));
      if (c !== 0) return c;
    }
    return x.length - y.length;
  });
  const u64 = (n) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; };
  for (const name of sorted) {
    const bytes = Buffer.from(files[name]);
    hash.update(u64(Buffer.byteLength(name))).update(name).update(u64(bytes.length)).update(bytes);
  }
  return hash.digest('hex');
}

let world;
let view;
let IDJ;
let stream;
let manifest;
const TB = (method, args) => VC(world, 'compiler', 'toolbar.invoke', [view, 'toolbar.invoke', [method, args]]);
const RC = (body) => request(world, 'POST', '/api/v1/projects/p1/resources/compiler/commands',
  { body, headers: { 'x-workspace-client': world.owner } });
const answered = (answer) => ({ status: answer.status, body: JSON.parse(answer.text) });
const script = (commands) => controlChild(world, '/script', { projectId: 'p1', commands });
const mainArgs = (op) => world.seen.map((s) => JSON.parse(s.text)).filter((b) => b.op === op).map((b) => b.args);
const runtimeCalls = (method) => webshellCalls(world).filter(([m]) => m === method).map(([, args]) => args);

//! The operation's final record.
async function finished(requestId) {
  let operation;
  await until(`operation ${requestId} ends`, async () => {
    const answer = await request(world, 'GET', `/api/v1/operations/${requestId}`);
    operation = JSON.parse(answer.text).operation;
    return operation.state !== 'running';
  }, 20_000);
  return operation;
}

//! The toolbar events of T after `from` characters of O's stream:
//! [target, method, payload].
function toolbarEvents(from) {
  const out = [];
  for (const frame of stream.data.slice(from).split('\n\n')) {
    for (const line of frame.split('\n')) {
      if (!line.startsWith('data: ')) continue;
      let event;
      try { event = JSON.parse(line.slice(6)); } catch { continue; }
      if (event.event === 'WorkspaceToolbarEvent' && event.id === view) {
        out.push([event.target, event.data.method, event.data.args[0]]);
      }
    }
  }
  return out;
}
//! Each event once per target, "view" first: [method, payload].
function deliveredTwice(events) {
  const out = [];
  for (let i = 0; i < events.length; i += 2) {
    assert.equal(events[i][0], 'view', JSON.stringify(events));
    assert.deepEqual(events[i + 1], ['toolbar', events[i][1], events[i][2]]);
    out.push([events[i][1], events[i][2]]);
  }
  return out;
}

//! The events after `from` once `count` of them have reached both targets.
async function eventsAfter(from, count) {
  await until(`${count} toolbar events`, () => toolbarEvents(from).length >= 2 * count);
  return deliveredTwice(toolbarEvents(from));
}

//! Main's answers: "tool.project" by method, the other ops by op.
function answerMain({ project = {}, ops = {} }) {
  world.answers['tool.project'] = (sent) => {
    const rule = project[sent.args[1]];
    return typeof rule === 'function' ? rule(sent) : (rule ?? { status: 200, body: {} });
  };
  for (const [op, rule] of Object.entries(ops)) world.answers[op] = typeof rule === 'function' ? rule : () => rule;
}

//! A build the child answers and whose output it writes on the start.
const BUILD = () => ({
  // Written a little after the start: file times come from a coarse clock.
  'runtime.invoke:production.start': {
    body: { result: { buildId: 'b1' } }, delayMs: 30, writeFiles: [{ path: manifest, text: '{}' }],
  },
  'runtime.invoke:production.status': { answers: [RUNNING, SUCCEEDED] },
});


async function openWorld() {
  world = await startWorld(suite);
  fs.writeFileSync(path.join(world.root, 'project.zolt.json'), '{}');
  const id = identity(world);
  const attached = await VC(world, 'compiler', 'toolbar.context', [{ identity: id }]);
  assert.equal(attached.status, 200, attached.text);
  view = JSON.parse(attached.text).viewId;
  IDJ = { projectId: id.projectId, checkoutId: id.checkoutId, canonicalRoot: id.canonicalRoot, resourceId: 'compiler', epoch: 1 };
  const scopeKey = JSON.stringify(['p1', id.checkoutId, 'compiler', 1]);
  const digest = crypto.createHash('sha256').update(scopeKey).digest('hex');
  manifest = path.join(world.data, 'p1', 'toolbar', digest, 'full', 'miniprogram', 'app.json');
  stream = await openClientStream(world, world.owner);
  assert.equal(stream.status, 200);
}

//! Stops siteward; one that does not end on its stop order is killed, and the
//! test fails.
async function stopWithin(daemon) {
  try {
    return await within(GENEROUS_MS, 'siteward ends on its stop order', stopDaemon(daemon, { checkCode: false }));
  } catch (error) {
    daemon.child.kill('SIGKILL');
    throw error;
  }
}

async function closeWorld() {
  stream?.close();
  if (world) await stopWithin(world.daemon);
}

describe('siteward production builds, previews and releases', () => {
  before(openWorld);
  after(closeWorld);

  test('a resource command "production.start" is a production build operation, answered at once', async () => {
    await script({
      'runtime.invoke:production.start': { body: { result: { buildId: 'b1' } } },
      'runtime.invoke:production.status': { answers: [RUNNING, RUNNING, SUCCEEDED] },
    });
    const before = webshellCalls(world).length;
    const answer = await RC({ method: 'production.start', payload: [{ minify: false }], requestId: 'caller-1' });
    assert.equal(answer.status, 202, answer.text);
    const body = JSON.parse(answer.text);
    assert.equal(body.accepted, true);
    assert.equal(body.operation.kind, 'production.native');
    assert.deepEqual(body.operation.resources, [{ kind: 'feature', resourceId: 'compiler' }]);
    assert.deepEqual(body.workspaces.map((w) => w.projectId), ['p1']);
    const operation = await finished(body.operation.requestId);
    assert.equal(operation.state, 'succeeded', JSON.stringify(operation));
    assert.deepEqual(operation.result, { buildId: 'b1', state: 'succeeded', size: 1 });
    const calls = webshellCalls(world).slice(before);
    assert.deepEqual(calls, [
      ['production.start', [{ minify: false }]],
      ['production.status', [{ buildId: 'b1' }]],
      ['production.status', [{ buildId: 'b1' }]],
      ['production.status', [{ buildId: 'b1' }]],
    ]);
    // The polls are about 100 ms apart.
    const times = (await import('./lib/views_world.mjs')).childRecord(world).requests
      .filter((r) => r.method === 'POST' && r.path.endsWith('/commands'))
      .filter((r) => JSON.parse(r.body).payload?.method === 'production.status').slice(-3).map((r) => r.at);
    for (let i = 1; i < times.length; i++) assert.ok(times[i] - times[i - 1] >= 90, JSON.stringify(times));
  });

  test('a build that fails is cancelled in the runtime; any other method runs as a plain call', async () => {
    await script({
      'runtime.invoke:production.start': { body: { result: { buildId: 'b1' } } },
      'runtime.invoke:production.status': { body: { result: { buildId: 'b1', state: 'failed', error: 'E_BUILD' } } },
      'runtime.invoke:production.cancel': { body: { result: {} } },
    });
    const before = webshellCalls(world).length;
    const answer = await RC({ method: 'production.start', payload: [{ minify: true }] });
    assert.equal(answer.status, 202, answer.text);
    const operation = await finished(JSON.parse(answer.text).operation.requestId);
    // Its cleanup confirmed: a definite failure, which holds nothing.
    assert.equal(operation.state, 'failed');
    assert.deepEqual(operation.error, { code: 'operation_failed', message: 'E_BUILD' });
    assert.deepEqual(webshellCalls(world).slice(before).at(-1), ['production.cancel', [{ buildId: 'b1' }]]);
    const plain = await RC({ method: 'project.getCompilationMode', payload: [] });
    assert.deepEqual(answered(plain), { status: 200, body: { result: {} } });
  });

  test('a preview builds, uploads, stores the fingerprint and answers the link and its QR code', async () => {
    await script(BUILD());
    const fingerprint = fingerprintOf({ 'project.zolt.json': '{}' });
    answerMain({
      project: {
        getPreviewHash: { status: 200, body: {} },
        getInfo: { status: 200, body: { projectId: 'app1', type: 'normal' } },
        getCompilationMode: { status: 200, body: { page: 'pages/i', params: '' } },
      },
      ops: { 'tool.upload': { status: 200, body: { uploaded: true } } },
    });
    world.seen.length = 0;
    const from = stream.data.length;
    const before = webshellCalls(world).length;
    const answer = await TB('preview.getPreviewCode', [true]);
    assert.equal(answer.status, 200, answer.text);
    const admission = JSON.parse(answer.text);
    assert.equal(admission.accepted, true);
    assert.equal(admission.operation.kind, 'production.preview');
    const operation = await finished(admission.operation.requestId);
    assert.equal(operation.state, 'succeeded', JSON.stringify(operation));
    const link = 'zoltWorks--addMiniApp?miniAppId=app1&path=pages%2Fi&token=version_99.99.99&';
    assert.equal(operation.result.qrCode, link);
    assert.equal(readQr(operation.result.qrcodeBase64), link);
    assert.deepEqual(await eventsAfter(from, 5), [
      ['preview.onProgress', { message: '检查项目变更', percent: 10 }],
      ['preview.onProgress', { message: '构建中', percent: 30 }],
      ['preview.onProgress', { message: '上传中', percent: 70 }],
      ['preview.onProgress', { message: '云端同步完成', percent: 90 }],
      ['preview.onProgress', { message: '完成', percent: 100 }],
    ]);
    assert.deepEqual(webshellCalls(world).slice(before)[0], ['production.start', [{ minify: false }]]);
    const uploads = mainArgs('tool.upload');
    assert.equal(uploads.length, 1);
    assert.equal(typeof uploads[0][1].startedAt, 'number');
    assert.deepEqual(uploads[0], [IDJ, { startedAt: uploads[0][1].startedAt, version: '99.99.99', description: '预览版本' }, view]);
    const stored = mainArgs('tool.project').filter((a) => a[1] === 'setPreviewHash');
    assert.deepEqual(stored, [[IDJ, 'setPreviewHash', [fingerprint]]]);

    // Nothing changed: only 10 and 100, no build, no upload.
    answerMain({ project: {
      getPreviewHash: { status: 200, body: JSON.stringify(fingerprint) },
      getInfo: { status: 200, body: { projectId: 'app1', type: 'normal' } },
      getCompilationMode: { status: 200, body: { page: 'pages/i', params: '' } },
    } });
    world.seen.length = 0;
    const again = stream.data.length;
    const beforeAgain = webshellCalls(world).length;
    const second = await TB('preview.getPreviewCode', [false]);
    assert.equal(second.status, 200, second.text);
    const secondOp = await finished(JSON.parse(second.text).operation.requestId);
    assert.equal(secondOp.state, 'succeeded', JSON.stringify(secondOp));
    assert.deepEqual((await eventsAfter(again, 2)).map(([, p]) => p.percent), [10, 100]);
    assert.deepEqual(webshellCalls(world).slice(beforeAgain), []);
    assert.deepEqual(mainArgs('tool.upload'), []);

    assert.deepEqual(answered(await TB('preview.getPreviewCode', ['yes'])), { status: 400, body: { error: 'invalid_preview_arguments' } });
  });

  test('a link in the project: the preview rebuilds, uploads and stores no fingerprint', async () => {
    await script(BUILD());
    const link = path.join(world.root, 'alias');
    fs.symlinkSync('project.zolt.json', link);
    try {
      answerMain({
        project: { getInfo: { status: 200, body: { projectId: 'app1' } }, getCompilationMode: { status: 200, body: {} } },
        ops: { 'tool.upload': { status: 200, body: { uploaded: true } } },
      });
      world.seen.length = 0;
      const before = webshellCalls(world).length;
      const answer = await TB('preview.getPreviewCode', [false]);
      const operation = await finished(JSON.parse(answer.text).operation.requestId);
      assert.equal(operation.state, 'succeeded', JSON.stringify(operation));
      assert.equal(runtimeCalls('production.start').length > 0 && webshellCalls(world).slice(before)[0][0], 'production.start');
      assert.equal(mainArgs('tool.upload').length, 1);
      assert.deepEqual(mainArgs('tool.project').filter((a) => a[1] === 'setPreviewHash'), []);
    } finally {
      fs.unlinkSync(link);
    }
  });

  test('a release builds minified, checks the version again, uploads and reports', async () => {
    await script(BUILD());
    const receipt = { uploaded: true, id: 'r1' };
    answerMain({ ops: { 'tool.release.checkVersion': { status: 200, body: {} }, 'tool.upload': { status: 200, body: receipt } } });
    world.seen.length = 0;
    const from = stream.data.length;
    const before = webshellCalls(world).length;
    const answer = await TB('release.release', ['1.0.0', 'd']);
    assert.equal(answer.status, 200, answer.text);
    const admission = JSON.parse(answer.text);
    assert.equal(admission.operation.kind, 'production.release');
    const operation = await finished(admission.operation.requestId);
    assert.equal(operation.state, 'succeeded', JSON.stringify(operation));
    assert.deepEqual(operation.result, receipt);
    assert.deepEqual(await eventsAfter(from, 4), [
      ['release.onProgress', { message: '构建中', percent: 10 }],
      ['release.onProgress', { message: '上传中', percent: 60 }],
      ['release.onProgress', { message: '云端同步完成', percent: 100 }],
      ['release.onUploaded', { error: '', status: true }],
    ]);
    assert.deepEqual(webshellCalls(world).slice(before)[0], ['production.start', [{ minify: true }]]);
    assert.deepEqual(mainArgs('tool.release.checkVersion'), [[IDJ, '1.0.0'], [IDJ, '1.0.0']]);
    const uploads = mainArgs('tool.upload');
    assert.deepEqual(uploads, [[IDJ, { startedAt: uploads[0][1].startedAt, version: '1.0.0', description: 'd' }, view]]);
  });

  test('a release refused after its build, or rejected at the upload, ends without the last events', async () => {
    const cases = [
      ['refused by the second check', [{}, { versionType: 2 }], { uploaded: true },
        { code: 'operation_failed', message: 'release_version_not_allowed' }, 0],
      ['rejected upload', [{}], { uploaded: false, rejection: 'E_REJECTED' },
        { code: 'operation_failed', message: 'E_REJECTED' }, 1],
      ['the platform account required', [{}], { uploaded: false, rejection: 'E_ACCOUNT', requiresPlatform: true },
        { code: 'IDE_UPLOAD_CAN_NOT_UPLOAD_ERROR', message: 'E_ACCOUNT' }, 1],
    ];
    for (const [name, checks, upload, error, uploads] of cases) {
      await script(BUILD());
      let check = 0;
      answerMain({ ops: {
        'tool.release.checkVersion': () => ({ status: 200, body: checks[Math.min(check++, checks.length - 1)] }),
        'tool.upload': { status: 200, body: upload },
      } });
      world.seen.length = 0;
      const from = stream.data.length;
      const answer = await TB('release.release', ['1.0.0', 'd']);
      assert.equal(answer.status, 200, `${name}: ${answer.text}`);
      const operation = await finished(JSON.parse(answer.text).operation.requestId);
      assert.deepEqual(operation.error, error, name);
      assert.equal(mainArgs('tool.upload').length, uploads, name);
      assert.deepEqual((await eventsAfter(from, 2)).map(([m, p]) => `${m} ${p.percent}`),
        ['release.onProgress 10', 'release.onProgress 60'], name);
    }
    // Refused by the command's own check: no job at all.
    answerMain({ ops: { 'tool.release.checkVersion': { status: 200, body: { versionType: 3 } } } });
    assert.deepEqual(answered(await TB('release.release', ['1.0.0', 'd'])), { status: 400, body: { error: 'release_version_not_allowed' } });
    assert.deepEqual(answered(await TB('release.release', ['1.0', 'd'])), { status: 400, body: { error: 'invalid_release_version' } });
  });

  test('the release commands answer from Main', async () => {
    answerMain({
      project: {
        getInfo: { status: 200, body: { projectId: 'app 1', type: 'normal' } },
        getPluginRuntimeEnvironment: { status: 200, body: { QUZ_TYPE: 'outer' } },
      },
      ops: {
        'tool.release.versions': { status: 200, body: { dev: [{ versionCode: '99.99.99' }, { versionCode: '1.0.1' }], prod: [] } },
        'tool.open': (sent) => ({ status: 200, body: { opened: sent.args[1] } }),
        'tool.release.checkVersion': { status: 200, body: { versionType: 7 } },
      },
    });
    assert.deepEqual(answered(await TB('release.getVersions', [])), { status: 200, body: { devVersion: '1.0.1', prodVersion: '0.0.0' } });
    assert.deepEqual(answered(await TB('release.getContext', [])), { status: 200, body: {
      ideType: 'outside', releaseFlow: 'external-upload', requiresCompileReady: true, requiresVersion: true, requiresDescription: true,
    } });
    assert.deepEqual(answered(await TB('release.checkVersion', ['1.0.0'])),
      { status: 200, body: { needShowDialog: true, allowUpload: true, dialogMsg: '' } });
    world.seen.length = 0;
    assert.deepEqual(answered(await TB('release.openInternal', [])), { status: 200, body: { opened: 'internal' } });
    assert.deepEqual(answered(await TB('release.openPlatform', [])), { status: 200, body: { opened: 'platform' } });
    assert.deepEqual(mainArgs('tool.open'), [[IDJ, 'internal'], [IDJ, 'platform']]);
    world.answers['tool.release.versions'] = () => ({ status: 404, body: {} });
    assert.deepEqual(answered(await TB('release.getVersions', [])), { status: 200, body: { devVersion: '0.0.0', prodVersion: '0.0.0' } });
    world.answers['tool.release.versions'] = () => ({ status: 409, body: { error: 'X' } });
    assert.deepEqual(answered(await TB('release.getVersions', [])), { status: 400, body: { error: 'X' } });
  });

  test('a runtime that ends takes its job, cancels its build once, and closes its toolbar view', async () => {
    await script({
      'runtime.invoke:production.start': { body: { result: { buildId: 'b1' } } },
      'runtime.invoke:production.status': RUNNING,
    });
    answerMain({ ops: { 'tool.release.checkVersion': { status: 200, body: {} } } });
    const answer = await TB('release.release', ['1.0.0', 'd']);
    assert.equal(answer.status, 200, answer.text);
    const requestId = JSON.parse(answer.text).operation.requestId;
    await until('the build is followed', () => runtimeCalls('production.status').length > 0 &&
      webshellCalls(world).at(-1)[0] === 'production.status');
    // A build of the project is running: another one is refused.
    const refused = await RC({ method: 'production.start', payload: [{}] });
    assert.equal(refused.status, 200, refused.text);
    assert.equal(JSON.parse(refused.text).accepted, false);
    world.seen.length = 0;
    const cancelsBefore = runtimeCalls('production.cancel').length;
    const from = stream.data.length;
    await emitCompilerEvent(world, 'exited', { requested: false, code: 1 });
    const operation = await finished(requestId);
    assert.notEqual(operation.state, 'succeeded');
    await until('T is closed', () => /"event":"WorkspaceViews(Closed|Disconnected)"/.test(stream.data.slice(from)) &&
      stream.data.slice(from).includes(view));
    await until('Main releases T', () => mainArgs('desktop.release').some((a) => a[0] === view));
    // The runner and the release share the build's one cancel: at most one
    // reaches the child (none once the runtime is gone).
    assert.ok(runtimeCalls('production.cancel').length - cancelsBefore <= 1);
  });
});

// An upload that may have reached the platform leaves an unknown outcome,
// which holds the project's compiler until a compiler stop succeeds: a world
// of its own.
describe('siteward preview cancelled after its upload', () => {
  before(openWorld);
  after(closeWorld);

  test('a preview cancelled once Main took the upload ends unknown, with the receipt in its message', async () => {
    await script(BUILD());
    let jobId;
    answerMain({
      project: { getInfo: { status: 200, body: { projectId: 'app1' } }, getCompilationMode: { status: 200, body: {} } },
      ops: {
        'tool.upload': async () => {
          await until('the job is known', () => jobId !== undefined);
          const cancelled = await request(world, 'POST', `/api/v1/operations/${jobId}/cancel`,
            { headers: { 'x-workspace-client': world.owner } });
          assert.equal(cancelled.status, 200, cancelled.text);
          return { status: 200, body: { uploaded: true } };
        },
      },
    });
    world.seen.length = 0;
    const from = stream.data.length;
    const answer = await TB('preview.getPreviewCode', [true]);
    assert.equal(answer.status, 200, answer.text);
    jobId = JSON.parse(answer.text).operation.requestId;
    const operation = await finished(jobId);
    assert.deepEqual(operation.error, { code: 'result_unknown',
      message: 'production_cancelled_after_upload: {"cancelledAfterUpload":true,"uploadReceipt":{"uploaded":true}}' });
    assert.deepEqual(mainArgs('tool.project').filter((a) => a[1] === 'setPreviewHash'), []);
    assert.deepEqual((await eventsAfter(from, 3)).map(([, p]) => p.percent), [10, 30, 70]);
  });

  test('the unknown preview holds the compiler until a compiler stop succeeds; then the project is usable again', async () => {
    const held = JSON.parse((await TB('preview.getPreviewCode', [true])).text);
    assert.equal(held.accepted, false, JSON.stringify(held));
    assert.deepEqual(held.coordination.unknownOperations.map((o) => o.kind), ['production.preview']);

    // The ends of the runtime's compiler, simulator and production sides.
    await script({ 'compile.stop': { emit: [{ end: true }, { end: true, module: 'simulator' }, { end: true, module: 'production' }] } });
    const stop = await request(world, 'POST', '/api/v1/operations', { body: { kind: 'compile.stop', projectId: 'p1' } });
    assert.equal(stop.status, 202, stop.text);
    const stopped = await finished(JSON.parse(stop.text).operation.requestId);
    assert.equal(stopped.state, 'succeeded', JSON.stringify(stopped));

    // The next start, a preview on its runtime and a production build are admitted.
    await script({ ...BUILD(), 'compile.start': { emit: [{ type: 'started' }, { type: 'ready', payload: { url: 'http://127.0.0.1:9/' } }] } });
    await startCompiler(world, 'start-2');
    const attached = await VC(world, 'compiler', 'toolbar.context', [{ identity: identity(world, { epoch: 2 }) }]);
    assert.equal(attached.status, 200, attached.text);
    view = JSON.parse(attached.text).viewId;
    answerMain({
      project: { getInfo: { status: 200, body: { projectId: 'app1' } }, getCompilationMode: { status: 200, body: {} } },
      ops: { 'tool.upload': { status: 200, body: { uploaded: true } } },
    });
    const preview = JSON.parse((await TB('preview.getPreviewCode', [true])).text);
    assert.equal(preview.accepted, true, JSON.stringify(preview));
    // Its outcome is not the point here (the build writes no output for this
    // epoch): it is admitted, ends, and leaves the compiler free.
    await finished(preview.operation.requestId);
    const build = await RC({ method: 'production.start', payload: [{ minify: false }] });
    assert.equal(build.status, 202, build.text);
    assert.equal(JSON.parse(build.text).accepted, true);
  });
});

// A project file that cannot be read fails the preview before anything is
// built or uploaded: a definite failure, which holds nothing afterwards. A
// FIFO in its place is refused, not opened for a writer that never comes.
const FILE_CASES = [
  { name: 'no', make: (file) => fs.rmSync(file), code: 'project_config_unavailable' },
  { name: 'a broken', make: (file) => fs.writeFileSync(file, '{'), code: 'project_config_invalid' },
  { name: 'a FIFO as its', make: (file) => { fs.rmSync(file); execFileSync('mkfifo', [file]); }, code: 'project_config_unavailable' },
];
for (const { name, make, code } of FILE_CASES) {
  describe(`siteward preview with ${name} project file`, () => {
    before(openWorld);
    after(closeWorld);

    test(`fails with ${code} before the build and the upload, and holds nothing`, async () => {
      await script(BUILD());
      make(path.join(world.root, 'project.zolt.json'));
      answerMain({
        project: { getInfo: { status: 200, body: { projectId: 'app1' } }, getCompilationMode: { status: 200, body: {} } },
        ops: { 'tool.upload': { status: 200, body: { uploaded: true } } },
      });
      world.seen.length = 0;
      const before = webshellCalls(world).length;
      const answer = await TB('preview.getPreviewCode', [true]);
      assert.equal(answer.status, 200, answer.text);
      const operation = await finished(JSON.parse(answer.text).operation.requestId);
      assert.equal(operation.state, 'failed', JSON.stringify(operation));
      assert.deepEqual(operation.error, { code: 'operation_failed', message: code });
      assert.deepEqual(mainArgs('tool.upload'), []);
      assert.deepEqual(webshellCalls(world).slice(before), [], 'nothing built');
      const next = JSON.parse((await TB('preview.getPreviewCode', [true])).text);
      assert.equal(next.accepted, true, JSON.stringify(next));
      await finished(next.operation.requestId);
      // Nothing of the preview holds siteward: it ends on its stop order.
      stream?.close();
      stream = undefined;
      const { daemon } = world;
      world = undefined;
      assert.equal((await stopWithin(daemon)).code, 0);
    });
  });
}
