// Black-box tests of the command catalog routes: GET
// /api/providers/{provider}/commands and GET /api/sessions/{id}/commands,
// with the fake agent programs as claude and codex, an empty HOME, and a
// project folder holding a command file and a skill.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  createSession, eventRows, journalData, json, launch as launchWith, request, seed, settleRun, startRun,
} from './lib/crewhall_runs.mjs';
import { startDaemon, stopDaemon } from './lib/daemon.mjs';
import { fakeAgentSetup } from './lib/fake_agent.mjs';
import { until } from './lib/wait.mjs';

const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'crewhall-commands-')));
const launched = new Set();
after(() => {
  for (const child of launched) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  fs.rmSync(scratch, { recursive: true, force: true });
});

const CLAUDE_NAMES = ['clear', 'compact', 'cost', 'doctor', 'help', 'init', 'memory', 'pr_comments', 'review'];
const CLAUDE_NOTE = '目录列出 ~/.claude 与项目 .claude/.agents 的 Skill / commands；执行 Skill 会启用 Claude 原生自定义配置。';

describe('command catalogs', () => {
  let setup;
  let proc;
  let empty;
  before(async () => {
    setup = fakeAgentSetup(scratch);
    const home = fs.mkdtempSync(path.join(scratch, 'home-'));
    setup.env.HOME = home;
    empty = fs.mkdtempSync(path.join(scratch, 'empty-'));
    const put = (relative, text) => {
      const file = path.join(setup.cwd, relative);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, text);
    };
    put('.claude/commands/git/commit.md', '---\ndescription: Commit staged work\n---\n');
    put('.claude/skills/deploy/SKILL.md', 'no front matter');
    proc = await launchWith(setup, launched);
  });
  after(async () => {
    if (proc) await stopDaemon(proc);
  });

  const providerCommands = (provider, query = '') => request(proc, 'GET', `/api/providers/${provider}/commands${query}`);
  const names = (catalog) => catalog.commands.map((c) => c.name);

  test('a provider catalog for a folder, in its written form', async () => {
    const res = await providerCommands('claude_code', `?cwd=${encodeURIComponent(empty)}`);
    assert.equal(res.status, 200, res.body);
    const body = JSON.parse(res.body);
    assert.deepEqual(Object.keys(body), ['catalog', 'provider']);
    assert.deepEqual(Object.keys(body.catalog), ['commands', 'notes', 'provider']);
    assert.equal(body.provider, 'claude_code');
    assert.deepEqual(names(body.catalog), CLAUDE_NAMES);
    assert.deepEqual(body.catalog.notes, [CLAUDE_NOTE]);
    for (const command of body.catalog.commands) {
      assert.deepEqual(Object.keys(command), ['description', 'kind', 'name', 'native_name', 'path', 'source']);
      assert.equal(command.path, null);
      const expected = command.name === 'help' ? ['help', 'host'] : ['skill', 'builtin'];
      assert.deepEqual([command.kind, command.source], expected, command.name);
    }

    const project = JSON.parse((await providerCommands('claude_code', `?cwd=${encodeURIComponent(setup.cwd)}`)).body);
    const commit = project.catalog.commands.find((c) => c.name === 'git:commit');
    assert.deepEqual(commit, {
      description: 'Commit staged work', kind: 'skill', name: 'git:commit', native_name: 'git:commit',
      path: path.join(setup.cwd, '.claude/commands/git/commit.md'), source: 'filesystem',
    });
    assert.ok(names(project.catalog).includes('deploy'));
  });

  test('query and provider refusals', async () => {
    const cases = [
      ['nope', '', 400, '{"error":{"code":"provider_not_configured"}}'],
      ['trae', '', 400, '{"error":{"code":"provider_not_configured"}}'],
      ['claude_code', '?cwd=/a&cwd=/b', 400, null],
      ['claude_code', '?projectId=w1&workspace_id=w1', 400, null],
    ];
    for (const [provider, query, status, body] of cases) {
      const res = await providerCommands(provider, query);
      assert.equal(res.status, status, `${provider}${query}: ${res.body}`);
      if (body) assert.equal(res.body, body);
      else assert.match(res.body, /^Failed to deserialize query string/);
    }
  });

  test('a codex listing that fails answers 502 with the provider error', async () => {
    setup.scenario({ codex: { skills: { items: [] } } });
    const res = await providerCommands('codex', `?cwd=${encodeURIComponent(empty)}`);
    assert.equal(res.status, 502, res.body);
    assert.deepEqual(JSON.parse(res.body), { error: { code: 'invalid_command_catalog', phase: 'command' } });
    setup.scenario({ codex: { skills: { data: [{ skills: [{ name: 'deploy', path: '/s/deploy', enabled: true }] }] } } });
    const listed = JSON.parse((await providerCommands('codex', `?cwd=${encodeURIComponent(empty)}`)).body);
    assert.deepEqual(names(listed.catalog), ['compact', 'deploy', 'help']);
    assert.equal(listed.catalog.commands[1].source, 'native_skills_list');
  });

  test('a session catalog carries the session and its revision', async () => {
    setup.scenario({});
    const session = await createSession(proc);
    const res = await request(proc, 'GET', `/api/sessions/${session}/commands`);
    assert.equal(res.status, 200, res.body);
    const body = JSON.parse(res.body);
    assert.deepEqual(Object.keys(body), ['catalog', 'provider_revision', 'session_id']);
    assert.equal(body.session_id, session);
    assert.equal(body.provider_revision, 0);
    assert.ok(names(body.catalog).includes('git:commit'));
    const unknown = await request(proc, 'GET', `/api/sessions/${crypto.randomUUID()}/commands`);
    assert.equal(unknown.status, 404);
    assert.equal(unknown.body, '{"error":{"code":"session_not_found"}}');
  });

  const startingCommand = async (runId) => journalData(setup, (await eventRows(setup, runId))[0]).command;
  //! Starts a run of `prompt`; an accepted run is followed to its end.
  async function run(session, prompt, extra = {}) {
    const res = await startRun(proc, session, { prompt, request_id: crypto.randomUUID(), ...extra });
    if (res.status === 202) await settleRun(proc, JSON.parse(res.body).run_id);
    return res;
  }

  test('a run start resolves its command in the claude catalog', async () => {
    setup.scenario({ turn: 'happy' });
    const session = await createSession(proc);
    const help = await run(session, '/help');
    assert.equal(help.status, 400, help.body);
    assert.equal(help.body, '{"error":{"code":"help_use_command_catalog"}}');

    const cases = [
      ['/review now', { description: '审查当前代码修改与 diff', kind: 'skill', name: 'review', native_name: 'review', path: null, source: 'builtin' }],
      ['/unknown-x', { description: '原生 claude 命令', kind: 'skill', name: 'unknown-x', native_name: 'unknown-x', path: null, source: 'native_passthrough' }],
      ['please /deploy this', {
        description: '项目 / 用户自定义命令，交由原生 Agent 展开', kind: 'skill', name: 'deploy', native_name: 'deploy',
        path: path.join(setup.cwd, '.claude/skills/deploy/SKILL.md'), source: 'filesystem',
      }],
      ['plain words /nothing-known here', null],
    ];
    for (const [prompt, command] of cases) {
      const res = await run(session, prompt);
      assert.equal(res.status, 202, `${prompt}: ${res.body}`);
      const stored = await startingCommand(JSON.parse(res.body).run_id);
      if (command === null) assert.equal(stored ?? null, null, prompt);
      else assert.deepEqual(Object.fromEntries(Object.entries(stored).sort()), command, prompt);
    }

    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNgAAAAAgABSK+kcQAAAABJRU5ErkJggg==', 'base64');
    const uploaded = await request(proc, 'POST', `/api/sessions/${session}/attachments`, json({ filename: 'p.png', base64: png.toString('base64') }));
    assert.equal(uploaded.status, 200, uploaded.body);
    const withImage = await run(session, '/review', { attachments: [JSON.parse(uploaded.body).id] });
    assert.equal(withImage.status, 422, withImage.body);
    assert.equal(JSON.parse(withImage.body).error.code, 'image_input_not_supported_for_operation');
  });

  test('codex commands need their catalog and a native session', async () => {
    setup.scenario({});
    const created = await request(proc, 'POST', '/api/sessions', json({ provider: 'codex' }));
    assert.equal(created.status, 201, created.body);
    const session = JSON.parse(created.body).id;
    const cases = [
      ['/compact', 409, 'command_requires_native_session'],
      ['/compact now', 400, 'command_arguments_not_supported'],
      ['/unknown-x', 400, 'command_not_supported'],
    ];
    for (const [prompt, status, code] of cases) {
      const res = await run(session, prompt);
      assert.equal(res.status, status, `${prompt}: ${res.body}`);
      assert.equal(JSON.parse(res.body).error.code, code, prompt);
    }
    // A catalog that fails: a slash command cannot start, a mention can.
    setup.scenario({ codex: { skills: { items: [] } } });
    const slash = await run(session, '/deploy');
    assert.equal(slash.status, 502, slash.body);
    assert.deepEqual(JSON.parse(slash.body), { error: { code: 'invalid_command_catalog', phase: 'command' } });
    const mention = await run(session, 'run /deploy please');
    assert.equal(mention.status, 202, mention.body);
    assert.equal((await startingCommand(JSON.parse(mention.body).run_id)) ?? null, null);
  });

  //! The request that started the turn of each app-server run, in start order.
  const codexTurnRequests = () => {
    const starts = fs.readFileSync(path.join(setup.log, 'starts.codex'), 'utf8').split('\n').filter(Boolean)
      .map((line) => JSON.parse(line)).filter((s) => s.argv.includes('app-server') && !s.argv.includes('--help'));
    const turns = [];
    for (const { pid } of starts) {
      const file = path.join(setup.log, `stdin.codex.${pid}`);
      if (!fs.existsSync(file)) continue;
      const lines = fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
      const turn = lines.find((message) => message.id === 'turn');
      if (turn) turns.push(turn);
    }
    return turns;
  };

  test('a codex run hands its command to the program: compaction and skills', async () => {
    const skills = {
      data: [{ skills: [{ name: 'deploy', path: '/s/deploy/SKILL.md', enabled: true }, { name: 'lint', path: '/s/lint/SKILL.md', enabled: true }] }],
    };
    setup.scenario({ codex: { skills } });
    const created = await request(proc, 'POST', '/api/sessions', json({ provider: 'codex' }));
    assert.equal(created.status, 201, created.body);
    const session = JSON.parse(created.body).id;
    const skill = (name) => ({ name, path: `/s/${name}/SKILL.md`, type: 'skill' });
    // The first run binds the thread that the compaction then needs.
    const cases = [
      ['bind the thread', 'hello', 'turn/start', [{ text: 'hello', type: 'text' }]],
      ['a skill command with a mentioned skill', '/deploy now and /lint', 'turn/start',
        [{ text: '/deploy now and /lint', type: 'text' }, skill('deploy'), skill('lint')]],
      ['a prompt mentioning two skills', 'first /lint then /deploy', 'turn/start',
        [{ text: 'first /lint then /deploy', type: 'text' }, skill('lint'), skill('deploy')]],
      ['compaction', '/compact', 'thread/compact/start', undefined],
    ];
    for (const [name, prompt, method, input] of cases) {
      const before = codexTurnRequests().length;
      const res = await startRun(proc, session, { prompt, request_id: crypto.randomUUID() });
      assert.equal(res.status, 202, `${name}: ${res.body}`);
      const finished = await settleRun(proc, JSON.parse(res.body).run_id);
      assert.equal(finished.status, 'completed', `${name}: ${JSON.stringify(finished)}`);
      const turns = codexTurnRequests();
      assert.equal(turns.length, before + 1, name);
      const turn = turns.at(-1);
      assert.equal(turn.method, method, name);
      assert.equal(turn.params.threadId, 'th1', name);
      assert.deepEqual(turn.params.input, input, name);
    }
  });
});

// The session catalog's refusals that need the daemon in a given state: a
// session changed while its (slow) listing ran, a clean-up left unconfirmed,
// and a provider still being detected.
describe('session catalog refusals', () => {
  test('a changed session, an unconfirmed clean-up and an undetected provider', async () => {
    const setup = fakeAgentSetup(scratch);
    setup.env.HOME = fs.mkdtempSync(path.join(scratch, 'home-'));
    const gate = path.join(setup.root, 'go');
    let proc = await launchWith(setup, launched);
    let codexSession;
    try {
      const created = await request(proc, 'POST', '/api/sessions', json({ provider: 'codex' }));
      assert.equal(created.status, 201, created.body);
      codexSession = JSON.parse(created.body);

      // The listing waits on the fake until the test lets it go; the
      // session's revision moves meanwhile.
      const startsFile = path.join(setup.log, 'starts.codex');
      const startsBefore = fs.existsSync(startsFile) ? fs.readFileSync(startsFile, 'utf8').split('\n').length : 0;
      setup.scenario({ wait_for: gate });
      const listing = request(proc, 'GET', `/api/sessions/${codexSession.id}/commands`);
      await until('the listing started', () =>
        fs.existsSync(startsFile) && fs.readFileSync(startsFile, 'utf8').split('\n').length > startsBefore);
      const switched = await request(proc, 'POST', `/api/sessions/${codexSession.id}/reasoning-effort`,
        json({ reasoning_effort: 'high', expected_revision: codexSession.provider_revision }));
      assert.equal(switched.status, 200, switched.body);
      fs.writeFileSync(gate, '');
      const changed = await listing;
      assert.equal(changed.status, 409, changed.body);
      assert.equal(changed.body, '{"error":{"code":"session_changed"}}');
      setup.scenario({});
      const again = await request(proc, 'GET', `/api/sessions/${codexSession.id}/commands`);
      assert.equal(again.status, 200, again.body);
      assert.equal(JSON.parse(again.body).provider_revision, codexSession.provider_revision + 1);
    } finally {
      await stopDaemon(proc);
    }

    // A run of the session whose clean-up was never confirmed.
    await seed(setup, `INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,
        cleanup_updated_at,started_at) SELECT 'r-unconfirmed',id,project_id,'q1','d',cwd,'completed','unknown',1,1
        FROM sessions WHERE id='${codexSession.id}';`);
    proc = await launchWith(setup, launched);
    try {
      const held = await request(proc, 'GET', `/api/sessions/${codexSession.id}/commands`);
      assert.equal(held.status, 409, held.body);
      assert.equal(held.body, '{"error":{"code":"host_not_idle"}}');
    } finally {
      await stopDaemon(proc, { checkCode: false });
    }

    // The programs' version probes wait: no provider is detected in time.
    fs.rmSync(gate);
    await seed(setup, `DELETE FROM runs WHERE id='r-unconfirmed';`);
    setup.scenario({ wait_for: gate });
    const token = crypto.randomBytes(24).toString('hex');
    proc = await startDaemon(path.join(process.env.BACKEND_BIN_DIR ?? '', 'crewhall'),
      { token, cwd: setup.cwd, user_data_dir: setup.data }, { env: setup.env, launched });
    proc.token = token;
    try {
      const unavailable = await request(proc, 'GET', `/api/sessions/${codexSession.id}/commands`);
      assert.equal(unavailable.status, 409, unavailable.body);
      assert.equal(unavailable.body, '{"error":{"code":"provider_unavailable"}}');
    } finally {
      fs.writeFileSync(gate, '');
      await stopDaemon(proc, { checkCode: false });
    }
  });
});
