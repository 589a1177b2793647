// Black-box test of typing into a busy terminal: a job of the shell prints
// every 2 ms while a window types a thousand numbered lines, one every 5 ms.
// Every line must reach the shell whichever way it is typed: a binary stream
// message, a JSON "input" stream message, or the HTTP input route.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import WebSocket from 'ws';

import { startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { request } from './lib/http.mjs';
import { scriptedShell } from './lib/terminals.mjs';
import { delay, poll } from './lib/wait.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
const { scratch, launched } = suiteScratch('siteward-terminal-typing-');
const TOKEN = crypto.randomBytes(30).toString('base64url');
const LINES = 1000;
const TYPE_EVERY_MS = 5;

let daemon;
after(async () => {
  if (daemon) await stopDaemon(daemon, { checkCode: false });
});

// No echo, so only the shell's answer names a line; a job prints a tick
// every 2 ms; each typed line is run as it comes.
const BUSY_SHELL = 'stty -echo\n' +
  'perl -e \'$|=1; while (1) { print "tick\\n"; select(undef, undef, undef, 0.002) }\' &\n' +
  'while read line; do eval "$line"; done\n';

//! The typed line for number `n`: its answer is "got-<n>", a text that the
//! line itself does not hold.
const typed = (n) => `echo "g""ot-${n}"\n`;

describe('siteward terminals: typing beside output', () => {
  test('every typed line reaches the shell while a job prints, whichever way it is typed', async () => {
    const scripts = scriptedShell(scratch);
    const root = path.join(scratch, 'p1');
    fs.mkdirSync(root, { recursive: true });
    daemon = await startDaemon(BIN, { token: TOKEN, projects: [{ projectId: 'p1', name: 'P1', root }] },
      { launched, env: { SHELL: scripts.shell } });
    const api = (method, route, options) => request(daemon, TOKEN, method, route, options);
    assert.equal((await api('POST', '/api/v1/workspaces', { body: { projectId: 'p1' } })).status, 200);
    const headers = { authorization: `Bearer ${TOKEN}`, host: daemon.host };

    // Each row: how a line is typed, given the open stream and the terminal.
    const rows = [
      ['binary stream message', (ws) => (n) => ws.send(Buffer.from(typed(n)))],
      ['JSON "input" stream message', (ws) => (n) => ws.send(JSON.stringify({ type: 'input', data: typed(n) }))],
      ['HTTP input route', (ws, id) => (n) => api('POST', `/api/v1/terminals/${id}/input`,
        { body: { generation: 1, data: typed(n) } }).then((a) => assert.equal(a.status, 200, a.text))],
    ];
    // The lines whose answer never came, by way of typing.
    const missing = {};
    for (const [way, typer] of rows) {
      scripts.next(BUSY_SHELL);
      const created = await api('POST', '/api/v1/workspaces/p1/terminals', { body: { requestId: way, rows: 24, cols: 80 } });
      assert.equal(created.status, 200, created.text);
      await scripts.claimed();
      const id = JSON.parse(created.text).terminalId;
      let text = '';
      const ws = new WebSocket(`ws://127.0.0.1:${daemon.port}/api/v1/streams/terminals/${id}?cursor=0`, { headers });
      ws.on('message', (data, binary) => { if (binary) text += data.toString('latin1'); });
      await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
      // The job prints before anything is typed, so every line meets output.
      await poll(() => text.includes('tick'), 10000);
      assert.ok(text.includes('tick'), `${way}: the job never printed`);

      const type = typer(ws, id);
      const sent = [];
      const started = Date.now();
      for (let n = 0; n < LINES; n += 1) {
        sent.push(type(n));
        await delay(TYPE_EVERY_MS);
      }
      await Promise.all(sent);
      const answered = () => {
        const seen = new Set(text.match(/got-\d+/g) ?? []);
        return Array.from({ length: LINES }, (_, n) => n).filter((n) => !seen.has(`got-${n}`));
      };
      await poll(() => answered().length === 0, 20000);
      missing[way] = answered();
      console.log(`${way}: ${LINES - missing[way].length} of ${LINES} lines answered in ${Date.now() - started} ms`);
      ws.close();
      const stopped = await api('POST', `/api/v1/terminals/${id}/stop`, { body: { generation: 1, requestId: `stop-${way}` } });
      assert.equal(stopped.status, 200, stopped.text);
    }
    assert.deepEqual(missing, Object.fromEntries(rows.map(([way]) => [way, []])));
  });
});
