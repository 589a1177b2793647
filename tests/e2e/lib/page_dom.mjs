// Just enough of a browser to run the developer page's script in a `vm`
// context: elements with text, children, classes and click listeners, the
// page's element ids, session storage, and a `fetch` answered by the test.
// Markup is never parsed here, as the script never writes any.
import vm from 'node:vm';

class Node {
  constructor(tag) {
    this.tagName = tag.toUpperCase();
    this.childNodes = [];
    this.parentNode = null;
    this.listeners = new Map();
    this.attributes = {};
    this.value = '';
    this.selected = false;
    this.type = '';
    this.className = '';
    this.classList = {
      add: (...names) => this.setClasses([...this.classes(), ...names]),
      remove: (...names) => this.setClasses(this.classes().filter((n) => !names.includes(n))),
      toggle: (name, on = !this.classes().includes(name)) => {
        if (on) this.classList.add(name);
        else this.classList.remove(name);
        return on;
      },
      contains: (name) => this.classes().includes(name),
    };
  }

  classes() {
    return this.className.split(/\s+/).filter(Boolean);
  }

  setClasses(names) {
    this.className = [...new Set(names)].join(' ');
  }

  get firstChild() {
    return this.childNodes[0] ?? null;
  }

  get textContent() {
    if (this.tagName === '#TEXT') return this.text;
    return this.childNodes.map((child) => child.textContent).join('');
  }

  set textContent(text) {
    this.replaceChildren(String(text));
  }

  adopt(child) {
    const node = typeof child === 'string' ? Object.assign(new Node('#text'), { text: child }) : child;
    node.parentNode?.removeChild(node);
    node.parentNode = this;
    return node;
  }

  appendChild(child) {
    this.childNodes.push(this.adopt(child));
    return child;
  }

  append(...children) {
    for (const child of children) this.appendChild(child);
  }

  replaceChildren(...children) {
    for (const child of this.childNodes) child.parentNode = null;
    this.childNodes = [];
    this.append(...children);
  }

  removeChild(child) {
    this.childNodes = this.childNodes.filter((c) => c !== child);
    child.parentNode = null;
    return child;
  }

  remove() {
    this.parentNode?.removeChild(this);
  }

  addEventListener(type, listener) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(listener);
  }

  //! Calls the listeners of `type` as a browser would on a user's action.
  fire(type) {
    for (const listener of this.listeners.get(type) ?? []) listener({ type, target: this });
  }

  //! Every descendant, depth first.
  *walk() {
    for (const child of this.childNodes) {
      yield child;
      yield* child.walk();
    }
  }

  find(predicate) {
    for (const node of this.walk()) if (predicate(node)) return node;
    return null;
  }

  findAll(predicate) {
    return [...this.walk()].filter(predicate);
  }
}

//! A page with the given element ids (each a <div>, inputs where the script
//! reads a value), and a context that runs `script` against it. `fetch` is
//! the test's: (path, init) → a Response-like object (see `json`, `sse`).
export function loadPage(script, ids, fetch) {
  const body = new Node('body');
  const byId = new Map();
  for (const id of ids) {
    const element = new Node(id === 'prompt' ? 'textarea' : 'div');
    element.id = id;
    body.appendChild(element);
    byId.set(id, element);
  }
  const storage = new Map();
  const document = {
    getElementById: (id) => byId.get(id) ?? null,
    createElement: (tag) => new Node(tag),
  };
  const context = vm.createContext({
    document,
    fetch,
    sessionStorage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, String(v)) },
    setTimeout,
    clearTimeout,
    // The status poll would keep the test process alive; it is not tested here.
    setInterval: () => 0,
    crypto: globalThis.crypto,
    TextDecoder,
    AbortController,
    console,
  });
  vm.runInContext(script, context);
  return { body, element: (id) => byId.get(id), context };
}

//! A JSON answer.
export function json(value, status = 200) {
  const text = JSON.stringify(value);
  return { ok: status >= 200 && status < 300, status, text: async () => text, json: async () => JSON.parse(text) };
}

//! An event stream answer of `frames` (texts without their blank line).
export function sse(frames) {
  const chunks = frames.map((frame) => new TextEncoder().encode(`${frame}\n\n`));
  return {
    ok: true,
    status: 200,
    body: {
      getReader: () => ({
        read: async () => (chunks.length > 0 ? { value: chunks.shift(), done: false } : { value: undefined, done: true }),
      }),
    },
  };
}
