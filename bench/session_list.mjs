// GET /api/sessions against the raw page query, and crewhall's time from
// spawn to the ready line. Seeds 1,000 sessions of 10 runs each (with the
// sqlite3 shell, while no daemon runs), then takes the median of 50 list
// requests (the first page: 1,000 sessions) and the median of 50 runs of the
// same page query on the same file through the vendored SQLite
// (session_list_select, built beside this file). The route adds HTTP, the
// guard, the bound query and JSON. The ready-line figures are medians of
// `starts` spawns on an empty store and on the seeded one.
//
//   BACKEND_BIN_DIR=build/bin node bench/session_list.mjs [requests=50] [starts=20]
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const bin = process.env.BACKEND_BIN_DIR ?? 'build/bin';
const raw = path.join(bin, '..', 'bench', 'session_list_select');
const requests = Number(process.argv[2] ?? 50);
const starts = Number(process.argv[3] ?? 20);
const token = 'b'.repeat(32);
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'session-list-bench-'));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function start(dataDir) {
  const begin = process.hrtime.bigint();
  const child = spawn(path.join(bin, 'crewhall'), [], { stdio: ['pipe', 'pipe', 'ignore'] });
  child.stdin.write(JSON.stringify({ token, cwd: '/tmp', user_data_dir: dataDir }) + '\n');
  const line = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve));
  const readyMs = Number(process.hrtime.bigint() - begin) / 1e6;
  const port = Number(new URL(JSON.parse(line).endpoint).port);
  return { child, port, readyMs };
}

async function stop(daemon) {
  daemon.child.stdin.end();
  await new Promise((resolve) => daemon.child.once('exit', resolve));
}

function get(port, target) {
  return new Promise((resolve, reject) => {
    const headers = { host: `127.0.0.1:${port}`, authorization: `Bearer ${token}` };
    const req = http.request({ host: '127.0.0.1', port, path: target, headers }, (res) => {
      let size = 0;
      res.on('data', (chunk) => (size += chunk.length));
      res.on('end', () => resolve({ status: res.statusCode, size }));
    });
    req.on('error', reject);
    req.end();
  });
}

async function readyMedian(dataDir) {
  const times = [];
  for (let i = 0; i < starts; i += 1) {
    const daemon = await start(dataDir);
    times.push(daemon.readyMs);
    await stop(daemon);
  }
  return median(times);
}

try {
  const empty = path.join(scratch, 'empty');
  const emptyReady = await readyMedian(empty);

  const dataDir = path.join(scratch, 'seeded');
  await stop(await start(dataDir));
  const db = path.join(dataDir, 'agent', 'db', 'agent.sqlite');
  let script = 'BEGIN;';
  for (let s = 1; s <= 1000; s += 1) {
    script += `INSERT INTO sessions(id,project_id,provider,title,cwd,ordinal,created_at,updated_at,workspace_id)
                 VALUES('s${s}','p${s}','codex','title ${s}','/srv/w${s % 20}',${s},1,${s},'w${s % 20}');`;
    for (let r = 1; r <= 10; r += 1) {
      script += `INSERT INTO turns(id,session_id,ordinal,kind,created_at) VALUES('t${s}-${r}','s${s}',${r},'user',1);
                 INSERT INTO branch_turns(branch_id,turn_id,position) VALUES('s${s}','t${s}-${r}',${r});
                 INSERT INTO runs(id,session_id,project_id,client_request_id,request_digest,cwd,status,cleanup_status,
                   cleanup_updated_at,started_at,turn_id)
                   VALUES('r${s}-${r}','s${s}','p${s}','q${r}','d','/w','completed','cleaned',1,1,'t${s}-${r}');`;
    }
  }
  execFileSync('sqlite3', [db], { input: script + 'COMMIT;', maxBuffer: 1 << 26 });
  const seededReady = await readyMedian(dataDir);

  const daemon = await start(dataDir);
  for (let i = 0; i < 5; i += 1) await get(daemon.port, '/api/sessions');
  const routeMs = [];
  let size = 0;
  for (let i = 0; i < requests; i += 1) {
    const begin = process.hrtime.bigint();
    const answer = await get(daemon.port, '/api/sessions');
    routeMs.push(Number(process.hrtime.bigint() - begin) / 1e6);
    if (answer.status !== 200) throw new Error(`status ${answer.status}`);
    size = answer.size;
  }
  await stop(daemon);
  const baseline = JSON.parse(execFileSync(raw, [db, String(requests)], { encoding: 'utf8' }));
  const route = median(routeMs);
  const rawMs = baseline.median_us / 1000;
  console.log(`ready line, empty store:          ${emptyReady.toFixed(1)} ms (median of ${starts})`);
  console.log(`ready line, 1,000 x 10 runs:      ${seededReady.toFixed(1)} ms (median of ${starts})`);
  console.log(`GET /api/sessions (1,000, ${size} bytes): ${route.toFixed(2)} ms (median of ${requests})`);
  console.log(`raw page query (${baseline.rows} rows):       ${rawMs.toFixed(2)} ms (median of ${requests})`);
  console.log(`ratio route/raw: ${(route / rawMs).toFixed(2)}`);
} finally {
  fs.rmSync(scratch, { recursive: true, force: true });
}
