// The queue's notification path through the real daemon with the fake agent
// program: on an idle daemon, the time from an enqueue's 200 to the
// "run_started" event of the run the dispatcher made of it (read from the
// session's event stream, opened before the enqueue), against the enqueue's
// own round trip measured in the same samples. The dispatcher's 250 ms tick
// would show as a delay of up to 250 ms; the notification makes it wake at
// once.
//
//   BACKEND_BIN_DIR=build/bin node bench/queue_dispatch.mjs [samples=30]
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';

import { startCrewhall } from './lib/crewhall.mjs';

const bin = process.env.BACKEND_BIN_DIR ?? 'build/bin';
const samples = Number(process.argv[2] ?? 30);
const token = 'q'.repeat(32);
const daemon = await startCrewhall({ bin, prefix: 'queue-dispatch-bench-', token, programs: ['claude'] });
const { request, scenarioFile, port } = daemon;
fs.writeFileSync(scenarioFile, JSON.stringify({ turn: 'happy' }));

//! The session's event stream; `next(type)` resolves with the arrival time
//! of the first frame of that point type not yet taken.
function openEvents(session) {
  return new Promise((resolve, reject) => {
    const seen = [];
    const waiting = [];
    const req = http.request({
      host: '127.0.0.1', port, method: 'GET', path: `/api/sessions/${session}/events`, agent: false,
      headers: { host: `127.0.0.1:${port}`, authorization: `Bearer ${token}`, accept: 'text/event-stream' },
    }, (res) => {
      let buffer = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        buffer += chunk;
        let cut;
        while ((cut = buffer.indexOf('\n\n')) >= 0) {
          const frame = buffer.slice(0, cut);
          buffer = buffer.slice(cut + 2);
          const data = frame.split('\n').filter((l) => l.startsWith('data:')).map((l) => l.slice(5)).join('\n');
          if (!data) continue;
          let type;
          try {
            type = JSON.parse(data).point_type;
          } catch {
            continue;
          }
          seen.push({ type, at: process.hrtime.bigint() });
          for (const w of waiting.splice(0)) w();
        }
      });
      resolve({
        async next(type) {
          for (;;) {
            const index = seen.findIndex((s) => s.type === type);
            if (index >= 0) return seen.splice(index, 1)[0].at;
            await new Promise((r) => waiting.push(r));
          }
        },
        close() {
          req.destroy();
        },
      });
    });
    req.on('error', reject);
    req.end();
  });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const toStart = [];
const enqueueAlone = [];
for (let i = 0; i < samples; i += 1) {
  const session = await daemon.newSession();
  const { provider_revision: revision } = JSON.parse((await request('GET', `/api/sessions/${session}`)).body);
  const events = await openEvents(session);
  const begin = process.hrtime.bigint();
  const res = await request('POST', `/api/sessions/${session}/queue`, {
    prompt: 'from the queue', request_id: crypto.randomUUID(), expected_revision: revision,
  });
  const answered = process.hrtime.bigint();
  if (res.status !== 200) throw new Error(`enqueue: ${res.status} ${res.body}`);
  const started = await events.next('run_started');
  await events.next('run_completed');
  events.close();
  enqueueAlone.push(Number(answered - begin) / 1e6);
  toStart.push(Number(started - answered) / 1e6);
}
await daemon.stop();
console.log(JSON.stringify({
  samples,
  enqueue_median_ms: Number(median(enqueueAlone).toFixed(2)),
  enqueue_to_started_median_ms: Number(median(toStart).toFixed(2)),
  enqueue_to_started_max_ms: Number(Math.max(...toStart).toFixed(2)),
  ratio: Number((median(toStart) / median(enqueueAlone)).toFixed(2)),
  cpus: os.cpus().length,
  load: os.loadavg()[0].toFixed(1),
}));
