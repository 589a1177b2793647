// Black-box tests of GET /api/providers/{provider}/models with the fake agent
// programs of tests/fakes on the daemon's PATH and the default configuration
// (codex and claude_code enabled): the refusals before any program starts,
// the codex app-server exchange byte for byte, the cache, the failure forms,
// the program's standard error in the answer, the stop of its whole group,
// the Claude control exchange, and the wait for a detection still running.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { startDaemon, stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { fakeAgentSetup } from './lib/fake_agent.mjs';
import { until } from './lib/wait.mjs';

const BIN = path.join(process.env.BACKEND_BIN_DIR ?? '', 'crewhall');
const SLOW = process.env.BACKEND_SLOW_TESTS === '1';

const { scratch, launched } = suiteScratch('crewhall-models-');
const fakeSetup = (names, scenario = {}) => fakeAgentSetup(scratch, names, scenario);

// The starts a fake logged, as {pid, argv}.
function starts(setup, name) {
  const file = path.join(setup.log, `starts.${name}`);
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((line) => JSON.parse(line));
}
const exchanges = (setup, name, first) =>
  starts(setup, name).filter((s) => s.argv[0] === first && !s.argv.includes('--help'));
const stdinOf = (setup, name, pid) => fs.readFileSync(path.join(setup.log, `stdin.${name}.${pid}`), 'utf8');

async function launch(setup) {
  const token = crypto.randomBytes(24).toString('hex');
  const proc = await startDaemon(BIN, { token, cwd: setup.cwd, user_data_dir: path.join(setup.root, 'data') }, {
    env: setup.env,
    launched,
  });
  proc.token = token;
  return proc;
}

function get(proc, target, { token = proc.token } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { host: proc.host, authorization: `Bearer ${token}` };
    const req = http.request({ host: '127.0.0.1', port: proc.port, method: 'GET', path: target, headers, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        text += chunk;
      });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    req.end();
  });
}

async function detected(proc, n = 2) {
  const deadline = Date.now() + 60000;
  while (proc.stderr.split('\n').filter((l) => l.startsWith('provider_detect ')).length < n) {
    if (Date.now() > deadline) throw new Error(`detection lines missing: ${proc.stderr}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function processesWith(marker) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(entry)) continue;
    try {
      const cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8');
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
      if (cmdline.includes(marker) && state !== 'Z') found.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

const item = (id, extra = {}) => ({ model: id, displayName: id.toUpperCase(), description: '', ...extra });
const unavailable = (code, phase) =>
  JSON.stringify({ provider: 'codex', status: 'unavailable', models: [], error: { code, phase } });

const HAPPY = {
  pages: [
    {
      data: [
        {
          model: 'gpt-x',
          displayName: 'GPT X',
          description: 'first',
          isDefault: true,
          defaultReasoningEffort: 'low',
          supportedReasoningEfforts: [
            { reasoningEffort: 'low', description: 'fast' },
            { reasoningEffort: 'high' },
            { description: 'no effort' },
          ],
        },
        { model: 'hidden-1', displayName: 'H', description: 'h', hidden: true },
      ],
      nextCursor: 'c2',
    },
    { data: [{ model: 'gpt-y', displayName: 'GPT Y', description: '' }], nextCursor: null },
  ],
};
const HAPPY_BODY =
  '{"provider":"codex","status":"ready","source":"codex:model/list","models":[{"id":"gpt-x","display_name":"GPT X","description":"first","is_default":true,"reasoning_efforts":[{"id":"low","description":"fast"},{"id":"high","description":""}],"default_reasoning_effort":"low"},{"id":"gpt-y","display_name":"GPT Y","description":"","is_default":false}]}';
const CODEX_LINES = [
  '{"id":"initialize","method":"initialize","params":{"clientInfo":{"name":"crewlink_adapter","version":"0.1.0"}}}',
  '{"method":"initialized"}',
  '{"id":"models","method":"model/list","params":{"cursor":null,"includeHidden":false,"limit":100}}',
  '{"id":"models","method":"model/list","params":{"cursor":"c2","includeHidden":false,"limit":100}}',
];

describe('GET /api/providers/{provider}/models', () => {
  test('refusals start nothing', async () => {
    const setup = fakeSetup(['codex', 'claude']);
    const proc = await launch(setup);
    await detected(proc);
    const before = exchanges(setup, 'codex', 'app-server').length;

    const unknown = await get(proc, '/api/providers/Codex/models');
    assert.equal(unknown.status, 400);
    assert.equal(unknown.body, '{"error":{"code":"unsupported_provider"}}');
    for (const query of ['?refresh=yes', '?foo=1', '?refresh=true&refresh=true']) {
      const refused = await get(proc, `/api/providers/codex/models${query}`);
      assert.equal(refused.status, 400, query);
      assert.equal(refused.headers['content-type'], 'text/plain; charset=utf-8', query);
      assert.ok(refused.body.startsWith('Failed to deserialize query string'), refused.body);
    }
    for (const provider of ['workbuddy', 'trae']) {
      const off = await get(proc, `/api/providers/${provider}/models`);
      assert.equal(off.status, 409, provider);
      assert.equal(off.body, '{"error":{"code":"provider_unavailable"}}');
    }
    const noSession = await get(proc, '/api/providers/codex/models?session_id=nope');
    assert.equal(noSession.status, 404);
    assert.equal(noSession.body, '{"error":{"code":"session_not_found"}}');
    assert.equal((await get(proc, '/api/providers/codex/models', { token: 'wrong' })).status, 401);
    assert.equal(exchanges(setup, 'codex', 'app-server').length, before);
    await stopDaemon(proc);
  });

  test('codex: pages, exact lines, cache and refresh; then the failure forms', async () => {
    const setup = fakeSetup(['codex', 'claude'], { codex: HAPPY });
    const proc = await launch(setup);
    await detected(proc);

    const first = await get(proc, '/api/providers/codex/models');
    assert.equal(first.status, 200);
    assert.equal(first.headers['content-type'], 'application/json');
    assert.equal(first.body, HAPPY_BODY);
    const runs = exchanges(setup, 'codex', 'app-server');
    assert.equal(runs.length, 1);
    assert.deepEqual(runs[0].argv, ['app-server', '--listen', 'stdio://']);
    assert.equal(stdinOf(setup, 'codex', runs[0].pid), CODEX_LINES.map((l) => l + '\n').join(''));

    const cached = await get(proc, '/api/providers/codex/models');
    assert.equal(cached.body, first.body);
    assert.equal(exchanges(setup, 'codex', 'app-server').length, 1);
    const refreshed = await get(proc, '/api/providers/codex/models?refresh=true');
    assert.equal(refreshed.body, HAPPY_BODY);
    assert.equal(exchanges(setup, 'codex', 'app-server').length, 2);

    // Every page carries a new cursor: 32 requests, then too large; cached.
    setup.scenario({ codex: { endless_pages: true } });
    const endless = await get(proc, '/api/providers/codex/models?refresh=true');
    assert.equal(endless.body, unavailable('model_catalog_too_large', 'codex'));
    const endlessRun = exchanges(setup, 'codex', 'app-server').at(-1);
    const lines = stdinOf(setup, 'codex', endlessRun.pid).trim().split('\n');
    assert.equal(lines.filter((l) => l.includes('"model/list"')).length, 32);
    const startsBefore = exchanges(setup, 'codex', 'app-server').length;
    assert.equal((await get(proc, '/api/providers/codex/models')).body, endless.body);
    assert.equal(exchanges(setup, 'codex', 'app-server').length, startsBefore);

    const table = [
      ['repeated cursor', { pages: [{ data: [item('a')], nextCursor: 'c2' }, { data: [item('b')], nextCursor: 'c2' }] },
        unavailable('invalid_model_cursor', 'codex')],
      ['no description', { pages: [{ data: [{ model: 'a', displayName: 'A' }] }] }, unavailable('invalid_model_catalog', 'models')],
      ['empty data', { pages: [{ data: [] }] }, unavailable('model_catalog_empty', 'models')],
      ['id -x', { pages: [{ data: [item('-x')] }] }, unavailable('invalid_model_catalog', 'models')],
      ['duplicate id', { pages: [{ data: [item('a'), item('a')] }] }, unavailable('invalid_model_catalog', 'models')],
      // The refusal is written just before the program's group is stopped,
      // which can come before the program reads it: a tap outside the
      // group logs the program's input.
      ['server request', { server_request: { id: 7, method: 'x/y', params: {} }, stdin_tap: true },
        unavailable('unsupported_server_request', 'codex')],
      ['error answer', { list_error: { code: -32600, message: 'bad' } },
        JSON.stringify({ provider: 'codex', status: 'unavailable', models: [],
          error: { code: 'rpc_rejected', phase: 'codex', native_code: '-32600', native_message: 'bad', native_method: 'model/list' } })],
    ];
    for (const [label, scenario, body] of table) {
      setup.scenario({ codex: scenario });
      const answer = await get(proc, '/api/providers/codex/models?refresh=true');
      assert.equal(answer.status, 200, label);
      assert.equal(answer.body, body, label);
    }
    const refusedRun = exchanges(setup, 'codex', 'app-server').at(-2);
    const refusal = '{"error":{"code":-32601,"message":"Unsupported by IDE adapter"},"id":7}\n';
    await until('the refusal in the input of the program that asked', () => {
      try {
        return stdinOf(setup, 'codex', refusedRun.pid).includes(refusal);
      } catch {
        return false; // nothing logged yet
      }
    });
    await stopDaemon(proc);
  });

  test("codex: the program's standard error is kept redacted, last, and its group is gone", async () => {
    const marker = `crewhall-models-grandchild-${process.pid}-${Date.now()}`;
    const noise = 'n'.repeat(40 * 1024);
    const setup = fakeSetup(['codex', 'claude'], { codex: HAPPY });
    const proc = await launch(setup);
    await detected(proc);
    setup.scenario({
      codex: { fail_at_start: 1, grandchild: marker, stderr_text: `${noise}\nAuthorization: Bearer sk-live-0123456789abcdef\n` },
    });
    const answer = await get(proc, '/api/providers/codex/models');
    const body = JSON.parse(answer.body);
    assert.equal(body.error.code, 'unexpected_eof');
    const kept = body.error.startup_stderr;
    assert.ok(Buffer.byteLength(kept) <= 32768, `${Buffer.byteLength(kept)} bytes`);
    assert.ok(kept.includes('[redacted]'));
    assert.ok(!kept.includes('sk-live-0123456789abcdef'));
    assert.deepEqual(Object.keys(body.error).at(-1), 'startup_stderr');
    const deadline = Date.now() + 1000;
    let left = processesWith(marker);
    while (left.length > 0 && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      left = processesWith(marker);
    }
    assert.deepEqual(left, []);

    setup.scenario({ codex: { fail_at_start: 1 } });
    const quiet = await get(proc, '/api/providers/codex/models?refresh=true');
    assert.equal(quiet.body, unavailable('unexpected_eof', 'codex'));
    await stopDaemon(proc);
  });

  test('claude: argv, the 84-byte control line, the answer and its failures', async () => {
    const success = {
      type: 'control_response',
      response: {
        subtype: 'success',
        request_id: 'models',
        response: {
          models: [
            { value: 'default', displayName: 'Default', description: 'Recommended', supportsEffort: false, supportedEffortLevels: ['low'] },
            { value: 'opus', displayName: 'Opus', description: 'Big', supportsEffort: true, supportedEffortLevels: ['low', 'max'], defaultEffortLevel: 'max' },
          ],
        },
      },
    };
    const setup = fakeSetup(['codex', 'claude'], { claude: { stream_lines: ['{"type":"system","subtype":"init"}', success] } });
    const proc = await launch(setup);
    await detected(proc);
    const answer = await get(proc, '/api/providers/claude_code/models');
    assert.equal(
      answer.body,
      '{"provider":"claude_code","status":"ready","source":"claude:initialize.models","models":[{"id":"default","display_name":"Default","description":"Recommended","is_default":true},{"id":"opus","display_name":"Opus","description":"Big","is_default":false,"reasoning_efforts":[{"id":"low","description":""},{"id":"max","description":""}],"default_reasoning_effort":"max"}]}',
    );
    const run = exchanges(setup, 'claude', '--print').at(-1);
    assert.deepEqual(run.argv, ['--print', '--input-format', 'stream-json', '--output-format', 'stream-json', '--verbose', '--no-session-persistence']);
    const line = stdinOf(setup, 'claude', run.pid);
    assert.equal(line, '{"type":"control_request","request_id":"models","request":{"subtype":"initialize"}}\n');
    assert.equal(Buffer.byteLength(line), 84);

    const claudeError = (error) => JSON.stringify({ provider: 'claude_code', status: 'unavailable', models: [], error });
    const table = [
      ['rejected', { stream_lines: [{ type: 'control_response', response: { subtype: 'error', request_id: 'models', error: 'Not logged in' } }] },
        claudeError({ code: 'model_catalog_rejected', phase: 'models', native_message: 'Not logged in', native_method: 'initialize' })],
      ['no models', { stream_lines: [{ type: 'control_response', response: { subtype: 'success', request_id: 'models', response: {} } }] },
        claudeError({ code: 'model_catalog_unsupported', phase: 'models' })],
      ['asks first', { stream_lines: [{ type: 'control_request', request_id: 'q', request: { subtype: 'can_use_tool' } }] },
        claudeError({ code: 'model_catalog_requires_interaction', phase: 'models' })],
      ['ends first', { stream_eof: true }, claudeError({ code: 'model_catalog_unsupported', phase: 'models' })],
      ['not JSON', { stream_lines: ['not json'] }, claudeError({ code: 'invalid_model_catalog', phase: 'models' })],
    ];
    for (const [label, scenario, body] of table) {
      setup.scenario({ claude: scenario });
      assert.equal((await get(proc, '/api/providers/claude_code/models?refresh=true')).body, body, label);
    }
    await stopDaemon(proc);
  });

  test('claude: a help without --no-session-persistence starts no exchange', async () => {
    const help = 'Usage: claude [options]\n\nOptions:\n  -p, --print  Print\n  --verbose  Verbose\n  --input-format <f>  In\n  --output-format <f>  Out\n';
    const setup = fakeSetup(['codex', 'claude'], { claude: { help: { '': help } } });
    const proc = await launch(setup);
    await detected(proc);
    const answer = await get(proc, '/api/providers/claude_code/models');
    assert.equal(
      answer.body,
      '{"provider":"claude_code","status":"unavailable","models":[],"error":{"code":"cli_capability_missing","phase":"help","native_message":"Missing public CLI flag: --no-session-persistence"}}',
    );
    assert.equal(exchanges(setup, 'claude', '--print').length, 0);
    await stopDaemon(proc);
  });

  test('a request right after the ready line waits for detection', async () => {
    const setup = fakeSetup(['codex', 'claude'], { codex: { ...HAPPY, delay_ms: 3000 } });
    const proc = await launch(setup);
    const answer = await get(proc, '/api/providers/codex/models');
    assert.equal(answer.status, 200, answer.body);
    assert.equal(answer.body, HAPPY_BODY);
    await stopDaemon(proc);
  });

  test('slow: a silent codex gives catalog_timeout, which is not cached', { skip: !SLOW && 'set BACKEND_SLOW_TESTS=1' }, async () => {
    const setup = fakeSetup(['codex', 'claude'], { codex: { silent: true } });
    const proc = await launch(setup);
    await detected(proc);
    const answer = await get(proc, '/api/providers/codex/models');
    assert.equal(answer.body, unavailable('catalog_timeout', 'codex'));
    const before = exchanges(setup, 'codex', 'app-server').length;
    setup.scenario({ codex: HAPPY });
    assert.equal((await get(proc, '/api/providers/codex/models')).body, HAPPY_BODY);
    assert.equal(exchanges(setup, 'codex', 'app-server').length, before + 1);
    await stopDaemon(proc);
  });
});
