// Runs through odd but valid agent output and a working folder that went
// away: a tool output or an answer cut inside an emoji (half a UTF-16 pair,
// as a script's JSON writer escapes it) is stored with U+FFFD and the run
// goes on; the agent's images are kept only when they pass the upload's
// check; a session whose folder was removed or replaced by a file fails
// its run with a code that says so.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { CLAUDE_INIT, json, launch, parsed, request, seed, settleRun, startRun } from './lib/crewhall_runs.mjs';
import { stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { fakeAgentSetup } from './lib/fake_agent.mjs';

const { scratch, launched } = suiteScratch('crewhall-odd-outputs-');
const FFFD = '\uFFFD';

async function createSession(proc, body) {
  const res = await request(proc, 'POST', '/api/sessions', json(body));
  assert.equal(res.status, 201, res.body);
  return parsed(res);
}

//! The messages of the session's last turn, each with its stored content.
async function lastTurn(proc, session) {
  const turns = parsed(await request(proc, 'GET', `/api/sessions/${session}/turns`)).turns;
  const turn = parsed(await request(proc, 'GET', `/api/sessions/${session}/turns/${turns[turns.length - 1].id}`));
  const out = [];
  for (const message of turn.messages) {
    const res = await request(proc, 'GET', `/api/sessions/${session}/messages/${message.id}/content`);
    assert.equal(res.status, 200, res.body);
    out.push({ role: message.role, content: parsed(res).content });
  }
  return out;
}

//! Every object of `type` within `value`, at any depth.
function blocksOf(value, type, out = []) {
  if (Array.isArray(value)) {
    for (const item of value) blocksOf(item, type, out);
  } else if (value && typeof value === 'object') {
    if (value.type === type) out.push(value);
    for (const item of Object.values(value)) blocksOf(item, type, out);
  }
  return out;
}

async function runToEnd(proc, session, prompt = 'go') {
  const res = await startRun(proc, session, { prompt, request_id: crypto.randomUUID() });
  assert.equal(res.status, 202, res.body);
  // Given back, not only ended: the next start of this daemon follows.
  return settleRun(proc, parsed(res).run_id);
}

describe('odd agent output and a missing working folder', () => {
  let setup;
  let proc;
  before(async () => {
    setup = fakeAgentSetup(scratch);
    proc = await launch(setup, launched);
  });
  after(async () => {
    if (proc) await stopDaemon(proc);
  });

  test('a claude tool result and a text delta cut inside an emoji are stored with U+FFFD', async () => {
    // Written as they are: the escapes below are the program's own bytes.
    const delta = (text) => `{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"${text}"}}}`;
    setup.scenario({
      turn: 'lines',
      lines: [
        CLAUDE_INIT,
        { type: 'stream_event', event: { type: 'message_start', message: { id: 'm1' } } },
        { type: 'assistant', message: { id: 'm1', content: [{ type: 'tool_use', id: 't1', name: 'Bash', input: { command: 'cat log' } }] } },
        '{"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"smile 😀\\ud83d"}]}}',
        { type: 'stream_event', event: { type: 'message_start', message: { id: 'm2' } } },
        delta('half \\ud800'),
        delta(' a pair \\ud83d\\ude00 and \\\\ud83d'),
        delta(', then the answer'),
        '{"type":"assistant","message":{"id":"m2","content":[{"type":"text","text":"half \\ud800 a pair \\ud83d\\ude00 and \\\\ud83d, then the answer"}]}}',
        { type: 'result', subtype: 'success', is_error: false, result: 'done' },
      ],
    });
    const session = (await createSession(proc, { provider: 'claude_code' })).id;
    const run = await runToEnd(proc, session);
    assert.equal(run.status, 'completed', JSON.stringify(run.error));
    const messages = await lastTurn(proc, session);
    const tool = messages.find((m) => m.role === 'tool');
    assert.ok(tool, JSON.stringify(messages));
    assert.equal(tool.content.output, `smile 😀${FFFD}`);
    const answer = messages.filter((m) => m.role === 'assistant').pop();
    assert.equal(answer?.content.text, `half ${FFFD} a pair 😀 and \\ud83d, then the answer`, JSON.stringify(messages));
  });

  test("the agent's images are checked as uploads are: a GIF is stored, a PNG whose header does not read is not", async () => {
    // A GIF screen of 1 × 1 and a trailer; a PNG signature followed by zeros.
    const gif = Buffer.from('GIF89a\x01\x00\x01\x00\x00\x00\x00;', 'latin1');
    const brokenPng = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.alloc(32)]);
    const image = (mediaType, bytes) => ({ type: 'image', source: { type: 'base64', media_type: mediaType, data: bytes.toString('base64') } });
    setup.scenario({
      turn: 'lines',
      lines: [
        CLAUDE_INIT,
        { type: 'stream_event', event: { type: 'message_start', message: { id: 'm1' } } },
        { type: 'assistant', message: { id: 'm1', content: [{ type: 'tool_use', id: 't1', name: 'Screenshot', input: {} }] } },
        { type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: 't1', content: [
          { type: 'text', text: 'two pictures' }, image('image/gif', gif), image('image/png', brokenPng),
        ] }] } },
        { type: 'result', subtype: 'success', is_error: false, result: 'done' },
      ],
    });
    const session = (await createSession(proc, { provider: 'claude_code' })).id;
    const run = await runToEnd(proc, session);
    assert.equal(run.status, 'completed', JSON.stringify(run.error));
    const tool = (await lastTurn(proc, session)).find((m) => m.role === 'tool');
    assert.ok(tool, 'no tool message');
    const blocks = JSON.stringify(tool.content);
    const attachments = blocksOf(tool.content, 'attachment');
    const unknowns = blocksOf(tool.content, 'unknown');
    assert.equal(attachments.length, 1, blocks);
    assert.equal(attachments[0].mime_type, 'image/gif', blocks);
    assert.equal(attachments[0].name, 'agent-image', blocks);
    assert.deepEqual(unknowns.map((u) => u.metadata), [{ type: 'image', error: 'image_validation_or_storage_failed' }], blocks);
    const stored = await request(proc, 'GET', `/api/sessions/${session}/attachments/${attachments[0].id}`);
    assert.equal(stored.status, 200, stored.body);
    assert.equal(parsed(stored).base64, gif.toString('base64'));
    assert.equal(parsed(stored).mime, 'image/gif');
  });

  test('a codex command output and answer deltas cut inside an emoji are stored with U+FFFD', async () => {
    // JSON.stringify writes a lone surrogate as its escape, as the program does.
    setup.scenario({ command_output: 'smile 😀\ud83d', text: 'after the cut \udc00 the answer' });
    const session = (await createSession(proc, { provider: 'codex' })).id;
    const first = await runToEnd(proc, session);
    assert.equal(first.status, 'completed', JSON.stringify(first.error));
    let messages = await lastTurn(proc, session);
    assert.equal(messages.find((m) => m.role === 'tool')?.content.output, `smile 😀${FFFD}`, JSON.stringify(messages));
    assert.equal(messages.filter((m) => m.role === 'assistant').pop()?.content.text, `after the cut ${FFFD} the answer`);

    // An answer streamed one code point a delta: the lone half is a delta of its own.
    setup.scenario({ text: 'half \ud800 pair, then the answer' });
    const second = await runToEnd(proc, session);
    assert.equal(second.status, 'completed', JSON.stringify(second.error));
    messages = await lastTurn(proc, session);
    assert.equal(messages.filter((m) => m.role === 'assistant').pop()?.content.text, `half ${FFFD} pair, then the answer`,
      JSON.stringify(messages));
  });

  test('a run in a session whose folder was removed or replaced by a file fails workspace_path_unavailable', async () => {
    setup.scenario({ turn: 'happy' });
    const cases = [
      ['removed', (folder) => fs.rmSync(folder, { recursive: true, force: true }), 'workspace_path_unavailable'],
      ['replaced by a file', (folder) => {
        fs.rmSync(folder, { recursive: true, force: true });
        fs.writeFileSync(folder, 'not a folder');
      }, 'workspace_path_unavailable'],
      // A path that is not absolute keeps the drivers' own refusal.
      ['relative', async (folder, id) => seed(setup, `UPDATE sessions SET cwd='${path.basename(folder)}' WHERE id='${id}'`),
        'absolute_paths_required'],
    ];
    for (const [label, spoil, code] of cases) {
      const created = await createSession(proc, { provider: 'claude_code', scope: 'unbound' });
      assert.ok(path.isAbsolute(created.cwd) && fs.statSync(created.cwd).isDirectory(), created.cwd);
      await spoil(created.cwd, created.id);
      const run = await runToEnd(proc, created.id);
      assert.equal(run.status, 'failed', `${label}: ${JSON.stringify(run)}`);
      assert.equal(run.error?.code, code, `${label}: ${JSON.stringify(run.error)}`);
    }
    // The same session type with its folder in place still runs.
    const kept = await createSession(proc, { provider: 'claude_code', scope: 'unbound' });
    const run = await runToEnd(proc, kept.id);
    assert.equal(run.status, 'completed', JSON.stringify(run.error));
  });
});
