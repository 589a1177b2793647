// The agent store read and seeded with Debian's sqlite3 shell, without
// blocking: the tests of one file run side by side in one process, and a
// synchronous child would freeze every other test's sockets and clocks for
// as long as sqlite3 runs (long enough, on a busy machine, to trip their
// waits and the daemon's header and write time limits).
import { execFile } from 'node:child_process';
import path from 'node:path';

//! The store's database file under a daemon's `user_data_dir`.
export const agentDb = (dataDir) => path.join(dataDir, 'agent', 'db', 'agent.sqlite');

function sqlite(args, input) {
  return new Promise((resolve, reject) => {
    const child = execFile('sqlite3', args, { encoding: 'utf8', maxBuffer: 1 << 28 }, (error, stdout, stderr) => {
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
