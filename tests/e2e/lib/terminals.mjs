// What the terminal suites share: a SHELL that runs whichever small script a
// test wrote last, output pages, and the CPU time a process has used.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { delay, poll } from './wait.mjs';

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
      await poll(() => !fs.existsSync(nextPath), 5000, 10);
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

//! CPU time (user and system) that process `pid` has used, in seconds.
export function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  // utime and stime, the 14th and 15th fields, in the kernel's USER_HZ (100).
  return (Number(fields[11]) + Number(fields[12])) / 100;
}
