// Black-box checks of the crewlink module as the front end's script host uses
// it: `require` the built module, drive `AgentHost` against the fake daemon of
// tests/fakes (steered through its bootstrap), and, when the real crewhall
// already answers a valid bootstrap with its ready line, once against that.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';

import { GENEROUS_MS, within } from './lib/wait.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const libDir = process.env.BACKEND_LIB_DIR ?? path.join(here, '../../build/lib');
const binDir = process.env.BACKEND_BIN_DIR ?? path.join(here, '../../build/bin');
const modulePath = path.join(libDir, 'crewlink.node');
const fake = path.join(here, '../fakes/fake_crewhall.mjs');
const require = createRequire(import.meta.url);
const crewlink = require(modulePath);
const { AgentHost } = crewlink;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'crewlink-e2e-'));
// Daemons a test may leave behind on a failure; killed at the end.
const started = new Set();

// Whether `pid` is still a daemon this suite started: a pid that ended long ago
// may already belong to an unrelated process (pids wrap at 32,768 here).
function stillOurs(pid) {
  try {
    const argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    return argv.some((arg) => arg === fake || path.basename(arg) === 'crewhall');
  } catch {
    return false;
  }
}

after(() => {
  for (const pid of started) {
    if (!stillOurs(pid)) continue;
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // gone meanwhile
    }
  }
  fs.rmSync(scratch, { recursive: true, force: true });
});

let counter = 0;
function scratchPath(name) {
  counter += 1;
  return path.join(scratch, `${counter}-${name}`);
}

//! The bootstrap text that steers the fake.
function steer(options, extra = {}) {
  return JSON.stringify({ ...extra, fake: options });
}

//! The pid in a status text, remembered for clean-up.
function pidOf(status) {
  const { pid } = JSON.parse(status);
  assert.equal(typeof pid, 'number');
  started.add(pid);
  return pid;
}

//! The code of a rejection, after checking the shape every rejection has.
async function codeOf(promise) {
  let failure;
  try {
    await promise;
  } catch (e) {
    failure = e;
  }
  assert.ok(failure instanceof Error, 'expected a rejection with an Error');
  assert.equal(failure.code, 'GenericFailure');
  assert.deepEqual(Object.keys(failure), ['code'], 'nothing but the code is attached');
  return failure.message;
}

//! Whether a child of ours has ended so that its parent can see it: a zombie
//! whose other threads are gone too (a zombie leader with threads still
//! exiting is not reported to its parent yet), or no process at all.
function hasEnded(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    if (stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z') return false;
    return fs.readdirSync(`/proc/${pid}/task`).length <= 1;
  } catch {
    return true;
  }
}

//! Waits until the daemon has ended (a zombie still held by the module, or gone).
async function untilEnded(pid) {
  while (!hasEnded(pid)) await sleep(10);
}

describe('the AgentHost class', () => {
  test('the module exports the class alone, with its three methods in order', () => {
    assert.deepEqual(Object.keys(crewlink), ['AgentHost']);
    assert.deepEqual(Object.getOwnPropertyNames(AgentHost.prototype), ['constructor', 'getStatus', 'start', 'stop']);
    for (const name of ['getStatus', 'start', 'stop']) {
      const descriptor = Object.getOwnPropertyDescriptor(AgentHost.prototype, name);
      assert.equal(typeof descriptor.value, 'function', name);
      assert.deepEqual([descriptor.writable, descriptor.enumerable, descriptor.configurable], [true, true, true], name);
    }
  });

  // A symbol that both the module and its host define binds to the host's
  // copy: Node exports C++ template code (shared_ptr's counting among it), so
  // the module would run code built elsewhere, and a sanitizer build would no
  // longer see its own atomics.
  test('the shared object defines no dynamic symbol that Node defines too', (t) => {
    const defined = (file) => {
      const listing = execFileSync('nm', ['-D', '--defined-only', file], { encoding: 'utf8', maxBuffer: 1 << 28 });
      return listing.split('\n').filter(Boolean).map((line) => line.trim().split(/\s+/).at(-1));
    };
    let module;
    let host;
    try {
      module = defined(modulePath);
      host = new Set(defined(process.execPath));
    } catch (error) {
      if (error.code === 'ENOENT') return t.skip('nm (binutils) is not installed');
      throw error;
    }
    assert.ok(module.includes('napi_register_module_v1'));
    assert.ok(host.size > 0);
    const shared = module.filter((name) => host.has(name));
    assert.deepEqual(shared.slice(0, 10), [], `${shared.length} symbols defined by both`);
  });

  test('a new object has no daemon: getStatus gives the text "null", stop gives undefined', async () => {
    const host = new AgentHost();
    const status = await host.getStatus();
    assert.equal(typeof status, 'string');
    assert.equal(status, 'null');
    assert.equal(await host.stop(), undefined);
  });

  test('wrong calls throw at once, return no Promise and leave the object empty', async () => {
    const host = new AgentHost();
    const wrongCalls = [
      ['a number as the path', () => host.start(1, '{}')],
      ['one argument', () => host.start('/bin/true')],
      ['no arguments', () => host.start()],
      ['an object as the bootstrap', () => host.start(fake, {})],
      ['getStatus on a plain object', () => AgentHost.prototype.getStatus.call({})],
      ['stop on the prototype', () => AgentHost.prototype.stop.call(AgentHost.prototype)],
      ['start on null', () => AgentHost.prototype.start.call(null, fake, '{}')],
      ['the constructor without new', () => AgentHost()],
    ];
    for (const [name, call] of wrongCalls) {
      assert.throws(call, TypeError, name);
    }
    assert.equal(await host.getStatus(), 'null');
  });
});

describe('start refuses bad arguments with INVALID_HOST_BOOTSTRAP', () => {
  const refused = [
    ['a relative path', 'rel', '{}'],
    ['an empty path', '', '{}'],
    ['a bootstrap of 65537 bytes', fake, `"${'a'.repeat(65535)}"`],
    ['65537 bytes in UTF-8 though 32770 characters', fake, `"${'\u00e9'.repeat(32767)}a"`],
    ['a bootstrap that is not JSON', fake, '{'],
    ['text after the JSON value', fake, '{} {}'],
    ['a trailing comma', fake, '{"a":1,}'],
    ['nesting of 129 levels', fake, '['.repeat(129) + ']'.repeat(129)],
    ['a number beyond a double', fake, '{"a":1e400}'],
    ['an empty bootstrap', fake, ''],
  ];
  for (const [name, executable, bootstrap] of refused) {
    test(name, async () => {
      const host = new AgentHost();
      assert.equal(await codeOf(host.start(executable, bootstrap)), 'INVALID_HOST_BOOTSTRAP');
      assert.equal(await host.getStatus(), 'null');
    });
  }

  // The limits themselves pass: a daemon is started and answers.
  const padding = 65536 - JSON.stringify({ fake: {}, pad: '' }).length;
  const accepted = [
    ['a bootstrap of exactly 65536 bytes', JSON.stringify({ fake: {}, pad: 'a'.repeat(padding) })],
    ['nesting of 128 levels', `{"fake":{},"deep":${'['.repeat(127)}${']'.repeat(127)}}`],
  ];
  for (const [name, bootstrap] of accepted) {
    test(`${name} is accepted`, async () => {
      const host = new AgentHost();
      pidOf(await host.start(fake, bootstrap));
      assert.equal(await host.stop(), undefined);
    });
  }
  test('the 65536-byte case is measured right', () => {
    assert.equal(Buffer.byteLength(accepted[0][1]), 65536);
  });
});

describe('start with the fake daemon', () => {
  test('resolves with the status text; the daemon got the sorted line without stderr_path', async () => {
    const log = scratchPath('l.log');
    const host = new AgentHost();
    const status = await host.start(fake, `{"z":1,"a":{"y":2,"b":3},"stderr_path":${JSON.stringify(log)}}`);
    const pid = pidOf(status);
    assert.ok(Number.isInteger(pid) && pid > 0);
    assert.equal(status, `{"endpoint":"http://127.0.0.1:1","instance_id":"i","pid":${pid}}`);
    assert.equal(fs.readFileSync(log, 'utf8'), '{"a":{"b":3,"y":2},"z":1}\n');
    assert.equal(fs.statSync(log).mode & 0o777, 0o600);

    assert.equal(await host.getStatus(), status);
    // While it runs, any start answers with its status and spawns nothing.
    assert.equal(await host.start('rel', 'not json'), status);
    assert.equal(await host.stop(), undefined);
    assert.equal(await host.getStatus(), 'null');
    assert.equal(await host.stop(), undefined);
  });

  const lines = [
    ['white space and member order do not survive',
      (log) => `{ "b" : [1, {"d":1,"c":2}], "a": 1.0, "stderr_path": ${JSON.stringify(log)} }`,
      '{"a":1.0,"b":[1,{"c":2,"d":1}]}\n'],
    ['a repeated member keeps its last value, also for stderr_path; deeper ones stay',
      (log) => `{"x":{"stderr_path":"/kept","k":1,"k":2},"stderr_path":"/not/this","stderr_path":${JSON.stringify(log)}}`,
      '{"x":{"k":2,"stderr_path":"/kept"}}\n'],
    ['unicode passes unchanged',
      (log) => `{"stderr_path":${JSON.stringify(log)},"name":"h\u00e9llo \u{1F600}"}`,
      '{"name":"h\u00e9llo \u{1F600}"}\n'],
  ];
  for (const [name, bootstrap, expected] of lines) {
    test(`bootstrap line: ${name}`, async () => {
      const log = scratchPath('line.log');
      const host = new AgentHost();
      pidOf(await host.start(fake, bootstrap(log)));
      assert.equal(fs.readFileSync(log, 'utf8'), expected);
      assert.equal(await host.stop(), undefined);
    });
  }

  const failures = [
    ['the failure line', { reply: '{"type":"failed"}\n' }, 'HOST_START_FAILED'],
    ['the failure line, then exit 7 at the end of input', { reply: '{"type":"failed"}\n', exit_code: 7 }, 'HOST_START_FAILED'],
    ['a JSON line that is no object', { reply: '[1,2]\n' }, 'HOST_START_FAILED'],
    ['a type other than "ready"', { reply: '{"type":"Ready"}\n' }, 'HOST_START_FAILED'],
    ['plain text', { reply: 'hello\n' }, 'HOST_EXITED_BEFORE_READY'],
    ['no output at all before the exit', { reply: '', after: 'exit' }, 'HOST_EXITED_BEFORE_READY'],
    ['a first line longer than 4096 bytes', { reply: `"${'a'.repeat(5000)}"\n` }, 'HOST_EXITED_BEFORE_READY'],
    ['bytes that are not UTF-8', { reply_base64: Buffer.from([0x7b, 0xff, 0x7d, 0x0a]).toString('base64') },
      'HOST_READY_READ_FAILED'],
    ['a cut at 4096 bytes inside a character', { reply: `"${'a'.repeat(4094)}\u00e9\u00e9"\n` }, 'HOST_READY_READ_FAILED'],
  ];
  for (const [name, options, code] of failures) {
    test(`a daemon that prints ${name}: ${code}, the object stays empty`, async () => {
      const exitFile = scratchPath('exit');
      const host = new AgentHost();
      assert.equal(await codeOf(host.start(fake, steer({ ...options, exit_file: exitFile }))), code);
      // The module closed the daemon's input and saw it exit before answering.
      assert.ok(fs.existsSync(exitFile));
      assert.equal(await host.getStatus(), 'null');
      assert.equal(await host.stop(), undefined);
    });
  }

  test('a bootstrap that is not an object is passed on; the daemon refuses it', async () => {
    const host = new AgentHost();
    assert.equal(await codeOf(host.start(fake, ' [1, 2, 3] ')), 'HOST_START_FAILED');
    assert.equal(await host.getStatus(), 'null');
  });

  const accepted = [
    ['a ready line without endpoint', { reply: '{"type":"ready","instance_id":"x"}\n' },
      (pid) => `{"endpoint":null,"instance_id":"x","pid":${pid}}`],
    ['endpoint and instance id of any JSON shape, no line feed before the end of output',
      { reply: '{"instance_id":7,"type":"ready","endpoint":{"b":1,"a":[2]}}', after: 'exit' },
      (pid) => `{"endpoint":{"b":1,"a":[2]},"instance_id":7,"pid":${pid}}`],
    ['white space around the ready object', { reply: '  {"type":"ready", "endpoint":"e"}  \n' },
      (pid) => `{"endpoint":"e","instance_id":null,"pid":${pid}}`],
  ];
  for (const [name, options, expected] of accepted) {
    test(`accepted: ${name}`, async () => {
      const host = new AgentHost();
      const status = await host.start(fake, steer(options));
      assert.equal(status, expected(pidOf(status)));
      assert.equal(await host.stop(), undefined);
    });
  }

  test('the daemon leads its own group, gets no arguments, our folder and no token variable', async () => {
    const tokens = ['CREWLINK_HOST_TOKEN', 'CREWLINK_TOKEN', 'AGENT_HOST_TOKEN', 'AGENT_HOST_PROOF_KEY',
      'WORKSPACE_HOST_TOKEN', 'WORKSPACE_SERVICE_TOKEN', 'SITEWARD_HOST_TOKEN'];
    for (const name of tokens) process.env[name] = 'secret';
    process.env.FAKE_CREWHALL_CANARY = 'kept';
    const host = new AgentHost();
    let status;
    try {
      status = await host.start(fake, steer({ report: true }));
    } finally {
      for (const name of tokens) delete process.env[name];
      delete process.env.FAKE_CREWHALL_CANARY;
    }
    const { endpoint, pid } = JSON.parse(status);
    started.add(pid);
    assert.deepEqual(endpoint, { pid, pgid: pid, argv: [], cwd: process.cwd(), seen: ['FAKE_CREWHALL_CANARY'] });
    assert.equal(await host.stop(), undefined);
  });

  const unstartable = [
    ['a missing program', () => path.join(scratch, 'missing')],
    ['a file that may not be run', () => {
      const file = scratchPath('plain.txt');
      fs.writeFileSync(file, '#!/bin/sh\n', { mode: 0o644 });
      return file;
    }],
    ['a folder', () => scratch],
    ['a path with a NUL byte', () => `${fake}\0x`],
  ];
  for (const [name, program] of unstartable) {
    test(`${name}: HOST_SPAWN_FAILED`, async () => {
      const host = new AgentHost();
      assert.equal(await codeOf(host.start(program(), '{}')), 'HOST_SPAWN_FAILED');
      assert.equal(await host.getStatus(), 'null');
    });
  }

  test('a daemon that ends before taking its bootstrap: HOST_BOOTSTRAP_WRITE_FAILED', async () => {
    // With its line feed one byte longer than a pipe holds, so the write
    // cannot finish without a reader.
    const bootstrap = JSON.stringify({ pad: 'a'.repeat(65536 - JSON.stringify({ pad: '' }).length) });
    assert.equal(bootstrap.length, 65536);
    const host = new AgentHost();
    process.env.FAKE_CREWHALL_EARLY = 'exit';
    try {
      assert.equal(await codeOf(host.start(fake, bootstrap)), 'HOST_BOOTSTRAP_WRITE_FAILED');
    } finally {
      delete process.env.FAKE_CREWHALL_EARLY;
    }
    assert.equal(await host.getStatus(), 'null');
  });
});

describe('stop and status of a recorded daemon', () => {
  const stops = [
    ['exits 0 at the end of its input', { exit_code: 0 }, undefined],
    ['exits 3 at the end of its input', { exit_code: 3 }, 'HOST_CLEANUP_FAILED'],
  ];
  for (const [name, options, code] of stops) {
    test(`a daemon that ${name}: stop gives ${code ?? 'undefined'} and forgets it`, async () => {
      const host = new AgentHost();
      pidOf(await host.start(fake, steer(options)));
      if (code === undefined) {
        assert.equal(await host.stop(), undefined);
      } else {
        assert.equal(await codeOf(host.stop()), code);
      }
      assert.equal(await host.getStatus(), 'null');
      assert.equal(await host.stop(), undefined);
    });
  }

  const deaths = [
    ['exit 5', { after: 'exit', exit_code: 5 }, null],
    ['exit 0', { after: 'exit', exit_code: 0 }, null],
    ['SIGKILL', {}, 'SIGKILL'],
  ];
  for (const [name, options, signal] of deaths) {
    test(`a daemon that died by itself (${name}): stop reports its exit status`, async () => {
      const host = new AgentHost();
      const pid = pidOf(await host.start(fake, steer(options)));
      if (signal) process.kill(pid, signal);
      await untilEnded(pid);
      if (name === 'exit 0') {
        assert.equal(await host.stop(), undefined);
      } else {
        assert.equal(await codeOf(host.stop()), 'HOST_CLEANUP_FAILED');
      }
      assert.equal(await host.stop(), undefined);
    });

    test(`a daemon that died by itself (${name}): getStatus forgets it and start spawns a new one`, async () => {
      const host = new AgentHost();
      const first = pidOf(await host.start(fake, steer(options)));
      if (signal) process.kill(first, signal);
      await untilEnded(first);
      assert.equal(await host.getStatus(), 'null');
      assert.equal(await host.stop(), undefined);
      const second = pidOf(await host.start(fake, steer({})));
      assert.notEqual(second, first);
      assert.equal(await host.stop(), undefined);
    });
  }
});

describe('the standard-error log', () => {
  const limit = 10485760;
  const sizes = [
    ['one byte above the limit is moved to ".1", replacing the older one', limit + 1, true],
    ['exactly the limit is appended to', limit, false],
  ];
  for (const [name, size, rotated] of sizes) {
    test(name, async () => {
      const log = scratchPath('l.log');
      fs.writeFileSync(log, Buffer.alloc(size, 0x61), { mode: 0o600 });
      fs.writeFileSync(`${log}.1`, 'older generation');
      const host = new AgentHost();
      pidOf(await host.start(fake, JSON.stringify({ stderr_path: log })));
      assert.equal(await host.stop(), undefined);
      const line = '{}\n';
      if (rotated) {
        assert.equal(fs.statSync(`${log}.1`).size, size);
        assert.equal(fs.readFileSync(log, 'utf8'), line);
        assert.equal(fs.statSync(log).mode & 0o777, 0o600);
      } else {
        assert.equal(fs.readFileSync(`${log}.1`, 'utf8'), 'older generation');
        assert.equal(fs.statSync(log).size, size + line.length);
        assert.equal(fs.readFileSync(log).subarray(size).toString(), line);
      }
    });
  }

  const unusable = [
    ['a number', 42],
    ['the empty text', ''],
    ['a relative path', 'crewlink-relative.log'],
    ['a path of 1025 bytes', `/${'a'.repeat(1024)}`],
    ['a path in a missing folder', '/nonexistent-crewlink-folder/x.log'],
  ];
  for (const [name, value] of unusable) {
    test(`stderr_path as ${name}: the start goes on without a log`, async () => {
      const host = new AgentHost();
      const status = await host.start(fake, JSON.stringify({ stderr_path: value }));
      pidOf(status);
      assert.equal(await host.stop(), undefined);
      if (typeof value === 'string' && value !== '' && !value.startsWith('/')) {
        assert.equal(fs.existsSync(path.resolve(value)), false);
      }
    });
  }

  // A FIFO is no log: opened for writing the usual way it would wait for a
  // reader on the module's one runtime thread, which every object shares.
  const fifos = [
    ['without a reader', () => null],
    ['with a reader that never reads', (fifo) => fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK)],
  ];
  for (const [name, reader] of fifos) {
    test(`stderr_path naming a FIFO ${name}: the start goes on without a log; other objects are served meanwhile`, async () => {
      const fifo = scratchPath('log.fifo');
      execFileSync('mkfifo', [fifo]);
      const held = reader(fifo);
      const host = new AgentHost();
      const starting = host.start(fake, JSON.stringify({ stderr_path: fifo }));
      try {
        assert.equal(await within(GENEROUS_MS, "another object's getStatus", new AgentHost().getStatus()), 'null');
        pidOf(await within(GENEROUS_MS, 'the start', starting));
        assert.equal(await host.stop(), undefined);
        assert.ok(fs.lstatSync(fifo).isFIFO());
        if (held !== null) {
          // Nothing of the daemon's standard error went into the FIFO: no
          // byte waits there (EAGAIN, or the end once no writer is left).
          let got = 0;
          try {
            got = fs.readSync(held, Buffer.alloc(16));
          } catch (error) {
            if (error.code !== 'EAGAIN') throw error;
          }
          assert.equal(got, 0);
        }
      } finally {
        // A module that waits in the open lets go once a reader comes.
        fs.closeSync(fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK));
        if (held !== null) fs.closeSync(held);
      }
    });
  }
});

test('a program path the system refuses is cut short in the line on standard error', async () => {
  // Far longer than any path the system takes; the line would copy it whole.
  const script = `
    const { AgentHost } = require(${JSON.stringify(modulePath)});
    new AgentHost().start('/' + 'p'.repeat(1 << 20), '{}').then(
      () => process.stdout.write('resolved'),
      (error) => process.stdout.write(error.message));
  `;
  const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (chunk) => { out += chunk; });
  child.stderr.on('data', (chunk) => { err += chunk; });
  const code = await new Promise((resolve) => child.on('close', resolve));
  assert.equal(code, 0, err.slice(0, 2000));
  assert.equal(out, 'HOST_SPAWN_FAILED');
  const lines = err.split('\n').filter((line) => line.startsWith('[crewlink] agent daemon spawn failed: '));
  assert.equal(lines.length, 1, err.slice(0, 2000));
  assert.match(lines[0], /^\[crewlink\] agent daemon spawn failed: \/p{100}/);
  assert.ok(Buffer.byteLength(lines[0]) < 1024, `a line of ${Buffer.byteLength(lines[0])} bytes`);
});

describe('the script thread and the order of calls', () => {
  test('timers run while start waits for a slow daemon; getStatus waits for the start', async () => {
    const hold = scratchPath('hold');
    const host = new AgentHost();
    const order = [];
    const starting = host.start(fake, steer({ hold_until: hold })).then((s) => {
      order.push('start');
      return s;
    });
    const asking = host.getStatus().then((s) => {
      order.push('status');
      return s;
    });
    // The daemon answers only after this timer has run on the script thread.
    let timerRan = false;
    setTimeout(() => {
      timerRan = true;
      fs.writeFileSync(hold, '');
    }, 20);
    const status = await starting;
    assert.equal(timerRan, true);
    assert.equal(await asking, status);
    assert.deepEqual(order, ['start', 'status']);
    pidOf(status);
    assert.equal(await host.stop(), undefined);
  });

  test('a getStatus issued during a start that fails resolves "null" afterwards', async () => {
    const hold = scratchPath('hold');
    const host = new AgentHost();
    const starting = codeOf(host.start(fake, steer({ hold_until: hold, reply: '{"type":"failed"}\n' })));
    const asking = host.getStatus();
    fs.writeFileSync(hold, '');
    assert.equal(await starting, 'HOST_START_FAILED');
    assert.equal(await asking, 'null');
  });

  test('two starts in a row: the second answers with the first daemon and spawns nothing', async () => {
    const secondPid = scratchPath('second.pid');
    const host = new AgentHost();
    const first = host.start(fake, steer({}));
    const second = host.start(fake, steer({ pid_file: secondPid }));
    const status = await first;
    pidOf(status);
    assert.equal(await second, status);
    assert.equal(fs.existsSync(secondPid), false);
    assert.equal(await host.stop(), undefined);
  });

  test('two objects own a daemon each', async () => {
    const hosts = [new AgentHost(), new AgentHost()];
    const statuses = await Promise.all(hosts.map((h) => h.start(fake, steer({}))));
    assert.notEqual(pidOf(statuses[0]), pidOf(statuses[1]));
    assert.deepEqual(await Promise.all(hosts.map((h) => h.getStatus())), statuses);
    assert.deepEqual(await Promise.all(hosts.map((h) => h.stop())), [undefined, undefined]);
  });
});

test('a collected object closes its daemon\'s input; the daemon ends by itself, unsignalled', { timeout: 120000 }, async () => {
  const exitFile = scratchPath('exit');
  // A script host of its own, kept alive until the daemon has gone, so that
  // only the collection can have closed the daemon's input.
  const script = `
    const fs = require('node:fs');
    const { AgentHost } = require(${JSON.stringify(modulePath)});
    (async () => {
      let host = new AgentHost();
      const status = await host.start(${JSON.stringify(fake)}, ${JSON.stringify(steer({ exit_file: exitFile }))});
      process.stdout.write(status + '\\n');
      host = null;
      while (!fs.existsSync(${JSON.stringify(exitFile)})) {
        globalThis.gc();
        await new Promise((r) => setTimeout(r, 20));
      }
    })();
  `;
  const child = spawn(process.execPath, ['--expose-gc', '-e', script], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (chunk) => {
    out += chunk;
  });
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 0);
  pidOf(out.trim());
  // The daemon wrote its exit status itself, which a killed process cannot do.
  assert.equal(fs.readFileSync(exitFile, 'utf8'), '0');
});

test('a script environment torn down during a start drops the late result; the daemon still ends', { timeout: 120000 }, async () => {
  const hold = scratchPath('hold');
  const pidFile = scratchPath('pid');
  const exitFile = scratchPath('exit');
  const worker = new Worker(`
    const { AgentHost } = require(${JSON.stringify(modulePath)});
    globalThis.host = new AgentHost();
    globalThis.pending = globalThis.host.start(${JSON.stringify(fake)},
      ${JSON.stringify(steer({ hold_until: hold, pid_file: pidFile, exit_file: exitFile }))});
  `, { eval: true });
  // The daemon has its bootstrap, so the start waits in the module when the worker goes.
  while (!fs.existsSync(pidFile)) await sleep(10);
  started.add(Number(fs.readFileSync(pidFile, 'utf8')));
  await worker.terminate();
  fs.writeFileSync(hold, '');
  // The start completes on the module's runtime with nobody left to tell;
  // the object is gone, so its daemon's input is closed and it ends by itself.
  while (!fs.existsSync(exitFile)) await sleep(10);
  assert.equal(fs.readFileSync(exitFile, 'utf8'), '0');
  // This script host is unharmed and the module still serves it.
  assert.equal(await new AgentHost().getStatus(), 'null');
});

describe('the real daemon', () => {
  const crewhall = path.join(binDir, 'crewhall');

  function validBootstrap() {
    const dataDir = scratchPath('data');
    fs.mkdirSync(dataDir);
    return { token: 'crewlink-e2e-token-0123456789abcdef', cwd: scratch, user_data_dir: dataDir };
  }

  test('start, getStatus and stop', async () => {
    const host = new AgentHost();
    const status = await host.start(crewhall, JSON.stringify({ ...validBootstrap(), stderr_path: scratchPath('crewhall.log') }));
    const parsed = JSON.parse(status);
    pidOf(status);
    assert.deepEqual(Object.keys(parsed), ['endpoint', 'instance_id', 'pid']);
    assert.match(parsed.endpoint, /^http:\/\/127\.0\.0\.1:\d+/);
    assert.equal(typeof parsed.instance_id, 'string');
    assert.equal(await host.getStatus(), status);
    assert.equal(await host.stop(), undefined);
    assert.equal(await host.getStatus(), 'null');
  });
});
