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

import { createSession, launch as launchWith, request } from './lib/crewhall_runs.mjs';
import { stopDaemon } from './lib/daemon.mjs';
import { fakeAgentSetup } from './lib/fake_agent.mjs';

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
});
