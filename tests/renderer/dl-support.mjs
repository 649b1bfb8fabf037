// The download page's scripts and a tiny element model for the SVG charts, for tests
// outside the browser. Shared by the download page's node tests.
export { loadScripts } from './harness/scripts.mjs';
import { pageScripts } from './harness/scripts.mjs';

// The download page's scripts, in index.html's order.
export const DOWNLOAD_SCRIPTS = pageScripts('components/download-rules.js', 'components/download-queue.js',
  'components/download/');

class FakeNode {
  constructor(doc, tag, ns) {
    this.ownerDocument = doc;
    this.tagName = tag;
    this.namespaceURI = ns || null;
    this.attributes = new Map();
    this.childNodes = [];
    this.parentNode = null;
    this.style = {};
    this.className = '';
    this._text = '';
  }
  setAttribute(k, v) { this.attributes.set(k, String(v)); }
  getAttribute(k) { return this.attributes.has(k) ? this.attributes.get(k) : null; }
  appendChild(c) {
    if (c.parentNode) c.parentNode.removeChild(c);
    c.parentNode = this;
    this.childNodes.push(c);
    return c;
  }
  removeChild(c) {
    const i = this.childNodes.indexOf(c);
    if (i >= 0) this.childNodes.splice(i, 1);
    c.parentNode = null;
    return c;
  }
  get firstChild() { return this.childNodes[0] || null; }
  get textContent() { return this._text + this.childNodes.map((c) => c.textContent).join(''); }
  set textContent(v) { this.childNodes = []; this._text = String(v); }
  all(tag) {
    const out = [];
    const walk = (n) => { for (const c of n.childNodes) { if (c.tagName === tag) out.push(c); walk(c); } };
    walk(this);
    return out;
  }
}

export function fakeDocument() {
  const doc = {
    createElementNS: (ns, tag) => new FakeNode(doc, tag, ns),
    createElement: (tag) => new FakeNode(doc, tag, null),
    createTextNode: (text) => ({ nodeType: 3, textContent: String(text), parentNode: null }),
  };
  doc.container = () => new FakeNode(doc, 'div', null);
  return doc;
}

// A manually driven clock for the queue: timers fire only when the test advances time.
export function manualClock(start = 1_000_000_000) {
  let t = start;
  return { now: () => t, advance: (ms) => { t += ms; } };
}

export const flush = () => new Promise((r) => setImmediate(r));
