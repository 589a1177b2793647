// Black-box tests of the debug package's archive writer and project
// fingerprint through the test host (the workspace daemon with test routes
// under /test/remote-debug/) and the fake Main. The archives are read back
// by Node's zlib and a small tar reader written here, and their digests by
// Node's crypto: none of it shares code with the writer. A panel project's
// package checks its device with the host playing the virtual-device plugin.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

import { FakeMain, capabilityResponder } from '../fakes/fake_main.mjs';
import { fakeRuntimeService, startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { testRoutes } from './lib/remote_debug_host.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const HOST = path.join(process.env.BACKEND_TOOLS_DIR ?? path.join(here, '../../build/tests/tools'), 'remote_debug_host');
const { scratch, launched } = suiteScratch('rd-packages-');
const TOKEN = crypto.randomBytes(30).toString('base64url');
const RUNTIME_TOKEN = crypto.randomBytes(30).toString('base64url');

const { post, call } = testRoutes(TOKEN);

// A tar reader for what the phone receives: ustar and GNU headers, GNU long
// names ("L") and long link targets ("K").
function readTar(bytes) {
  const entries = [];
  let at = 0;
  let longName = null;
  let longLink = null;
  const text = (from, length) => {
    const field = bytes.subarray(from, from + length);
    const end = field.indexOf(0);
    return field.subarray(0, end < 0 ? length : end).toString('utf8');
  };
  const octal = (from, length) => parseInt(text(from, length).trim() || '0', 8);
  let zeroBlocks = 0;
  while (at + 512 <= bytes.length) {
    const header = bytes.subarray(at, at + 512);
    if (header.every((b) => b === 0)) {
      zeroBlocks += 1;
      at += 512;
      continue;
    }
    assert.equal(zeroBlocks, 0, 'a header after the end blocks');
    let sum = 0;
    for (let i = 0; i < 512; i += 1) sum += i >= 148 && i < 156 ? 32 : header[i];
    assert.equal(sum, octal(at + 148, 8), 'header checksum');
    const type = String.fromCharCode(header[156] || 0x30);
    const size = octal(at + 124, 12);
    const data = bytes.subarray(at + 512, at + 512 + size);
    const magic = bytes.subarray(at + 257, at + 265).toString('latin1');
    at += 512 + Math.ceil(size / 512) * 512;
    if (type === 'L') { longName = data.toString('utf8').replace(/\0+$/, ''); continue; }
    if (type === 'K') { longLink = data.toString('utf8').replace(/\0+$/, ''); continue; }
    entries.push({
      name: longName ?? text(at - 512 - Math.ceil(size / 512) * 512, 100),
      type, size, magic, data: Buffer.from(data),
      link: longLink ?? text(at - 512 - Math.ceil(size / 512) * 512 + 157, 100),
      mode: octal(at - 512 - Math.ceil(size / 512) * 512 + 100, 8),
    });
    longName = null;
    longLink = null;
  }
  assert.equal(at, bytes.length, 'the stream ends on a block');
  assert.equal(zeroBlocks, 2, 'two zero blocks end the stream');
  return entries;
}

function temporaries(folder) {
  return fs.readdirSync(folder).filter((name) => name.startsWith('.debug-archive-'));
}

describe('remote-debug packages', () => {
  let daemon;
  let identity;
  let main;
  let dataDirectory;
  const dataRoot = path.join(scratch, 'data');
  const projectRoot = path.join(scratch, 'p1');
  const responder = capabilityResponder();

  before(async () => {
    fs.mkdirSync(projectRoot);
    fs.mkdirSync(dataRoot);
    fs.writeFileSync(path.join(projectRoot, 'project.zolt.json'), '{\n  "compileType": "miniprogram"\n}\n');
    daemon = await startDaemon(HOST, {
      token: TOKEN,
      projects: [{ projectId: 'p1', name: 'P1', root: projectRoot }],
      runtimeService: fakeRuntimeService(RUNTIME_TOKEN, dataRoot),
    }, { launched, args: ['--virtual-device'] });
    assert.equal((await post(daemon, '/api/v1/workspaces', { projectId: 'p1' })).status, 200);
    ({ ok: identity } = await call(daemon, 'runtime', { projectId: 'p1', epoch: 1 }));
    responder.rules = {
      'compiler.context': { body: { projectInfo: { projectId: 'mini_1', type: 'micro-app' } } },
      'framework.resolve': { body: { version: '3.41.4' } },
    };
    main = await FakeMain.connect(`ws://127.0.0.1:${daemon.port}/api/v1/transport/http`, {
      headers: { host: daemon.host, authorization: `Bearer ${TOKEN}` },
      respond: responder,
    });
    const { ok } = await call(daemon, 'load', { identity });
    assert.ok(ok, 'loaded');
    dataDirectory = path.dirname(path.dirname(path.dirname(ok.leaseDirectory)));
  });
  after(async () => {
    if (main) main.sendClose();
    if (daemon) await stopDaemon(daemon, { checkCode: false });
  });

  test('an empty folder gives the fixed gzip header, one root entry and two zero blocks', async () => {
    const source = path.join(scratch, 'empty');
    fs.mkdirSync(source);
    const destination = path.join(scratch, 'empty.tar.gz');
    const { ok, err } = await call(daemon, 'archive', { source, destination });
    assert.ok(ok, err);
    const bytes = fs.readFileSync(destination);
    assert.deepEqual([...bytes.subarray(0, 10)], [0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff]);
    assert.equal(ok.size, bytes.length);
    assert.equal(ok.sha256, crypto.createHash('sha256').update(bytes).digest('hex'));
    const tar = zlib.gunzipSync(bytes);
    assert.equal(tar.length, 1536);
    const entries = readTar(tar);
    assert.deepEqual(entries.map((e) => [e.name, e.type]), [['./', '5']]);
    assert.equal(entries[0].magic, 'ustar  \0');
    // The trailer's length matches (gunzip checked the CRC-32).
    assert.equal(bytes.readUInt32LE(bytes.length - 4), 1536);
  });

  test('a tree is archived without its maps, with links as links and long names whole', async () => {
    const source = path.join(scratch, 'tree');
    const long = `${'n'.repeat(120)}.js`;
    fs.mkdirSync(path.join(source, 'pages'), { recursive: true });
    fs.mkdirSync(path.join(source, 'maps.js.map'));
    fs.mkdirSync(path.join(source, 'deep'));
    fs.writeFileSync(path.join(source, 'app.js'), 'App({})\n');
    fs.writeFileSync(path.join(source, 'pages', 'index.js'), 'Page({})\n');
    fs.writeFileSync(path.join(source, 'app.js.map'), '{}');
    fs.writeFileSync(path.join(source, 'maps.js.map', 'inner.js'), 'hidden');
    fs.writeFileSync(path.join(source, 'map.js'), crypto.randomBytes(70000));
    fs.writeFileSync(path.join(source, 'deep', long), 'long');
    fs.chmodSync(path.join(source, 'app.js'), 0o751);
    fs.symlinkSync('app.js', path.join(source, 'link'));
    const destination = path.join(scratch, 'tree.tar.gz');
    const { ok, err } = await call(daemon, 'archive', { source, destination });
    assert.ok(ok, err);
    const bytes = fs.readFileSync(destination);
    assert.equal(ok.sha256, crypto.createHash('sha256').update(bytes).digest('hex'));
    const entries = readTar(zlib.gunzipSync(bytes));
    const byName = new Map(entries.map((e) => [e.name, e]));
    assert.deepEqual([...byName.keys()].sort(),
      ['./', 'app.js', 'deep/', `deep/${long}`, 'link', 'map.js', 'pages/', 'pages/index.js'].sort());
    assert.ok(entries.every((e) => e.magic === 'ustar  \0'), 'GNU headers');
    assert.equal(byName.get('link').type, '2');
    assert.equal(byName.get('link').link, 'app.js');
    assert.equal(byName.get('app.js').mode & 0o777, 0o751);
    assert.deepEqual(byName.get('map.js').data, fs.readFileSync(path.join(source, 'map.js')));
    assert.equal(byName.get(`deep/${long}`).data.toString(), 'long');
    assert.deepEqual(temporaries(scratch), []);
  });

  test('refused archives leave nothing behind and never replace a file', async () => {
    const source = path.join(scratch, 'refused');
    fs.mkdirSync(source);
    fs.writeFileSync(path.join(source, 'a.js'), 'x');
    const existing = path.join(scratch, 'existing.tar.gz');
    fs.writeFileSync(existing, 'keep');
    assert.deepEqual(await call(daemon, 'archive', { source, destination: existing }), { err: 'DEBUG_ARCHIVE_FAILED' });
    assert.equal(fs.readFileSync(existing, 'utf8'), 'keep');
    assert.deepEqual(await call(daemon, 'archive', { source, destination: path.join(source, 'in.tar.gz') }),
      { err: 'DEBUG_ARCHIVE_INVALID_SOURCE' });
    assert.deepEqual(await call(daemon, 'archive', { source: existing, destination: path.join(scratch, 'f.tar.gz') }),
      { err: 'DEBUG_ARCHIVE_INVALID_SOURCE' });
    execFileSync('mkfifo', [path.join(source, 'pipe')]);
    assert.deepEqual(await call(daemon, 'archive', { source, destination: path.join(scratch, 'p.tar.gz') }),
      { err: 'DEBUG_ARCHIVE_UNSUPPORTED_ENTRY' });
    assert.ok(!fs.existsSync(path.join(scratch, 'p.tar.gz')));
    assert.deepEqual(temporaries(scratch), []);
    assert.deepEqual(temporaries(source), []);
  });

  test('the fingerprint follows the compiled output and gives none for a pipe', async () => {
    const code = path.join(dataDirectory, 'dev', 'miniprogram');
    fs.mkdirSync(path.join(code, 'pages'), { recursive: true });
    fs.writeFileSync(path.join(code, 'app.js'), 'App({})');
    fs.writeFileSync(path.join(code, 'pages', 'index.js'), 'Page({})');
    fs.writeFileSync(path.join(code, 'pages', 'index.json'), '{}');
    fs.symlinkSync('app.js', path.join(code, 'alias.js'));
    const take = async () => {
      const { ok, err } = await call(daemon, 'fingerprint', { identity });
      assert.equal(err, undefined);
      return ok;
    };
    const first = await take();
    assert.match(first.content, /^[0-9a-f]{64}$/);
    assert.match(first.metadata, /^[0-9a-f]{64}$/);
    assert.deepEqual(await take(), first);

    const at = new Date(Date.now() - 3600_000);
    fs.utimesSync(path.join(code, 'app.js'), at, at);
    const touched = await take();
    assert.equal(touched.content, first.content);
    assert.notEqual(touched.metadata, first.metadata);

    fs.writeFileSync(path.join(code, 'app.js.map'), '{}');
    assert.equal((await take()).content, first.content);

    fs.renameSync(path.join(code, 'pages', 'index.json'), path.join(code, 'pages', 'main.json'));
    const renamed = await take();
    assert.notEqual(renamed.content, first.content);

    // The project file is read again each time, the project information is not.
    fs.writeFileSync(path.join(projectRoot, 'project.zolt.json'), '{\n  "compileType": "miniprogram", "x": 1\n}\n');
    assert.notEqual((await take()).content, renamed.content);

    execFileSync('mkfifo', [path.join(code, 'pages', 'pipe')]);
    assert.deepEqual(await call(daemon, 'fingerprint', { identity }), { ok: null });
    fs.rmSync(path.join(code, 'pages', 'pipe'));
    fs.rmSync(code, { recursive: true });
    assert.deepEqual(await call(daemon, 'fingerprint', { identity }), { ok: null });
  });

  // ---- the phone's package requests ----

  //! A compiled project: a code folder of three files, one functional file.
  function writeBuild() {
    const dev = path.join(dataDirectory, 'dev');
    fs.rmSync(dev, { recursive: true, force: true });
    const code = path.join(dev, 'miniprogram');
    fs.mkdirSync(path.join(code, 'pages'), { recursive: true });
    fs.writeFileSync(path.join(code, 'app-config.json'), JSON.stringify({ entryPagePath: 'pages/index', routers: ['pages/index'] }));
    fs.writeFileSync(path.join(code, 'app-service.json'), '{}');
    fs.writeFileSync(path.join(code, 'pages', 'index.js'), 'Page({})');
    const functional = path.join(dev, 'functional');
    fs.mkdirSync(functional);
    fs.writeFileSync(path.join(functional, 'app-config.json'), '{}');
    fs.writeFileSync(path.join(functional, 'app-service.json'), '{}');
    fs.writeFileSync(path.join(functional, 'f.js'), 'F()');
  }

  const packageRequest = (provider, method, params, extra = {}) =>
    call(daemon, 'package-request', { identity, provider, method, params, ...extra });

  function leaseFile(leaseDirectory, url) {
    return fs.readFileSync(path.join(leaseDirectory, url.split('/').pop().split('?')[0]));
  }

  test('a link without a provider gets the basic parameters and the prepared package, built once', async () => {
    writeBuild();
    responder.rules['debug.authorization'] = { body: { cloudApi: ['a.b'], legalStaticDomains: ['s.example', 's.example', 't.example'] } };
    responder.rules['debug.localization'] = { body: { language: null }, delayMs: 100 };
    const lan = { transport: 'lan', origin: 'https://192.168.1.20:8443' };
    const basic = await packageRequest('prepared', 'IDE.GetBasicParams', {}, lan);
    assert.deepEqual(basic.ok.result, { ideMiniType: 'normal', jssdkVersion: '3.41.4', kits: {} });
    const before = responder.of('debug.localization').length;
    const [en, zh] = await Promise.all([
      packageRequest('prepared', 'IDE.2.GetMiniAppPackage', { langKey: 'en-US' }),
      packageRequest('prepared', 'IDE.2.GetMiniAppPackage', {}),
    ]);
    assert.ok(en.ok && zh.ok, JSON.stringify([en, zh]));
    assert.equal(responder.of('debug.localization').length - before, 1, 'one package for both');
    assert.equal(en.ok.result.langKey, 'en');
    assert.equal(zh.ok.result.langKey, 'zh');
    const description = en.ok.result;
    const base = `https://192.168.1.20:8443/p1/remote-debug/resources/${en.ok.leaseId}/remotedebug/`;
    assert.equal(description.route, 'gralmoth://mini_1');
    assert.ok(description.info.codeDownloadUrl.startsWith(`${base}mini_1-miniapp-`), description.info.codeDownloadUrl);
    assert.ok(description.functionalUrl.startsWith(`${base}mini_1-functional-`), description.functionalUrl);
    assert.ok(description.langUrl.startsWith(`${base}mini_1-lang-`), description.langUrl);
    assert.equal(description.incFunctionalUrl, '');
    assert.equal(description.info.incCodeDownloadUrl, '');
    assert.equal(description.info.miniProgramId, 'mini_1');
    assert.equal(description.info.devType, 2);
    assert.deepEqual(description.info.authControlVO.staticResourceNameList, ['s.example', 't.example']);
    for (const list of ['legalSocketDomainNameList', 'legalUdpDomainNameList', 'legalUploadFileDomainNameList',
      'legalDownloadFileDomainNameList', 'legalRequestDomainNameList', 'authApiList', 'routerList',
      'legalWebviewDomainNameList']) {
      assert.deepEqual(description.info.authControlVO[list], [], list);
    }
    assert.equal(leaseFile(en.ok.leaseDirectory, description.langUrl).toString(), '{"zh":{},"en":{}}');
    const entries = readTar(zlib.gunzipSync(leaseFile(en.ok.leaseDirectory, description.info.codeDownloadUrl)));
    assert.deepEqual(entries.map((e) => e.name).sort(), ['./', 'app-config.json', 'app-service.json', 'pages/', 'pages/index.js']);
    const functional = readTar(zlib.gunzipSync(leaseFile(en.ok.leaseDirectory, description.functionalUrl)));
    assert.ok(functional.some((e) => e.name === 'f.js'));

    assert.deepEqual(await packageRequest('prepared', 'preparePackage', {}), { err: 'REMOTE_DWEM_PACKAGE_PROVIDER_UNAVAILABLE' });
    assert.deepEqual(await packageRequest('prepared', 'IDE.2.PostEvent', {}), { err: 'REMOTE_DEBUG_METHOD_NOT_FOUND' });
    // Released: the next request prepares again under new names.
    assert.deepEqual(await call(daemon, 'package-reset', { provider: 'prepared', kind: 'stored' }), { ok: true });
    const again = await packageRequest('prepared', 'IDE.2.GetMiniAppPackage', {});
    assert.ok(again.ok, JSON.stringify(again));
    assert.notEqual(again.ok.result.info.codeDownloadUrl, description.info.codeDownloadUrl);
    assert.deepEqual(await call(daemon, 'package-release', { provider: 'prepared' }), { ok: true });
    assert.ok(!fs.existsSync(en.ok.leaseDirectory), 'the lease folder goes with the lease');
    delete responder.rules['debug.localization'].delayMs;
  });

  test('a panel project: its device listed without a text kind is selected; its page parameters as typed', async () => {
    writeBuild();
    const saved = responder.rules['compiler.context'];
    responder.rules['compiler.context'] = { body: { projectInfo: {
      projectId: 'mini_1', type: 'panel-app',
      compilationMode: { page: 'pages/index', params: 'title=hello world&name=中文&deviceId=old' },
    } } };
    responder.rules['debug.authorization'] = { body: { cloudApi: [], legalStaticDomains: [] } };
    responder.rules['debug.localization'] = { body: { language: null } };
    const device = { kind: 'real', deviceId: 'd1', selected: true };
    try {
      for (const kind of [null, 7]) {
        await call(daemon, 'virtual-device', { answers: {
          'virtualDevice.current': [{ result: { ...device, ready: false } }, { result: { ...device, ready: true } }],
          'virtualDevice.list': [{ result: { devices: [{ deviceId: 'd1', kind }] } }],
          'virtualDevice.select': [{ result: {} }],
        } });
        const provider = `panel-${kind}`;
        const got = await packageRequest(provider, 'IDE.2.GetMiniAppPackage', {}, { transport: 'lan', origin: 'https://192.168.1.20:8443' });
        assert.ok(got.ok, `kind ${kind}: ${JSON.stringify(got)}`);
        assert.equal(got.ok.result.route, 'gralmoth://mini_1/pages/index?title=hello+world&name=%E4%B8%AD%E6%96%87&deviceId=d1');
        const { ok: calls } = await call(daemon, 'virtual-device', {});
        assert.deepEqual(calls.map((c) => c.method), ['virtualDevice.current', 'virtualDevice.list', 'virtualDevice.select',
          'virtualDevice.current', 'virtualDevice.current'], `kind ${kind}`);
        assert.deepEqual(calls[2].params, [{ deviceId: 'd1' }]);
        assert.deepEqual(await call(daemon, 'package-release', { provider }), { ok: true });
      }
    } finally {
      responder.rules['compiler.context'] = saved;
    }
  });

  test('a protocol-3 link gets a manifest of its secure package, bound to one instance', async () => {
    writeBuild();
    const saved = responder.rules['compiler.context'];
    responder.rules['compiler.context'] = { body: { projectInfo: { projectId: 'mini_1', projectName: 'Mini' } } };
    responder.rules['debug.authorization'] = {
      body: { cloudApi: ['api.one', 'api.two'], legalStaticDomains: ['s.example'], authControlVO: { authApiList: ['api.one'] } },
    };
    responder.rules['debug.localization'] = { body: { language: null } };
    const identityParams = {
      vizudavore_v: 2, session_generation: 1, client_id: 1, miniapp_id: 'mini_1', instance_id: 'i-1', operation_id: 'o-1',
    };
    const secure = { transport: 'lan', origin: 'https://192.168.1.20:8443', platform: 'android' };
    try {
      assert.deepEqual(await packageRequest('secure', 'IDE.2.GetMiniAppPackage', [1], secure), { err: 'REMOTE_DWEM_INVALID_IDENTITY' });
      const before = responder.of('debug.localization').length;
      const first = await packageRequest('secure', 'IDE.2.GetMiniAppPackage', { ...identityParams, langKey: 'en' });
      assert.ok(first.ok, JSON.stringify(first));
      const manifest = first.ok.result;
      assert.deepEqual(Object.keys(manifest), [...Object.keys(manifest)].sort(), 'members in byte order');
      assert.deepEqual(Object.keys(manifest.info), [...Object.keys(manifest.info)].sort());
      const base = `https://192.168.1.20:8443/p1/remote-debug/resources/${first.ok.leaseId}/`;
      const grant = manifest.packageCapability;
      assert.match(grant, /^[A-Za-z0-9_-]{43}$/);
      assert.equal(manifest.debugMode, 'dwem');
      assert.equal(manifest.route, 'gralmoth://mini_1/pages/index');
      assert.equal(manifest.info.codeDownloadUrl, `${base}code`);
      assert.equal(manifest.functionalUrl, `${base}functional?grant=${grant}`);
      assert.equal(manifest.langUrl, '');
      assert.equal(manifest.langKey, 'en');
      assert.equal(manifest.vizudavore_v, 2);
      assert.equal(manifest.incFunctionalUrl, null);
      assert.equal(manifest.info.versionCode, '1.0.0');
      assert.equal(manifest.info.devType, 1);
      assert.equal(manifest.info.miniProgramName, 'Mini');
      assert.deepEqual(manifest.info.authControlVO.authApiList, ['api.one', 'api.two']);
      assert.deepEqual(manifest.info.authControlVO.routerList, ['pages/index']);
      const digest = (name) => crypto.createHash('sha256').update(fs.readFileSync(path.join(first.ok.leaseDirectory, name))).digest('hex');
      assert.deepEqual(manifest.packageHashes, { codeSha256: digest('code.tar.gz'), functionalSha256: digest('functional.tar.gz') });
      const entries = readTar(zlib.gunzipSync(fs.readFileSync(path.join(first.ok.leaseDirectory, 'code.tar.gz'))));
      assert.ok(entries.some((e) => e.name === 'pages/index.js'));
      assert.ok(!JSON.stringify(daemon.stderr ?? '').includes(grant), 'the grant is not logged');

      // The same instance again: the same package; "preparePackage" builds nothing new.
      const again = await packageRequest('secure', 'IDE.2.GetMiniAppPackage', identityParams);
      assert.equal(again.ok.result.packageCapability, grant);
      assert.equal(again.ok.result.langKey, 'zh');
      assert.deepEqual(await packageRequest('secure', 'preparePackage', {}), { ok: { ...again.ok, result: {} } });
      assert.equal(responder.of('debug.localization').length - before, 1, 'built once');
      // Another instance, or a seventh member, is refused.
      assert.deepEqual(await packageRequest('secure', 'IDE.2.GetMiniAppPackage', { ...identityParams, instance_id: 'i-2' }),
        { err: 'STALE_INSTANCE' });
      assert.deepEqual(await packageRequest('secure', 'IDE.2.GetMiniAppPackage', { ...identityParams, extra: 1 }),
        { err: 'INVALID_INSTANCE_IDENTITY' });
      // A widget-free project passes the secure basic parameters.
      assert.deepEqual((await packageRequest('secure', 'IDE.GetBasicParams', {})).ok.result,
        { ideMiniType: 'normal', jssdkVersion: '3.41.4', kits: {} });

      // Reset: a new package with a new grant; the session stays bound to its instance.
      assert.deepEqual(await call(daemon, 'package-reset', { provider: 'secure', kind: 'secure' }), { ok: true });
      const fresh = await packageRequest('secure', 'IDE.2.GetMiniAppPackage', identityParams);
      assert.ok(fresh.ok, JSON.stringify(fresh));
      assert.notEqual(fresh.ok.result.packageCapability, grant);
      assert.equal(responder.of('debug.localization').length - before, 2, 'built again');
      assert.deepEqual(await call(daemon, 'package-release', { provider: 'secure' }), { ok: true });

      // A micro-app has no secure manifest.
      responder.rules['compiler.context'] = { body: { projectInfo: { projectId: 'mini_1', type: 'micro-app' } } };
      assert.deepEqual(await packageRequest('micro', 'IDE.2.GetMiniAppPackage', identityParams, secure), { err: 'INVALID_MANIFEST' });
      assert.deepEqual(await call(daemon, 'package-release', { provider: 'micro' }), { ok: true });
    } finally {
      responder.rules['compiler.context'] = saved;
    }
  });
});
