// crewhall and a store that was lost or damaged between two starts: a
// database file emptied to 0 bytes is restored from the backup as a missing
// one is (and the backup is never replaced by an empty store, neither at the
// stop nor by the start's daily backup); a client that resumes a session
// stream past what the restored store holds is told to reload; and a start
// refused for its store writes the bare failure line plus one line on
// standard error that names the cause and the file.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { createSession, launch, parsed, request, settleRun, startRun, waitRun } from './lib/crewhall_runs.mjs';
import { launchDaemon, startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { fakeAgentSetup } from './lib/fake_agent.mjs';
import { agentDb, sqliteRows, sqliteRun } from './lib/sqlite.mjs';
import { ended, until, within } from './lib/wait.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'crewhall');
const { scratch, launched } = suiteScratch('crewhall-store-restore-');

const backupOf = (dataDir) => `${agentDb(dataDir)}.bak`;
const sessionCount = async (file) => (await sqliteRows(file, 'SELECT count(*) AS n FROM sessions'))[0].n;

//! The database emptied as a truncating redirect leaves it, its logs gone.
function emptyTheDatabase(dataDir) {
  fs.truncateSync(agentDb(dataDir), 0);
  for (const log of ['-wal', '-shm']) fs.rmSync(agentDb(dataDir) + log, { force: true });
}

//! Three sessions, each with one completed run answering `answer-<i>`;
//! resolves with their ids.
async function threeConversations(proc, setup) {
  const sessions = [];
  for (let i = 0; i < 3; i += 1) {
    setup.scenario({ turn: 'happy', text: `answer-${i}` });
    const session = await createSession(proc);
    const res = await startRun(proc, session, { prompt: `question ${i}`, request_id: crypto.randomUUID() });
    assert.equal(res.status, 202, res.body);
    const run = await settleRun(proc, parsed(res).run_id);
    assert.equal(run.status, 'completed', JSON.stringify(run.error));
    sessions.push(session);
  }
  return sessions;
}

//! Every session reads back with its answer.
async function readBack(proc, sessions) {
  for (const [i, session] of sessions.entries()) {
    const history = await request(proc, 'GET', `/api/sessions/${session}/history`);
    assert.equal(history.status, 200, `${session}: ${history.body}`);
    assert.ok(history.body.includes(`answer-${i}`), history.body);
  }
}

//! The answer head of a session stream: status and, unless it is a stream,
//! the body. A stream is closed at once.
function streamHead(proc, target, headers) {
  return new Promise((resolve, reject) => {
    const req = http.get({
      host: '127.0.0.1', port: proc.port, path: target, agent: false,
      headers: { host: proc.host, authorization: `Bearer ${proc.token}`, accept: 'text/event-stream', ...headers },
    }, (res) => {
      if (res.headers['content-type'] === 'text/event-stream') {
        res.destroy();
        resolve({ status: res.statusCode, body: '<stream>' });
        return;
      }
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        body += chunk;
      });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
  });
}

describe('a database emptied to 0 bytes beside its backup', () => {
  const procs = [];
  after(async () => {
    for (const proc of procs) if (proc.child.exitCode === null && proc.child.signalCode === null) proc.child.kill('SIGKILL');
  });
  async function started(setup) {
    const proc = await launch(setup, launched);
    procs.push(proc);
    return proc;
  }
  async function killed(proc) {
    proc.child.kill('SIGKILL');
    await ended([proc.child.pid]);
  }

  test('is restored, a stream resumed past the restored events is told to reload, and the backup keeps all three', async () => {
    const setup = fakeAgentSetup(scratch, ['claude']);
    let proc = await started(setup);
    const sessions = await threeConversations(proc, setup);
    await stopDaemon(proc);
    assert.equal(await sessionCount(backupOf(setup.data)), 3);

    // A later answer that only the lost database saw; the client holds its
    // newest event id.
    proc = await started(setup);
    setup.scenario({ turn: 'happy', text: 'later' });
    const res = await startRun(proc, sessions[0], { prompt: 'more', request_id: crypto.randomUUID() });
    assert.equal(res.status, 202, res.body);
    await waitRun(proc, parsed(res).run_id);
    const [{ held }] = await sqliteRows(agentDb(setup.data), `SELECT max(event_id) AS held FROM events WHERE session_id='${sessions[0]}'`);
    await killed(proc);
    emptyTheDatabase(setup.data);

    proc = await started(setup);
    assert.match(proc.stderr, /agent_store_restored_from_backup/);
    assert.equal(parsed(await request(proc, 'GET', '/api/status')).restored_from_backup, true);
    await readBack(proc, sessions);
    const [{ last }] = await sqliteRows(agentDb(setup.data), `SELECT max(event_id) AS last FROM events WHERE session_id='${sessions[0]}'`);
    assert.ok(last < held, `${last} < ${held}`);
    const resumed = await streamHead(proc, `/api/sessions/${sessions[0]}/events`, { 'last-event-id': String(held) });
    assert.equal(resumed.status, 409, resumed.body);
    assert.equal(resumed.body, `{"error":{"code":"cursor_ahead","last_event_id":"${last}","reset":true}}`);
    // The newest event the store has is still a cursor it serves.
    assert.equal((await streamHead(proc, `/api/sessions/${sessions[0]}/events`, { 'last-event-id': String(last) })).status, 200);

    await stopDaemon(proc);
    assert.equal(await sessionCount(backupOf(setup.data)), 3);
    proc = await started(setup);
    await readBack(proc, sessions);
    await stopDaemon(proc);
  });

  test('with a backup two days old and a kill after ready: the backup keeps all three, the next start reads them', async () => {
    const setup = fakeAgentSetup(scratch, ['claude']);
    let proc = await started(setup);
    const sessions = await threeConversations(proc, setup);
    await stopDaemon(proc);
    const twoDaysAgo = new Date(Date.now() - 2 * 86400 * 1000);
    fs.utimesSync(backupOf(setup.data), twoDaysAgo, twoDaysAgo);
    emptyTheDatabase(setup.data);

    // The start's daily backup is due: it must not be an empty store.
    proc = await started(setup);
    await killed(proc);
    assert.equal(await sessionCount(backupOf(setup.data)), 3);

    proc = await started(setup);
    await readBack(proc, sessions);
    await stopDaemon(proc);
    assert.equal(await sessionCount(backupOf(setup.data)), 3);
  });

  test('with no backup: a new store, which becomes the first backup', async () => {
    const setup = fakeAgentSetup(scratch, ['claude']);
    let proc = await started(setup);
    await stopDaemon(proc);
    fs.rmSync(backupOf(setup.data));
    emptyTheDatabase(setup.data);
    proc = await started(setup);
    assert.doesNotMatch(proc.stderr, /agent_store_restored_from_backup/);
    assert.equal(parsed(await request(proc, 'GET', '/api/status')).restored_from_backup, false);
    await createSession(proc);
    await stopDaemon(proc);
    assert.equal(await sessionCount(backupOf(setup.data)), 1);
  });
});

describe('a refused start', () => {
  const bootstrap = (dataDir) => ({ token: 't'.repeat(32), cwd: '/tmp', user_data_dir: dataDir });

  //! A data folder whose store a daemon made and closed, with a few rows so
  //! that a cut leaves whole tables out.
  async function storedDataDir() {
    const dataDir = fs.mkdtempSync(path.join(scratch, 'refused-'));
    await stopDaemon(await startDaemon(BIN, bootstrap(dataDir), { launched }));
    await sqliteRun(agentDb(dataDir), `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000)
      INSERT INTO workspace_labels SELECT 'w'||i, printf('%.200c', 'x') FROM n;`);
    return dataDir;
  }

  //! Starts a daemon that is expected to refuse (its input stays open, so
  //! nothing but the refusal ends it); resolves with its exit and output.
  async function refusedStart(dataDir, { bin = BIN, args = [] } = {}) {
    const proc = launchDaemon(bin, { args, bootstrap: bootstrap(dataDir), launched });
    try {
      const exit = await within(60000, 'the refused start', proc.closed);
      return { ...exit, stdout: proc.stdout, stderr: proc.stderr };
    } finally {
      proc.child.stdin.end();
    }
  }

  function assertOneCauseLine(outcome, pattern) {
    assert.equal(outcome.stdout, '{"type":"failed"}\n');
    assert.equal(outcome.code, 1);
    const lines = outcome.stderr.split('\n').filter(Boolean);
    assert.equal(lines.length, 1, outcome.stderr);
    assert.match(lines[0], pattern);
    return lines[0];
  }

  const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

  test('for its database: one line with the code and the file, the database left as it is', async () => {
    const cases = [
      ['garbage', 'sqlite_corrupt', (file) => fs.writeFileSync(file, 'x'.repeat(8192))],
      ['cut short', 'sqlite_corrupt', (file) => fs.truncateSync(file, Math.floor(fs.statSync(file).size / 4))],
      ['newer schema', 'agent_schema_newer_than_supported', (file) => sqliteRun(file, 'PRAGMA user_version=16;')],
    ];
    for (const [name, code, damage] of cases) {
      for (const backup of ['good', 'none']) {
        const dataDir = await storedDataDir();
        const file = agentDb(dataDir);
        await damage(file);
        if (backup === 'none') fs.rmSync(backupOf(dataDir));
        const before = fs.readFileSync(file);
        const outcome = await refusedStart(dataDir);
        const line = assertOneCauseLine(outcome, new RegExp(`^\\[crewhall\\] start refused: ${code}: ${escape(file)}: `));
        const hint = `a good backup lies beside it: ${backupOf(dataDir)}`;
        assert.equal(line.includes(hint), backup === 'good', `${name}, ${backup} backup: ${line}`);
        assert.ok(before.equals(fs.readFileSync(file)), `${name}: the database changed`);
      }
    }
  });

  test('for a locked database and for a data folder another crewhall holds', async () => {
    const dataDir = await storedDataDir();
    const holder = spawn('sqlite3', [agentDb(dataDir)], { stdio: ['pipe', 'pipe', 'pipe'] });
    launched.add(holder);
    let out = '';
    holder.stdout.setEncoding('utf8');
    holder.stdout.on('data', (chunk) => {
      out += chunk;
    });
    holder.stdin.write("PRAGMA locking_mode=EXCLUSIVE;\nBEGIN EXCLUSIVE;\nSELECT 'held';\n");
    await until('the database locked', () => out.includes('held'));
    try {
      const outcome = await refusedStart(dataDir);
      const line = assertOneCauseLine(outcome, new RegExp(`^\\[crewhall\\] start refused: sqlite_busy: ${escape(agentDb(dataDir))}: `));
      // A locked database is nobody's damage: no backup is offered.
      assert.doesNotMatch(line, /backup/);
    } finally {
      holder.stdin.end('COMMIT;\n');
      await ended([holder.pid]);
    }

    const owner = await startDaemon(BIN, bootstrap(dataDir), { launched });
    try {
      const outcome = await refusedStart(dataDir);
      const lock = path.join(dataDir, 'agent', 'host.lock');
      assertOneCauseLine(outcome, new RegExp(`^\\[crewhall\\] start refused: agent_data_already_owned: ${escape(lock)}: `));
    } finally {
      await stopDaemon(owner);
    }
  });

  test('on a full disk', async (t) => {
    const dataDir = await storedDataDir();
    // A private mount namespace with a small file system that is full when
    // crewhall starts on a copy of the store.
    const probe = spawnSync('unshare', ['-m', '--propagation', 'private', 'true']);
    if (probe.status !== 0) {
      t.skip(`no private mount namespace here: ${probe.stderr}`);
      return;
    }
    const disk = fs.mkdtempSync(path.join(scratch, 'disk-'));
    const script = [
      'set -e',
      'mount -t tmpfs -o size=4m tmpfs "$DISK"',
      'cp -a "$DATA" "$DISK/data"',
      'dd if=/dev/zero of="$DISK/fill" bs=4096 2>/dev/null || true',
      'exec "$BIN"',
    ].join('\n');
    const outcome = await refusedStart(path.join(disk, 'data'), {
      bin: 'env',
      args: [`DISK=${disk}`, `DATA=${dataDir}`, `BIN=${BIN}`, 'unshare', '-m', '--propagation', 'private', 'sh', '-c', script],
    });
    const line = assertOneCauseLine(outcome, /^\[crewhall\] start refused: sqlite_(ioerr|full): /);
    assert.ok(line.includes(agentDb(path.join(disk, 'data'))), line);
    assert.ok(line.endsWith('; its disk is full'), line);
  });
});
