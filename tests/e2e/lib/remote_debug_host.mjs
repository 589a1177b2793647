// The remote-debug test host's own routes and a polling wait, shared by the
// remote-debug suites.
import assert from 'node:assert/strict';
import http from 'node:http';
import { setTimeout as delay } from 'node:timers/promises';

//! `post` sends a JSON body to a route of the daemon with Main's token;
//! `call` sends it to a test route of the host and takes its 200 answer.
export function testRoutes(token) {
  function post(daemon, route, body) {
    return new Promise((resolve, reject) => {
      const text = JSON.stringify(body);
      const headers = {
        authorization: `Bearer ${token}`, host: daemon.host, 'content-type': 'application/json',
        'content-length': Buffer.byteLength(text),
      };
      const req = http.request({ host: '127.0.0.1', port: daemon.port, method: 'POST', path: route, headers }, (res) => {
        let data = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => { data += chunk; });
        res.on('end', () => resolve({ status: res.statusCode, text: data }));
      });
      req.on('error', reject);
      req.end(text);
    });
  }

  async function call(daemon, route, body) {
    const answer = await post(daemon, `/test/remote-debug/${route}`, body);
    assert.equal(answer.status, 200, answer.text);
    return JSON.parse(answer.text);
  }

  return { post, call };
}

//! The first truthy value of `check` (which may be async), polled every
//! 20 ms; a failure naming `what` after `timeoutMs`.
export async function until(check, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await delay(20);
  }
}
