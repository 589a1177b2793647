// Black-box check of the USB device listing through the test host's command
// road: the daemon starts its USB helper (the fixture build of cablekeep over
// a simulated bus with one Android phone in accessory mode, behind a wrapper
// that sets its bus) and lists what it sees; the daemon's orderly shutdown
// leaves no helper behind.
import { test, describe, after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { capabilityResponder } from '../fakes/fake_main.mjs';
import { suiteScratch } from './lib/daemon.mjs';
import { startDebugWorld, testRoutes } from './lib/remote_debug_host.mjs';
import { delay as sleep } from './lib/wait.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const toolsDir = process.env.BACKEND_TOOLS_DIR ?? path.join(here, '../../build/tests/tools');
const HOST = path.join(toolsDir, 'remote_debug_host');
const FIXTURE = path.join(toolsDir, 'cablekeep_fixture');
const { scratch, launched } = suiteScratch('rd-usb-devices-');
const TOKEN = crypto.randomBytes(30).toString('base64url');
const RUNTIME_TOKEN = crypto.randomBytes(30).toString('base64url');

const { call } = testRoutes(TOKEN);

const accessoryInterface = { number: 0, alternate: 0, class: 255, subclass: 255, protocol: 0, endpoints: [[0x81, 2], [0x01, 2]] };
const BUS = [{ bus: 20, ports: [1, 3], address: 6, vid: 0x18d1, pid: 0x2d01, configs: [[accessoryInterface]], phone: {} }];

// The fixture helper's processes, found by the call log only this suite's
// wrapper names (other suites run the same binary at the same time).
function helpersWith(marker) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readFileSync(`/proc/${entry}/environ`, 'utf8').includes(marker)) {
        const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
        // A zombie has ended.
        if (stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z') found.push(Number(entry));
      }
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return found;
}

describe('the USB device listing through the command road', () => {
  let world;
  const log = path.join(scratch, `fixture-${crypto.randomUUID()}.log`);
  const wrapper = path.join(scratch, 'fixture-helper');
  const dataRoot = path.join(scratch, 'data');
  const responder = capabilityResponder();

  before(async () => {
    fs.writeFileSync(wrapper,
      `#!/bin/sh\nexport CABLEKEEP_FIXTURE_BUS='${JSON.stringify(BUS)}'\nexport CABLEKEEP_FIXTURE_LOG='${log}'\nexec '${FIXTURE}'\n`,
      { mode: 0o755 });
    world = await startDebugWorld(HOST, {
      scratch, launched, token: TOKEN, runtimeToken: RUNTIME_TOKEN, responder, projectId: 'p1', name: 'P1',
      folder: 'p1', dataRoot, runtime: { usbHelperPath: wrapper },
    });
  });
  after(async () => {
    await world?.stop();
  });

  test('lists the accessory, and the shutdown ends the helper', async () => {
    const answer = await call(world.daemon, 'request',
      { requestId: crypto.randomUUID(), kind: 'debug.listUsbDevices', args: [], identity: world.identity });
    assert.ok(answer.ok, JSON.stringify(answer));
    const devices = answer.ok.devices ?? [];
    const phone = devices.find((d) => d.deviceId === 'aoa:20:1.3');
    assert.ok(phone, JSON.stringify(answer.ok));
    assert.equal(phone.platform, 'usb');
    assert.equal(helpersWith(log).length, 1, 'the listing started one helper');

    await world.stop();
    world = null;
    // Bounded wait: the helper's group is ended with the daemon.
    const deadline = Date.now() + 10000;
    while (helpersWith(log).length > 0 && Date.now() < deadline) await sleep(50);
    assert.deepEqual(helpersWith(log), []);
  });
});
