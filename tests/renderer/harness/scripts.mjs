// Loads page scripts into a fresh context for pure-code tests in node. The order scripts
// load in is index.html's own: tests ask it for the scripts under a folder or file name.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

export const RENDERER = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../renderer');

// The scripts index.html loads, in its order.
export function indexScripts() {
  const html = fs.readFileSync(path.join(RENDERER, 'index.html'), 'utf8');
  return [...html.matchAll(/<script\s+src="([^"]+)"/g)].map((m) => m[1]);
}

// The scripts of index.html that are one of `names` or lie under one of them (a name ending
// in "/"), in index.html's order. A name index.html does not load is a test's mistake.
export function pageScripts(...names) {
  const all = indexScripts();
  for (const n of names) {
    if (!all.some((s) => (n.endsWith('/') ? s.startsWith(n) : s === n))) throw new Error('index.html loads no ' + n);
  }
  return all.filter((s) => names.some((n) => (n.endsWith('/') ? s.startsWith(n) : s === n)));
}

export function loadScripts(files, globals = {}) {
  const ctx = vm.createContext({ console, URL, URLSearchParams, Promise, setTimeout, clearTimeout, ...globals });
  ctx.window = ctx;
  for (const f of files) {
    const file = path.join(RENDERER, f);
    vm.runInContext(fs.readFileSync(file, 'utf8'), ctx, { filename: file });
  }
  return ctx;
}
