// The download page's parts, each loaded alone and built from its declared inputs: the data,
// the rules and small fakes of the few functions of other parts it calls.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './dl-support.mjs';

const rules = loadScripts(['lib.js', 'components/download-rules.js']).DownloadRules;
const ST = rules.ST;
const A = 'a'.repeat(64), B = 'b'.repeat(64);
// Values made inside a loaded context compared as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));

// One part file in a fresh context; nothing else of the page is loaded.
function part(file, globals = {}) {
  const parts = loadScripts(['components/download/' + file], globals).DownloadParts;
  assert.equal(Object.keys(parts).length, 1, file + ' puts only its factory on the namespace');
  return parts;
}
const freshData = () => part('state.js').createData();
// Records each call of the named functions; `answers` gives what some of them return.
function recorder(names, answers = {}) {
  const calls = [];
  const fake = { calls };
  for (const n of names) fake[n] = (...args) => { calls.push([n, ...args]); return answers[n] ? answers[n](...args) : undefined; };
  return fake;
}
const basicsOver = (state, extra = {}) => ({
  cfg: () => extra.cfg || {},
  esc: (s) => rules.lib().escHtml(s),
  toast: () => {},
  taskOf: (id) => state.tasks.find((t) => t.modId === id) || null,
  anyActive: () => state.tasks.some((t) => rules.isActiveStatus(t.status)),
  anyDownloading: () => state.tasks.some((t) => t.status === ST.DOWNLOADING),
  setText: (el, text) => { el.textContent = text; },
  syncScroll: () => {},
  ...extra,
});

test('basics: activity from the tasks, and a setting takes the native side\'s answer for its key only', async () => {
  const { state, els } = freshData();
  const CFG = { dlPath: '/mods', keep: 1 };
  const asked = [];
  const bridge = { setConfig: async (k, v) => { asked.push([k, v]); return { [k]: v + '!', keep: 2 }; } };
  const basics = part('basics.js', { CFG, bridge }).createBasics({ state, els }, { rules });
  for (const [statuses, active, downloading] of [
    [[], false, false],
    [[ST.DONE, ST.FAILED, ST.CANCELED, ST.PAUSED], false, false],
    [[ST.DONE, ST.QUEUED], true, false],
    [[ST.DOWNLOADING], true, true],
  ]) {
    state.tasks = statuses.map((status, i) => ({ modId: 'm' + i, status }));
    assert.deepEqual([basics.anyActive(), basics.anyDownloading()], [active, downloading], statuses.join());
  }
  assert.equal(basics.taskOf('m0').status, ST.DOWNLOADING);
  assert.equal(basics.taskOf('nope'), null);
  await basics.setConfigKey('dlPath', '/other');
  assert.deepEqual(asked, [['dlPath', '/other']]);
  assert.deepEqual({ ...CFG }, { dlPath: '/other!', keep: 1 });
  assert.equal(basics.esc('<b>'), '&lt;b&gt;');
});

test('statistics: the traffic bar and its one warning; repeating work stops while hidden unless it must go on', async () => {
  const doc = { visibilityState: 'visible' };
  let traffic = null;
  const toasts = [];
  const live = new Map();
  let nextId = 1;
  const globals = {
    document: doc,
    Api: { getTraffic: async () => { if (traffic instanceof Error) throw traffic; return traffic; } },
    setInterval: (fn, ms) => { live.set(nextId, ms); return nextId++; },
    clearInterval: (id) => { live.delete(id); },
  };
  const { state, els } = freshData();
  const stats = part('statistics.js', globals).createStatistics({ state, els },
    { rules, basics: basicsOver(state, { toast: (m, k) => toasts.push([m, k]) }) });
  for (const [answer, want, warned] of [
    [{ usedGB: 10, quotaGB: 50 }, { usedGB: 10, quotaGB: 50 }, 0],
    [new Error('offline'), { usedGB: 0, quotaGB: 0, unavailable: true }, 0],
    [{ usedGB: 46, quotaGB: 50 }, { usedGB: 46, quotaGB: 50 }, 1],
    [{ usedGB: 49, quotaGB: 50 }, { usedGB: 49, quotaGB: 50 }, 1],
    [{ usedGB: 'x', quotaGB: null, unavailable: true }, { usedGB: 0, quotaGB: 0, unavailable: true }, 1],
  ]) {
    traffic = answer;
    assert.deepEqual({ ...(await stats.refreshTraffic()) }, want);
    assert.equal(toasts.length, warned, 'the nearly-used warning comes once');
  }

  let wanted = false, downloading = false;
  stats.repeat(1000, () => {}, null, () => wanted);
  stats.repeat(5000, () => {}, () => downloading);
  stats.repeat(30000, () => {});
  const running = () => Array.from(live.values()).sort((a, b) => a - b);
  stats.syncRepeats();
  assert.deepEqual(running(), [5000, 30000]);
  wanted = true;
  stats.syncRepeats();
  assert.deepEqual(running(), [1000, 5000, 30000]);
  doc.visibilityState = 'hidden';
  stats.syncRepeats();
  assert.deepEqual(running(), []);
  downloading = true;
  stats.syncRepeats();
  assert.deepEqual(running(), [5000]);
});

test('table: each row\'s status cell from its record, its task and the list\'s state, its texts escaped', () => {
  const { state, els, session, ui } = freshData();
  const table = part('table.js', { document: {} }).createTable({ state, els, session, ui },
    { rules, basics: basicsOver(state), statistics: recorder(['updateTotal', 'refreshOnline', 'syncRepeats']) });
  const mod = (over = {}) => ({ id: 'p/qel_a.zip', name: 'qel_<a>.zip', sha256: A, status: 'download', sizeMB: 3, ...over });
  const task = (status, over = {}) => ({ modId: 'p/qel_a.zip', status, source: { sha256: A }, ...over });
  const cell = (html) => {
    const status = /<td class="col-status">(.*)<\/td><\/tr>$/.exec(html)[1];
    return status.replace(/<svg.*?<\/svg>/g, '').replace(/<[^>]+>/g, '');
  };
  for (const [m, t, failure, want] of [
    [mod({ __cached: true }), null, '', '检测中…'],
    [mod({ __cached: true }), null, '网络不通', '未能检测'],
    [mod({ status: 'ready' }), null, '', '● 已就绪'],
    [mod({ status: 'update' }), null, '', '● 需更新'],
    [mod(), null, '', '● 需下载'],
    [mod(), task(ST.QUEUED), '', '排队中…'],
    [mod(), task(ST.PAUSED), '', '已暂停'],
    [mod(), task(ST.PAUSED, { authPaused: true }), '', '等待重新登录'],
    [mod(), task(ST.DOWNLOADING), '', '连接中…'],
    [mod(), task(ST.DOWNLOADING, { retryText: '重试 <1>' }), '', '重试 &lt;1&gt;'],
    [mod(), task(ST.DONE), '', '✓ 已完成'],
    // A download of an older version no longer stands for the record.
    [mod({ status: 'update' }), task(ST.DONE, { source: { sha256: B } }), '', '● 需更新'],
    [mod(), task(ST.FAILED, { error: '<空间不足>' }), '', '&lt;空间不足&gt;'],
    [mod(), task(ST.CANCELED), '', '已取消'],
  ]) {
    state.tasks = t ? [t] : [];
    session.listFailure = failure;
    const html = table.rowHtml(m);
    assert.equal(cell(html), want, JSON.stringify([m.status, t && t.status, failure]));
    assert.ok(html.includes('qel_&lt;a&gt;.zip') && !html.includes('<a>'));
  }
  state.tasks = [task(ST.DOWNLOADING, { progress: 41.26 })];
  assert.match(table.rowHtml(mod()), /aria-valuenow="41\.3"><i style="width:41\.3%"><\/i>/);
  state.selected.add('p/qel_a.zip');
  assert.match(table.rowHtml(mod()), /class="row-active".*class="row-check"[^>]* checked>/);
});

test('digests: cached digests are trusted, others are read once and kept; only verified downloads are remembered', async () => {
  const { state } = freshData();
  const CFG = { hashCache: { '/d/qel_a.zip': { size: 10, mtime: 100, sha: A } } };
  const read = [];
  const saved = [];
  const bridge = { hashFiles: async (paths) => { read.push(...paths); return [{ sha256: B.toUpperCase() }]; } };
  const table = recorder(['restartResort', 'updateStatusCell']);
  const digests = part('digests.js').createDigests({ state }, {
    rules,
    table,
    basics: basicsOver(state, {
      cfg: () => CFG,
      bridge: () => bridge,
      setConfigKey: async (k, v) => { saved.push([k, JSON.parse(JSON.stringify(v))]); },
    }),
  });
  state.mods = [
    { id: 'p/qel_a.zip', name: 'qel_a.zip', sha256: A, status: 'download' },
    { id: 'p/qel_b.zip', name: 'qel_b.zip', sha256: A, status: 'update' },
    { id: 'p/qel_c.zip', name: 'qel_c.zip', sha256: A, status: 'download' },
  ];
  state.localList = [
    { name: 'qel_a', path: '/d/qel_a.zip', size: 10, mtime: 100 },
    { name: 'qel_b', path: '/d/qel_b.zip', size: 7, mtime: 200 },
  ];
  state.tasks = [{ modId: 'p/qel_b.zip', status: ST.DOWNLOADING }];
  await digests.refreshHashes();
  assert.deepEqual(read, ['/d/qel_b.zip'], 'only the file without a usable cached digest is read');
  assert.deepEqual(state.mods.map((m) => [m.status, m.guideVerified]), [['ready', true], ['update', false], ['download', undefined]]);
  // Only a changed status regroups; a row with a running download keeps its progress cell.
  assert.deepEqual(table.calls.map((c) => c[0] + (c[1] ? ' ' + c[1].id : '')), ['restartResort', 'updateStatusCell p/qel_a.zip']);
  assert.deepEqual(saved, [['hashCache', { '/d/qel_a.zip': { size: 10, mtime: 100, sha: A }, '/d/qel_b.zip': { size: 7, mtime: 200, sha: B } }]]);

  saved.length = 0;
  const meta = { verified: true, path: '/d/qel_c.zip', sha256: A.toUpperCase(), size: 5, mtime: 300 };
  for (const bad of [{ verified: false }, { path: '' }, { sha256: 'abc' }, { size: 1.5 }, { mtime: undefined }]) {
    digests.rememberVerified({ ...meta, ...bad });
  }
  assert.deepEqual(saved, []);
  digests.rememberVerified(meta);
  assert.deepEqual(saved.map(([k, v]) => [k, v['/d/qel_c.zip']]), [['hashCache', { size: 5, mtime: 300, sha: A }]]);
});

test('catalogue: one request for the list at a time, dropped after an account change; the display cache reads back', async () => {
  const store = new Map();
  const localStorage = {
    getItem: (k) => (store.has(k) ? store.get(k) : null),
    setItem: (k, v) => store.set(k, String(v)),
    removeItem: (k) => store.delete(k),
  };
  const answers = [];
  const Api = {
    getModsSince: () => new Promise((resolve) => answers.push(resolve)),
    modTime: (r) => ({ updatedDate: 'd' + r.contentUpdatedAt }),
  };
  const { state, els, session } = freshData();
  const table = recorder(['buildChips', 'renderTable', 'showPath']);
  const catalogue = part('catalogue.js', { localStorage, Api }).createCatalogue({ state, els, session }, {
    rules, table, basics: basicsOver(state), digests: recorder(['refreshHashes']), getQueue: () => recorder(['restorePending']),
  });

  const first = catalogue.currentManifest();
  assert.equal(catalogue.currentManifest(), first, 'a second caller shares the request on its way');
  catalogue.accountChanged();
  answers[0]({ mods: [{ id: 'x' }], tag: 't1' });
  await assert.rejects(first, /账号已变化/);
  const mods = [
    { id: 'vehicles/qel_a.zip', name: 'qel_a.zip', series: 'S1', kind: '车辆', visibility: '公开', sizeMB: 2, contentUpdatedAt: 100, firstRecordedAt: 50, sha256: A, url: 'u' },
    { id: 'odd', name: 'qel_b.zip', series: 'S1', kind: '地图', visibility: '公开', sizeMB: 0.5, contentUpdatedAt: 7, firstRecordedAt: 7, sha256: B, url: 'v' },
  ];
  const second = catalogue.currentManifest();
  assert.notEqual(second, first);
  answers[1]({ mods, tag: 't2' });
  assert.equal(await second, mods);
  assert.equal(catalogue.rememberManifest(mods), true);
  assert.equal(state.contextReady, true);
  assert.equal(session.appliedTag, 't2');
  assert.equal(catalogue.rememberManifest(mods.map((m) => ({ ...m, status: 'ready' }))), false, 'status alone is no change');
  assert.ok(!store.get('qel_mods_cache').includes(A), 'the display cache keeps no digests');
  assert.deepEqual(plain(catalogue.readCachedRows()), [
    { id: 'vehicles/qel_a.zip', name: 'qel_a.zip', series: 'S1', kind: '车辆', visibility: '公开', sizeMB: 2, contentUpdatedAt: 100, firstRecordedAt: 50, updatedDate: 'd100', __cached: true, status: 'download', sha256: '', url: '' },
    { id: 'odd', name: 'qel_b.zip', series: 'S1', kind: '地图', visibility: '公开', sizeMB: 0.5, contentUpdatedAt: 7, firstRecordedAt: 7, updatedDate: 'd7', __cached: true, status: 'download', sha256: '', url: '' },
  ]);
  for (const [raw, ids] of [
    ['not json', null],
    [JSON.stringify({ form: 2, texts: ['p/'], rows: [[0, 'qel_c.zip'], [5], ['bad', 3], [9, 'qel_d.zip']] }), ['p/qel_c.zip', 'qel_d.zip']],
    [JSON.stringify({ form: 3, texts: [], rows: [['x', 'y']] }), null],
    [JSON.stringify([{ id: 'old/qel_e.zip', name: 'qel_e.zip' }, { name: 'no id' }]), ['old/qel_e.zip']],
  ]) {
    store.set('qel_mods_cache', raw);
    const rows = catalogue.readCachedRows();
    assert.deepEqual(rows && plain(rows.map((r) => r.id)), ids, raw);
  }

  // A refresh whose answer comes after an account change is counted and not applied.
  const refresh = catalogue.refreshMods();
  catalogue.accountChanged();
  answers[2]({ mods: [], tag: 't3' });
  assert.equal(await refresh, false);
  assert.equal(state.staleLists, 1);
  assert.equal(session.applied, null);
});

test('actions: header clicks cycle the sort; the main button relogs, cancels or starts the selection', () => {
  const { state, els, ui } = freshData();
  const el = () => { const on = {}; return { on, addEventListener: (type, fn) => { on[type] = fn; } }; };
  Object.assign(els, { search: el(), thead: el(), tbody: el(), wrap: el(), pathBtn: el(), main: el(), retry: el(), clean: el(), chips: { series: el() } });
  const queue = recorder(['relogin', 'cancelAll', 'startBatch']);
  const table = recorder(['renderTable', 'drawTable', 'markChips', 'updateSelection', 'scheduleRows', 'resortIfWaiting', 'showPath']);
  table.selectedVisible = () => ['chosen'];
  table.shown = () => [];
  const actions = part('actions.js').createActions({ state, els, ui }, {
    rules, table, basics: basicsOver(state), catalogue: recorder(['refreshDownloaded', 'runQuickStatus']),
    digests: recorder(['refreshHashes']), getQueue: () => queue,
  });
  actions.bindEvents();

  const header = (key) => ({ target: { closest: () => ({ getAttribute: () => key }) } });
  state.customOrder = ['b', 'a'];
  for (const [key, sorts] of [
    ['name', [{ key: 'name', dir: 1 }]],
    ['name', [{ key: 'name', dir: -1 }]],
    ['name', []],
    ['size', [{ key: 'size', dir: 1 }]],
    ['time', [{ key: 'time', dir: 1 }]],
  ]) {
    els.thead.on.click(header(key));
    assert.deepEqual(plain(state.sorts), sorts);
    assert.deepEqual([state.sortKey, state.sortDir], sorts.length ? [sorts[0].key, sorts[0].dir] : [null, 1]);
    assert.deepEqual(plain(state.customOrder), [], 'a header click ends a drag order');
  }

  for (const [authPaused, statuses, call] of [
    [true, [ST.DOWNLOADING], ['relogin']],
    [false, [ST.QUEUED], ['cancelAll']],
    [false, [ST.DONE, ST.FAILED], ['startBatch', ['chosen']]],
  ]) {
    queue.calls.length = 0;
    state.authPaused = authPaused;
    state.tasks = statuses.map((status) => ({ modId: 'm', status }));
    els.main.on.click();
    assert.deepEqual(plain(queue.calls), [call]);
  }
});

test('bundles: a server bundle\'s state from its tasks; a guide plan that went stale is refused', () => {
  const { state, session } = freshData();
  const CFG = { dlPath: '/mods' };
  const queue = recorder(['startMany'], { startMany: (targets) => targets.length });
  const bundles = part('bundles.js').createBundles({ state, session }, {
    rules, basics: basicsOver(state, { cfg: () => CFG }), catalogue: recorder(['currentManifest', 'applyMods', 'runQuickStatus']),
    table: recorder(['buildChips', 'renderTable']), digests: recorder(['refreshHashes']), getQueue: () => queue,
  });
  const required = [{ name: 'qel_a.zip', sha256: A.toUpperCase() }, { name: 'qel_b.zip', sha256: B }];
  const taskFor = (name, sha, status) => ({ name, status, source: { sha256: sha } });
  for (const [tasks, want] of [
    [[], 'changed'],
    [[taskFor('qel_a.zip', A, ST.DONE), taskFor('qel_b.zip', B, ST.DONE)], 'ready'],
    [[taskFor('qel_a.zip', A, ST.DONE), taskFor('qel_b.zip', A, ST.DONE)], 'changed'],
    [[taskFor('qel_a.zip', A, ST.DOWNLOADING), taskFor('qel_b.zip', B, ST.DONE)], 'downloading'],
    [[taskFor('qel_a.zip', A, ST.PAUSED), taskFor('qel_b.zip', B, ST.DOWNLOADING)], 'paused'],
    [[taskFor('qel_a.zip', A, ST.PAUSED), taskFor('qel_b.zip', B, ST.FAILED)], 'failed'],
  ]) {
    state.tasks = tasks;
    assert.equal(bundles.serverBundleStatus(required).state, want, JSON.stringify(tasks.map((t) => t.status)));
  }

  state.tasks = [];
  state.mods = [
    { id: 'p/qel_a.zip', name: 'qel_a.zip', sha256: A, url: 'u', guideVerified: true },
    { id: 'p/qel_b.zip', name: 'qel_b.zip', sha256: B, url: 'v', guideVerified: false },
  ];
  const plan = { ids: ['p/qel_b.zip'], fingerprint: 'p/qel_a.zip:' + A + '|p/qel_b.zip:' + B, path: '/mods' };
  for (const [change, message] of [
    [() => { CFG.dlPath = '/elsewhere'; }, /目录已变化/],
    [() => { state.mods[1].sha256 = A; }, /清单已更新/],
    [() => { state.mods[1].guideVerified = true; }, /准备清单已变化/],
  ]) {
    const before = JSON.stringify([CFG, state.mods]);
    change();
    assert.throws(() => bundles.startGuideBundle(plan), message);
    Object.assign(CFG, JSON.parse(before)[0]);
    state.mods = JSON.parse(before)[1];
  }
  assert.equal(bundles.startGuideBundle(plan), 1);
  assert.deepEqual(plain(queue.calls.map((c) => c[1].map((m) => m.id))), [['p/qel_b.zip']]);
});

test('the page wires the parts: loaded together they give the page its public face', () => {
  const ctx = loadScripts(['lib.js', 'components/download-rules.js', 'components/download-queue.js',
    ...['state', 'basics', 'statistics', 'table', 'digests', 'catalogue', 'actions', 'bundles', 'page'].map((p) => 'components/download/' + p + '.js')]);
  const page = ctx.DownloadPage;
  for (const name of ['init', 'hasCachedRows', 'renderTable', 'refreshTraffic', 'guideBundleSummary', 'startGuideBundle',
    'checkServerBundle', 'startServerBundle', 'serverBundleStatus', 'createQueue']) {
    assert.equal(typeof page[name], 'function', name);
  }
  page.state.tasks = [{ name: 'qel_a.zip', status: ST.DONE, source: { sha256: A } }];
  assert.equal(page.serverBundleStatus([{ name: 'qel_a.zip', sha256: A }]).state, 'ready');
});
