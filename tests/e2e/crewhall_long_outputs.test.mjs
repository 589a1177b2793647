// Long outputs: a command output and an answer of 16 MiB each, streamed as
// deltas of about 1 KiB, are stored whole, read back through the history
// routes while the message still streams and after the run's end; and the
// daemon answers other requests promptly while it handles a line of 45 MiB.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';

import { json, launch, parsed, query, request, startRun, waitRun } from './lib/crewhall_runs.mjs';
import { stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { fakeAgentSetup } from './lib/fake_agent.mjs';
import { until } from './lib/wait.mjs';

const { scratch, launched } = suiteScratch('crewhall-long-outputs-');
const MiB = 1 << 20;

//! `bytes` bytes of text (a multiple of 64) in numbered lines of 64 bytes
//! with quotes, a backslash, a tab and characters of two and three bytes: a
//! piece lost, doubled, moved or mangled anywhere changes it.
function bigText(bytes) {
  const letters = 'abcdefghijklmnopqrstuvwxyz'.repeat(4);
  const lines = [];
  for (let i = 0; i < bytes / 64; i += 1) {
    const head = `${String(i).padStart(7, '0')} "q" \\ \t é漢 `;
    const fill = 63 - Buffer.byteLength(head);
    lines.push(`${head}${letters.slice(i % 26, (i % 26) + fill)}\n`);
  }
  return lines.join('');
}

//! The id of the run's message of `role`, once the store has it. A message
//! joins its turn when the run moves past its stream, so the turn routes
//! do not list it yet; its content is read through the route all the same.
async function streamingMessage(setup, runId, role) {
  return until(`a ${role} message`, async () => {
    const [row] = await query(setup, `SELECT id FROM messages WHERE run_id='${runId}' AND role='${role}'`);
    return row?.id;
  }, 60000, 100);
}

//! The messages of `role` in the session's last turn.
async function turnMessages(proc, session, role) {
  const turns = parsed(await request(proc, 'GET', `/api/sessions/${session}/turns`)).turns;
  const turn = parsed(await request(proc, 'GET', `/api/sessions/${session}/turns/${turns[turns.length - 1].id}`));
  return turn.messages.filter((m) => m.role === role);
}

async function contentOf(proc, session, id) {
  const res = await request(proc, 'GET', `/api/sessions/${session}/messages/${id}/content`);
  assert.equal(res.status, 200, res.body.slice(0, 500));
  return parsed(res).content;
}

//! Where a long text differs from the one expected (a whole-text equality
//! would print megabytes).
function sameText(actual, expected, what) {
  if (actual === expected) return;
  const length = Math.min(actual?.length ?? 0, expected.length);
  let at = 0;
  while (at < length && actual[at] === expected[at]) at += 1;
  assert.fail(`${what}: ${actual?.length} characters for ${expected.length}, first difference at ${at}: ` +
    `${JSON.stringify(actual?.slice(at, at + 80))} for ${JSON.stringify(expected.slice(at, at + 80))}`);
}

describe('long outputs', () => {
  let setup;
  let proc;
  before(async () => {
    setup = fakeAgentSetup(scratch);
    proc = await launch(setup, launched);
  });
  after(async () => {
    if (proc) await stopDaemon(proc);
  });

  // The output's completion carries the whole output, as the program's
  // does; the fake holds it back until the streamed row has been read, so
  // that what the deltas stored is checked on its own first.
  const streams = [
    {
      name: 'a codex command output',
      provider: 'codex',
      role: 'tool',
      field: 'output',
      scenario: (text, hold) => ({ command_output: text, hold_after_deltas: hold }),
    },
    {
      name: 'a claude answer',
      provider: 'claude_code',
      role: 'assistant',
      field: 'text',
      scenario: (text, hold) => ({ turn: 'happy', text, chunk: 1024, hold_after_deltas: hold }),
    },
  ];
  for (const stream of streams) {
    test(`${stream.name} of 16 MiB in deltas of 1 KiB is stored as sent`, async (t) => {
      const text = bigText(16 * MiB);
      const hold = path.join(setup.root, `${stream.provider}.hold`);
      setup.scenario(stream.scenario(text, hold));
      const created = await request(proc, 'POST', '/api/sessions', json({ provider: stream.provider }));
      assert.equal(created.status, 201, created.body);
      const session = parsed(created).id;
      const begun = performance.now();
      const res = await startRun(proc, session, { prompt: 'print the log', request_id: crypto.randomUUID() });
      assert.equal(res.status, 202, res.body);
      const runId = parsed(res).run_id;

      const id = await streamingMessage(setup, runId, stream.role);
      // Every delta the fake wrote is read back while the message streams.
      const streamed = await until('the streamed output in full', async () => {
        const content = await contentOf(proc, session, id);
        return (content[stream.field]?.length ?? 0) >= text.length ? content : null;
      }, 180000, 250);
      const streamedMs = performance.now() - begun;
      sameText(streamed[stream.field], text, 'the streamed row');

      fs.writeFileSync(hold, '');
      const run = await waitRun(proc, runId, (r) => r.terminal, 180000);
      assert.equal(run.status, 'completed', JSON.stringify(run.error));
      const endedMs = performance.now() - begun;
      const listed = await turnMessages(proc, session, stream.role);
      assert.deepEqual(listed.map((m) => m.id), [id]);
      sameText((await contentOf(proc, session, id))[stream.field], text, 'the stored message');
      t.diagnostic(`16 MiB streamed in ${Math.round(streamedMs)} ms, run ended after ${Math.round(endedMs)} ms`);
    });
  }

  // Round trips of GET /api/status sent every 10 ms (however long the earlier
  // ones take) until `work` ends: their 99th percentile.
  async function statusP99(work) {
    const latencies = [];
    const answers = [];
    const timer = setInterval(() => {
      const sent = performance.now();
      answers.push(request(proc, 'GET', '/api/status').then((res) => {
        assert.equal(res.status, 200, res.body);
        latencies.push(performance.now() - sent);
      }));
    }, 10);
    try {
      await work();
    } finally {
      clearInterval(timer);
      await Promise.all(answers);
    }
    latencies.sort((a, b) => a - b);
    return { n: latencies.length, p99: latencies[Math.max(0, Math.ceil(0.99 * latencies.length) - 1)] };
  }

  // One native line of 45 MiB (under the 48 MiB frame bound): a claude
  // answer in one message. (The codex driver's long lines take the same
  // road; bench/status_latency.mjs measures both.)
  test('status answers promptly while a line of 45 MiB is handled', async (t) => {
    const bytes = 45 * MiB;
    // The line's JSON around the answer's text.
    const lead = '{"type":"assistant","message":{"id":"m0","content":[{"type":"text","text":""}]}}'.length;
    const text = 'x'.repeat(bytes - lead);
    setup.scenario({ turn: 'long_line', answer: true, length: bytes });
    const created = await request(proc, 'POST', '/api/sessions', json({ provider: 'claude_code' }));
    assert.equal(created.status, 201, created.body);
    const session = parsed(created).id;
    const idle = await statusP99(() => new Promise((resolve) => { setTimeout(resolve, 1000); }));

    const loaded = await statusP99(async () => {
      const res = await startRun(proc, session, { prompt: 'go', request_id: crypto.randomUUID() });
      assert.equal(res.status, 202, res.body);
      const run = await waitRun(proc, parsed(res).run_id, (r) => r.terminal, 180000);
      assert.equal(run.status, 'completed', JSON.stringify(run.error));
    });
    const messages = await turnMessages(proc, session, 'assistant');
    const contents = await Promise.all(messages.map((m) => contentOf(proc, session, m.id)));
    const long = contents.find((c) => (c.text?.length ?? 0) > MiB);
    sameText(long?.text, text, 'the stored message');
    t.diagnostic(`status p99: idle ${idle.p99.toFixed(1)} ms (${idle.n}), loaded ${loaded.p99.toFixed(1)} ms (${loaded.n})`);
    // 100 ms, or five times what the same machine gives when idle if that
    // is more (a test machine may be busy with other suites).
    const bound = Math.max(100, 5 * idle.p99);
    assert.ok(loaded.p99 < bound, `status p99 ${loaded.p99.toFixed(1)} ms while the line was handled (bound ${bound.toFixed(1)} ms)`);
  });
});
