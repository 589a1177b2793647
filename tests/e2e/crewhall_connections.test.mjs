// Black-box tests of crewhall under a flood of local connections that each
// trickle a request head a byte a second, started with a soft descriptor
// limit of 1,024 (a common default): with the hard limit above it, and with
// the hard limit at 1,024 too. While they are held a new client is answered
// (served, or 503 past the connection cap), never left waiting; once the
// head limit has cut them, the daemon serves again without a restart. The
// head limit is handed in small (ZOLT_CREWHALL_HEAD_MS).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

import { startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { GENEROUS_MS, until, within } from './lib/wait.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'crewhall');
const HELD = 1100;
const HEAD_MS = 10_000;

const { scratch, launched } = suiteScratch('crewhall-connections-');

//! The hard descriptor limit this process may hand on.
function hardDescriptorLimit() {
  const line = fs.readFileSync('/proc/self/limits', 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  return line.trim().split(/\s+/)[4];
}

// GET /api/status with the token on a connection of its own; { status } or,
// when the connection ends without an answer (or none comes within the
// attempt's time), { error }.
function status(daemon, attemptMs = 5000) {
  return new Promise((resolve) => {
    const req = http.request({
      host: '127.0.0.1', port: daemon.port, path: '/api/status', agent: false, timeout: attemptMs,
      headers: { host: daemon.host, authorization: `Bearer ${daemon.token}` },
    }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (body += c));
      res.on('end', () => resolve({ status: res.statusCode, body }));
      res.on('error', (error) => resolve({ error: error.code ?? String(error) }));
    });
    req.on('timeout', () => req.destroy(new Error('no answer')));
    req.on('error', (error) => resolve({ error: error.code ?? error.message }));
    req.end();
  });
}

// A connection that sends the first byte of `text` at once and one more
// each second; `ended` resolves with what came back once the daemon closed it.
function slowHead(port, text) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    const seen = { text: '', closed: false };
    let ticking;
    const ended = new Promise((done) => {
      socket.on('data', (c) => (seen.text += c));
      socket.on('error', (e) => (seen.error = e.code));
      socket.on('close', () => {
        clearInterval(ticking);
        seen.closed = true;
        done(seen);
      });
    });
    socket.once('connect', () => {
      let sent = 1;
      socket.write(text.slice(0, 1));
      ticking = setInterval(() => {
        if (sent < text.length && !socket.destroyed) socket.write(text[sent++]);
      }, 1000);
      resolve({ socket, seen, ended });
    });
    socket.once('error', reject);
  });
}

describe('crewhall under slow heads with a soft descriptor limit of 1,024', () => {
  const cases = [
    { name: 'the hard limit above it', limit: `1024:${hardDescriptorLimit()}` },
    { name: 'the hard limit at 1,024 too', limit: '1024:1024' },
  ];
  for (const c of cases) {
    test(`${HELD} slow heads, ${c.name}: answered while held, served again once they are cut`, async (t) => {
      const token = crypto.randomBytes(24).toString('hex');
      const config = { token, cwd: '/tmp', user_data_dir: path.join(scratch, crypto.randomUUID()) };
      const daemon = await startDaemon('prlimit', config, {
        args: [`--nofile=${c.limit}`, '--', BIN], env: { ZOLT_CREWHALL_HEAD_MS: String(HEAD_MS) }, launched,
      });
      daemon.token = token;
      const held = [];
      try {
        const head = `GET /api/status HTTP/1.1\r\nhost: ${daemon.host}\r\nauthorization: Bearer ${token}\r\n\r\n`;
        for (let i = 0; i < HELD; i += 100) {
          held.push(...await Promise.all(Array.from({ length: Math.min(100, HELD - i) }, () => slowHead(daemon.port, head))));
        }
        // While they are held a new client is served or told 503, never left silent.
        const whileHeld = await status(daemon, GENEROUS_MS);
        assert.ok(whileHeld.status === 200 || whileHeld.status === 503, `while held: ${JSON.stringify(whileHeld)}`);

        const ends = await within(GENEROUS_MS + HEAD_MS, 'every slow head to be cut or refused',
          Promise.all(held.map((h) => h.ended)));
        const allEnded = Date.now();
        const refused = ends.filter((e) => e.text !== '');
        for (const e of refused) assert.match(e.text, /^HTTP\/1\.1 503 [^]*\{"error":"too_many_connections"\}$/);
        const again = await until('status answers again', async () => {
          const answer = await status(daemon);
          return answer.status === 200 ? answer : undefined;
        });
        assert.equal(again.status, 200);
        t.diagnostic(`${HELD - refused.length} held until cut, ${refused.length} answered 503; ` +
          `while held: ${whileHeld.status}; served ${Date.now() - allEnded} ms after the last was cut`);
        // The cap met the flood, not the descriptor table.
        assert.doesNotMatch(daemon.stderr, /accept failed/);
      } finally {
        for (const h of held) h.socket.destroy();
      }
      await stopDaemon(daemon);
    });
  }
});
