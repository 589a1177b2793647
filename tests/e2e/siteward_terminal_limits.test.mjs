// Black-box tests of siteward's terminals against shells that do not play
// along: a shell in raw mode that never reads its input, a job that ignores
// the hang-up and outlives its shell, and more terminals than the daemon
// keeps. Each test runs its own daemon, since the faults it looks for would
// leave a shared one stuck.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import WebSocket from 'ws';

import { residentCost, startDaemon, stopDaemon, suiteScratch, withoutQuarantine } from './lib/daemon.mjs';
import { request } from './lib/http.mjs';
import { cpuSeconds, scriptedShell, terminalPages } from './lib/terminals.mjs';
import { delay, poll, running as alive, within } from './lib/wait.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
const { scratch, launched } = suiteScratch('siteward-terminal-limits-');
const TOKEN = crypto.randomBytes(30).toString('base64url');
const leftovers = [];
after(() => {
  for (const pid of leftovers) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
});

// A shell in raw mode that never reads: "RAW" once raw, then nothing.
const RAW_SHELL = 'stty raw -echo\necho RAW\nexec sleep 100000\n';
const INPUT_BYTES = 32768;

//! A daemon over projects p1 and p2 (both opened) whose SHELL runs the
//! scripts its tests create terminals with (`world.terminal(script)`).
async function startWorld(name) {
  const dir = path.join(scratch, name);
  fs.mkdirSync(dir, { recursive: true });
  const scripts = scriptedShell(dir);
  const projects = ['p1', 'p2'].map((id) => {
    const root = path.join(dir, id);
    fs.mkdirSync(root, { recursive: true });
    return { projectId: id, name: id.toUpperCase(), root };
  });
  const proc = await startDaemon(BIN, { token: TOKEN, projects }, { launched, env: { SHELL: scripts.shell } });
  const call = (method, route, options) => request(proc, TOKEN, method, route, options);
  for (const { projectId } of projects) {
    assert.equal((await call('POST', '/api/v1/workspaces', { body: { projectId } })).status, 200);
  }
  let counter = 0;
  //! A terminal whose shell is `script`; resolves with the creation answer.
  async function terminal(script, project = 'p1') {
    scripts.next(script);
    counter += 1;
    const answer = await call('POST', `/api/v1/workspaces/${project}/terminals`, { body: { requestId: `req-${counter}`, rows: 24, cols: 80 } });
    assert.equal(answer.status, 200, answer.text);
    await scripts.claimed();
    return JSON.parse(answer.text);
  }
  const input = (id, data) => call('POST', `/api/v1/terminals/${id}/input`, { body: { generation: 1, data } });
  const stop = (id) => call('POST', `/api/v1/terminals/${id}/stop`, { body: { generation: 1, requestId: `stop-${id}` } });
  return { dir, proc, call, terminal, input, stop, projects, ...terminalPages(call) };
}

//! Waits until the terminal's output shows `marker`.
async function shows(world, id, marker) {
  const { text } = await world.output(id, (t) => t.includes(marker), { limit: 10000 });
  assert.ok(text.toString('latin1').includes(marker), `no ${marker} in the output`);
}

//! Resolves with { status, text } of every request once each has answered,
//! and keeps which have answered so far in `answered`.
function tracked(requests) {
  const answered = [];
  const all = Promise.all(requests.map((r, i) => r.then((a) => { answered.push(i); return a; })));
  return { all, answered };
}

//! Inputs pending when a stop began fail with it; one that reached the
//! daemon only after the stop began finds the terminal no longer ready.
function refusedByTheStop(answers) {
  for (const answer of answers) {
    assert.equal(answer.status, 400, answer.text);
    assert.ok(['{"error":"terminal_write_failed"}', '{"error":"terminal_stopped"}'].includes(answer.text), answer.text);
  }
}

describe('siteward terminals: shells that do not read their input', () => {
  test('input a raw shell never takes holds no thread: terminals and files still answer', async () => {
    const world = await startWorld('pool');
    try {
      const A = await world.terminal(RAW_SHELL);
      await shows(world, A.terminalId, 'RAW');
      const pending = tracked(Array.from({ length: 8 }, (_, i) => world.input(A.terminalId, String(i).repeat(INPUT_BYTES))));
      const B = await within(10000, 'another terminal', world.terminal('exec sleep 100000\n', 'p2'));
      assert.equal(B.phase, 'ready');
      const files = await within(10000, 'the file list', world.call('GET', '/api/v1/workspaces/p1/files'));
      assert.equal(files.status, 200, files.text);
      assert.deepEqual(pending.answered, [], 'the inputs are still waiting for the shell');

      const stopped = await within(10000, 'the stop', world.stop(A.terminalId));
      assert.equal(stopped.status, 200, stopped.text);
      refusedByTheStop(await within(10000, 'the inputs', pending.all));
    } finally {
      await stopDaemon(world.proc, { checkCode: false });
    }
  });

  test('a stop while the pseudo-terminal is full ends the writes; nothing spins and the daemon still exits', async () => {
    const world = await startWorld('full');
    // Reports once its input queue holds bytes, without reading them (FIONREAD).
    const A = await world.terminal('stty raw -echo\necho RAW\nexec perl -e \'$| = 1; $n = pack("L", 0); ' +
      'until (ioctl(STDIN, 0x541B, $n) && unpack("L", $n) > 0) { select(undef, undef, undef, 0.02) } ' +
      'print "FULL\\n"; exec "sleep", "100000"\'\n');
    await shows(world, A.terminalId, 'RAW');
    const pending = tracked(['a', 'b', 'c'].map((letter) => world.input(A.terminalId, letter.repeat(INPUT_BYTES))));
    await shows(world, A.terminalId, 'FULL');

    const stopped = await within(10000, 'the stop', world.stop(A.terminalId));
    assert.equal(stopped.status, 200, stopped.text);
    assert.equal(JSON.parse(stopped.text).phase, 'stopped');
    refusedByTheStop(await within(10000, 'the inputs', pending.all));
    // A writer spinning on the hung-up terminal would burn a whole core.
    const before = cpuSeconds(world.proc.child.pid);
    await delay(5000);
    assert.ok(cpuSeconds(world.proc.child.pid) - before < 1, 'siteward keeps a core busy');
    const exit = await within(10000, 'the daemon\'s exit', stopDaemon(world.proc, { checkCode: false }));
    assert.deepEqual([exit.code, exit.signal], [0, null], world.proc.stderr);
  });

  test('the backlog of one terminal is bounded: inputs past it are refused whole, the rest arrive whole', async () => {
    const world = await startWorld('backlog');
    try {
      // Reads nothing until told to, then copies every byte it gets.
      const A = await world.terminal('stty raw -echo\necho RAW\nwhile [ ! -e go ]; do sleep 0.02; done\nexec cat > got\n');
      await shows(world, A.terminalId, 'RAW');
      // 40 inputs of 32 KiB, 1.25 MiB: past the 1 MiB kept for the shell.
      const block = (k) => `<${String(k).padStart(2, '0')}>`.padEnd(INPUT_BYTES, String.fromCharCode(97 + (k % 26)));
      const count = 40;
      const statuses = new Array(count);
      const all = Promise.all(Array.from({ length: count }, (_, k) => world.input(A.terminalId, block(k))
        .then((answer) => { statuses[k] = answer; })));
      await poll(() => statuses.some((s) => s?.status === 400), 10000);
      const refused = statuses.filter((s) => s?.status === 400);
      assert.ok(refused.length > 0, 'no input was refused');
      for (const answer of refused) assert.equal(answer.text, '{"error":"terminal_write_failed"}');

      fs.writeFileSync(path.join(world.projects[0].root, 'go'), '');
      await within(10000, 'the inputs', all);
      const accepted = statuses.map((s, k) => [s, k]).filter(([s]) => s.status === 200).map(([, k]) => k);
      assert.equal(accepted.length + statuses.filter((s) => s.status === 400).length, count, JSON.stringify(statuses));
      const gotPath = path.join(world.projects[0].root, 'got');
      const size = accepted.length * INPUT_BYTES;
      await poll(() => (fs.existsSync(gotPath) ? fs.statSync(gotPath).size : 0) >= size, 10000);
      const got = fs.readFileSync(gotPath, 'latin1');
      assert.equal(got.length, size);
      // Each accepted input whole and once, none of a refused one.
      const seen = [];
      for (let at = 0; at < got.length; at += INPUT_BYTES) {
        const k = Number(got.slice(at + 1, at + 3));
        assert.equal(got.slice(at, at + INPUT_BYTES), block(k), `block at ${at}`);
        seen.push(k);
      }
      assert.deepEqual(seen.sort((x, y) => x - y), accepted);
    } finally {
      await stopDaemon(world.proc, { checkCode: false });
    }
  });
});

describe('siteward terminals: what outlives the shell', () => {
  test('a job that ignored the hang-up ends with a stop, or with the daemon', async () => {
    const world = await startWorld('outlive');
    // The shell leaves a job that ignores SIGHUP and keeps the terminal open.
    const job = (n) => `trap '' HUP\nsleep 100000 &\necho $! > ${path.join(world.dir, `job-${n}`)}\nexit 0\n`;
    const jobPid = async (n) => {
      const file = path.join(world.dir, `job-${n}`);
      await poll(() => fs.existsSync(file) && fs.readFileSync(file, 'utf8').endsWith('\n'), 5000);
      const pid = Number(fs.readFileSync(file, 'utf8'));
      leftovers.push(pid);
      return pid;
    };
    const stopped = await world.terminal(job(1));
    const kept = await world.terminal(job(2));
    const pids = [await jobPid(1), await jobPid(2)];
    for (const id of [stopped.terminalId, kept.terminalId]) {
      const until = Date.now() + 5000;
      let view;
      do {
        view = JSON.parse((await world.call('GET', `/api/v1/terminals/${id}`)).text);
        if (view.phase !== 'stopped') await delay(20);
      } while (view.phase !== 'stopped' && Date.now() < until);
      assert.equal(view.phase, 'stopped', 'the shell exited');
    }
    assert.ok(pids.every(alive), 'the jobs outlived their shells');

    const frames = [];
    const ws = new WebSocket(`ws://127.0.0.1:${world.proc.port}/api/v1/streams/terminals/${stopped.terminalId}?cursor=0`,
      { headers: { authorization: `Bearer ${TOKEN}`, host: world.proc.host } });
    const closed = new Promise((resolve) => ws.on('close', resolve));
    ws.on('message', (data, binary) => { if (!binary) frames.push(JSON.parse(data.toString())); });
    await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });

    const answer = await within(10000, 'the stop', world.stop(stopped.terminalId));
    assert.equal(answer.status, 200, answer.text);
    await poll(() => !alive(pids[0]), 5000);
    assert.equal(alive(pids[0]), false, 'the job of the stopped terminal is gone');
    const { last } = await world.output(stopped.terminalId, () => false, { limit: 5000 });
    assert.equal(last.outputEnded, true);
    await within(5000, 'the stream\'s end', closed);
    assert.equal(frames.at(-1).type, 'exit');
    assert.equal(frames.at(-1).phase, 'stopped');

    const exit = await within(10000, 'the daemon\'s exit', stopDaemon(world.proc, { checkCode: false }));
    assert.deepEqual([exit.code, exit.signal], [0, null], world.proc.stderr);
    await poll(() => !alive(pids[1]), 5000);
    assert.equal(alive(pids[1]), false, 'the job of the terminal left running is gone with the daemon');
  });
});

describe('siteward terminals: the bound on live terminals', () => {
  test('the 65th live terminal is refused until one ends', async () => {
    const world = await startWorld('cap');
    try {
      const live = [];
      for (let i = 0; i < 64; i += 1) live.push((await world.terminal('read line\nexit 0\n')).terminalId);
      const create = (requestId) => world.call('POST', '/api/v1/workspaces/p1/terminals', { body: { requestId, rows: 24, cols: 80 } });
      const refused = await create('one-too-many');
      assert.deepEqual([refused.status, refused.text], [400, '{"error":"pty_unavailable"}']);
      const operations = JSON.parse((await world.call('GET', '/api/v1/operations')).text).operations;
      const failed = operations.find((op) => op.kind === 'terminal.create' && op.state === 'failed');
      assert.deepEqual(failed?.error, { code: 'operation_failed', message: 'pty_unavailable' });

      // One shell ends and its output with it: there is room again.
      assert.equal((await world.input(live[0], 'x\n')).status, 200);
      await poll(async () => (await world.page(live[0], 0)).outputEnded, 5000);
      assert.equal((await world.terminal('exec sleep 100000\n')).phase, 'ready');
      await Promise.all(live.slice(1).map((id) => world.input(id, 'x\n')));
    } finally {
      await stopDaemon(world.proc, { checkCode: false });
    }
  });
});

//! Threads and open descriptors of process `pid`.
function holdings(pid) {
  return { threads: fs.readdirSync(`/proc/${pid}/task`).length, descriptors: fs.readdirSync(`/proc/${pid}/fd`).length };
}

//! Resident memory of process `pid`, in bytes.
function residentBytes(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+) kB$/m.exec(status)[1]) * 1024;
}

describe('siteward terminals: what a stop gives back', () => {
  test('stopped terminals whose pseudo-terminal a job outside their session holds give back their place, threads and descriptors', async () => {
    const world = await startWorld('held');
    const jobs = path.join(world.dir, 'held-jobs');
    const pid = world.proc.child.pid;
    try {
      // One terminal run and stopped first, so that what the daemon starts
      // once is there before the count.
      const warm = await world.terminal('exit 0\n');
      await poll(async () => (await world.page(warm.terminalId, 0)).outputEnded, 5000);
      assert.equal((await world.stop(warm.terminalId)).status, 200);
      const began = holdings(pid);

      // Each shell leaves a job in a session of its own that holds the
      // pseudo-terminal, and exits once the job has left its session (the
      // hang-up at its exit would end a job still in it).
      fs.mkdirSync(jobs);
      const ids = [];
      for (let i = 0; i < 64; i += 1) {
        const mark = path.join(jobs, String(i));
        ids.push((await world.terminal(`setsid sh -c 'echo $$ > ${mark}.new; mv ${mark}.new ${mark}; exec sleep 100000' &\n` +
          `until [ -e ${mark} ]; do sleep 0.01; done\nexit 0\n`)).terminalId);
      }
      await poll(() => fs.readdirSync(jobs).filter((f) => !f.endsWith('.new')).length === 64, 10000);
      const pids = fs.readdirSync(jobs).filter((f) => !f.endsWith('.new')).map((f) => Number(fs.readFileSync(path.join(jobs, f), 'utf8')));
      leftovers.push(...pids);
      assert.equal(pids.length, 64);
      for (const id of ids) {
        const answer = await within(10000, 'the stop', world.stop(id));
        assert.equal(answer.status, 200, answer.text);
        assert.equal(JSON.parse(answer.text).phase, 'stopped');
      }
      assert.ok(pids.every(alive), 'the jobs that left the session are left alone');

      const settled = () => {
        const now = holdings(pid);
        return now.threads <= began.threads && now.descriptors <= began.descriptors ? now : null;
      };
      await poll(settled, 10000);
      const now = holdings(pid);
      assert.ok(now.threads <= began.threads && now.descriptors <= began.descriptors,
        `threads and descriptors went from ${JSON.stringify(began)} to ${JSON.stringify(now)}`);
      console.log(`threads and descriptors: ${JSON.stringify(began)} before, ${JSON.stringify(now)} after the stops`);
      for (const id of ids) assert.equal((await world.page(id, 0)).outputEnded, true);
      assert.equal((await world.terminal('exec sleep 100000\n')).phase, 'ready', 'the 65th terminal is created');
    } finally {
      await stopDaemon(world.proc, { checkCode: false });
    }
  });
});

describe('siteward terminals: what ended terminals hold', () => {
  test('600 terminals that print one byte and exit: the memory stays flat and the list stays bounded', async () => {
    const dir = path.join(scratch, 'one-byte');
    const root = path.join(dir, 'p1');
    fs.mkdirSync(root, { recursive: true });
    const shell = path.join(dir, 'one-byte.sh');
    fs.writeFileSync(shell, '#!/bin/sh\nprintf x\n', { mode: 0o755 });
    // Bounded below: the daemon's own growth, without a sanitizer's quarantine of what it freed.
    const proc = await startDaemon(BIN, { token: TOKEN, projects: [{ projectId: 'p1', name: 'P1', root }] },
      { launched, env: withoutQuarantine({ SHELL: shell }) });
    const call = (method, route, options) => request(proc, TOKEN, method, route, options);
    const { page } = terminalPages(call);
    try {
      assert.equal((await call('POST', '/api/v1/workspaces', { body: { projectId: 'p1' } })).status, 200);
      let made = 0;
      // A batch well under the bound on live terminals, created one after
      // the other (a creation claims the project's terminals), run until
      // each ended.
      const batch = async (count) => {
        const ids = [];
        for (let i = 0; i < count; i += 1) {
          made += 1;
          const answer = await call('POST', '/api/v1/workspaces/p1/terminals', { body: { requestId: `one-${made}`, rows: 24, cols: 80 } });
          assert.equal(answer.status, 200, answer.text);
          assert.equal(JSON.parse(answer.text).accepted, true, answer.text);
          ids.push(JSON.parse(answer.text).terminalId);
        }
        const done = async () => (await Promise.all(ids.map((id) => page(id)))).every((p) => p.outputEnded && p.phase === 'stopped');
        assert.ok(await poll(done, 20000), 'a batch of terminals did not end');
      };
      await batch(16);
      const before = residentBytes(proc.child.pid);
      for (let i = 0; i < 600; i += 20) await batch(20);
      const after = residentBytes(proc.child.pid);
      const listed = JSON.parse((await call('GET', '/api/v1/workspaces/p1/terminals')).text);
      console.log(`resident memory ${(before / 2 ** 20).toFixed(1)} MiB -> ${(after / 2 ** 20).toFixed(1)} MiB; ${listed.length} terminals listed`);
      // A plain build grows by 2 to 3 MiB here, for the ended terminals it
      // keeps listed, and no more past them.
      const bound = 16 * 2 ** 20 * residentCost(proc.child.pid);
      assert.ok(after - before < bound, `resident memory grew from ${before} to ${after} bytes (bound ${bound})`);
      // The daemon keeps at most 256 ended terminals listed.
      assert.ok(listed.length <= 256, `${listed.length} ended terminals listed`);
      assert.ok(listed.every((view) => view.phase === 'stopped'));
      // The workspace's resource list forgets them with their records: it
      // names the kept ones only, each still answering on its own routes.
      // The last resource changes are recorded from the state thread after
      // the ends the pages saw, so the list is read until it has settled.
      const kept = new Set(listed.map((view) => view.terminalId));
      const resourceTerminals = async () => {
        const workspaces = JSON.parse((await call('GET', '/api/v1/workspaces')).text);
        return workspaces.find((w) => w.projectId === 'p1').resources.filter((r) => r.kind === 'terminal');
      };
      let resources = await resourceTerminals();
      await poll(async () => {
        resources = await resourceTerminals();
        return resources.every((r) => kept.has(r.resourceId));
      }, 20000);
      assert.ok(resources.length <= 256, `${resources.length} terminals in the workspace's resource list`);
      const unknown = resources.filter((r) => !kept.has(r.resourceId));
      assert.equal(unknown.length, 0, `${unknown.length} listed resources the terminal list no longer names`);
      for (const resource of resources.slice(0, 8)) {
        const answer = await call('GET', `/api/v1/terminals/${resource.resourceId}/output?cursor=0`);
        assert.equal(answer.status, 200, answer.text);
      }
      // A new terminal's answer carries the same bounded list.
      const another = await call('POST', '/api/v1/workspaces/p1/terminals', { body: { requestId: 'one-after', rows: 24, cols: 80 } });
      assert.equal(another.status, 200, another.text);
      const carried = JSON.parse(another.text).workspaces.find((w) => w.projectId === 'p1').resources
        .filter((r) => r.kind === 'terminal');
      assert.ok(carried.length <= 257, `${carried.length} terminals in the creation answer's resource list`);
    } finally {
      await stopDaemon(proc, { checkCode: false });
    }
  });
});
