// Long outputs: a command output and an answer of 16 MiB each, streamed as
// deltas of about 1 KiB, are stored whole, read back through the history
// route while the message still streams and after the run's end; and the
// daemon answers every status request, correctly, while it handles a line
// of 45 MiB, one of them while the line's parse is known to be in progress
// (a test build of the daemon holds it until told), which shows the state
// thread free without timing it. How promptly it answers is a figure of
// bench/status_latency.mjs, not a test. Each case has a daemon of its own,
// and the three run side by side: the suite counts for two CTest slots.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';

import { json, launch, parsed, query, request, startRun, waitRun } from './lib/crewhall_runs.mjs';
import { stopDaemon, suiteScratch } from './lib/daemon.mjs';
import { fakeAgentSetup } from './lib/fake_agent.mjs';
import { GENEROUS_MS, delay, until, within } from './lib/wait.mjs';

const { scratch, launched } = suiteScratch('crewhall-long-outputs-');
const MiB = 1 << 20;
//! crewhall with a hold before the parse of a long line (tests/tools/crewhall_fixture.cpp).
const FIXTURE = path.join(process.env.BACKEND_TOOLS_DIR ?? '', 'crewhall_fixture');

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

describe('long outputs', { concurrency: true }, () => {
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
      const setup = fakeAgentSetup(scratch);
      const proc = await launch(setup, launched);
      try {
        await streamedAsSent(t, setup, proc, stream);
      } finally {
        await stopDaemon(proc);
      }
    });
  }

  //! One stream's case on `proc`, the daemon of `setup`.
  async function streamedAsSent(t, setup, proc, stream) {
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
    // Every delta the fake wrote is read back while the message streams:
    // read once the fake has written its last delta (it says so), and
    // again only while the daemon still takes in the last ones.
    await until('the fake at its hold', () => fs.existsSync(`${hold}.reached`), 180000, 100);
    const streamed = await until('the streamed output in full', async () => {
      const content = await contentOf(proc, session, id);
      return (content[stream.field]?.length ?? 0) >= text.length ? content : null;
    }, 180000, 500);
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
  }

  // One native line of 45 MiB (under the 48 MiB frame bound): a claude
  // answer in one message, through a test build of the daemon that holds
  // the line before its parse until a file exists. While it is held the
  // parse is known to be in progress, on the pool: a status answer then
  // shows the state thread free, with no clock involved. (The codex
  // driver's long lines take the same road; the bench measures both.)
  test('every status request is answered while a line of 45 MiB is handled, one while its parse is held', async () => {
    const bytes = 45 * MiB;
    // The line's JSON around the answer's text.
    const lead = '{"type":"assistant","message":{"id":"m0","content":[{"type":"text","text":""}]}}'.length;
    const text = 'x'.repeat(bytes - lead);
    const own = fakeAgentSetup(scratch);
    const gate = path.join(own.root, 'long-line.gate');
    const held = await launch(own, launched, {}, { bin: FIXTURE, env: { CREWHALL_FIXTURE_PARSE_GATE: gate } });
    try {
      own.scenario({ turn: 'long_line', answer: true, length: bytes });
      const created = await request(held, 'POST', '/api/sessions', json({ provider: 'claude_code' }));
      assert.equal(created.status, 201, created.body);
      const session = parsed(created).id;
      const res = await startRun(held, session, { prompt: 'go', request_id: crypto.randomUUID() });
      assert.equal(res.status, 202, res.body);
      const runId = parsed(res).run_id;

      // Status requests one after another from the run's start to its end.
      const answers = [];
      let ended = false;
      const asking = (async () => {
        while (!ended) {
          answers.push(await request(held, 'GET', '/api/status'));
          await delay(200);
        }
      })();
      let during;
      try {
        await until('the line held before its parse', () => held.stderr.includes(`long_line_parse_held bytes=${bytes}\n`),
          180000, 50);
        during = await within(GENEROUS_MS, 'a status answer while the line\'s parse is held',
          request(held, 'GET', '/api/status'));
        fs.writeFileSync(gate, '');
        const run = await waitRun(held, runId, (r) => r.terminal, 180000);
        assert.equal(run.status, 'completed', JSON.stringify(run.error));
      } finally {
        // Opened in any case, so that a failed wait above ends the requests.
        fs.writeFileSync(gate, '');
        ended = true;
        await asking;
      }
      assert.equal(during.status, 200, during.body);
      assert.equal(parsed(during).active_run_id, runId, 'the held run is the active one');
      assert.ok(answers.length > 0);
      for (const answer of [during, ...answers]) {
        assert.equal(answer.status, 200, answer.body);
        const report = parsed(answer);
        assert.equal(report.instance_id, held.ready.instance_id);
        assert.ok(report.active_run_id === runId || report.active_run_id === null, answer.body.slice(0, 300));
      }

      const messages = await turnMessages(held, session, 'assistant');
      const contents = await Promise.all(messages.map((m) => contentOf(held, session, m.id)));
      const long = contents.find((c) => (c.text?.length ?? 0) > MiB);
      sameText(long?.text, text, 'the stored message');
    } finally {
      fs.writeFileSync(gate, '');
      await stopDaemon(held);
    }
  });
});
