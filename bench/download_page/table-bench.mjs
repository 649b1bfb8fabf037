// The download page with a large catalogue: how long a sort, a filter chip, select-all and a
// scroll take from the input to the next painted frame, and a search keystroke to the frame that
// shows the redrawn row count, with 5,000 and 20,000 mods beside their goals and beside the same
// operation with 500 mods (the anchor), and what the page holds (script heap, document nodes)
// with each catalogue. The search redraws only once the keys have rested for the page's quiet
// time, so its goal is that time plus the others' goal. Runs the real pages in headless Chromium
// against the fake native side of the page tests. A measurement, not a test.
//
//   node bench/download_page/table-bench.mjs [--sizes 500,5000,20000] [--runs 7] [--pages DIR]
//   --pages serves the pages from DIR instead of renderer/ (to measure an earlier version)
import { readFileSync } from 'node:fs';
import { startEnv } from '../../tests/renderer/harness/index.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => { const i = argv.indexOf(name); return i >= 0 && i + 1 < argv.length ? argv[i + 1] : dflt; };
const SIZES = opt('--sizes', '500,5000,20000').split(',').map(Number);
const RUNS = Number(opt('--runs', '7'));
const GOAL_MS = { 5000: 100, 20000: 250 };
// The search's quiet time in the page (renderer/components/download/actions.js).
const SEARCH_QUIET_MS = 150;
const goal = (op, n) => (GOAL_MS[n] ? GOAL_MS[n] + (op === 'keystroke' ? SEARCH_QUIET_MS : 0) : undefined);
const goalText = (op) => Object.entries(GOAL_MS)
  .map(([k, v]) => (op === 'keystroke' ? `${SEARCH_QUIET_MS} + ${v}` : `${v}`) + ` ms at ${k}`).join(', ');
const ANCHOR = SIZES[0];
const MiB = 1048576;

function manifest(n) {
  const series = ['A', 'B', 'C', 'Q', 'A,B', 'abcq'];
  const kinds = ['车辆', '地图', '整合包', '涂装', '声音'];
  const natures = ['公开', '自制', '非公开'];
  const files = [];
  for (let i = 0; i < n; i++) {
    const day = Date.UTC(2025, 0, 1) + (i * 7919 % 500) * 86400000;
    files.push({
      relativePath: `${kinds[i % 5] === '地图' ? 'maps' : 'vehicles'}/qel_mod_${String((i * 7919) % n).padStart(6, '0')}_${i}.zip`,
      server: series[i % 6], category: kinds[i % 5], nature: natures[i % 3],
      size: Math.round(MiB * (0.1 + (i * 104729 % 4000) / 10)), contentUpdatedAt: day, sha256: (i % 16).toString(16).repeat(64),
    });
  }
  return { success: true, data: { files } };
}

// Runs inside the page: the timing shared with the WebKitGTK bench.
const TIMED = readFileSync(new URL('./table-ops.js', import.meta.url), 'utf8');

async function measure(env, n) {
  const started = Date.now();
  const shell = await env.open({ config: { dlPath: '/mods' }, site: { 'GET /api/downloader/files': manifest(n) } });
  const { page } = shell;
  await page.waitForFunction((t) => document.querySelector('#dl-count') && document.querySelector('#dl-count').textContent === t,
    `共 ${n} 项`, { timeout: 600000 });
  // The start-up log says when the live table was drawn.
  await shell.waitForCall('log_startup', { where: (a) => /^dl: init done/.test(a.msg || ''), timeout: 600000 });
  const line = shell.callsOf('log_startup').map((c) => c.args.msg).find((l) => /^dl: table rendered/.test(l)) || '';
  const tableMs = Number((/\+(\d+)ms/.exec(line) || [])[1]);
  const readyMs = Date.now() - started;
  await page.evaluate(() => (window.LensUIReady || Promise.resolve()));
  await page.evaluate(TIMED);
  const times = {};
  for (const op of ['sort', 'chip', 'select-all', 'keystroke', 'scroll']) {
    times[op] = await page.evaluate(([o, r]) => window.__qelTime(o, r), [op, RUNS]);
  }
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('Performance.enable');
  const m = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((x) => [x.name, x.value]));
  const faces = await page.evaluate(() => document.querySelectorAll('#page-download .qel-lens-check').length);
  await shell.close();
  return { n, tableMs, readyMs, times, heapMiB: m.JSHeapUsedSize / MiB, nodes: m.Nodes, faces };
}

const env = await startEnv({ root: opt('--pages', undefined) });
const results = [];
try {
  for (const n of SIZES) results.push(await measure(env, n));
} finally {
  await env.close();
}

const pad = (s, w) => String(s).padStart(w);
const ms = (v) => (Number.isFinite(v) ? v.toFixed(1) + ' ms' : '-');
const anchor = results.find((r) => r.n === ANCHOR);
console.log(`download page, headless Chromium, median of ${RUNS}; each figure beside the same with ${ANCHOR} mods (anchor) and the goal`);
const head = ['operation', ...results.map((r) => `${r.n} mods`)];
console.log(head[0].padEnd(22) + head.slice(1).map((h) => pad(h, 16)).join('') + '   goal');
let missed = 0;
for (const op of ['sort', 'chip', 'select-all', 'keystroke', 'scroll']) {
  const cells = results.map((r) => {
    const g = goal(op, r.n);
    if (g && r.times[op] > g) missed += 1;
    return pad(ms(r.times[op]) + (g && r.times[op] > g ? ' !' : ''), 16);
  });
  console.log((op === 'keystroke' ? 'keystroke to redraw' : op).padEnd(22) + cells.join('') + '   ' + goalText(op));
}
console.log('table drawn at start'.padEnd(22) + results.map((r) => pad(ms(r.tableMs), 16)).join(''));
console.log('page ready (wall)'.padEnd(22) + results.map((r) => pad(ms(r.readyMs), 16)).join(''));
console.log('glass check faces'.padEnd(22) + results.map((r) => pad(r.faces, 16)).join(''));
console.log('document nodes'.padEnd(22) + results.map((r) => pad(r.nodes, 16)).join(''));
console.log('script heap'.padEnd(22) + results.map((r) => pad(r.heapMiB.toFixed(1) + ' MiB', 16)).join('') +
  '   ' + results.filter((r) => r !== anchor).map((r) => `${r.n}: ${(r.heapMiB / anchor.heapMiB).toFixed(2)}x the anchor`).join(', '));
console.log(missed ? `${missed} operation(s) missed their goal (marked !)` : 'every operation met its goal');
