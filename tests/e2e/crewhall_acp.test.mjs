// agy over the Agent Client Protocol: one turn recorded by the test tool
// against the fake agent, whose ACP side is the protocol's own SDK (it
// parses every message of ours with the protocol's schemas). The tool runs
// the daemon's session code in-process; the fake logs what it was started
// with, every line it was sent and the answers it received. Lines written
// right before the agent is stopped (the handshake's refusal) are checked by
// the unit tables: a busy machine may not let the fake log them in time.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { suiteScratch } from './lib/daemon.mjs';
import { fakeAgentSetup, recorded, withMarker } from './lib/fake_agent.mjs';
import { running, until } from './lib/wait.mjs';

const TOOLS = process.env.BACKEND_TOOLS_DIR ?? path.join(path.dirname(fileURLToPath(import.meta.url)), '../../build/tests/tools');
const { scratch } = suiteScratch('crewhall-acp-');

const MCP = ['--mcp-server', 'ide=http://127.0.0.1:9/mcp'];
const PNG = Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), Buffer.from('fake png body')]);

function toolArgs(setup, extra) {
  return ['--data-dir', setup.data, '--provider', 'agy', '--program', path.join(setup.bin, 'agy'), '--cwd', setup.cwd,
    '--prompt', 'hi', ...extra];
}

//! One recorded turn: the tool's line and standard error, the stored events
//! (adapter event types and the finished record) and what the fake logged.
async function turn(scenario, extra = [], env = {}) {
  const setup = fakeAgentSetup(scratch, ['agy'], { agy: scenario });
  const result = spawnSync(path.join(TOOLS, 'agent_turn_tool'), toolArgs(setup, extra), {
    env: { ...process.env, ...setup.env, ...env },
    encoding: 'utf8',
  });
  assert.equal(result.status, 0, result.stderr);
  const line = JSON.parse(result.stdout.trim());
  const payloads = await recorded(setup, line.run_id);
  const finished = payloads.at(-1);
  assert.equal(finished.type, 'finished');
  const events = payloads.slice(0, -1).map((p) => p.event.data);
  const starts = fs.readFileSync(path.join(setup.log, 'starts.agy'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  const acpStart = starts.find((s) => s.argv[0] === 'acp' && s.argv.includes('--stdio'));
  const read = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');
  const stdin = acpStart ? read(path.join(setup.log, `stdin.agy.${acpStart.pid}`)).split('\n').filter(Boolean) : [];
  const answers = acpStart ? read(path.join(setup.log, `acp.${acpStart.pid}`)).split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
  return { setup, line, stderr: result.stderr, events, finished, starts, acpStart, stdin, answers };
}

const types = (events) => events.map((e) => e.type);

const INIT = '{"id":"initialize","jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{},"clientInfo":{"name":"crewlink-adapter","version":"0.1.0"},"protocolVersion":1}}';
const CLOSE = '{"id":"close","jsonrpc":"2.0","method":"session/close","params":{"sessionId":"A1"}}';
const CANCEL = '{"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"A1"}}';

describe('an agy turn over ACP', () => {
  test('with the IDE tools: probes, the exact lines, the recorded run and nothing left running', async () => {
    const t = await turn({}, MCP);
    assert.deepEqual(t.starts.map((s) => s.argv), [['--help'], ['acp', '--help'], ['acp', '--stdio', '--sandbox']]);
    assert.deepEqual(t.stdin, [
      INIT,
      `{"id":"session","jsonrpc":"2.0","method":"session/new","params":{"cwd":${JSON.stringify(t.setup.cwd)},"mcpServers":[{"headers":[],"name":"ide","type":"http","url":"http://127.0.0.1:9/mcp"}]}}`,
      '{"id":"prompt","jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"hi","type":"text"}],"sessionId":"A1"}}',
      CLOSE,
    ]);
    assert.deepEqual(types(t.events), ['binding_updated', 'turn_started', 'text_delta', 'text_delta', 'native_turn_finished']);
    assert.equal(t.events[0].native_session_id, 'A1');
    assert.deepEqual(t.events.slice(2, 4).map((e) => e.text), ['O', 'K']);
    assert.equal(t.finished.status, 'completed');
    assert.equal(t.finished.cleanup_confirmed, true);
    assert.equal(t.line.outcome, 'completed');
    assert.equal(running(t.acpStart.pid), false);
  });

  test('an image takes the ACP path without a server and travels as a base64 block; a GIF fails the run', async () => {
    const setup = fakeAgentSetup(scratch, ['agy']);
    const png = path.join(setup.root, 'a.png');
    fs.writeFileSync(png, PNG);
    const t = await turn({}, ['--image', png]);
    const session = JSON.parse(t.stdin[1]);
    assert.deepEqual(session.params.mcpServers, []);
    assert.deepEqual(JSON.parse(t.stdin[2]).params.prompt, [
      { text: 'hi', type: 'text' },
      { data: PNG.toString('base64'), mimeType: 'image/png', type: 'image' },
    ]);
    assert.equal(t.finished.status, 'completed');

    const gif = path.join(setup.root, 'a.gif');
    fs.writeFileSync(gif, 'GIF89a......');
    const failed = await turn({}, ['--image', gif]);
    assert.equal(failed.finished.status, 'failed');
    assert.deepEqual([failed.finished.error.code, failed.finished.error.phase], ['unsupported_image_type', 'prepare']);
    assert.equal(running(failed.acpStart.pid), false);
  });

  test('a stop cancels the open prompt: confirmed when the agent answers, unconfirmed when it does not', async () => {
    const confirmed = await turn({ acp: { hang: 'cancel' } }, [...MCP, '--stop-after-ms', '1500']);
    assert.deepEqual(confirmed.stdin.slice(-2), [CANCEL, CLOSE]);
    assert.equal(confirmed.finished.status, 'cancelled');
    assert.equal(confirmed.finished.outcome.native_interrupt_confirmed, true);
    assert.equal(confirmed.finished.cleanup_confirmed, true);

    const silent = await turn({ acp: { hang: 'never' } }, [...MCP, '--stop-after-ms', '1500']);
    assert.deepEqual(silent.stdin.slice(-2), [CANCEL, CLOSE]);
    assert.equal(silent.finished.status, 'cancelled');
    assert.equal(silent.finished.outcome.native_interrupt_confirmed ?? false, false);

    const completed = await turn({}, MCP);
    assert.equal(completed.stdin.includes(CANCEL), false);
  });

  const startFailures = [
    ['protocol version 2', { acp: { protocol_version: 2 }, stderr_text: 'agent says no\n' }, [], 'unsupported_acp_protocol', 'agy_acp'],
    ['a plan mode the agent does not offer', { acp: { modes: ['auto'] } }, ['--permission-mode', 'plan'], 'unsupported_permission', 'agy_acp'],
    ['an error on session/new', { acp: { errors: { 'session/new': { code: -32601, message: 'Authentication required' } } } }, [],
      'authentication_required', 'agy_acp_mcp_session'],
    ['a request before the initialize answer', { acp: { init_request: true } }, [], 'unsupported_setup_request', 'agy_acp'],
  ];
  for (const [label, scenario, extra, code, phase] of startFailures) {
    test(`a start that fails on ${label} ends the run and the agent`, async () => {
      const t = await turn(scenario, [...MCP, ...extra]);
      assert.equal(t.finished.status, 'failed');
      assert.deepEqual([t.finished.error.code, t.finished.error.phase], [code, phase]);
      assert.deepEqual(types(t.events), []);
      assert.equal(running(t.acpStart.pid), false);
      if (scenario.stderr_text) assert.match(t.finished.error.startup_stderr, /agent says no/);
    });
  }

  test('help without the acp command fails before any ACP child starts', async () => {
    const help = { '': 'Usage: agy [options]\n\nOptions:\n  --sandbox  Sandbox\n' };
    const t = await turn({ help }, MCP);
    assert.equal(t.finished.status, 'failed');
    assert.deepEqual([t.finished.error.code, t.finished.error.phase, t.finished.error.native_message],
      ['cli_capability_missing', 'help', 'Missing CLI command: acp']);
    assert.deepEqual(t.starts.map((s) => s.argv), [['--help']]);
  });

  test('an agent that ignores SIGTERM is stopped with its group, whether its handshake fails or its turn ends', async () => {
    const failing = await turn({ acp: { protocol_version: 2 }, ignore_sigterm: true, grandchild: 'acp-grandchild-1' }, MCP);
    assert.equal(failing.finished.error.code, 'unsupported_acp_protocol');
    assert.equal(running(failing.acpStart.pid), false);
    await until('the grandchild of the failed start ends', () => withMarker('acp-grandchild-1').length === 0);

    const completing = await turn({ ignore_sigterm: true, grandchild: 'acp-grandchild-2' }, MCP);
    assert.equal(completing.finished.status, 'completed');
    assert.equal(completing.finished.cleanup_confirmed, true);
    assert.deepEqual(withMarker('acp-grandchild-2'), []);
  });

  test('permission requests reach the agent as the chosen option', async () => {
    const accepted = await turn({ acp: { permission: {} } }, [...MCP, '--answer', 'approval=accept']);
    assert.deepEqual(accepted.answers.find((a) => a.permission_answer).permission_answer, { outcome: { optionId: 'a', outcome: 'selected' } });
    const requested = accepted.events.find((e) => e.type === 'approval_requested');
    assert.deepEqual([requested.request_id, requested.native_item_id, requested.kind, requested.command], ['0', 'call1', 'execute', 'ls -la']);
    assert.deepEqual(accepted.events.find((e) => e.type === 'approval_resolved'), { type: 'approval_resolved', request_id: '0', accepted: true });
    assert.equal(accepted.finished.status, 'completed');
    assert.match(accepted.stderr, /^approval: ok$/m);

    const declined = await turn({ acp: { permission: {} } }, [...MCP, '--answer', 'approval=decline']);
    assert.deepEqual(declined.answers.find((a) => a.permission_answer).permission_answer, { outcome: { optionId: 'r', outcome: 'selected' } });
    assert.equal(declined.events.find((e) => e.type === 'approval_resolved').accepted, false);
  });

  test('a steer goes out as steer-1 and is answered once the agent echoes it', async () => {
    const t = await turn({ acp: { hold_for_steer: true } }, [...MCP, '--steer', 'more']);
    assert.ok(t.stdin.includes('{"id":"steer-1","jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"more","type":"text"}],"sessionId":"A1"}}'), t.stdin.join('\n'));
    assert.match(t.stderr, /^steer: ok$/m);
    assert.equal(t.finished.status, 'completed');
  });

  test('an agent that exits mid-turn fails the run and keeps the events before the exit', async () => {
    const t = await turn({ acp: { exit_mid_turn: 3 } }, MCP);
    assert.equal(t.finished.status, 'failed');
    const error = [t.finished.error.code, t.finished.error.phase].join('/');
    assert.ok(['unexpected_eof/agy_acp', 'process_exited_without_result/process'].includes(error), error);
    assert.deepEqual(types(t.events), ['binding_updated', 'turn_started', 'text_delta', 'text_delta']);
    assert.equal(t.finished.cleanup_confirmed, true);
  });

  test('the daemons\' tokens reach neither the probes nor the agent', async () => {
    const secrets = {
      CREWLINK_TOKEN: 'secret-crewlink', AGENT_HOST_PROOF_KEY: 'secret-proof', AGENT_HOST_TOKEN: 'secret-host', SITEWARD_HOST_TOKEN: 'secret-site',
    };
    const t = await turn({}, MCP, secrets);
    assert.equal(t.starts.length, 3);
    for (const { pid } of t.starts) {
      const logged = fs.readFileSync(path.join(t.setup.log, `agy.${pid}.json`), 'utf8');
      for (const [name, value] of Object.entries(secrets)) {
        assert.equal(logged.includes(value), false, `${name} in ${pid}`);
      }
    }
  });

  test('an endless line without a line feed is cut at the frame bound without holding it', async () => {
    const peak = async (scenario) => {
      const setup = fakeAgentSetup(scratch, ['agy'], { agy: scenario });
      const child = spawn(path.join(TOOLS, 'agent_turn_tool'), toolArgs(setup, MCP), { env: { ...process.env, ...setup.env } });
      let out = '';
      child.stdout.on('data', (d) => { out += d; });
      const exited = new Promise((resolve) => child.on('exit', resolve));
      let highest = 0;
      let done = false;
      exited.then(() => { done = true; });
      while (!done) {
        try {
          const status = fs.readFileSync(`/proc/${child.pid}/status`, 'utf8');
          const hwm = Number(/VmHWM:\s+(\d+)/.exec(status)?.[1] ?? 0);
          highest = Math.max(highest, hwm);
        } catch {
          // ended between the check and the read
        }
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
      await exited;
      return { kib: highest, line: JSON.parse(out.trim()), setup };
    };
    const plain = await peak({});
    const flooded = await peak({ acp: { long_line: 100 * 1024 * 1024 } });
    const payloads = await recorded(flooded.setup, flooded.line.run_id);
    const finished = payloads.at(-1);
    assert.deepEqual([finished.error.code, finished.error.phase], ['frame_too_large', 'stdout']);
    assert.ok(flooded.kib - plain.kib < 64 * 1024, `grew by ${flooded.kib - plain.kib} KiB`);
  });
});
