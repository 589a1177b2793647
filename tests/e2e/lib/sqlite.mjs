// The agent store read and seeded with Debian's sqlite3 shell, without
// blocking: the tests of one file run side by side in one process, and a
// synchronous child would freeze every other test's sockets and clocks for
// as long as sqlite3 runs (long enough, on a busy machine, to trip their
// waits and the daemon's header and write time limits).
import { execFile } from 'node:child_process';
import path from 'node:path';

import { GENEROUS_MS } from './wait.mjs';

//! The store's database file under a daemon's `user_data_dir`.
export const agentDb = (dataDir) => path.join(dataDir, 'agent', 'db', 'agent.sqlite');

// The daemon writes its store while a test reads or seeds it: each waits for
// the other's lock (the daemon with a busy timeout of its own) instead of
// failing at once with "database is locked".
const BUSY = ['-cmd', `.timeout ${GENEROUS_MS}`];

//! The arguments of a sqlite3 shell on `file` that waits for the daemon's
//! lock, for a test that keeps a shell of its own open.
export const sqliteShellArgs = (file) => [...BUSY, file];

function sqlite(args, input) {
  return new Promise((resolve, reject) => {
    const child = execFile('sqlite3', [...BUSY, ...args], { encoding: 'utf8', maxBuffer: 1 << 28 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`sqlite3 failed: ${error.message}${stderr}`));
      else resolve(stdout);
    });
    // sqlite3 may end before it has read its input (a query given as an
    // argument, or a failed script); its exit status tells what happened.
    child.stdin.on('error', () => {});
    if (input === undefined) child.stdin.end();
    else child.stdin.end(input);
  });
}

//! Runs `script` (statements separated by semicolons) on the database file.
export const sqliteRun = (file, script) => sqlite([file], script);

//! The rows of one query as objects.
export async function sqliteRows(file, sql) {
  const out = await sqlite(['-json', file, sql]);
  return out.trim() ? JSON.parse(out) : [];
}
