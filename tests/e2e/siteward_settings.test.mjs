// Black-box tests of the workspace daemon's project settings: the settings
// read routes and the catalog, the safe rewrite of `project.zolt.json`, the
// settings calls to Main (a fake Main answering "/capabilities" by method),
// the launch page, the settings commands and the settings tools.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Worker } from 'node:worker_threads';

import { startDaemon as startProgram, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { FakeMain, capabilityResponder } from '../fakes/fake_main.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
const { scratch, launched } = suiteScratch('siteward-settings-');
let serial = 0;
// A fresh canonical folder, filled from `files` ({relative: text | object}); objects are written as JSON.
function folder(files = {}) {
  const dir = path.join(scratch, `r${++serial}`);
  fs.mkdirSync(dir, { recursive: true });
  for (const [name, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    const bytes = typeof content === 'string' || Buffer.isBuffer(content) ? content : JSON.stringify(content);
    fs.writeFileSync(path.join(dir, name), bytes);
  }
  return dir;
}

const token = () => crypto.randomBytes(30).toString('base64url');

// Starts siteward with one project per root (ids p1, p2, ...), opens every workspace.
async function start(roots) {
  const projects = roots.map((root, i) => ({ projectId: `p${i + 1}`, name: `P${i + 1}`, root }));
  const config = { token: token(), projects };
  const proc = await startProgram(BIN, config, { launched });
  proc.token = config.token;
  proc.checkouts = {};
  for (const p of projects) {
    const opened = await call(proc, 'POST', '/api/v1/workspaces', { projectId: p.projectId });
    assert.equal(opened.status, 200, opened.text);
    proc.checkouts[p.projectId] = JSON.parse(opened.text).checkoutId;
  }
  return proc;
}

// The fake Main on the daemon's http transport route, answering capability calls by `rules`.
async function connectMain(proc, rules = {}) {
  const respond = capabilityResponder(rules);
  const main = await FakeMain.connect(`ws://127.0.0.1:${proc.port}/api/v1/transport/http`, {
    headers: { host: proc.host, authorization: `Bearer ${proc.token}` },
    respond,
  });
  main.capabilities = respond;
  return main;
}

async function call(proc, method, route, body, { contentType = 'application/json' } = {}) {
  const headers = { authorization: `Bearer ${proc.token}` };
  if (body !== undefined && contentType) headers['content-type'] = contentType;
  const response = await fetch(proc.endpoint + route, {
    method, headers, body: body === undefined ? undefined : (typeof body === 'string' ? body : JSON.stringify(body)),
  });
  return { status: response.status, text: await response.text() };
}

const settings = (id, query = '') => `/api/v1/workspaces/${id}/settings${query}`;
const command = (proc, id, method, args, query = '') => call(proc, 'POST', settings(id, query), { method, args });
const tool = (proc, name, args, extra = {}) =>
  call(proc, 'POST', '/api/v1/mcp/call', { sessionId: 's', requestId: 'r', name, arguments: args, projectId: 'p1', ...extra });

function expectJson(got, status, value) {
  assert.equal(got.status, status, got.text);
  assert.deepEqual(JSON.parse(got.text), value);
}

const tmpLeftovers = (dir) => fs.readdirSync(dir).filter((n) => n.startsWith('.tmp'));

describe('the configuration section', () => {
  let proc;
  const roots = [];
  const outside = folder({ 'x.json': { uploadSourceMap: true } });
  // 1,048,576 bytes of valid JSON: an object with one padded string.
  const sized = (n) => { const head = '{"a":"'; const tail = '"}'; return head + 'x'.repeat(n - head.length - tail.length) + tail; };
  const cases = [
    { name: 'empty object', file: '{}', answer: { configuration: { uploadSourceMap: false, watchMode: 'development' } } },
    { name: 'stored values', file: { uploadSourceMap: true, compilerOptions: { watchMode: 'production' } },
      answer: { configuration: { uploadSourceMap: true, watchMode: 'production' } } },
    { name: 'missing file', file: undefined, answer: { configuration: null, configurationError: 'file_not_found' } },
    { name: 'exactly 1 MiB', file: sized(1_048_576), answer: { configuration: { uploadSourceMap: false, watchMode: 'development' } } },
    { name: 'one byte more', file: sized(1_048_577), answer: { configuration: null, configurationError: 'file_too_large' } },
    { name: 'numeric dependency', file: { dependencies: { a: 1 } }, answer: { configuration: null, configurationError: 'invalid_project_config' } },
    { name: 'options array', file: { compilerOptions: [] }, answer: { configuration: null, configurationError: 'invalid_project_config' } },
    { name: 'array document', file: '[]', answer: { configuration: null, configurationError: 'invalid_project_config' } },
    { name: 'duplicate member', file: '{"a":1,"a":2}', answer: { configuration: null, configurationError: 'invalid_project_config' } },
    { name: 'link out of the root', link: path.join(outside, 'x.json'), answer: { configuration: null, configurationError: 'path_forbidden' } },
    { name: 'link inside the root', link: 'conf/real.json', extra: { 'conf/real.json': { uploadSourceMap: true } },
      answer: { configuration: { uploadSourceMap: true, watchMode: 'development' } } },
  ];
  before(async () => {
    for (const c of cases) {
      const files = { ...(c.extra ?? {}) };
      if (c.file !== undefined) files['project.zolt.json'] = c.file;
      const root = folder(files);
      if (c.link) fs.symlinkSync(c.link, path.join(root, 'project.zolt.json'));
      roots.push(root);
    }
    proc = await start(roots);
  });
  after(() => stopDaemon(proc));

  cases.forEach((c, i) => {
    test(c.name, async () => expectJson(await call(proc, 'GET', settings(`p${i + 1}`, '?section=configuration')), 200, c.answer));
  });

  test('query and workspace refusals', async () => {
    for (const query of ['?section=foo', '?section=basic&section=basic', '?x=1', '?includeEnvironment=yes']) {
      const got = await call(proc, 'GET', settings('p1', query));
      assert.equal(got.status, 400, query);
      assert.ok(got.text.startsWith('Failed to deserialize query string'), `${query}: ${got.text}`);
    }
    expectJson(await call(proc, 'GET', settings('zz')), 404, { error: 'workspace_not_found' });
  });

  test('a root that became a link, then a root that is gone', async () => {
    const root = folder({ 'project.zolt.json': '{}' });
    const other = folder({ 'project.zolt.json': '{}' });
    const own = await start([root]);
    try {
      fs.renameSync(root, root + '.moved');
      fs.symlinkSync(other, root);
      expectJson(await call(own, 'GET', settings('p1', '?section=configuration')), 403, { error: 'path_forbidden' });
      fs.unlinkSync(root);
      expectJson(await call(own, 'GET', settings('p1', '?section=configuration')), 400, { error: 'workspace_root_missing' });
    } finally {
      await stopDaemon(own);
    }
  });
});

describe('the safe rewrite', () => {
  let proc;
  let r1;
  let r2;
  before(async () => {
    r1 = folder();
    fs.writeFileSync(path.join(r1, 'project.zolt.json'),
      '{"zeta":{"b":[1,2.5,null],"a":"x"},"uploadSourceMap":false,"compilerOptions":{"watchMode":"development"},"e":{},"l":[]}',
      { mode: 0o640 });
    fs.chmodSync(path.join(r1, 'project.zolt.json'), 0o640);
    r2 = folder({ 'conf/real.json': { uploadSourceMap: false, keep: [1] } });
    fs.symlinkSync('conf/real.json', path.join(r2, 'project.zolt.json'));
    proc = await start([r1, r2]);
    await connectMain(proc);
  });
  after(() => stopDaemon(proc));

  test('writes sorted, indented, with the old mode, and leaves no temporary', async () => {
    const file = path.join(r1, 'project.zolt.json');
    const got = await command(proc, 'p1', 'updateUploadSourceMap', [true], '?section=configuration');
    expectJson(got, 200, { configuration: { uploadSourceMap: true, watchMode: 'development' } });
    assert.equal(fs.readFileSync(file, 'utf8'), [
      '{',
      '  "compilerOptions": {',
      '    "watchMode": "development"',
      '  },',
      '  "e": {},',
      '  "l": [],',
      '  "uploadSourceMap": true,',
      '  "zeta": {',
      '    "a": "x",',
      '    "b": [',
      '      1,',
      '      2.5,',
      '      null',
      '    ]',
      '  }',
      '}',
    ].join('\n'));
    assert.equal(fs.statSync(file).mode & 0o7777, 0o640);
    assert.deepEqual(tmpLeftovers(r1), []);
    const before = fs.statSync(file);
    expectJson(await command(proc, 'p1', 'updateUploadSourceMap', [true], '?section=configuration'), 200,
      { configuration: { uploadSourceMap: true, watchMode: 'development' } });
    const again = fs.statSync(file);
    assert.equal(again.ino, before.ino);
    assert.equal(again.mtimeMs, before.mtimeMs);
  });

  test('a link to a file inside the root stays a link and its target changes', async () => {
    expectJson(await command(proc, 'p2', 'updateUploadSourceMap', [true], '?section=configuration'), 200,
      { configuration: { uploadSourceMap: true, watchMode: 'development' } });
    assert.ok(fs.lstatSync(path.join(r2, 'project.zolt.json')).isSymbolicLink());
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(r2, 'conf/real.json'), 'utf8')), { keep: [1], uploadSourceMap: true });
    assert.deepEqual(tmpLeftovers(path.join(r2, 'conf')), []);
  });
});

// Flips `folder` between itself and a link to `target` until `stop[0]` is set;
// posts the number of flips when it ends. Runs on a thread of its own, so the
// requests go on meanwhile.
const FLIPPER = `
const { workerData, parentPort } = require('node:worker_threads');
const fs = require('node:fs');
const { folder, target, stop } = workerData;
const flag = new Int32Array(stop);
const aside = folder + '.aside';
let flips = 0;
while (Atomics.load(flag, 0) === 0) {
  fs.renameSync(folder, aside);
  fs.symlinkSync(target, folder);
  fs.unlinkSync(folder);
  fs.renameSync(aside, folder);
  flips += 1;
}
parentPort.postMessage(flips);
`;

describe('a folder on the file\'s path flipped to a link out of the project', () => {
  let proc;
  let root;
  let outside;
  // The whole outside folder: names, bytes and modification times.
  const snapshot = (dir) => fs.readdirSync(dir).sort().map((name) => {
    const file = path.join(dir, name);
    return { name, bytes: fs.readFileSync(file, 'utf8'), mtimeMs: fs.statSync(file).mtimeMs };
  });
  before(async () => {
    root = folder({ 'conf/real.json': { uploadSourceMap: false } });
    fs.symlinkSync('conf/real.json', path.join(root, 'project.zolt.json'));
    outside = folder({ 'real.json': { outside: true } });
    proc = await start([root]);
    await connectMain(proc);
  });
  after(() => stopDaemon(proc));

  test('500 writes while the flips run: none reaches outside, each succeeds inside or answers its error', async () => {
    const before = snapshot(outside);
    const stop = new SharedArrayBuffer(4);
    const flipper = new Worker(FLIPPER, { eval: true, workerData: { folder: path.join(root, 'conf'), target: outside, stop } });
    const flips = new Promise((resolve, reject) => { flipper.once('message', resolve); flipper.once('error', reject); });
    // The codes a write may meet when its folder is a link out of the project at some step.
    const refusals = new Set(['path_forbidden', 'file_not_found', 'file_read_failed', 'settings_conflict', 'file_write_failed']);
    const outcomes = {};
    try {
      for (let i = 0; i < 500; i += 1) {
        const got = await command(proc, 'p1', 'updateUploadSourceMap', [i % 2 === 0], '?section=configuration');
        const outcome = got.status === 200 ? 'written' : JSON.parse(got.text).error;
        if (outcome !== 'written') assert.ok(got.status >= 400 && got.status < 500 && refusals.has(outcome), `${got.status} ${got.text}`);
        outcomes[outcome] = (outcomes[outcome] ?? 0) + 1;
      }
    } finally {
      Atomics.store(new Int32Array(stop), 0, 1);
    }
    const flipped = await flips;
    assert.ok(flipped > 0);
    assert.deepEqual(snapshot(outside), before, `nothing outside changed (${flipped} flips, ${JSON.stringify(outcomes)})`);
    assert.ok(outcomes.written > 0, `some writes went through: ${JSON.stringify(outcomes)}`);
    // Inside, the link still leads to a whole file and no temporary is left.
    assert.ok(fs.lstatSync(path.join(root, 'project.zolt.json')).isSymbolicLink());
    assert.equal(typeof JSON.parse(fs.readFileSync(path.join(root, 'conf/real.json'), 'utf8')).uploadSourceMap, 'boolean');
    assert.deepEqual(tmpLeftovers(path.join(root, 'conf')), []);
  });
});

describe('settings calls to Main, the catalog and the info', () => {
  let proc;
  let main;
  let r1;
  let r2;
  let r3;
  const frameworks = [{ jssdkVersion: '1.9.0', versionStatus: 2 }, { jssdkVersion: '2.0.0', versionStatus: 3 }];
  before(async () => {
    r1 = folder({ 'project.zolt.json': { baseversion: 'latest', dependencies: { k1: '1.0.0' } } });
    r2 = folder({ 'project.zolt.json': { baseversion: '0.5.0', debugBaseLibVersion: '0.4.0' } });
    r3 = folder({ 'project.zolt.json': { baseversion: 'latest' } });
    proc = await start([r1, r2, r3]);
  });
  after(() => stopDaemon(proc));

  test('without Main the sections carry "desktop_unavailable"', async () => {
    expectJson(await call(proc, 'GET', settings('p1', '?section=basic')), 200, { basic: null, basicError: 'desktop_unavailable' });
    expectJson(await call(proc, 'GET', settings('p1') + '/catalog'), 200, { environmentError: 'desktop_unavailable' });
    expectJson(await tool(proc, 'ide.settings.getEnvironment', {}), 400, { error: 'desktop_unavailable' });
  });

  test('the catalog call, then the normalised versions in the file', async () => {
    main = await connectMain(proc, { 'settings.catalogs': { body: { frameworks, kits: [{ name: 'k1' }, 's'] } } });
    const got = await call(proc, 'GET', settings('p1') + '/catalog');
    assert.equal(got.text, JSON.stringify({ environment: {
      debugVersion: '2.0.0', frameworks, kits: [{ currentVersion: '1.0.0', name: 'k1' }, 's'], releaseVersion: '2.0.0' } }));
    const sent = main.capabilities.of('settings.catalogs').at(-1).raw;
    assert.equal(sent, JSON.stringify({ context: { canonicalRoot: r1, checkoutId: proc.checkouts.p1, projectId: 'p1' },
      method: 'settings.catalogs', params: { dependencies: { k1: '1.0.0' } }, projectId: 'p1' }));
    const file = JSON.parse(fs.readFileSync(path.join(r1, 'project.zolt.json'), 'utf8'));
    assert.equal(file.baseversion, '2.0.0');
    assert.equal(file.debugBaseLibVersion, '2.0.0');
  });

  test('no usable release version writes nothing and answers the file\'s versions', async () => {
    const cases = [
      [{ jssdkVersion: '3.0.0', versionStatus: 2 }],
      [{ jssdkVersion: '3 0', versionStatus: 3 }, { jssdkVersion: '3..0', versionStatus: 3 }, { jssdkVersion: '9'.repeat(129), versionStatus: 3 }],
    ];
    for (const list of cases) {
      main.capabilities.rules['settings.catalogs'] = { body: { frameworks: list, kits: [] } };
      const before = fs.readFileSync(path.join(r2, 'project.zolt.json'));
      const got = JSON.parse((await call(proc, 'GET', settings('p2') + '/catalog')).text);
      assert.equal(got.environment.releaseVersion, '0.5.0');
      assert.equal(got.environment.debugVersion, '0.4.0');
      assert.deepEqual(fs.readFileSync(path.join(r2, 'project.zolt.json')), before);
    }
  });

  test('Main\'s failures become codes', async () => {
    const cases = [
      { rule: { status: 200, body: { error: 'boom' } }, code: 'boom' },
      { rule: { status: 500, body: {} }, code: 'desktop_capability_failed' },
      { rule: { status: 200, body: { error: null, ok: true } }, code: 'desktop_capability_failed' },
    ];
    for (const c of cases) {
      main.capabilities.rules['settings.info'] = c.rule;
      expectJson(await call(proc, 'GET', settings('p2', '?section=basic')), 200, { basic: null, basicError: c.code });
    }
    main.capabilities.rules['settings.info'] = { body: { name: 'P2' } };
    expectJson(await call(proc, 'GET', settings('p2', '?section=basic')), 200, { basic: { name: 'P2' } });
  });

  test('the info without a section uses the local environment', async () => {
    main.capabilities.rules['settings.info'] = { body: { name: 'P1' } };
    const calls = main.capabilities.of('settings.catalogs').length;
    expectJson(await call(proc, 'GET', settings('p1')), 200, {
      basic: { name: 'P1' },
      configuration: { uploadSourceMap: false, watchMode: 'development' },
      environment: { debugVersion: '2.0.0', frameworks: [], kits: [{ currentVersion: '1.0.0', name: 'k1', versions: [] }], releaseVersion: '2.0.0' },
    });
    assert.equal(main.capabilities.of('settings.catalogs').length, calls);
  });

  test('the read tools: list never writes, get normalises; both carry the summary', async () => {
    main.capabilities.rules['settings.catalogs'] = { body: { frameworks, kits: [] } };
    const file = path.join(r3, 'project.zolt.json');
    const before = fs.readFileSync(file);
    const listed = await tool(proc, 'ide.settings.listEnvironmentLibraries', {}, { projectId: 'p3' });
    assert.equal(listed.status, 200, listed.text);
    assert.deepEqual(fs.readFileSync(file), before);
    const got = await tool(proc, 'ide.settings.getEnvironment', {}, { projectId: 'p3' });
    assert.equal(got.status, 200, got.text);
    assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).baseversion, '2.0.0');
    for (const answer of [JSON.parse(listed.text), JSON.parse(got.text)]) {
      assert.equal(answer.releaseVersion, '2.0.0');
      assert.equal(answer.compileReady, false);
      assert.equal(answer.identity, null);
      assert.equal(answer.phase, null);
      assert.equal(answer.projectId, 'p3');
      assert.equal(answer.workspacePath, r3);
    }
  });
});

describe('the launch page', () => {
  let proc;
  let main;
  const roots = [
    folder({ 'project.zolt.json': '{}' }),
    folder({ 'project.zolt.json': '{}', 'app.json': { entryPagePath: '', pages: ['pages/index/index'] } }),
    folder({ 'project.zolt.json': { miniprogramRoot: 'mini' }, 'mini/app.json': { entryPagePath: 'p/e' }, 'app.json': { entryPagePath: 'wrong' } }),
    folder({ 'project.zolt.json': { miniprogramRoot: '../out' } }),
    folder({}),
  ];
  before(async () => {
    fs.mkdirSync(path.join(path.dirname(roots[3]), 'out'), { recursive: true });
    fs.writeFileSync(path.join(path.dirname(roots[3]), 'out', 'app.json'), JSON.stringify({ entryPagePath: 'escaped' }));
    proc = await start(roots);
    main = await connectMain(proc);
  });
  after(() => stopDaemon(proc));

  const cases = [
    { id: 'p1', answer: { page: '//pages/a?x=1#f' }, expected: { launchPage: 'pages/a' } },
    { id: 'p2', answer: { page: '   ' }, expected: { launchPage: 'pages/index/index' } },
    { id: 'p3', answer: {}, expected: { launchPage: 'p/e' } },
    { id: 'p4', answer: {}, expected: { launchPage: null } },
    { id: 'p5', answer: {}, expected: { launchPage: null } },
  ];
  for (const c of cases) {
    test(`${c.id}: Main answers ${JSON.stringify(c.answer)}`, async () => {
      main.capabilities.rules['settings.launchPage'] = { body: c.answer };
      expectJson(await call(proc, 'GET', settings(c.id, '?section=launch')), 200, c.expected);
    });
  }

  test('Main\'s error is the answer', async () => {
    main.capabilities.rules['settings.launchPage'] = { body: { error: 'nope' } };
    expectJson(await call(proc, 'GET', settings('p1', '?section=launch')), 400, { error: 'nope' });
  });
});

describe('settings commands', () => {
  let proc;
  let main;
  let r1;
  const catalog = {
    frameworks: [{ jssdkVersion: '2.0.0', versionStatus: 3 }, { jssdkVersion: '1.5.0', versionStatus: 2 }],
    // In catalog order: the fallback takes the first that qualifies, not the newest.
    kits: [{ name: 'k1', versions: [{ version: '1.3.0' }, { version: '1.2.0' }, { version: '1.3.0-beta' }, { version: '1.0.0' }] }],
  };
  const file = () => JSON.parse(fs.readFileSync(path.join(r1, 'project.zolt.json'), 'utf8'));
  before(async () => {
    r1 = folder({ 'project.zolt.json': { dependencies: { k1: '1.0.0' } } });
    proc = await start([r1]);
    main = await connectMain(proc, { 'settings.catalogs': { body: catalog }, 'settings.matchApps': { body: { apps: ['a'] } } });
  });
  after(() => stopDaemon(proc));

  test('body refusals', async () => {
    const before = fs.readFileSync(path.join(r1, 'project.zolt.json'));
    expectJson(await command(proc, 'p1', 'updateWatchMode', ['development', 'x', 'y', 'z']), 400, { error: 'invalid_request' });
    expectJson(await command(proc, 'p1', 'x'.repeat(65), []), 400, { error: 'invalid_request' });
    const extra = await call(proc, 'POST', settings('p1'), { method: 'x', args: [], extra: 1 });
    assert.equal(extra.status, 422, extra.text);
    assert.ok(extra.text.startsWith('Failed to deserialize the JSON body into the target type'), extra.text);
    const untyped = await call(proc, 'POST', settings('p1'), { method: 'getMatchApps', args: [] }, { contentType: null });
    assert.equal(untyped.status, 415, untyped.text);
    expectJson(await call(proc, 'POST', settings('p1'), ['getMatchApps', []]), 200, { apps: ['a'] });
    assert.deepEqual(fs.readFileSync(path.join(r1, 'project.zolt.json')), before);
  });

  test('argument rules', async () => {
    const kitSet = (entries, list = []) => [{ dependenceVersion: entries, jssdkVersionList: list }];
    const many = Array.from({ length: 257 }, (_, i) => ({ libName: `k${i}`, libVersion: '1' }));
    const cases = [
      ['updateProjectName', ['  ']],
      ['updateUploadSourceMap', ['true']],
      ['switchFrameworkVersion', ['2.0.0', 'beta']],
      ['getMatchAppKits', ['a', '']],
      ['getMatchAppVersions', []],
      ['compareMatchKits', kitSet(many)],
      ['compareMatchKits', kitSet([], ['1..2'])],
      ['compareMatchKits', kitSet([{ libName: 'k1' }])],
      ['compareMatchKits', [{ dependenceVersion: [] }]],
      ['nope', []],
    ];
    for (const [method, args] of cases) {
      expectJson(await command(proc, 'p1', method, args), 400, { error: 'invalid_request' });
    }
  });

  test('switchFrameworkVersion for release writes both versions; an unknown version is refused', async () => {
    const got = await command(proc, 'p1', 'switchFrameworkVersion', ['2.0.0', 'release'], '?section=configuration');
    expectJson(got, 200, { configuration: { uploadSourceMap: false, watchMode: 'development' } });
    assert.equal(file().baseversion, '2.0.0');
    assert.equal(file().debugBaseLibVersion, '2.0.0');
    expectJson(await command(proc, 'p1', 'switchFrameworkVersion', ['9.9.9', 'release']), 400, { error: 'version_unavailable' });
    expectJson(await command(proc, 'p1', 'switchFrameworkVersion', ['1.5.0', 'release']), 400, { error: 'version_unavailable' });
  });

  test('compareMatchKits picks the version that is not newer with the same label', async () => {
    const set = { dependenceVersion: [
      { libName: 'k1', libVersion: '1.2.5' }, { libName: 'containerVersion', libVersion: '1' }, { libName: 'nope', libVersion: '1' },
    ], jssdkVersionList: ['2.0.0'] };
    expectJson(await command(proc, 'p1', 'compareMatchKits', [set]), 200, {
      currentDependencies: { k1: '1.0.0' }, currentFrameworkVersion: '2.0.0',
      targetDependencies: { k1: '1.2.0' }, targetFrameworkVersion: '2.0.0',
    });
    set.dependenceVersion = [{ libName: 'k1', libVersion: '1.4.0-beta' }];
    const labelled = JSON.parse((await command(proc, 'p1', 'compareMatchKits', [set])).text);
    assert.deepEqual(labelled.targetDependencies, { k1: '1.3.0-beta' });
  });

  test('a command whose client went away still completes', async () => {
    main.capabilities.rules['settings.catalogs'] = { body: catalog, delayMs: 800 };
    fs.writeFileSync(path.join(r1, 'project.zolt.json'), JSON.stringify({ dependencies: { k1: '1.0.0' }, baseversion: '1.0.0' }));
    const abort = new AbortController();
    const asked = main.capabilities.of('settings.catalogs').length;
    const gone = fetch(proc.endpoint + settings('p1'), {
      method: 'POST', signal: abort.signal,
      headers: { authorization: `Bearer ${proc.token}`, 'content-type': 'application/json' },
      body: JSON.stringify({ method: 'switchFrameworkVersion', args: ['2.0.0', 'release'] }),
    }).catch((error) => error);
    while (main.capabilities.of('settings.catalogs').length === asked) await new Promise((r) => setTimeout(r, 20));
    abort.abort();
    assert.equal((await gone).name, 'AbortError');
    // The next command on the project waits for the root lock, so it sees the finished write.
    expectJson(await command(proc, 'p1', 'getMatchApps', []), 200, { apps: ['a'] });
    assert.equal(file().baseversion, '2.0.0');
    main.capabilities.rules['settings.catalogs'] = { body: catalog };
  });

  test('restart-class commands run as "settings.restart" operations; with no compiler running they only write', async () => {
    const cases = [
      ['updateKitVersion', ['k1', '']],
      ['updateWatchMode', ['production']],
      ['switchFrameworkVersion', ['2.0.0', 'debug']],
      ['applyMatchKits', [{ dependenceVersion: [], jssdkVersionList: [] }]],
    ];
    for (const [method, args] of cases) {
      const got = await command(proc, 'p1', method, args);
      assert.equal(got.status, 200, `${method}: ${got.text}`);
    }
    const got = await tool(proc, 'ide.settings.updateKitVersion', { name: 'k1', version: '' });
    assert.equal(got.status, 200, got.text);
    assert.equal(JSON.parse(fs.readFileSync(path.join(r1, 'project.zolt.json'), 'utf8')).compilerOptions.watchMode,
      'production');
    const listed = await call(proc, 'GET', '/api/v1/operations?projectId=p1');
    assert.equal(listed.status, 200, listed.text);
    const restarts = JSON.parse(listed.text).operations.filter((operation) => operation.kind === 'settings.restart');
    assert.deepEqual(restarts.map((operation) => operation.state), Array(5).fill('succeeded'));
    assert.deepEqual(restarts[0].scope, ['p1']);
  });
});

describe('settings tools', () => {
  let proc;
  let main;
  let r1;
  before(async () => {
    r1 = folder({ 'project.zolt.json': { baseversion: '2.0.0', debugBaseLibVersion: '2.0.0' } });
    proc = await start([r1]);
    main = await connectMain(proc, {
      'settings.catalogs': { body: { frameworks: [{ jssdkVersion: '2.0.0', versionStatus: 3 }, { jssdkVersion: '2.1.0', versionStatus: 3 }], kits: [] } },
    });
  });
  after(() => stopDaemon(proc));

  test('argument refusals and unknown tools', async () => {
    const before = fs.readFileSync(path.join(r1, 'project.zolt.json'));
    const cases = [
      ['ide.settings.updateReleaseBaseLibVersion', { version: '' }],
      ['ide.settings.updateReleaseBaseLibVersion', { version: 1 }],
      ['ide.settings.updateDebugBaseLibVersion', 'not an object'],
      ['ide.settings.updateKitVersion', { name: '', version: '1' }],
      ['ide.settings.updateKitVersion', { name: 'k1' }],
    ];
    for (const [name, args] of cases) expectJson(await tool(proc, name, args), 400, { error: 'invalid_request' });
    expectJson(await tool(proc, 'ide.settings.nope', {}), 400, { error: 'unsupported_tool' });
    expectJson(await tool(proc, 'ide.settings.getEnvironment', {}, { projectId: 'zz' }), 404, { error: 'workspace_not_found' });
    assert.deepEqual(fs.readFileSync(path.join(r1, 'project.zolt.json')), before);
  });

  test('an update answers the refreshed environment with the summary', async () => {
    const got = await tool(proc, 'ide.settings.updateReleaseBaseLibVersion', { version: '2.1.0' });
    assert.equal(got.status, 200, got.text);
    const answer = JSON.parse(got.text);
    assert.equal(answer.releaseVersion, '2.1.0');
    assert.equal(answer.projectId, 'p1');
    assert.equal(answer.workspacePath, r1);
    assert.equal(JSON.parse(fs.readFileSync(path.join(r1, 'project.zolt.json'), 'utf8')).baseversion, '2.1.0');
  });

  test('an update whose refresh fails keeps its change', async () => {
    let calls = 0;
    // The check sees the catalog; the refresh meets Main's refusal.
    main.capabilities.rules['settings.catalogs'] = () => (++calls === 1
      ? { body: { frameworks: [{ jssdkVersion: '2.0.0', versionStatus: 3 }], kits: [] } }
      : { body: { error: 'catalog_down' } });
    expectJson(await tool(proc, 'ide.settings.updateReleaseBaseLibVersion', { version: '2.0.0' }), 400,
      { error: 'settings_updated_refresh_failed: catalog_down' });
    assert.equal(JSON.parse(fs.readFileSync(path.join(r1, 'project.zolt.json'), 'utf8')).baseversion, '2.0.0');
  });

  test('cancel reaches a read tool that waits for the root lock', async () => {
    main.capabilities.rules['settings.rename'] = { body: {}, delayMs: 1500 };
    main.capabilities.rules['settings.catalogs'] = { body: { frameworks: [], kits: [] } };
    const holder = command(proc, 'p1', 'updateProjectName', ['New'], '?section=configuration');
    // The command holds the lock once Main has its rename call.
    while (main.capabilities.of('settings.rename').length === 0) await new Promise((r) => setTimeout(r, 20));
    const waiting = tool(proc, 'ide.settings.getEnvironment', {}, { requestId: 'r-cancel' });
    let cancelled;
    for (;;) {
      cancelled = await call(proc, 'POST', '/api/v1/mcp/cancel', { sessionId: 's', requestId: 'r-cancel' });
      if (JSON.parse(cancelled.text).cancelled) break;
      await new Promise((r) => setTimeout(r, 20));
    }
    expectJson(cancelled, 200, { cancelled: true });
    expectJson(await waiting, 400, { error: 'request_cancelled' });
    assert.equal((await holder).status, 200);
    expectJson(await call(proc, 'POST', '/api/v1/mcp/cancel', { sessionId: 's', requestId: 'r-cancel' }), 200, { cancelled: false });
  });
});
