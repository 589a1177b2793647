// What the cloud-session benches share: the test host's path, Main's token,
// the names a cloud start uses, and a local broker in a scratch folder of
// the bench's own that the test host trusts (its CA as OpenSSL's default
// roots, which the host inherits from this process).
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { freePort, makeBroker } from '../../tests/e2e/lib/mqtt_broker.mjs';
import { testRoutes } from '../../tests/e2e/lib/remote_debug_host.mjs';

export const HOST = path.join(process.env.BACKEND_TOOLS_DIR ?? 'build/tests/tools', 'remote_debug_host');
export const TOKEN = crypto.randomBytes(30).toString('base64url');
export const DEBUG_TOKEN = `dt_${crypto.randomBytes(12).toString('hex')}`;
export const MINI = 'mini_1';
export const UID = 'u42';
export const P = crypto.randomUUID();
export const { call } = testRoutes(TOKEN);

//! A scratch folder named from `prefix`, the set of processes the bench
//! launches, and the broker started in the folder with the mini program's
//! login.
export async function startBenchBroker(prefix) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const broker = makeBroker(path.join(scratch, 'broker'), await freePort(), [[`${MINI}_${UID}`, `${MINI}_${UID}`]]);
  await broker.start();
  process.env.SSL_CERT_FILE = broker.ca;
  return { scratch, launched: new Set(), broker };
}
