// Where the run benches start: crewhall on a scratch folder, with the fake
// agent programs first on its PATH and the scenario file they read, and a
// JSON caller for its routes.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

const fakes = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'fakes');

// `programs`: the fake agent programs put on the PATH; `handshake`: members
// added to the start line beside the token and the folders.
export async function startCrewhall({ bin, prefix, token, programs, handshake = {} }) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const pathDir = path.join(scratch, 'bin');
  const work = path.join(scratch, 'work');
  const data = path.join(scratch, 'data');
  fs.mkdirSync(pathDir);
  fs.mkdirSync(work);
  for (const name of programs) {
    fs.copyFileSync(path.join(fakes, 'agent_cli', name), path.join(pathDir, name));
    fs.chmodSync(path.join(pathDir, name), 0o755);
  }
  const scenarioFile = path.join(scratch, 'scenario.json');
  const env = {
    ...process.env,
    PATH: `${pathDir}:/usr/bin:/bin`,
    FAKE_AGENT_CLI: path.join(fakes, 'fake_agent_cli.mjs'),
    FAKE_AGENT_LOG: scratch,
    FAKE_AGENT_SCENARIO: scenarioFile,
  };
  const child = spawn(path.join(bin, 'crewhall'), [], { stdio: ['pipe', 'pipe', 'ignore'], env });
  child.stdin.write(JSON.stringify({ token, cwd: work, user_data_dir: data, ...handshake }) + '\n');
  const line = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve));
  const port = Number(new URL(JSON.parse(line).endpoint).port);

  function request(method, target, body) {
    return new Promise((resolve, reject) => {
      const text = body === undefined ? undefined : JSON.stringify(body);
      const headers = { host: `127.0.0.1:${port}`, authorization: `Bearer ${token}` };
      if (text !== undefined) headers['content-type'] = 'application/json';
      const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, agent: false }, (res) => {
        let out = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => {
          out += chunk;
        });
        res.on('end', () => resolve({ status: res.statusCode, body: out }));
      });
      req.on('error', reject);
      req.end(text);
    });
  }

  //! A new unbound session of `provider`, retried while the daemon is not
  //! yet ready to make one.
  async function newSession(provider = 'claude_code') {
    let made;
    for (let i = 0; i < 400; i += 1) {
      made = await request('POST', '/api/sessions', { provider, scope: 'unbound' });
      if (made.status === 201) return JSON.parse(made.body).id;
      await sleep(50);
    }
    throw new Error(`no session: ${made.status} ${made.body}`);
  }

  //! Ends the daemon by closing its start pipe and removes the scratch folder.
  async function stop() {
    child.stdin.end();
    await new Promise((resolve) => child.once('exit', resolve));
    fs.rmSync(scratch, { recursive: true, force: true });
  }

  return { child, port, scratch, scenarioFile, request, newSession, stop };
}
