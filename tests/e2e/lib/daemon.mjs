// Starting the built programs the way Main does: a child with piped standard
// streams whose output the tests read.
import { spawn } from 'node:child_process';
import path from 'node:path';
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
// `stdout` and `stderr` collect everything printed; `exited` resolves with
// { code, signal } (and `error`, code and signal null, when the program could
// not be started); `firstLine` resolves with the first line, its newline
// included, or with what was printed before the program exited.
export function launchDaemon(bin, { args = [], env, launched } = {}) {
  const options = { stdio: ['pipe', 'pipe', 'pipe'] };
  if (env) options.env = { ...process.env, ...env };
  const child = spawn(bin, args, options);
  launched?.add(child);
  const proc = { child, stdout: '', stderr: '' };
  proc.exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => resolve({ code, signal }));
    // No 'exit' follows a failed start.
    child.on('error', (error) => {
      if (child.pid === undefined) resolve({ code: null, signal: null, error });
    });
  });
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

// Runs `bin` to its end with `input` as the whole of its standard input;
// resolves with its exit ({ code, signal }) and everything it printed.
export async function runWithInput(bin, input, options = {}) {
  const proc = launchDaemon(bin, options);
  proc.child.stdin.end(input);
  const exit = await proc.exited;
  return { ...exit, stdout: proc.stdout, stderr: proc.stderr };
}

// Starts toolgate with `token` and waits for its ready line (`line`, without
// its newline); rejects when toolgate exits first. Standard input stays open.
export async function startToolgate(token) {
  const proc = launchDaemon(path.join(process.env.BACKEND_BIN_DIR ?? '', 'toolgate'));
  proc.child.stdin.write(JSON.stringify({ token }) + '\n');
  const line = await proc.firstLine;
  if (!line.endsWith('\n')) {
    const { code } = await proc.exited;
    throw new Error(`toolgate exited before its ready line (code ${code}): ${proc.stderr}`);
  }
  proc.line = line.slice(0, -1);
  proc.port = Number(JSON.parse(proc.line).endpoint.match(/:([0-9]+)\/mcp$/)[1]);
  proc.host = `127.0.0.1:${proc.port}`;
  proc.token = token;
  return proc;
}
