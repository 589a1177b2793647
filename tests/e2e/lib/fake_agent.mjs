// The fake coding-agent programs (tests/fakes/agent_cli) set up for one
// daemon: a folder with `bin` (the chosen programs), `log` (what they were
// asked), `cwd` and `data`, a scenario file the programs read on every call,
// and the environment that puts them first on PATH.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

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
