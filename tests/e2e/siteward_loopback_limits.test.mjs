// Black-box tests of siteward's plain HTTP connections on loopback under a
// local process that holds what it can: connections that send one byte of a
// request head and stop, and connections left idle after one request. They
// are cut by the head limit (also the idle limit between requests), handed
// in small (ZOLT_SITEWARD_HEAD_MS); while they are held, a new client is
// served or answered 503, never dropped without a word, and once they are
// cut a window's status is served again.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import path from 'node:path';

import { startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { BUSY, hold, inBatches, tokenGet } from './lib/flood.mjs';
import { GENEROUS_MS, until, within } from './lib/wait.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
const HELD = 1030;
const HEAD_MS = 10_000;

const { launched } = suiteScratch('siteward-loopback-');
// GET /api/v1/status as a window asks it.
const windowStatus = (daemon, attemptMs) => tokenGet(daemon, '/api/v1/status', attemptMs);

describe('siteward: loopback connections that hold their place', () => {
  const statusRequest = (daemon) =>
    `GET /api/v1/status HTTP/1.1\r\nhost: ${daemon.host}\r\nauthorization: Bearer ${daemon.token}\r\n\r\n`;
  const cases = [
    // Sent: one byte of a head. Ready: at once.
    { name: 'holding one byte of a head', send: () => 'G', answered: () => true },
    // Sent: a whole request, kept alive. Ready: once its answer (or the 503) is in.
    { name: 'idle after one request', send: statusRequest, answered: (seen) => seen.closed || /\r\n\r\n\{/.test(seen.text) },
  ];
  for (const c of cases) {
    test(`${HELD} connections ${c.name}: a new client is answered while they are held, served once they are cut`, async (t) => {
      const token = crypto.randomBytes(30).toString('base64url');
      const daemon = await startDaemon(BIN, { token }, { env: { ZOLT_SITEWARD_HEAD_MS: String(HEAD_MS) }, launched });
      daemon.token = token;
      const held = [];
      try {
        await inBatches(HELD, 100, () => hold(daemon.port, c.send(daemon)), held);
        await until('every held connection answered or waiting', () => held.every((h) => c.answered(h.seen)));
        const heldAt = Date.now();
        // While they are held a new client is served or told 503, never dropped.
        const whileHeld = await windowStatus(daemon, GENEROUS_MS);
        assert.ok(whileHeld.status === 200 || whileHeld.status === 503, `while held: ${JSON.stringify(whileHeld)}`);

        const ends = await within(GENEROUS_MS + HEAD_MS, 'every held connection to be cut or refused',
          Promise.all(held.map((h) => h.ended)));
        const cutAfter = Date.now() - heldAt;
        const refused = ends.filter((e) => BUSY.test(e.text));
        const served = ends.filter((e) => !BUSY.test(e.text));
        // Past the cap a connection is answered 503 (how many depends on how
        // fast they came); the others were served: a one-byte head gets
        // nothing, an idle connection its one answer, and then they are cut.
        for (const e of served) assert.match(e.text, c.send(daemon) === 'G' ? /^$/ : /^HTTP\/1\.1 200 /);
        const again = await until('a window is served again', async () => {
          const answer = await windowStatus(daemon);
          return answer.status === 200 ? answer : undefined;
        });
        assert.equal(again.status, 200);
        t.diagnostic(`${served.length} held and cut about ${cutAfter} ms after being held, ${refused.length} answered 503; ` +
          `while held: ${whileHeld.status}`);
      } finally {
        for (const h of held) h.socket.destroy();
      }
      await stopDaemon(daemon);
    });
  }
});
