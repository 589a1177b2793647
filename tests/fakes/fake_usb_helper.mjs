// A fake USB helper for the tests of siteward's helper client: it speaks the
// helper's frame protocol on standard input and output ("USBH", version 1,
// header length, body length as big-endian 32-bit numbers, the JSON header,
// the body). The daemon starts its helper with no arguments and a reduced
// environment, so the switches come from a generated launcher script
// (`#!<node>` then `globalThis.fakeUsbHelperConfig = {...}` and an import of
// this file); see `writeFakeHelper` in the test. Switches:
//   silent: true          print nothing, read and ignore input
//   readyProtocol: N      the "protocol" of the ready frame (1)
//   closeAtStart: true    exit at once without any frame
//   log: path             one JSON line per received frame {header, bodyLength}
//   never: [op]           never answer these operations
//   errors: {op: text}    answer these operations with this "error"
//   results: {op: value}  the "result" (default: listings "[]", "location"
//                         "null", others null); the value {"omit": true}
//                         leaves "result" out
//   afterReady: [frame]   frames written right after ready
//   replace: {op: [frame]} frames written in place of the answer
//   ignoreShutdown: true  keep running after "shutdown" and the end of input
//   stopReading: true     never read input after ready
//   grandchild: path      start `sleep 300` in the group, write its pid here
//   dump: path            write {env, pid, pgid} here at start
// A frame is {header: object or text, body: base64, headerLength, bodyLength,
// version, repeat, answerId: true (header "id" set to the request's id)}.
import fs from 'node:fs';
import { spawn } from 'node:child_process';

const config = globalThis.fakeUsbHelperConfig ?? {};

function pgidOf(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
}

function encode(spec, id) {
  let header = spec.header;
  if (typeof header !== 'string') {
    header = { ...header };
    if (spec.answerId) header.id = id;
    header = JSON.stringify(header);
  }
  const json = Buffer.from(header);
  const body = spec.body ? Buffer.from(spec.body, 'base64') : Buffer.alloc(0);
  const prefix = Buffer.alloc(16);
  prefix.write('USBH', 0, 'latin1');
  prefix.writeUInt32BE(spec.version ?? 1, 4);
  prefix.writeUInt32BE(spec.headerLength ?? json.length, 8);
  prefix.writeUInt32BE(spec.bodyLength ?? body.length, 12);
  const one = Buffer.concat([prefix, json, body]);
  const repeat = spec.repeat ?? 1;
  return repeat === 1 ? one : Buffer.concat(Array(repeat).fill(one));
}

function write(buffers) {
  process.stdout.write(Buffer.concat(buffers));
}

if (config.dump) {
  fs.writeFileSync(config.dump, JSON.stringify({ env: process.env, pid: process.pid, pgid: pgidOf(process.pid) }));
}
if (config.grandchild) {
  const child = spawn('/bin/sleep', ['300'], { stdio: 'ignore' });
  fs.writeFileSync(config.grandchild, String(child.pid));
}
if (config.closeAtStart) process.exit(0);

const LISTINGS = new Set(['candidates', 'devices', 'mux', 'accessories']);

function answer(header) {
  const op = header.operation;
  if (op === 'credit' || op === 'shutdown') return [];
  if ((config.never ?? []).includes(op)) return [];
  if (config.replace?.[op]) return config.replace[op].map((spec) => encode(spec, header.id));
  const response = { type: 'response', id: header.id };
  if (header.handle !== null && header.handle !== undefined) response.handle = header.handle;
  if (config.errors && op in config.errors) {
    response.error = config.errors[op];
  } else {
    let result = LISTINGS.has(op) ? '[]' : op === 'location' ? 'null' : null;
    if (config.results && op in config.results) result = config.results[op];
    if (!(result && typeof result === 'object' && result.omit)) response.result = result;
  }
  return [encode({ header: response })];
}

if (!config.silent) {
  write([encode({ header: { type: 'ready', protocol: config.readyProtocol ?? 1 } }), ...(config.afterReady ?? []).map((s) => encode(s, 0))]);
}

let buffer = Buffer.alloc(0);
function onData(chunk) {
  buffer = Buffer.concat([buffer, chunk]);
  const out = [];
  while (buffer.length >= 16) {
    const headerLength = buffer.readUInt32BE(8);
    const bodyLength = buffer.readUInt32BE(12);
    if (buffer.length < 16 + headerLength + bodyLength) break;
    const headerText = buffer.toString('utf8', 16, 16 + headerLength);
    buffer = buffer.subarray(16 + headerLength + bodyLength);
    if (config.log) fs.appendFileSync(config.log, JSON.stringify({ header: headerText, bodyLength }) + '\n');
    if (config.silent) continue;
    const header = JSON.parse(headerText);
    if (header.operation === 'shutdown' && !config.ignoreShutdown) {
      write(out);
      process.exit(0);
    }
    out.push(...answer(header));
  }
  if (out.length) write(out);
}

if (config.stopReading) {
  // Input is never read again: the daemon's writes fill the pipe and stall.
  process.stdin.pause();
} else {
  process.stdin.on('data', onData);
  process.stdin.on('end', () => {
    if (!config.ignoreShutdown) process.exit(0);
  });
}
// Keep running while input is paused or ignored.
setInterval(() => {}, 1 << 30);
