// A stand-in for the IDE's workspace catalog served over loopback HTTP: GET
// /workspaces with "authorization: Bearer <token>" answers the body the test
// set (JSON); any other path or token answers 404 / 401. `requests` counts the
// GETs that reached it, so a test can tell the catalog was never asked.
import http from 'node:http';

export async function startFakeCatalog(token, body) {
  const catalog = { body, requests: 0 };
  const server = http.createServer((req, res) => {
    if (req.url !== '/workspaces') {
      res.writeHead(404).end();
      return;
    }
    if (req.headers.authorization !== `Bearer ${token}`) {
      res.writeHead(401).end();
      return;
    }
    catalog.requests += 1;
    res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(catalog.body));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  catalog.port = server.address().port;
  catalog.source = { kind: 'http', url: `http://127.0.0.1:${catalog.port}/workspaces`, token };
  catalog.close = () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(resolve);
  });
  return catalog;
}
