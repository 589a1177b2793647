// One request to a daemon the suites started, the way Main sends it: to
// loopback, with the daemon's own host name and a bearer token.
import http from 'node:http';

//! One request to `proc` ({ host, port }) with the bearer `token` (none when
//! `token` is null; an `authorization` among `headers` wins over it).
//! `body` goes as JSON, `raw` as it stands, both as `contentType` unless
//! `headers` name one. Resolves with { status, text }. `declared` announces
//! a body length larger than `raw` and sends only `raw`: a refusal by the
//! announced length is then read without pushing the whole body at a daemon
//! that closes after answering (a client still writing can see its
//! connection reset before it reads the answer).
export function request(proc, token, method, route, { body, raw, declared, contentType = 'application/json', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const text = raw ?? (body === undefined ? undefined : JSON.stringify(body));
    const all = { host: proc.host, ...(token ? { authorization: `Bearer ${token}` } : {}), ...headers };
    if (text !== undefined) {
      all['content-type'] ??= contentType;
      all['content-length'] = declared ?? Buffer.byteLength(text);
    }
    let answered = false;
    const req = http.request({ host: '127.0.0.1', port: proc.port, method, path: route, headers: all, agent: false },
      (res) => {
        answered = true;
        const chunks = [];
        const done = () => {
          resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') });
          if (declared !== undefined) req.destroy();
        };
        res.on('data', (chunk) => chunks.push(chunk));
        res.on('end', done);
        res.on('close', done);
      });
    // A daemon may answer a refused body before all of it is written and then
    // close: the answer stands, and the write's EPIPE after it adds nothing.
    req.on('error', (error) => { if (!answered) reject(error); });
    if (text !== undefined) req.write(text);
    if (declared === undefined) req.end();
  });
}

//! A GET of a server-sent event stream of `proc`, read as it comes: resolves
//! at its head with { status, data (all text so far), close (drops it) }.
export function openStream(proc, token, route, headers = {}) {
  return new Promise((resolve, reject) => {
    const all = { host: proc.host, authorization: `Bearer ${token}`, ...headers };
    const req = http.request({ host: '127.0.0.1', port: proc.port, method: 'GET', path: route, headers: all, agent: false });
    req.on('response', (res) => {
      const stream = { status: res.statusCode, data: '', close: () => req.destroy() };
      res.setEncoding('utf8');
      res.on('data', (chunk) => { stream.data += chunk; });
      res.on('error', () => {});
      resolve(stream);
    });
    req.on('error', reject);
    req.end();
  });
}
