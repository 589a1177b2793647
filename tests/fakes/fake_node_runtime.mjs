// A fake of the IDE's Node.js runtime as the workspace daemon starts it:
// `<node> fake_node_runtime.mjs`, one JSON bootstrap line on standard input,
// standard output and error on /dev/null. Its behaviour is chosen through
// environment variables, which the daemon passes on (tests set them in the
// daemon's environment):
//
//   FAKE_NODE_RECORD=<file>        write a record (JSON) of what it got: the
//                                  bootstrap line as received, the bytes
//                                  after it, its environment, pid, process
//                                  group, grandchild pid and connect result;
//                                  rewritten whenever something changes
//   FAKE_NODE_EOF_EXIT=<code>      exit with <code> at the end of its input
//                                  (default 0)
//   FAKE_NODE_IGNORE_EOF=1         keep running after the end of its input
//   FAKE_NODE_EXIT_AFTER_MS=<ms>   exit with FAKE_NODE_EXIT_CODE (default 0)
//                                  on its own after <ms>
//   FAKE_NODE_GRANDCHILD=1         start a long sleeping grandchild in its
//                                  own process group
//   FAKE_NODE_CONNECT=1            open the node transport connection back
//                                  to the daemon ("/api/v1/node/transport/http")
//                                  with the fake Main's client and send
//                                  GET /api/v1/node/ready over it
//
// Only the wire is shared with the daemon: the line's JSON, the environment,
// the exit status and the transport routes.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const env = process.env;
const recordPath = env.FAKE_NODE_RECORD;
const record = {
  pid: process.pid,
  pgid: processGroup(),
  line: null,
  afterLine: '',
  env: { ...env },
  grandchildPid: null,
  connected: null,
  ready: null,
  eof: false,
};

function processGroup() {
  // Fields after the command name (which may hold spaces): state, ppid, pgrp.
  const stat = fs.readFileSync('/proc/self/stat', 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[2]);
}

function save() {
  if (!recordPath) return;
  const temporary = `${recordPath}.tmp`;
  fs.writeFileSync(temporary, JSON.stringify(record));
  fs.renameSync(temporary, recordPath);
}

let received = '';
process.stdin.on('data', (chunk) => {
  received += chunk.toString('utf8');
  const newline = received.indexOf('\n');
  if (record.line === null && newline >= 0) {
    record.line = received.slice(0, newline + 1);
    record.afterLine = received.slice(newline + 1);
    save();
    onBootstrap(JSON.parse(record.line)).catch((error) => {
      record.connected = `error: ${error.message}`;
      save();
    });
  } else if (record.line !== null) {
    record.afterLine = received.slice(record.line.length);
    save();
  }
});
process.stdin.on('end', () => {
  record.eof = true;
  save();
  if (env.FAKE_NODE_IGNORE_EOF === '1') return;
  process.exit(Number(env.FAKE_NODE_EOF_EXIT ?? 0));
});
// Reading must not stop when the input is closed while ignoring its end.
process.stdin.on('error', () => {});

if (env.FAKE_NODE_EXIT_AFTER_MS) {
  setTimeout(() => process.exit(Number(env.FAKE_NODE_EXIT_CODE ?? 0)), Number(env.FAKE_NODE_EXIT_AFTER_MS));
}
if (env.FAKE_NODE_IGNORE_EOF === '1') {
  // Keeps the process alive after its input has ended.
  setInterval(() => {}, 60_000);
}

if (env.FAKE_NODE_GRANDCHILD === '1') {
  // Same process group (not detached); it ignores its input and lives long.
  const grandchild = spawn('/bin/sleep', ['1000'], { stdio: 'ignore' });
  record.grandchildPid = grandchild.pid;
  save();
}

async function onBootstrap(bootstrap) {
  if (env.FAKE_NODE_CONNECT !== '1') return;
  const here = path.dirname(fileURLToPath(import.meta.url));
  const { FakeMain } = await import(path.join(here, 'fake_main.mjs'));
  const url = new URL(bootstrap.endpoint);
  const host = url.host;
  const headers = { host, authorization: `Bearer ${bootstrap.token}` };
  const main = await FakeMain.connect(`ws://${host}/api/v1/node/transport/http`, { headers });
  record.connected = true;
  save();
  // Written byte for byte: the fake Main's own helper adds a Host header of its own.
  const stream = main.openStream();
  stream.stream.write(
    `GET /api/v1/node/ready HTTP/1.1\r\nhost: ${host}\r\nauthorization: Bearer ${bootstrap.token}\r\n` +
      'content-length: 0\r\nconnection: close\r\n\r\n',
  );
  const raw = await stream.raw();
  const end = raw.indexOf('\r\n\r\n');
  const ready = {
    status: Number(raw.subarray(0, end).toString('latin1').split(' ')[1]),
    body: raw.subarray(end + 4),
  };
  record.ready = { status: ready.status, body: ready.body.toString() };
  save();
}
