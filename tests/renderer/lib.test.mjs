import test from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './harness/index.mjs';

const { Lib } = await loadScripts(['lib.js']);
const plain = (v) => JSON.parse(JSON.stringify(v));

test('threadsFor caps by tasks, the slider and the hard limit', () => {
  for (const [n, t, want] of [
    [0, 4, 0], [-1, 4, 0], [10, 2.6, 3], [2, 4, 2], [10, 'x', 4], [10, 9, 4], [10, 0, 1], [3, NaN, 3], [1, undefined, 1]
  ]) assert.equal(Lib.threadsFor(n, t), want, `threadsFor(${n}, ${t})`);
});

test('reduceTasks applies each action to the first matching record in place', () => {
  const a = { id: 'a', status: 'queued', progress: 0, speedMBs: 0 };
  const b = { id: 'b', status: 'downloading', progress: 10, speedMBs: 2 };
  const list = [a, b];
  const cases = [
    [{ type: 'progress', id: 'a', progress: 150, speedMBs: -3 }, { progress: 100, speedMBs: 0 }],
    [{ type: 'progress', id: 'a', progress: 'x', speedMBs: '2.5' }, { progress: 0, speedMBs: 2.5 }],
    [{ type: 'activate', id: 'a', speedMBs: 'nope' }, { status: 'downloading', speedMBs: 0 }],
    [{ type: 'complete', id: 'a' }, { status: 'done', progress: 100, speedMBs: 0 }],
    [{ type: 'fail', id: 'a' }, { status: 'failed', error: '下载失败', speedMBs: 0 }],
    [{ type: 'fail', id: 'a', error: 'HTTP 404' }, { status: 'failed', error: 'HTTP 404' }],
    [{ type: 'cancel', id: 'a' }, { status: 'canceled', error: '已取消', speedMBs: 0 }],
    [{ type: 'pause', id: 'a' }, { status: 'paused', speedMBs: 0 }],
    [{ type: 'resume', id: 'a' }, { status: 'downloading', speedMBs: 0 }]
  ];
  for (const [action, want] of cases) {
    const out = Lib.reduceTasks(list, action);
    assert.notEqual(out, list, 'a new list');
    assert.equal(out[0], a, 'same record object');
    for (const [k, v] of Object.entries(want)) assert.equal(a[k], v, `${action.type}: ${k}`);
  }
  assert.deepEqual(plain(Lib.reduceTasks(list, { type: 'progress', id: 'zz', progress: 5 })), plain(list));
  const started = Lib.reduceTasks(null, { type: 'start', task: { id: 'c', name: 'x.zip' } });
  assert.deepEqual(plain(started), [{ id: 'c', name: 'x.zip', progress: 0, speedMBs: 0, status: 'downloading' }]);
  assert.deepEqual(Lib.reduceTasks([a, b, { id: 'a' }], { type: 'remove', id: 'a' }).map((t) => t.id), ['b']);
  assert.deepEqual(plain(Lib.reduceTasks(list, { type: 'clear' })), []);
  assert.equal(Lib.reduceTasks(list, { type: 'what' }).length, 2);
});

test('filterValues splits on both commas, keeps whole tags and expands abcq only for series', () => {
  for (const [value, key, want] of [
    ['abcq, D', 'series', ['A B', 'C Q', 'D']],
    ['abcq, D', 'kind', ['abcq', 'D']],
    ['ABCQ，A B,A B, ', 'series', ['A B', 'C Q']],
    ['公开，自制,,公开', 'visibility', ['公开', '自制']],
    [undefined, 'series', []],
    [12, 'kind', ['12']]
  ]) assert.deepEqual(plain(Lib.filterValues(value, key)), want, `${value} / ${key}`);
});

test('filterMods intersects the three dimensions', () => {
  const mods = [
    { id: 1, series: 'abcq', kind: '车辆', visibility: '公开' },
    { id: 2, series: 'D', kind: '地图，车辆', visibility: '自制' },
    { id: 3, series: 'A B', kind: '地图', visibility: '公开' }
  ];
  const ids = (sel) => Lib.filterMods(mods, sel).map((m) => m.id);
  assert.deepEqual(ids({}), [1, 2, 3]);
  assert.deepEqual(ids({ series: 'A B' }), [1, 3]);
  assert.deepEqual(ids({ series: 'A B', kind: '地图' }), [3]);
  assert.deepEqual(ids({ kind: '车辆', visibility: '自制' }), [2]);
  assert.deepEqual(ids({ series: 'C' }), []);
});

test('formatting of sizes, rates and sampled rates', () => {
  for (const [mb, want] of [[0.5, '512 KB'], [1536, '1.50 GB'], [0, '0 KB'], ['x', '0 KB'], [1, '1 MB'], [1023.6, '1024 MB'], [1024, '1.00 GB']]) {
    assert.equal(Lib.formatMB(mb), want, `formatMB(${mb})`);
  }
  assert.equal(Lib.formatMbps(99.94), '99.9 Mbps');
  assert.equal(Lib.formatMbps(100), '100 Mbps');
  assert.equal(Lib.sampleRate({ rx: 0 }, { rx: 1250000 }, 1000), 10);
  assert.equal(Lib.sampleRate({ rx: 5 }, { rx: 1 }, 1000), 0);
  assert.equal(Lib.sampleRate(null, { rx: 1 }, 1000), 0);
  assert.equal(Lib.sampleRate({ rx: 1 }, { rx: 2 }, 0), 0);
});

test('escHtml escapes the five characters and displayPath drops verbatim prefixes', () => {
  assert.equal(Lib.escHtml(`<img src=x onerror="a('b')">&`), '&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;');
  assert.equal(Lib.escHtml(null), '');
  assert.equal(Lib.escHtml(undefined), '');
  assert.equal(Lib.escHtml(0), '0');
  for (const [p, want] of [
    ['\\\\?\\C:\\Users\\a\\mods', 'C:\\Users\\a\\mods'],
    ['\\\\?\\UNC\\srv\\share\\x', '\\\\srv\\share\\x'],
    ['\\\\?\\unc\\srv\\x', '\\\\srv\\x'],
    ['\\\\?\\Volume{1}\\x', '\\\\?\\Volume{1}\\x'],
    ['/home/u/mods', '/home/u/mods'],
    ['', '']
  ]) assert.equal(Lib.displayPath(p), want, p);
});

test('el gives an element its class and either its text or its attributes', async () => {
  const made = [];
  const document = {
    createElement(tag) {
      const e = { tag, className: '', textContent: '', attrs: {}, setAttribute(k, v) { this.attrs[k] = String(v); } };
      made.push(e);
      return e;
    }
  };
  const { Lib: L } = await loadScripts(['lib.js'], { document });
  for (const [args, want] of [
    [['span', 'a b', '文字'], { tag: 'span', className: 'a b', textContent: '文字', attrs: {} }],
    [['li', '', 0], { tag: 'li', className: '', textContent: 0, attrs: {} }],
    [['div', null, null], { tag: 'div', className: '', textContent: '', attrs: {} }],
    [['button', 'x', { type: 'button', 'aria-pressed': false }], { tag: 'button', className: 'x', textContent: '', attrs: { type: 'button', 'aria-pressed': 'false' } }]
  ]) {
    const { tag, className, textContent, attrs } = L.el(...args);
    assert.deepEqual({ tag, className, textContent, attrs }, want, args.join(' '));
  }
  assert.equal(made.length, 4);
});
