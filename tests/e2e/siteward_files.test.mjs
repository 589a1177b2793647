// Black-box tests of the workspace daemon's file and git routes: listing,
// reading and searching workspace files, git status, stage, unstage and diff,
// and the path refusals all seven share (paths that climb out of the root, or
// links that lead out of it, also while a link is swapped in and out).
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { startDaemon as startProgram, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import {
  armRepository, armedCommandsRun, armSubmodule, copyProject, markerText, stirSubmodule, submoduleDiffRuns,
  submoduleFilterRuns,
} from './lib/git_probe.mjs';
import { ended } from './lib/wait.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
const { scratch, launched } = suiteScratch('siteward-files-');
let serial = 0;
// A fresh canonical folder, filled from `files` ({relative: text | Buffer}).
function folder(files = {}) {
  const dir = path.join(scratch, `r${++serial}`);
  fs.mkdirSync(dir, { recursive: true });
  for (const [name, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), content);
  }
  return dir;
}

const GIT_ENV = { ...process.env, GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@t', GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@t' };
function git(cwd, ...args) {
  return execFileSync('git', ['-c', 'init.defaultBranch=main', ...args], { cwd, env: GIT_ENV, encoding: 'utf8' });
}
function repo(files = {}) {
  const dir = folder(files);
  git(dir, 'init', '-q');
  return dir;
}

const token = () => crypto.randomBytes(30).toString('base64url');

// Starts siteward with one project per root (ids p1, p2, ...) and opens the
// workspaces named in `open` (all of them unless said otherwise).
async function start(roots, { open, env } = {}) {
  const projects = roots.map((root, i) => ({ projectId: `p${i + 1}`, name: `P${i + 1}`, root }));
  const config = { token: token(), projects };
  const proc = await startProgram(BIN, config, { launched, env });
  proc.token = config.token;
  for (const p of projects) {
    if (open && !open.includes(p.projectId)) continue;
    const opened = await call(proc, 'POST', '/api/v1/workspaces', { projectId: p.projectId });
    assert.equal(opened.status, 200, opened.text);
  }
  return proc;
}

async function call(proc, method, route, body, { json = true } = {}) {
  const headers = { authorization: `Bearer ${proc.token}` };
  if (body !== undefined && json) headers['content-type'] = 'application/json';
  const response = await fetch(proc.endpoint + route, {
    method, headers, body: body === undefined ? undefined : (typeof body === 'string' ? body : JSON.stringify(body)),
  });
  return { status: response.status, text: await response.text() };
}

const q = (value) => encodeURIComponent(value);

function expectAnswer(got, c) {
  assert.equal(got.status, c.status, `${c.route}: ${got.text}`);
  if (c.text !== undefined) assert.equal(got.text, c.text, c.route);
  if (c.starts !== undefined) assert.ok(got.text.startsWith(c.starts), `${c.route}: ${got.text}`);
}

describe('resolution and refusals', () => {
  let proc;
  let r1;
  let outside;
  before(async () => {
    outside = folder({ 'secret.txt': 'SECRET-OUTSIDE' });
    r1 = folder({ 'a.txt': 'a', 'dir/f': 'f' });
    fs.symlinkSync(path.join(outside, 'secret.txt'), path.join(r1, 'out'));
    fs.symlinkSync(path.join(outside, 'gone.txt'), path.join(r1, 'dangling'));
    fs.symlinkSync('../' + path.basename(outside), path.join(r1, 'outdir'));
    proc = await start([r1, folder()], { open: ['p1'] });
  });
  after(() => stopDaemon(proc));

  const forbidden = '{"error":"path_forbidden"}';
  const cases = [
    { route: '/api/v1/workspaces/zz/files', status: 404, text: '{"error":"workspace_not_found"}' },
    { route: '/api/v1/workspaces/p2/files', status: 404, text: '{"error":"workspace_not_found"}' },
    { route: '/api/v1/workspaces/p2/git/status', status: 404, text: '{"error":"workspace_not_found"}' },
    { route: `/api/v1/workspaces/p1/files/read?path=${q('../x')}`, status: 403, text: forbidden },
    { route: `/api/v1/workspaces/p1/files/read?path=${q('/etc/passwd')}`, status: 403, text: forbidden },
    { route: `/api/v1/workspaces/p1/files/read?path=${q('./dir/../a.txt')}`, status: 403, text: forbidden },
    { route: '/api/v1/workspaces/p1/files/read?path=out', status: 403, text: forbidden },
    { route: '/api/v1/workspaces/p1/files/read?path=dangling', status: 403, text: forbidden },
    { route: '/api/v1/workspaces/p1/files?path=outdir', status: 403, text: forbidden },
    { route: '/api/v1/workspaces/p1/files/search?q=s&path=outdir', status: 403, text: forbidden },
    { route: `/api/v1/workspaces/p1/git/diff?path=${q('../x')}`, status: 403, text: forbidden },
    { route: '/api/v1/workspaces/p1/files/read?path=nope', status: 400, text: '{"error":"file_not_found"}' },
    { route: '/api/v1/workspaces/p1/files?path=nope', status: 400, text: '{"error":"file_not_found"}' },
    { route: '/api/v1/workspaces/p1/files?path=dir&path=dir', status: 400, starts: 'Failed to deserialize query string' },
    { route: '/api/v1/workspaces/p1/git/diff?staged=yes', status: 400, starts: 'Failed to deserialize query string' },
    { route: '/api/v1/workspaces/p1/files/search', status: 400, starts: 'Failed to deserialize query string' },
  ];
  for (const c of cases) {
    test(`GET ${c.route}`, async () => expectAnswer(await call(proc, 'GET', c.route), c));
  }

  test('a root that became a link, then a root that is gone', async () => {
    const root = folder({ f: 'x' });
    const other = folder({ g: 'y' });
    const own = await start([root]);
    try {
      fs.renameSync(root, root + '.moved');
      fs.symlinkSync(other, root);
      expectAnswer(await call(own, 'GET', '/api/v1/workspaces/p1/files'), { status: 403, text: forbidden });
      fs.unlinkSync(root);
      expectAnswer(await call(own, 'GET', '/api/v1/workspaces/p1/files'),
        { status: 400, text: '{"error":"workspace_root_missing"}' });
    } finally {
      await stopDaemon(own);
    }
  });
});

// Swaps `target` between what `makeInside` makes and a link to `outsideTarget` until `stop.done`.
async function swapLoop(target, makeInside, outsideTarget, stop) {
  while (!stop.done) {
    fs.rmSync(target, { recursive: true, force: true });
    makeInside();
    await new Promise((resolve) => setImmediate(resolve));
    fs.rmSync(target, { recursive: true, force: true });
    fs.symlinkSync(outsideTarget, target);
    await new Promise((resolve) => setImmediate(resolve));
  }
}

describe('a link swapped in and out while requests run', () => {
  let proc;
  let root;
  let outside;
  before(async () => {
    outside = folder({ 'secret.txt': 'SECRET-OUTSIDE', 'SECRET-NAME': 'x' });
    root = repo({ keep: 'k' });
    proc = await start([root]);
  });
  after(() => stopDaemon(proc));

  test('files/read never returns the outside file', async () => {
    const stop = { done: false };
    const x = path.join(root, 'x');
    // Written aside and renamed into place, so that no reader sees it half written.
    const writeInside = () => { fs.writeFileSync(`${x}.tmp`, 'inside'); fs.renameSync(`${x}.tmp`, x); };
    const swapping = swapLoop(x, writeInside, path.join(outside, 'secret.txt'), stop);
    const seen = new Set();
    for (let i = 0; i < 2000; i += 50) {
      const answers = await Promise.all(Array.from({ length: 50 }, () => call(proc, 'GET', '/api/v1/workspaces/p1/files/read?path=x')));
      for (const a of answers) {
        assert.ok(!a.text.includes('SECRET-OUTSIDE'), a.text);
        const ok = (a.status === 200 && JSON.parse(a.text).text === 'inside') ||
          (a.status === 403 && a.text === '{"error":"path_forbidden"}') ||
          (a.status === 400 && a.text === '{"error":"file_not_found"}');
        assert.ok(ok, `${a.status} ${a.text}`);
        seen.add(a.status);
      }
    }
    stop.done = true;
    await swapping;
    assert.ok(seen.size >= 1);
  });

  test('files never lists the outside folder', async () => {
    const stop = { done: false };
    const d = path.join(root, 'd');
    const swapping = swapLoop(d, () => { fs.mkdirSync(d); fs.writeFileSync(path.join(d, 'inner'), 'i'); }, outside, stop);
    for (let i = 0; i < 1000; i += 50) {
      const answers = await Promise.all(Array.from({ length: 50 }, () => call(proc, 'GET', '/api/v1/workspaces/p1/files?path=d')));
      for (const a of answers) {
        assert.ok(!a.text.includes('SECRET'), a.text);
        assert.ok([200, 400, 403].includes(a.status), a.text);
      }
    }
    stop.done = true;
    await swapping;
  });

  test('stage answers 200 or 403 and never stores the outside content', async () => {
    const stop = { done: false };
    const x = path.join(root, 'x');
    const swapping = swapLoop(x, () => fs.writeFileSync(x, 'inside'), path.join(outside, 'secret.txt'), stop);
    for (let i = 0; i < 500; i += 10) {
      const answers = await Promise.all(Array.from({ length: 10 }, () => call(proc, 'POST', '/api/v1/workspaces/p1/git/stage', { paths: ['x'] })));
      for (const a of answers) {
        // git's own index lock may turn a concurrent add away; never a success with outside content.
        assert.ok([200, 403].includes(a.status) || a.text === '{"error":"git_index_failed"}', `${a.status} ${a.text}`);
      }
    }
    stop.done = true;
    await swapping;
    const blobs = git(root, 'ls-files', '-s').trim().split('\n').filter(Boolean).map((line) => line.split(/\s+/)[1]);
    for (const blob of blobs) assert.ok(!git(root, 'cat-file', '-p', blob).includes('SECRET-OUTSIDE'));
  });
});

describe('listing', () => {
  let proc;
  const roots = {};
  before(async () => {
    roots.main = folder({ 'src/B': 'b', 'src/a': 'a', 'src/ab': 'ab', 'src/.git/x': '', 'src/node_modules/y': '' });
    fs.symlinkSync('src', path.join(roots.main, 'lnk'));
    roots.skipped = folder({ '.git/x': '', 'node_modules/y': '' });
    roots.full = folder({ 'node_modules/x': '' });
    for (let i = 0; i < 10240; i++) fs.writeFileSync(path.join(roots.full, `f${i}`), '');
    roots.odd = folder();
    fs.writeFileSync(Buffer.concat([Buffer.from(roots.odd + '/f'), Buffer.from([0xff])]), 'z');
    proc = await start([roots.main, roots.skipped, roots.full, roots.odd]);
  });
  after(() => stopDaemon(proc));

  const srcList = '{"entries":[{"kind":"file","name":"B","path":"src/B","pathNotUtf8":false,"size":1},{"kind":"file","name":"a","path":"src/a","pathNotUtf8":false,"size":1},{"kind":"file","name":"ab","path":"src/ab","pathNotUtf8":false,"size":2}]}';
  const cases = [
    { route: '/api/v1/workspaces/p1/files?path=src/', status: 200, text: srcList },
    { route: '/api/v1/workspaces/p1/files?path=src', status: 200, text: srcList },
    { route: '/api/v1/workspaces/p1/files?path=src/a', status: 400, text: '{"error":"not_a_directory"}' },
    { route: '/api/v1/workspaces/p2/files', status: 200, text: '{"entries":[]}' },
    { route: '/api/v1/workspaces/p4/files', status: 200, text: '{"entries":[{"kind":"file","name":"f\uFFFD","path":"f\uFFFD","pathNotUtf8":true,"size":1}]}' },
  ];
  for (const c of cases) test(`GET ${c.route}`, async () => expectAnswer(await call(proc, 'GET', c.route), c));

  test('the root and "." as sent; a link keeps its own kind and size', async () => {
    const root = JSON.parse((await call(proc, 'GET', '/api/v1/workspaces/p1/files')).text);
    assert.deepEqual(root.entries.map((e) => e.path), ['lnk', 'src']);
    assert.deepEqual(root.entries[0], { kind: 'symlink', name: 'lnk', path: 'lnk', pathNotUtf8: false, size: 3 });
    assert.equal(root.entries[1].kind, 'directory');
    const dot = JSON.parse((await call(proc, 'GET', '/api/v1/workspaces/p1/files?path=.')).text);
    assert.deepEqual(dot.entries.map((e) => e.path), ['./lnk', './src']);
  });

  test('10,240 entries list; one more is too many', async () => {
    const full = await call(proc, 'GET', '/api/v1/workspaces/p3/files');
    assert.equal(full.status, 200);
    assert.equal(JSON.parse(full.text).entries.length, 10240);
    fs.writeFileSync(path.join(roots.full, 'one-more'), '');
    expectAnswer(await call(proc, 'GET', '/api/v1/workspaces/p3/files'), { status: 400, text: '{"error":"directory_too_large"}' });
  });
});

describe('reading', () => {
  let proc;
  let root;
  before(async () => {
    root = folder({
      e: '', exact: Buffer.alloc(1048576, 'a'), big: Buffer.alloc(1048577, 'a'), zero: 'a\u0000b',
      ff: Buffer.from([0xff]), 'dir/x': '', 'text.txt': 'héllo\n',
    });
    proc = await start([root]);
  });
  after(() => stopDaemon(proc));

  const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
  const empty = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';
  const cases = [
    { path: 'e', status: 200, text: `{"path":"e","revision":"${empty}","text":""}` },
    { path: './e', status: 200, text: `{"path":"./e","revision":"${empty}","text":""}` },
    { path: 'text.txt', status: 200, text: JSON.stringify({ path: 'text.txt', revision: sha(Buffer.from('héllo\n')), text: 'héllo\n' }) },
    { path: 'big', status: 400, text: '{"error":"file_too_large"}' },
    { path: 'dir', status: 400, text: '{"error":"file_too_large"}' },
    { path: '', status: 400, text: '{"error":"file_too_large"}' },
    { path: 'zero', status: 400, text: '{"error":"binary_file"}' },
    { path: 'ff', status: 400, text: '{"error":"binary_file"}' },
  ];
  for (const c of cases) {
    test(`read ${JSON.stringify(c.path)}`, async () =>
      expectAnswer(await call(proc, 'GET', `/api/v1/workspaces/p1/files/read?path=${q(c.path)}`), c));
  }
  test('exactly 1 MiB reads whole', async () => {
    const got = await call(proc, 'GET', '/api/v1/workspaces/p1/files/read?path=exact');
    assert.equal(got.status, 200);
    const body = JSON.parse(got.text);
    assert.equal(body.text.length, 1048576);
    assert.equal(body.revision, sha(Buffer.alloc(1048576, 'a')));
  });
});

describe('search', () => {
  let proc;
  const roots = {};
  before(async () => {
    roots.main = folder({
      'readme.md': '', 'docs/ReadMe.txt': '', 'readme/x': '', 'node_modules/readme.js': '', '.git/readme': '',
      'deep/node_modules/README': '', 'İx': '',
    });
    fs.symlinkSync('docs', path.join(roots.main, 'l'));
    roots.many = folder();
    for (let i = 0; i < 201; i++) fs.writeFileSync(path.join(roots.many, `m${String(i).padStart(3, '0')}`), '');
    roots.exact = folder();
    for (let i = 0; i < 200; i++) fs.writeFileSync(path.join(roots.exact, `m${i}`), '');
    roots.wide = folder();
    for (let d = 0; d < 11; d++) {
      fs.mkdirSync(path.join(roots.wide, `d${d}`));
      for (let i = 0; i < 1000; i++) fs.writeFileSync(path.join(roots.wide, `d${d}`, `f${i}`), '');
    }
    fs.writeFileSync(path.join(roots.wide, 'zz-needle'), '');
    proc = await start([roots.main, roots.many, roots.exact, roots.wide]);
  });
  after(() => stopDaemon(proc));

  const cases = [
    { route: '/api/v1/workspaces/p1/files/search?q=READ', status: 200,
      text: '{"entries":[{"kind":"file","name":"ReadMe.txt","path":"docs/ReadMe.txt","pathNotUtf8":false},{"kind":"file","name":"readme.md","path":"readme.md","pathNotUtf8":false}],"truncated":false}' },
    { route: '/api/v1/workspaces/p1/files/search?q=', status: 400, text: '{"error":"invalid_search"}' },
    { route: `/api/v1/workspaces/p1/files/search?q=${'a'.repeat(257)}`, status: 400, text: '{"error":"invalid_search"}' },
    { route: `/api/v1/workspaces/p1/files/search?q=${'a'.repeat(256)}`, status: 200, text: '{"entries":[],"truncated":false}' },
    { route: '/api/v1/workspaces/zz/files/search?q=', status: 400, text: '{"error":"invalid_search"}' },
    { route: '/api/v1/workspaces/p1/files/search?q=%C4%B0', status: 200,
      text: '{"entries":[{"kind":"file","name":"İx","path":"İx","pathNotUtf8":false}],"truncated":false}' },
    { route: `/api/v1/workspaces/p1/files/search?q=a&path=${q('../x')}`, status: 403, text: '{"error":"path_forbidden"}' },
    { route: '/api/v1/workspaces/p1/files/search?q=x&path=readme.md', status: 400, text: '{"error":"not_a_directory"}' },
  ];
  for (const c of cases) test(`GET ${c.route.slice(0, 80)}`, async () => expectAnswer(await call(proc, 'GET', c.route), c));

  test('the result limit: 201 matches truncate, exactly 200 do not', async () => {
    const many = JSON.parse((await call(proc, 'GET', '/api/v1/workspaces/p2/files/search?q=m')).text);
    assert.equal(many.entries.length, 200);
    assert.equal(many.truncated, true);
    const exact = JSON.parse((await call(proc, 'GET', '/api/v1/workspaces/p3/files/search?q=m')).text);
    assert.equal(exact.entries.length, 200);
    assert.equal(exact.truncated, false);
  });

  test('the visit limit truncates; results sorted by path', async () => {
    const got = JSON.parse((await call(proc, 'GET', '/api/v1/workspaces/p4/files/search?q=f99')).text);
    assert.equal(got.truncated, true);
    const paths = got.entries.map((e) => e.path);
    assert.ok(paths.length > 0);
    assert.deepEqual(paths, [...paths].sort((a, b) => (Buffer.compare(Buffer.from(a), Buffer.from(b)))));
  });
});

// A folder holding a program named git that runs `script` (sh), for PATH.
function fakeGitDir(script) {
  const dir = folder();
  fs.writeFileSync(path.join(dir, 'git'), `#!/bin/sh\n${script}\n`, { mode: 0o755 });
  return dir;
}

describe('git status', () => {
  let proc;
  const roots = {};
  before(async () => {
    roots.plain = folder();
    roots.untracked = repo({ f: 'x' });
    roots.renamed = repo({ 'old.txt': 'o\n' });
    git(roots.renamed, 'add', '.');
    git(roots.renamed, 'commit', '-qm', 'one');
    git(roots.renamed, 'mv', 'old.txt', 'new.txt');
    const top = repo({ 'top.txt': 't\n', 'sub/in.txt': 'i\n', 'other.txt': 'o\n', 'subway/x': 'x\n' });
    git(top, 'add', '.');
    git(top, 'commit', '-qm', 'one');
    fs.writeFileSync(path.join(top, 'sub/in.txt'), 'changed\n');
    fs.writeFileSync(path.join(top, 'other.txt'), 'changed\n');
    fs.writeFileSync(path.join(top, 'subway/x'), 'changed\n');
    git(top, 'mv', 'top.txt', 'sub/t.txt');
    roots.sub = path.join(top, 'sub');
    roots.monitor = repo({ f: 'x' });
    const marker = path.join(roots.monitor, '..', `monitor-marker-${serial}`);
    roots.marker = marker;
    fs.writeFileSync(path.join(roots.monitor, '..', `monitor-${serial}.sh`), `#!/bin/sh\ntouch ${marker}\n`, { mode: 0o755 });
    git(roots.monitor, 'config', 'core.fsmonitor', path.join(roots.monitor, '..', `monitor-${serial}.sh`));
    proc = await start([roots.plain, roots.untracked, roots.renamed, roots.sub, roots.monitor]);
  });
  after(() => stopDaemon(proc));

  const cases = [
    { id: 'p1', text: '{"entries":[],"isRepository":false}' },
    { id: 'p2', text: '{"entries":[{"indexStatus":"?","originalPath":null,"path":"f","worktreeStatus":"?"}],"isRepository":true}' },
    { id: 'p3', text: '{"entries":[{"indexStatus":"R","originalPath":"old.txt","path":"new.txt","worktreeStatus":" "}],"isRepository":true}' },
  ];
  for (const c of cases) {
    test(`status of ${c.id}`, async () =>
      expectAnswer(await call(proc, 'GET', `/api/v1/workspaces/${c.id}/git/status`), { status: 200, text: c.text }));
  }

  test('a workspace in a subfolder sees only its own files, relative to itself', async () => {
    const got = JSON.parse((await call(proc, 'GET', '/api/v1/workspaces/p4/git/status')).text);
    const byPath = Object.fromEntries(got.entries.map((e) => [e.path, e]));
    assert.deepEqual(Object.keys(byPath).sort(), ['in.txt', 't.txt']);
    // git names the source only when it lies inside the pathspec; either way none is shown.
    assert.equal(byPath['t.txt'].originalPath, null);
    assert.equal(byPath['in.txt'].worktreeStatus, 'M');
  });

  test('the repository\'s file-system monitor does not run', async () => {
    const got = await call(proc, 'GET', '/api/v1/workspaces/p5/git/status');
    assert.equal(got.status, 200, got.text);
    assert.equal(fs.existsSync(roots.marker), false);
  });

  test('output over 1 MiB is refused', async () => {
    const root = repo();
    const long = 'n'.repeat(100);
    for (let i = 0; i < 12000; i++) fs.writeFileSync(path.join(root, `${long}${i}`), '');
    const own = await start([root]);
    try {
      expectAnswer(await call(own, 'GET', '/api/v1/workspaces/p1/git/status'), { status: 400, text: '{"error":"git_output_too_large"}' });
    } finally {
      await stopDaemon(own);
    }
  });

  test('without git on the search path every git route answers git_unavailable', async () => {
    const root = repo({ f: 'x' });
    const own = await start([root], { env: { PATH: folder() } });
    try {
      const unavailable = { status: 400, text: '{"error":"git_unavailable"}' };
      expectAnswer(await call(own, 'GET', '/api/v1/workspaces/p1/git/status'), unavailable);
      expectAnswer(await call(own, 'GET', '/api/v1/workspaces/p1/git/diff'), unavailable);
      expectAnswer(await call(own, 'POST', '/api/v1/workspaces/p1/git/stage', { paths: ['f'] }), unavailable);
    } finally {
      await stopDaemon(own);
    }
  });

  test('a git that hangs is stopped: status after 15 s, diff after 3 s', async () => {
    const pids = folder();
    const bin = fakeGitDir(`echo $$ >> ${pids}/pids\nsleep 60`);
    const own = await start([repo()], { env: { PATH: `${bin}:/usr/bin:/bin` } });
    try {
      let began = Date.now();
      expectAnswer(await call(own, 'GET', '/api/v1/workspaces/p1/git/diff'), { status: 400, text: '{"error":"git_timeout"}' });
      const diffTook = Date.now() - began;
      // Only the lower bound is checked: a loaded machine may answer late, never early.
      assert.ok(diffTook >= 2900, `diff took ${diffTook} ms`);
      began = Date.now();
      expectAnswer(await call(own, 'GET', '/api/v1/workspaces/p1/git/status'), { status: 400, text: '{"error":"git_timeout"}' });
      const statusTook = Date.now() - began;
      assert.ok(statusTook >= 14000, `status took ${statusTook} ms`);
      // Killed when the limit passed; ending takes a busy machine a moment more.
      await ended(fs.readFileSync(path.join(pids, 'pids'), 'utf8').trim().split('\n').map(Number));
    } finally {
      await stopDaemon(own);
    }
  });
});

describe('git programs a repository names', () => {
  let proc;
  let root;
  let armed;
  before(async () => {
    root = folder();
    armed = armRepository(root, folder());
    proc = await start([root]);
  });
  after(() => stopDaemon(proc));

  test('the status and diff routes start no filter driver and no signature program', async () => {
    // Plain git reading this repository runs both scripts.
    assert.match(armedCommandsRun(root, armed.marker), /filter[\s\S]*gpg/);
    const status = await call(proc, 'GET', '/api/v1/workspaces/p1/git/status');
    assert.equal(status.status, 200, status.text);
    assert.ok(JSON.parse(status.text).entries.some((e) => e.path === 'a.txt' && e.worktreeStatus === 'M'), status.text);
    for (const query of ['', `?path=${q('a.txt')}`, '?staged=true', `?path=${q('a.txt')}&staged=true`]) {
      const diff = await call(proc, 'GET', `/api/v1/workspaces/p1/git/diff${query}`);
      assert.equal(diff.status, 200, `${query}: ${diff.text}`);
      if (!query.includes('staged')) assert.match(JSON.parse(diff.text).diff, /^\+two$/m, query);
    }
    assert.equal(fs.existsSync(armed.marker), false, fs.existsSync(armed.marker) ? fs.readFileSync(armed.marker, 'utf8') : '');
  });
});

describe('programs a submodule names', () => {
  let proc;
  let root;
  let copy;
  let marker;
  before(async () => {
    root = folder();
    ({ marker } = armSubmodule(root, folder()));
    // An unpacked copy: nothing in it has been looked at, every inode is new.
    copy = path.join(scratch, `r${++serial}`);
    copyProject(root, copy);
    proc = await start([root, copy]);
  });
  after(() => stopDaemon(proc));

  const requests = [
    ['GET', 'git/status'],
    ['GET', 'git/diff'],
    ['GET', `git/diff?path=${q('sub')}`],
    ['GET', `git/diff?path=${q('sub')}&staged=true`],
    ['GET', 'git/diff?staged=true'],
    ['POST', 'git/stage', { paths: ['a.md'] }, 200],
    ['POST', 'git/stage', { paths: ['sub'] }, 400],
    ['POST', 'git/unstage', { paths: ['a.md'] }, 200],
  ];
  async function expectNoFilterRun(id, stir) {
    for (const [method, route, body, status = 200] of requests) {
      stir();
      const res = await call(proc, method, `/api/v1/workspaces/${id}/${route}`, body);
      assert.equal(res.status, status, `${id} ${route}: ${res.text}`);
      if (route === 'git/status') assert.equal(JSON.parse(res.text).isRepository, true);
      assert.equal(markerText(marker), '', `${id} ${method} ${route}`);
    }
  }

  test('in an untouched copy, status, diff and stage never look inside the submodule', async () => {
    // Plain git runs the submodule's filter on a status of the copy as it
    // was unpacked (taking no lock, it leaves the copy as it found it).
    assert.ok(submoduleFilterRuns(copy, marker) > 0);
    await expectNoFilterRun('p2', () => {});
  });

  test('with the submodule\'s file touched before each request, none looks inside it', async () => {
    stirSubmodule(root);
    assert.ok(submoduleFilterRuns(root, marker) > 0);
    assert.ok(submoduleDiffRuns(root, marker) > 0);
    await expectNoFilterRun('p1', () => stirSubmodule(root));
    // A new commit of the submodule is still reported, by its commits alone:
    // no diff inside it runs its external diff on the file it changed.
    fs.appendFileSync(path.join(root, 'sub', 's.txt'), 'next\n');
    git(path.join(root, 'sub'), '-c', 'filter.probe.clean=cat', 'commit', '-q', '-a', '-m', 'next');
    const status = JSON.parse((await call(proc, 'GET', '/api/v1/workspaces/p1/git/status')).text);
    assert.deepEqual(status.entries.map((e) => [e.path, e.worktreeStatus]), [['sub', 'M']]);
    const diff = JSON.parse((await call(proc, 'GET', `/api/v1/workspaces/p1/git/diff?path=${q('sub')}`)).text);
    assert.equal(markerText(marker), '');
    assert.match(diff.diff, /^\+Subproject commit [0-9a-f]{40}$/m);
  });
});

// Package managers that keep each version in a folder of its own put a link
// to the current one on PATH; an upgrade moves the link and removes the old
// folder while the daemon runs.
test('git reached through a link on PATH still answers after an upgrade moves the link', async () => {
  const real = execFileSync('sh', ['-c', 'command -v git'], { encoding: 'utf8' }).trim();
  const store = folder();
  const bin = folder();
  const version = (name) => {
    const program = path.join(store, name, 'git');
    fs.mkdirSync(path.dirname(program));
    fs.writeFileSync(program, `#!/bin/sh\nexec ${real} "$@"\n`, { mode: 0o755 });
    return program;
  };
  fs.symlinkSync(version('1.0'), path.join(bin, 'git'));
  const own = await start([repo({ f: 'x' })], { env: { PATH: bin } });
  try {
    const status = () => call(own, 'GET', '/api/v1/workspaces/p1/git/status');
    const first = await status();
    assert.equal(first.status, 200, first.text);
    fs.rmSync(path.join(bin, 'git'));
    fs.symlinkSync(version('2.0'), path.join(bin, 'git'));
    fs.rmSync(path.join(store, '1.0'), { recursive: true });
    const next = await status();
    assert.equal(next.status, 200, next.text);
    assert.equal(JSON.parse(next.text).isRepository, true);
  } finally {
    await stopDaemon(own);
  }
});

describe('a git program the project holds', () => {
  test('with an empty entry in PATH, status and diff still run the git of the search path', async () => {
    const root = repo({ 'a.txt': 'a\n' });
    const marker = path.join(folder(), 'ran');
    fs.writeFileSync(path.join(root, 'git'), `#!/bin/sh\necho "$*" >> '${marker}'\n`, { mode: 0o755 });
    // What PATH=$EXTRA:$PATH gives with EXTRA unset.
    const own = await start([root], { env: { PATH: `:${process.env.PATH}` } });
    try {
      const status = await call(own, 'GET', '/api/v1/workspaces/p1/git/status');
      assert.equal(markerText(marker), '', 'status');
      assert.equal(status.status, 200, status.text);
      assert.deepEqual(JSON.parse(status.text).entries.map((e) => e.path).sort(), ['a.txt', 'git']);
      for (const query of ['', `?path=${q('a.txt')}`, '?staged=true']) {
        const diff = await call(own, 'GET', `/api/v1/workspaces/p1/git/diff${query}`);
        assert.equal(markerText(marker), '', `diff${query}`);
        assert.equal(diff.status, 200, `${query}: ${diff.text}`);
      }
      const staged = await call(own, 'POST', '/api/v1/workspaces/p1/git/stage', { paths: ['a.txt'] });
      assert.equal(markerText(marker), '', 'stage');
      assert.equal(staged.status, 200, staged.text);
      assert.equal(git(root, 'diff', '--cached', '--name-only'), 'a.txt\n');
    } finally {
      await stopDaemon(own);
    }
  });
});

describe('names that are not UTF-8', () => {
  let proc;
  let root;
  // Two names that read the same as text: one holds a real U+FFFD, the
  // other the byte 0xE9 (Latin-1 "é"); a third 0xE9 name has no twin.
  const latin = (dir, before, after) => Buffer.concat([Buffer.from(`${dir}/${before}`), Buffer.from([0xe9]), Buffer.from(after)]);
  const content = { real: 'REAL U+FFFD FILE\n', latin: 'LATIN-1\n' };
  before(async () => {
    root = repo({ 'twin/dup\uFFFD.txt': content.real, 'odd/keep.txt': 'k' });
    fs.writeFileSync(latin(root, 'twin/dup', '.txt'), content.latin);
    fs.writeFileSync(latin(root, 'odd/caf', '.txt'), 'alone');
    proc = await start([root]);
  });
  after(() => stopDaemon(proc));

  const bySize = (size) => Object.values(content).find((text) => Buffer.byteLength(text) === size);

  test('each listed or found entry opens its own file or is marked, never the twin', async () => {
    const listed = JSON.parse((await call(proc, 'GET', '/api/v1/workspaces/p1/files?path=twin')).text).entries;
    const found = JSON.parse((await call(proc, 'GET', '/api/v1/workspaces/p1/files/search?q=dup')).text).entries;
    for (const [what, entries] of [['list', listed], ['search', found]]) {
      assert.equal(entries.length, 2, what);
      assert.deepEqual(entries.map((e) => e.path), ['twin/dup\uFFFD.txt', 'twin/dup\uFFFD.txt'], what);
      assert.deepEqual(entries.map((e) => e.pathNotUtf8).sort(), [false, true], what);
    }
    for (const entry of listed) {
      // A marked entry's path is its lossy text: a window does not open it.
      if (entry.pathNotUtf8) continue;
      const read = await call(proc, 'GET', `/api/v1/workspaces/p1/files/read?path=${q(entry.path)}`);
      assert.equal(read.status, 200, read.text);
      assert.equal(JSON.parse(read.text).text, bySize(entry.size));
    }
    const alone = JSON.parse((await call(proc, 'GET', '/api/v1/workspaces/p1/files?path=odd')).text).entries;
    assert.deepEqual(alone.map((e) => [e.name, e.pathNotUtf8]), [['caf\uFFFD.txt', true], ['keep.txt', false]]);
  });

  test('a lossy path that names no file is not found by any file route; a stage takes the exact name only', async () => {
    const lossy = 'odd/caf\uFFFD.txt';
    const notFound = { status: 400, text: '{"error":"file_not_found"}' };
    expectAnswer(await call(proc, 'GET', `/api/v1/workspaces/p1/files/read?path=${q(lossy)}`), { route: 'read', ...notFound });
    expectAnswer(await call(proc, 'GET', `/api/v1/workspaces/p1/git/diff?path=${q(lossy)}`), { route: 'diff', ...notFound });
    for (const route of ['stage', 'unstage']) {
      expectAnswer(await call(proc, 'POST', `/api/v1/workspaces/p1/git/${route}`, { paths: [lossy] }), { route, ...notFound });
    }
    // The whole diff shows each untracked twin with its own content, once.
    const diff = JSON.parse((await call(proc, 'GET', '/api/v1/workspaces/p1/git/diff')).text).diff;
    assert.equal(diff.split('\n').filter((line) => line === '+REAL U+FFFD FILE').length, 1, diff);
    assert.equal(diff.split('\n').filter((line) => line === '+LATIN-1').length, 1, diff);
    // Staging the twins' one text stages the file that holds U+FFFD alone.
    const staged = await call(proc, 'POST', '/api/v1/workspaces/p1/git/stage', { paths: ['twin/dup\uFFFD.txt'] });
    assert.equal(staged.status, 200, staged.text);
    const index = execFileSync('git', ['ls-files', '-z', '--cached'], { cwd: root });
    assert.deepEqual(index.toString('latin1').split('\0').filter(Boolean),
      [Buffer.from('twin/dup\uFFFD.txt').toString('latin1')]);
  });
});

describe('git processes per request', () => {
  let proc;
  let root;
  let log;
  before(async () => {
    root = folder();
    armRepository(root, folder());
    // A git in front of the real one that notes each run's arguments.
    const bin = folder();
    log = path.join(bin, 'runs.log');
    const real = execFileSync('sh', ['-c', 'command -v git'], { encoding: 'utf8' }).trim();
    fs.writeFileSync(path.join(bin, 'git'), `#!/bin/sh\necho "$*" >> '${log}'\nexec '${real}' "$@"\n`, { mode: 0o755 });
    proc = await start([root], { env: { PATH: `${bin}:${process.env.PATH}` } });
  });
  after(() => stopDaemon(proc));

  test('each git route lists the filter drivers at most once', async () => {
    // Status and diff read file content: one listing each, shared by every
    // run of the request; the stage and unstage runs list none.
    const cases = [
      ['GET', '/api/v1/workspaces/p1/git/status', undefined, 1],
      ['GET', `/api/v1/workspaces/p1/git/diff?path=${q('a.txt')}`, undefined, 1],
      ['GET', '/api/v1/workspaces/p1/git/diff?staged=true', undefined, 1],
      ['POST', '/api/v1/workspaces/p1/git/stage', { paths: ['a.txt'] }, 0],
      ['POST', '/api/v1/workspaces/p1/git/unstage', { paths: ['a.txt'] }, 0],
    ];
    for (const [method, route, body, listings] of cases) {
      fs.rmSync(log, { force: true });
      const res = await call(proc, method, route, body);
      assert.equal(res.status, 200, `${route}: ${res.text}`);
      const runs = fs.readFileSync(log, 'utf8').trim().split('\n');
      assert.ok(runs.length > listings, `${route}: ${runs.join(' | ')}`);
      assert.equal(runs.filter((run) => / config -z --name-only --get-regexp /.test(run)).length, listings,
        `${route}: ${runs.join(' | ')}`);
    }
  });
});

describe('stage and unstage', () => {
  let proc;
  const roots = {};
  before(async () => {
    const hundred = Object.fromEntries(Array.from({ length: 100 }, (_, i) => [`h${i}.txt`, `${i}`]));
    roots.main = repo({ ...hundred, 'ok.txt': 'ok', '.gitignore': 'x\n', 'src/f': 'f', 'a.txt': 'a', 'b.txt': 'b', 'sub/.git/config': '', 'gone.txt': 'g' });
    fs.symlinkSync('src', path.join(roots.main, 'lnk'));
    git(roots.main, 'add', 'gone.txt');
    git(roots.main, 'commit', '-qm', 'one');
    fs.unlinkSync(path.join(roots.main, 'gone.txt'));
    roots.fresh = repo({ f: 'x' });
    roots.committed = repo({ c: 'one\n' });
    git(roots.committed, 'add', 'c');
    git(roots.committed, 'commit', '-qm', 'one');
    roots.hooked = repo({ f: 'x' });
    roots.hookMarker = path.join(roots.hooked, '..', `hook-marker-${serial}`);
    fs.writeFileSync(path.join(roots.hooked, '.git/hooks/post-index-change'), `#!/bin/sh\ntouch ${roots.hookMarker}\n`, { mode: 0o755 });
    proc = await start([roots.main, roots.fresh, roots.committed, roots.hooked]);
  });
  after(() => stopDaemon(proc));

  const stage = (id, body, options) => call(proc, 'POST', `/api/v1/workspaces/${id}/git/stage`, body, options);
  const forbidden = { status: 403, text: '{"error":"path_forbidden"}' };
  const invalid = { status: 400, text: '{"error":"invalid_paths"}' };
  const cases = [
    { id: 'p1', body: { paths: [] }, ...invalid },
    { id: 'zz', body: { paths: [] }, ...invalid },
    { id: 'p1', body: { paths: Array.from({ length: 101 }, (_, i) => `h${i}.txt`) }, ...invalid },
    { id: 'p1', body: { paths: [''] }, ...forbidden },
    { id: 'p1', body: { paths: ['sub/.git/config'] }, ...forbidden },
    { id: 'p1', body: { paths: ['../x'] }, ...forbidden },
    { id: 'p1', body: { paths: ['lnk/f'] }, ...forbidden },
    { id: 'p1', body: { paths: ['ok.txt', '../x'] }, ...forbidden },
    { id: 'p1', body: { paths: ['src'] }, status: 400, text: '{"error":"file_required"}' },
    { id: 'p1', body: { paths: ['*.txt'] }, status: 400, text: '{"error":"git_index_failed"}' },
    { id: 'p1', body: { paths: 'a' }, status: 422, starts: 'Failed to deserialize the JSON body into the target type' },
    { id: 'p1', body: '{"paths":["a"]', status: 400, starts: 'Failed to parse the request body as JSON' },
    { id: 'p1', body: { paths: ['.gitignore'], other: 1 }, status: 200, text: '{"updated":true}' },
  ];
  for (const c of cases) {
    test(`stage ${c.id} ${JSON.stringify(c.body).slice(0, 60)}`, async () => expectAnswer(await stage(c.id, c.body), c));
  }

  test('refusals stage nothing; a literal pathspec matches no wildcard', () => {
    const staged = git(roots.main, 'diff', '--cached', '--name-only');
    for (const name of ['ok.txt', 'a.txt', 'b.txt']) assert.ok(!staged.split('\n').includes(name), staged);
  });

  test('no content type', async () => {
    expectAnswer(await stage('p1', JSON.stringify({ paths: ['a.txt'] }), { json: false }), { status: 415, starts: 'Expected request with' });
  });

  test('100 files, and a deleted tracked file', async () => {
    expectAnswer(await stage('p1', { paths: Array.from({ length: 100 }, (_, i) => `h${i}.txt`) }), { status: 200, text: '{"updated":true}' });
    expectAnswer(await stage('p1', { paths: ['gone.txt'] }), { status: 200, text: '{"updated":true}' });
    assert.match(git(roots.main, 'diff', '--cached', '--name-status', '-z'), /D\u0000gone\.txt/);
  });

  test('unstage without a commit drops the entry; with one it restores HEAD', async () => {
    expectAnswer(await stage('p2', { paths: ['f'] }), { status: 200, text: '{"updated":true}' });
    assert.equal(git(roots.fresh, 'ls-files', '--cached').trim(), 'f');
    expectAnswer(await call(proc, 'POST', '/api/v1/workspaces/p2/git/unstage', { paths: ['f'] }), { status: 200, text: '{"updated":true}' });
    assert.equal(git(roots.fresh, 'ls-files', '--cached').trim(), '');

    const headBlob = git(roots.committed, 'rev-parse', 'HEAD:c').trim();
    fs.writeFileSync(path.join(roots.committed, 'c'), 'two\n');
    expectAnswer(await stage('p3', { paths: ['c'] }), { status: 200, text: '{"updated":true}' });
    assert.notEqual(git(roots.committed, 'ls-files', '-s', 'c').split(/\s+/)[1], headBlob);
    expectAnswer(await call(proc, 'POST', '/api/v1/workspaces/p3/git/unstage', { paths: ['c'] }), { status: 200, text: '{"updated":true}' });
    assert.equal(git(roots.committed, 'ls-files', '-s', 'c').split(/\s+/)[1], headBlob);
  });

  test('the repository\'s hooks do not run', async () => {
    expectAnswer(await stage('p4', { paths: ['f'] }), { status: 200, text: '{"updated":true}' });
    assert.equal(fs.existsSync(roots.hookMarker), false);
  });
});

describe('git diff', () => {
  let proc;
  const roots = {};
  before(async () => {
    roots.plain = folder();
    roots.clean = repo({ c: 'c\n' });
    git(roots.clean, 'add', '.');
    git(roots.clean, 'commit', '-qm', 'one');
    roots.untracked = repo({ u: 'a\nb', v: 'a\nb\n', e: '', 'a b': 'x\n', 'é': 'y\n', 'cr': 'a\r\nb\r\n' });
    roots.odd = repo({ z: 'a\u0000b', big: Buffer.alloc(2 * 1048576, 'a') });
    roots.many = repo();
    for (let i = 0; i < 201; i++) fs.writeFileSync(path.join(roots.many, `m${i}`), '');
    roots.binary = repo({ bin: Buffer.from([0, 1, 2]) });
    git(roots.binary, 'add', '.');
    git(roots.binary, 'commit', '-qm', 'one');
    fs.writeFileSync(path.join(roots.binary, 'bin'), Buffer.from([0, 1, 3]));
    roots.renamed = repo({ 'old.txt': 'line 1\nline 2\nline 3\nline 4\nline 5\n', 'gone.txt': 'g\n' });
    git(roots.renamed, 'add', '.');
    git(roots.renamed, 'commit', '-qm', 'one');
    git(roots.renamed, 'mv', 'old.txt', 'new.txt');
    fs.appendFileSync(path.join(roots.renamed, 'new.txt'), 'line 6\n');
    git(roots.renamed, 'add', 'new.txt');
    fs.unlinkSync(path.join(roots.renamed, 'gone.txt'));
    roots.large = repo({ l: 'x\n' });
    git(roots.large, 'add', '.');
    git(roots.large, 'commit', '-qm', 'one');
    fs.writeFileSync(path.join(roots.large, 'l'), Array.from({ length: 60000 }, (_, i) => `line number ${i} of a long file`).join('\n'));
    proc = await start([roots.plain, roots.clean, roots.untracked, roots.odd, roots.many, roots.binary, roots.renamed, roots.large]);
  });
  after(() => stopDaemon(proc));

  const diff = async (id, query = '') => {
    const got = await call(proc, 'GET', `/api/v1/workspaces/${id}/git/diff${query}`);
    assert.equal(got.status, 200, got.text);
    return JSON.parse(got.text);
  };

  test('outside a repository, and a clean one', async () => {
    assert.equal((await call(proc, 'GET', '/api/v1/workspaces/p1/git/diff')).text, '{"availability":"unavailable","diff":"","notices":[]}');
    assert.equal((await call(proc, 'GET', '/api/v1/workspaces/p2/git/diff')).text, '{"availability":"available","diff":"","notices":[]}');
  });

  test('untracked text files shown as added', async () => {
    const cases = [
      { path: 'u', diff: 'diff --git a/u b/u\nnew file mode 100644\n--- /dev/null\n+++ b/u\n@@ -0,0 +1,2 @@\n+a\n+b\n\\ No newline at end of file\n' },
      { path: 'v', diff: 'diff --git a/v b/v\nnew file mode 100644\n--- /dev/null\n+++ b/v\n@@ -0,0 +1,2 @@\n+a\n+b\n' },
      { path: 'e', diff: 'diff --git a/e b/e\nnew file mode 100644\n--- /dev/null\n+++ b/e\n' },
      { path: 'cr', diff: 'diff --git a/cr b/cr\nnew file mode 100644\n--- /dev/null\n+++ b/cr\n@@ -0,0 +1,2 @@\n+a\r\n+b\r\n' },
    ];
    for (const c of cases) {
      const got = await diff('p3', `?path=${q(c.path)}`);
      assert.deepEqual(got, { availability: 'available', diff: c.diff, notices: [] }, c.path);
    }
    const all = await diff('p3');
    assert.ok(all.diff.includes('diff --git "a/a b" "b/a b"\n'), all.diff);
    assert.ok(all.diff.includes('diff --git "a/\\303\\251" "b/\\303\\251"\n'), all.diff);
  });

  test('binary and oversize untracked files get notices, no piece', async () => {
    const got = await diff('p4');
    assert.equal(got.availability, 'binary');
    assert.equal(got.diff, '');
    assert.deepEqual(got.notices.sort((a, b) => a.path.localeCompare(b.path)),
      [{ availability: 'oversize', path: 'big' }, { availability: 'binary', path: 'z' }]);
  });

  test('more than 200 untracked files in the staged view', async () => {
    assert.equal((await call(proc, 'GET', '/api/v1/workspaces/p5/git/diff?staged=true')).text,
      '{"availability":"unavailable","diff":"","notices":[{"availability":"unavailable","count":1,"path":""}]}');
  });

  test('a modified tracked binary file', async () => {
    const got = await diff('p6');
    assert.equal(got.availability, 'binary');
    assert.deepEqual(got.notices, [{ availability: 'binary', path: '' }]);
  });

  test('a staged rename is followed; a deleted file can be diffed', async () => {
    // The look that pairs the rename up has a short limit of its own and is
    // skipped when a busy machine passes it; the rename is then shown as the
    // file added under its new name. That the look follows the rename when
    // it has the time is checked with its limit in hand (GitDiff unit test).
    const renamed = await diff('p7', '?path=new.txt&staged=true');
    const followed = renamed.diff.includes('rename from old.txt') && renamed.diff.includes('rename to new.txt');
    const added = renamed.diff.startsWith('diff --git a/new.txt b/new.txt\nnew file mode') && renamed.diff.includes('+line 5');
    assert.ok(followed || added, renamed.diff);
    const gone = await diff('p7', '?path=gone.txt');
    assert.ok(gone.diff.includes('deleted file mode') && gone.diff.includes('-g'), gone.diff);
  });

  test('a tracked change over 1 MiB', async () => {
    // git needs seconds for this diff on a busy machine, past the route's 3 s
    // limit, which then answers git_timeout; the oversize answer itself is
    // checked with the limit in hand (GitDiff unit test).
    const got = (await call(proc, 'GET', '/api/v1/workspaces/p8/git/diff')).text;
    const oversize = got === '{"availability":"oversize","diff":"","notices":[{"availability":"oversize","path":""}]}';
    assert.ok(oversize || got === '{"error":"git_timeout"}', got.slice(0, 200));
  });
});
