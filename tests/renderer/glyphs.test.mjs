// Every character the pages carry must have a glyph in the font the install script provides
// (Noto Sans CJK): a symbol it lacks shows as an empty box on a Linux desktop, so controls and
// marks outside it are drawn as inline SVG instead.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const RENDERER = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../renderer');
const FONT = 'Noto Sans CJK SC:style=Regular';

function fontRanges() {
  let out;
  try {
    out = execFileSync('fc-list', [':family=' + FONT, 'charset'], { encoding: 'utf8' });
  } catch (_) {
    return null;
  }
  const set = out.replace(/^[^=]*=/, '').trim();
  if (!set) return null;
  return set.split(/\s+/).map((r) => r.split('-').map((h) => parseInt(h, 16))).map(([a, b]) => [a, b ?? a]);
}

function pageSources(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return e.name === 'vendor' ? [] : pageSources(p);
    return /\.(js|html|css)$/.test(e.name) ? [p] : [];
  });
}

test('the pages use no character the installed fonts cannot draw', (t) => {
  const ranges = fontRanges();
  if (!ranges) { t.skip('fontconfig or the Noto CJK font is not installed'); return; }
  const covered = (c) => ranges.some(([a, b]) => c >= a && c <= b);
  const missing = [];
  for (const file of pageSources(RENDERER)) {
    for (const ch of new Set(fs.readFileSync(file, 'utf8'))) {
      const c = ch.codePointAt(0);
      if (c > 0x7e && !/\s/u.test(ch) && !covered(c)) {
        missing.push(`${path.relative(RENDERER, file)}: "${ch}" U+${c.toString(16).toUpperCase()}`);
      }
    }
  }
  assert.deepEqual(missing, []);
});
