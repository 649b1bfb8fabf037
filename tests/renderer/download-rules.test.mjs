import test from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts, DOWNLOAD_SCRIPTS } from './dl-support.mjs';

const ctx = loadScripts(['lib.js', ...DOWNLOAD_SCRIPTS]);
const R = ctx.DownloadPage.rules;
const A = 'a'.repeat(64), B = 'b'.repeat(64);
const plain = (v) => JSON.parse(JSON.stringify(v));

test('local match by normalized name: case, blanks, ".zip", first entry, marker entries', () => {
  const local = [
    { name: 'sub', path: '', size: 0, mtime: 0 },
    { name: ' QEL_Car ', path: '/d/ QEL_Car .zip', size: 5, mtime: 1 },
    { name: 'qel_car', path: '/d/sub/qel_car.zip', size: 6, mtime: 2 },
  ];
  const idx = R.localIndex(local);
  assert.equal(idx.get(R.normName('qel_car.ZIP')).path, '/d/ QEL_Car .zip');
  assert.equal(idx.get('sub'), undefined, 'an entry without path never matches');
  for (const [a, b] of [['A.zip', 'a'], [' x ', 'x'], ['x.ZiP', 'x'], ['y.zip.zip', 'y.zip'], ['z', 'z']]) assert.equal(R.normName(a), b);
});

test('quick status: digest from hashCache only on exact size and time; downloaded only without a folder', () => {
  const mk = () => [
    { id: 'p/qel_a.zip', name: 'qel_a.zip', sha256: A },
    { id: 'p/qel_b.zip', name: 'qel_b.zip', sha256: A },
    { id: 'p/qel_c.zip', name: 'qel_c.zip', sha256: A },
    { id: 'p/qel_d.zip', name: 'qel_d.zip', sha256: A },
    { id: 'p/qel_e.zip', name: 'qel_e.zip', sha256: A },
  ];
  const local = [
    { name: 'qel_a', path: '/d/qel_a.zip', size: 10, mtime: 100 },
    { name: 'qel_b', path: '/d/qel_b.zip', size: 10, mtime: 100 },
    { name: 'qel_c', path: '/d/qel_c.zip', size: 10, mtime: 100 },
    { name: 'qel_stray', path: '/d/qel_stray.zip', size: 1, mtime: 1 },
  ];
  const hashCache = {
    '/d/qel_a.zip': { size: 10, mtime: 100, sha: A },   // usable, equal
    '/d/qel_b.zip': { size: 10, mtime: 100, sha: B },   // usable, differs
    '/d/qel_c.zip': { size: 10, mtime: 101, sha: B },   // stale time: not used
  };
  let mods = mk();
  const stray = R.quickStatus(mods, local, { dlPath: '/d', hashCache, downloaded: ['p/qel_d.zip'] });
  assert.deepEqual(mods.map((m) => [m.status, m.guideVerified]),
    [['ready', true], ['update', false], ['ready', false], ['download', false], ['download', false]]);
  assert.deepEqual(plain(stray).map((e) => e.path), ['/d/qel_stray.zip']);

  mods = mk();
  R.quickStatus(mods, [], { dlPath: '', hashCache, downloaded: ['p/qel_d.zip', 'QEL_E'] });
  assert.deepEqual(mods.map((m) => m.status), ['download', 'download', 'download', 'ready', 'ready']);
});

test('cleanup candidates: only "qel_" files matching no manifest mod and no downloaded entry', () => {
  const mods = [{ id: 'x/qel_keep.zip', name: 'qel_keep.zip' }];
  const local = [
    { name: 'QEL_KEEP', path: '/d/a.zip' },          // same normalized name as a manifest mod
    { name: 'qel_upper', path: '/d/QEL_upper.zip' },  // the prefix counts case: read from the path, names come lower-cased
    { name: 'qel_win', path: 'C:\\mods\\qel_win.ZIP' },
    { name: 'other', path: '/d/other.zip' },
    { name: 'qel_dl', path: '/d/qel_dl.zip' },        // listed in downloaded
    { name: 'qel_gone', path: '/d/qel_gone.zip' },
    { name: 'qel_gone', path: '/d/qel_gone.zip' },    // one per path
    { name: 'qel_sub', path: '' },
  ];
  assert.deepEqual(plain(R.computeLocalOnly(mods, local, ['qel_dl.zip'])).map((e) => e.path), ['C:\\mods\\qel_win.ZIP', '/d/qel_gone.zip']);
});

test('row order: group rank, header sort (time without value last both ways), drag order, kept ranks while active', () => {
  const mods = [
    { id: 'a', name: 'b.zip', sizeMB: 3, displayTime: null, status: 'ready', series: 'S1' },
    { id: 'b', name: 'a.zip', sizeMB: 1, displayTime: 200, status: 'download', series: 'S1' },
    { id: 'c', name: 'C.zip', sizeMB: 2, displayTime: 100, status: 'update', series: 'S2' },
    { id: 'd', name: 'd.zip', sizeMB: 5, displayTime: 300, status: 'download', series: 'S1' },
    { id: 'e', name: 'e.zip', sizeMB: 4, displayTime: null, status: 'download', series: 'S1' },
  ];
  const st = (o) => Object.assign({ mods, sel: {}, search: '', tasks: [], sortAnchor: null, customOrder: [] }, o);
  const ids = (o) => R.visibleOrder(st(o)).map((m) => m.id).join('');
  assert.equal(ids({}), 'cbdea');
  assert.equal(ids({ sortKey: 'name', sortDir: 1 }), 'cbdea');
  assert.equal(ids({ sortKey: 'size', sortDir: -1 }), 'cdeba');
  assert.equal(ids({ sortKey: 'time', sortDir: 1 }), 'cbdea');
  assert.equal(ids({ sortKey: 'time', sortDir: -1 }), 'cdbea');
  assert.equal(ids({ customOrder: ['e', 'a', 'd'] }), 'cedba');
  assert.equal(ids({ search: 'a.zip' }), 'b');
  assert.equal(ids({ sel: { series: 'S1' } }), 'bdea');

  // While a task runs, a row keeps the rank it was first placed with.
  const s = st({ tasks: [{ status: 'downloading', modId: 'b' }] });
  R.visibleOrder(s);
  mods[1].status = 'ready';
  assert.equal(R.visibleOrder(s).map((m) => m.id).join(''), 'cbdea');
  s.tasks = [];
  assert.equal(R.visibleOrder(s).map((m) => m.id).join(''), 'cdeab');
  mods[1].status = 'download';
});

// The order spelled out as one comparison of every row: group rank, then the header's key
// (records without a time last both ways), then the catalogue's order; drag order over that.
function orderBySorting(st) {
  const key = st.sortKey, dir = st.sortDir === -1 ? -1 : 1;
  const val = (m) => key === 'name' ? String(m.name).toLowerCase() : key === 'size' ? (Number(m.sizeMB) || 0)
    : (m.displayTime != null && Number.isFinite(Number(m.displayTime)) ? Number(m.displayTime) : null);
  const rank = (s) => (s === 'update' ? 0 : s === 'ready' ? 2 : 1);
  const cpos = new Map((st.customOrder || []).map((id, i) => [id, i]));
  const rows = st.mods.map((m, p) => ({ m, p, r: rank(m.status), k: key ? val(m) : null }))
    .filter(({ m }) => ['series', 'kind', 'visibility'].every((d) => !st.sel[d] || String(m[d]).split(',').includes(st.sel[d])))
    .filter(({ m }) => String(m.name).toLowerCase().includes(st.search));
  rows.sort((a, b) => {
    if (a.r !== b.r) return a.r - b.r;
    if (cpos.size) {
      const ca = cpos.has(a.m.id) ? cpos.get(a.m.id) : 100000, cb = cpos.has(b.m.id) ? cpos.get(b.m.id) : 100000;
      if (ca !== cb) return ca - cb;
    }
    if (key) {
      if ((a.k === null) !== (b.k === null)) return a.k === null ? 1 : -1;
      if (a.k !== null && a.k !== b.k) return (a.k < b.k ? -1 : 1) * dir;
    }
    return a.p - b.p;
  });
  return rows.map((x) => x.m.id).join(' ');
}

test('row order over a catalogue full of equal keys: every key both ways, with chips, search and drag order', () => {
  const mods = Array.from({ length: 300 }, (_, i) => ({
    id: 'm' + i, name: ['Alpha', 'beta', 'ALPHA', 'gamma', 'Beta'][i * 7 % 5] + (i % 4) + '.zip',
    sizeMB: [1, 2, 2, 3][i * 11 % 4], displayTime: i % 6 === 0 ? null : [100, 200, 200][i % 3],
    status: ['ready', 'download', 'update'][i * 13 % 3], series: ['A', 'B', 'A,B'][i % 3], kind: ['车辆', '地图'][i % 2], visibility: '公开'
  }));
  const views = [{}, { sel: { series: 'A' } }, { sel: { kind: '地图' }, search: 'alpha' }, { search: '2.zip' }, { customOrder: ['m5', 'm9', 'm2'] }];
  for (const view of views) {
    for (const [sortKey, sortDir] of [[null, 1], ['name', 1], ['name', -1], ['size', 1], ['size', -1], ['time', 1], ['time', -1]]) {
      const st = Object.assign({ mods, sel: {}, search: '', tasks: [], sortAnchor: null, customOrder: [], sortKey, sortDir }, view);
      assert.equal(R.visibleOrder(st).map((m) => m.id).join(' '), orderBySorting(st), JSON.stringify([view, sortKey, sortDir]));
    }
  }
});

test('failure texts: status codes as whole tokens only, login expiry, network failures', () => {
  const cases = [
    // message, pauses for login, counts as a network failure, readable text
    ['登录已过期，请重新登录', true, false, '登录已过期，请退出重新登录'],
    ['HTTP 401', true, false, '登录已过期，请退出重新登录'],
    ['登录状态已失效', true, false, '登录已过期，请退出重新登录'],
    ['下载中断：已接收 14013/20000 字节（已保留进度，重试可续传）', false, true, '下载连接中断，进度已保留，可重试续传'],
    ['磁盘空间不足：需要约 0.401 GB，目标盘剩余 0.2 GB', false, false, '磁盘空间不足：需要约 0.401 GB，目标盘剩余 0.2 GB'],
    ['下载中断：已接收 401/1000 字节（已保留进度，重试可续传）', false, true, '下载连接中断，进度已保留，可重试续传'],
    ['今日下载流量已用完', false, false, '今日下载配额不足，请查看剩余流量'],
    ['HTTP 403', false, false, '没有下载权限，请检查账号或联系管理员'],
    ['HTTP 404', false, false, '服务器上已找不到该文件'],
    ['文件大小 4040 字节', false, false, '文件大小 4040 字节'],
    ['服务器繁忙（HTTP 503），请稍后重试', false, true, '服务暂时繁忙，请稍后重试'],
    ['HTTP 503', false, true, '服务暂时繁忙，请稍后重试'],
    ['HTTP 5030', false, false, 'HTTP 5030'],
    ['连接失败：网络连接中断或超时，已保留下载进度', false, true, '连接超时，请检查网络后重试'],
    ['Connection refused', false, true, '连接服务器失败（网络波动）'],
    ['dns lookup failed', false, false, '连接服务器失败（网络波动）'],
    ['error decoding response body', false, true, '下载连接中断，进度已保留，可重试续传'],
    ['', false, false, '下载失败'],
  ];
  for (const [msg, login, net, text] of cases) {
    assert.equal(R.isLoginExpiry(msg), login, 'login: ' + msg);
    assert.equal(R.isNetworkFailure(msg), net, 'network: ' + msg);
    assert.equal(R.humanError(msg), text, 'text: ' + msg);
  }
});

test('parallel cap and pendingTasks', () => {
  const cases = [[{ dlThreads: 2 }, 0, 2], [{ dlThreads: 0 }, 0, 4], [{ dlThreads: 'x' }, 0, 4], [{ dlThreads: 9 }, 0, 4],
    [{ dlThreads: 4 }, 1, 2], [{ dlThreads: 4 }, 2, 1], [{ dlThreads: 1 }, 1, 1], [{}, 0, 4]];
  for (const [c, level, want] of cases) assert.equal(R.parallelCap(c, level), want, JSON.stringify([c, level]));
  const tasks = ['downloading', 'queued', 'paused', 'failed', 'done', 'canceled'].map((s, i) =>
    ({ modId: 'm' + i, name: 'n' + i, status: s, source: {} }));
  tasks.push({ modId: 'j', name: 'j', status: 'queued', source: { joinVersion: true } });
  assert.deepEqual(plain(R.pendingTasksOf(tasks)).map((x) => x.modId), ['m0', 'm1', 'm2', 'm3']);
});

test('total progress never moves back, resets on a new task set; remaining time', () => {
  const t = (id, sizeMB, status, progress) => ({ id, sizeMB, status, progress });
  let r = R.totalProgress([t('t1', 100, 'downloading', 40), t('t2', 100, 'canceled', 0)], null, 0);
  assert.equal(r.value, 20);
  r = R.totalProgress([t('t1', 100, 'downloading', 10), t('t2', 100, 'canceled', 0)], r.key, r.peak);
  assert.equal(r.value, 20, 'a restarted download does not move the bar back');
  r = R.totalProgress([t('t1', 100, 'done', 100), t('t2', 100, 'canceled', 0), t('t3', 200, 'queued', 0)], r.key, r.peak);
  assert.equal(r.value, 25, 'a new task resets the peak; finished ones still count');
  assert.equal(R.totalProgress([t('t1', 100, 'done', 100)], null, 0).value, 100);
  assert.equal(R.totalProgress([t('t1', 100, 'downloading', 100)], null, 0).value, 99);
  assert.equal(R.totalProgress([], null, 0).value, -1);

  const dl = (speed) => [{ modId: 'm', status: 'downloading', progress: 50, sizeMB: 100, speedMBs: speed }];
  assert.equal(R.remainingText(dl(1), []), '50s');
  assert.equal(R.remainingText(dl(0.5), []), '2m');
  assert.equal(R.remainingText(dl(0.005), []), '—');
  assert.equal(R.remainingText([{ modId: 'm', status: 'downloading', progress: null, sizeMB: 1, speedMBs: 1 }], []), '—');
  assert.equal(R.remainingText([{ modId: 'm', status: 'downloading', progress: 0, sizeMB: 0, speedMBs: 1 }], [{ id: 'm', sizeMB: 30 }]), '30s');
});
