// Black-box tests of the two event streams, GET /api/sessions/{id}/events and
// GET /api/runs/{id}/events: refusals, exact frames, replay, live rows
// inserted while the daemon runs, the stream limits, resume through a proxy
// that cuts the connection, a client that stops reading, a session archived
// under an open stream, and the stop with streams open. A daemon creates the
// schema on an empty data folder and stops; rows are seeded with the sqlite3
// shell (never touching `history_fts`); the next start serves them.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

import { EventSource } from 'eventsource';

import { FakeMain } from '../fakes/fake_main.mjs';
import { startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { agentDb, sqliteRun } from './lib/sqlite.mjs';
import { delay as sleep, until } from './lib/wait.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'crewhall');
const TOKEN = 'e'.repeat(32);
const S = 'aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa';
const R = 'bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb';
const R2 = 'cccccccc-cccc-4ccc-8ccc-cccccccccccc';

const { scratch, launched } = suiteScratch('crewhall-events-e2e-');
// A slot is due back within one keep-alive interval (10 s) of its client
// leaving; a busy machine adds to that.
const SLOT_BACK_MS = 30_000;
// The tests of this file run side by side, their daemons writing meanwhile:
// the shared shell neither blocks them nor fails on the daemon's lock.
const shell = (dataDir, script) => sqliteRun(agentDb(dataDir), script);
const start = (dataDir, env) => startDaemon(BIN, { token: TOKEN, cwd: '/tmp', user_data_dir: dataDir }, { launched, env });

const SEQ8 = JSON.stringify({
  type: 'adapter',
  event: {
    provider: 'codex',
    run_id: R,
    sequence: 8,
    data: { type: 'tool_started', native_item_id: 'i1', kind: 'commandExecution', command: 'Read src/app.ts' },
    native_payload: null,
  },
});

function payload(run, seq) {
  if (run === R && seq === 8) return SEQ8;
  if (seq === 10) return JSON.stringify({ type: 'finished', status: 'completed' });
  return JSON.stringify({ type: 'adapter', event: { provider: 'codex', run_id: run, sequence: seq, data: { type: 'text_delta', text: `t${seq}`, z: { b: 1, a: 2 } }, native_payload: null } });
}

const sql = (text) => `'${String(text).replaceAll("'", "''")}'`;
function runRow(id, status, lastSeq) {
  return `INSERT INTO turns(id,session_id,ordinal,kind,created_at) VALUES('turn-${id}','${S}',(SELECT COALESCE(MAX(ordinal),0)+1 FROM turns WHERE session_id='${S}'),'user',1);
INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,cleanup_updated_at,started_at,last_seq,turn_id,model)
  VALUES('${id}','${S}','p','req-${id}','d','/w','${status}','cleaned',1,1,${lastSeq},'turn-${id}','m');`;
}
function eventRow(run, seq, text = payload(run, seq), type = 'provider_event') {
  return `INSERT INTO events(session_id,run_id,seq,type,timestamp,payload_json) VALUES('${S}','${run}',${seq},'${type}',${1000 + seq},${sql(text)});`;
}

// A data folder with S and the finished run R (10 events).
async function seeded() {
  const dataDir = fs.mkdtempSync(path.join(scratch, 'u'));
  await stopDaemon(await start(dataDir));
  const lines = [
    `INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) VALUES('${S}','p','codex','T','/w',1,1,1);`,
    runRow(R, 'completed', 10),
  ];
  for (let seq = 1; seq <= 10; seq += 1) lines.push(eventRow(R, seq, payload(R, seq), seq === 10 ? 'finished' : 'provider_event'));
  await shell(dataDir, lines.join('\n'));
  return dataDir;
}

function request(proc, target, headers = {}) {
  return new Promise((resolve, reject) => {
    const all = { host: proc.host, authorization: `Bearer ${TOKEN}`, ...headers };
    const req = http.request({ host: '127.0.0.1', port: proc.port, path: target, headers: all, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    req.end();
  });
}

// An open stream, parsed as it comes: the frames (a large frame is kept as
// its first two lines), the chunks with their arrival times, and waits.
function openStream(proc, target, headers = {}) {
  return new Promise((resolve, reject) => {
    const all = { host: proc.host, authorization: `Bearer ${TOKEN}`, ...headers };
    const req = http.request({ host: '127.0.0.1', port: proc.port, path: target, headers: all, agent: false }, (res) => {
      const stream = { res, req, raw: '', pending: [], list: [], ids: [], chunks: [], ended: false, waiters: [] };
      const wake = () => { for (const w of stream.waiters.splice(0)) w(); };
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        if (stream.chunks.length < 64) stream.chunks.push({ at: Date.now(), chunk });
        if (stream.raw.length < 65536) stream.raw += chunk;
        // The unfinished frame is kept in the pieces it came in, and only
        // the new piece is searched for the frame's end: scanning whole large
        // frames (two-byte strings once a frame holds a non-Latin-1
        // character) cost the test process more than the daemon's work.
        let from = 0;
        if (stream.pending.at(-1)?.endsWith('\n') && chunk.startsWith('\n')) {
          stream.pending.push(stream.pending.pop().slice(0, -1));
          finish(stream.pending);
          stream.pending = [];
          from = 1;
        }
        for (let at = chunk.indexOf('\n\n', from); at >= 0; at = chunk.indexOf('\n\n', from)) {
          stream.pending.push(chunk.slice(from, at));
          finish(stream.pending);
          stream.pending = [];
          from = at + 2;
        }
        if (from < chunk.length) stream.pending.push(chunk.slice(from));
        wake();
      });
      // One frame, from its pieces: a large frame is kept as its first two
      // lines; keep-alive comments are left out.
      const finish = (pieces) => {
        let length = 0;
        for (const piece of pieces) length += piece.length;
        let frame;
        if (length < 8192) {
          const part = pieces.join('');
          if (part === ':' || part === '') return;
          frame = part + '\n\n';
        } else {
          let head = '';
          for (const piece of pieces) {
            head += piece.slice(0, 4096);
            if (head.split('\n').length > 2) break;
          }
          frame = head.split('\n').slice(0, 2).join('\n') + '\n';
        }
        stream.list.push(frame);
        if (frame.startsWith('id: ')) stream.ids.push(Number(frame.slice(4, frame.indexOf('\n'))));
      };
      res.on('end', () => { stream.ended = true; stream.endedAt = Date.now(); wake(); });
      res.on('error', () => { stream.ended = true; wake(); });
      stream.frames = () => stream.list;
      stream.until = async (done, ms = 10000, what = 'condition') => {
        const limit = Date.now() + ms;
        while (!done()) {
          if (Date.now() > limit) throw new Error(`timed out waiting for ${what}; got ${JSON.stringify(stream.raw.slice(-400))}`);
          await new Promise((r) => { stream.waiters.push(r); setTimeout(r, 100); });
        }
      };
      stream.close = () => { req.destroy(); };
      resolve(stream);
    });
    req.on('error', reject);
    req.end();
  });
}

// Kept as the frames arrive, as the waits test them after every chunk.
const ids = (stream) => stream.ids;
const status = async (proc) => JSON.parse((await request(proc, '/api/status')).body);

describe('event streams', { concurrency: true }, () => {
  test('session stream refusals', async () => {
    const dataDir = await seeded();
    await shell(dataDir, `INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at,lifecycle) VALUES('arch','p','codex','T','/w',2,1,1,'archived');`);
    const proc = await start(dataDir);
    const base = `/api/sessions/${S}/events`;
    const cases = [
      [`/api/sessions/nope/events`, {}, 404, '{"error":{"code":"session_not_found"}}'],
      [`/api/sessions/arch/events`, {}, 404, '{"error":{"code":"session_not_found"}}'],
      [`${base}?after_event_id=5`, { 'last-event-id': '05' }, 400, '{"error":{"code":"cursor_conflict"}}'],
      [`${base}?after_event_id=`, {}, 400, '{"error":{"code":"invalid_cursor"}}'],
      [`${base}?after_event_id=-1`, {}, 400, '{"error":{"code":"invalid_cursor"}}'],
      [`${base}?after_event_id=+5`, {}, 400, '{"error":{"code":"invalid_cursor"}}'],
    ];
    for (const [target, headers, code, body] of cases) {
      const res = await request(proc, target, headers);
      assert.equal(res.status, code, target);
      assert.equal(res.body, body, target);
      assert.equal(res.headers['content-type'], 'application/json', target);
    }
    const dup = await request(proc, `${base}?after_event_id=1&after_event_id=2`);
    assert.equal(dup.status, 400);
    assert.match(dup.body, /^Failed to deserialize query string: /);
    assert.match(dup.headers['content-type'], /^text\/plain/);

    // Accepted cursors, judged by what they replay.
    const accepted = [
      [`${base}?after_event_id=%2B5`, {}, [6, 7, 8, 9, 10]],
      [`${base}?after_event_id=-0`, {}, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]],
      [`${base}?after_event_id=7`, { 'last-event-id': '7' }, [8, 9, 10]],
      [base, { 'last-event-id': '+5' }, [6, 7, 8, 9, 10]],
      [base, { 'last-event-id': Buffer.from([0x37, 0xc3, 0xa9]).toString('latin1') }, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]],
    ];
    for (const [target, headers, expected] of accepted) {
      const stream = await openStream(proc, target, headers);
      assert.equal(stream.res.statusCode, 200, target);
      await stream.until(() => ids(stream).length >= expected.length, 5000, target);
      assert.deepEqual(ids(stream), expected, target);
      stream.close();
    }
    await stopDaemon(proc);
  });

  test('session frames, live rows, keep-alive and the limits', async () => {
    const dataDir = await seeded();
    const other = [];
    for (let i = 0; i < 16; i += 1) other.push(`INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at) VALUES('x${i}','p','codex','T','/w',${10 + i},1,1);`);
    await shell(dataDir, other.join('\n'));
    const proc = await start(dataDir);
    const stream = await openStream(proc, `/api/sessions/${S}/events`);
    assert.equal(stream.res.statusCode, 200);
    assert.equal(stream.res.headers['content-type'], 'text/event-stream');
    for (const name of ['cache-control', 'x-content-type-options', 'referrer-policy', 'content-security-policy']) {
      assert.ok(stream.res.headers[name], name);
    }
    await stream.until(() => ids(stream).length === 10);
    for (const frame of stream.frames()) {
      const match = /^id: (\d+)\nevent: point\ndata: (.*)\n\n$/s.exec(frame);
      assert.ok(match, frame);
      assert.ok(!match[2].includes('\n'));
      const object = JSON.parse(match[2]);
      assert.deepEqual(Object.keys(object), ['data', 'event_id', 'instance_id', 'point_type', 'run_id', 'schema_version', 'sequence', 'session_id', 'timestamp']);
      assert.equal(object.event_id, match[1]);
      assert.equal(object.instance_id, proc.ready.instance_id);
      assert.equal(object.schema_version, 1);
      if (object.sequence === 8) {
        assert.ok(match[2].includes('"presentation":{"display_mode":"inline","group_kind":"execution","summary":"正在读取 src/app.ts"}'), match[2]);
      } else if (object.sequence === 10) {
        assert.ok(!match[2].includes('presentation'));
      } else {
        // Nested objects in byte order of their keys.
        assert.ok(match[2].includes('"z":{"a":2,"b":1}'), match[2]);
      }
    }

    // A row inserted while the stream is open arrives.
    await shell(dataDir, `UPDATE runs SET status='running', last_seq=10 WHERE id='${R}';` + eventRow(R, 11));
    await stream.until(() => ids(stream).length === 11, 10000, 'the live row');

    // Four streams per session; the fifth is refused until one closes.
    const more = [];
    for (let i = 0; i < 3; i += 1) more.push(await openStream(proc, `/api/sessions/${S}/events?after_event_id=11`));
    const fifth = await request(proc, `/api/sessions/${S}/events?after_event_id=11`).catch((e) => e);
    assert.equal(fifth.status, 429);
    assert.equal(fifth.body, '{"error":{"code":"too_many_streams"}}');
    more.pop().close();
    // The slot comes back once the daemon has seen the client leave.
    await until('the closed stream frees its slot', async () => (await status(proc)).stream_active === 3, SLOT_BACK_MS);
    const again = await openStream(proc, `/api/sessions/${S}/events?after_event_id=11`);
    assert.equal(again.res.statusCode, 200);
    more.push(again);
    // 64 in all: 4 of S and 60 over 15 other sessions; the 65th is refused.
    const spread = [];
    for (let i = 0; i < 60; i += 1) spread.push(await openStream(proc, `/api/sessions/x${i % 15}/events`));
    assert.equal((await status(proc)).stream_active, 64);
    const over = await request(proc, `/api/sessions/x15/events`);
    assert.equal(over.status, 429);
    // Idle streams of sessions without events carry only keep-alives.
    const idle = spread[0];
    await idle.until(() => idle.chunks.length >= 2, 25000, 'two keep-alives');
    assert.deepEqual(idle.chunks.map((c) => c.chunk).slice(0, 2), [':\n\n', ':\n\n']);
    // (The 10-second interval is the stream's setting, checked where the
    // handler is tested; arrival times here depend on the machine's load.)
    for (const s of [stream, ...more, ...spread]) s.close();
    // A slot is due back within one keep-alive interval (10 s) of its
    // client leaving; under load one has been seen to take that long.
    await until('every slot is back', async () => (await status(proc)).stream_active === 0, SLOT_BACK_MS);
    await stopDaemon(proc);
  });

  test('a session stream over the main connection carries the same frames and frees its slot when closed', async () => {
    const dataDir = await seeded();
    const proc = await start(dataDir);
    const direct = await openStream(proc, `/api/sessions/${S}/events`);
    await direct.until(() => ids(direct).length === 10);
    direct.close();
    await until('the direct stream frees its slot', async () => (await status(proc)).stream_active === 0, SLOT_BACK_MS);

    const main = await FakeMain.connect(`ws://${proc.host}/api/transport/http`, {
      headers: { authorization: `Bearer ${TOKEN}` },
      respond: () => null,
    });
    const tunnelled = main.openStream();
    // The response as it comes: its head, then the body (chunked or not),
    // cut into frames; keep-alive comments are left out.
    let bytes = Buffer.alloc(0);
    let head = null;
    let body = '';
    const frames = [];
    const parse = () => {
      if (head === null) {
        const end = bytes.indexOf('\r\n\r\n');
        if (end < 0) return;
        head = bytes.subarray(0, end).toString('latin1');
        bytes = bytes.subarray(end + 4);
      }
      if (/\r\ntransfer-encoding: *chunked/i.test(head)) {
        for (;;) {
          const lineEnd = bytes.indexOf('\r\n');
          if (lineEnd < 0) break;
          const size = parseInt(bytes.subarray(0, lineEnd).toString('latin1'), 16);
          if (bytes.length < lineEnd + 2 + size + 2) break;
          body += bytes.subarray(lineEnd + 2, lineEnd + 2 + size).toString('utf8');
          bytes = bytes.subarray(lineEnd + 2 + size + 2);
        }
      } else {
        body += bytes.toString('utf8');
        bytes = Buffer.alloc(0);
      }
      for (let at = body.indexOf('\n\n'); at >= 0; at = body.indexOf('\n\n')) {
        const frame = body.slice(0, at + 2);
        body = body.slice(at + 2);
        if (frame !== ':\n\n') frames.push(frame);
      }
    };
    tunnelled.stream.on('data', (chunk) => {
      bytes = Buffer.concat([bytes, chunk]);
      parse();
    });
    tunnelled.stream.write(`GET /api/sessions/${S}/events HTTP/1.1\r\nhost: ${proc.host}\r\nauthorization: Bearer ${TOKEN}\r\n\r\n`);
    await until('ten frames through the tunnel', () => frames.length >= 10);
    assert.match(head ?? '', /^HTTP\/1\.1 200 /);
    assert.match(head, /\r\ncontent-type: text\/event-stream/i);
    assert.deepEqual(frames, direct.frames());
    assert.equal((await status(proc)).stream_active, 1);

    tunnelled.close();
    await until('every slot is back', async () => (await status(proc)).stream_active === 0, SLOT_BACK_MS);
    main.drop();
    await stopDaemon(proc);
  });

  test('run stream refusals, replay of a finished run and the end of a live one', async () => {
    const dataDir = await seeded();
    const proc = await start(dataDir);
    const base = `/api/runs/${R}/events`;
    const cases = [
      ['/api/runs/nope/events', {}, 404, '{"error":{"code":"run_not_found"}}'],
      ['/api/runs/nope/events', { 'last-event-id': 'abc' }, 404, '{"error":{"code":"run_not_found"}}'],
      [`${base}?after=11`, {}, 409, '{"error":{"code":"cursor_ahead","last_sequence":10,"reset":true}}'],
      [`${base}?after=5`, { 'last-event-id': '6' }, 400, '{"error":{"code":"cursor_conflict"}}'],
      [base, { 'last-event-id': '-1' }, 400, '{"error":{"code":"invalid_cursor"}}'],
      [base, { 'last-event-id': 'abc' }, 400, '{"error":{"code":"invalid_cursor"}}'],
    ];
    for (const [target, headers, code, body] of cases) {
      const res = await request(proc, target, headers);
      assert.equal(res.status, code, target);
      assert.equal(res.body, body, target);
    }
    for (const query of ['after=-1', 'after=', 'after=1x', 'after=18446744073709551616', 'after=+5']) {
      const res = await request(proc, `${base}?${query}`);
      assert.equal(res.status, 400, query);
      assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8', query);
      assert.match(res.body, /^Failed to deserialize query string: /, query);
    }
    // A finished run replays and ends by itself.
    const whole = await request(proc, base);
    const frames = whole.body.split('\n\n').filter(Boolean);
    assert.equal(frames.length, 10);
    frames.forEach((frame, i) => {
      const match = /^id: (\d+)\nevent: host\ndata: (.*)$/s.exec(frame);
      assert.ok(match, frame);
      assert.equal(Number(match[1]), i + 1);
      assert.equal(JSON.parse(match[2]).sequence, i + 1);
    });
    assert.equal((await request(proc, `${base}?after=10`)).body, '');
    const resumed = await request(proc, `${base}?after=%2B5`, { 'last-event-id': '05' });
    assert.deepEqual(resumed.body.split('\n\n').filter(Boolean).map((f) => Number(f.split('\n')[0].slice(4))), [6, 7, 8, 9, 10]);
    const tail = await request(proc, base, { 'last-event-id': '7' });
    assert.deepEqual(tail.body.split('\n\n').filter(Boolean).map((f) => Number(f.split('\n')[0].slice(4))), [8, 9, 10]);

    // A live run: rows arrive in order, the stream ends after the run's end.
    await shell(dataDir, runRow(R2, 'running', 0) + `
INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at) VALUES('m2','${S}','${R2}',1,'user','{"text":"go","question_response":{"a":1}}','done',1);
INSERT INTO run_inputs(run_id,user_message_id,policy_version,prepared_input_json,input_digest,delivery_state) VALUES('${R2}','m2','v','{}','d','accepted');`);
    const live = await openStream(proc, `/api/runs/${R2}/events`);
    const twin = await openStream(proc, `/api/runs/${R2}/events`);
    assert.equal(live.res.statusCode, 200);
    await shell(dataDir, eventRow(R2, 1, JSON.stringify({ type: 'starting', question_response: 'old' }), 'run_started') + eventRow(R2, 2) + eventRow(R2, 3) + `UPDATE runs SET last_seq=3 WHERE id='${R2}';`);
    await live.until(() => ids(live).length === 3, 10000, 'the live rows');
    assert.deepEqual(ids(live), [1, 2, 3]);
    const starting = JSON.parse(live.frames()[0].split('\ndata: ')[1]);
    assert.deepEqual(starting.data.question_response, { a: 1 });
    assert.ok(!live.frames()[1].includes('question_response'));
    await shell(dataDir, `UPDATE runs SET status='completed' WHERE id='${R2}';`);
    await live.until(() => live.ended, 10000, 'the end of the live run');
    await twin.until(() => twin.ended, 10000, 'the twin stream');
    assert.deepEqual(ids(twin), [1, 2, 3]);
    await stopDaemon(proc);
  });

  test('resume through a proxy that cuts the connection', async () => {
    const dataDir = await seeded();
    const lines = [];
    for (let seq = 11; seq <= 300; seq += 1) lines.push(eventRow(R, seq));
    await shell(dataDir, lines.join('\n'));
    const proc = await start(dataDir);
    // Cuts each connection after its share of frames: 7, 150, 299 in all.
    const cuts = [7, 150, 299];
    let delivered = 0;
    const proxy = net.createServer((client) => {
      const upstream = net.connect(proc.port, '127.0.0.1');
      // The client names the proxy in Host; the daemon wants its own address.
      const proxyHost = `127.0.0.1:${proxy.address().port}`;
      client.on('data', (chunk) => upstream.write(chunk.toString('latin1').replaceAll(proxyHost, proc.host), 'latin1'));
      let text = '';
      upstream.on('data', (chunk) => {
        text += chunk.toString('latin1');
        const parts = text.split('\n\n');
        text = parts.pop();
        for (const part of parts) {
          client.write(part + '\n\n', 'latin1');
          if (part.startsWith('id: ')) delivered += 1;
          if (cuts.length && delivered === cuts[0]) {
            cuts.shift();
            client.destroy();
            upstream.destroy();
            return;
          }
        }
      });
      upstream.on('close', () => client.destroy());
      client.on('error', () => upstream.destroy());
      upstream.on('error', () => client.destroy());
    });
    await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
    const url = `http://127.0.0.1:${proxy.address().port}/api/sessions/${S}/events`;
    const seen = [];
    const source = new EventSource(url, {
      fetch: (input, init) => fetch(input, { ...init, headers: { ...init.headers, authorization: `Bearer ${TOKEN}` } }),
    });
    source.addEventListener('point', (event) => seen.push(Number(event.lastEventId)));
    source.onerror = () => {};
    await until('300 events through the proxy', () => seen.length >= 300);
    source.close();
    proxy.close();
    assert.equal(seen.length, 300);
    assert.deepEqual(seen, Array.from({ length: 300 }, (_, i) => i + 1));
    await stopDaemon(proc);
  });

  test('a client that stops reading costs bounded memory and then gets everything', async (t) => {
    const dataDir = await seeded();
    // Under AddressSanitizer freed memory waits in a quarantine of 256 MB
    // before reuse, so the 96 MB this test streams grew the daemon by about
    // 350 MB whatever it buffers; with 8 MB the bound measures the daemon
    // again. A build without the sanitizer ignores the variable.
    const asan = [process.env.ASAN_OPTIONS, 'quarantine_size_mb=8'].filter(Boolean).join(':');
    const proc = await start(dataDir, { ASAN_OPTIONS: asan });
    const rss = () => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${proc.child.pid}/status`, 'utf8'))[1]) * 1024;
    // The stalled client: a raw socket with a small receive buffer that is
    // paused after the response head.
    const stalled = net.connect({ host: '127.0.0.1', port: proc.port });
    await new Promise((resolve) => stalled.on('connect', resolve));
    stalled.setNoDelay(true);
    let stalledHead = '';
    let stalledPending = '';
    const stalledIds = [];
    stalled.on('data', (chunk) => {
      if (!stalledHead.includes('\r\n\r\n')) stalledHead += chunk.toString('latin1');
      stalledPending += chunk.toString('latin1');
      for (let at = stalledPending.indexOf('\n\n'); at >= 0; at = stalledPending.indexOf('\n\n')) {
        const part = stalledPending.slice(0, at);
        stalledPending = stalledPending.slice(at + 2);
        const match = /(?:^|\n)id: (\d+)\nevent: point\n/.exec(part.slice(0, 4096));
        if (match) stalledIds.push(Number(match[1]));
      }
    });
    stalled.write(`GET /api/sessions/${S}/events?after_event_id=10 HTTP/1.1\r\nhost: ${proc.host}\r\nauthorization: Bearer ${TOKEN}\r\n\r\n`);
    await until('the stalled reader\'s answer head', () => stalledHead.includes('\r\n\r\n'));
    stalled.pause();
    const stalledSince = Date.now();
    const reader = await openStream(proc, `/api/sessions/${S}/events?after_event_id=10`);
    const before = rss();
    await shell(dataDir, `UPDATE runs SET status='running' WHERE id='${R}';`);
    // One sqlite3 run, in 15 transactions that the daemon sees one by one;
    // each row's 64 KiB of text is built by sqlite3 itself, without waiting
    // for the disk. Piping 100 MB of statements through 15 runs made the
    // stall last long enough, on a busy machine, to near the daemon's 60 s
    // write limit, which would cut the stalled stream.
    const text = "replace(hex(zeroblob(32768)),'0','x')";
    const batches = [];
    for (let batch = 0; batch < 15; batch += 1) {
      const first = 10 + batch * 100;
      batches.push(`BEGIN;
WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 100)
INSERT INTO events(session_id,run_id,seq,type,timestamp,payload_json)
  SELECT '${S}','${R}',${first}+n,'provider_event',${1000 + first}+n,
    '{"type":"adapter","event":{"data":{"type":"text_delta","text":"' || ${text} || '"}}}' FROM k;
COMMIT;`);
    }
    await shell(dataDir, 'PRAGMA synchronous=OFF;\n' + batches.join('\n'));
    await reader.until(() => ids(reader).length === 1500, 60000, 'the reading client');
    const grown = rss() - before;
    t.diagnostic(`resident memory growth while stalled: ${grown} bytes`);
    assert.ok(grown < 64 * 1024 * 1024, `resident memory grew by ${grown}`);
    assert.deepEqual(ids(reader), Array.from({ length: 1500 }, (_, i) => 11 + i));
    assert.equal((await status(proc)).stream_active, 2);
    // The stalled client reads again: every event once, ascending.
    t.diagnostic(`stalled for ${Date.now() - stalledSince} ms`);
    stalled.resume();
    for (let i = 0; i < 600 && stalledIds.length < 1500; i += 1) await sleep(100);
    assert.deepEqual(stalledIds, Array.from({ length: 1500 }, (_, i) => 11 + i));
    stalled.destroy();
    reader.close();
    await stopDaemon(proc);
  });

  test('a client that never reads is cut at the write limit and its slot freed', async () => {
    const dataDir = await seeded();
    const proc = await start(dataDir);
    const stalled = net.connect({ host: '127.0.0.1', port: proc.port });
    await new Promise((resolve) => stalled.on('connect', resolve));
    let head = '';
    let closedAt = 0;
    stalled.on('data', (chunk) => {
      if (!head.includes('\r\n\r\n')) head += chunk.toString('latin1');
    });
    stalled.on('close', () => {
      closedAt = Date.now();
    });
    stalled.on('error', () => {});
    stalled.write(`GET /api/sessions/${S}/events?after_event_id=10 HTTP/1.1\r\nhost: ${proc.host}\r\nauthorization: Bearer ${TOKEN}\r\n\r\n`);
    await until('the answer head', () => head.includes('\r\n\r\n'));
    assert.match(head, /^HTTP\/1\.1 200/);
    stalled.pause();
    assert.equal((await status(proc)).stream_active, 1);
    // 400 rows of 64 KiB: far more than the socket buffers of both ends hold,
    // so a write of the daemon's stays pending.
    await shell(dataDir, `UPDATE runs SET status='running' WHERE id='${R}';`);
    const text = "replace(hex(zeroblob(32768)),'0','x')";
    await shell(dataDir, `BEGIN;
WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 400)
INSERT INTO events(session_id,run_id,seq,type,timestamp,payload_json)
  SELECT '${S}','${R}',10+n,'provider_event',1010+n,
    '{"type":"adapter","event":{"data":{"type":"text_delta","text":"' || ${text} || '"}}}' FROM k;
COMMIT;`);
    const filled = Date.now();
    // The limit is 60 s for one write; the write that stalls starts after
    // the rows arrive, so the cut comes no sooner than that and well before
    // twice that.
    let active = 1;
    for (let i = 0; i < 1300 && active !== 0; i += 1) {
      await sleep(100);
      active = (await status(proc)).stream_active;
    }
    const freedAfter = Date.now() - filled;
    assert.equal(active, 0, 'the stalled stream still holds its slot');
    assert.ok(freedAfter >= 50000, `the slot was freed ${freedAfter} ms after the rows, before the write limit`);
    // The daemon closed the connection: once read, it ends.
    stalled.resume();
    await until('the connection closes', () => closedAt !== 0);
    stalled.destroy();
    await stopDaemon(proc);
  });

  test('the history page serves the messages of the branch with their summaries', async () => {
    const dataDir = await seeded();
    await shell(dataDir, [
      // The seeded run has its turn; a second turn stays off the branch.
      `INSERT INTO turns(id,session_id,ordinal,kind,created_at) VALUES('off','${S}',2,'user',1);`,
      `INSERT OR IGNORE INTO branch_turns VALUES('${S}','turn-${R}',1);`,
      'INSERT INTO messages(id,session_id,run_id,ordinal,role,content_json,status,created_at,turn_id) VALUES',
      `('m1','${S}','${R}',1,'user','{"text":"\\n  first line\\nsecond"}','done',1,'turn-${R}'),`,
      `('m2','${S}','${R}',2,'assistant','{"text":"done","phase":"final_answer"}','done',2,'turn-${R}'),`,
      `('m3','${S}','${R}',3,'assistant','{"text":"another branch"}','done',3,'off');`,
    ].join('\n'));
    const proc = await start(dataDir);
    const page = await request(proc, `/api/sessions/${S}/history`);
    assert.equal(page.status, 200, page.body);
    const messages = JSON.parse(page.body).messages;
    assert.deepEqual(messages.map((m) => m.id), ['m1', 'm2']);
    // The summary is the first meaningful line.
    assert.deepEqual(messages.map((m) => m.presentation.summary), ['first line', 'done']);
    const unknown = await request(proc, '/api/sessions/nope/history');
    assert.equal(unknown.status, 404);
    assert.equal(unknown.body, '{"error":{"code":"session_not_found"}}');
    await stopDaemon(proc);
  });

  test('archiving the session ends its stream; the stop ends every stream', async () => {
    const dataDir = await seeded();
    const proc = await start(dataDir);
    const doomed = await openStream(proc, `/api/sessions/${S}/events?after_event_id=10`);
    const runStream = await openStream(proc, `/api/runs/${R}/events?after=10`);
    await runStream.until(() => runStream.ended, 10000, 'the finished run stream');
    await shell(dataDir, `UPDATE sessions SET lifecycle='archived' WHERE id='${S}';`);
    // The next prune (every 10 s) closes the stale feed.
    await doomed.until(() => doomed.ended, 25000, 'the storage error');
    assert.equal(doomed.raw.replaceAll(':\n\n', ''), 'event: storage_error\ndata: {"code":"point_read_failed","reset":false}\n\n');
    await shell(dataDir, `UPDATE sessions SET lifecycle='active' WHERE id='${S}';`);

    const open = [];
    for (let i = 0; i < 3; i += 1) open.push(await openStream(proc, `/api/sessions/${S}/events`));
    await Promise.all(open.map((s) => s.until(() => ids(s).length === 10)));
    const exit = await stopDaemon(proc);
    assert.equal(exit.code, 0);
    for (const s of open) await s.until(() => s.ended, 2000, 'the end at the stop');
    assert.ok(!proc.stderr.includes('agent_session_event_producer_failed: shutdown'), proc.stderr);
  });
});
