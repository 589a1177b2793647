// A 2.0 phone app in a process of its own, for the benches that measure the
// daemon while the app sends large messages (its JSON work would otherwise
// share the measuring process's loop). Linked in over the test host's
// app-link route with the pairing token, it shows page 17 and answers every
// relayed DevTools request: "DOM.getDocument" with a large document (a text
// value of `textBytes` letters in an answer of about `totalBytes`), any
// other with an empty result. Prints "ready" once its document is built.
//
//   node bench/lib/legacy_app_child.mjs '<json: url, headers, token, totalBytes, textBytes>'
import { FakeLegacyPhone } from '../../tests/fakes/fake_phone.mjs';
import { largeDocument, postEventAnswer } from '../../tests/e2e/lib/page_documents.mjs';
import { connect } from './relay_measure.mjs';

const { url, headers, token, totalBytes, textBytes } = JSON.parse(process.argv[2]);
const { resultText } = largeDocument({ totalBytes, textBytes });
const phone = new FakeLegacyPhone({ token });
const app = await connect(url, headers);
let piece = 0;
const send = (text) => { for (const part of FakeLegacyPhone.fragments(text, `f${++piece}`)) app.send(part); };
app.on('message', (data) => {
  const text = data.toString();
  if (text === 'ping') { app.send('pong'); return; }
  const request = FakeLegacyPhone.read(text);
  if (request.id === undefined || request.inner === undefined) return;
  send(JSON.stringify({ jsonrpc: '2.0', id: request.id, result: {} }));
  if (request.inner.id === undefined) return;
  send(request.inner.method === 'DOM.getDocument'
    ? postEventAnswer(request.inner.id, resultText)
    : phone.postEvent({ id: request.inner.id, result: {} }));
});
app.on('close', () => process.exit(0));
send(phone.hello(1));
send(phone.lifecycle('onShow', { pageId: '17' }));
console.log('ready');
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
