// The dispatcher's command table, read from the native source so that the fake
// native side and the real one cannot drift apart.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

export const REPO = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const TABLE_PATH = join(REPO, 'src', 'main', 'commands.json');

let table = null;

export function commandTable() {
  if (table) return table;
  const raw = JSON.parse(readFileSync(TABLE_PATH, 'utf8'));
  const list = Array.isArray(raw) ? raw : raw.commands;
  if (!Array.isArray(list)) throw new Error('commands.json holds no command list');
  table = new Map(list.map((c) => [c.name, { kind: c.kind, args: c.args || [] }]));
  return table;
}

function typeOk(type, v) {
  switch (type) {
    case 'text': return typeof v === 'string';
    case 'number': return typeof v === 'number' && Number.isFinite(v);
    case 'uint': return Number.isInteger(v) && v >= 0;
    case 'bool': return typeof v === 'boolean';
    case 'json': return true;
    case 'object': return v !== null && typeof v === 'object' && !Array.isArray(v);
    case 'text[]': return Array.isArray(v) && v.every((x) => typeof x === 'string');
    default: return false;
  }
}

// Returns null when the call is one the dispatcher accepts, else why not.
// Keys the table does not name are reported too: the real dispatcher ignores
// them, so a misspelt key would otherwise go unnoticed.
export function checkCall(name, args) {
  const entry = commandTable().get(name);
  if (!entry) return `command ${name} is not in the dispatcher's table`;
  if (args === null || typeof args !== 'object' || Array.isArray(args)) return `${name}: arguments are not an object`;
  const known = new Set();
  for (const a of entry.args) {
    known.add(a.key);
    const optional = a.type.endsWith('|null');
    const base = optional ? a.type.slice(0, -5) : a.type;
    const present = Object.prototype.hasOwnProperty.call(args, a.key);
    const v = args[a.key];
    if (!present || v === undefined) {
      if (optional) continue;
      return `${name}: missing argument ${a.key}`;
    }
    if (optional && v === null) continue;
    if (!typeOk(base, v)) return `${name}: argument ${a.key} is not ${a.type}`;
  }
  for (const k of Object.keys(args)) {
    if (!known.has(k)) return `${name}: unexpected argument ${k}`;
  }
  return null;
}
