// IDE tool calls per second on Main's http connection to siteward: POST
// "/api/v1/mcp/call" of "ide.getWorkspaceRuntime" (the call's reader, the
// in-flight table, the project's root, the runtime record and the summary),
// against the baseline GET "/api/v1/workspaces/p1/snapshot" (the same
// workspace access and one JSON answer) on the same connection at the same
// concurrency, side by side in one run. siteward runs the views world of the
// black-box suites (project p1 with the fake Node child, its compiler
// ready); Main is the fake Main of those suites, each in-flight request on a
// keep-alive stream of its own. Prints calls/s of both and the ratio, and
// siteward's CPU time per request of each (from /proc, the same runs), which
// tells time spent working from time spent waiting; measured, never asserted.
//
//   BACKEND_BIN_DIR=build/bin node bench/ide_tool_calls.mjs [calls_per_stream=2000] [concurrency=1,64]
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { stopDaemon } from '../tests/e2e/lib/daemon.mjs';
import { startWorld } from '../tests/e2e/lib/views_world.mjs';

const callsPerStream = Number(process.argv[2] ?? 2000);
const concurrencies = (process.argv[3] ?? '1,64').split(',').map(Number);
const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'ide-tool-calls-')));
const launched = new Set();

const world = await startWorld({ scratch, launched });

const auth = ['authorization', `Bearer ${world.token}`];
const hostHeader = ['host', world.daemon.host];
const toolCall = () => ({
  method: 'POST',
  path: '/api/v1/mcp/call',
  headers: [hostHeader, auth, ['content-type', 'application/json']],
  body: JSON.stringify({ sessionId: 'bench', requestId: randomUUID(), name: 'ide.getWorkspaceRuntime', arguments: {}, projectId: 'p1' }),
});
const snapshot = () => ({ method: 'GET', path: '/api/v1/workspaces/p1/snapshot', headers: [hostHeader, auth] });

// CPU seconds (user + system) siteward has used so far.
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
function sitewardCpuSeconds() {
  const fields = fs.readFileSync(`/proc/${world.daemon.child.pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
}

//! `streams` keep-alive streams, each sending `calls` requests one after
//! another; calls per second over all of them, and siteward's CPU
//! microseconds per call.
async function rate(make, streams, calls) {
  const opened = Array.from({ length: streams }, () => world.main.openStream());
  // One request each first: the streams are open before the clock starts.
  for (const s of opened) {
    const answer = await s.send(make());
    if (answer.status !== 200) throw new Error(`${answer.status} ${answer.body}`);
  }
  const cpuBefore = sitewardCpuSeconds();
  const started = process.hrtime.bigint();
  await Promise.all(opened.map(async (s) => {
    for (let n = 0; n < calls; n += 1) {
      const answer = await s.send(make());
      if (answer.status !== 200) throw new Error(`${answer.status} ${answer.body}`);
    }
  }));
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const cpu = ((sitewardCpuSeconds() - cpuBefore) / (streams * calls)) * 1e6;
  for (const s of opened) s.close();
  return { rate: (streams * calls) / seconds, cpu };
}

try {
  for (const streams of concurrencies) {
    const calls = Math.max(1, Math.floor(callsPerStream / Math.sqrt(streams)));
    // Interleaved, so that both see the same machine.
    const base = await rate(snapshot, streams, calls);
    const tool = await rate(toolCall, streams, calls);
    const base2 = await rate(snapshot, streams, calls);
    const baseline = (base.rate + base2.rate) / 2;
    const baseCpu = (base.cpu + base2.cpu) / 2;
    console.log(`in flight ${streams}: snapshot ${baseline.toFixed(0)}/s (baseline), ` +
      `ide.getWorkspaceRuntime ${tool.rate.toFixed(0)}/s, ratio ${(tool.rate / baseline).toFixed(2)}; ` +
      `siteward cpu per call: snapshot ${baseCpu.toFixed(0)} us, tool call ${tool.cpu.toFixed(0)} us`);
  }
} finally {
  await stopDaemon(world.daemon, { checkCode: false });
  for (const child of launched) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  fs.rmSync(scratch, { recursive: true, force: true });
}
