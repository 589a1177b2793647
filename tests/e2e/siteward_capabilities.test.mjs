// Black-box tests of the compiler runtime's capability route, POST
// "/api/v1/node/main/capabilities": a daemon with the fake Node runtime
// (compile.start → ready gives the live identity I), a fake capability source
// over plain HTTP that records each request and answers by method, and for
// the functional packages a loopback HTTPS server whose certificate comes
// from a CA made here, trusted by the daemon through SSL_CERT_FILE.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import zlib from 'node:zlib';
import { setTimeout as delay } from 'node:timers/promises';

import { fakeRuntimeService, startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
const { scratch, launched } = suiteScratch('siteward-capabilities-');
const newToken = () => crypto.randomBytes(30).toString('base64url');
const ROUTE = '/api/v1/node/main/capabilities';

function request(daemon, token, body, { raw } = {}) {
  return new Promise((resolve, reject) => {
    const text = raw ?? JSON.stringify(body);
    const headers = { host: daemon.host, 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) };
    if (token) headers.authorization = `Bearer ${token}`;
    const req = http.request({ host: '127.0.0.1', port: daemon.port, method: 'POST', path: ROUTE, headers, agent: false }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { data += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, text: data, body: data ? JSON.parse(data) : undefined }));
    });
    req.on('error', reject);
    req.end(text);
  });
}

function post(daemon, token, route, body) {
  return new Promise((resolve, reject) => {
    const text = body === undefined ? '' : JSON.stringify(body);
    const headers = { host: daemon.host, authorization: `Bearer ${token}` };
    if (route.method === 'POST') {
      headers['content-type'] = 'application/json';
      headers['content-length'] = Buffer.byteLength(text);
    }
    const req = http.request({ host: '127.0.0.1', port: daemon.port, method: route.method, path: route.path, headers, agent: false }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { data += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, body: data ? JSON.parse(data) : undefined }));
    });
    req.on('error', reject);
    if (route.method === 'POST') req.write(text);
    req.end();
  });
}

async function until(what, check, ms = 5000) {
  for (let waited = 0; waited < ms; waited += 25) {
    if (check()) return;
    await delay(25);
  }
  assert.fail(`never happened: ${what}`);
}

// ---- a tar.gz writer (ustar headers), for archives with any entry --------------

function tarHeader(name, { type = '0', size = 0, mode = 0o644, link = '' } = {}) {
  const h = Buffer.alloc(512);
  h.write(name, 0, 100);
  h.write(`${mode.toString(8).padStart(7, '0')}\0`, 100);
  h.write('0000000\0', 108);
  h.write('0000000\0', 116);
  h.write(`${size.toString(8).padStart(11, '0')}\0`, 124);
  h.write('00000000000\0', 136);
  h.write('        ', 148);
  h.write(type, 156);
  h.write(link, 157, 100);
  h.write('ustar\0', 257);
  h.write('00', 263);
  let sum = 0;
  for (const byte of h) sum += byte;
  h.write(`${sum.toString(8).padStart(6, '0')}\0 `, 148);
  return h;
}

function tarGz(entries, { gzip = true } = {}) {
  const parts = [];
  for (const entry of entries) {
    const data = Buffer.from(entry.data ?? '');
    parts.push(tarHeader(entry.name, { ...entry, size: data.length }));
    parts.push(data, Buffer.alloc((512 - (data.length % 512)) % 512));
  }
  parts.push(Buffer.alloc(1024));
  const tar = Buffer.concat(parts);
  return gzip ? zlib.gzipSync(tar) : tar;
}

const APP1 = [
  { name: 'app-config.json', data: '{}' },
  { name: 'app-service.json', data: '{"scripts":["a.js"]}' },
  { name: 'a.js', data: 'var a = 1;' },
];

// ---- the world: CA, HTTPS server, capability source, daemon ---------------------

const world = {};

function makePki(dir) {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=test ca');
  const leaf = (name, san, caKey, caCert) => {
    run('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', `/CN=${name}`);
    fs.writeFileSync(path.join(dir, `${name}.ext`), `subjectAltName=${san}\n`);
    run('x509', '-req', '-in', `${name}.csr`, '-CA', caCert, '-CAkey', caKey, '-CAcreateserial', '-out', `${name}.pem`,
      '-days', '2', '-extfile', `${name}.ext`);
  };
  leaf('good', 'IP:127.0.0.1', 'ca.key', 'ca.pem');
  leaf('othername', 'DNS:other.example', 'ca.key', 'ca.pem');
  run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'rogue.key', '-out', 'rogue.pem', '-days', '2',
    '-subj', '/CN=rogue', '-addext', 'subjectAltName=IP:127.0.0.1');
  const read = (name) => fs.readFileSync(path.join(dir, name));
  return {
    caFile: path.join(dir, 'ca.pem'),
    good: { key: read('good.key'), cert: read('good.pem') },
    othername: { key: read('othername.key'), cert: read('othername.pem') },
    rogue: { key: read('rogue.key'), cert: read('rogue.pem') },
  };
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// Files served by path; a function value answers itself.
function fileServer(tls) {
  const files = new Map();
  const server = https.createServer(tls, (req, res) => {
    const file = files.get(req.url);
    if (typeof file === 'function') return file(req, res);
    if (!file) { res.writeHead(404); return res.end(); }
    res.writeHead(200, { 'content-length': file.length });
    res.end(file);
  });
  return { server, files };
}

before(async () => {
  const dir = path.join(scratch, 'world');
  fs.mkdirSync(dir);
  world.pki = makePki(dir);
  const good = fileServer(world.pki.good);
  world.files = good.files;
  world.https = good.server;
  world.httpsPort = await listen(good.server);
  const other = fileServer(world.pki.othername);
  other.files.set('/app1.tgz', tarGz(APP1));
  world.otherHttps = other.server;
  world.otherPort = await listen(other.server);
  const rogue = fileServer(world.pki.rogue);
  rogue.files.set('/app1.tgz', tarGz(APP1));
  world.rogueHttps = rogue.server;
  world.roguePort = await listen(rogue.server);

  // The capability source: records each request, answers by method.
  world.seen = [];
  world.answers = new Map();
  world.source = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      const parsed = JSON.parse(body);
      world.seen.push({ headers: req.headers, body, parsed, url: req.url });
      const answer = world.answers.get(parsed.method) ?? { status: 200, body: {} };
      res.writeHead(answer.status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(answer.body));
    });
  });
  world.sourcePort = await listen(world.source);

  world.data = path.join(dir, 'data');
  fs.mkdirSync(world.data);
  world.root = path.join(dir, 'root1');
  fs.mkdirSync(world.root);
  world.kit = path.join(dir, 'kit');
  fs.mkdirSync(path.join(world.kit, '@types', 'sub'), { recursive: true });
  fs.writeFileSync(path.join(world.kit, '@types', 'index.d.ts'), 'declare const k: 1;');
  fs.writeFileSync(path.join(world.kit, '@types', 'sub', 'a.d.ts'), 'export {};');
  fs.chmodSync(path.join(world.kit, '@types', 'sub', 'a.d.ts'), 0o640);
  const scriptFile = path.join(dir, 'script.json');
  fs.writeFileSync(scriptFile, JSON.stringify({
    p1: { commands: { 'compile.start': { emit: [{ type: 'started' }, { type: 'ready', payload: { url: 'http://127.0.0.1:9/' } }] } } },
  }));
  world.token = newToken();
  world.runtimeToken = newToken();
  const capabilitySource = { kind: 'http', url: `http://127.0.0.1:${world.sourcePort}/capabilities`, token: 'cap_tok' };
  world.daemon = await startDaemon(BIN, {
    token: world.token,
    projects: [{ projectId: 'p1', name: 'P1', root: world.root }],
    runtimeService: fakeRuntimeService(world.runtimeToken, world.data, { capabilitySource }),
  }, {
    env: { FAKE_NODE_CONNECT: '1', FAKE_NODE_SCRIPT: scriptFile, SSL_CERT_FILE: world.pki.caFile },
    launched,
  });
  // Start the compiler once the Node runtime is up: its identity is the one
  // every request names.
  for (let waited = 0; waited < 5000; waited += 25) {
    const status = await post(world.daemon, world.token, { method: 'GET', path: '/api/v1/status' });
    if (status.body?.capabilities?.includes('runtime.compile')) break;
    await delay(25);
  }
  let submitted;
  for (let waited = 0; waited < 5000; waited += 25) {
    submitted = await post(world.daemon, world.token, { method: 'POST', path: '/api/v1/operations' },
      { kind: 'compile.start', parameters: { projectId: 'p1', requestId: 'mine', compiler: 'auto' } });
    if (submitted.status === 202) break;
    await delay(25);
  }
  assert.equal(submitted.status, 202, JSON.stringify(submitted.body));
  const requestId = submitted.body.operation.requestId;
  for (let waited = 0; waited < 10_000; waited += 25) {
    const op = await post(world.daemon, world.token, { method: 'GET', path: `/api/v1/operations/${requestId}` });
    if (op.body.operation.state !== 'running') {
      assert.equal(op.body.operation.state, 'succeeded', JSON.stringify(op.body));
      world.identity = op.body.operation.result.identity;
      break;
    }
    await delay(25);
  }
  assert.ok(world.identity, 'the compiler started');
});

after(async () => {
  if (world.daemon) await stopDaemon(world.daemon, { checkCode: false });
  for (const server of [world.source, world.https, world.otherHttps, world.rogueHttps]) server?.close();
});

const body = (method, params = {}, extra = {}) =>
  ({ method, context: world.identity, projectId: 'p1', params, ...extra });
const call = (b, token = world.runtimeToken) => request(world.daemon, token, b);

describe('guard and intake', () => {
  test('tokens: none is 401, the desktop token 403', async () => {
    assert.deepEqual((await call(body('compiler.context'), null)).body, { error: 'unauthorized' });
    const desktop = await call(body('compiler.context'), world.token);
    assert.equal(desktop.status, 403);
    assert.deepEqual(desktop.body, { error: 'role_forbidden' });
  });

  test('debug.logs without context is relayed unchanged with the source token', async () => {
    world.answers.set('debug.logs', { status: 404, body: { x: 1 } });
    world.seen.length = 0;
    const sent = { method: 'debug.logs', extra: { a: [1, 2] } };
    const answer = await call(sent);
    assert.equal(answer.status, 404);
    assert.deepEqual(answer.body, { x: 1 });
    assert.equal(world.seen.length, 1);
    assert.deepEqual(world.seen[0].parsed, sent);
    assert.equal(world.seen[0].headers.authorization, 'Bearer cap_tok');
    assert.equal(world.seen[0].url, '/capabilities');
  });

  const cases = [
    ['no context', { method: 'compiler.context', projectId: 'p1' }, 400, 'runtime_identity_required'],
    ['no top-level projectId', () => { const b = body('compiler.context'); delete b.projectId; return b; }, 409, 'runtime_identity_mismatch'],
    ['another epoch', () => body('compiler.context', {}, { context: { ...world.identity, epoch: world.identity.epoch + 1 } }), 409, 'runtime_identity_mismatch'],
    ['save file from elsewhere', () => body('plugin.call', { module: 'utils', method: 'saveFile', source: 'x', plugin: 'ide-virtual-device' }), 403, 'unsupported_plugin_capability'],
    ['save file for plugin "nope"', () => body('plugin.call', { module: 'utils', method: 'saveFile', source: 'view', plugin: 'nope' }), 400, 'unknown_workspace_plugin'],
  ];
  for (const [name, make, status, error] of cases) {
    test(`${name} → ${status} ${error}`, async () => {
      world.seen.length = 0;
      const answer = await call(typeof make === 'function' ? make() : make);
      assert.equal(answer.status, status, answer.text);
      assert.deepEqual(answer.body, { error });
      assert.equal(world.seen.length, 0, 'nothing reached the source');
    });
  }

  test('an answer above 64 MiB is 502 main_capability_too_large with one log line', async () => {
    world.answers.set('framework.resolve', { status: 200, body: 'x'.repeat(64 * 1024 * 1024) });
    const answer = await call(body('framework.resolve'));
    assert.equal(answer.status, 502, answer.text);
    assert.deepEqual(answer.body, { error: 'main_capability_too_large' });
    await until('the log line', () =>
      world.daemon.stderr.includes('[Workspace] main capability framework.resolve failed: response body exceeds configured limit'));
  });

  test('compiler.context is relayed with Main\'s status and body', async () => {
    world.answers.set('compiler.context', { status: 200, body: { projectInfo: { projectId: 'app' } } });
    const answer = await call(body('compiler.context'));
    assert.equal(answer.status, 200);
    assert.deepEqual(answer.body, { projectInfo: { projectId: 'app' } });
  });
});

describe('compiler.kits', () => {
  const kits = () => ({
    deps: { k: '1.0.1' }, originalDependencies: {},
    packages: [{ name: '@zolt-miniapp/kit', module: world.kit }],
  });
  const config = () => path.join(world.root, 'project.zolt.json');
  const leftovers = () => fs.readdirSync(world.root).filter((n) => n.startsWith('.kit-types-') || n.startsWith('.tmp'));

  test('rewrites the dependencies sorted and pretty, keeps the mode, stages the typings', async () => {
    fs.writeFileSync(config(), '{"b":1.5,"a":{"z":1,"y":2}}');
    fs.chmodSync(config(), 0o640);
    world.answers.set('compiler.kits', { status: 200, body: kits() });
    const answer = await call(body('compiler.kits'));
    assert.equal(answer.status, 200, answer.text);
    assert.deepEqual(answer.body, kits());
    assert.equal(fs.readFileSync(config(), 'utf8'),
      '{\n  "a": {\n    "y": 2,\n    "z": 1\n  },\n  "b": 1.5,\n  "dependencies": {\n    "k": "1.0.1"\n  }\n}');
    assert.equal(fs.statSync(config()).mode & 0o777, 0o640);
    const staged = path.join(world.root, 'node_modules', '@types', 'zolt-miniapp__kit');
    await until('the typings', () => fs.existsSync(path.join(staged, 'sub', 'a.d.ts')) && leftovers().length === 0);
    for (const rel of ['index.d.ts', path.join('sub', 'a.d.ts')]) {
      assert.deepEqual(fs.readFileSync(path.join(staged, rel)), fs.readFileSync(path.join(world.kit, '@types', rel)));
      assert.equal(fs.statSync(path.join(staged, rel)).mode & 0o777, fs.statSync(path.join(world.kit, '@types', rel)).mode & 0o777);
    }
  });

  test('with a tsconfig the typings go to typings/ and typeRoots gets "./typings"', async () => {
    fs.writeFileSync(config(), '{}');
    fs.writeFileSync(path.join(world.root, 'tsconfig.json'), '{"compilerOptions":null}');
    world.answers.set('compiler.kits', { status: 200, body: kits() });
    assert.equal((await call(body('compiler.kits'))).status, 200);
    await until('typings/', () => fs.existsSync(path.join(world.root, 'typings', 'zolt-miniapp__kit', 'index.d.ts')) && leftovers().length === 0);
    assert.equal(fs.readFileSync(path.join(world.root, 'tsconfig.json'), 'utf8'),
      '{\n  "compilerOptions": {\n    "typeRoots": [\n      "./typings"\n    ]\n  }\n}');
    // Listed already: the file stays byte for byte.
    const before = fs.readFileSync(path.join(world.root, 'tsconfig.json'));
    fs.writeFileSync(config(), '{}');
    assert.equal((await call(body('compiler.kits'))).status, 200);
    await delay(300);
    await until('no staging left', () => leftovers().length === 0);
    assert.deepEqual(fs.readFileSync(path.join(world.root, 'tsconfig.json')), before);
    fs.rmSync(path.join(world.root, 'tsconfig.json'));
  });

  test('refusals leave the file as it was', async () => {
    const cases = [
      ['dependencies changed meanwhile', '{"dependencies":{"k":"0.9"}}', kits(), 409, 'compiler_dependencies_changed'],
      ['a configuration []', '[]', kits(), 409, 'invalid_compiler_config'],
      ['Main answers 404', '{}', null, 409, 'compiler_capability_failed'],
      ['an empty dependency name', '{}', { ...kits(), deps: { '': '1' } }, 409, 'invalid_compiler_kits'],
    ];
    for (const [name, text, answer, status, error] of cases) {
      fs.writeFileSync(config(), text);
      world.answers.set('compiler.kits', answer ? { status: 200, body: answer } : { status: 404, body: { x: 1 } });
      const reply = await call(body('compiler.kits'));
      assert.equal(reply.status, status, name);
      assert.deepEqual(reply.body, { error }, name);
      assert.equal(fs.readFileSync(config(), 'utf8'), text, name);
    }
    // deps equal to the file's: no write at all.
    fs.writeFileSync(config(), '{"dependencies":{"k":"1"}}');
    const stat = fs.statSync(config());
    world.answers.set('compiler.kits', { status: 200, body: { deps: { k: '1' }, originalDependencies: { k: '1' }, packages: [] } });
    assert.equal((await call(body('compiler.kits'))).status, 200);
    const after = fs.statSync(config());
    assert.equal(after.ino, stat.ino);
    assert.equal(after.mtimeMs, stat.mtimeMs);
  });

  test('a link inside the kit is logged and nothing is placed', async () => {
    const kit = path.join(scratch, 'world', 'kit-link');
    fs.mkdirSync(path.join(kit, '@types'), { recursive: true });
    fs.writeFileSync(path.join(kit, '@types', 'index.d.ts'), 'x');
    fs.symlinkSync('/etc/passwd', path.join(kit, '@types', 'link'));
    fs.writeFileSync(config(), '{}');
    world.answers.set('compiler.kits', { status: 200, body: { deps: {}, originalDependencies: {}, packages: [{ name: '@zolt-miniapp/linked', module: kit }] } });
    assert.equal((await call(body('compiler.kits'))).status, 200);
    await until('the log line', () => world.daemon.stderr.includes('[Compiler] Kit typings preparation failed: kit_types_copy_failed'));
    assert.equal(fs.existsSync(path.join(world.root, 'node_modules', '@types', 'zolt-miniapp__linked')), false);
    await until('no staging left', () => leftovers().length === 0);
  });
});

describe('compiler.prepareFunctional', () => {
  const functional = () => path.join(world.data, 'p1', 'functional');
  const info = (packages) => world.answers.set('compiler.functionalInfo', { status: 200, body: { packages } });
  const url = (p, port = world.httpsPort) => `https://127.0.0.1:${port}${p}`;
  const leftovers = () => fs.readdirSync(path.join(world.data, 'p1')).filter((n) => n.startsWith('.functional-'));

  test('downloads, unpacks and publishes; one app id replaces only its folder', async () => {
    world.files.set('/app1.tgz', tarGz(APP1));
    info([{ appid: 'app1', codeDownloadUrl: url('/app1.tgz') }]);
    world.seen.length = 0;
    const answer = await call(body('compiler.prepareFunctional'));
    assert.equal(answer.status, 200, answer.text);
    assert.deepEqual(answer.body, { packages: [{ appid: 'app1', codeDownloadUrl: url('/app1.tgz') }] });
    assert.equal(world.seen.at(-1).parsed.method, 'compiler.functionalInfo');
    assert.equal(fs.readFileSync(path.join(functional(), 'app1', 'a.js'), 'utf8'), 'var a = 1;');
    await until('no staging left', () => leftovers().length === 0);

    fs.mkdirSync(path.join(functional(), 'other'));
    const answerOne = await call(body('compiler.prepareFunctional', { functionalAppId: 'app1' }));
    assert.equal(answerOne.status, 200, answerOne.text);
    assert.ok(fs.existsSync(path.join(functional(), 'other')));
    assert.ok(fs.existsSync(path.join(functional(), 'app1', 'a.js')));
  });

  test('parameters', async () => {
    for (const params of [{ functionalAppId: 'a.b' }, { functionalAppId: 'a'.repeat(129) },
      { functionalAppId: 'a', vekpackAppIds: ['a'] }, { vekpackAppIds: [] }, { vekpackAppIds: Array(65).fill('a') }]) {
      const answer = await call(body('compiler.prepareFunctional', params));
      assert.equal(answer.status, 400, JSON.stringify(params));
      assert.deepEqual(answer.body, { error: 'invalid_functional_appid' });
    }
  });

  test('refusals leave functional/ as it was and nothing of the archive', async () => {
    const redirects = (n, last) => {
      for (let i = 0; i < n; ++i) {
        world.files.set(`/r${i}`, (req, res) => { res.writeHead(302, { location: i + 1 < n ? `/r${i + 1}` : last }); res.end(); });
      }
      return url('/r0');
    };
    const big = Buffer.alloc(64 * 1024 * 1024 + 1);
    world.files.set('/announced', (req, res) => { res.writeHead(200, { 'content-length': big.length }); res.end(); });
    world.files.set('/unannounced', (req, res) => {
      res.writeHead(200, { 'transfer-encoding': 'chunked' });
      const piece = Buffer.alloc(1024 * 1024);
      let sent = 0;
      const pump = () => {
        while (sent < 65) {
          sent += 1;
          if (!res.write(piece)) return res.once('drain', pump);
        }
        res.end();
      };
      res.on('error', () => {});
      pump();
    });
    const archive = (name, entries, options) => { world.files.set(name, tarGz(entries, options)); return url(name); };
    const cases = [
      ['an http URL', [{ appid: 'app1', codeDownloadUrl: `http://127.0.0.1:${world.httpsPort}/app1.tgz` }], 'invalid_functional_url'],
      ['a URL with a user name', [{ appid: 'app1', codeDownloadUrl: `https://u@127.0.0.1:${world.httpsPort}/app1.tgz` }], 'invalid_functional_url'],
      ['an entry ../x', [{ appid: 'app1', codeDownloadUrl: archive('/dotdot.tgz', [{ name: 'ok.js', data: '1' }, { name: '../x', data: 'escape' }]) }], 'functional_extract_failed'],
      ['an entry /etc/x', [{ appid: 'app1', codeDownloadUrl: archive('/abs.tgz', [{ name: '/tmp/siteward-capabilities-abs', data: 'x' }]) }], 'functional_extract_failed'],
      ['a symbolic link', [{ appid: 'app1', codeDownloadUrl: archive('/sym.tgz', [{ name: 'l', type: '2', link: '/etc/passwd' }]) }], 'functional_extract_failed'],
      ['a hard link', [{ appid: 'app1', codeDownloadUrl: archive('/hard.tgz', [{ name: 'a', data: '1' }, { name: 'b', type: '1', link: 'a' }]) }], 'functional_extract_failed'],
      ['a FIFO', [{ appid: 'app1', codeDownloadUrl: archive('/fifo.tgz', [{ name: 'p', type: '6' }]) }], 'functional_extract_failed'],
      ['a plain tar', [{ appid: 'app1', codeDownloadUrl: archive('/plain.tar', APP1, { gzip: false }) }], 'functional_extract_failed'],
      ['5 redirects', [{ appid: 'app1', codeDownloadUrl: redirects(5, '/app1.tgz') }], 'functional_download_failed'],
      ['a redirect to http', [{ appid: 'app1', codeDownloadUrl: redirects(1, `http://127.0.0.1:${world.httpsPort}/app1.tgz`) }], 'functional_download_failed'],
      ['an announced length of 64 MiB + 1', [{ appid: 'app1', codeDownloadUrl: url('/announced') }], 'functional_download_failed'],
      ['an unannounced body above 64 MiB', [{ appid: 'app1', codeDownloadUrl: url('/unannounced') }], 'functional_archive_too_large'],
      ['a certificate of another CA', [{ appid: 'app1', codeDownloadUrl: url('/app1.tgz', world.roguePort) }], 'functional_download_failed'],
      ['a certificate for another host', [{ appid: 'app1', codeDownloadUrl: url('/app1.tgz', world.otherPort) }], 'functional_download_failed'],
      ['two packages with one appid', [{ appid: 'a', codeDownloadUrl: url('/app1.tgz') }, { appid: 'a', codeDownloadUrl: url('/app1.tgz') }], 'invalid_functional_appid'],
    ];
    world.files.set('/app1.tgz', tarGz(APP1));
    const snapshot = () => JSON.stringify(fs.readdirSync(functional(), { recursive: true }).sort());
    const before = snapshot();
    for (const [name, packages, error] of cases) {
      info(packages);
      const answer = await call(body('compiler.prepareFunctional'));
      assert.equal(answer.status, 409, `${name}: ${answer.text}`);
      assert.deepEqual(answer.body, { error }, name);
      assert.equal(snapshot(), before, name);
      await until(`${name}: no staging left`, () => leftovers().length === 0);
      assert.equal(fs.existsSync('/tmp/siteward-capabilities-abs'), false, name);
      assert.equal(fs.existsSync(path.join(world.data, 'p1', 'x')), false, name);
    }
    for (const [error, code] of [['FUNCTIONAL_INFO_FILE_TOO_LARGE', 'functional_manifest_invalid'], ['FUNCTIONAL_INFO_AUTH_REQUIRED', 'functional_auth_required']]) {
      world.answers.set('compiler.functionalInfo', { status: 200, body: { error } });
      const answer = await call(body('compiler.prepareFunctional'));
      assert.deepEqual([answer.status, answer.body], [409, { error: code }]);
    }
    info([{ appid: 'a', codeDownloadUrl: url('/app1.tgz') }, { appid: 'b', codeDownloadUrl: url('/app1.tgz') }]);
    const named = await call(body('compiler.prepareFunctional', { functionalAppId: 'a' }));
    assert.deepEqual([named.status, named.body], [409, { error: 'invalid_functional_packages' }]);
  });

  test('a regular file named functional stays and is refused', async () => {
    const moved = `${functional()}.saved`;
    fs.renameSync(functional(), moved);
    fs.writeFileSync(functional(), 'a file');
    world.files.set('/app1.tgz', tarGz(APP1));
    info([{ appid: 'app1', codeDownloadUrl: url('/app1.tgz') }]);
    const answer = await call(body('compiler.prepareFunctional'));
    assert.deepEqual([answer.status, answer.body], [409, { error: 'invalid_functional_directory' }]);
    assert.equal(fs.readFileSync(functional(), 'utf8'), 'a file');
    await until('no staging left', () => leftovers().length === 0);
    fs.rmSync(functional());
    fs.renameSync(moved, functional());
  });
});
