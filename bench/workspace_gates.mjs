// Main's workspace gates over HTTP against the status report: the median of
// `pairs` acquire-and-release pairs (two requests each, timed together) and
// the median of as many GET /api/status, on one daemon, and their ratio
// (pair / status, and per request: pair / 2 / status), as one JSON line.
//
//   BACKEND_BIN_DIR=build/bin node bench/workspace_gates.mjs [pairs=1000]
import crypto from 'node:crypto';

import { startCrewhall } from './lib/crewhall.mjs';

const bin = process.env.BACKEND_BIN_DIR ?? 'build/bin';
const pairs = Number(process.argv[2] ?? 1000);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const elapsedMs = (begin) => Number(process.hrtime.bigint() - begin) / 1e6;

const daemon = await startCrewhall({ bin, prefix: 'workspace-gates-bench-', token: 'g'.repeat(32), programs: [] });
const gate = [];
const status = [];
for (let i = 0; i < pairs; i += 1) {
  const id = crypto.randomUUID();
  let begin = process.hrtime.bigint();
  const acquired = await daemon.request('POST', '/api/workspace-gates/acquire', { gate_id: id, workspace_ids: ['w1', 'w2'] });
  const released = await daemon.request('POST', '/api/workspace-gates/release', { gate_id: id });
  gate.push(elapsedMs(begin));
  if (acquired.status !== 200 || released.status !== 200) throw new Error(`gate answered ${acquired.status}/${released.status}`);
  begin = process.hrtime.bigint();
  const report = await daemon.request('GET', '/api/status');
  status.push(elapsedMs(begin));
  if (report.status !== 200) throw new Error(`status answered ${report.status}`);
}
await daemon.stop();
const g = median(gate);
const s = median(status);
// A pair is two requests: the ratio per request says what the gate table
// adds beside the HTTP round trip.
console.log(JSON.stringify({
  pairs, gate_pair_median_ms: +g.toFixed(3), status_median_ms: +s.toFixed(3), ratio: +(g / s).toFixed(2),
  ratio_per_request: +(g / 2 / s).toFixed(2),
}));
