// Connections a suite floods a daemon with, and the request it checks the
// daemon with meanwhile: raw connections that send a request (whole, or a
// byte at a time) and collect what comes back until the daemon closes them,
// opened in batches, and a GET with the daemon's token on a connection of
// its own.
import http from 'node:http';
import net from 'node:net';

//! A raw connection to 127.0.0.1:`port` that sends `text`: at once, or with
//! `byteEveryMs` its first byte at once and one more each period. Resolves,
//! once the first write is out, with { socket, seen, ended }: `seen.text`
//! collects what comes back, `seen.closed` and `seen.error` say how it
//! ended, and `ended` resolves with `seen` once the daemon closed the
//! connection, `seen.after` then the time in ms from the first write.
export function hold(port, text, { byteEveryMs } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    const seen = { text: '', closed: false };
    let sentAt = 0;
    let ticking;
    const ended = new Promise((done) => {
      socket.on('data', (c) => (seen.text += c));
      socket.on('error', (e) => (seen.error = e.code));
      socket.on('close', () => {
        clearInterval(ticking);
        seen.closed = true;
        seen.after = Date.now() - sentAt;
        done(seen);
      });
    });
    socket.once('connect', () => {
      sentAt = Date.now();
      const first = byteEveryMs === undefined ? text : text.slice(0, 1);
      socket.write(first, () => resolve({ socket, seen, ended }));
      if (byteEveryMs === undefined) return;
      let sent = 1;
      ticking = setInterval(() => {
        if (sent < text.length && !socket.destroyed) socket.write(text[sent++]);
      }, byteEveryMs);
    });
    socket.once('error', reject);
  });
}

//! `count` results of `open()`, started `size` at a time, pushed into `into`
//! batch by batch (so that a caller's clean-up finds those of the batches
//! before a failed one); resolves with `into`.
export async function inBatches(count, size, open, into = []) {
  for (let i = 0; i < count; i += size) {
    into.push(...await Promise.all(Array.from({ length: Math.min(size, count - i) }, open)));
  }
  return into;
}

//! GET `route` with `daemon.token` as the bearer token, on a connection of
//! its own: { status, body } or, when the connection ends without an answer
//! (or none comes within `attemptMs`), { error }.
export function tokenGet(daemon, route, attemptMs = 5000) {
  return new Promise((resolve) => {
    const req = http.request({
      host: '127.0.0.1', port: daemon.port, path: route, agent: false, timeout: attemptMs,
      headers: { host: daemon.host, authorization: `Bearer ${daemon.token}` },
    }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (body += c));
      res.on('end', () => resolve({ status: res.statusCode, body }));
      res.on('error', (error) => resolve({ error: error.code ?? String(error) }));
    });
    req.on('timeout', () => req.destroy(new Error('no answer')));
    req.on('error', (error) => resolve({ error: error.code ?? error.message }));
    req.end();
  });
}

//! The raw answer a daemon gives a connection past its connection cap.
export const BUSY = /^HTTP\/1\.1 503 [^]*\{"error":"too_many_connections"\}$/;
