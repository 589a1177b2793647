// How promptly siteward answers while a live LAN debug session relays a
// large answer of a 2.0 phone app, all in one run of this program, through
// the test host (remote_debug_host), a fake app in a process of its own
// (bench/lib/legacy_app_child.mjs) and a DevTools window:
//   idle:    GET /api/v1/status sent every 10 ms for `idle_s` seconds with
//            the session linked and idle: median, 99th percentile and
//            maximum of the round trip (the baseline);
//   loaded:  the same requests, still every 10 ms however long the earlier
//            ones take, while the window asks `rounds` times for the page's
//            document and the app answers each with `mib` MiB (a text value
//            of `text_mib` MiB and plain elements), from each request to the
//            window's receipt of the answer: the same figures, the ratio of
//            the 99th percentile to the idle one, and the difference
//            (target: within 100 ms of idle).
// An answer over the session's reassembly limit (`mib` above 12; above 15
// it also has more pieces than a message may have) is refused, and the
// window gets an error instead: the rounds then measure the routes while
// the daemon refuses it and how long the window waits for that error.
// Measured, never asserted.
//
//   BACKEND_TOOLS_DIR=build-bench/tests/tools node bench/remote_debug_large_answer.mjs [mib=10] [text_mib=4] [rounds=5] [idle_s=3]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import { SESSION_ID, openLeaseWindow, startLanHost, startLanSession } from './lib/lan_host.mjs';
import { figures, sampleWhile } from './lib/sampling.mjs';
import { stopDaemon } from '../tests/e2e/lib/daemon.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const mib = Number(process.argv[2] ?? 10);
const textMib = Number(process.argv[3] ?? 4);
const rounds = Number(process.argv[4] ?? 5);
const idleSeconds = Number(process.argv[5] ?? 3);
const host = await startLanHost('rd-large-answer-');
const { dir, daemon, token: TOKEN, call } = host;
const agent = new http.Agent({ keepAlive: true });

//! One GET /api/v1/status; resolves with its round trip in ms.
function status() {
  const sent = performance.now();
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: daemon.port, path: '/api/v1/status', agent,
      headers: { authorization: `Bearer ${TOKEN}`, host: daemon.host } }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve(performance.now() - sent)
        : reject(new Error(`status answered ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end();
  });
}


let child;
let window;
try {
  const { identity, main } = await startLanSession(host);

  const appArgs = {
    url: `ws://127.0.0.1:${daemon.port}/test/remote-debug/app-link?projectId=p1`,
    headers: { host: daemon.host, authorization: `Bearer ${TOKEN}` },
    token: SESSION_ID, totalBytes: Math.round(mib * 1024 * 1024), textBytes: Math.round(textMib * 1024 * 1024),
  };
  child = spawn(process.execPath, [path.join(here, 'lib', 'legacy_app_child.mjs'), JSON.stringify(appArgs)],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve));
  for (let i = 0; i < 400; i += 1) {
    if ((await call(daemon, 'session', { identity })).ok?.phase === 'Loaded') break;
    await sleep(25);
  }

  window = await openLeaseWindow(host, identity);
  let nextId = 1;
  //! The window asks for the document; resolves with the answer's length
  //! and, for an error answer, its message.
  const fetchDocument = () => new Promise((resolve) => {
    const id = nextId++;
    const prefix = `{"id":${id},`;
    const onMessage = (data) => {
      if (data.length < prefix.length || data.toString('latin1', 0, prefix.length) !== prefix) return;
      window.off('message', onMessage);
      const error = data.toString('latin1', prefix.length, prefix.length + 8) === '"result"' ? null
        : JSON.parse(data.toString()).error?.message ?? data.toString().slice(0, 200);
      resolve({ bytes: data.length, error });
    };
    window.on('message', onMessage);
    window.send(JSON.stringify({ id, method: 'DOM.getDocument', params: {} }));
  });
  // One answer first: the page's preparation and the first document's
  // requests are not measured.
  const first = await fetchDocument();

  const idle = figures(await sampleWhile(status, () => sleep(idleSeconds * 1000)));
  const roundMs = [];
  const roundErrors = [];
  const loaded = figures(await sampleWhile(status, async () => {
    for (let i = 0; i < rounds; i += 1) {
      const begin = performance.now();
      const { error } = await fetchDocument();
      roundMs.push(Math.round(performance.now() - begin));
      if (error) roundErrors.push(error);
    }
  }));
  console.log(JSON.stringify({
    case: 'remote-debug-large-answer',
    answer_mib: mib,
    text_mib: textMib,
    window_answer_bytes: first.bytes,
    window_answer_error: first.error,
    rounds,
    round_ms: roundMs,
    round_errors: roundErrors,
    idle,
    loaded,
    p99_over_idle: +(loaded.p99_ms / idle.p99_ms).toFixed(2),
    p99_minus_idle_ms: +(loaded.p99_ms - idle.p99_ms).toFixed(2),
    max_minus_idle_ms: +(loaded.max_ms - idle.p99_ms).toFixed(2),
    target_ms_over_idle: 100,
    met: loaded.p99_ms - idle.p99_ms < 100,
  }, null, 2));
  main.sendClose();
} finally {
  window?.close();
  child?.stdin.end();
  agent.destroy();
  await stopDaemon(daemon, { checkCode: false });
  fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
}
