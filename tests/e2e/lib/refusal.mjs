// The answer that refused a WebSocket upgrade (the client's
// 'unexpected-response'): its status and its body, parsed when it is JSON.
export function readRefusal(res) {
  return new Promise((resolve) => {
    const chunks = [];
    res.on('data', (chunk) => chunks.push(chunk));
    res.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      let body = text;
      try {
        body = JSON.parse(text);
      } catch {
        // plain text
      }
      resolve({ status: res.statusCode, body });
    });
  });
}
