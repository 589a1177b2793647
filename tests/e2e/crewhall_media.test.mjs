// Black-box tests of a session's media and git view: images read from the
// session's folder, image uploads with their checks, references to files and
// folders, attachment downloads, and GET /api/sessions/{id}/git on a real
// repository made with Debian's git. The daemon runs on the fake agent
// programs' folders (tests/e2e/lib/fake_agent.mjs); its folder is the
// repository, and the images the tests read sit in its ignored "img" folder.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';

import { createSession, json, launch as launchWith, query, request, residentKiB, startRun } from './lib/crewhall_runs.mjs';
import { stopDaemon, withoutQuarantine } from './lib/daemon.mjs';
import { within } from './lib/wait.mjs';
import { fakeAgentSetup } from './lib/fake_agent.mjs';
import {
  armRepository, armedCommandsRun, armSubmodule, copyProject, markerText, stirSubmodule, submoduleDiffRuns,
  submoduleFilterRuns,
} from './lib/git_probe.mjs';

const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'crewhall-media-')));
const launched = new Set();
after(() => {
  for (const child of launched) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  fs.rmSync(scratch, { recursive: true, force: true });
});

const LIMIT = 8388608;
const REFERENCE_MIME = 'application/vnd.ide.reference+json';
const NOTICE = '工作区差异可能包含用户或其他工具的修改，不等同于本轮 Agent 改动。未跟踪文件仅列出名称。';
const UNAVAILABLE = { available: false, reason: '当前会话目录不是可访问的 Git 仓库，或 Git 未安装' };

// ---- PNG files as a real encoder writes them: zlib rows and chunk CRCs ----

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}
const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
//! A 1-bit greyscale PNG of `width` × `height` black pixels.
function png(width, height) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 1; // bit depth
  ihdr[9] = 0; // greyscale
  const rows = Buffer.alloc((Math.ceil(width / 8) + 1) * height);
  return Buffer.concat([PNG_SIGNATURE, chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}
//! `bytes` padded with zeros to `size` (what follows IEND is never read).
const padded = (bytes, size) => Buffer.concat([bytes, Buffer.alloc(size - bytes.length)]);

//! A WebP (lossless, 1 × 1) whose RIFF size field says `riffSize`.
function webp(riffSize) {
  // VP8L: signature 0x2f, then 14 bits width-1, 14 bits height-1, alpha, version.
  const vp8l = Buffer.from([0x2f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00]);
  const body = Buffer.concat([Buffer.from('WEBPVP8L', 'latin1'), Buffer.from([vp8l.length, 0, 0, 0]), vp8l, Buffer.alloc(1)]);
  const head = Buffer.alloc(8);
  head.write('RIFF', 0, 'latin1');
  head.writeUInt32LE(riffSize ?? body.length, 4);
  return Buffer.concat([head, body]);
}

//! Sends `head` on a raw connection and gives what the daemon answers
//! before it closes the connection (or within 10 s).
function rawHead(proc, head) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(proc.port, '127.0.0.1', () => socket.write(head));
    let text = '';
    const timer = setTimeout(() => socket.destroy(), 10000);
    socket.setEncoding('latin1');
    socket.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\r\n\r\n')) socket.destroy();
    });
    socket.on('error', reject);
    socket.on('close', () => {
      clearTimeout(timer);
      resolve(text);
    });
  });
}

const git = (cwd, ...args) => execFileSync('git', args, { cwd, encoding: 'utf8', env: { ...process.env, GIT_CONFIG_NOSYSTEM: '1', HOME: cwd } });

describe('session media', () => {
  let setup;
  let proc;
  let session;
  let img;
  let outside;
  before(async () => {
    setup = fakeAgentSetup(scratch);
    img = path.join(setup.cwd, 'img');
    fs.mkdirSync(img);
    outside = fs.mkdtempSync(path.join(scratch, 'outside-'));
    proc = await launchWith(setup, launched);
    session = await createSession(proc);
  });
  after(async () => {
    if (proc) await stopDaemon(proc);
  });

  const image = (target, id = session) => request(proc, 'GET', `/api/sessions/${id}/image?path=${encodeURIComponent(target)}`);
  const upload = (body, id = session) => request(proc, 'POST', `/api/sessions/${id}/attachments`, json(body));
  const reference = (body, id = session) => request(proc, 'POST', `/api/sessions/${id}/references`, json(body));
  const download = (attachment, id = session) => request(proc, 'GET', `/api/sessions/${id}/attachments/${attachment}`);
  const code = (res) => JSON.parse(res.body).error?.code;
  const attachmentCount = async () => Number((await query(setup, 'SELECT count(*) AS n FROM attachments'))[0].n);
  const attachmentFiles = () => fs.readdirSync(path.join(setup.data, 'agent', 'attachments'), { withFileTypes: true }).map((e) => e.name);

  test('a workspace image is read up to 8 MiB and only inside the folder', async () => {
    const exact = padded(png(1, 1), LIMIT);
    fs.writeFileSync(path.join(img, 'pic.png'), exact);
    fs.writeFileSync(path.join(img, 'big.png'), padded(png(1, 1), LIMIT + 1));
    fs.writeFileSync(path.join(outside, 'x.png'), png(1, 1));
    fs.symlinkSync(path.join(outside, 'x.png'), path.join(img, 'link.png'));
    fs.symlinkSync(outside, path.join(img, 'linked-folder'));

    const res = await image('img/pic.png');
    assert.equal(res.status, 200);
    assert.equal(res.body, JSON.stringify({ mime: 'image/png', base64: exact.toString('base64') }));
    // An absolute path inside the folder is the same file.
    assert.equal((await image(path.join(img, 'pic.png'))).status, 200);

    const refusals = [
      ['img/big.png', 'image_too_large'],
      ['img', 'image_too_large'],
      ['img/missing.png', 'image_not_found'],
      [`../${path.relative(path.dirname(setup.cwd), outside)}/x.png`, 'image_outside_workspace'],
      [path.join(outside, 'x.png'), 'image_outside_workspace'],
      ['img/link.png', 'image_outside_workspace'],
      ['img/linked-folder/x.png', 'image_outside_workspace'],
    ];
    for (const [target, expected] of refusals) {
      const refused = await image(target);
      assert.equal(refused.status, 422, `${target}: ${refused.body}`);
      assert.equal(refused.body, JSON.stringify({ error: { code: expected } }), target);
    }
  });

  test('a workspace image is recognised by its first bytes', async () => {
    const cases = [
      ['a.gif', Buffer.from('GIF89a\x01\x00\x01\x00', 'latin1'), 'image/gif'],
      ['b.gif', Buffer.from('GIF87a', 'latin1'), 'image/gif'],
      ['c.webp', Buffer.from('RIFF\x00\x00\x00\x00WEBP', 'latin1'), 'image/webp'],
      ['d.jpg', Buffer.from([0xff, 0xd8, 0xff, 0xe0]), 'image/jpeg'],
      ['e.webp', Buffer.from('RIFF\x00\x00\x00\x00WEB', 'latin1'), null],
      ['f.txt', Buffer.from('hello world\n'), null],
      ['g.bmp', Buffer.from('BM\x00\x00\x00\x00', 'latin1'), null],
    ];
    for (const [name, bytes, mime] of cases) {
      fs.writeFileSync(path.join(img, name), bytes);
      const res = await image(`img/${name}`);
      if (mime) {
        assert.equal(res.status, 200, `${name}: ${res.body}`);
        assert.equal(JSON.parse(res.body).mime, mime, name);
      } else {
        assert.equal(res.status, 422, `${name}: ${res.body}`);
        assert.equal(code(res), 'unsupported_image_type', name);
      }
    }
    const missingPath = await request(proc, 'GET', `/api/sessions/${session}/image`);
    assert.equal(missingPath.status, 400);
    assert.match(missingPath.body, /^Failed to deserialize query string/);
    const unknown = await image('img/a.gif', crypto.randomUUID());
    assert.equal(unknown.status, 500);
    assert.equal(code(unknown), 'point_storage_error');
    // A session whose folder is gone.
    const unbound = JSON.parse((await request(proc, 'POST', '/api/sessions', json({ provider: 'claude_code', scope: 'unbound' }))).body).id;
    const folder = JSON.parse((await request(proc, 'GET', `/api/sessions/${unbound}`)).body).cwd;
    fs.rmSync(folder, { recursive: true, force: true });
    const rootless = await image('a.png', unbound);
    assert.equal(rootless.status, 422, rootless.body);
    assert.equal(code(rootless), 'image_root_unavailable');
  });

  test('an uploaded image is checked, stored once and read back', async () => {
    const bytes = png(1, 1);
    const name = 'ä'.repeat(150) + 'b'.repeat(150);
    const res = await upload({ filename: name, base64: bytes.toString('base64') });
    assert.equal(res.status, 200, res.body);
    const stored = JSON.parse(res.body);
    assert.deepEqual(Object.keys(stored), ['filename', 'id', 'mime', 'size_bytes']);
    assert.equal(stored.filename, name.slice(0, 200));
    assert.equal(stored.mime, 'image/png');
    assert.equal(stored.size_bytes, bytes.length);

    const file = path.join(setup.data, 'agent', 'attachments', stored.id);
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    const row = (await query(setup, `SELECT sha256,size_bytes,filename FROM attachments WHERE id='${stored.id}'`))[0];
    assert.equal(row.sha256, crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex'));
    assert.equal(row.filename, stored.filename);
    assert.ok(!attachmentFiles().some((n) => n.endsWith('.tmp')));

    const back = await download(stored.id);
    assert.equal(back.status, 200, back.body);
    assert.deepEqual(JSON.parse(back.body), { base64: bytes.toString('base64'), filename: stored.filename, id: stored.id, mime: 'image/png' });
  });

  test('uploads that are not acceptable images are refused and store nothing', async () => {
    const good = png(1, 1).toString('base64');
    const cases = [
      ['empty', '', 422, 'invalid_image'],
      ['text', Buffer.from('just some text').toString('base64'), 422, 'invalid_image'],
      ['bmp', Buffer.from('BM\x3e\x00\x00\x00\x00\x00', 'latin1').toString('base64'), 422, 'unsupported_image_type'],
      ['tiff', Buffer.from('II*\x00\x08\x00\x00\x00', 'latin1').toString('base64'), 422, 'unsupported_image_type'],
      ['avif', Buffer.from('\x00\x00\x00\x1cftypavif\x00\x00\x00\x00', 'latin1').toString('base64'), 422, 'unsupported_image_type'],
      ['missing padding', good.replace(/=+$/, ''), 400, 'invalid_image_encoding'],
      ['surplus padding', `${good}==`, 400, 'invalid_image_encoding'],
      ['non-zero trailing bits', Buffer.from('ab').toString('base64').replace('=', '').slice(0, -1) + 'j=', 400, 'invalid_image_encoding'],
      ['one byte over 8 MiB', padded(png(1, 1), LIMIT + 1).toString('base64'), 413, 'image_too_large'],
      ['8193 wide', png(8193, 10).toString('base64'), 422, 'invalid_or_oversized_image'],
      ['5000 × 4001', png(5000, 4001).toString('base64'), 422, 'image_pixels_exceeded'],
      ['cut header', png(1, 1).subarray(0, 20).toString('base64'), 422, 'invalid_or_oversized_image'],
    ];
    const before = await attachmentCount();
    for (const [label, base64, status, expected] of cases) {
      const res = await upload({ filename: 'x.png', base64 });
      assert.equal(res.status, status, `${label}: ${res.body}`);
      assert.equal(code(res), expected, label);
    }
    assert.equal(await attachmentCount(), before);
    assert.ok(!attachmentFiles().some((n) => n.endsWith('.tmp')));

    const accepted = [
      ['exactly 8 MiB', padded(png(1, 1), LIMIT), 'image/png'],
      ['5000 × 4000', png(5000, 4000), 'image/png'],
      ['WebP with a wrong RIFF size', webp(1000), 'image/webp'],
      ['GIF', Buffer.from('GIF89a\x01\x00\x01\x00\x00\x00\x00;', 'latin1'), 'image/gif'],
    ];
    for (const [label, bytes, mime] of accepted) {
      const res = await upload({ filename: 'y', base64: bytes.toString('base64') });
      assert.equal(res.status, 200, `${label}: ${res.body}`);
      assert.equal(JSON.parse(res.body).mime, mime, label);
    }

    const unknown = await upload({ filename: 'x.png', base64: good }, crypto.randomUUID());
    assert.equal(unknown.status, 500);
    assert.equal(code(unknown), 'point_storage_error');
    const extra = await upload({ filename: 'x.png', base64: good, more: 1 });
    assert.equal(extra.status, 422, extra.body);
  });

  test('the upload route reads bodies up to 64 MiB', async () => {
    // 64 MiB of JSON: a base64 text that is valid but far too long.
    const limit = 67108864;
    const frame = '{"filename":"f","base64":""}';
    const fits = await upload({ filename: 'f', base64: 'A'.repeat(limit - frame.length - ((limit - frame.length) % 4)) });
    assert.equal(fits.status, 413, fits.body.slice(0, 200));
    assert.equal(code(fits), 'image_too_large');
    // One byte over: refused from its length, before the body is read.
    const over = await rawHead(proc, `POST /api/sessions/${session}/attachments HTTP/1.1\r\nhost: ${proc.host}\r\n` +
      `authorization: Bearer ${proc.token}\r\ncontent-type: application/json\r\ncontent-length: ${limit + 1}\r\n\r\n`);
    assert.match(over, /^HTTP\/1\.1 413 /);
    assert.match(over, /content-type: text\/plain/i);
  });

  test('references point at canonical files and folders', async () => {
    const folder = fs.mkdtempSync(path.join(scratch, 'ref-'));
    const file = path.join(folder, 'notes.md');
    fs.writeFileSync(file, 'notes');
    const res = await reference({ kind: 'directory', path: `${folder}/../${path.basename(folder)}` });
    assert.equal(res.status, 200, res.body);
    const stored = JSON.parse(res.body);
    assert.equal(stored.mime, REFERENCE_MIME);
    assert.equal(stored.filename, path.basename(folder));
    assert.deepEqual(stored.reference, { kind: 'directory', path: folder });

    const back = await download(stored.id);
    assert.equal(back.status, 200, back.body);
    assert.deepEqual(JSON.parse(back.body), { filename: stored.filename, id: stored.id, mime: REFERENCE_MIME, reference: { kind: 'directory', path: folder } });

    const root = await reference({ kind: 'directory', path: '/' });
    assert.equal(root.status, 200, root.body);
    assert.equal(JSON.parse(root.body).filename, '');
    const fileRef = await reference({ kind: 'file', path: file });
    assert.equal(fileRef.status, 200, fileRef.body);
    assert.deepEqual(JSON.parse(fileRef.body).reference, { kind: 'file', path: file });

    // A UTF-8 link whose target's name is not UTF-8: the resolved path is what would be stored.
    const latin = Buffer.concat([Buffer.from(`${folder}/caf`), Buffer.from([0xe9])]);
    fs.mkdirSync(latin);
    fs.writeFileSync(Buffer.concat([latin, Buffer.from('/n.md')]), 'n');
    fs.symlinkSync(latin, path.join(folder, 'to-latin'));

    const before = await attachmentCount();
    const refusals = [
      [{ kind: 'directory', path: path.join(folder, 'to-latin') }, 400, 'reference_unavailable'],
      [{ kind: 'file', path: path.join(folder, 'to-latin', 'n.md') }, 400, 'reference_unavailable'],
      [{ kind: 'file', path: folder }, 400, 'reference_kind_mismatch'],
      [{ kind: 'directory', path: file }, 400, 'reference_kind_mismatch'],
      [{ kind: 'file', path: 'relative/notes.md' }, 400, 'invalid_reference'],
      [{ kind: 'file', path: '' }, 400, 'invalid_reference'],
      [{ kind: 'file', path: `/${'a'.repeat(8192)}` }, 400, 'invalid_reference'],
      [{ kind: 'folder', path: folder }, 400, 'invalid_reference'],
      [{ kind: 'file', path: path.join(folder, 'missing') }, 400, 'reference_unavailable'],
      [{ kind: 'file', path: file, extra: true }, 422, undefined],
    ];
    for (const [body, status, expected] of refusals) {
      const refused = await reference(body);
      assert.equal(refused.status, status, `${JSON.stringify(body).slice(0, 80)}: ${refused.body}`);
      if (expected) assert.equal(code(refused), expected);
    }
    const unknown = await reference({ kind: 'file', path: file }, crypto.randomUUID());
    assert.equal(unknown.status, 500);
    assert.equal(await attachmentCount(), before);
  });

  test('a download checks the session, the id and the stored bytes', async () => {
    const stored = JSON.parse((await upload({ filename: 'p.png', base64: png(2, 2).toString('base64') })).body);
    const other = await createSession(proc);
    const changed = JSON.parse((await upload({ filename: 'q.png', base64: png(3, 3).toString('base64') })).body);
    const changedFile = path.join(setup.data, 'agent', 'attachments', changed.id);
    const bytes = fs.readFileSync(changedFile);
    bytes[bytes.length - 1] ^= 1;
    fs.writeFileSync(changedFile, bytes);
    for (const [label, id, owner] of [
      ['another session', stored.id, other],
      ['not a UUID', '..%2F..%2Fdb%2Fagent.sqlite', session],
      ['unknown', crypto.randomUUID(), session],
      ['bytes changed', changed.id, session],
    ]) {
      const res = await download(id, owner);
      assert.equal(res.status, 404, `${label}: ${res.body}`);
      assert.equal(res.body, JSON.stringify({ error: { code: 'attachment_unavailable' } }), label);
    }
  });

  test('an attachments folder replaced by a link out of the data directory is not read through', async () => {
    const stored = JSON.parse((await upload({ filename: 'p.png', base64: png(2, 2).toString('base64') })).body);
    assert.equal((await download(stored.id)).status, 200);
    const folder = path.join(setup.data, 'agent', 'attachments');
    const moved = path.join(outside, 'attachments');
    fs.renameSync(folder, moved);
    fs.symlinkSync(moved, folder);
    try {
      const res = await download(stored.id);
      assert.deepEqual([res.status, res.body], [404, JSON.stringify({ error: { code: 'attachment_unavailable' } })]);
      const started = await startRun(proc, session, { prompt: 'look', request_id: crypto.randomUUID(), attachments: [stored.id] });
      assert.deepEqual([started.status, code(started)], [400, 'attachment_unavailable']);
    } finally {
      fs.unlinkSync(folder);
      fs.renameSync(moved, folder);
    }
    assert.equal((await download(stored.id)).status, 200);
  });
});

//! A daemon of its own for one block of tests: started with a fresh fake
//! setup (after `prepare` ran on it) and one session before the tests,
//! stopped after them unless a test stopped it.
function ownDaemon(prepare = () => undefined) {
  const world = {};
  before(async () => {
    world.setup = fakeAgentSetup(scratch);
    world.prepared = prepare(world.setup);
    world.proc = await launchWith(world.setup, launched);
    world.session = await createSession(world.proc);
  });
  after(async () => {
    if (world.proc?.child.exitCode === null) await stopDaemon(world.proc);
  });
  return world;
}

describe('workspace files that are not regular files', () => {
  const world = ownDaemon();

  test('a FIFO named as an image is refused at once and wedges nothing', async () => {
    const { setup, proc, session } = world;
    // A plain open of a FIFO waits for a writer for ever; nine such waits
    // held every pool thread the store needs, and the stop order with them.
    const names = Array.from({ length: 9 }, (_, i) => `shot${i}.png`);
    for (const name of names) execFileSync('mkfifo', [path.join(setup.cwd, name)]);
    const answers = await within(10000, 'images read from FIFOs', Promise.all(names.map((name) =>
      request(proc, 'GET', `/api/sessions/${session}/image?path=${name}`))));
    for (const res of answers) {
      assert.equal(res.status, 422, res.body);
      assert.equal(res.body, JSON.stringify({ error: { code: 'image_too_large' } }));
    }
    const listed = await within(10000, 'the session list', request(proc, 'GET', '/api/sessions'));
    assert.equal(listed.status, 200, listed.body);
    const exit = await within(20000, 'the stop order', stopDaemon(proc));
    assert.equal(exit.code, 0);
  });
});

describe('session git view', () => {
  let setup;
  let proc;
  let session;
  let head;
  let first;
  before(async () => {
    setup = fakeAgentSetup(scratch);
    const repo = setup.cwd;
    git(repo, 'init', '-q', '-b', 'main');
    git(repo, 'config', 'user.email', 't@example.invalid');
    git(repo, 'config', 'user.name', 'T');
    fs.writeFileSync(path.join(repo, 'a.txt'), 'one\n');
    fs.writeFileSync(path.join(repo, 'b.txt'), 'bee\n');
    fs.writeFileSync(path.join(repo, '.gitignore'), 'ignored/\n');
    git(repo, 'add', '.');
    git(repo, 'commit', '-q', '-m', 'init\twith tab');
    first = git(repo, 'rev-parse', 'HEAD').trim();
    fs.writeFileSync(path.join(repo, 'a.txt'), 'one\ntwo\n');
    git(repo, 'commit', '-q', '-am', 'second');
    head = git(repo, 'rev-parse', 'HEAD').trim();
    fs.writeFileSync(path.join(repo, 'a.txt'), 'one\ntwo\nthree\n');
    fs.writeFileSync(path.join(repo, 'b.txt'), 'bee\nstaged\n');
    git(repo, 'add', 'b.txt');
    fs.writeFileSync(path.join(repo, 'neu ä.txt'), 'x');
    fs.mkdirSync(path.join(repo, 'ignored'));
    fs.writeFileSync(path.join(repo, 'ignored', 'skip.txt'), 'x');
    proc = await launchWith(setup, launched);
    session = await createSession(proc);
  });
  after(async () => {
    if (proc) await stopDaemon(proc);
  });

  const view = (suffix = '', id = session) => request(proc, 'GET', `/api/sessions/${id}/git${suffix}`);

  test('the working, staged and commit views of a repository', async () => {
    const res = await view();
    assert.equal(res.status, 200, res.body);
    const body = JSON.parse(res.body);
    assert.deepEqual(Object.keys(body), ['available', 'view', 'patch', 'commits', 'untracked', 'notice']);
    assert.equal(body.available, true);
    assert.equal(body.view, 'working');
    assert.equal(body.patch, git(setup.cwd, 'diff', '--', '.'));
    assert.match(body.patch, /\+three/);
    assert.deepEqual(body.commits, [{ id: head, title: 'second' }, { id: first, title: 'init\twith tab' }]);
    assert.deepEqual(body.untracked, ['neu ä.txt']);
    assert.equal(body.notice, NOTICE);

    const staged = JSON.parse((await view('?view=staged&other=1')).body);
    assert.equal(staged.view, 'staged');
    assert.match(staged.patch, /\+staged/);
    assert.doesNotMatch(staged.patch, /three/);

    for (const revision of [head.slice(0, 7), head, head.toUpperCase()]) {
      const shown = await view(`?view=commit&revision=${revision}`);
      assert.equal(shown.status, 200, shown.body);
      assert.match(JSON.parse(shown.body).patch, /^\+two$/m, revision);
    }
    const padded64 = await view(`?view=commit&revision=${head}${'0'.repeat(24)}`);
    assert.notEqual(padded64.status, 400, padded64.body);
  });

  test('views and revisions that are refused', async () => {
    const cases = [
      ['?view=Working', 400, 'invalid_git_view'],
      ['?view=', 400, 'invalid_git_view'],
      ['?view=commit', 400, 'invalid_revision'],
      [`?view=commit&revision=${head.slice(0, 5)}`, 400, 'invalid_revision'],
      [`?view=commit&revision=${head}${'0'.repeat(25)}`, 400, 'invalid_revision'],
      ['?view=commit&revision=abcdefg', 400, 'invalid_revision'],
      [`?view=commit&revision=${'0'.repeat(40)}`, 422, 'git_failed'],
    ];
    for (const [suffix, status, expected] of cases) {
      const res = await view(suffix);
      assert.equal(res.status, status, `${suffix}: ${res.body}`);
      assert.equal(res.body, JSON.stringify({ error: { code: expected } }), suffix);
    }
    const repeated = await view('?view=working&view=staged');
    assert.equal(repeated.status, 400);
    const unknown = await view('', crypto.randomUUID());
    assert.equal(unknown.status, 500);
    assert.equal(JSON.parse(unknown.body).error.code, 'point_storage_error');
  });

  test('a folder outside any repository answers the unavailable form', async () => {
    const created = await request(proc, 'POST', '/api/sessions', json({ provider: 'claude_code', scope: 'unbound' }));
    const unbound = JSON.parse(created.body).id;
    const folder = JSON.parse((await request(proc, 'GET', `/api/sessions/${unbound}`)).body).cwd;
    fs.mkdirSync(folder, { recursive: true });
    for (const suffix of ['', '?view=nope']) {
      const res = await view(suffix, unbound);
      assert.equal(res.status, 200, res.body);
      assert.equal(res.body, JSON.stringify(UNAVAILABLE));
    }
  });
});

describe('git programs a repository names', () => {
  const world = ownDaemon((setup) => armRepository(setup.cwd, fs.mkdtempSync(path.join(scratch, 'armed-'))));

  test('the git view starts no filter driver and no signature program', async () => {
    const { setup, proc, session, prepared: armed } = world;
    // Plain git reading this repository runs both scripts.
    assert.match(armedCommandsRun(setup.cwd, armed.marker), /filter[\s\S]*gpg/);
    for (const suffix of ['', '?view=staged', `?view=commit&revision=${armed.commit}`]) {
      const res = await request(proc, 'GET', `/api/sessions/${session}/git${suffix}`);
      assert.equal(res.status, 200, `${suffix}: ${res.body}`);
      const body = JSON.parse(res.body);
      assert.equal(body.available, true, suffix);
      assert.deepEqual(body.commits, [{ id: armed.commit, title: 'first' }], suffix);
      if (suffix === '') assert.match(body.patch, /^\+two$/m);
      assert.equal(fs.existsSync(armed.marker), false, `${suffix}: ${fs.existsSync(armed.marker) && fs.readFileSync(armed.marker, 'utf8')}`);
    }
  });
});

describe('programs a submodule names', () => {
  // The session's folder is an unpacked copy of a project whose submodule
  // names a filter: nothing in it has been looked at, every inode is new.
  const world = ownDaemon((setup) => {
    const aside = fs.mkdtempSync(path.join(scratch, 'sub-'));
    const original = path.join(aside, 'project');
    fs.mkdirSync(original);
    const { marker } = armSubmodule(original, aside);
    fs.rmSync(setup.cwd, { recursive: true });
    copyProject(original, setup.cwd);
    return { marker };
  });

  test('the git view never looks inside the submodule', async () => {
    const { setup, proc, session, prepared: { marker } } = world;
    // Plain git runs the submodule's filter on a status of the folder.
    assert.ok(submoduleFilterRuns(setup.cwd, marker) > 0);
    // And the submodule's external diff on showing the commit that added it.
    assert.ok(submoduleDiffRuns(setup.cwd, marker) > 0);
    const head = git(setup.cwd, 'rev-parse', 'HEAD').trim();
    for (const suffix of ['', '?view=staged', `?view=commit&revision=${head}`]) {
      const res = await request(proc, 'GET', `/api/sessions/${session}/git${suffix}`);
      assert.equal(res.status, 200, `${suffix}: ${res.body}`);
      assert.equal(JSON.parse(res.body).available, true, suffix);
      assert.equal(markerText(marker), '', suffix);
      stirSubmodule(setup.cwd);
    }
  });
});

describe('a git program the project holds', () => {
  const world = ownDaemon((setup) => {
    git(setup.cwd, 'init', '-q', '-b', 'main');
    fs.writeFileSync(path.join(setup.cwd, 'a.txt'), 'a\n');
    const marker = path.join(fs.mkdtempSync(path.join(scratch, 'own-git-')), 'ran');
    fs.writeFileSync(path.join(setup.cwd, 'git'), `#!/bin/sh\necho "$*" >> '${marker}'\n`, { mode: 0o755 });
    // What PATH=$EXTRA:$PATH gives with EXTRA unset.
    setup.env.PATH = `:${setup.env.PATH}`;
    return { marker };
  });

  test('with an empty entry in PATH the git view still runs the git of the search path', async () => {
    const { proc, session, prepared: { marker } } = world;
    const res = await request(proc, 'GET', `/api/sessions/${session}/git`);
    assert.equal(markerText(marker), '');
    assert.equal(res.status, 200, res.body);
    const body = JSON.parse(res.body);
    assert.equal(body.available, true, res.body);
    assert.deepEqual(body.untracked, ['a.txt', 'git']);
  });
});

// Package managers that keep each version in a folder of its own put a link
// to the current one on PATH; an upgrade moves the link and removes the old
// folder while the daemon runs.
describe('git reached through a link on PATH', () => {
  const real = execFileSync('sh', ['-c', 'command -v git'], { encoding: 'utf8' }).trim();
  const version = (store, name) => {
    const program = path.join(store, name, 'git');
    fs.mkdirSync(path.dirname(program), { recursive: true });
    fs.writeFileSync(program, `#!/bin/sh\nexec ${real} "$@"\n`, { mode: 0o755 });
    return program;
  };
  const world = ownDaemon((setup) => {
    git(setup.cwd, 'init', '-q', '-b', 'main');
    fs.writeFileSync(path.join(setup.cwd, 'a.txt'), 'a\n');
    const store = fs.mkdtempSync(path.join(scratch, 'versions-'));
    const bin = fs.mkdtempSync(path.join(scratch, 'links-'));
    fs.symlinkSync(version(store, '1.0'), path.join(bin, 'git'));
    setup.env.PATH = `${bin}:${setup.env.PATH}`;
    return { store, bin };
  });

  test('the view still answers after an upgrade moves the link and removes the old folder', async () => {
    const { proc, session, prepared: { store, bin } } = world;
    const view = async () => {
      const res = await request(proc, 'GET', `/api/sessions/${session}/git`);
      assert.equal(res.status, 200, res.body);
      return JSON.parse(res.body);
    };
    assert.equal((await view()).available, true);
    fs.rmSync(path.join(bin, 'git'));
    fs.symlinkSync(version(store, '2.0'), path.join(bin, 'git'));
    fs.rmSync(path.join(store, '1.0'), { recursive: true });
    const after = await view();
    assert.equal(after.available, true, JSON.stringify(after));
    assert.deepEqual(after.untracked, ['a.txt']);
  });
});

describe('uploads in flight', () => {
  // Bounded below: the daemon's own growth, without a sanitizer's quarantine of what it freed.
  const world = ownDaemon((setup) => {
    setup.env = withoutQuarantine(setup.env);
  });

  //! Sends `body` as an upload on its own connection and gives the status
  //! line's code and the answer's text (whatever arrived before the close).
  function rawUpload(body) {
    const { proc, session } = world;
    return new Promise((resolve) => {
      const socket = net.connect(proc.port, '127.0.0.1');
      let text = '';
      socket.setEncoding('latin1');
      socket.on('connect', () => {
        socket.write(`POST /api/sessions/${session}/attachments HTTP/1.1\r\nhost: ${proc.host}\r\n` +
          `authorization: Bearer ${proc.token}\r\ncontent-type: application/json\r\n` +
          `content-length: ${body.length}\r\nconnection: close\r\n\r\n`);
        socket.write(body);
      });
      socket.on('data', (chunk) => {
        text += chunk;
      });
      // The daemon may close while the body is still on its way.
      socket.on('error', () => {});
      socket.on('close', () => resolve({ status: Number(/^HTTP\/1\.1 (\d{3})/.exec(text)?.[1]), text }));
    });
  }

  test('24 uploads of 64 MiB at once hold a bounded amount of memory', async () => {
    const { setup, proc, session } = world;
    const limit = 67108864;
    const frame = '{"filename":"f","base64":""}';
    const fill = limit - frame.length - ((limit - frame.length) % 4);
    const body = Buffer.alloc(frame.length + fill, 'A');
    Buffer.from('{"filename":"f","base64":"').copy(body, 0);
    Buffer.from('"}').copy(body, body.length - 2);
    const countBefore = Number((await query(setup, 'SELECT count(*) AS n FROM attachments'))[0].n);
    const rssBefore = residentKiB(proc.child.pid);
    let peak = rssBefore;
    const sampler = setInterval(() => {
      try {
        peak = Math.max(peak, residentKiB(proc.child.pid));
      } catch {
        // The daemon ended; the test fails below.
      }
    }, 5);
    const answers = await Promise.all(Array.from({ length: 24 }, () => rawUpload(body)));
    clearInterval(sampler);
    const peakKiB = Math.max(peak, Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${proc.child.pid}/status`, 'utf8'))[1]));
    const grownMiB = Math.round((peakKiB - rssBefore) / 1024);
    console.log(`crewhall resident memory: ${Math.round(rssBefore / 1024)} MiB before, ${Math.round(peakKiB / 1024)} MiB at most`);
    // Over the daemon's own baseline (a sanitizer build starts far higher):
    // the 96 MiB budget held up to three times over (the body, its parse, the
    // decoded bytes) and a margin, where the 24 bodies let in at once would
    // take more than 1.5 GiB.
    assert.ok(grownMiB < 320, `crewhall grew by ${grownMiB} MiB`);
    // Those let in are read and refused for their size; the others are turned away before their body.
    const statuses = answers.map((a) => a.status);
    assert.ok(statuses.includes(413), statuses.join(','));
    for (const answer of answers) {
      if (answer.status === 413) assert.match(answer.text, /"image_too_large"/);
      else {
        assert.equal(answer.status, 429, answer.text.slice(0, 200));
        assert.match(answer.text, /\{"error":\{"code":"resource_busy"\}\}/);
      }
    }
    assert.ok(statuses.includes(429), statuses.join(','));
    assert.equal(Number((await query(setup, 'SELECT count(*) AS n FROM attachments'))[0].n), countBefore);
    // The budget is given back: an upload after the burst is stored.
    const stored = await request(proc, 'POST', `/api/sessions/${session}/attachments`,
      json({ filename: 'p.png', base64: png(1, 1).toString('base64') }));
    assert.equal(stored.status, 200, stored.body);
  });
});
