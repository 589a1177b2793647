// "DOM.getDocument" results as a phone's page answers them (the document,
// its html with head and body, the page's content inside body), and the
// 2.0 app's "IDE.2.PostEvent" text carrying one under a DevTools id, shared
// by the remote-debug suites and benches.
import crypto from 'node:crypto';

let nextNode = 10;
const nodeId = () => (nextNode += 1);

//! An element node with its attributes (a flat name, value list) and children.
export function element(localName, attributes = [], children = []) {
  return {
    nodeId: nodeId(), backendNodeId: nextNode, nodeType: 1, nodeName: localName.toUpperCase(), localName,
    nodeValue: '', attributes, childNodeCount: children.length, children,
  };
}

//! A text node.
export function textNode(value) {
  return { nodeId: nodeId(), backendNodeId: nextNode, nodeType: 3, nodeName: '#text', localName: '', nodeValue: value };
}

//! The result of "DOM.getDocument" for a page whose body holds `content`.
export function documentResult(content) {
  const body = element('body', [], content);
  const html = element('html', [], [element('head'), body]);
  return {
    root: {
      nodeId: 1, backendNodeId: 1, nodeType: 9, nodeName: '#document', localName: '', nodeValue: '',
      childNodeCount: 1, children: [html],
    },
  };
}

//! A page whose content nests `levels` component elements below the page,
//! one inside the other; the deepest holds no children.
export function nestedDocument(levels) {
  let inner = [];
  for (let level = levels; level >= 1; level -= 1) inner = [element('zo-view', ['class', `l${level}`], inner)];
  return documentResult(inner);
}

//! `bytes` of letters, the same for the same `seed`.
export function letters(bytes, seed = 'text') {
  const alphabet = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ';
  const out = Buffer.alloc(bytes);
  let block = crypto.createHash('sha256').update(seed).digest();
  for (let i = 0; i < bytes; i += 1) {
    if (i % block.length === 0 && i > 0) block = crypto.createHash('sha256').update(block).digest();
    out[i] = alphabet.charCodeAt(block[i % block.length] % alphabet.length);
  }
  return out.toString('latin1');
}

//! The text of the 2.0 app's "IDE.2.PostEvent" carrying `{"id":id,"result":…}`
//! where `resultText` is the result's JSON text: the DevTools message goes as
//! a JSON text inside the params, so its quotes are escaped once more.
export function postEventAnswer(id, resultText) {
  return JSON.stringify({ jsonrpc: '2.0', method: 'IDE.2.PostEvent', params: `{"id":${id},"result":${resultText}}` });
}

//! A large document: a text element holding one text value of `textBytes`
//! letters, then plain component elements, each with a class and a short
//! text, until the app's "IDE.2.PostEvent" carrying the answer is about
//! `totalBytes` long. Gives the result's JSON text and the text value.
export function largeDocument({ totalBytes, textBytes }) {
  const text = letters(textBytes);
  const probe = JSON.stringify(element('zo-view', ['class', 'row row-000000'], [textNode('item 000000')]));
  // Each quote of an element's text is escaped once more inside the params.
  const perElement = JSON.stringify(probe).length - 2 + 1;
  const base = postEventAnswer(1, JSON.stringify(documentResult([element('zo-text', [], [textNode(text)])]))).length;
  const count = Math.max(0, Math.floor((totalBytes - base) / perElement));
  const rows = [];
  for (let i = 0; i < count; i += 1) {
    const n = String(i).padStart(6, '0');
    rows.push(element('zo-view', ['class', `row row-${n}`], [textNode(`item ${n}`)]));
  }
  const resultText = JSON.stringify(documentResult([element('zo-text', [], [textNode(text)]), ...rows]));
  return { resultText, text, rows: count };
}
