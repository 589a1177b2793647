// Black-box tests of POST /api/providers/{provider}/test with the fake agent
// programs of tests/fakes on the daemon's PATH (codex and claude_code
// enabled by default): a whole probe turn, the program's failures inside
// 200 answers, and the refusals that come before any program starts.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { fakeAgentSetup } from './lib/fake_agent.mjs';
import { agentDb, sqliteRows } from './lib/sqlite.mjs';
import { GENEROUS_MS, running } from './lib/wait.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'crewhall');
//! crewhall whose provider stop waits longer between SIGTERM and SIGKILL
//! (tests/tools/crewhall_fixture.cpp).
const FIXTURE = path.join(process.env.BACKEND_TOOLS_DIR ?? '', 'crewhall_fixture');
const DEFAULT_PROMPT = '请只回复 OK，不要调用工具。';

const { scratch, launched } = suiteScratch('crewhall-provider-test-');
const fakeSetup = (names) => fakeAgentSetup(scratch, names);

function starts(setup, name) {
  const file = path.join(setup.log, `starts.${name}`);
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((line) => JSON.parse(line));
}
const turns = (setup) => starts(setup, 'claude').filter((s) => s.argv.includes('--input-format'));

async function launch(setup, { bin = BIN, env = {} } = {}) {
  const token = crypto.randomBytes(24).toString('hex');
  const proc = await startDaemon(bin, { token, cwd: setup.cwd, user_data_dir: path.join(setup.root, 'data') }, {
    env: { ...setup.env, ...env },
    launched,
  });
  proc.token = token;
  // Start-up detection probes both enabled programs; wait for it so that
  // the start counts below belong to the requests.
  const deadline = Date.now() + 60000;
  while (proc.stderr.split('\n').filter((l) => l.startsWith('provider_detect ')).length < 2) {
    if (Date.now() > deadline) throw new Error(`detection lines missing: ${proc.stderr}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return proc;
}

function post(proc, target, { body, contentType } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { host: proc.host, authorization: `Bearer ${proc.token}` };
    if (contentType) headers['content-type'] = contentType;
    const req = http.request({ host: '127.0.0.1', port: proc.port, method: 'POST', path: target, headers, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        text += chunk;
      });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const testClaude = (proc, options) => post(proc, '/api/providers/claude_code/test', options);
const json = (value) => ({ body: JSON.stringify(value), contentType: 'application/json' });

describe('provider test', () => {
  let setup;
  let proc;
  before(async () => {
    setup = fakeSetup(['claude', 'codex']);
    proc = await launch(setup);
  });
  after(async () => {
    if (proc) await stopDaemon(proc);
  });

  test('a happy turn without a body answers OK and leaves no program behind', async () => {
    setup.scenario({ turn: 'happy' });
    const before = turns(setup).length;
    const res = await testClaude(proc);
    assert.equal(res.status, 200, res.body);
    const answer = JSON.parse(res.body);
    assert.deepEqual(Object.keys(answer), ['elapsed_ms', 'error', 'model', 'ok', 'output', 'provider']);
    assert.ok(Number.isInteger(answer.elapsed_ms) && answer.elapsed_ms >= 0);
    assert.deepEqual({ ...answer, elapsed_ms: 0 }, {
      elapsed_ms: 0,
      error: null,
      model: '',
      ok: true,
      output: 'OK',
      provider: 'claude_code',
    });
    const ran = turns(setup);
    assert.equal(ran.length, before + 1);
    const { pid, argv } = ran[ran.length - 1];
    assert.ok(!argv.includes('--model'));
    const stdin = fs.readFileSync(path.join(setup.log, `stdin.claude.${pid}`), 'utf8');
    assert.equal(stdin.split('\n')[0] + '\n', `{"message":{"content":"${DEFAULT_PROMPT}","role":"user"},"type":"user"}\n`);
    assert.equal(running(pid), false);
  });

  const failures = [
    ['malformed output', { turn: 'malformed' }, { ok: false, code: 'invalid_json', phase: 'decode' }],
    ['a lone result', { turn: 'lines', lines: [{ type: 'result', subtype: 'success', is_error: false, result: 'done' }] },
      { ok: true, output: 'done' }],
    ['an approval request', { turn: 'approval' }, { ok: false, error: { code: 'approval_required', phase: 'probe' }, output: '' }],
    ['a crash', { turn: 'crash' }, { ok: false, code: 'missing_result', phase: 'run', output: 'partial answer' }],
    ['a failed native turn',
      { turn: 'lines', lines: [{ type: 'result', subtype: 'error_max_turns', is_error: true, errors: ['too long'] }] },
      { ok: false, code: 'native_turn_failed', phase: 'stream', output: '["too long"]' }],
  ];
  for (const [label, scenario, expected] of failures) {
    test(`${label} is answered inside a 200`, async () => {
      setup.scenario(scenario);
      const res = await testClaude(proc);
      assert.equal(res.status, 200, res.body);
      const answer = JSON.parse(res.body);
      assert.equal(answer.ok, expected.ok, res.body);
      if (expected.error) assert.deepEqual(answer.error, expected.error);
      if (expected.code) assert.equal(answer.error.code, expected.code, res.body);
      if (expected.phase) assert.equal(answer.error.phase, expected.phase, res.body);
      if (expected.ok) assert.equal(answer.error, null);
      if (expected.output !== undefined) assert.equal(answer.output, expected.output);
      for (const { pid } of turns(setup)) assert.equal(running(pid), false);
    });
  }

  test('a long answer is cut to 4000 characters', async () => {
    setup.scenario({ turn: 'happy', text: '好', repeat: 6000, chunk: 200 });
    const res = await testClaude(proc);
    const answer = JSON.parse(res.body);
    assert.equal(answer.ok, true, res.body);
    assert.equal(Array.from(answer.output).length, 4000);
    assert.equal(answer.output, '好'.repeat(4000));
  });

  test('the body names the model and the prompt', async () => {
    setup.scenario({ turn: 'happy' });
    const prompt = 'p'.repeat(4096);
    const res = await testClaude(proc, json({ model: 'sonnet', prompt }));
    const answer = JSON.parse(res.body);
    assert.equal(answer.ok, true, res.body);
    assert.equal(answer.model, 'sonnet');
    const ran = turns(setup);
    const { pid, argv } = ran[ran.length - 1];
    assert.deepEqual(argv.slice(argv.indexOf('--model'), argv.indexOf('--model') + 2), ['--model', 'sonnet']);
    const stdin = fs.readFileSync(path.join(setup.log, `stdin.claude.${pid}`), 'utf8');
    assert.equal(JSON.parse(stdin.split('\n')[0]).message.content, prompt);
  });

  const refusals = [
    ['a blank prompt', 'claude_code', json({ prompt: '   ' }), 400, { error: { code: 'invalid_test_prompt' } }],
    ['a prompt over 4096 bytes', 'claude_code', json({ prompt: 'p'.repeat(4097) }), 400, { error: { code: 'invalid_test_prompt' } }],
    ['a model with a blank', 'claude_code', json({ model: 'a b' }), 400, { error: { code: 'unsupported_model' } }],
    ['a model read as an option', 'claude_code', json({ model: '-x' }), 400, { error: { code: 'unsupported_model' } }],
    ['an unknown member', 'claude_code', json({ x: 1 }), 422, 'Failed to deserialize the JSON body into the target type'],
    ['a text body', 'claude_code', { body: 'hi', contentType: 'text/plain' }, 415, null],
    ['a provider not enabled', 'trae', undefined, 400, { error: { code: 'provider_not_configured' } }],
    ['a provider id in the wrong case', 'Claude_Code', undefined, 400, { error: { code: 'provider_not_configured' } }],
    ['an unknown session', 'claude_code', json({ session_id: 'nope' }), 404, { error: { code: 'session_not_found' } }],
  ];
  for (const [label, provider, options, status, expected] of refusals) {
    test(`${label} is refused before any program starts`, async () => {
      setup.scenario({ turn: 'happy' });
      const before = starts(setup, 'claude').length;
      const res = await post(proc, `/api/providers/${provider}/test`, options);
      assert.equal(res.status, status, res.body);
      if (typeof expected === 'string') assert.ok(res.body.startsWith(expected), res.body);
      else if (expected) assert.deepEqual(JSON.parse(res.body), expected);
      assert.equal(starts(setup, 'claude').length, before);
    });
  }
});

// A turn recorded in a store by the test tool (the way a run's drive loop
// will record it), read back after the daemon opened that store. The rows
// are read with the sqlite3 shell, as the store's own black-box tests do.
const TOOLS = process.env.BACKEND_TOOLS_DIR ?? path.join(path.dirname(fileURLToPath(import.meta.url)), '../../build/tests/tools');

function recordTurn(setup, scenario) {
  setup.scenario(scenario);
  const dataDir = path.join(setup.root, 'data');
  const out = execFileSync(
    path.join(TOOLS, 'agent_turn_tool'),
    ['--data-dir', dataDir, '--provider', 'claude_code', '--program', path.join(setup.root, 'bin', 'claude'),
      '--cwd', setup.cwd, '--prompt', 'hi'],
    { env: { ...process.env, ...setup.env }, encoding: 'utf8' },
  );
  return { dataDir, line: JSON.parse(out.trim()) };
}

const storedEvents = (dataDir, runId) =>
  sqliteRows(agentDb(dataDir), `SELECT seq,type,payload_json FROM events WHERE run_id='${runId}' ORDER BY seq`);

function journalPayload(dataDir, ref) {
  const bytes = fs.readFileSync(path.join(dataDir, 'agent', 'journals', ref._journal));
  const slice = bytes.subarray(ref.offset, ref.offset + ref.length);
  return { slice, hash: crypto.createHash('sha256').update(slice).digest('hex') };
}

describe('a recorded turn', () => {
  const cases = [
    ['a happy turn', { turn: 'happy' }, 'completed',
      ['provider_event', 'binding_updated', 'turn_started', 'text_delta', 'text_delta', 'message_snapshot', 'usage',
        'native_turn_finished', 'run_completed'], null],
    ['a crash', { turn: 'crash' }, 'failed',
      ['provider_event', 'binding_updated', 'turn_started', 'text_delta', 'run_failed'], 'missing_result'],
  ];
  for (const [label, scenario, outcome, types, errorCode] of cases) {
    test(`${label} reads back in order after the daemon opened the store`, async () => {
      const setup = fakeSetup(['claude', 'codex']);
      const { dataDir, line } = recordTurn(setup, scenario);
      assert.deepEqual(Object.keys(line), ['outcome', 'run_id', 'session_id']);
      assert.equal(line.outcome, outcome);
      const proc = await launch(setup);
      await stopDaemon(proc);

      const events = await storedEvents(dataDir, line.run_id);
      assert.deepEqual(events.map((e) => e.seq), types.map((_, i) => i + 1));
      assert.deepEqual(events.map((e) => e.type), types);
      const payloads = events.map((e) => {
        const ref = JSON.parse(e.payload_json);
        const { slice, hash } = journalPayload(dataDir, ref);
        assert.equal(hash, ref.sha256, `seq ${e.seq}`);
        return JSON.parse(slice.toString('utf8'));
      });
      for (const payload of payloads.slice(0, -1)) {
        assert.equal(payload.type, 'adapter');
        assert.equal(payload.event.run_id, line.run_id);
      }
      const finished = payloads[payloads.length - 1];
      assert.equal(finished.type, 'finished');
      assert.equal(finished.status, outcome);
      assert.equal(finished.cleanup_confirmed, true);
      assert.equal(finished.error?.code ?? null, errorCode);
    });
  }
});

// The codex probe: the app-server driver against the fake's app-server mode.
describe('codex provider test', () => {
  let setup;
  let proc;
  before(async () => {
    setup = fakeSetup(['claude', 'codex']);
    // The app-server that exits with status 1 right after its last line
    // must end before the stop's SIGKILL, which a busy machine does not
    // promise within the usual grace; every other one ends at the SIGTERM,
    // which cuts the grace short.
    proc = await launch(setup, { bin: FIXTURE, env: { CREWHALL_FIXTURE_STOP_GRACE_MS: String(GENEROUS_MS) } });
  });
  after(async () => {
    if (proc) await stopDaemon(proc);
  });
  const appServers = () => starts(setup, 'codex').filter((s) => s.argv.includes('app-server') && !s.argv.includes('--help'));
  const testCodex = () => post(proc, '/api/providers/codex/test');

  test('a happy turn answers OK and the app-server is gone when the answer arrives', async () => {
    setup.scenario({ codex: {} });
    const res = await testCodex();
    assert.equal(res.status, 200, res.body);
    const answer = JSON.parse(res.body);
    assert.deepEqual({ ...answer, elapsed_ms: 0 }, {
      elapsed_ms: 0, error: null, model: '', ok: true, output: 'OK', provider: 'codex',
    });
    const ran = appServers();
    const { pid, argv } = ran[ran.length - 1];
    assert.deepEqual(argv, ['app-server', '--listen', 'stdio://']);
    assert.equal(running(pid), false);
    const stdin = fs.readFileSync(path.join(setup.log, `stdin.codex.${pid}`), 'utf8').trim().split('\n');
    assert.equal(JSON.parse(stdin[3]).params.input[0].text, DEFAULT_PROMPT);
  });

  const failures = [
    ['an approval request', { approval: 'command' }, { code: 'approval_required', phase: 'probe' }],
    ['a failed turn', { failed: true },
      { code: 'native_turn_failed', phase: 'codex', native_code: '1', native_message: 'boom', native_method: 'turn/completed' }],
    ['a server request during initialize', { init_request: { id: 7, method: 'x/y', params: {} } },
      { code: 'unsupported_server_request', phase: 'codex' }],
    ['a blank line', { malformed: { at: 'turn', line: '' } }, { code: 'invalid_json', phase: 'codex' }],
    ['an exit with status 1', { exit_after: 1 }, { code: 'unexpected_exit', phase: 'codex' }],
  ];
  for (const [label, scenario, error] of failures) {
    test(`${label} is answered inside a 200`, async () => {
      setup.scenario({ codex: scenario });
      const res = await testCodex();
      assert.equal(res.status, 200, res.body);
      const answer = JSON.parse(res.body);
      assert.equal(answer.ok, false, res.body);
      const got = { ...answer.error };
      delete got.startup_stderr;
      assert.deepEqual(got, error);
      for (const { pid } of appServers()) assert.equal(running(pid), false);
      if (scenario.init_request) {
        const { pid } = appServers().at(-1);
        const stdin = fs.readFileSync(path.join(setup.log, `stdin.codex.${pid}`), 'utf8');
        assert.ok(stdin.includes('{"error":{"code":-32601,"message":"Unsupported by IDE adapter"},"id":7}\n'), stdin);
      }
      if (scenario.approval) {
        // The open turn was interrupted before the stop.
        const { pid } = appServers().at(-1);
        const stdin = fs.readFileSync(path.join(setup.log, `stdin.codex.${pid}`), 'utf8');
        assert.ok(stdin.includes('{"id":"interrupt","method":"turn/interrupt","params":{"threadId":"th1","turnId":"tu1"}}\n'), stdin);
      }
    });
  }
});

describe('a recorded codex turn with the run commands', () => {
  test('approvals, questions, steering and probes reach the app-server and are answered', () => {
    const setup = fakeSetup(['claude', 'codex']);
    setup.scenario({ codex: { approval: 'command', question: true } });
    const dataDir = path.join(setup.root, 'data');
    const result = spawnSync(
      path.join(TOOLS, 'agent_turn_tool'),
      ['--data-dir', dataDir, '--provider', 'codex', '--program', path.join(setup.root, 'bin', 'codex'), '--cwd', setup.cwd,
        '--prompt', 'hi', '--answer', 'approval=accept', '--answer', 'question={"q1":"A","q2":["x","y"]}', '--steer', 'more',
        '--probe'],
      { env: { ...process.env, ...setup.env }, encoding: 'utf8' },
    );
    assert.equal(result.status, 0, result.stderr);
    assert.equal(JSON.parse(result.stdout.trim()).outcome, 'completed');
    assert.deepEqual(result.stderr.trim().split('\n').sort(), ['approval: ok', 'probe: active', 'question: ok', 'steer: ok']);
    const { pid } = starts(setup, 'codex').filter((s) => s.argv.includes('app-server') && !s.argv.includes('--help')).at(-1);
    const stdin = fs.readFileSync(path.join(setup.log, `stdin.codex.${pid}`), 'utf8').split('\n');
    assert.ok(stdin.includes('{"id":5,"result":{"decision":"accept"}}'), stdin.join('\n'));
    assert.ok(stdin.includes('{"id":6,"result":{"answers":{"q1":{"answers":["A"]},"q2":{"answers":["x","y"]}}}}'));
    assert.ok(stdin.some((line) => line.includes('"method":"turn/steer"')));
    assert.ok(stdin.some((line) => line.includes('"method":"thread/read"')));
  });
});
