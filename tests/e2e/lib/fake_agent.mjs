// The fake coding-agent programs (tests/fakes/agent_cli) set up for one
// daemon: a folder with `bin` (the chosen programs), `log` (what they were
// asked), `cwd` and `data`, a scenario file the programs read on every call,
// and the environment that puts them first on PATH.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { agentDb, sqliteRows } from './sqlite.mjs';
import { running } from './wait.mjs';

const FAKES = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'fakes');

export function fakeAgentSetup(scratch, names = ['claude', 'codex'], scenario = {}) {
  const root = fs.mkdtempSync(path.join(scratch, 's'));
  const bin = path.join(root, 'bin');
  const log = path.join(root, 'log');
  const cwd = path.join(root, 'work');
  for (const dir of [bin, log, cwd]) fs.mkdirSync(dir, { recursive: true });
  for (const name of names) {
    fs.copyFileSync(path.join(FAKES, 'agent_cli', name), path.join(bin, name));
    fs.chmodSync(path.join(bin, name), 0o755);
  }
  const scenarioFile = path.join(root, 'scenario.json');
  const setup = {
    root,
    bin,
    log,
    cwd,
    data: path.join(root, 'data'),
    //! Replaces the scenario; the programs read it on their next call.
    scenario(value) {
      fs.writeFileSync(scenarioFile, JSON.stringify(value));
    },
    env: {
      PATH: `${bin}:/usr/local/bin:/usr/bin:/bin`,
      FAKE_AGENT_CLI: path.join(FAKES, 'fake_agent_cli.mjs'),
      FAKE_AGENT_LOG: log,
      FAKE_AGENT_SCENARIO: scenarioFile,
    },
  };
  setup.scenario(scenario);
  return setup;
}

//! The payloads stored for run `runId` under `setup.data`, in sequence
//! order (checked gap-free), each read from its journal.
export async function recorded(setup, runId) {
  const rows = await sqliteRows(agentDb(setup.data), `SELECT seq,payload_json FROM events WHERE run_id='${runId}' ORDER BY seq`);
  assert.deepEqual(rows.map((row) => Number(row.seq)), rows.map((_, i) => i + 1));
  return rows.map((row) => {
    const ref = JSON.parse(row.payload_json);
    const bytes = fs.readFileSync(path.join(setup.data, 'agent', 'journals', ref._journal));
    return JSON.parse(bytes.subarray(ref.offset, ref.offset + ref.length).toString('utf8'));
  });
}

//! Processes whose command line holds `marker` (a fake's grandchild).
export function withMarker(marker) {
  return fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).filter((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(marker) && running(pid);
    } catch {
      return false;
    }
  });
}
