// Black-box tests of the diagnostic log (platform/log.hpp) through a small
// program that writes its lines as a daemon does: what reaches standard error
// when it is a regular file (as crewlink gives crewhall its log) or a pipe that
// its reader reads. A burst larger than the log's queue arrives whole and in
// order, however late the log's own thread gets the CPU (a line that finds the
// queue full waits for room, up to a second from when the queue was first found
// full: each burst here passes the queue's 256 KiB by less than one write of
// the log's thread, which a loaded machine makes well within that); the lines
// written just before the program ends, normally or not, are there too, and the
// way it ended is the same as without the log.
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { GENEROUS_MS, within } from './lib/wait.mjs';

const TOOL = path.join(process.env.BACKEND_TOOLS_DIR ?? '', 'log_lines_tool');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'log-lines-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

// Runs the tool with standard error on `output` ('file' or 'pipe'); resolves
// with what reached it, the exit code and the signal that ended it.
async function run(args, output) {
  let file;
  let fd;
  if (output === 'file') {
    file = path.join(scratch, `${args.join('-')}.log`);
    fd = fs.openSync(file, 'w');
  }
  const child = spawn(TOOL, args, { stdio: ['ignore', 'pipe', output === 'file' ? fd : 'pipe'] });
  if (fd !== undefined) fs.closeSync(fd);
  const err = [];
  if (output === 'pipe') child.stderr.on('data', (chunk) => err.push(chunk));
  const stdout = [];
  child.stdout.on('data', (chunk) => stdout.push(chunk));
  const ended = new Promise((resolve, reject) => {
    child.once('error', reject);
    // 'close': the process has ended and its pipes are read to their end.
    child.once('close', (code, signal) => resolve({ code, signal }));
  });
  const { code, signal } = await within(GENEROUS_MS * 3, `log_lines_tool ${args.join(' ')}`, ended).catch((error) => {
    child.kill('SIGKILL');
    throw error;
  });
  const text = output === 'file' ? fs.readFileSync(file, 'utf8') : Buffer.concat(err).toString('utf8');
  return { text, code, signal, stdout: Buffer.concat(stdout).toString('utf8') };
}

const burstLine = (i, bytes) => `[burst] ${String(i).padStart(6, '0')} ${'x'.repeat(bytes - 16)}\n`;

describe('a burst larger than the queue reaches an output that takes it', () => {
  for (const output of ['file', 'pipe']) {
    for (const [count, bytes] of [[1400, 200], [2300, 120], [280, 1000]]) {
      test(`${count} lines of ${bytes} bytes into a ${output === 'file' ? 'regular file' : 'pipe that is read'}`, async () => {
        const { text, code, signal } = await run(['burst', String(count), String(bytes)], output);
        assert.deepEqual({ code, signal }, { code: 0, signal: null });
        const lines = text.split(/(?<=\n)/);
        assert.equal(lines.length, count, `lines that arrived; the last: ${JSON.stringify(lines.at(-1)?.slice(0, 80))}`);
        for (let i = 0; i < count; ++i) {
          if (lines[i] !== burstLine(i, bytes)) assert.fail(`line ${i}: ${JSON.stringify(lines[i].slice(0, 80))}`);
        }
      });
    }
  }
});

describe('the lines written before the end reach the output, and the end stays what it was', () => {
  // A sanitizer build keeps the sanitizer's own handlers of fatal signals.
  let handlers;
  before(async () => {
    handlers = (await run(['handlers'], 'pipe')).stdout.trim();
    assert.match(handlers, /^(signals|sanitizer)$/);
  });
  const threeLines = '[end] line 1 of 3\n[end] line 2 of 3\n[end] line 3 of 3\n';
  const both = ['file', 'pipe'];
  for (const [ending, expected, written, needsSignals, outputs = both] of [
    ['return', { code: 0, signal: null }, threeLines, false],
    ['exception', { code: null, signal: 'SIGABRT' }, threeLines, false],
    ['fatal', { code: null, signal: 'SIGABRT' }, `${threeLines}[end] fatal\n`, false],
    ['abort', { code: null, signal: 'SIGABRT' }, threeLines, true],
    ['raise-segv', { code: null, signal: 'SIGSEGV' }, threeLines, true],
    ['fault', { code: null, signal: 'SIGSEGV' }, threeLines, true],
    // The log's thread is held before it takes a line, so the lines wait in
    // its queue (on a pipe the caller writes them itself) when another
    // helper thread faults.
    ['helper-fault', { code: null, signal: 'SIGSEGV' }, threeLines, true],
    // The log's own thread throws while it holds its queue: its lines go
    // with it, but the end still comes, by SIGABRT, and says why. On a pipe
    // the caller writes the lines itself, and the log's thread never runs.
    ['writer-throws', { code: null, signal: 'SIGABRT' }, null, false, ['file']],
  ]) {
    for (const output of outputs) {
      test(`${ending}, standard error on a ${output === 'file' ? 'regular file' : 'pipe'}`, async (t) => {
        if (needsSignals && handlers !== 'signals') return t.skip(`fatal signals are the sanitizer's here (${handlers})`);
        const { text, code, signal } = await run(['end', ending], output);
        assert.deepEqual({ code, signal }, expected);
        // The uncaught exception's own report follows the lines.
        if (ending === 'exception') {
          assert.ok(text.startsWith(threeLines), text);
          assert.match(text.slice(threeLines.length), /nobody catches this/);
        } else if (ending === 'writer-throws') {
          assert.match(text, /std::bad_alloc/);
        } else {
          assert.equal(text, written);
        }
      });
    }
  }
});
