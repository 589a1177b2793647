// Starting the built programs the way Main does: a child with piped standard
// streams whose output the tests read.
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

//! The fake Node runtime child of the workspace daemon (tests/fakes).
export const FAKE_NODE_RUNTIME = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'fakes', 'fake_node_runtime.mjs');

//! A runtimeService record that starts the fake Node runtime with this
//! Node.js; it stays until the daemon closes its input. Its switches are
//! environment variables of the daemon (see the fake's header).
export function fakeRuntimeService(token, workspaceDataRoot, extra = {}) {
  return { executable: process.execPath, modulePath: FAKE_NODE_RUNTIME, token, workspaceDataRoot, ...extra };
}

// Starts `bin` and records it in `launched` (so a suite can kill leftovers).
// `stdout` and `stderr` collect everything printed; `firstLine` resolves with
// the first line, or with what was printed before the program exited.
export function launchDaemon(bin, { args = [], env, launched } = {}) {
  const options = { stdio: ['pipe', 'pipe', 'pipe'] };
  if (env) options.env = { ...process.env, ...env };
  const child = spawn(bin, args, options);
  launched?.add(child);
  const proc = { child, stdout: '', stderr: '' };
  proc.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  proc.firstLine = new Promise((resolve) => {
    child.stdout.on('data', (chunk) => {
      proc.stdout += chunk;
      if (proc.stdout.includes('\n')) resolve(proc.stdout.slice(0, proc.stdout.indexOf('\n') + 1));
    });
    proc.exited.then(() => resolve(proc.stdout));
  });
  child.stderr.on('data', (chunk) => {
    proc.stderr += chunk;
  });
  // Writes after the program has gone are not a test's concern.
  child.stdin.on('error', () => {});
  return proc;
}

// Starts toolgate with `token` and waits for its ready line.
export async function startToolgate(token) {
  const bin = path.join(process.env.BACKEND_BIN_DIR ?? '', 'toolgate');
  const child = spawn(bin, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (c) => (stderr += c));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const lines = readline.createInterface({ input: child.stdout });
  const line = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('error', reject);
    exited.then(({ code }) => reject(new Error(`toolgate exited early (code ${code}): ${stderr}`)));
    child.stdin.write(JSON.stringify({ token }) + '\n');
  });
  const port = Number(JSON.parse(line).endpoint.match(/:([0-9]+)\/mcp$/)[1]);
  return { child, port, host: `127.0.0.1:${port}`, exited, stderr: () => stderr };
}
