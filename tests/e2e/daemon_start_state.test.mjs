// What the three daemons keep of the state they were started in: the
// programs they start (a terminal's shell, an agent program, the IDE's
// command-line program) get the soft descriptor limit the daemon was given,
// not the one it raised for itself; and a stop signal the daemon was started
// with ignored (nohup, a shell's background job) stays ignored.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { fakeAgentSetup } from './lib/fake_agent.mjs';
import { request } from './lib/http.mjs';
import { until } from './lib/wait.mjs';

const BIN_DIR = process.env.BACKEND_BIN_DIR ?? '';
const SITEWARD = path.join(BIN_DIR, 'siteward');
const CREWHALL = path.join(BIN_DIR, 'crewhall');
const TOOLGATE = path.join(BIN_DIR, 'toolgate');
const { scratch, launched } = suiteScratch('daemon-start-state-');

const token = () => crypto.randomBytes(24).toString('hex');
// The soft limit the daemons are started with; the hard one is this
// process's own, which they raise their soft limit to.
const SOFT = 1024;
const HARD = execFileSync('sh', ['-c', 'ulimit -Hn'], { encoding: 'utf8' }).trim();
const noRoomAbove = HARD !== 'unlimited' && Number(HARD) <= SOFT;

//! Starts `bin` under the soft limit SOFT (and the hard limit HARD).
function startLimited(bin, bootstrap, options = {}) {
  return startDaemon('prlimit', bootstrap, { ...options, launched, args: [`--nofile=${SOFT}:${HARD}`, '--', bin] });
}

//! Lines of `file` once it holds a whole one.
async function linesOf(file, what) {
  await until(what, () => fs.existsSync(file) && fs.readFileSync(file, 'utf8').endsWith('\n'));
  return fs.readFileSync(file, 'utf8').trim().split('\n');
}

describe('the programs a daemon starts keep the descriptor limit it was given', { skip: noRoomAbove && 'no hard limit above 1024' }, () => {
  test('siteward: a terminal\'s shell', async () => {
    const root = fs.mkdtempSync(path.join(scratch, 'siteward-'));
    const marks = path.join(root, '..', `${path.basename(root)}-limit`);
    const shell = path.join(root, '..', `${path.basename(root)}-shell.sh`);
    fs.writeFileSync(shell, `#!/bin/sh\nulimit -n > ${marks}.part\nmv ${marks}.part ${marks}\n`, { mode: 0o755 });
    const config = { token: token(), projects: [{ projectId: 'p1', name: 'P1', root }] };
    const proc = await startLimited(SITEWARD, config, { env: { SHELL: shell } });
    try {
      assert.equal((await request(proc, config.token, 'POST', '/api/v1/workspaces', { body: { projectId: 'p1' } })).status, 200);
      const created = await request(proc, config.token, 'POST', '/api/v1/workspaces/p1/terminals',
        { body: { requestId: 'limit', rows: 24, cols: 80 } });
      assert.equal(created.status, 200, created.text);
      assert.deepEqual(await linesOf(marks, 'the shell to write its limit'), [String(SOFT)]);
    } finally {
      await stopDaemon(proc, { checkCode: false });
    }
  });

  test('crewhall: an agent program', async () => {
    const setup = fakeAgentSetup(scratch, ['claude']);
    const limits = path.join(setup.root, 'limits');
    // The fake program itself, moved aside, behind a wrapper that notes the limit of each start.
    fs.mkdirSync(path.join(setup.root, 'real'));
    fs.renameSync(path.join(setup.bin, 'claude'), path.join(setup.root, 'real', 'claude'));
    fs.writeFileSync(path.join(setup.bin, 'claude'),
      `#!/bin/sh\nulimit -n >> ${limits}\nexec ${path.join(setup.root, 'real', 'claude')} "$@"\n`, { mode: 0o755 });
    const proc = await startLimited(CREWHALL, { token: token(), cwd: setup.cwd, user_data_dir: setup.data }, { env: setup.env });
    try {
      const seen = await linesOf(limits, 'the agent program to start');
      assert.deepEqual([...new Set(seen)], [String(SOFT)]);
    } finally {
      await stopDaemon(proc, { checkCode: false });
    }
  });

  test('toolgate: the IDE\'s command-line program', async () => {
    const dir = fs.mkdtempSync(path.join(scratch, 'cli-'));
    const marks = path.join(dir, 'limit');
    fs.writeFileSync(path.join(dir, 'dwem'), `#!/bin/sh\nulimit -n >> ${marks}\necho 1.0.0\n`, { mode: 0o755 });
    const proc = await startLimited(TOOLGATE, { token: 't0k', cli: { product: 'dwem', searchPath: dir } });
    try {
      const mcp = { 'content-type': 'application/json', accept: 'application/json, text/event-stream' };
      const session = await mcpSession(proc, mcp);
      const call = JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'ide.getCli', arguments: {} } });
      const answer = await request(proc, null, 'POST', '/mcp', { headers: { ...mcp, 'mcp-session-id': session }, raw: call });
      assert.equal(answer.status, 200, answer.text);
      assert.deepEqual(await linesOf(marks, 'the version command to run'), [String(SOFT)]);
    } finally {
      await stopDaemon(proc, { checkCode: false });
    }
  });
});

//! Opens an MCP session on toolgate and gives its id (a header of the
//! answer, which the plain request helper does not hand back).
async function mcpSession(proc, headers) {
  const body = JSON.stringify({
    jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
  });
  const id = await new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: proc.port, method: 'POST', path: '/mcp', agent: false,
      headers: { host: proc.host, ...headers, 'content-length': Buffer.byteLength(body) } }, (res) => {
      assert.equal(res.statusCode, 200);
      res.resume();
      res.on('end', () => resolve(res.headers['mcp-session-id']));
    });
    req.on('error', reject);
    req.end(body);
  });
  const initialized = JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' });
  const done = await request(proc, null, 'POST', '/mcp', { headers: { ...headers, 'mcp-session-id': id }, raw: initialized });
  assert.equal(done.status, 202, done.text);
  return id;
}

describe('a stop signal ignored at start stays ignored', () => {
  // SIGHUP's bit in a mask of /proc/<pid>/status ("SigIgn", "SigCgt").
  const SIGHUP_BIT = 1n << 0n;
  const maskOf = (pid, field) => BigInt(`0x${fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s*([0-9a-f]+)$`, 'm'))[1]}`);

  const daemons = [
    { name: 'siteward', bin: SITEWARD, route: '/api/v1/status',
      bootstrap: (t) => ({ token: t, projects: [{ projectId: 'p1', name: 'P1', root: fs.mkdtempSync(path.join(scratch, 'hup-')) }] }) },
    { name: 'crewhall', bin: CREWHALL, route: '/api/status',
      bootstrap: (t) => {
        const setup = fakeAgentSetup(scratch, []);
        return { token: t, cwd: setup.cwd, user_data_dir: setup.data };
      } },
    { name: 'toolgate', bin: TOOLGATE, route: '/health', bootstrap: (t) => ({ token: t }) },
  ];
  for (const daemon of daemons) {
    test(`${daemon.name}: started under nohup, SIGHUP leaves it serving`, async () => {
      const t = token();
      // As nohup starts it: SIGHUP ignored across the exec.
      const proc = await startDaemon('sh', daemon.bootstrap(t), { launched, args: ['-c', 'trap "" HUP; exec "$0"', daemon.bin] });
      try {
        const pid = proc.child.pid;
        assert.equal(maskOf(pid, 'SigIgn') & SIGHUP_BIT, SIGHUP_BIT, 'SIGHUP is still ignored');
        assert.equal(maskOf(pid, 'SigCgt') & SIGHUP_BIT, 0n, 'SIGHUP is not taken over');
        proc.child.kill('SIGHUP');
        const answer = await request(proc, t, 'GET', daemon.route);
        assert.equal(answer.status, 200, answer.text);
        assert.equal(proc.child.exitCode, null, proc.stderr);
      } finally {
        const exit = await stopDaemon(proc, { checkCode: false });
        assert.deepEqual(exit, { code: 0, signal: null }, proc.stderr);
      }
    });
  }
});
