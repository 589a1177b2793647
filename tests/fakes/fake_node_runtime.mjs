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
//                                  GET /api/v1/node/ready over it; also open
//                                  the control connection
//                                  ("/api/v1/node/transport/control")
//   FAKE_NODE_CONTROL_OFF=1        no control connection
//   FAKE_NODE_READY_DELAY_MS=<ms>  wait <ms> before GET /api/v1/node/ready
//   FAKE_NODE_SCRIPT=<file>        a JSON scenario per project id (below)
//   FAKE_NODE_BRIDGE_SIDES=1       attach the runtime side of bridge channels
//                                  (below)
//
// Connected, it serves what the daemon asks on either connection:
//   GET  /internal/workspaces/{p}/events   text/event-stream, kept open
//   POST /internal/workspaces/{p}/modules/{m}/executions/{e}/commands
// and writes every such request into the record's "requests" (connection
// "http" or "control", method, path, headers, body, arrival time in ms). A
// loopback control port (the record's "controlPort") lets a test time
// events itself: POST /emit {"projectId", "frame"} writes the frame (a text
// as it stands, an object as one "data:" line of its JSON) on the project's
// open event streams; POST /close-events {"projectId"} ends them; POST /exit
// {"code"} ends the process with that code once it has answered. POST /emit
// {"projectId", "module", "identity", "requestId", "type", "payload"} sends
// that one event on the execution of the module and identity (the identity
// and request id of a recorded command), "count": n of them at once.
//
// The scenario: { "<projectId>": { "events": E, "commands": { "<kind>": C } } }
//   E: { "status": 200, "contentType": "text/event-stream", "noHead": false,
//        "closeAfterMs": <ms> }
//   C: { "status": 200, "body": {"result":{}} (an object as JSON, a text as
//        it stands), "bodyBytes": <n> (a body of n bytes instead),
//        "delayMs": 0, "noAnswer": false,
//        "emit": [ { "type": "started"|"ready"|..., "payload": {...},
//                    "delayMs": 0 }            an event of the command's run
//                  { "end": true }             the run's end envelope
//                  { "end": true, "module": m } the end envelope of module m's
//                                               execution of the same identity
//                  { "envelope": {...} }       an envelope as given
//                  { "raw": "data: ...\n\n" }  frame text as it stands
//                  { "type": "message", "count": n }  n events at once ] }
// A "runtime.invoke" rule may also be keyed "runtime.invoke:<method>",
// which wins over the kind's rule for that method. A rule may hold
// "answers": [C, ...] instead: the commands it matches take them in turn,
// the last one repeating. A rule (or one of its answers) may say
// "writeFiles": [{"path": <absolute>, "text": <text>}]: the files are
// written (folders made) once the rule's "delayMs" has passed, before the
// command is answered.
// The control port's POST /script {"projectId", "commands"} replaces the
// project's command rules (and restarts every answer list). Unscripted, a command
// ("channel.open", "channel.message", "channel.close" and "runtime.invoke"
// included) is answered 200 {"result":{}}, and a "compile.stop" is followed
// by the run's end envelope. The plugin kinds answer
// "plugin.start" {"result":{"leaseId":"L1"}}, "plugin.call"
// {"result":{"echo":<payload.params>}} and "plugin.stop" {"result":{}}
// followed by the run's end envelope; a "plugin.stop" payload may be either
// {"leaseId","plugin"} (stop plans) or {"leaseId","method","params","plugin"}.
//
// DevTools channels: a "channel.open" whose payload's kind is "devtools" is
// answered as scripted (default {"result":{}}); unless that answer carries
// "error" (or none is sent), the child then attaches the channel's runtime
// side, GET /api/v1/node/channels/<channelId>/stream with its own token,
// and serves the fake DevTools target's handler (fake_devtools_target.mjs)
// on it. A "channel.close" of such a channel is answered {"result":null}
// and closes that side. The record's "devtoolsSides" holds, per channel
// id, whether the side attached ("attached") and was closed by the daemon
// ("closedByDaemon") or by the child ("closedByChild").
//
// Bridge channels (with FAKE_NODE_BRIDGE_SIDES=1): a "channel.open" whose
// payload's kind is "bridge" is answered as scripted (default
// {"result":{}}; a rule keyed "channel.open:<route>" wins for that route);
// unless that answer carries "error" or the rule says "noAttach": true, the
// child then attaches the runtime side the same way and keeps what arrives
// on it. The record's "bridgeSides" holds, per channel id, "attached",
// "received" (the texts, in order) and "closed" (true once the socket
// ended, from either end). The control port's POST /channel
// {"channelId", "send": text} sends a text on that side, {"channelId",
// "close": true} closes it.
//
// Only the wire is shared with the daemon: the line's JSON, the environment,
// the exit status and the transport routes.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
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
  controlConnected: null,
  ready: null,
  eof: false,
  controlPort: null,
  requests: [],
};
const script = env.FAKE_NODE_SCRIPT ? JSON.parse(fs.readFileSync(env.FAKE_NODE_SCRIPT, 'utf8')) : {};
record.devtoolsSides = {};
record.bridgeSides = {};
//! Where the daemon listens and the child's token, once bootstrapped.
let daemon = null;
//! Runtime sides of DevTools channels by channel id.
const devtoolsSockets = new Map();
//! Runtime sides of bridge channels by channel id.
const bridgeSockets = new Map();
//! Open event streams by project id.
const eventStreams = new Map();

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

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function headerOf(headers, name) {
  const found = headers.find(([n]) => n.toLowerCase() === name);
  return found ? found[1] : undefined;
}

function envelopeFrame(envelope) {
  return `data: ${JSON.stringify(envelope)}\n\n`;
}

function writeEvents(projectId, frame) {
  const text = typeof frame === 'string' ? frame : envelopeFrame(frame);
  for (const writer of eventStreams.get(projectId) ?? []) writer.write(text);
}

function closeEvents(projectId) {
  const writers = eventStreams.get(projectId) ?? [];
  eventStreams.delete(projectId);
  for (const writer of writers) writer.end();
}

function serveEvents(projectId) {
  const rule = script[projectId]?.events ?? {};
  if (rule.noHead) return null;
  if ((rule.status ?? 200) !== 200 || (rule.contentType ?? 'text/event-stream') !== 'text/event-stream') {
    return { status: rule.status ?? 200, headers: [['content-type', rule.contentType ?? 'text/event-stream']], body: '' };
  }
  return {
    status: 200,
    headers: [['content-type', 'text/event-stream']],
    stream: (writer) => {
      if (!eventStreams.has(projectId)) eventStreams.set(projectId, []);
      eventStreams.get(projectId).push(writer);
      if (rule.closeAfterMs !== undefined) setTimeout(() => closeEvents(projectId), rule.closeAfterMs);
    },
  };
}

//! The frames of one scripted emission for a command's run.
function emissionFrames(item, run) {
  if (item.raw !== undefined) return [item.raw];
  if (item.envelope !== undefined) return [envelopeFrame(item.envelope)];
  if (item.end) {
    return [envelopeFrame({ identity: run.identity, module: item.module ?? run.module, event: null, end: true })];
  }
  const event = (type, payload) => ({
    identity: run.identity,
    module: run.module,
    event: { requestId: item.requestId ?? run.requestId, identity: run.identity, type, payload },
    end: false,
  });
  const count = item.count ?? 1;
  const frames = [];
  for (let i = 0; i < count; i++) frames.push(envelopeFrame(event(item.type, item.payload ?? {})));
  return [frames.join('')];
}

async function emitAfter(run, items) {
  for (const item of items) {
    if (item.delayMs) await delay(item.delayMs);
    for (const frame of emissionFrames(item, run)) writeEvents(run.identity.projectId, frame);
  }
}

async function serveCommand(projectId, module, body) {
  let command;
  try {
    command = JSON.parse(body.toString());
  } catch {
    return { status: 400, body: { error: 'invalid_request' } };
  }
  const commands = script[projectId]?.commands;
  // A "runtime.invoke" may be scripted per method ("runtime.invoke:<method>").
  // A "channel.open" may be scripted per route ("channel.open:<route>").
  let byMethod;
  if (command.kind === 'runtime.invoke') byMethod = commands?.[`runtime.invoke:${command.payload?.method}`];
  if (command.kind === 'channel.open') byMethod = commands?.[`channel.open:${command.payload?.route}`];
  const ruleKey = byMethod ? `${command.kind}:${command.payload?.method ?? command.payload?.route}` : command.kind;
  const rule = pickAnswer(ruleKey, byMethod ?? commands?.[command.kind]);
  const run = { identity: command.identity, module, requestId: command.requestId };
  if (rule?.delayMs) await delay(rule.delayMs);
  writeRuleFiles(rule);
  if (rule?.noAnswer) return null;
  const devtoolsAnswer = await devtoolsChannelCommand(command, rule);
  if (devtoolsAnswer) return devtoolsAnswer;
  const stops = command.kind === 'compile.stop' || command.kind === 'plugin.stop';
  const emit = rule?.emit ?? (stops ? [{ end: true }] : []);
  // The events follow the answer.
  setImmediate(() => emitAfter(run, emit).catch(() => {}));
  if (rule?.bodyBytes !== undefined) return { status: rule.status ?? 200, body: Buffer.alloc(rule.bodyBytes, 0x20) };
  return { status: rule?.status ?? 200, body: rule?.body ?? defaultAnswer(command) };
}

//! How many commands each rule with "answers" has answered.
const answersTaken = new Map();

//! The rule's next answer when it holds a list, else the rule itself.
function pickAnswer(key, rule) {
  if (!Array.isArray(rule?.answers) || rule.answers.length === 0) return rule;
  const taken = answersTaken.get(key) ?? 0;
  answersTaken.set(key, taken + 1);
  const answer = rule.answers[Math.min(taken, rule.answers.length - 1)];
  return { ...answer, writeFiles: [...(rule.writeFiles ?? []), ...(answer.writeFiles ?? [])] };
}

function writeRuleFiles(rule) {
  for (const file of rule?.writeFiles ?? []) {
    fs.mkdirSync(path.dirname(file.path), { recursive: true });
    fs.writeFileSync(file.path, file.text ?? '');
  }
}

//! "channel.open" of kind "devtools" and "channel.close" of such a channel:
//! the answer, with the runtime side attached or closed after it; null for
//! every other command.
async function devtoolsChannelCommand(command, rule) {
  const channelId = command.payload?.channelId;
  if (command.kind === 'channel.open' && command.payload?.kind === 'devtools') {
    const body = rule?.body ?? { result: {} };
    const failed = typeof body === 'object' && body !== null && 'error' in body;
    if (!failed && typeof channelId === 'string') setImmediate(() => attachDevtoolsSide(channelId));
    return { status: rule?.status ?? 200, body };
  }
  if (command.kind === 'channel.open' && command.payload?.kind === 'bridge' && env.FAKE_NODE_BRIDGE_SIDES === '1') {
    const body = rule?.body ?? { result: {} };
    const failed = typeof body === 'object' && body !== null && 'error' in body;
    if (!failed && !rule?.noAttach && typeof channelId === 'string') setImmediate(() => attachBridgeSide(channelId));
    return { status: rule?.status ?? 200, body };
  }
  if (command.kind === 'channel.close' && record.devtoolsSides[channelId]) {
    const ws = devtoolsSockets.get(channelId);
    devtoolsSockets.delete(channelId);
    if (ws) {
      record.devtoolsSides[channelId].closedByChild = true;
      save();
      setImmediate(() => ws.close());
    }
    return { status: 200, body: rule?.body ?? { result: null } };
  }
  return null;
}

//! The WebSocket library, loaded only by a child that attaches a channel.
async function webSocketClass() {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const { createRequire } = await import('node:module');
  return createRequire(path.join(here, '..', 'e2e', 'package.json'))('ws');
}

//! Connects the runtime side of a channel to the daemon with the child's token.
function connectRuntimeSide(WebSocket, channelId) {
  return new WebSocket(`ws://${daemon.host}/api/v1/node/channels/${encodeURIComponent(channelId)}/stream`, {
    headers: { host: daemon.host, authorization: `Bearer ${daemon.token}` },
    maxPayload: 64 * 1024 * 1024,
  });
}

async function attachDevtoolsSide(channelId) {
  if (!daemon) return;
  const here = path.dirname(fileURLToPath(import.meta.url));
  const { serveDevtools } = await import(path.join(here, 'fake_devtools_target.mjs'));
  const WebSocket = await webSocketClass();
  const side = { attached: false, closedByDaemon: false, closedByChild: false };
  record.devtoolsSides[channelId] = side;
  save();
  const ws = connectRuntimeSide(WebSocket, channelId);
  devtoolsSockets.set(channelId, ws);
  ws.on('open', () => {
    side.attached = true;
    save();
    serveDevtools(ws);
  });
  ws.on('close', () => {
    if (!side.closedByChild) side.closedByDaemon = true;
    devtoolsSockets.delete(channelId);
    save();
  });
  ws.on('error', () => {});
}

//! The runtime side of a bridge channel: keeps what arrives.
async function attachBridgeSide(channelId) {
  if (!daemon) return;
  const WebSocket = await webSocketClass();
  const side = { attached: false, received: [], closed: false };
  record.bridgeSides[channelId] = side;
  save();
  const ws = connectRuntimeSide(WebSocket, channelId);
  bridgeSockets.set(channelId, ws);
  ws.on('open', () => {
    side.attached = true;
    save();
  });
  ws.on('message', (data, isBinary) => {
    side.received.push(isBinary ? { binary: data.length } : data.toString('utf8'));
    save();
  });
  ws.on('close', () => {
    side.closed = true;
    bridgeSockets.delete(channelId);
    save();
  });
  ws.on('error', () => {});
}

//! POST /channel: sends on or closes a bridge channel's runtime side.
function bridgeControl(body) {
  const ws = bridgeSockets.get(body.channelId);
  if (!ws || ws.readyState !== 1) return false;
  if (typeof body.send === 'string') ws.send(body.send);
  if (body.close) ws.close(1000);
  return true;
}

//! The answer of an unscripted command.
function defaultAnswer(command) {
  if (command.kind === 'plugin.start') return { result: { leaseId: 'L1' } };
  if (command.kind === 'plugin.call') return { result: { echo: command.payload?.params ?? null } };
  return { result: {} };
}

//! The frames of POST /emit: a frame as given, or events built from the
//! module, identity, request id, type and payload.
function emitFrames(body) {
  if (body.frame !== undefined) return [body.frame];
  const run = { identity: body.identity, module: body.module, requestId: body.requestId };
  return emissionFrames({ type: body.type, payload: body.payload, count: body.count }, run);
}

const EVENTS = /^\/internal\/workspaces\/([^/]+)\/events$/;
const COMMANDS = /^\/internal\/workspaces\/([^/]+)\/modules\/([^/]+)\/executions\/([0-9]+)\/commands$/;

function responder(connection) {
  return async (request) => {
    record.requests.push({
      connection,
      method: request.method,
      path: request.target,
      headers: request.headers,
      body: request.body.toString(),
      at: Date.now(),
    });
    save();
    const events = EVENTS.exec(request.target);
    if (events && request.method === 'GET') return serveEvents(decodeURIComponent(events[1]));
    const commands = COMMANDS.exec(request.target);
    if (commands && request.method === 'POST') {
      return serveCommand(decodeURIComponent(commands[1]), decodeURIComponent(commands[2]), request.body);
    }
    return { status: 404, body: { error: 'not_found' } };
  };
}

function startControlPort() {
  const server = http.createServer((req, res) => {
    let raw = '';
    req.on('data', (chunk) => (raw += chunk));
    req.on('end', () => {
      let body = {};
      try {
        body = JSON.parse(raw || '{}');
      } catch {
        res.writeHead(400).end();
        return;
      }
      if (req.method === 'POST' && req.url === '/emit') {
        for (const frame of emitFrames(body)) writeEvents(body.projectId, frame);
      } else if (req.method === 'POST' && req.url === '/channel') {
        if (!bridgeControl(body)) {
          res.writeHead(409).end();
          return;
        }
      } else if (req.method === 'POST' && req.url === '/script') {
        script[body.projectId] = { ...(script[body.projectId] ?? {}), commands: body.commands ?? {} };
        answersTaken.clear();
      } else if (req.method === 'POST' && req.url === '/close-events') {
        closeEvents(body.projectId);
      } else if (req.method === 'POST' && req.url === '/exit') {
        // After the answer, so that the test knows the request arrived.
        res.writeHead(200, { 'content-type': 'application/json' }).end('{}', () => process.exit(Number(body.code ?? 0)));
        return;
      } else {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'content-type': 'application/json' }).end('{}');
    });
  });
  server.listen(0, '127.0.0.1', () => {
    record.controlPort = server.address().port;
    save();
  });
  server.unref();
}

async function onBootstrap(bootstrap) {
  if (env.FAKE_NODE_CONNECT !== '1') return;
  const here = path.dirname(fileURLToPath(import.meta.url));
  const { FakeMain } = await import(path.join(here, 'fake_main.mjs'));
  const url = new URL(bootstrap.endpoint);
  const host = url.host;
  daemon = { host, token: bootstrap.token };
  const headers = { host, authorization: `Bearer ${bootstrap.token}` };
  startControlPort();
  const main = await FakeMain.connect(`ws://${host}/api/v1/node/transport/http`, {
    headers,
    respond: responder('http'),
  });
  record.connected = true;
  save();
  if (env.FAKE_NODE_CONTROL_OFF !== '1') {
    await FakeMain.connect(`ws://${host}/api/v1/node/transport/control`, { headers, respond: responder('control') });
    record.controlConnected = true;
    save();
  }
  if (env.FAKE_NODE_READY_DELAY_MS) await delay(Number(env.FAKE_NODE_READY_DELAY_MS));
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
