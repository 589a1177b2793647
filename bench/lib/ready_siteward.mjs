// Where the relay benches start: siteward with the fake Node child, its
// project p1 brought to a ready compiler runtime, and a JSON caller for its
// routes. Also the CPU-time reading the benches print per message.
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { fakeRuntimeService, startDaemon, stopDaemon } from '../../tests/e2e/lib/daemon.mjs';

async function untilTrue(check) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await delay(25);
  }
  throw new Error('the daemon did not get ready');
}

// `runtimeToken` is the bearer of the fake child's runtime-side routes.
export async function startReadySiteward(prefix, runtimeToken = randomBytes(30).toString('base64url')) {
  const token = randomBytes(30).toString('base64url');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.mkdirSync(path.join(dir, 'data'));
  fs.mkdirSync(path.join(dir, 'p1'));
  const root = fs.realpathSync(path.join(dir, 'p1'));
  const script = path.join(dir, 'script.json');
  fs.writeFileSync(script, JSON.stringify({
    p1: { commands: { 'compile.start': { emit: [{ type: 'started' }, { type: 'ready', payload: {} }] } } },
  }));
  const daemon = await startDaemon(path.join(process.env.BACKEND_BIN_DIR ?? 'build/bin', 'siteward'), {
    token,
    projects: [{ projectId: 'p1', name: 'p1', root }],
    runtimeService: fakeRuntimeService(runtimeToken, path.join(dir, 'data')),
  }, { env: { FAKE_NODE_CONNECT: '1', FAKE_NODE_SCRIPT: script } });
  const { host, port } = daemon;

  function call(method, route, body) {
    return new Promise((resolve, reject) => {
      const text = body === undefined ? '' : JSON.stringify(body);
      const req = http.request({
        host: '127.0.0.1', port, method, path: route, setHost: false,
        headers: { Host: host, Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      }, (res) => {
        let data = '';
        res.on('data', (c) => (data += c));
        res.on('end', () => resolve({ status: res.statusCode, body: data ? JSON.parse(data) : null }));
      });
      req.once('error', reject);
      req.end(text);
    });
  }

  await untilTrue(async () => (await call('GET', '/api/v1/status')).body?.capabilities?.includes('runtime.compile'));
  const started = await call('POST', '/api/v1/operations',
    { kind: 'compile.start', parameters: { projectId: 'p1', requestId: 'bench-start', compiler: 'auto' } });
  const checkout = started.body.workspaces.find((w) => w.projectId === 'p1').checkoutId;
  const operationId = started.body.operation.requestId;
  await untilTrue(async () => (await call('GET', `/api/v1/operations/${operationId}`)).body?.operation?.state === 'succeeded');

  async function stop() {
    await stopDaemon(daemon, { checkCode: false });
    fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  }
  return { daemon, host, token, root, checkout, call, stop };
}

// CPU seconds (user and system) a process has used so far.
export function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}
