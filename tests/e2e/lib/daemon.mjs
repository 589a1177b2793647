// Starting the built programs the way Main does: a child with piped standard
// streams whose output the tests read. Every suite starts and stops its
// daemons (and the test tools it drives) through this file.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after } from 'node:test';
import { fileURLToPath } from 'node:url';

//! The fake Node runtime child of the workspace daemon (tests/fakes).
export const FAKE_NODE_RUNTIME = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'fakes', 'fake_node_runtime.mjs');

//! A runtimeService record that starts the fake Node runtime with this
//! Node.js; it stays until the daemon closes its input. Its switches are
//! environment variables of the daemon (see the fake's header).
export function fakeRuntimeService(token, workspaceDataRoot, extra = {}) {
  return { executable: process.execPath, modulePath: FAKE_NODE_RUNTIME, token, workspaceDataRoot, ...extra };
}

// A suite's set of launched processes: whatever is still running when the
// suite ends (a failed test may leave a daemon waiting for its stop order) is
// killed.
export function trackLaunched() {
  const launched = new Set();
  after(() => {
    for (const child of launched) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  });
  return launched;
}

// A suite's scratch folder (its real path, as the daemons canonicalise roots)
// and its launched-process set; both are cleaned up when the suite ends.
export function suiteScratch(prefix) {
  const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  const launched = trackLaunched();
  // A daemon that is still ending may write one last file while the folder goes.
  after(() => fs.rmSync(scratch, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 }));
  return { scratch, launched };
}

// `env` (an environment to add, as `launchDaemon` takes it) with
// AddressSanitizer's quarantine off, for a daemon whose resident memory a
// test bounds: freed memory waits there (256 MB by default) before reuse, so
// a volume that passes through the daemon alone would pass a budget. The
// daemon's use of freed memory is checked by the other suites; a build
// without the sanitizer ignores the variable.
export function withoutQuarantine(env = {}) {
  return { ...env, ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'quarantine_size_mb=0'].filter(Boolean).join(':') };
}

// What a byte of growth of `pid`'s own memory costs in resident memory, for
// a test that bounds that growth: under ThreadSanitizer every byte the
// program touches has up to four bytes of shadow and half a byte of
// metadata beside it, resident for good, so a bound on the growth is this
// many times the bound of a plain build (a leak grows by as much more). A
// plain build, and AddressSanitizer with its quarantine off (its shadow is
// an eighth), count one. g++ links the thread runtime as a shared library:
// its mapping tells the build.
export function residentCost(pid) {
  return /\/libtsan\.so/.test(fs.readFileSync(`/proc/${pid}/maps`, 'utf8')) ? 5.5 : 1;
}

// Starts `bin` and records it in `launched` (so a suite can kill leftovers).
// `bootstrap`, when given, is written at once as one JSON line, without
// waiting for any answer. `env` adds to this process's environment, or is the
// whole environment with `inheritEnv: false`. `stdout` and `stderr` collect
// everything printed (`stdout` as a Buffer with `binary: true`, for programs
// that speak frames rather than lines); `exited` resolves with
// { code, signal } (and `error`, code and signal null, when the program could
// not be started); `closed` resolves the same once its output has ended too,
// so `stdout` and `stderr` are whole; `firstLine` (text output only) resolves
// with the first line, its newline included, or with what was printed before
// the program exited.
export function launchDaemon(bin, { args = [], env, inheritEnv = true, binary = false, bootstrap, launched } = {}) {
  const options = { stdio: ['pipe', 'pipe', 'pipe'] };
  if (env || !inheritEnv) options.env = inheritEnv ? { ...process.env, ...env } : { ...env };
  const child = spawn(bin, args, options);
  launched?.add(child);
  const proc = { child, stdout: binary ? Buffer.alloc(0) : '', stderr: '' };
  const failed = new Promise((resolve) => {
    // No 'exit' follows a failed start.
    child.on('error', (error) => {
      if (child.pid === undefined) resolve({ code: null, signal: null, error });
    });
  });
  proc.exited = Promise.race([failed, new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })))]);
  proc.closed = Promise.race([failed, new Promise((resolve) => child.once('close', (code, signal) => resolve({ code, signal })))]);
  if (binary) {
    child.stdout.on('data', (chunk) => {
      proc.stdout = Buffer.concat([proc.stdout, chunk]);
    });
  } else {
    proc.firstLine = new Promise((resolve) => {
      child.stdout.on('data', (chunk) => {
        proc.stdout += chunk;
        if (proc.stdout.includes('\n')) resolve(proc.stdout.slice(0, proc.stdout.indexOf('\n') + 1));
      });
      proc.exited.then(() => resolve(proc.stdout));
    });
  }
  child.stderr.on('data', (chunk) => {
    proc.stderr += chunk;
  });
  // Writes after the program has gone are not a test's concern.
  child.stdin.on('error', () => {});
  if (bootstrap !== undefined) child.stdin.write(JSON.stringify(bootstrap) + '\n');
  return proc;
}

// Runs `bin` to its end with `input` (text or bytes) as the whole of its
// standard input; resolves with its exit ({ code, signal }) and everything it
// printed. `options` are `launchDaemon`'s.
export async function runWithInput(bin, input, options = {}) {
  const proc = launchDaemon(bin, options);
  proc.child.stdin.end(input);
  const exit = await proc.closed;
  return { ...exit, stdout: proc.stdout, stderr: proc.stderr };
}

// Starts `bin`, sends `bootstrap` (an object, written as one JSON line) and
// waits for the ready line; standard input stays open (closing it is the stop
// order). Resolves with the launched process plus `line` (the ready line
// without its newline), `ready` (parsed), `endpoint`, `port` and `host`.
// Fails when the program exits or prints anything but a JSON ready line with
// an endpoint first. `args`, `env` and `launched` are `launchDaemon`'s.
export async function startDaemon(bin, bootstrap, options = {}) {
  const proc = launchDaemon(bin, { ...options, bootstrap });
  const line = await proc.firstLine;
  let ready;
  try {
    ready = line.endsWith('\n') ? JSON.parse(line) : undefined;
  } catch {
    ready = undefined;
  }
  assert.ok(typeof ready?.endpoint === 'string',
    `${path.basename(bin)}: expected a ready line, got ${JSON.stringify(line)}; stderr: ${proc.stderr}`);
  proc.line = line.slice(0, -1);
  proc.ready = ready;
  proc.endpoint = ready.endpoint;
  proc.port = Number(new URL(ready.endpoint).port);
  proc.host = `127.0.0.1:${proc.port}`;
  return proc;
}

// Closes the daemon's standard input, its stop order, and waits for its exit,
// which must have `code` (0 unless said otherwise; `checkCode: false` for a
// caller that checks the exit itself). Resolves with the exit.
export async function stopDaemon(proc, { code = 0, checkCode = true } = {}) {
  proc.child.stdin.end();
  const exit = await proc.exited;
  if (checkCode) assert.equal(exit.code, code, proc.stderr);
  return exit;
}

// Starts toolgate with `token` (and `options.cli`, the bootstrap's settings
// of the IDE's command-line program, when given) and waits for its ready line.
// With `options.descriptors` it runs under that descriptor limit, soft and
// hard (prlimit; it fails to start where the hard limit is lower), so that
// its connection cap does not depend on the machine's limit.
export async function startToolgate(token, options = {}) {
  const bootstrap = options.cli === undefined ? { token } : { token, cli: options.cli };
  const bin = path.join(process.env.BACKEND_BIN_DIR ?? '', 'toolgate');
  const { descriptors, ...rest } = options;
  const proc = descriptors === undefined
    ? await startDaemon(bin, bootstrap, rest)
    : await startDaemon('prlimit', bootstrap, { ...rest, args: [`--nofile=${descriptors}:${descriptors}`, '--', bin, ...(rest.args ?? [])] });
  proc.token = token;
  return proc;
}

//! A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
export function memoryKiB(pid, field) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${field}:`));
  return Number(line.split(/\s+/)[1]);
}

//! The peak resident memory of `pid` from now on: `grewMiB()` its growth so
//! far. Where the kernel lets the high-water mark be reset (`reset`), the
//! growth counts from the memory resident now; else from the earlier peak.
export function peakFromNow(pid) {
  let reset = true;
  try {
    fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
  } catch {
    reset = false;
  }
  const base = memoryKiB(pid, reset ? 'VmRSS' : 'VmHWM');
  return { reset, grewMiB: () => (memoryKiB(pid, 'VmHWM') - base) / 1024 };
}
