// Black-box checks of what siteward writes for itself (its standard error and
// "compiler-sse.log" in the data folder) and of the files it keeps there, when
// a user or the desktop gets in the way: a FIFO in place of a file of the data
// folder, a parent that stops reading the daemon's standard error, a log FIFO
// whose reader never reads. None of them may hold back the start or the
// answers of the daemon.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { fakeRuntimeService, startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { openStream } from './lib/http.mjs';
import { commandsOf, finished, json, readRecord, request, startWorld, stopWorld } from './lib/plugin_world.mjs';
import { GENEROUS_MS, until, within } from './lib/wait.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'siteward');
const { scratch, launched } = suiteScratch('siteward-diagnostics-');
const newToken = () => crypto.randomBytes(30).toString('base64url');

const mkfifo = (file) => execFileSync('mkfifo', [file]);
//! Opens `fifo` for reading without waiting for a writer: a reader that a
//! daemon's open for writing finds there.
const openReader = (fifo) => fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
//! Bytes a non-blocking read of `fd` finds now (0 for EAGAIN and for the end).
function bytesWaiting(fd) {
  try {
    return fs.readSync(fd, Buffer.alloc(4096));
  } catch (error) {
    if (error.code === 'EAGAIN') return 0;
    throw error;
  }
}

describe('a FIFO in place of a file of the data folder', () => {
  // Opened the usual way, each would hold the start until something opened
  // the FIFO's other end.
  const cases = [
    ['compiler-sse.log', 'stays a FIFO: the daemon keeps no log', false],
    ['lan-tls-cert.pem', 'is replaced by the new certificate', true],
    ['lan-tls-key.pem', 'is replaced by the new key', true],
  ];
  for (const [name, outcome, replaced] of cases) {
    test(`${name}: the daemon is ready; the FIFO ${outcome}`, async () => {
      const data = fs.mkdtempSync(path.join(scratch, 'data-'));
      const fifo = path.join(data, name);
      mkfifo(fifo);
      const bootstrap = { token: newToken(), runtimeService: fakeRuntimeService(newToken(), data) };
      const env = { SITEWARD_LAN_TLS_CERT: '', SITEWARD_LAN_TLS_KEY: '' };
      let daemon;
      try {
        daemon = await within(GENEROUS_MS, 'the ready line', startDaemon(BIN, bootstrap, { env, launched }));
        const status = await request({ daemon, token: bootstrap.token }, 'GET', '/api/v1/status');
        assert.equal(status.status, 200, status.text);
        if (replaced) {
          // The new pair is made once the daemon is ready, and put in place by
          // a rename: nothing is written through the FIFO.
          await until('the pair kept in the data folder', () => fs.lstatSync(fifo).isFile());
          assert.match(fs.readFileSync(fifo, 'latin1'), /^-----BEGIN /);
        } else {
          assert.ok(fs.lstatSync(fifo).isFIFO());
        }
        await stopDaemon(daemon);
      } finally {
        // A daemon that waits in its open lets go once the other end comes.
        if (fs.lstatSync(fifo).isFIFO()) {
          try {
            fs.closeSync(fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK));
          } catch {
            // nobody reads it: no daemon waits in a read
          }
          fs.closeSync(openReader(fifo));
        }
      }
    });
  }
});

// ---------------------------------------------------------------------------
// A compile whose runtime prints a lot while a window follows the workspace's
// event stream: every output event the stream hands on leaves a diagnostic
// line on standard error and in "compiler-sse.log".

const READY_URL = { url: 'http://127.0.0.1:9/' };
// Far more diagnostic lines (about 200 bytes each) than a pipe and the reading
// side's buffer hold together.
const OUTPUT_EVENTS = 800;
const OUTPUT_TEXT = 'o'.repeat(500);

//! A registered owner window of the world's daemon.
async function registerOwner(world) {
  const clientToken = `diagnostics-owner-${crypto.randomBytes(8).toString('hex')}`;
  const body = { clientToken, hostInstanceId: world.daemon.ready.instanceId, senderId: 4100, ownerId: 1,
    role: 'owner', generation: 1 };
  const answer = await request(world, 'POST', '/api/v1/desktop/clients', body);
  assert.equal(answer.status, 200, answer.text);
  return clientToken;
}

const outputsSeen = (stream) => stream.data.split('event: runtime.message\n').length - 1;

//! A world with a ready compiler of p1 and a window on p1's event stream.
async function compilingWorld(prepareData) {
  const script = { p1: { commands: { 'compile.start': { emit: [{ type: 'started' }, { type: 'ready', payload: READY_URL }] } } } };
  const world = await startWorld(scratch, launched, { script, plugins: false, prepareData });
  const submitted = await request(world, 'POST', '/api/v1/operations',
    { kind: 'compile.start', parameters: { projectId: 'p1', requestId: 'mine', compiler: 'auto' } });
  assert.equal(submitted.status, 202, submitted.text);
  const operation = await finished(world, json(submitted).operation.requestId);
  assert.equal(operation.state, 'succeeded', JSON.stringify(operation));
  const record = await readRecord(world, (r) => commandsOf(r, 'compile.start').length === 1);
  world.compile = JSON.parse(commandsOf(record, 'compile.start')[0].body);
  world.controlPort = (await readRecord(world, (r) => r.controlPort !== null)).controlPort;
  world.events = await openStream(world.daemon, world.token, '/api/v1/workspaces/p1/events',
    { 'x-workspace-client': await registerOwner(world) });
  assert.equal(world.events.status, 200);
  return world;
}

//! One output event of the compiler run, through the fake runtime's control port.
function emitOutput(world) {
  const text = JSON.stringify({
    projectId: 'p1', module: 'compiler', identity: world.compile.identity, requestId: world.compile.requestId,
    type: 'message', payload: { eventName: 'runtime.output', data: { stream: 'stdout', text: OUTPUT_TEXT } },
  });
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: world.controlPort, method: 'POST', path: '/emit',
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) }, agent: false },
    (res) => { res.resume(); res.on('end', resolve); });
    req.on('error', reject);
    req.end(text);
  });
}

//! Sends the output events one by one, each followed by a status request that
//! must be answered, and waits until the window has each before the next, so
//! that every one of them leaves its diagnostic line.
async function printAndAsk(world) {
  for (let i = 1; i <= OUTPUT_EVENTS; i += 1) {
    await emitOutput(world);
    const status = await within(GENEROUS_MS, `the status after output ${i}`, request(world, 'GET', '/api/v1/status'));
    assert.equal(status.status, 200, status.text);
    await until(`output ${i} on the window's stream`, () => outputsSeen(world.events) >= i, GENEROUS_MS, 2);
  }
}

describe('compiler output while a diagnostic line cannot be written', () => {
  test('the parent stops reading standard error: status is answered throughout', async () => {
    const world = await compilingWorld();
    const stderr = world.daemon.child.stderr;
    stderr.pause();
    try {
      await printAndAsk(world);
    } finally {
      world.events.close();
      stderr.resume();
    }
    // Once read again, the lines that were held come out.
    await until('the diagnostic lines', () => world.daemon.stderr.includes('[CompilerSse] {'));
    await stopWorld(world);
  });

  test('compiler-sse.log is a FIFO whose reader never reads: status is answered throughout, no log is kept', async () => {
    let reader = null;
    const world = await compilingWorld((data) => {
      const fifo = path.join(data, 'compiler-sse.log');
      mkfifo(fifo);
      reader = openReader(fifo);
    });
    try {
      await printAndAsk(world);
      assert.equal(bytesWaiting(reader), 0, 'nothing was written to the FIFO');
    } finally {
      world.events.close();
      fs.closeSync(reader);
    }
    await stopWorld(world);
  });
});
