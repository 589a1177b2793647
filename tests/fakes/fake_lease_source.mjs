// A stand-in for the lease source that the workspace daemon asks for workspace
// gates: plain HTTP on 127.0.0.1. Every request is recorded whole (method,
// path, headers with lower-case names, body text, arrival time in ms) in
// `requests`, whatever its path; the answer comes from a per-action script.
//
// `script[action]` (action "acquire" or "release", read from the JSON body;
// "other" for a body that is not a gate request) is a list of answers taken
// one per request, the last one repeating: each answer is
// { status, body } with `body` an object (sent as JSON) or a string (sent as
// it stands). Unscripted actions answer 200 {"acquired":true} or
// {"released":true}. `waitFor(n)` resolves once n requests have arrived.
import http from 'node:http';

const DEFAULTS = {
  acquire: { status: 200, body: { acquired: true } },
  release: { status: 200, body: { released: true } },
  other: { status: 400, body: { error: 'invalid_gate' } },
};

export async function startFakeLeaseSource(script = {}) {
  const lease = { requests: [], script, waiters: [] };
  const taken = { acquire: 0, release: 0, other: 0 };
  const answerFor = (action) => {
    const list = lease.script[action];
    if (!list || list.length === 0) return DEFAULTS[action];
    const answer = list[Math.min(taken[action], list.length - 1)];
    taken[action] += 1;
    return answer;
  };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      let action = 'other';
      try {
        const parsed = JSON.parse(body);
        if (parsed?.action === 'acquire' || parsed?.action === 'release') action = parsed.action;
      } catch {
        // Recorded as it came; answered as "other".
      }
      lease.requests.push({ method: req.method, path: req.url, headers: { ...req.headers }, body, action, at: Date.now() });
      const answer = answerFor(action);
      const text = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body);
      res.writeHead(answer.status, { 'content-type': 'application/json' }).end(text);
      lease.waiters = lease.waiters.filter(({ count, resolve }) => {
        if (lease.requests.length < count) return true;
        resolve();
        return false;
      });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  lease.port = server.address().port;
  lease.url = (path = '/gates') => `http://127.0.0.1:${lease.port}${path}`;
  lease.source = (path = '/gates', token = 'lease_tok') => ({ kind: 'http', url: lease.url(path), token });
  lease.waitFor = (count) => (lease.requests.length >= count
    ? Promise.resolve()
    : new Promise((resolve) => lease.waiters.push({ count, resolve })));
  lease.close = () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(resolve);
  });
  return lease;
}
