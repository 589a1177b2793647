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
import path from 'node:path';

import { startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { BUSY, hold, inBatches, tokenGet } from './lib/flood.mjs';
import { GENEROUS_MS, until, within } from './lib/wait.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'crewhall');
const HELD = 1100;
const HEAD_MS = 10_000;

const { scratch, launched } = suiteScratch('crewhall-connections-');
const status = (daemon, attemptMs) => tokenGet(daemon, '/api/status', attemptMs);

//! The hard descriptor limit this process may hand on.
function hardDescriptorLimit() {
  const line = fs.readFileSync('/proc/self/limits', 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  return line.trim().split(/\s+/)[4];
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
        await inBatches(HELD, 100, () => hold(daemon.port, head, { byteEveryMs: 1000 }), held);
        // While they are held a new client is served or told 503, never left silent.
        const whileHeld = await status(daemon, GENEROUS_MS);
        assert.ok(whileHeld.status === 200 || whileHeld.status === 503, `while held: ${JSON.stringify(whileHeld)}`);

        const ends = await within(GENEROUS_MS + HEAD_MS, 'every slow head to be cut or refused',
          Promise.all(held.map((h) => h.ended)));
        const allEnded = Date.now();
        const refused = ends.filter((e) => e.text !== '');
        for (const e of refused) assert.match(e.text, BUSY);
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
