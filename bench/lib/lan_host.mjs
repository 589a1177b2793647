// The remote-debug test host as the session benches start it: one project
// "p1", a fake runtime service, a LAN interface for the LAN start, and the
// DevTools window of a lease.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { connect } from './relay_measure.mjs';
import { FakeMain, capabilityResponder } from '../../tests/fakes/fake_main.mjs';
import { fakeRuntimeService, startDaemon } from '../../tests/e2e/lib/daemon.mjs';
import { debugStartRules, testRoutes } from '../../tests/e2e/lib/remote_debug_host.mjs';

const HOST = path.join(process.env.BACKEND_TOOLS_DIR ?? 'build/tests/tools', 'remote_debug_host');

//! Starts the host in a new scratch folder named from `prefix`; the caller
//! removes `dir` when done. Resolves with { dir, daemon, token, post, call }.
export async function startLanHost(prefix) {
  const token = crypto.randomBytes(30).toString('base64url');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.mkdirSync(path.join(dir, 'data'));
  fs.mkdirSync(path.join(dir, 'p1'));
  fs.writeFileSync(path.join(dir, 'p1', 'project.zolt.json'), '{}\n');
  const interfaces = path.join(dir, 'interfaces.json');
  fs.writeFileSync(interfaces, JSON.stringify([{ name: 'en0', flags: ['up', 'running'], family: 'inet', address: '192.168.1.20' }]));
  const daemon = await startDaemon(HOST, {
    token,
    projects: [{ projectId: 'p1', name: 'P1', root: fs.realpathSync(path.join(dir, 'p1')) }],
    runtimeService: fakeRuntimeService(crypto.randomBytes(30).toString('base64url'), path.join(dir, 'data')),
  }, { args: ['--interfaces', interfaces] });
  return { dir, daemon, token, ...testRoutes(token) };
}

//! The cloud session id a started session links the app in with.
export const SESSION_ID = 'EU_00112233445566778899aabbccddeeff';

//! The session of the host's "p1": the workspace, a runtime, Main's
//! capabilities, a LAN start. Resolves with { identity, main }.
export async function startLanSession({ daemon, token, post, call }) {
  await post(daemon, '/api/v1/workspaces', { projectId: 'p1' });
  const identity = (await call(daemon, 'runtime', { projectId: 'p1', epoch: 1 })).ok;
  const main = await FakeMain.connect(`ws://127.0.0.1:${daemon.port}/api/v1/transport/http`, {
    headers: { host: daemon.host, authorization: `Bearer ${token}` },
    respond: capabilityResponder(debugStartRules({ sessionId: SESSION_ID, secret: crypto.randomBytes(32).toString('hex') })),
  });
  const started = await call(daemon, 'request', { requestId: crypto.randomUUID(), kind: 'debug.start', args: ['lan'], identity });
  if (!started.ok) throw new Error(`start: ${JSON.stringify(started)}`);
  return { identity, main };
}

//! A DevTools window on the session of `identity`: a lease, then its WebSocket.
export async function openLeaseWindow({ daemon, post }, identity) {
  const created = await post(daemon, '/api/v1/projects/p1/resources/devToolsRemote/leases',
    { identity, ownerId: 1, viewId: 'bench', route: '/remote-debug' });
  if (created.status !== 200) throw new Error(`lease: ${created.status} ${created.text}`);
  const lease = JSON.parse(created.text);
  const url = new URL(lease.webSocketUrl);
  return connect(`ws://127.0.0.1:${daemon.port}${url.pathname}`, { host: url.host, authorization: `Bearer ${lease.secret}` });
}
