// What the terminal suites share: requests to siteward with its token, a
// SHELL that runs whichever small script a test wrote last, output pages, and
// a look at a process.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

export const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

//! One request to `proc` with the bearer `token`; resolves with { status, text }.
export function request(proc, token, method, route, { body, raw, contentType = 'application/json', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const text = raw ?? (body === undefined ? undefined : JSON.stringify(body));
    const all = { authorization: `Bearer ${token}`, host: proc.host, ...headers };
    if (text !== undefined) {
      all['content-type'] = contentType;
      all['content-length'] = Buffer.byteLength(text);
    }
    const req = http.request({ host: '127.0.0.1', port: proc.port, method, path: route, headers: all }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { data += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, text: data }));
    });
    req.on('error', reject);
    if (text !== undefined) req.write(text);
    req.end();
  });
}

//! `promise`, or a failure naming `what` once `ms` have passed.
export function within(ms, what, promise) {
  let timer;
  const late = new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

//! A SHELL for the daemon that claims the script last written with
//! `next(script)` (by renaming it) and runs it, so each terminal gets the
//! small shell its check needs; `claimed()` waits until a shell took it.
export function scriptedShell(dir) {
  const nextPath = path.join(dir, 'next.sh');
  const shell = path.join(dir, 'dispatch.sh');
  fs.writeFileSync(shell, `#!/bin/sh\nmv ${nextPath} ${path.join(dir, 'claimed.$$')} 2>/dev/null || exit 1\n` +
    `exec /bin/sh ${path.join(dir, 'claimed.$$')}\n`, { mode: 0o755 });
  return {
    shell,
    next: (script) => fs.writeFileSync(nextPath, script),
    async claimed() {
      const until = Date.now() + 5000;
      while (fs.existsSync(nextPath) && Date.now() < until) await delay(10);
      assert.ok(!fs.existsSync(nextPath), 'no shell claimed its script');
    },
  };
}

//! Output pages of a terminal through `call(method, route)`.
export function terminalPages(call) {
  async function page(id, cursor = 0) {
    const answer = await call('GET', `/api/v1/terminals/${id}/output?cursor=${cursor}`);
    assert.equal(answer.status, 200, answer.text);
    return JSON.parse(answer.text);
  }
  //! Pages from `cursor` until `done(text)` holds, the output has ended or
  //! `limit` ms have passed.
  async function output(id, done = () => false, { cursor = 0, limit = 10000 } = {}) {
    let text = Buffer.alloc(0);
    const until = Date.now() + limit;
    for (;;) {
      const p = await page(id, cursor);
      text = Buffer.concat([text, Buffer.from(p.data, 'base64')]);
      cursor = p.nextCursor;
      if (done(text.toString('latin1')) || (p.outputEnded && p.data === '') || Date.now() > until) return { text, cursor, last: p };
      if (p.data === '') await delay(20);
    }
  }
  return { page, output };
}

//! Running: present and not a zombie (an orphan's zombie may wait for its reaper).
export function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

//! CPU time (user and system) that process `pid` has used, in seconds.
export function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  // utime and stime, the 14th and 15th fields, in the kernel's USER_HZ (100).
  return (Number(fields[11]) + Number(fields[12])) / 100;
}
