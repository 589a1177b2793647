// A stand-in for the MCP daemon's agent-scope endpoint: POST
// /api/agent-scopes (create), /release, /renew and /revoke on 127.0.0.1.
// Every request is logged as {kind, path, authorization, body};
// `answer(kind, body)` decides the reply {status, body} (null: never
// answer), by default a granted scope URL under `mcpUrl` (the same origin's
// "/mcp", as the daemon's configuration requires) for the lease id asked
// for.
import http from 'node:http';
import crypto from 'node:crypto';

export async function startScopeServer() {
  const server = {
    log: [],
    answer: (kind, body) => {
      if (kind !== 'create') return { status: 200, body: '{}' };
      return { status: 200, body: JSON.stringify({ url: `${server.mcpUrl}?agent_scope=${crypto.randomUUID()}`, leaseId: body.leaseId }) };
    },
  };
  server.http = http.createServer((req, res) => {
    let text = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => {
      text += chunk;
    });
    req.on('end', () => {
      let body = null;
      try {
        body = JSON.parse(text);
      } catch {
        body = text;
      }
      const kind = ['release', 'renew', 'revoke'].find((k) => req.url.endsWith(`/${k}`)) ?? 'create';
      server.log.push({ kind, path: req.url, authorization: req.headers.authorization, body });
      const reply = server.answer(kind, body);
      if (reply === null) return;
      res.writeHead(reply.status, { 'content-type': 'application/json' });
      res.end(reply.body);
    });
  });
  await new Promise((resolve) => server.http.listen(0, '127.0.0.1', resolve));
  server.port = server.http.address().port;
  server.url = `http://127.0.0.1:${server.port}/api/agent-scopes`;
  server.mcpUrl = `http://127.0.0.1:${server.port}/mcp`;
  server.close = () => new Promise((resolve) => {
    server.http.close(resolve);
    server.http.closeAllConnections();
  });
  return server;
}
