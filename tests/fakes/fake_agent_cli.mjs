// A stand-in for the outside coding-agent programs (codex, claude, agy,
// trae-cli, opencode, codebuddy). The wrapper that starts it passes its own
// name first; the name picks the default answers. A JSON scenario named by
// FAKE_AGENT_SCENARIO changes them, either for every name or per name
// ({"codex": {...}}):
//   version        text printed for --version (a line feed is added)
//   version_hex    raw bytes printed for --version instead
//   exit           exit code after answering (default 0)
//   signal         signal the fake sends itself after answering ("SIGKILL")
//   delay_ms       wait before answering
//   wait_for       wait before answering until this file exists (at most 60 s),
//                  so a test holds the fake without guessing at a time
//   stdout_bytes   print this many "x" bytes instead of the answer
//   stderr_bytes   print this many bytes on standard error ("stderr_fill")
//   ignore_sigterm keep running through SIGTERM
//   linger_ms      stay alive this long after answering
//   grandchild     start `sh -c 'sleep 300' <marker>` in the same group
//   help           {"": top-level text, "<subcommand>": text}
//   stderr_text    text printed on standard error (after stderr_bytes)
// Catalog exchanges (the scenario is read again at every start):
//   codex "app-server --listen stdio://" speaks JSON lines: it answers
//     "initialize", takes "initialized", and answers "model/list" with
//     `pages[n]` for the n-th request (the last page repeats), or with
//     `list_error` as an "error" member, or, with `endless_pages`, pages
//     that always carry a new cursor; `server_request` is sent before the
//     first page's answer, `silent` answers nothing at all. "skills/list"
//     is answered with `skills` as its result (default: one entry for the
//     first cwd with no skills and no errors). With `stdin_tap` its input
//     is read and logged by a process outside its group (`stdinTap`).
//   The same app-server drives a turn ("thread/start" or "thread/resume",
//     then "turn/start"), with thread "th1" and turn "tu1"; switches:
//     malformed {at: "initialize"|"thread"|"turn", line}  prints `line`
//                    (blank, "[1]", "hello") at that point instead
//     init_request   a server request sent before the "initialize" answer
//     unknown_method an unknown notification and the server request
//                    {"id":9,"method":"x/y"} during the turn
//     approval       "command", "file" or "elicitation" (or a list): server
//                    requests (ids 5, 15, 25) after "turn/started"; the
//                    turn completes once each has its answer
//     question       two questions (id 6), `secret` adds an isSecret one;
//                    the turn completes once it is answered
//     crash          exit 3 after two deltas
//     exit_after     exit with this status right after writing
//                    "turn/completed"
//     hang           answers the handshake, then never writes again and
//                    ignores SIGTERM (a grandchild `sleep 600` in its group)
//     interrupt      "interrupted", "completed" or "silent": the turn stays
//                    open until "turn/interrupt", answered with that status
//     resume         "same", "other" or "missing": how "thread/resume" is
//                    answered
//     failed         the turn completes "failed" with {"code":1,"message":"boom"}
//     steer          "same", "other" or "error"; probe: a thread status
//                    object; with `hold` the turn stays open until a steer
//                    or probe was answered
//     flood          this many agent-message deltas, as fast as the pipe takes
//     long_line      one line of this many "x" bytes during the turn
//     command_output a command ("cmd1") whose output is this text, sent as
//                    deltas of `chunk` code points (default 1024), then its
//                    completion with the whole output; with
//                    `hold_after_deltas` the completion waits until that
//                    file exists (at most 60 s), once it made
//                    "<that file>.reached"; `commands` such commands
//                    ("cmd1", "cmd2", ...) one after the other; with
//                    `interrupt` the turn stays open after them
//     text           the answer text (default "OK")
//   claude/codebuddy "--input-format stream-json": once the first stdin
//     line has arrived, prints `stream_lines` (texts as they are, other
//     values as JSON), or a default "initialize" answer; `stream_eof` prints
//     nothing and ends.
//   fail_at_start  exit code with which an exchange ends before reading.
//   agy, trae-cli, opencode "models ...": prints `models_output` (or the
//     bytes of `models_output_hex`, or `models_bytes` bytes of "m"), then
//     ends with `models_exit` (default 0) or the signal `models_signal`.
// Turns ("--input-format" with a `turn` in the scenario; claude, codebuddy
// and agy): the program waits for its first input line (the prompt), then
// speaks its stream protocol; claude keeps reading until the end of input
// or SIGTERM, the others have their input closed after the prompt. `turn`:
//   happy          init (session "S1", or the id after "--resume"), message
//                  start, text deltas of `text` (default "OK", repeated
//                  `repeat` times, `chunk` characters a delta), the
//                  assistant snapshot, the result with usage; with
//                  `hold_after_deltas` the snapshot waits until that file
//                  exists (at most 60 s), once it made "<that file>.reached"
//   malformed      init, then the line "hello"
//   blank          the happy turn with blank and white-space lines between
//   early_text     a text delta before the prompt is read
//   partial        the happy turn, each line written in three pieces with
//                  pauses (a line split inside a key)
//   crash          init and some text, then exit code 3
//   crash_with_orphan  the same while a grandchild keeps standard output open
//   hang           init and some text, never a result, never an exit
//   slow           init, then `n` text deltas (default 20) `interval_ms`
//                  apart (default 100), then the result
//   ignore_sigterm SIGTERM ignored, a grandchild `sleep 600` in the group,
//                  then the happy turn
//   flood          `n` text-delta lines (about 150 bytes each) with
//                  `snapshots` assistant snapshots (distinct message ids)
//                  spread among them, then the result
//   long_line      one line of `length` bytes ("{"-led JSON object when
//                  `brace`, "  {"-led when `indent`, an assistant answer of
//                  "x"s when `answer`, else "x"s; without its line feed
//                  when `newline` is false), then the happy turn
//   approval, question, cancel_request  control requests (`approvals` and
//                  `questions` counts; a cancel for the first approval),
//                  then `after`: "wait" (default), "exit" or "result"
//   lines          the texts or JSON values of `lines`
//   control        init (with the capability "msg_lifecycle_v1"), then
//                  `approvals` and `questions` requests, and answers what
//                  the IDE writes back: a "set_permission_mode" request per
//                  `switch` ("ok" default: success and a "system"/"status"
//                  line with the mode; "other": success reporting
//                  `switch_mode`; "error": an error response; "silent");
//                  with `switch_hold` the first switch's answer waits until
//                  that file exists (once it made "<that file>.reached"),
//                  and later switches are answered after it, in the order
//                  they came, as the program reads its input in order; a
//                  steering line per `steer` ("completed" default,
//                  "refused", "silent", "replay": an isReplay echo,
//                  "result": a result listing its uuid, "result_first": the
//                  turn's result, then "completed"); with `deltas` a text
//                  delta every `interval_ms` (default 100); the turn ends
//                  with a result once every request it raised is answered
//                  (not with `hold`, nor before `steers` steering lines);
//                  `snapshots` assistant snapshots written as fast as the
//                  pipe takes them (in batches, reading the IDE's lines in
//                  between), beside an approval every `approval_every_ms`
//                  while they are written; the result then waits for both;
//                  without `snapshots`, `approval_every_ms` raises approvals
//                  until `steers` steering lines were read
// `exit_code` is the code used on SIGTERM and at the end (default 0).
// Every run appends {argv, cwd, env} to $FAKE_AGENT_LOG/<name>.<pid>.json
// and {pid, argv} as one line to $FAKE_AGENT_LOG/starts.<name>; every line
// read on standard input is logged verbatim to
// $FAKE_AGENT_LOG/stdin.<name>.<pid>.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const name = process.argv[2];
const args = process.argv.slice(3);

const DEFAULT_VERSIONS = {
  codex: 'codex-cli 0.162.0',
  claude: '2.1.319 (Claude Code)',
  agy: '1.5.8',
  'trae-cli': 'trae-cli v0.3.1',
  opencode: '2.1.3',
  codebuddy: 'codebuddy 1.0.0',
};

const DEFAULT_HELP = {
  codex: {
    '': 'Codex CLI\n\nUsage: codex [OPTIONS] [PROMPT]\n\nCommands:\n  exec        Run Codex non-interactively\n  app-server  Run the app server\n\nOptions:\n  -c, --config <key=value>  Override a configuration value\n  -m, --model <MODEL>  Model the agent should use\n  -h, --help           Print help\n',
    'app-server': 'Usage: codex app-server [OPTIONS]\n\nOptions:\n      --listen <URL>  Transport endpoint\n  -h, --help          Print help\n',
  },
  claude: {
    '': 'Usage: claude [options] [command] [prompt]\n\nOptions:\n  -p, --print                  Print response and exit\n  --verbose                    Verbose output\n  --input-format <format>      Input format (choices: "text", "stream-json")\n  --output-format <format>     Output format (choices: "text", "json",\n                               "stream-json")\n  --include-partial-messages   Partial messages\n  --replay-user-messages       Replay user messages\n  --tools <tools...>           Tools\n  --strict-mcp-config          Only the given MCP servers\n  --mcp-config <configs...>    MCP servers\n  --disable-slash-commands     No slash commands\n  --no-chrome                  No browser\n  --safe-mode                  Safe mode\n  --no-session-persistence     No session files\n  --permission-mode <mode>     Permission mode (choices: "acceptEdits",\n                               "bypassPermissions", "default", "dontAsk",\n                               "plan", "auto")\n  --permission-prompts <mode>  Prompt routing\n  --permission-prompt-tool <t> Prompt tool\n  --append-system-prompt <p>   Extra system prompt\n  --allowed-tools <tools...>   Allowed tools\n  --resume <id>                Resume a session\n  --model <model>              Model\n  --effort <level>             Effort\n  -h, --help                   Display help\n\nCommands:\n  mcp  Configure MCP servers\n',
  },
  agy: {
    '': 'Usage: agy [options] [command]\n\nOptions:\n  --sandbox  Sandbox\n  --stdio    Stdio\n  --input-format <f>  In\n  --output-format <f>  Out\n  --disable-slash-commands  No slash commands\n  --mode <mode>  Mode\n  --dangerously-skip-permissions  Skip\n  --conversation <id>  Conversation\n  --model <model>  Model\n\nCommands:\n  models  List models\n  acp  Serve the Agent Client Protocol\n',
    acp: 'Usage: agy acp [options]\n\nOptions:\n  --stdio  Speak over standard input and output\n  --sandbox  Sandbox\n  --dangerously-skip-permissions  Skip\n',
  },
  'trae-cli': {
    '': 'Usage: trae-cli [options] [command]\n\nOptions:\n  -p, --print                    Print\n  --output-format <fmt>          Output format\n  --permission-mode <mode>       Permission mode (choices: "default", "plan",\n                                 "bypass_permissions")\n  --resume <id>                  Resume a session\n  -c, --config <key=value>       Override a configuration value\n  --allowed-tool <pattern>       Allow a tool\n  --mcp-init-wait-seconds <n>    Wait for MCP servers\n\nCommands:\n  models  List models\n',
    models: 'Usage: trae-cli models [options]\n\nOptions:\n  --json  Print JSON\n',
  },
  opencode: {
    '': 'opencode [command]\n\nCommands:\n  opencode serve   starts a headless server\n  opencode models  list models\n\nOptions:\n  -h, --help  show help\n',
    serve: 'opencode serve\n\nOptions:\n  --hostname  hostname to listen on\n  --port      port to listen on\n',
  },
  codebuddy: {
    '': 'Usage: codebuddy [options] [command]\n\nOptions:\n  -p, --print  Print\n  --verbose  Verbose\n  --input-format <f>  In\n  --output-format <f>  Out\n  --permission-mode <mode>  Mode (choices: "default", "acceptEdits", "dontAsk",\n                            "plan", "bypassPermissions")\n  --resume <id>  Resume\n  --model <model>  Model\n  --mcp-config <json>  MCP\n  --allowedTools <tools>  Allowed\n  --append-system-prompt <text>  System prompt\n\nCommands:\n  models  List models\n',
  },
};

function loadScenario() {
  const file = process.env.FAKE_AGENT_SCENARIO;
  if (!file) return {};
  let all = {};
  try {
    all = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return {};
  }
  return all[name] ?? all;
}

function logRun() {
  const dir = process.env.FAKE_AGENT_LOG;
  if (!dir) return;
  const entry = { argv: args, cwd: process.cwd(), env: { ...process.env } };
  fs.appendFileSync(path.join(dir, `${name}.${process.pid}.json`), JSON.stringify(entry) + '\n');
  fs.appendFileSync(path.join(dir, `starts.${name}`), JSON.stringify({ pid: process.pid, argv: args }) + '\n');
}

// Calls `onLine` with every standard-input line (its line feed removed),
// after logging it verbatim; resolves at the end of input. With a `tap`
// (`stdinTap`), its output is the input, which the tap has logged.
function readStdinLines(onLine, tap = null) {
  const dir = process.env.FAKE_AGENT_LOG;
  const log = dir && !tap ? path.join(dir, `stdin.${name}.${process.pid}`) : null;
  const input = tap ? tap.stdout : process.stdin;
  return new Promise((resolve) => {
    let pending = Buffer.alloc(0);
    input.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      for (;;) {
        const at = pending.indexOf(10);
        if (at < 0) break;
        const line = pending.subarray(0, at + 1);
        pending = pending.subarray(at + 1);
        if (log) fs.appendFileSync(log, line);
        onLine(line.subarray(0, at).toString('utf8'));
      }
    });
    input.on('end', () => {
      if (log && pending.length > 0) fs.appendFileSync(log, pending);
      resolve();
    });
  });
}

// A process of its own session and group that reads our standard input,
// logs it to $FAKE_AGENT_LOG/stdin.<name>.<our pid> and hands it on through
// its standard output. A stop of our group (SIGKILL after a short grace,
// which a busy machine can reach before we ever read the pipe) does not
// reach it: what was written to us before the stop is logged all the same,
// a moment later. It ends at the end of the input.
function stdinTap() {
  const dir = process.env.FAKE_AGENT_LOG;
  const log = dir ? path.join(dir, `stdin.${name}.${process.pid}`) : '';
  const code = `
    const fs = require('node:fs');
    const log = process.argv[1];
    process.stdout.on('error', () => {});
    process.stdin.on('data', (chunk) => {
      if (log) fs.appendFileSync(log, chunk);
      process.stdout.write(chunk);
    });
    process.stdin.on('end', () => process.exit(0));`;
  const tap = spawn(process.execPath, ['-e', code, log], { detached: true, stdio: [0, 'pipe', 'ignore'] });
  tap.unref();
  return tap;
}

// The codex subcommand after any leading "-c <key=value>" pairs.
function codexCommand(list) {
  let at = 0;
  while (list[at] === '-c') at += 2;
  return list[at];
}

const send = (value) => writeAll(1, (typeof value === 'string' ? value : JSON.stringify(value)) + '\n');

function codexModel(id, extra = {}) {
  return { model: id, displayName: id.toUpperCase(), description: '', ...extra };
}

async function appServer(scenario) {
  let lists = 0;
  if (scenario.hang) {
    process.on('SIGTERM', () => {});
    startGrandchild(false);
  }
  const tap = scenario.stdin_tap ? stdinTap() : null;
  // A stop right after the last line was written must not lose that line
  // from the log: what is still in the pipe is logged before the exit.
  if (tap) {
    process.on('SIGTERM', () => process.exit(143));
  } else if (!scenario.ignore_sigterm && !scenario.hang) {
    process.on('SIGTERM', () => {
      const dir = process.env.FAKE_AGENT_LOG;
      const buffer = Buffer.alloc(65536);
      for (;;) {
        let n = 0;
        try {
          n = fs.readSync(0, buffer);
        } catch {
          break;
        }
        if (n <= 0) break;
        if (dir) fs.appendFileSync(path.join(dir, `stdin.${name}.${process.pid}`), buffer.subarray(0, n));
      }
      process.exit(143);
    });
  }
  const codexTurn = codexTurnState(scenario);
  await readStdinLines((line) => {
    if (scenario.silent) return;
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (message.method === 'initialize') {
      if (codexTurn.malformed('initialize')) return;
      if (scenario.init_request) send(scenario.init_request);
      send({ id: message.id, result: { userAgent: 'fake' } });
    }
    codexTurnLine(scenario, codexTurn, message);
    if (message.method === 'skills/list') {
      send({ id: message.id, result: scenario.skills ?? { data: [{ cwd: message.params?.cwds?.[0], skills: [], errors: [] }] } });
      return;
    }
    if (message.method !== 'model/list') return;
    lists += 1;
    if (lists === 1 && scenario.server_request) send(scenario.server_request);
    if (scenario.list_error) {
      send({ id: message.id, error: scenario.list_error });
    } else if (scenario.endless_pages) {
      send({ id: message.id, result: { data: [codexModel(`m${lists}`)], nextCursor: `c${lists + 1}` } });
    } else {
      const pages = scenario.pages ?? [{ data: [codexModel('gpt-5')], nextCursor: null }];
      send({ id: message.id, result: pages[Math.min(lists, pages.length) - 1] });
    }
  }, tap);
}

// ---- the app-server's turn ----------------------------------------------------------------

function codexTurnState(scenario) {
  const state = {
    waiting: new Set(),
    open: false,
    malformed(at) {
      if (!scenario.malformed || scenario.malformed.at !== at) return false;
      send(scenario.malformed.line ?? '');
      return true;
    },
  };
  return state;
}

const TH = 'th1';
const TU = 'tu1';

function codexComplete(scenario, state, status = 'completed') {
  if (!state.open) return;
  state.open = false;
  const turn = { id: TU, status };
  if (status === 'failed') turn.error = { code: 1, message: 'boom' };
  send({ method: 'turn/completed', params: { threadId: TH, turn } });
  if (scenario.exit_after !== undefined) {
    // At once, in the step that wrote the line. The driver winds down as
    // soon as it reads the line: SIGTERM, then SIGKILL after a short grace.
    // An exit left for later (a timer, the SIGTERM handler) needs the
    // process to get the CPU inside that grace, which a busy machine does
    // not promise, and a program the SIGKILL ended has no status to check.
    process.exit(scenario.exit_after);
  }
}

function codexApprovalRequest(kind, id) {
  if (kind === 'file') {
    return { id, method: 'item/fileChange/requestApproval', params: { threadId: TH, turnId: TU, itemId: `it${id}`, reason: 'write' } };
  }
  if (kind === 'elicitation') {
    return {
      id,
      method: 'mcpServer/elicitation/request',
      params: { threadId: TH, turnId: TU, serverName: 'ide', message: 'Run the tool?', mode: 'form', requestedSchema: { type: 'object', properties: {} } },
    };
  }
  return {
    id,
    method: 'item/commandExecution/requestApproval',
    params: { threadId: TH, turnId: TU, itemId: `it${id}`, command: 'ls -la', cwd: '/tmp', reason: 'look around' },
  };
}

function codexTurnLine(scenario, state, message) {
  const method = message.method;
  if (method === 'thread/start' || method === 'thread/resume') {
    if (state.malformed('thread')) return;
    send({ method: 'thread/started', params: { thread: { id: TH } } });
    if (method === 'thread/resume' && scenario.resume === 'missing') {
      const id = message.params?.threadId;
      send({ id: message.id, error: { code: -32600, message: `no rollout found for thread id ${id}` } });
      return;
    }
    let id = TH;
    if (method === 'thread/resume') id = scenario.resume === 'other' ? 'th-other' : message.params?.threadId;
    send({ id: message.id, result: { thread: { id } } });
    return;
  }
  if (method === 'turn/start') {
    if (scenario.hang) return;
    if (state.malformed('turn')) return;
    state.open = true;
    send({ method: 'turn/started', params: { threadId: TH, turn: { id: TU } } });
    send({ id: message.id, result: { turn: { id: TU } } });
    const item = { threadId: TH, turnId: TU, itemId: 'msg1' };
    if (scenario.unknown_method) {
      send({ method: 'x/unknown', params: {} });
      send({ id: 9, method: 'x/y', params: {} });
    }
    if (scenario.long_line) {
      const block = Buffer.alloc(1 << 20, 'x');
      for (let left = scenario.long_line; left > 0; left -= block.length) writeAll(1, left >= block.length ? block : block.subarray(0, left));
      writeAll(1, '\n');
    }
    if (scenario.command_output !== undefined) {
      codexCommandTurn(scenario, state).catch((error) => {
        process.stderr.write(`${error.stack}\n`);
        process.exit(1);
      });
      return;
    }
    if (scenario.flood) {
      const one = JSON.stringify({ method: 'item/agentMessage/delta', params: { ...item, delta: 'x'.repeat(120) } }) + '\n';
      const batch = Buffer.from(one.repeat(1000));
      for (let i = 0; i < Math.floor(scenario.flood / 1000); i += 1) writeAll(1, batch);
      for (let i = 0; i < scenario.flood % 1000; i += 1) writeAll(1, one);
    }
    const text = scenario.text ?? 'OK';
    for (const piece of Array.from(text)) send({ method: 'item/agentMessage/delta', params: { ...item, delta: piece } });
    if (scenario.crash) process.exit(3);
    const kinds = scenario.approval === undefined ? [] : [].concat(scenario.approval);
    kinds.forEach((kind, i) => {
      state.waiting.add(5 + 10 * i);
      send(codexApprovalRequest(kind, 5 + 10 * i));
    });
    if (scenario.question) {
      const questions = [
        { id: 'q1', question: 'Which one?', header: 'Pick', options: [{ label: 'A' }, { label: 'B', description: 'second' }], isOther: false },
        { id: 'q2', question: 'Anything else?', isOther: true },
      ];
      if (scenario.secret) questions.push({ id: 'q3', question: 'Password?', isSecret: true });
      state.waiting.add(6);
      send({ id: 6, method: 'item/tool/requestUserInput', params: { threadId: TH, turnId: TU, itemId: 'ask1', questions } });
    }
    if (state.waiting.size > 0 || scenario.interrupt || scenario.hold) return;
    codexFinishTurn(scenario, state, text);
    return;
  }
  if (method === undefined && state.waiting.has(message.id)) {
    state.waiting.delete(message.id);
    if (state.waiting.size === 0) codexFinishTurn(scenario, state, scenario.text ?? 'OK');
    return;
  }
  if (method === 'thread/compact/start') {
    // A compaction runs as a turn of its own, with one compaction item.
    state.open = true;
    send({ id: message.id, result: {} });
    send({ method: 'turn/started', params: { threadId: TH, turn: { id: TU } } });
    const compaction = { type: 'contextCompaction', id: 'cc1' };
    send({ method: 'item/started', params: { threadId: TH, turnId: TU, item: compaction } });
    send({ method: 'item/completed', params: { threadId: TH, turnId: TU, item: compaction } });
    codexComplete(scenario, state);
    return;
  }
  if (method === 'turn/interrupt') {
    send({ id: message.id, result: {} });
    if (scenario.interrupt === 'silent' || !state.open) return;
    codexComplete(scenario, state, scenario.interrupt === 'completed' ? 'completed' : 'interrupted');
    return;
  }
  if (method === 'turn/steer') {
    if (scenario.steer === 'error') send({ id: message.id, error: { code: -32602, message: 'no active turn' } });
    else send({ id: message.id, result: { turnId: scenario.steer === 'other' ? 'tu-other' : TU } });
    if (scenario.hold) codexFinishTurn(scenario, state, scenario.text ?? 'OK');
    return;
  }
  if (method === 'thread/read') {
    const status = scenario.probe ?? { type: 'active', activeFlags: [] };
    send({ id: message.id, result: { thread: { id: TH, status } } });
    if (scenario.hold) codexFinishTurn(scenario, state, scenario.text ?? 'OK');
  }
}

// A command whose output is `command_output`, sent as deltas of `chunk`
// code points (default 1024); with `hold_after_deltas` its completion (which
// carries the whole output, as the program's does) waits for that file.
async function codexCommandTurn(scenario, state) {
  for (let n = 1; n <= (scenario.commands ?? 1); n += 1) {
    const itemId = `cmd${n}`;
    const command = { type: 'commandExecution', id: itemId, command: 'cat build.log', cwd: '/tmp', status: 'inProgress' };
    send({ method: 'item/started', params: { threadId: TH, turnId: TU, item: command } });
    for (const delta of cutText(scenario.command_output, scenario.chunk ?? 1024)) {
      send({ method: 'item/commandExecution/outputDelta', params: { threadId: TH, turnId: TU, itemId, delta } });
    }
    if (scenario.hold_after_deltas) await holdUntil(scenario.hold_after_deltas, { tell: true });
    const done = { ...command, status: 'completed', exitCode: 0, aggregatedOutput: scenario.command_output };
    send({ method: 'item/completed', params: { threadId: TH, turnId: TU, item: done } });
  }
  // With `interrupt` the turn stays open after its commands.
  if (!scenario.interrupt) codexFinishTurn(scenario, state, scenario.text ?? 'OK');
}

function codexFinishTurn(scenario, state, text) {
  if (!state.open) return;
  send({ method: 'item/completed', params: { threadId: TH, turnId: TU, item: { type: 'agentMessage', id: 'msg1', text } } });
  send({
    method: 'thread/tokenUsage/updated',
    params: { threadId: TH, turnId: TU, tokenUsage: { total: { inputTokens: 3, outputTokens: 1, cachedInputTokens: 0 } } },
  });
  codexComplete(scenario, state, scenario.failed ? 'failed' : 'completed');
}

// A resumed session reports the id it was resumed with, as the program does.
function claudeInit() {
  const at = args.indexOf('--resume');
  const id = at >= 0 && args[at + 1] ? args[at + 1] : 'S1';
  return { type: 'system', subtype: 'init', session_id: id, capabilities: ['msg_lifecycle_v1'], permissionMode: 'dontAsk' };
}

// `text` cut into pieces of `chunk` code points (the last may be shorter),
// in one pass, so that a text of megabytes is cut quickly.
function cutText(text, chunk) {
  const pieces = [];
  let start = 0;
  let at = 0;
  let count = 0;
  for (const part of text) {
    at += part.length;
    count += 1;
    if (count === chunk) {
      pieces.push(text.slice(start, at));
      start = at;
      count = 0;
    }
  }
  if (start < text.length) pieces.push(text.slice(start));
  return pieces;
}

// Resolves once `file` exists (at most 60 s), so that a test holds the fake
// at a point of its turn without guessing at a time. With `tell` it first
// makes `<file>.reached`, so that the test knows the fake got there.
async function holdUntil(file, { tell = false } = {}) {
  if (tell) fs.writeFileSync(`${file}.reached`, '');
  const deadline = Date.now() + 60000;
  while (!fs.existsSync(file) && Date.now() < deadline) await sleep(20);
}

// The lines of one successful turn in the program's own dialect.
function happyLines(scenario) {
  const text = (scenario.text ?? 'OK').repeat(scenario.repeat ?? 1);
  const pieces = cutText(text, scenario.chunk ?? 1);
  if (name === 'agy') {
    return [
      { event: 'init', conversation_id: 'C1' },
      { event: 'step_update', step_update: { conversation_id: 'C1', step_index: 0, step_type: 'user_input', state: 'DONE' } },
      ...pieces.map((piece) => ({
        event: 'step_update',
        step_update: { conversation_id: 'C1', step_index: 1, step_type: 'agent_response', state: 'RUNNING', text_delta: piece },
      })),
      { event: 'step_update', step_update: { conversation_id: 'C1', step_index: 1, step_type: 'agent_response', state: 'DONE' } },
      { event: 'result', result: { conversation_id: 'C1', status: 'SUCCESS', usage: { input_tokens: 3, output_tokens: 1 } } },
    ];
  }
  return [
    claudeInit(),
    { type: 'stream_event', event: { type: 'message_start', message: { id: 'm1' } } },
    ...pieces.map((piece) => ({
      type: 'stream_event',
      event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: piece } },
    })),
    { type: 'assistant', message: { id: 'm1', content: [{ type: 'text', text }] } },
    { type: 'result', subtype: 'success', is_error: false, result: text, usage: { input_tokens: 3, output_tokens: 1 } },
  ];
}

function textLine(text) {
  return { type: 'stream_event', event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } } };
}

function canUseTool(id) {
  return {
    type: 'control_request',
    request_id: id,
    request: { subtype: 'can_use_tool', tool_name: 'Bash', input: { command: 'ls -la', cwd: '/tmp' }, tool_use_id: `tu-${id}` },
  };
}

function askQuestion(id) {
  return {
    type: 'control_request',
    request_id: id,
    request: {
      subtype: 'can_use_tool',
      tool_name: 'AskUserQuestion',
      requires_user_interaction: true,
      input: { questions: [{ question: `Which one (${id})?`, options: [{ label: 'A' }, { label: 'B' }] }] },
    },
  };
}

function startGrandchild(keepStdout) {
  const child = spawn('sleep', ['600'], { stdio: ['ignore', keepStdout ? 'inherit' : 'ignore', 'ignore'] });
  child.unref();
  const dir = process.env.FAKE_AGENT_LOG;
  if (dir) fs.appendFileSync(path.join(dir, `grandchild.${name}`), `${child.pid}\n`);
}

async function writeInPieces(line) {
  const bytes = Buffer.from(line + '\n');
  const cuts = [Math.floor(bytes.length / 3), Math.floor((2 * bytes.length) / 3)];
  writeAll(1, bytes.subarray(0, cuts[0]));
  await sleep(15);
  writeAll(1, bytes.subarray(cuts[0], cuts[1]));
  await sleep(15);
  writeAll(1, bytes.subarray(cuts[1]));
}

// Never settles, and keeps the process alive (a bare pending promise would
// let Node exit once its input has ended).
const forever = () => new Promise(() => setInterval(() => {}, 1 << 30));

async function turnMode(scenario) {
  const kind = scenario.turn;
  const exitCode = scenario.exit_code ?? 0;
  if (kind === 'ignore_sigterm') {
    process.on('SIGTERM', () => {});
    startGrandchild(false);
  } else {
    process.on('SIGTERM', () => process.exit(exitCode));
  }
  const lineOf = (value) => (typeof value === 'string' ? value : JSON.stringify(value));
  if (kind === 'early_text') {
    send(claudeInit());
    send(textLine('too early'));
  }

  let prompted;
  const promptSeen = new Promise((resolve) => {
    prompted = resolve;
  });
  let promptRead = false;
  const inputEnded = readStdinLines((line) => {
    if (promptRead && kind === 'control') {
      if (controlHook) controlHook(line);
      else pendingControlLines.push(line);
      return;
    }
    promptRead = true;
    prompted();
  });
  await Promise.race([promptSeen, inputEnded]);

  switch (kind) {
    case 'malformed':
      send(name === 'agy' ? { event: 'init', conversation_id: 'C1' } : claudeInit());
      send('hello');
      break;
    case 'blank':
      for (const line of happyLines(scenario)) {
        send('');
        send(' \t ');
        send(line);
      }
      break;
    case 'partial':
      for (const line of happyLines(scenario)) await writeInPieces(lineOf(line));
      break;
    case 'crash':
    case 'crash_with_orphan':
      if (kind === 'crash_with_orphan') startGrandchild(true);
      send(claudeInit());
      send({ type: 'stream_event', event: { type: 'message_start', message: { id: 'm1' } } });
      send(textLine('partial answer'));
      process.exit(3);
      break;
    case 'hang':
      send(claudeInit());
      send(textLine('thinking about it'));
      await forever();
      break;
    case 'slow': {
      send(claudeInit());
      send({ type: 'stream_event', event: { type: 'message_start', message: { id: 'm1' } } });
      const n = scenario.n ?? 20;
      for (let i = 0; i < n; i += 1) {
        send(textLine(`t${i} `));
        await sleep(scenario.interval_ms ?? 100);
      }
      send({ type: 'result', subtype: 'success', is_error: false, result: 'done' });
      break;
    }
    case 'flood': {
      const n = scenario.n ?? 200000;
      const snapshots = scenario.snapshots ?? 0;
      send(claudeInit());
      send({ type: 'stream_event', event: { type: 'message_start', message: { id: 'm1' } } });
      const one = JSON.stringify(textLine('x'.repeat(60))) + '\n';
      const batch = Buffer.from(one.repeat(1000));
      const batches = Math.floor(n / 1000);
      let sent = 0;
      for (let i = 0; i < batches; i += 1) {
        writeAll(1, batch);
        // The snapshots spread evenly between the batches.
        for (; sent < Math.floor(((i + 1) * snapshots) / batches); sent += 1) {
          send({ type: 'assistant', message: { id: `s${sent}`, content: [{ type: 'text', text: `snapshot ${sent}` }] } });
        }
      }
      for (let i = 0; i < n % 1000; i += 1) writeAll(1, one);
      for (; sent < snapshots; sent += 1) {
        send({ type: 'assistant', message: { id: `s${sent}`, content: [{ type: 'text', text: `snapshot ${sent}` }] } });
      }
      send({ type: 'result', subtype: 'success', is_error: false, result: 'done' });
      break;
    }
    case 'long_line': {
      const length = scenario.length ?? 1048577;
      let lead = '';
      let tail = '"}';
      if (scenario.brace) lead = '{"type":"padding","pad":"';
      if (scenario.indent) lead = '  {"type":"padding","pad":"';
      if (scenario.answer) {
        lead = '{"type":"assistant","message":{"id":"m0","content":[{"type":"text","text":"';
        tail = '"}]}}';
      }
      if (!lead) tail = '';
      const fill = Math.max(0, length - Buffer.byteLength(lead) - tail.length);
      const block = Buffer.alloc(1 << 20, 'x');
      writeAll(1, lead);
      for (let left = fill; left > 0; left -= block.length) writeAll(1, left >= block.length ? block : block.subarray(0, left));
      writeAll(1, tail);
      if (scenario.newline === false) {
        await forever();
      }
      writeAll(1, '\n');
      for (const line of happyLines(scenario)) send(line);
      break;
    }
    case 'approval':
    case 'question':
    case 'cancel_request': {
      send(claudeInit());
      const approvals = scenario.approvals ?? (kind === 'question' ? 0 : 1);
      const questions = scenario.questions ?? (kind === 'question' ? 1 : 0);
      for (let i = 1; i <= approvals; i += 1) send(canUseTool(`req-${i}`));
      for (let i = 1; i <= questions; i += 1) send(askQuestion(`ask-${i}`));
      if (kind === 'cancel_request') send({ type: 'control_cancel_request', request_id: 'req-1' });
      const after = scenario.after ?? 'wait';
      if (after === 'exit') {
        await sleep(50);
        process.exit(exitCode);
      }
      if (after === 'result') send({ type: 'result', subtype: 'success', is_error: false, result: 'done' });
      break;
    }
    case 'lines':
      for (const line of scenario.lines ?? []) send(lineOf(line));
      break;
    case 'control':
      await controlTurn(scenario, inputEnded);
      break;
    default: {
      // The snapshot and the result wait for `hold_after_deltas`, if given.
      const lines = happyLines(scenario);
      const held = scenario.hold_after_deltas ? lines.length - 2 : lines.length;
      for (const line of lines.slice(0, held)) send(line);
      if (held < lines.length) await holdUntil(scenario.hold_after_deltas, { tell: true });
      for (const line of lines.slice(held)) send(line);
      break;
    }
  }
  await inputEnded;
  if (kind === 'ignore_sigterm') await forever();
  process.exit(exitCode);
}

// The "control" turn: raises requests and answers the IDE's control lines.
async function controlTurn(scenario, inputEnded) {
  send({ ...claudeInit(), capabilities: ['msg_lifecycle_v1'] });
  send({ type: 'stream_event', event: { type: 'message_start', message: { id: 'm1' } } });
  const open = new Set();
  for (let i = 1; i <= (scenario.approvals ?? 0); i += 1) {
    open.add(`r${i}`);
    const request = canUseTool(`r${i}`);
    if (scenario.suggestions) request.request.permission_suggestions = scenario.suggestions;
    send(request);
  }
  for (let i = 1; i <= (scenario.questions ?? 0); i += 1) {
    open.add(`q${i}`);
    send({
      type: 'control_request',
      request_id: `q${i}`,
      request: {
        subtype: 'can_use_tool',
        tool_name: 'AskUserQuestion',
        requires_user_interaction: true,
        tool_use_id: `tq${i}`,
        input: { questions: [{ question: 'Pick?', options: [{ label: 'A' }, { label: 'B' }] }] },
      },
    });
  }
  let steers = 0;
  let ended = false;
  let flooding = Boolean(scenario.snapshots);
  // With `switch_hold`: the answers of the switches read so far, in order.
  let switchesAnswered = null;
  const finish = () => {
    if (ended || scenario.hold || flooding) return;
    if (open.size > 0 || steers < (scenario.steers ?? 0)) return;
    ended = true;
    send({ type: 'result', subtype: 'success', is_error: false, result: 'done' });
  };
  let timer = null;
  if (scenario.deltas) timer = setInterval(() => send(textLine('tick ')), scenario.interval_ms ?? 100);
  const lines = [];
  let wake = null;
  const stdinDone = inputEnded.then(() => {
    if (wake) wake();
  });
  // readStdinLines was started by the turn; its lines arrive through the hook.
  controlHook = (line) => {
    lines.push(line);
    if (wake) wake();
  };
  for (const line of pendingControlLines.splice(0)) lines.push(line);
  let raised = 0;
  if (!flooding && scenario.approval_every_ms) {
    // Without a flood the approvals go on until the steers are all in.
    const raising = setInterval(() => {
      if (steers >= (scenario.steers ?? 0)) {
        clearInterval(raising);
        return;
      }
      raised += 1;
      open.add(`f${raised}`);
      send(canUseTool(`f${raised}`));
    }, scenario.approval_every_ms);
  }
  if (flooding) {
    const raising = scenario.approval_every_ms
      ? setInterval(() => {
        raised += 1;
        open.add(`f${raised}`);
        send(canUseTool(`f${raised}`));
      }, scenario.approval_every_ms)
      : null;
    (async () => {
      for (let i = 0; i < scenario.snapshots; i += 1) {
        send({ type: 'assistant', message: { id: `s${i}`, content: [{ type: 'text', text: 'x'.repeat(200) }] } });
        if (i % 50 === 49) await new Promise((resolve) => setImmediate(resolve));
      }
      if (raising) clearInterval(raising);
      flooding = false;
      finish();
    })();
  }
  if (!scenario.approvals && !scenario.questions && !scenario.steers && !scenario.hold) finish();
  for (;;) {
    while (lines.length === 0) {
      const woken = new Promise((resolve) => {
        wake = resolve;
      });
      await Promise.race([woken, stdinDone]);
      wake = null;
      if (lines.length === 0) {
        if (timer) clearInterval(timer);
        return;
      }
    }
    let message;
    try {
      message = JSON.parse(lines.shift());
    } catch {
      continue;
    }
    if (message.type === 'control_response') {
      open.delete(message.response?.request_id);
      finish();
    } else if (message.type === 'control_request' && message.request?.subtype === 'set_permission_mode') {
      const answer = () => answerSwitch(scenario, message);
      if (scenario.switch_hold) {
        const first = switchesAnswered === null;
        switchesAnswered = (switchesAnswered ?? Promise.resolve())
          .then(() => (first ? holdUntil(scenario.switch_hold, { tell: true }) : undefined))
          .then(answer);
      } else {
        answer();
      }
    } else if (message.type === 'user' && message.priority === 'next') {
      steers += 1;
      const how = scenario.steer ?? 'completed';
      const uuid = message.uuid;
      if (how === 'completed' || how === 'refused') {
        send({ type: 'command_lifecycle', command_uuid: uuid, state: how });
        finish();
      } else if (how === 'replay') {
        send({ type: 'user', isReplay: true, uuid, message: message.message });
        finish();
      } else if (how === 'result') {
        ended = true;
        send({ type: 'result', subtype: 'success', is_error: false, result: 'done', user_message_uuids: [uuid] });
      } else if (how === 'result_first') {
        ended = true;
        send({ type: 'result', subtype: 'success', is_error: false, result: 'done' });
        await sleep(scenario.ack_delay_ms ?? 200);
        send({ type: 'command_lifecycle', command_uuid: uuid, state: 'completed' });
      }
    }
  }
}

// Answers one "set_permission_mode" request as the scenario's `switch` says.
function answerSwitch(scenario, message) {
  const mode = message.request.mode;
  const how = scenario.switch ?? 'ok';
  if (how === 'ok') {
    send({ type: 'control_response', response: { subtype: 'success', request_id: message.request_id, response: { mode } } });
    send({ type: 'system', subtype: 'status', permissionMode: mode });
  } else if (how === 'other') {
    send({
      type: 'control_response',
      response: { subtype: 'success', request_id: message.request_id, response: { mode: scenario.switch_mode ?? 'acceptEdits' } },
    });
  } else if (how === 'error') {
    send({ type: 'control_response', response: { subtype: 'error', request_id: message.request_id, error: 'nope' } });
  }
}

// Lines of standard input after the prompt, for the "control" turn.
let controlHook = null;
const pendingControlLines = [];

async function streamMode(scenario) {
  let answered = false;
  await readStdinLines(() => {
    if (answered) return;
    if (scenario.stream_eof) process.exit(scenario.exit ?? 0);
    answered = true;
    const lines = scenario.stream_lines ?? [
      {
        type: 'control_response',
        response: {
          subtype: 'success',
          request_id: 'models',
          response: { models: [{ value: 'default', displayName: 'Default', description: 'Recommended' }] },
        },
      },
    ];
    for (const line of lines) send(line);
    if (scenario.stream_exit_after_answer) process.exit(scenario.exit ?? 0);
  });
}

function modelsOutput(scenario) {
  if (scenario.models_output_hex !== undefined) return Buffer.from(scenario.models_output_hex, 'hex');
  if (scenario.models_bytes !== undefined) return Buffer.alloc(scenario.models_bytes, 'm');
  return scenario.models_output ?? 'vendor/model-1\n';
}

function writeAll(fd, data) {
  let buffer = Buffer.isBuffer(data) ? data : Buffer.from(data);
  while (buffer.length > 0) {
    try {
      const n = fs.writeSync(fd, buffer);
      buffer = buffer.subarray(n);
    } catch (error) {
      if (error.code === 'EAGAIN') continue;
      if (error.code === 'EPIPE') return;
      throw error;
    }
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- agy over the Agent Client Protocol ------------------------------------------------------
// `agy acp --stdio` serves ACP with the protocol's own SDK, which parses
// every message of ours with the protocol's schemas. Switches (`acp` in the
// scenario), each usable alone:
//   protocol_version  answered version (default 1; null leaves it out)
//   capabilities      "agentCapabilities" (default: loadSession, image
//                     prompts, HTTP MCP); null leaves it out
//   session_id        "sessionId" of "session/new" (default "A1"; null
//                     leaves it out); load: "same" (default), "other",
//                     "missing"
//   modes, models     offered mode ids and model ids
//   errors            {method: {code, message}}: that step answers an error
//   never_answer      a method that is never answered
//   init_request      a request of the agent before the "initialize" answer
//   init_notification a notification before the "initialize" answer
//   updates           "session/update" items sent when the prompt arrives
//                     (`_session` sends one under another session id)
//   permission        {options}: a permission request after the updates
//                     (its answer is logged); `options` may be anything
//   client_request    "fs/read_text_file" after the updates (its error is
//                     logged)
//   stop_reason       the prompt's stop reason (default "end_turn"; null
//                     answers without one); prompt_error answers an error
//   hang              "cancel": the prompt stays open until "session/cancel"
//                     and is then answered "cancelled"; "never": never
//   hold_for_steer    the prompt stays open until a steer arrived
//   steer_error       steering prompts are answered with this error
//   exit_mid_turn     exit with this status after the updates
//   flood             this many "agent_message_chunk" notifications (about
//                     200 bytes each) before the stop reason; with
//                     flood_exit the answer follows at once and the fake ends
//   long_line         this many bytes of "x" without a line feed
// Answers the agent received are logged as JSON lines to
// $FAKE_AGENT_LOG/acp.<pid>.
function acpLog(entry) {
  const dir = process.env.FAKE_AGENT_LOG;
  if (dir) fs.appendFileSync(path.join(dir, `acp.${process.pid}`), JSON.stringify(entry) + '\n');
}

async function loadAcpSdk() {
  const { createRequire } = await import('node:module');
  const here = path.dirname(new URL(import.meta.url).pathname);
  const require = createRequire(path.join(here, '..', 'e2e', 'package.json'));
  const sdk = await import(require.resolve('@agentclientprotocol/sdk'));
  const zod = await import(require.resolve('zod'));
  return { sdk, z: zod.z ?? zod.default ?? zod };
}

async function acpMode(acp, scenarioIgnoresSigterm) {
  const { sdk, z } = await loadAcpSdk();
  const never = () => new Promise(() => {});
  const fail = (method) => {
    const error = acp.errors?.[method];
    if (error) throw new sdk.RequestError(error.code, error.message, error.data);
  };
  const sessionId = acp.session_id === undefined ? 'A1' : acp.session_id;
  let boundSession = sessionId ?? 'A1';
  let cancelPrompt = null;
  let steerArrived = null;
  let prompts = 0;

  const app = sdk.agent({ name: 'fake-agy' });
  app.onRequest('initialize', async ({ client }) => {
    if (acp.never_answer === 'initialize') return never();
    if (acp.init_notification) await client.notify('session/update', { sessionId: 'early', update: { sessionUpdate: 'available_commands_update', availableCommands: [] } });
    if (acp.init_request) {
      client.request('fs/read_text_file', { sessionId: 'early', path: '/etc/hostname' }).then(
        (answer) => acpLog({ init_request_answer: answer }),
        (error) => acpLog({ init_request_error: { code: error.code, message: error.message } }),
      );
      await sleep(200);
    }
    fail('initialize');
    const result = {};
    if (acp.protocol_version !== null) result.protocolVersion = acp.protocol_version ?? 1;
    if (acp.capabilities !== null) {
      result.agentCapabilities = acp.capabilities ?? { loadSession: true, promptCapabilities: { image: true }, mcpCapabilities: { http: true } };
    }
    return result;
  });
  const sessionAnswer = (id) => {
    const result = {};
    if (id !== null) result.sessionId = id;
    result.modes = { currentModeId: 'default', availableModes: (acp.modes ?? ['accept-edits', 'auto', 'plan']).map((m) => ({ id: m, name: m })) };
    result.models = { currentModelId: 'm0', availableModels: (acp.models ?? ['m1']).map((m) => ({ modelId: m, name: m })) };
    return result;
  };
  app.onRequest('session/new', async () => {
    if (acp.never_answer === 'session/new') return never();
    fail('session/new');
    return sessionAnswer(sessionId);
  });
  app.onRequest('session/load', async ({ params }) => {
    fail('session/load');
    const load = acp.load ?? 'same';
    boundSession = load === 'other' ? 'B2' : params.sessionId;
    return sessionAnswer(load === 'missing' ? null : load === 'other' ? 'B2' : params.sessionId);
  });
  app.onRequest('session/set_mode', async () => {
    fail('session/set_mode');
    return {};
  });
  app.onRequest('session/set_model', z.object({ sessionId: z.string(), modelId: z.string() }).strict(), async () => {
    fail('session/set_model');
    return {};
  });
  let cancelSeen = false;
  app.onNotification('session/cancel', async () => {
    acpLog({ cancel: true });
    cancelSeen = true;
    if (cancelPrompt) cancelPrompt();
  });
  app.onRequest('session/close', z.object({ sessionId: z.string() }).strict(), async () => {
    acpLog({ close: true });
    return {};
  });
  app.onRequest('session/prompt', async ({ params, client, requestId }) => {
    prompts += 1;
    const update = (item, session = boundSession) => client.notify('session/update', { sessionId: session, update: item });
    if (prompts > 1) {
      // A steering prompt: echoed as the user's message, then answered.
      const text = params.prompt.find((block) => block.type === 'text')?.text ?? '';
      await update({ sessionUpdate: 'user_message_chunk', content: { type: 'text', text } });
      if (steerArrived) steerArrived();
      if (acp.steer_error) throw new sdk.RequestError(acp.steer_error.code, acp.steer_error.message);
      return { stopReason: 'end_turn' };
    }
    for (const item of acp.updates ?? [{ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'O' } }, { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'K' } }]) {
      const { _session, ...rest } = item;
      await update(rest, _session ?? boundSession);
    }
    for (let i = 0; i < (acp.flood ?? 0); i += 1) {
      await update({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'x'.repeat(100) } });
    }
    if (acp.flood_exit) {
      // The benchmark's end: the answer written at once, then the exit.
      writeAll(1, JSON.stringify({ jsonrpc: '2.0', id: requestId, result: { stopReason: 'end_turn' } }) + '\n');
      process.exit(0);
    }
    if (acp.long_line) writeAll(1, Buffer.alloc(acp.long_line, 'x'));
    if (acp.permission) {
      const options = acp.permission.options ?? [
        { optionId: 'a', name: 'Allow', kind: 'allow_once' },
        { optionId: 'r', name: 'Reject', kind: 'reject_once' },
      ];
      const answer = await client.request('session/request_permission', {
        sessionId: boundSession,
        options,
        toolCall: { toolCallId: 'call1', title: 'ls -la', kind: 'execute' },
      });
      acpLog({ permission_answer: answer });
    }
    if (acp.client_request) {
      try {
        await client.request('fs/read_text_file', { sessionId: boundSession, path: '/etc/hostname' });
      } catch (error) {
        acpLog({ client_error: { code: error.code, message: error.message } });
      }
    }
    if (acp.exit_mid_turn !== undefined) process.exit(acp.exit_mid_turn);
    if (acp.hold_for_steer) await new Promise((resolve) => { steerArrived = resolve; });
    if (acp.hang === 'never') return never();
    if (acp.hang === 'cancel') {
      // A cancel may come while the updates were still being written.
      if (!cancelSeen) await new Promise((resolve) => { cancelPrompt = resolve; });
      return { stopReason: 'cancelled' };
    }
    fail('session/prompt');
    if (acp.stop_reason === null) return {};
    return { stopReason: acp.stop_reason ?? 'end_turn' };
  });

  // Every line we are sent is logged verbatim before the SDK reads it; a
  // stop right after the last line must not lose it from the log.
  const dir = process.env.FAKE_AGENT_LOG;
  const log = dir ? path.join(dir, `stdin.${name}.${process.pid}`) : null;
  if (!scenarioIgnoresSigterm) {
    process.on('SIGTERM', () => {
      const buffer = Buffer.alloc(65536);
      for (;;) {
        let n = 0;
        try {
          n = fs.readSync(0, buffer);
        } catch {
          break;
        }
        if (n <= 0) break;
        if (log) fs.appendFileSync(log, buffer.subarray(0, n));
      }
      process.exit(143);
    });
  }
  let ended;
  const done = new Promise((resolve) => { ended = resolve; });
  const input = new ReadableStream({
    start(controller) {
      process.stdin.on('data', (chunk) => {
        if (log) fs.appendFileSync(log, chunk);
        controller.enqueue(new Uint8Array(chunk));
      });
      process.stdin.on('end', () => {
        controller.close();
        ended();
      });
    },
  });
  const output = new WritableStream({
    write(chunk) {
      writeAll(1, Buffer.from(chunk));
    },
  });
  app.connect(sdk.ndJsonStream(output, input));
  await done;
  process.exit(acp.exit ?? 0);
}

// ---- trae-cli --print ------------------------------------------------------------------------
// The prompt is the argument after "--"; standard input is logged byte for
// byte to $FAKE_AGENT_LOG/stdin.trae-cli.<pid>. Switches (`trae` in the
// scenario): eager (print the turn at once, without reading standard
// input), crash (exit 3 after the first assistant line), exit_code (the
// exit after the result), error_result (a result with "subtype":"error"),
// lines (the lines printed instead of the default turn).
function readAllStdin() {
  const dir = process.env.FAKE_AGENT_LOG;
  const log = dir ? path.join(dir, `stdin.${name}.${process.pid}`) : null;
  if (log) fs.writeFileSync(log, '');
  return new Promise((resolve) => {
    process.stdin.on('data', (chunk) => {
      if (log) fs.appendFileSync(log, chunk);
    });
    process.stdin.on('end', resolve);
  });
}

async function traeMode(trae) {
  process.on('SIGTERM', () => process.exit(trae.exit_code ?? 0));
  const stdinEnded = readAllStdin();
  if (!trae.eager) await stdinEnded;
  const resumeAt = args.indexOf('--resume');
  const session = resumeAt >= 0 ? args[resumeAt + 1] : 'T1';
  const lines = trae.lines ?? [
    { type: 'system', subtype: 'init', session_id: session },
    { type: 'assistant', uuid: 'a1', message: { content: [{ type: 'text', text: 'OK' }] } },
    { type: 'result', subtype: trae.error_result ? 'error' : 'success', result: 'OK' },
  ];
  for (const [index, line] of lines.entries()) {
    send(line);
    if (trae.crash && index === 1) process.exit(3);
  }
  if (trae.eager) await stdinEnded;
  process.exit(trae.exit_code ?? 0);
}

// ---- opencode serve ------------------------------------------------------------------------
// A local server on 127.0.0.1 with the password of OPENCODE_SERVER_PASSWORD
// (401 without it), speaking the server's HTTP interface and its event
// stream. Every request is logged as a JSON line {method, path, headers,
// body, at (ms)} to $FAKE_AGENT_LOG/opencode.requests.<pid>. Switches (`serve`):
//   log_lines      lines printed before the readiness line
//   ready          the readiness line's address: "localhost", "https",
//                  "slash" (a trailing "/"), "none" (nothing printed; the
//                  server waits), "exit" (exit 4 before it)
//   hold_ready     the readiness line waits until that file exists (at
//                  most 60 s), once it made "<that file>.reached"
//   session_id     the created session's id (default "ses_abc123")
//   status         {"<METHOD> <path>": status} answers that status with
//                  `bodies[key]` (default {"error":"no"}); "hang" never
//                  answers
//   events         the events sent after the prompt (default: the happy
//                  list); an entry {"delay_ms": n} waits; an entry
//                  {"raw": text} is written as it stands
//   active_until   the session counts as active until the event with this
//                  index was sent
//   receipt        {"<member>": value}: members of the prompt receipt
//                  changed
//   steer          "ok" (default), or a status for steering prompts
//   form_reply     events sent once a form is answered (default: the
//                  "form.replied" event)
//   big_line       bytes of one line written on standard output after
//                  readiness
//   ignore_sigterm / grandchild: SIGTERM ignored, a `sleep 300` in the group
//   no_interrupt   the interrupt is never answered
//   stderr_text    text written on standard error at the start
//   flood          that many "session.text.ended" events after the prompt,
//                  as fast as the stream takes them, then the end
function requestLog(entry) {
  const dir = process.env.FAKE_AGENT_LOG;
  if (dir) fs.appendFileSync(path.join(dir, `opencode.requests.${process.pid}`), JSON.stringify(entry) + '\n');
}

function happyEvents(session, messageId) {
  return [
    { id: 'e1', type: 'session.execution.started', data: { sessionID: session } },
    { id: 'e2', type: 'session.inbox.delivered', data: { sessionID: session, inboxID: messageId } },
    { id: 'e3', type: 'session.step.started', data: { sessionID: session, assistantMessageID: 'm1' } },
    { id: 'e4', type: 'session.text.ended', data: { sessionID: session, assistantMessageID: 'm1', ordinal: 0, text: 'OK', created: 5 } },
    { id: 'e5', type: 'session.step.ended', data: { sessionID: session, assistantMessageID: 'm1', finish: 'stop', tokens: { input: 3, output: 2, reasoning: 0, cache: { read: 1 } } } },
    { id: 'e6', type: 'session.execution.succeeded', data: { sessionID: session, created: 10 } },
  ];
}

async function opencodeServe(serve) {
  const http = await import('node:http');
  const password = process.env.OPENCODE_SERVER_PASSWORD ?? '';
  const expected = 'Basic ' + Buffer.from(`opencode:${password}`).toString('base64');
  const session = serve.session_id ?? 'ses_abc123';
  if (serve.ignore_sigterm) process.on('SIGTERM', () => {});
  if (serve.grandchild) {
    const child = spawn('/bin/sh', ['-c', 'sleep 300', String(serve.grandchild)], { stdio: 'ignore' });
    child.unref();
  }
  let active = false;
  let idle = 10;
  const inbox = [];
  const streams = new Set();
  let promptId = null;

  const emit = (event) => {
    const frame = typeof event.raw === 'string' ? event.raw : `data: ${JSON.stringify(event)}\n\n`;
    for (const stream of streams) stream.write(frame);
  };
  // `flood`: that many text events (about 300 bytes each, distinct ids and
  // ordinals) written as fast as the stream takes them, then the end.
  const flood = async (count) => {
    const padding = 'x'.repeat(150);
    const write = (frame) => {
      let full = false;
      for (const stream of streams) full = !stream.write(frame) || full;
      return full ? Promise.all([...streams].map((stream) => new Promise((resolve) => stream.once('drain', resolve)))) : null;
    };
    await write(`data: ${JSON.stringify({ id: 'f-start', type: 'session.step.started', data: { sessionID: session, assistantMessageID: 'm1' } })}\n\n`);
    for (let i = 0; i < count; ++i) {
      const event = { id: `f${i}`, type: 'session.text.ended', data: { sessionID: session, assistantMessageID: 'm1', ordinal: i, text: `t${i} ${padding}`, created: 5 } };
      const waiting = write(`data: ${JSON.stringify(event)}\n\n`);
      if (waiting) await waiting;
    }
    await write(`data: ${JSON.stringify({ id: 'f-end', type: 'session.execution.succeeded', data: { sessionID: session, created: 10 } })}\n\n`);
    active = false;
  };
  const play = async (events) => {
    for (const [index, event] of events.entries()) {
      if (event.delay_ms !== undefined) {
        await sleep(event.delay_ms);
        continue;
      }
      emit(event);
      if (serve.active_until !== undefined && index >= serve.active_until) active = false;
    }
    if (serve.active_until === undefined) active = false;
  };

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      const url = req.url;
      requestLog({ method: req.method, path: url, headers: req.headers, body, at: Date.now() });
      const answer = (status, value) => {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(typeof value === 'string' ? value : JSON.stringify(value));
      };
      if (req.headers.authorization !== expected) return answer(401, { error: 'unauthorized' });
      const key = `${req.method} ${url}`;
      const forced = (serve.status ?? {})[key];
      if (forced === 'hang') return;
      if (forced !== undefined) return answer(forced, (serve.bodies ?? {})[key] ?? { error: 'no' });
      const base = `/api/session/${session}`;
      if (req.method === 'GET' && url === '/api/event') {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        res.write(': hello\n\n');
        streams.add(res);
        res.on('close', () => streams.delete(res));
        return;
      }
      if (req.method === 'GET' && url === '/api/session/active') return answer(200, { data: active ? { [session]: {} } : {} });
      if (req.method === 'POST' && url === '/api/session') return answer(200, { data: { id: session } });
      if (req.method === 'GET' && url.startsWith('/api/session/') && url.endsWith('/inbox')) return answer(200, { data: inbox });
      if (req.method === 'GET' && url.startsWith('/api/session/') && url.split('/').length === 4) {
        return answer(200, { data: { id: decodeURIComponent(url.split('/')[3]), time: { idle } } });
      }
      if (req.method === 'POST' && url === `${base}/model`) return answer(200, { data: {} });
      if (req.method === 'POST' && url === `${base}/prompt`) {
        const message = JSON.parse(body || '{}');
        if (promptId !== null) {
          const steer = serve.steer ?? 'ok';
          if (steer !== 'ok') return answer(steer, { error: 'steer refused' });
        }
        const receipt = { id: message.id, sessionID: session, type: 'user', delivery: 'steer', payload: { text: message.text }, ...(serve.receipt ?? {}) };
        answer(200, { data: receipt });
        if (promptId === null) {
          promptId = message.id;
          active = true;
          if (serve.flood) setTimeout(() => flood(serve.flood), 20);
          else setTimeout(() => play(serve.events ?? happyEvents(session, promptId)), 20);
        }
        return;
      }
      if (req.method === 'POST' && url === `${base}/interrupt`) {
        if (serve.no_interrupt) return;
        return answer(200, { data: true });
      }
      if (req.method === 'POST' && url.startsWith(`${base}/permission/`)) return answer(200, { data: true });
      if (req.method === 'POST' && url.startsWith(`${base}/form/`) && url.endsWith('/reply')) {
        answer(200, { data: true });
        const form = decodeURIComponent(url.split('/')[5]);
        setTimeout(() => play(serve.form_reply ?? [{ id: `r-${form}`, type: 'form.replied', data: { sessionID: session, id: form } }]), 10);
        return;
      }
      if (req.method === 'DELETE') return answer(200, { data: true });
      return answer(404, { error: 'not found' });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  if (serve.stderr_text) writeAll(2, serve.stderr_text);
  for (const line of serve.log_lines ?? []) writeAll(1, line + '\n');
  const ready = serve.ready;
  if (ready === 'exit') process.exit(4);
  if (serve.hold_ready) await holdUntil(serve.hold_ready, { tell: true });
  if (ready !== 'none') {
    const host = ready === 'localhost' ? 'localhost' : '127.0.0.1';
    const scheme = ready === 'https' ? 'https' : 'http';
    writeAll(1, `server listening on ${scheme}://${host}:${port}${ready === 'slash' ? '/' : ''}\n`);
  }
  if (serve.big_line) writeAll(1, Buffer.alloc(serve.big_line, 'y'));
  if (serve.big_line) writeAll(1, '\n');
  await forever();
}

async function main() {
  const scenario = loadScenario();
  logRun();
  if (scenario.ignore_sigterm) process.on('SIGTERM', () => {});
  if (scenario.grandchild) {
    const child = spawn('/bin/sh', ['-c', 'sleep 300', String(scenario.grandchild)], { stdio: 'ignore' });
    child.unref();
  }
  if (scenario.delay_ms) await sleep(scenario.delay_ms);
  if (scenario.wait_for) await holdUntil(scenario.wait_for);

  if (name === 'agy' && args[0] === 'acp' && args.includes('--stdio') && !args.includes('--help')) {
    if (scenario.stderr_bytes) writeAll(2, Buffer.alloc(scenario.stderr_bytes, scenario.stderr_fill ?? 'e'));
    if (scenario.stderr_text) writeAll(2, scenario.stderr_text);
    await acpMode(scenario.acp ?? {}, Boolean(scenario.ignore_sigterm));
    return;
  }

  if (name === 'trae-cli' && args.includes('--print') && !args.includes('--help')) {
    await traeMode(scenario.trae ?? {});
    return;
  }

  if (name === 'opencode' && args[0] === 'serve' && !args.includes('--help')) {
    await opencodeServe(scenario.serve ?? {});
    return;
  }

  if (scenario.turn && args.includes('--input-format') && !args.includes('--help')) {
    await turnMode(scenario);
    return;
  }

  const exchange =
    !args.includes('--help') &&
    ((name === 'codex' && codexCommand(args) === 'app-server') ||
      ((name === 'claude' || name === 'codebuddy') && args.includes('--input-format')));
  if (exchange) {
    if (scenario.stderr_bytes) writeAll(2, Buffer.alloc(scenario.stderr_bytes, scenario.stderr_fill ?? 'e'));
    if (scenario.stderr_text) writeAll(2, scenario.stderr_text);
    if (scenario.fail_at_start !== undefined) process.exit(scenario.fail_at_start);
    if (name === 'codex') await appServer(scenario);
    else await streamMode(scenario);
    process.exit(scenario.exit ?? 0);
  }

  let answer = '';
  const modelsRun = args[0] === 'models' && !args.includes('--help');
  if (modelsRun) {
    answer = modelsOutput(scenario);
  } else if (args.includes('--version')) {
    if (scenario.version_hex !== undefined) {
      answer = Buffer.from(scenario.version_hex, 'hex');
    } else {
      const text = scenario.version ?? DEFAULT_VERSIONS[name] ?? '0.0.0';
      answer = text === '' ? '' : text + '\n';
    }
  } else if (args.includes('--help')) {
    const sub = args[0] === '--help' ? '' : args[0];
    const help = { ...(DEFAULT_HELP[name] ?? {}), ...(scenario.help ?? {}) };
    answer = help[sub] ?? '';
  }
  if (scenario.stdout_bytes !== undefined) answer = Buffer.alloc(scenario.stdout_bytes, 'x');
  if (scenario.stderr_bytes) writeAll(2, Buffer.alloc(scenario.stderr_bytes, scenario.stderr_fill ?? 'e'));
  if (scenario.stderr_text) writeAll(2, scenario.stderr_text);
  writeAll(1, answer);
  if (modelsRun) {
    if (scenario.models_signal) process.kill(process.pid, scenario.models_signal);
    process.exit(scenario.models_exit ?? 0);
  }
  if (scenario.linger_ms) await sleep(scenario.linger_ms);
  if (scenario.signal) process.kill(process.pid, scenario.signal);
  process.exit(scenario.exit ?? 0);
}

main();
