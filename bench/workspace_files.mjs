// Load program for siteward's hot file routes: files/search and git/status
// over loopback HTTP, against `find -type f -iname` and
// `git status --porcelain=v2` run on the same tree as fresh processes, which
// are the baselines. Two trees are generated in one run: 10,000 files (100
// folders of 100) and 50,000 files (500 folders of 100), each committed to a
// git repository, then 100 tracked files modified and 100 untracked added.
// Prints one line per figure (median of the runs after the warm-ups) and the
// ratios; search on the 50,000-file tree is bounded by its visit limit, so
// its ratio is to its own time on the 10,000-file tree.
//
//   BACKEND_BIN_DIR=build/bin node bench/workspace_files.mjs [runs=20] [warmups=3]
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const runs = Number(process.argv[2] ?? 20);
const warmups = Number(process.argv[3] ?? 3);
const needle = 'needle';
const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'bench-files-')));
const gitEnv = { ...process.env, GIT_AUTHOR_NAME: 'b', GIT_AUTHOR_EMAIL: 'b@b', GIT_COMMITTER_NAME: 'b', GIT_COMMITTER_EMAIL: 'b@b' };
// No automatic gc or maintenance: nothing may change the trees while they are measured.
const git = (cwd, ...args) => execFileSync('git', ['-c', 'gc.auto=0', '-c', 'maintenance.auto=false', ...args], { cwd, env: gitEnv, stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 1 << 28 });

function makeTree(name, folders) {
  const root = path.join(scratch, name);
  for (let d = 0; d < folders; d++) {
    const dir = path.join(root, `d${d}`);
    fs.mkdirSync(dir, { recursive: true });
    for (let f = 0; f < 100; f++) {
      // A few names match the needle (one in a thousand).
      const file = (d * 100 + f) % 1000 === 7 ? `${needle}${f}.txt` : `f${f}.txt`;
      fs.writeFileSync(path.join(dir, file), `${d}/${f}\n`);
    }
  }
  git(root, 'init', '-q');
  git(root, 'add', '.');
  git(root, 'commit', '-qm', 'tree');
  for (let i = 0; i < 100; i++) fs.appendFileSync(path.join(root, `d${i % folders}`, `f${(i * 7) % 100 === 7 ? 8 : (i * 7) % 100}.txt`), 'changed\n');
  for (let i = 0; i < 100; i++) fs.writeFileSync(path.join(root, `d${i % folders}`, `new${i}.txt`), 'new\n');
  return root;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function measure(fn) {
  for (let i = 0; i < warmups; i++) await fn();
  const times = [];
  for (let i = 0; i < runs; i++) {
    const start = process.hrtime.bigint();
    await fn();
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  return median(times);
}

function runProcess(program, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'ignore'] });
    child.stdout.resume();
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`${program} exited with ${code}`))));
  });
}

const trees = { '10k': makeTree('t10k', 100), '50k': makeTree('t50k', 500) };
const token = randomBytes(30).toString('base64url');
const projects = Object.entries(trees).map(([id, root]) => ({ projectId: id, name: id, root }));
const child = spawn(path.join(process.env.BACKEND_BIN_DIR ?? 'build/bin', 'siteward'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
child.stdin.write(JSON.stringify({ token, projects }) + '\n');
const ready = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve));
const endpoint = JSON.parse(ready).endpoint;
const headers = { authorization: `Bearer ${token}` };

async function request(method, route, body) {
  const response = await fetch(endpoint + route, {
    method, headers: body ? { ...headers, 'content-type': 'application/json' } : headers, body: body ? JSON.stringify(body) : undefined,
  });
  const text = await response.text();
  if (response.status !== 200) throw new Error(`${route}: ${response.status} ${text}`);
  return text;
}

const figures = {};
for (const id of Object.keys(trees)) {
  await request('POST', '/api/v1/workspaces', { projectId: id });
  const searched = JSON.parse(await request('GET', `/api/v1/workspaces/${id}/files/search?q=${needle}`));
  const status = JSON.parse(await request('GET', `/api/v1/workspaces/${id}/git/status`));
  figures[id] = {
    search: await measure(() => request('GET', `/api/v1/workspaces/${id}/files/search?q=${needle}`)),
    find: await measure(() => runProcess('find', [trees[id], '-type', 'f', '-iname', `*${needle}*`])),
    status: await measure(() => request('GET', `/api/v1/workspaces/${id}/git/status`)),
    gitStatus: await measure(() => runProcess('git', ['-C', trees[id], 'status', '--porcelain=v2'])),
    results: searched.entries.length,
    truncated: searched.truncated,
    statusEntries: status.entries.length,
  };
}
child.stdin.end();

console.log(`cores: ${os.cpus().length}; median of ${runs} after ${warmups} warm-ups`);
for (const [id, f] of Object.entries(figures)) {
  console.log(`${id} files/search?q=${needle}: ${f.search.toFixed(2)} ms (${f.results} results, truncated ${f.truncated})`);
  console.log(`${id} find -type f -iname: ${f.find.toFixed(2)} ms`);
  console.log(`${id} git/status: ${f.status.toFixed(2)} ms (${f.statusEntries} entries)`);
  console.log(`${id} git status --porcelain=v2: ${f.gitStatus.toFixed(2)} ms`);
  console.log(`${id} ratio search/find: ${(f.search / f.find).toFixed(2)}`);
  console.log(`${id} ratio status/git status: ${(f.status / f.gitStatus).toFixed(2)}`);
}
console.log(`ratio search 50k/10k: ${(figures['50k'].search / figures['10k'].search).toFixed(2)}`);
fs.rmSync(scratch, { recursive: true, force: true });
