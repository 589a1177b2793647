#!/usr/bin/env node
// A stand-in for the agent daemon as its parent sees it: it reads one
// bootstrap line on standard input, answers with one line on standard
// output, then runs until its input ends. What it does is steered by the
// object member "fake" of its bootstrap (absent: behave like a healthy
// daemon), and, for what must happen before the bootstrap is read, by the
// environment variable FAKE_CREWHALL_EARLY.
//
// "fake" members (all optional):
//   reply         text written to standard output as it is (default: the ready
//                 line {"type":"ready","endpoint":"http://127.0.0.1:1","instance_id":"i"} and "\n")
//   reply_base64  bytes written to standard output instead of `reply`
//   report        true: answer with a ready line whose "endpoint" describes this
//                 process (pid, pgid, argv, cwd, the environment names it sees)
//   hold_until    a file path: answer only once that file exists
//   pid_file      a file path: this process's pid is written there first
//   exit_file     a file path: "<code>" is written there just before exiting
//   after         "wait" (default): exit with `exit_code` when input ends;
//                 "exit": exit with `exit_code` right after answering;
//                 "ignore-eof": keep running after input ends until killed
//   exit_code     default 0
// A bootstrap that is not an object gets the daemon's failure line and exit 1.
//
// FAKE_CREWHALL_EARLY=exit: exit 0 at once, reading nothing.
//
// Every bootstrap line received is copied to standard error, so a test can
// read it in the log file its parent directed standard error to.
import fs from 'node:fs';

const WATCHED_NAMES = [
  'CREWLINK_HOST_TOKEN', 'CREWLINK_TOKEN', 'AGENT_HOST_TOKEN', 'AGENT_HOST_PROOF_KEY',
  'WORKSPACE_HOST_TOKEN', 'WORKSPACE_SERVICE_TOKEN', 'SITEWARD_HOST_TOKEN', 'FAKE_CREWHALL_CANARY',
];

if (process.env.FAKE_CREWHALL_EARLY === 'exit') process.exit(0);

let pending = Buffer.alloc(0);
let bootstrapSeen = false;
let options = {};

function finish(code) {
  if (options.exit_file) fs.writeFileSync(options.exit_file, String(code));
  process.exit(code);
}

function processGroup() {
  // Field 5 of /proc/self/stat; the command name (field 2) may hold blanks, so count after ")".
  const stat = fs.readFileSync('/proc/self/stat', 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
}

function answer() {
  if (options.reply_base64 !== undefined) {
    fs.writeSync(1, Buffer.from(options.reply_base64, 'base64'));
  } else if (options.report) {
    const endpoint = {
      pid: process.pid,
      pgid: processGroup(),
      argv: process.argv.slice(2),
      cwd: process.cwd(),
      seen: WATCHED_NAMES.filter((name) => name in process.env),
    };
    fs.writeSync(1, JSON.stringify({ type: 'ready', endpoint, instance_id: 'report' }) + '\n');
  } else {
    fs.writeSync(1, options.reply ?? '{"type":"ready","endpoint":"http://127.0.0.1:1","instance_id":"i"}\n');
  }
  const after = options.after ?? 'wait';
  if (after === 'exit') finish(options.exit_code ?? 0);
  if (after === 'ignore-eof') setInterval(() => {}, 1 << 30);
}

function onBootstrap(line) {
  fs.writeSync(2, line);
  let value;
  try {
    value = JSON.parse(line);
  } catch {
    value = undefined;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    fs.writeSync(1, '{"type":"failed"}\n');
    finish(1);
  }
  options = value.fake ?? {};
  if (options.pid_file) fs.writeFileSync(options.pid_file, String(process.pid));
  if (options.hold_until) {
    const poll = setInterval(() => {
      if (fs.existsSync(options.hold_until)) {
        clearInterval(poll);
        answer();
      }
    }, 10);
  } else {
    answer();
  }
}

process.stdin.on('data', (chunk) => {
  if (bootstrapSeen) return;
  pending = Buffer.concat([pending, chunk]);
  const newline = pending.indexOf(10);
  if (newline < 0) return;
  bootstrapSeen = true;
  onBootstrap(pending.subarray(0, newline + 1).toString('utf8'));
});
process.stdin.on('end', () => {
  if ((options.after ?? 'wait') === 'ignore-eof') return;
  finish(options.exit_code ?? 0);
});
