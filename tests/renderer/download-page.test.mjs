// The download page against the fake native side: manifest, local status, table controls,
// the queue through the real site client and bridge, and the cleanup dialog.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { startEnv, DEMO_USER, STEP_TIMEOUT, pauseClock } from './harness/index.mjs';
const DEMO_USER_UID = String(DEMO_USER.uid);

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

const SHA = (c) => c.repeat(64);
// Pictures of the page for a reader of the change; nothing compares them.
const SHOTS = process.env.QEL_SHOTS_DIR || '/tmp/qel-shots';
const MiB = 1048576;
const DAY = 86400000;
const T0 = Date.UTC(2026, 2, 1, 8);

function file(name, o = {}) {
  return {
    relativePath: (o.dir || 'vehicles') + '/' + name,
    server: o.server ?? 'A', category: o.category ?? '车辆', nature: o.nature ?? '公开',
    size: o.size ?? MiB, contentUpdatedAt: o.t === undefined ? T0 : o.t, sha256: o.sha ?? SHA('a'),
  };
}
const filesAnswer = (files) => ({ success: true, data: { files } });
const idOf = (name, dir = 'vehicles') => dir + '/' + name;

// Every toast, also the ones the inline strip has already pushed out.
const RECORD_TOASTS = `(() => {
  let ui;
  window.__toasts = [];
  Object.defineProperty(window, 'UI', { configurable: true, get: () => ui, set: (v) => {
    ui = v;
    const orig = v.toast;
    v.toast = (m, k) => { window.__toasts.push([String(m), k]); return orig(m, k); };
  } });
})();`;
const withStorage = (items) => `(() => { if (sessionStorage.getItem('__seeded')) return; sessionStorage.setItem('__seeded', '1');
  ${Object.entries(items).map(([k, v]) => `localStorage.setItem(${JSON.stringify(k)}, ${JSON.stringify(JSON.stringify(v))});`).join('\n')} })();`;

// `clock: true` puts the page's timers under the test's control (they run until it pauses them).
async function open(opts = {}) {
  const shell = await env.open({ reducedMotion: true, ...opts, goto: !opts.clock, initScript: RECORD_TOASTS + (opts.initScript || '') });
  if (opts.clock) {
    await shell.page.clock.install();
    await shell.page.goto(shell.url);
  }
  // A busy machine may take minutes to start the pages: the test's own time limit ends a hang.
  await shell.page.waitForSelector('#page-download #dl-main', { state: 'attached', timeout: 0 });
  return shell;
}
const rows = (page) => page.$$eval('#page-download tbody tr[data-id]', (trs) =>
  trs.map((tr) => [tr.querySelector('.col-name').textContent, tr.querySelector('.col-status').textContent]));
const names = async (page) => (await rows(page)).map((r) => r[0]);
const toasts = (page) => page.evaluate(() => window.__toasts.map((t) => t[0]));
// The search box takes the text; the table follows once the keys rest, showing `count` rows.
const searchFor = async (page, text, count) => {
  await page.fill('#dl-search', text);
  await page.waitForFunction((n) => document.getElementById('dl-count').textContent === '共 ' + n + ' 项', count);
};
const waitText = (page, sel, text, timeout = STEP_TIMEOUT) =>
  page.waitForFunction(([s, t]) => { const e = document.querySelector(s); return !!e && e.textContent.includes(t); }, [sel, text], { timeout });
const waitToast = (page, text, timeout = STEP_TIMEOUT) =>
  page.waitForFunction((t) => window.__toasts.some((x) => x[0] === t), text, { timeout });
const rowSel = (id) => `#page-download tbody tr[data-id="${id}"]`;
// Drawn rows that differ from a row built new for their mod (texts, titles, label, box, and the
// check face where the glass is loaded).
const unlikeNew = (page) => page.evaluate(() => {
  const table = window.DownloadPage.parts.table;
  const look = (tr) => JSON.stringify([tr.getAttribute('data-id'), tr.className, tr.querySelector('.row-check').getAttribute('aria-label'),
    tr.querySelector('.row-check').checked, Array.from(tr.querySelectorAll('td, .badge'), (c) => [c.textContent, c.title])]);
  return Array.from(document.querySelectorAll('#page-download tbody tr[data-id]')).filter((tr) => {
    const box = document.createElement('tbody');
    box.innerHTML = table.rowHtml(table.shown().find((m) => m.id === tr.dataset.id));
    const face = tr.querySelector('.lens-icon-button');
    return look(tr) !== look(box.rows[0]) || (!!face && face.classList.contains('lens-pressed') !== tr.querySelector('.row-check').checked);
  }).map((tr) => tr.dataset.id);
});
function deferred() { let resolve; const promise = new Promise((r) => { resolve = r; }); return { promise, resolve }; }

test('manifest: cached rows first, then the live list; an answer after an account change is dropped', async () => {
  const cache = [{ id: 'old/qel_cached.zip', name: 'qel_cached.zip', series: 'S9', kind: '地图', visibility: '公开', sizeMB: 2, uploadedAt: '2026-01-02' }];
  const gates = [deferred(), deferred(), deferred()];
  let n = 0;
  const shell = await open({
    config: { dlPath: '/mods' },
    initScript: withStorage({ qel_mods_cache: cache, qel_mods_seen: ['old/qel_cached.zip'] }),
    site: { 'GET /api/downloader/files': () => gates[Math.min(n++, 2)].promise },
  });
  const { page } = shell;
  // The page is still being built (hidden) while the live list is on its way.
  await page.waitForSelector(rowSel('old/qel_cached.zip'), { state: 'attached' });
  assert.deepEqual(await rows(page), [['qel_cached.zip', '检测中…']]);
  assert.equal(await page.locator('.chip-group[data-dim="series"] .chip[data-value="S9"]').count(), 1);
  assert.equal(await page.textContent('#dl-count'), '共 1 项');

  gates[0].resolve(filesAnswer([file('qel_live.zip', { server: 'S1' }), file('qel_two.zip', { server: 'S2' })]));
  await page.waitForSelector(rowSel(idOf('qel_live.zip')));
  assert.deepEqual(await rows(page), [['qel_live.zip', '● 需下载'], ['qel_two.zip', '● 需下载']]);
  assert.equal(await page.locator('.chip-group[data-dim="series"] .chip[data-value="S9"]').count(), 0);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('qel_mods_cache')));
  assert.deepEqual(stored.rows.map((r) => stored.texts[r[0]] + r[1]), [idOf('qel_live.zip'), idOf('qel_two.zip')]);
  assert.ok(!JSON.stringify(stored).includes(SHA('a')) && !JSON.stringify(stored).includes('/api/downloader/download'));
  await waitToast(page, '服务器新增 2 个模组：qel_live.zip、qel_two.zip');

  // A refresh that answers after the account changed is not applied.
  await page.evaluate(() => window.dispatchEvent(new Event('qel:download-page-shown')));
  await shell.emit('account:changed', { uid: '20002' });
  gates[1].resolve(filesAnswer([file('qel_other_account.zip')]));
  await page.waitForFunction(() => DownloadPage.state.staleLists === 1);
  assert.deepEqual(await names(page), ['qel_live.zip', 'qel_two.zip']);
  assert.equal(await page.evaluate(() => DownloadPage.state.contextReady), false);
  // The next refresh reads the list for the new account.
  await page.evaluate(() => window.dispatchEvent(new Event('qel:download-page-shown')));
  gates[2].resolve(filesAnswer([file('qel_new_account.zip')]));
  await page.waitForSelector(rowSel(idOf('qel_new_account.zip')));
  assert.equal(await page.evaluate(() => DownloadPage.state.contextReady), true);
  shell.assertClean();
  await shell.close();
});

test('local status: normalized names, digests, hashCache only on exact size and time, never pruned', async () => {
  const local = [
    { name: 'sub', path: '', size: 0, mtime: 0 },
    { name: ' QEL_A ', path: '/mods/ QEL_A .zip', size: 10, mtime: 100 },
    { name: 'qel_b', path: '/mods/qel_b.zip', size: 10, mtime: 100 },
    { name: 'qel_c', path: '/mods/qel_c.zip', size: 20, mtime: 100 },
  ];
  const hashCache = {
    '/mods/ QEL_A .zip': { size: 10, mtime: 100, sha: SHA('a') },
    '/mods/qel_b.zip': { size: 10, mtime: 99, sha: SHA('a') },
    '/mods/qel_gone.zip': { size: 1, mtime: 1, sha: SHA('a') },
  };
  const hashed = { '/mods/qel_b.zip': SHA('b'), '/mods/qel_c.zip': SHA('a') };
  const shell = await open({
    config: { dlPath: '/mods', hashCache },
    site: { 'GET /api/downloader/files': filesAnswer(['qel_a.zip', 'qel_b.zip', 'qel_c.zip', 'qel_d.zip', 'sub.zip'].map((n) => file(n))) },
    handlers: {
      list_local_mods: () => local,
      hash_files: ({ paths }) => paths.map((p) => ({ path: p, sha256: hashed[p] })),
    },
  });
  const { page } = shell;
  await shell.waitForCall('set_config', { where: (a) => a.key === 'hashCache' });
  await waitText(page, rowSel(idOf('qel_b.zip')) + ' .col-status', '需更新');
  // The rows regroup once the resort timer has run.
  await page.waitForFunction(() => document.querySelector('#page-download tbody tr').dataset.id === 'vehicles/qel_b.zip');
  assert.deepEqual(await rows(page), [
    ['qel_b.zip', '● 需更新'], ['qel_d.zip', '● 需下载'], ['sub.zip', '● 需下载'], ['qel_a.zip', '● 已就绪'], ['qel_c.zip', '● 已就绪'],
  ]);
  assert.deepEqual(shell.callsOf('hash_files').map((c) => c.args.paths), [['/mods/qel_b.zip'], ['/mods/qel_c.zip']]);
  const saved = shell.callsOf('set_config').filter((c) => c.args.key === 'hashCache').pop().args.value;
  // Entries of files gone from the folder stay: switching back does not hash again.
  assert.deepEqual(Object.keys(saved).sort(), ['/mods/ QEL_A .zip', '/mods/qel_b.zip', '/mods/qel_c.zip', '/mods/qel_gone.zip']);
  assert.deepEqual(saved['/mods/qel_b.zip'], { size: 10, mtime: 100, sha: SHA('b') });
  assert.equal(await page.evaluate(() => DownloadPage.state.mods.find((m) => m.name === 'qel_a.zip').guideVerified), true);

  // The context menu offers the folder only for a matching local file.
  await page.click(rowSel(idOf('qel_a.zip')), { button: 'right' });
  assert.deepEqual(await page.$$eval('.ctx-menu .ctx-item', (b) => b.map((x) => x.textContent)), ['复制模组名', '打开文件所在位置']);
  await page.click('.ctx-menu .ctx-item:has-text("打开文件所在位置")');
  assert.deepEqual(shell.callsOf('show_item_in_folder').map((c) => c.args.path), ['/mods/ QEL_A .zip']);
  assert.equal(await page.locator('.ctx-menu').count(), 0);
  await page.click(rowSel(idOf('qel_d.zip')), { button: 'right' });
  assert.deepEqual(await page.$$eval('.ctx-menu .ctx-item', (b) => b.map((x) => x.textContent)), ['下载此模组', '复制模组名']);
  await page.mouse.click(5, 300);
  assert.equal(await page.locator('.ctx-menu').count(), 0, 'a click outside closes the menu');
  shell.assertClean();
  await shell.close();
});

test('without a download folder only mods recorded as downloaded are ready, and nothing is hashed', async () => {
  const shell = await open({
    config: { dlPath: '', downloaded: [idOf('qel_a.zip'), 'QEL_B.zip'] },
    site: { 'GET /api/downloader/files': filesAnswer(['qel_a.zip', 'qel_b.zip', 'qel_c.zip'].map((n) => file(n))) },
  });
  const { page } = shell;
  await page.waitForSelector(rowSel(idOf('qel_c.zip')));
  assert.deepEqual(await rows(page), [['qel_c.zip', '● 需下载'], ['qel_a.zip', '● 已就绪'], ['qel_b.zip', '● 已就绪']]);
  assert.equal(shell.callsOf('hash_files').length, 0);
  assert.equal(await page.textContent('#dl-path-text'), '默认：系统下载文件夹');
  shell.assertClean();
  await shell.close();
});

test('table controls: chips, search, header sort, drag order, selection, folder chooser', async () => {
  const files = [
    file('qel_echo.zip', { server: 'A', category: '车辆', size: 3 * MiB, t: T0 + 3 * DAY }),
    file('qel_alpha.zip', { server: 'abcq', category: '地图', size: 1 * MiB, t: null }),
    file('qel_delta.zip', { server: 'D', category: '车辆', size: 5 * MiB, t: T0 + DAY }),
    file('qel_bravo.zip', { server: 'A', category: '整合包', size: 2 * MiB, t: T0 + 2 * DAY }),
  ];
  const shell = await open({
    config: { dlPath: '/mods' },
    site: { 'GET /api/downloader/files': filesAnswer(files) },
    handlers: { pick_directory: () => '/home/user/新的目录', list_local_mods: () => [] },
  });
  const { page } = shell;
  await page.waitForSelector(rowSel(idOf('qel_echo.zip')));
  const manifest = ['qel_echo.zip', 'qel_alpha.zip', 'qel_delta.zip', 'qel_bravo.zip'];
  assert.deepEqual(await names(page), manifest);
  assert.deepEqual(await page.$$eval('.chip-group[data-dim="series"] .chip', (c) => c.map((x) => x.textContent)),
    ['全部', 'A', 'A B', 'C Q', 'D']);

  // Chips and search.
  await page.click('.chip-group[data-dim="series"] .chip[data-value="A"]');
  assert.deepEqual(await names(page), ['qel_echo.zip', 'qel_bravo.zip']);
  assert.equal(await page.textContent('#dl-count'), '共 2 项');
  await page.click('.chip-group[data-dim="series"] .chip[data-value=""]');
  await searchFor(page, '  ALP ', 1);
  assert.deepEqual(await names(page), ['qel_alpha.zip']);
  await searchFor(page, '', 4);

  // Header sort: ascending, descending, off; "时间" keeps mods without a time last.
  const head = (key) => page.textContent(`th[data-sort="${key}"]`);
  await page.click('th[data-sort="name"]');
  assert.deepEqual(await names(page), ['qel_alpha.zip', 'qel_bravo.zip', 'qel_delta.zip', 'qel_echo.zip']);
  assert.equal(await head('name'), '文件名 ▲');
  await page.click('th[data-sort="name"]');
  assert.equal(await head('name'), '文件名 ▼');
  assert.deepEqual(await names(page), ['qel_echo.zip', 'qel_delta.zip', 'qel_bravo.zip', 'qel_alpha.zip']);
  await page.click('th[data-sort="name"]');
  assert.equal(await head('name'), '文件名 ◆');
  assert.deepEqual(await names(page), manifest);
  await page.click('th[data-sort="time"]');
  assert.deepEqual(await names(page), ['qel_delta.zip', 'qel_bravo.zip', 'qel_echo.zip', 'qel_alpha.zip']);
  await page.click('th[data-sort="time"]');
  assert.deepEqual(await names(page), ['qel_echo.zip', 'qel_bravo.zip', 'qel_delta.zip', 'qel_alpha.zip']);
  await page.click('th[data-sort="time"]');
  assert.equal(await page.getAttribute('th[data-sort="time"]', 'title'), '点击按时间排序；历史记录使用首次收录时间');

  // Drag order: the dragged row takes the target's place; no configuration key is written.
  await page.dragAndDrop(rowSel(idOf('qel_bravo.zip')), rowSel(idOf('qel_echo.zip')));
  assert.deepEqual(await names(page), ['qel_bravo.zip', 'qel_echo.zip', 'qel_alpha.zip', 'qel_delta.zip']);
  assert.equal(shell.callsOf('set_config').filter((c) => c.args.key === 'customOrder').length, 0);

  // Selection counts visible rows only; unchecking "全选" also drops hidden ones.
  await page.check(rowSel(idOf('qel_echo.zip')) + ' .row-check');
  await page.check(rowSel(idOf('qel_delta.zip')) + ' .row-check');
  assert.equal(await page.textContent('#dl-selinfo'), '已选 2 项 · 合计 8 MB');
  await page.click('.chip-group[data-dim="series"] .chip[data-value="A"]');
  assert.equal(await page.textContent('#dl-selinfo'), '已选 1 项 · 合计 3 MB');
  assert.equal(await page.isChecked('.check-all'), false);
  await page.check('.check-all');
  assert.equal(await page.textContent('#dl-selinfo'), '已选 2 项 · 合计 5 MB');
  await page.uncheck('.check-all');
  await page.click('.chip-group[data-dim="series"] .chip[data-value=""]');
  assert.equal(await page.textContent('#dl-selinfo'), '已选 0 项 · 合计 0 KB');

  // Folder chooser.
  const before = shell.callsOf('list_local_mods').length;
  await page.click('#dl-path-btn');
  await waitText(page, '#dl-path-text', '/home/user/新的目录');
  await waitToast(page, '下载路径已设置');
  assert.deepEqual(shell.callsOf('set_config').filter((c) => c.args.key === 'dlPath').map((c) => c.args.value), ['/home/user/新的目录']);
  await shell.waitForCall('list_local_mods', { count: before + 1 }); // the folder is rescanned
  shell.assertClean();
  await shell.close();
});

// A catalogue of `n` mods: every third on the "B" server, sizes and times rising with the number.
const many = (n) => Array.from({ length: n }, (_, i) => file(`qel_${String(i).padStart(5, '0')}.zip`,
  { server: i % 3 ? 'A' : 'B', size: (i + 1) * 1024, t: T0 + i * 60000 }));
const drawn = (page) => page.$$eval('#page-download tbody tr[data-id]', (trs) => trs.map((tr) => tr.dataset.id));

test('a large catalogue: rows are drawn for the view only, yet sort, search, chips and selection cover every mod', async () => {
  const N = 3000;
  const shell = await open({ site: { 'GET /api/downloader/files': filesAnswer(many(N)) } });
  const { page } = shell;
  await waitText(page, '#dl-count', `共 ${N} 项`);
  await page.waitForSelector(rowSel(idOf('qel_00000.zip')));
  const first = await drawn(page);
  assert.ok(first.length > 10 && first.length < 150, `${first.length} rows drawn`);
  assert.deepEqual(first, many(first.length).map((f) => f.relativePath), 'the first rows in manifest order');
  // The scroll range stands for every row: the end of the list scrolls into view and is drawn.
  // Scrolled down as a user does, until the end stays put (the first drawn rows set the row height).
  await page.waitForFunction((sel) => {
    const w = document.getElementById('mods-table-wrap');
    w.scrollTop = w.scrollHeight;
    return !!document.querySelector(sel);
  }, rowSel(idOf('qel_02999.zip')), { polling: 100 });
  assert.ok(await page.$eval(rowSel(idOf('qel_02999.zip')), (tr) => {
    const r = tr.getBoundingClientRect(), w = document.getElementById('mods-table-wrap').getBoundingClientRect();
    return r.bottom <= w.bottom + 1 && r.top >= w.top;
  }), 'the last row is in view');
  assert.equal(await page.locator(rowSel(idOf('qel_00000.zip'))).count(), 0, 'rows out of view are not kept');

  // A header sort orders the whole list: descending by size puts the largest first.
  await page.$eval('#mods-table-wrap', (w) => { w.scrollTop = 0; });
  await page.click('th[data-sort="size"]');
  await page.click('th[data-sort="size"]');
  assert.deepEqual((await drawn(page)).slice(0, 3), [idOf('qel_02999.zip'), idOf('qel_02998.zip'), idOf('qel_02997.zip')]);
  assert.deepEqual(await unlikeNew(page), [], 'rows that took another mod show what a new row of it shows');
  await page.click('th[data-sort="size"]');

  // Search and chips narrow the whole list; the count and rows follow.
  await searchFor(page, '0299', 11);
  assert.deepEqual(await drawn(page), [idOf('qel_00299.zip'), ...Array.from({ length: 10 }, (_, i) => idOf(`qel_0299${i}.zip`))]);
  // A focused box stays with its mod when a sort moves the mod to another row.
  await page.focus(rowSel(idOf('qel_02990.zip')) + ' .row-check');
  const sortByName = () => page.evaluate(() => document.querySelector('th[data-sort="name"]').click());
  await sortByName();
  await sortByName();
  assert.equal((await drawn(page))[9], idOf('qel_02990.zip'));
  assert.equal(await page.evaluate(() => document.activeElement.closest('tr').dataset.id), idOf('qel_02990.zip'));
  await sortByName();
  await searchFor(page, '', N);
  await page.click('.chip-group[data-dim="series"] .chip[data-value="B"]');
  assert.equal(await page.textContent('#dl-count'), `共 ${N / 3} 项`);
  assert.deepEqual((await drawn(page)).slice(0, 3), [idOf('qel_00000.zip'), idOf('qel_00003.zip'), idOf('qel_00006.zip')]);
  await page.click('.chip-group[data-dim="series"] .chip[data-value=""]');

  // "全选" takes every visible mod, drawn or not; rows drawn later come checked, and one row
  // unchecked clears the header box.
  await page.check('.check-all');
  assert.equal(await page.textContent('#dl-selinfo'), `已选 ${N} 项 · 合计 ${await page.evaluate((n) => Lib.formatMB(n * (n + 1) / 2 / 1024), N)}`);
  await page.$eval('#mods-table-wrap', (w) => { w.scrollTop = w.scrollHeight / 2; });
  await page.waitForFunction(() => !document.querySelector('#page-download tbody tr[data-id="vehicles/qel_00000.zip"]'));
  assert.ok(await page.$$eval('#page-download tbody .row-check', (b) => b.length > 0 && b.every((x) => x.checked)));
  assert.deepEqual(await unlikeNew(page), []);
  const mid = (await drawn(page))[30];
  await page.uncheck(rowSel(mid) + ' .row-check');
  assert.equal(await page.isChecked('.check-all'), false);
  // Scrolled past the drawn margin, the rows that showed the unchecked mod show checked ones.
  const top = (await drawn(page))[0];
  await page.$eval('#mods-table-wrap', (w) => { w.scrollTop += 30 * DownloadPage.parts.table.rowHeight(); });
  await page.waitForFunction((id) => document.querySelector('#page-download tbody tr[data-id]').dataset.id !== id, top);
  assert.deepEqual(await unlikeNew(page), []);
  assert.equal(await page.evaluate(() => DownloadPage.state.selected.size), N - 1);
  // One check face per drawn check box, not one per mod.
  const faces = await page.$$eval('#page-download .mods-table .qel-lens-check', (f) => f.length);
  const boxes = await page.$$eval('#page-download .mods-table input[type="checkbox"]', (b) => b.length);
  assert.ok(await page.evaluate(() => !!window.LensUI) ? faces === boxes : faces === 0, `${faces} faces, ${boxes} boxes`);
  shell.assertClean();
  await shell.close();
});

// A catalogue this large takes a busy machine minutes to build, store and draw twice: the test
// has a time limit of its own, which ends a hang, and the waits in it no deadline of their own.
test('display cache: a large catalogue is kept compactly and shown at the next start; an unchanged list redraws nothing', { timeout: 420000 }, async () => {
  const N = 20000;
  let files = many(N);
  const shell = await open({ site: { 'GET /api/downloader/files': () => filesAnswer(files) } });
  const { page } = shell;
  await waitText(page, '#dl-count', `共 ${N} 项`, 0);
  const size = await page.evaluate(() => localStorage.getItem('qel_mods_cache').length);
  assert.ok(size > 0 && size < N * 80, `cache of ${size} characters`);

  // Unchanged lists leave the drawn rows alone; a changed record redraws its row only (a
  // change outside the rows, such as rows added or removed, counts as '?').
  await page.evaluate(() => {
    window.__touched = [];
    new MutationObserver((rs) => {
      for (const r of rs) {
        const el = r.target.nodeType === 1 ? r.target : r.target.parentElement;
        const tr = el && el.closest('tr[data-id]');
        window.__touched.push(tr ? tr.dataset.id : '?');
      }
    }).observe(document.querySelector('#page-download tbody'), { childList: true, subtree: true, characterData: true });
  });
  // Once the page has finished its start, each showing of it asks the site for the list.
  await shell.waitForCall('log_startup', { timeout: 120000, where: (a) => a.msg.startsWith('dl: init done') });
  const refresh = async () => {
    const n = shell.apiCalls('GET /api/downloader/files').length;
    await page.evaluate(() => window.dispatchEvent(new Event('qel:download-page-shown')));
    await shell.waitForCall('api_request', { count: n + 1, timeout: 60000, where: (a) => a.apiPath === '/api/downloader/files' });
  };
  await refresh();
  files = files.slice();
  files[1] = { ...files[1], size: 7 * MiB };
  await refresh();
  await page.waitForFunction(() => window.__touched.length > 0, null, { timeout: 0 });
  assert.deepEqual(await page.evaluate(() => Array.from(new Set(window.__touched))), [idOf('qel_00001.zip')]);
  // Each refresh names the list the page holds (the start holds none), so an unchanged one
  // comes back without the catalogue. On a slow machine the page's own 30-second refresh may
  // have asked once more.
  const held = shell.apiCalls('GET /api/downloader/files').map((c) => c.args.unchangedSince);
  assert.ok(held.length >= 3, `${held.length} requests`);
  assert.equal(held[0], '');
  assert.match(held[1], /^[0-9a-f]{64}$/);
  assert.equal(held[2], held[1]);
  const cache = await page.evaluate(() => localStorage.getItem('qel_mods_cache'));
  await shell.close();

  // The next start shows the stored list before the network answers.
  const gate = deferred();
  const next = await open({
    initScript: `(() => { if (!sessionStorage.getItem('__seeded')) { sessionStorage.setItem('__seeded', '1'); localStorage.setItem('qel_mods_cache', ${JSON.stringify(cache)}); } })();`,
    site: { 'GET /api/downloader/files': () => gate.promise },
  });
  await waitText(next.page, '#dl-count', `共 ${N} 项`, 0);
  assert.deepEqual((await rows(next.page)).slice(0, 2), [['qel_00000.zip', '检测中…'], ['qel_00001.zip', '检测中…']]);
  assert.equal(await next.page.evaluate(() => DownloadPage.state.mods[1].sizeMB), 7);
  gate.resolve(filesAnswer(files));
  await next.page.waitForFunction(() => DownloadPage.state.mods.length > 0 && !DownloadPage.state.mods.some((m) => m.__cached),
    null, { timeout: 0 });
  next.assertClean();
  await next.close();
});

test('queue through dl_file: two of five run, pause waits for the native end, completion verifies', async () => {
  const files = [1, 2, 3, 4, 5].map((i) => file('qel_m' + i + '.zip', { size: 4 * MiB }));
  const running = new Map();
  const GiB = 1073741824;
  const shell = await open({
    config: { dlPath: '/mods', dlThreads: 2 },
    site: {
      'GET /api/downloader/files': filesAnswer(files),
      'GET /api/downloader/quota': { success: true, data: { quota: { usedBytes: 45 * GiB, limitBytes: 50 * GiB } } },
      'GET /api/downloader/stats': { success: true, data: { activeDownloaders: 3 } },
      'GET /api/downloader/heartbeat': { success: true, data: { activeDownloaders: 9 } },
    },
    handlers: {
      dl_file: (args) => new Promise((resolve) => running.set(args.name, { args, resolve })),
      dl_cancel: () => ({ cancelled: 1 }),
      hash_files: ({ paths }) => paths.map((p) => ({ path: p, sha256: SHA('a') })),
    },
  });
  const { page } = shell;
  await page.waitForSelector(rowSel(idOf('qel_m5.zip')));
  await waitText(page, '#dl-online', '并行下载 3 人');
  assert.equal(shell.apiCalls('GET /api/downloader/heartbeat').length, 0);
  await page.check('.check-all');
  await page.click('#dl-main');
  await shell.waitForCall('dl_file', { count: 2 });
  // While downloads run, the heartbeat takes the place of the statistics request.
  await waitText(page, '#dl-online', '并行下载 9 人');
  const status = async () => (await rows(page)).map((r) => r[1]);
  assert.deepEqual(await status(), ['连接中…', '连接中…', '排队中…', '排队中…', '排队中…']);
  assert.equal(await page.textContent('#dl-main'), '取消下载');
  const first = shell.callsOf('dl_file')[0].args;
  assert.equal(first.url, 'https://qel-site.example/api/downloader/download/vehicles/qel_m1.zip?sha256=' + SHA('a'));
  assert.deepEqual([first.dir, first.name, first.expectSha256], ['/mods', 'qel_m1.zip', SHA('a')]);
  assert.deepEqual(shell.callsOf('set_config').filter((c) => c.args.key === 'pendingTasks').pop().args.value.map((x) => x.name),
    files.map((f) => f.relativePath.split('/')[1]));

  await shell.emit('dl:progress', { url: first.url, filename: 'qel_m1.zip', dest: '/mods/qel_m1.zip', phase: 'downloading',
    received: 2 * MiB, total: 4 * MiB, speedBps: 2 * MiB, resumeFrom: 0 });
  await page.waitForSelector(rowSel(idOf('qel_m1.zip')) + ' .cell-progress i[style*="50.0%"]');

  // Pause: the slot is freed only once the native call has ended.
  await page.click(rowSel(idOf('qel_m1.zip')), { button: 'right' });
  await page.click('.ctx-menu .ctx-item:has-text("暂停下载")');
  await shell.waitForCall('dl_cancel');
  assert.deepEqual(shell.callsOf('dl_cancel')[0].args, { url: first.url, name: 'qel_m1.zip' });
  await waitText(page, rowSel(idOf('qel_m1.zip')) + ' .col-status', '已暂停');
  await shell.roundTrip();
  assert.equal(shell.callsOf('dl_file').length, 2);
  running.get('qel_m1.zip').resolve({ ok: false, error: '已取消' });
  await shell.waitForCall('dl_file', { count: 3 });
  assert.equal(shell.callsOf('dl_file')[2].args.name, 'qel_m3.zip');

  // Completion with a verified digest.
  running.get('qel_m2.zip').resolve({ ok: true, path: '/mods/qel_m2.zip' });
  await waitText(page, rowSel(idOf('qel_m2.zip')) + ' .col-status', '✓ 已完成');
  await waitToast(page, 'qel_m2.zip 下载完成·已校验');
  await shell.waitForCall('dl_file', { count: 4 });
  // The page saves the list after the completion has started the next download.
  await shell.waitForCall('set_config', { where: (a) => a.key === 'downloaded' });
  assert.deepEqual(shell.callsOf('set_config').filter((c) => c.args.key === 'downloaded').pop().args.value, [idOf('qel_m2.zip')]);
  assert.ok(await page.evaluate(() => Number(document.getElementById('dl-total').dataset.progress) > 0));

  // Cancel all: the running and queued tasks stop, the paused one stays paused.
  await page.click('#dl-main');
  await waitToast(page, '3 个下载任务已取消');
  // By row: once the downloads have stopped, the finished row may already have moved down.
  const statusById = () => page.$$eval('#page-download tbody tr[data-id]', (trs) =>
    Object.fromEntries(trs.map((tr) => [tr.dataset.id, tr.querySelector('.col-status').textContent])));
  assert.deepEqual(await statusById(), Object.fromEntries([['qel_m1.zip', '已暂停'], ['qel_m2.zip', '✓ 已完成'],
    ['qel_m3.zip', '已取消'], ['qel_m4.zip', '已取消'], ['qel_m5.zip', '已取消']].map(([n, v]) => [idOf(n), v])));
  assert.equal(await page.textContent('#dl-main'), '更新/下载');
  await waitText(page, '#dl-online', '并行下载 3 人');
  // The quota (90 % used) was read at the start and after the completion; the warning shows once.
  assert.ok(shell.apiCalls('GET /api/downloader/quota').length >= 2);
  assert.equal((await toasts(page)).filter((t) => t === '今日下载流量即将用完，请留意').length, 1);
  assert.equal(await page.textContent('#dl-quota .quota-text'), '45.0G / 50G · 剩余 5.0G');
  shell.assertClean();
  await shell.close();
});

test('a double click on "更新/下载" starts one batch: the second click never lands on "取消下载"', async () => {
  const files = [1, 2, 3, 4, 5].map((i) => file('qel_m' + i + '.zip'));
  const shell = await open({
    config: { dlPath: '/mods', dlThreads: 4 },
    site: { 'GET /api/downloader/files': filesAnswer(files) },
    handlers: { dl_file: () => new Promise(() => {}), dl_cancel: () => ({ cancelled: 1 }) },
  });
  const { page } = shell;
  await page.waitForSelector(rowSel(idOf('qel_m5.zip')));
  await page.check('.check-all');
  await page.dblclick('#dl-main');
  await shell.waitForCall('dl_file', { count: 4 });
  const status = async () => (await rows(page)).map((r) => r[1]);
  assert.deepEqual(await status(), ['连接中…', '连接中…', '连接中…', '连接中…', '排队中…']);
  assert.equal(await page.textContent('#dl-main'), '取消下载');
  assert.equal(shell.callsOf('dl_cancel').length, 0);
  assert.ok(!(await toasts(page)).some((t) => /已取消/.test(t)));
  // A click of its own still cancels.
  await page.click('#dl-main');
  await waitToast(page, '5 个下载任务已取消');
  assert.equal(await page.textContent('#dl-main'), '更新/下载');
  shell.assertClean();
  await shell.close();
});

test('a login expiry pauses the whole queue and asks for the login; the same account signs in again and the slots fill', async () => {
  const files = [1, 2, 3].map((i) => file('qel_m' + i + '.zip'));
  const running = new Map();
  const shell = await open({
    clock: true,
    config: { dlPath: '/mods', dlThreads: 2 },
    site: {
      'GET /api/downloader/files': filesAnswer(files),
      // As the native side does: the sign-in's account event comes before the answer.
      'POST /api/auth/login': async (_body, _args, sh) => {
        await sh.emit('account:changed', { uid: DEMO_USER_UID });
        return { success: true, user: DEMO_USER };
      },
    },
    handlers: { dl_file: (args) => new Promise((resolve) => running.set(args.name, resolve)), dl_cancel: () => ({ cancelled: 1 }) },
  });
  const { page } = shell;
  await page.waitForSelector(rowSel(idOf('qel_m3.zip')));
  await page.check('.check-all');
  await page.click('#dl-main');
  await shell.waitForCall('dl_file', { count: 2 });
  // The page's time stands still: the first mod waits for its next attempt until the test says.
  await pauseClock(page);
  running.get('qel_m1.zip')({ ok: false, error: '下载中断：已接收 14013/20000 字节（已保留进度，重试可续传）' });
  await waitText(page, rowSel(idOf('qel_m1.zip')) + ' .col-status', '连接中断，2秒后续传（2/3）');
  assert.equal(await page.evaluate(() => DownloadPage.state.authPaused), false, 'byte counts never pause for the login');
  running.get('qel_m2.zip')({ ok: false, error: '登录已过期，请重新登录' });
  await waitText(page, '#dl-main', '重新登录并继续');
  const cells = (await rows(page)).map((r) => r[1]);
  assert.deepEqual(cells, ['等待重新登录', '等待重新登录', '等待重新登录']);
  await waitToast(page, '登录已过期，下载队列已暂停；重新登录后继续');
  await page.waitForSelector('#lg-account');
  assert.equal(await page.isHidden('#dl-retry'), true);

  // The stopped first mod was only waiting to try again: nothing of it runs, so it holds no slot.
  await page.fill('#lg-account', 'demo');
  await page.fill('#lg-password', 'pw');
  await page.click('#lg-submit');
  await page.waitForFunction(() => !DownloadPage.state.authPaused);
  assert.deepEqual(await page.evaluate(() => DownloadPage.state.tasks.map((t) => t.status)), ['downloading', 'downloading', 'queued']);
  await shell.waitForCall('dl_file', { count: 4 });
  assert.deepEqual(shell.callsOf('dl_file').slice(2).map((c) => c.args.name).sort(), ['qel_m1.zip', 'qel_m2.zip']);
  assert.equal(await page.textContent('#dl-main'), '取消下载');
  shell.assertClean();
  await shell.close();
});

test('unfinished downloads are offered again after a restart; declining forgets them', async () => {
  const files = [1, 2, 3].map((i) => file('qel_m' + i + '.zip'));
  const pending = [{ modId: idOf('qel_m3.zip'), name: 'qel_m3.zip' }, { modId: idOf('qel_m1.zip'), name: 'qel_m1.zip' }];
  for (const accept of [true, false]) {
    const shell = await open({
      config: { dlPath: '/mods', pendingTasks: pending },
      site: { 'GET /api/downloader/files': filesAnswer(files) },
      handlers: { dl_file: () => new Promise(() => {}) },
    });
    const { page } = shell;
    await page.waitForSelector('.confirm-card');
    assert.equal(await page.textContent('.confirm-card .modal-title'), '继续未完成的下载');
    assert.match(await page.textContent('.confirm-card'), /检测到上次有 2 个未完成的下载：qel_m3\.zip、qel_m1\.zip。是否继续下载？/);
    assert.equal(shell.callsOf('set_config').filter((c) => c.args.key === 'pendingTasks').length, 0, 'nothing saved before the answer');
    await page.click(accept ? '.confirm-card .btn.primary' : '.confirm-card .btn:not(.primary)');
    if (accept) {
      await shell.waitForCall('dl_file', { count: 2 });
      assert.deepEqual(shell.callsOf('dl_file').map((c) => c.args.name), ['qel_m1.zip', 'qel_m3.zip']);
      await page.waitForFunction(() => DownloadPage.state.tasks.length === 2);
    } else {
      // Declining writes the emptied list; anything started would have been asked for first.
      await shell.waitForCall('set_config', { where: (a) => a.key === 'pendingTasks' });
      assert.equal(shell.callsOf('dl_file').length, 0);
      assert.deepEqual(shell.config.pendingTasks, []);
    }
    shell.assertClean();
    await shell.close();
  }
});

test('downloads belong to their account: another account is not offered them, a switch stops them until it is back', async () => {
  const files = [1, 2, 3, 4].map((i) => file('qel_m' + i + '.zip'));
  const mine = DEMO_USER_UID, other = '20002';
  const running = new Map();
  const shell = await open({
    config: { dlPath: '/mods', dlThreads: 1, pendingTasks: [
      { modId: idOf('qel_m1.zip'), name: 'qel_m1.zip', owner: other },
      { modId: idOf('qel_m2.zip'), name: 'qel_m2.zip', owner: mine },
      { modId: idOf('qel_m3.zip'), name: 'qel_m3.zip' },
    ] },
    site: { 'GET /api/downloader/files': filesAnswer(files) },
    handlers: {
      dl_file: (args) => new Promise((resolve) => running.set(args.name, resolve)),
      dl_cancel: ({ name }) => { running.get(name)?.({ ok: false, error: '已取消' }); return { cancelled: 1 }; },
    },
  });
  const { page } = shell;
  await page.waitForSelector('.confirm-card');
  // Only this account's entries (and one saved before entries had owners) are offered.
  assert.match(await page.textContent('.confirm-card'), /检测到上次有 2 个未完成的下载：qel_m2\.zip、qel_m3\.zip。/);
  await page.click('.confirm-card .btn:not(.primary)');
  await page.waitForFunction(() => (CFG.pendingTasks || []).length === 1);
  assert.deepEqual(shell.config.pendingTasks, [{ modId: idOf('qel_m1.zip'), name: 'qel_m1.zip', owner: other }], 'the other account keeps its entry');

  // A download of this account runs; another account signs in: it stops and keeps its place.
  await page.click(rowSel(idOf('qel_m4.zip')), { button: 'right' });
  await page.click('.ctx-menu .ctx-item:has-text("下载此模组")');
  await shell.waitForCall('dl_file');
  await shell.emit('account:changed', { uid: other });
  await shell.waitForCall('dl_cancel');
  await waitText(page, rowSel(idOf('qel_m4.zip')) + ' .col-status', '已暂停');
  await page.waitForFunction((o) => (CFG.pendingTasks || []).some((x) => x.name === 'qel_m4.zip' && x.owner === o), mine);
  // The other account's list is asked about without this account's download.
  await page.evaluate(() => window.dispatchEvent(new Event('qel:download-page-shown')));
  await page.waitForSelector('.confirm-card');
  assert.match(await page.textContent('.confirm-card'), /检测到上次有 1 个未完成的下载：qel_m1\.zip。/);
  await page.click('.confirm-card .btn:not(.primary)');
  // Declining writes the list without the other account's entry; a start would have come first.
  await page.waitForFunction(() => !(CFG.pendingTasks || []).some((x) => x.name === 'qel_m1.zip'));
  assert.equal(shell.callsOf('dl_file').length, 1, 'nothing starts for the other account');

  // This account is back: its download resumes.
  await shell.emit('account:changed', { uid: mine });
  await shell.waitForCall('dl_file', { count: 2 });
  assert.equal(shell.callsOf('dl_file')[1].args.name, 'qel_m4.zip');
  shell.assertClean();
  await shell.close();
});

test('cleanup: only stray "qel_" files, confirmed in the dialog; refused while a download runs', async () => {
  let local = [
    { name: 'qel_keep', path: '/mods/qel_keep.zip', size: MiB, mtime: 1 },
    { name: 'qel_stray', path: '/mods/qel_stray.zip', size: 3 * MiB, mtime: 1 },
    { name: 'qel_locked', path: '/mods/qel_locked.zip', size: MiB, mtime: 1 },
    { name: 'qel_upper', path: '/mods/QEL_upper.zip', size: MiB, mtime: 1 }, // names come lower-cased
    { name: 'own_mod', path: '/mods/own_mod.zip', size: MiB, mtime: 1 },
    { name: 'qel_dl', path: '/mods/qel_dl.zip', size: MiB, mtime: 1 },
  ];
  let dlResolve = null;
  const shell = await open({
    config: { dlPath: '/mods', downloaded: ['qel_dl.zip'] },
    site: { 'GET /api/downloader/files': filesAnswer([file('qel_keep.zip'), file('qel_new.zip')]) },
    handlers: {
      list_local_mods: () => local,
      hash_files: ({ paths }) => paths.map((p) => ({ path: p, sha256: SHA('a') })),
      delete_files: ({ paths }) => {
        const gone = paths.filter((p) => p !== '/mods/qel_locked.zip');
        local = local.filter((e) => !gone.includes(e.path));
        return { deleted: gone.length };
      },
      dl_file: () => new Promise((r) => { dlResolve = r; }),
    },
  });
  const { page } = shell;
  await page.waitForSelector(rowSel(idOf('qel_new.zip')));
  await page.waitForFunction(() => DownloadPage.state.contextReady);
  await page.click('#dl-clean');
  await page.waitForSelector('.cleanup-card');
  assert.equal(await page.textContent('.cleanup-dir-path'), '/mods');
  assert.deepEqual(await page.$$eval('.cleanup-name', (e) => e.map((x) => x.textContent)), ['qel_stray.zip', 'qel_locked.zip']);
  assert.equal(await page.textContent('.cleanup-summary'), '已选 2 项 · 4 MB');
  await page.click('.cleanup-delete');
  await waitText(page, '.cleanup-result', '已删除 1 项。 1 项未删除，可关闭后检查文件占用或权限再重试。');
  assert.deepEqual(shell.callsOf('delete_files').map((c) => c.args.paths), [['/mods/qel_stray.zip', '/mods/qel_locked.zip']]);
  assert.deepEqual(await page.$$eval('.cleanup-name', (e) => e.map((x) => x.textContent)), ['qel_locked.zip']);
  assert.equal(await page.isChecked('.cleanup-row input'), true);
  assert.equal(await page.textContent('.cleanup-cancel'), '关闭');

  // A download started while the dialog is open refuses the deletion.
  await page.evaluate(() => DownloadPage.state.tasks.push({ id: 'tx', modId: 'x', status: 'downloading' }));
  await page.click('.cleanup-delete');
  await waitText(page, '.cleanup-result', '未能完成删除：下载任务或清理目录已变化，请关闭后重新检查。');
  assert.equal(shell.callsOf('delete_files').length, 1);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.cleanup-card').count(), 0);

  await page.click('#dl-clean');
  await waitToast(page, '请先等待下载完成或取消下载，再清理文件');
  assert.equal(await page.locator('.cleanup-card').count(), 0);
  assert.equal(dlResolve, null);
  shell.assertClean();
  await shell.close();
});

test('a verified download leaves its digest: the next rescan does not read the file again', async () => {
  let local = [];
  const shell = await open({
    config: { dlPath: '/mods' },
    site: { 'GET /api/downloader/files': filesAnswer([file('qel_a.zip')]) },
    handlers: {
      list_local_mods: () => local,
      hash_files: ({ paths }) => paths.map((p) => ({ path: p, sha256: SHA('a') })),
      pick_directory: () => '/mods',
      // The native side verified the file after the transfer and names its digest, size and time.
      dl_file: (args) => ({ ok: true, path: '/mods/' + args.name, sha256: SHA('a'), size: MiB, mtime: 77 }),
    },
  });
  const { page } = shell;
  await page.waitForFunction(() => DownloadPage.state.contextReady);
  await page.click(rowSel(idOf('qel_a.zip')), { button: 'right' });
  await page.click('.ctx-menu .ctx-item:has-text("下载此模组")');
  await waitToast(page, 'qel_a.zip 下载完成·已校验');
  await shell.waitForCall('set_config', { where: (a) => a.key === 'hashCache' });
  assert.deepEqual(shell.callsOf('set_config').filter((c) => c.args.key === 'hashCache').pop().args.value,
    { '/mods/qel_a.zip': { size: MiB, mtime: 77, sha: SHA('a') } });

  // The rescan lists the file as the download left it: the cached digest serves.
  local = [{ name: 'qel_a', path: '/mods/qel_a.zip', size: MiB, mtime: 77 }];
  let scans = shell.callsOf('list_local_mods').length;
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await shell.waitForCall('list_local_mods', { count: scans + 1 });
  // A file written since (another time) is read again; by then the first rescan had read nothing.
  local = [{ name: 'qel_a', path: '/mods/qel_a.zip', size: MiB, mtime: 78 }];
  scans = shell.callsOf('list_local_mods').length;
  await page.click('#dl-path-btn');
  await shell.waitForCall('hash_files');
  assert.equal(shell.callsOf('list_local_mods').length, scans + 1);
  assert.deepEqual(shell.callsOf('hash_files').map((c) => c.args.paths), [['/mods/qel_a.zip']]);
  shell.assertClean();
  await shell.close();
});

test('bundles for the guide and the join page: summary, start, pinned server versions, status', async () => {
  const running = new Map();
  const shell = await open({
    config: { dlPath: '/mods', dlThreads: 4 },
    site: { 'GET /api/downloader/files': filesAnswer([file('qel_a.zip'), file('qel_b.zip', { size: 2 * MiB, sha: SHA('b') })]) },
    handlers: {
      list_local_mods: () => [{ name: 'qel_a', path: '/mods/qel_a.zip', size: MiB, mtime: 5 }],
      hash_files: ({ paths }) => paths.map((p) => ({ path: p, sha256: p.endsWith('qel_b.zip') ? SHA('b') : SHA('a') })),
      dl_file: (args) => new Promise((resolve) => running.set(args.name, () => resolve({ ok: true, path: '/mods/' + args.name }))),
    },
  });
  const { page } = shell;
  await page.waitForFunction(() => DownloadPage.state.contextReady);
  const plan = await page.evaluate(() => DownloadPage.guideBundleSummary());
  assert.deepEqual(plan, { ids: [idOf('qel_b.zip')], fingerprint: `${idOf('qel_a.zip')}:${SHA('a')}|${idOf('qel_b.zip')}:${SHA('b')}`,
    path: '/mods', count: 1, totalMB: 2 });
  const moved = await page.evaluate((p) => { try { return DownloadPage.startGuideBundle({ ...p, path: '/elsewhere' }); } catch (e) { return e.message; } }, plan);
  assert.equal(moved, '下载状态或目录已变化，请重新预览');
  assert.equal(await page.evaluate((p) => DownloadPage.startGuideBundle(p), plan), 1);
  await shell.waitForCall('dl_file');
  const required = [{ name: 'qel_b.zip', size: 2 * MiB, sha256: SHA('b'), downloadAvailable: true }];
  const refused = await page.evaluate((r) => DownloadPage.startServerBundle(r).then(() => 'started', (e) => e.message), required);
  assert.equal(refused, '请先完成当前下载任务');
  running.get('qel_b.zip')();
  await page.waitForFunction(() => DownloadPage.state.tasks.every((t) => t.status === 'done'));

  // A server that runs an older version of qel_a gets exactly that version, pinned by digest.
  const older = [{ name: 'qel_a.zip', size: 3000, sha256: SHA('c'), downloadAvailable: true,
    downloadUrl: '/api/downloader/download/retained/qel_a.zip?sha256=' + SHA('c') }];
  assert.equal(await page.evaluate((r) => DownloadPage.startServerBundle(r), older), 1);
  await shell.waitForCall('dl_file', { count: 2 });
  assert.equal(shell.callsOf('dl_file')[1].args.url, 'https://qel-site.example/api/downloader/download/retained/qel_a.zip?sha256=' + SHA('c'));
  assert.deepEqual(await page.evaluate((r) => DownloadPage.serverBundleStatus(r), older), { state: 'downloading' });
  assert.ok(shell.callsOf('set_config').filter((c) => c.args.key === 'pendingTasks')
    .every((c) => c.args.value.every((x) => x.name !== 'qel_a.zip')), 'server-bundle tasks are never kept for a restart');
  running.get('qel_a.zip')();
  await page.waitForFunction(() => DownloadPage.state.tasks.every((t) => t.status !== 'downloading'));
  // The hash check of the finished file fails (the fake answers the manifest digest), so the bundle reports it.
  const status = await page.evaluate((r) => DownloadPage.serverBundleStatus(r), older);
  assert.equal(status.state, 'failed');
  assert.equal(status.message, '目标服务器版本下载失败；已停止自动进服，请查看失败原因。');
  assert.deepEqual(await page.evaluate(() => DownloadPage.serverBundleStatus([{ name: 'qel_zzz.zip', sha256: 'x' }])),
    { state: 'changed', message: '目标版本下载任务已移除，请重新准备进服' });
  shell.assertClean();
  await shell.close();
});

test('cleanup deletes in slices of 200 and trusts only the rescan', async () => {
  let local = Array.from({ length: 450 }, (_, i) => ({ name: `qel_old_${i}`, path: `/mods/qel_old_${i}.zip`, size: 1024, mtime: 1 }));
  let honest = true;
  const shell = await open({
    config: { dlPath: '/mods' },
    site: { 'GET /api/downloader/files': filesAnswer([file('qel_keep.zip')]) },
    handlers: {
      list_local_mods: () => local,
      delete_files: ({ paths }) => {
        if (honest) local = local.filter((e) => !paths.includes(e.path));
        return { deleted: paths.length };
      },
    },
  });
  const { page } = shell;
  await page.waitForFunction(() => DownloadPage.state.contextReady);
  await page.click('#dl-clean');
  await page.waitForSelector('.cleanup-card');
  assert.equal(await page.textContent('.cleanup-count'), '共 450 项');
  await page.click('.cleanup-delete');
  await waitText(page, '.cleanup-result', '已删除 450 项。');
  assert.deepEqual(shell.callsOf('delete_files').map((c) => c.args.paths.length), [200, 200, 50]);
  assert.equal(await page.textContent('.cleanup-cancel'), '完成');
  await page.click('.cleanup-cancel');

  // A native count that the folder does not confirm marks nothing as removed.
  local = [{ name: 'qel_x', path: '/mods/qel_x.zip', size: 1, mtime: 1 }, { name: 'qel_y', path: '/mods/qel_y.zip', size: 1, mtime: 1 }];
  honest = false;
  await page.click('#dl-clean');
  await page.waitForSelector('.cleanup-card');
  await page.click('.cleanup-delete');
  await waitText(page, '.cleanup-result', '删除操作已提交，但接口结果与目录复查不一致；请关闭后重新检查，暂不标记文件已删除。');
  assert.deepEqual(await page.$$eval('.cleanup-name', (e) => e.map((x) => x.textContent)), ['qel_x.zip', 'qel_y.zip']);
  shell.assertClean();
  await shell.close();
});

// Counts animation frames, chart redraws and the repeating timers by their period. The test
// waits by polling on a timer: the default polling runs on animation frames itself.
const COUNT_WORK = `(() => {
  const w = window.__work = { frames: 0, lines: 0, gauges: 0, ticks: {}, live: new Map() };
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (fn) => raf((t) => { w.frames += 1; fn(t); });
  const si = window.setInterval.bind(window), ci = window.clearInterval.bind(window);
  window.setInterval = (fn, ms, ...a) => {
    const id = si(() => { w.ticks[ms] = (w.ticks[ms] || 0) + 1; fn(...a); }, ms);
    w.live.set(id, ms);
    return id;
  };
  window.clearInterval = (id) => { w.live.delete(id); ci(id); };
  window.__setHidden = (hidden) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => hidden ? 'hidden' : 'visible' });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
    document.dispatchEvent(new Event('visibilitychange'));
  };
})();`;

test('idle: no timers, frames or redraws while nothing changes; a hidden page keeps only what downloads need', async () => {
  const shell = await open({ config: { dlPath: '/mods' }, initScript: COUNT_WORK });
  const { page } = shell;
  const POLL = { polling: 100 };
  await page.waitForFunction(() => (window.__work.ticks[1000] || 0) >= 1, null, POLL);
  await page.evaluate(() => {
    const w = window.__work;
    const c = window.Charts;
    const line = c.lineChart, gauge = c.speedGauge;
    c.lineChart = (...a) => { w.lines += 1; return line(...a); };
    c.speedGauge = (...a) => { w.gauges += 1; return gauge(...a); };
  });
  const periods = () => page.evaluate(() => Array.from(window.__work.live.values()).filter((ms) => ms >= 1000).sort((a, b) => a - b));
  const sampling = () => page.waitForFunction(() => Array.from(window.__work.live.values()).includes(1000), null, POLL);
  // The sampler has stopped, and a frame the last sample asked for has been drawn.
  const stopped = () => page.waitForFunction(() => !Array.from(window.__work.live.values()).includes(1000) &&
    !window.DownloadPage.parts.statistics.framePending() && !window.DownloadPage.state.samplesDirty, null, POLL);
  // A minute of idle samples: the line no longer changes, so the sampler stops at its next tick.
  const idleMinute = () => page.evaluate(() => { window.DownloadPage.state.samples.splice(0, Infinity, ...new Array(60).fill(0)); });
  await idleMinute();
  await stopped();
  const at = () => page.evaluate(() => {
    const w = window.__work;
    return { slow: w.ticks[5000] || 0, frames: w.frames, lines: w.lines, gauges: w.gauges };
  });
  // Nothing is drawn until the next slow tick, nor after it.
  const idle = await at();
  await page.waitForFunction((k) => (window.__work.ticks[5000] || 0) > k, idle.slow, { polling: 100 });
  const later = await at();
  assert.deepEqual([later.frames, later.lines, later.gauges], [idle.frames, idle.lines, idle.gauges]);
  assert.deepEqual(await periods(), [5000, 30000, 30000, 30000, 30000]);

  // A download wakes the sampler and the frame loop: the gauge eases and the line is drawn again.
  await page.evaluate(() => {
    window.DownloadPage.state.tasks.push({ id: 'speed', modId: 'none', status: 'downloading', speedMBs: 3, progress: 10 });
    window.DownloadPage.renderTable();
  });
  await sampling();
  await page.waitForFunction((n) => window.__work.lines > n && window.__work.gauges > 0, later.lines, POLL);
  // Once it is gone, the gauge has settled back to 0 and its minute has passed, everything stops.
  await page.evaluate(() => { window.DownloadPage.state.tasks.length = 0; });
  await page.waitForFunction(() => window.DownloadPage.state.gaugeVal === 0, null, POLL);
  await idleMinute();
  await stopped();
  const settled = await at();
  await page.waitForFunction((k) => (window.__work.ticks[5000] || 0) > k, settled.slow, { polling: 100 });
  assert.equal((await at()).frames, settled.frames);

  // Hidden: the refreshes stop too; seen again, they come back, and the idle sampler stays off.
  await page.evaluate(() => window.__setHidden(true));
  assert.deepEqual(await periods(), []);
  await page.evaluate(() => window.__setHidden(false));
  assert.deepEqual(await periods(), [5000, 30000, 30000, 30000, 30000]);
  await shell.close();
});

test('idle first minute: each sample rewrites only the line\'s caption, never the chart or the table', async () => {
  const shell = await open({ config: { dlPath: '/mods' }, initScript: COUNT_WORK });
  const { page } = shell;
  const caption = () => page.$eval('#dl-line text', (t) => t.textContent);
  // The second sample draws the first line; from then on the minute of zeros is the same line.
  await page.waitForFunction(() => /^近 \d+ 秒/.test((document.querySelector('#dl-line text') || {}).textContent || ''),
    null, { polling: 100 });
  const start = await page.evaluate(() => {
    const w = window.__work;
    w.changed = [];
    const watch = (sel, opts) => new MutationObserver((rs) => { for (const r of rs) w.changed.push(sel + ' ' + r.type); })
      .observe(document.querySelector(sel), opts);
    watch('#dl-line', { childList: true, attributes: true });
    watch('#dl-line svg', { childList: true, attributes: true });
    watch('#mods-table-wrap', { childList: true, attributes: true, subtree: true });
    return w.ticks[1000];
  });
  const first = await caption();
  await page.waitForFunction((k) => window.__work.ticks[1000] >= k + 3, start, { polling: 100 });
  await page.waitForFunction((c) => document.querySelector('#dl-line text').textContent !== c, first, { polling: 100 });
  assert.match(await caption(), /^近 \d+ 秒 · 峰值 0 Mbps$/);
  assert.notEqual(await caption(), first);
  assert.deepEqual(await page.evaluate(() => window.__work.changed), []);
  shell.assertClean();
  await shell.close();
});

// WCAG contrast of an element's text against its face laid over the faces behind it (white last).
const CONTRAST = `(el) => {
  const rgba = (s) => { const m = s.match(/[\\d.]+/g).map(Number); return { r: m[0], g: m[1], b: m[2], a: m.length > 3 ? m[3] : 1 }; };
  const over = (top, below) => ({ r: top.r * top.a + below.r * (1 - top.a), g: top.g * top.a + below.g * (1 - top.a), b: top.b * top.a + below.b * (1 - top.a), a: 1 });
  const faces = [];
  for (let e = el; e; e = e.parentElement) faces.push(rgba(getComputedStyle(e).backgroundColor));
  let bg = { r: 255, g: 255, b: 255, a: 1 };
  for (const f of faces.reverse()) bg = over(f, bg);
  const lum = (c) => { const ch = [c.r, c.g, c.b].map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; }); return 0.2126 * ch[0] + 0.7152 * ch[1] + 0.0722 * ch[2]; };
  const fg = over(rgba(getComputedStyle(el).color), bg);
  const [hi, lo] = [lum(fg), lum(bg)].sort((a, b) => b - a);
  return (hi + 0.05) / (lo + 0.05);
}`;

// One test a case, so each has the whole time limit of its own on a busy machine.
describe('download page details: each case is a fault users met, with what the page does now', () => {
  const three = filesAnswer([file('qel_echo.zip'), file('qel_alpha.zip'), file('qel_bravo.zip')]);
  const hung = [deferred(), deferred()];
  const cases = [
    ['rows from the display cache say the list is still loading instead of "all ready"', {
      initScript: withStorage({ qel_mods_cache: [{ id: 'old/qel_cached.zip', name: 'qel_cached.zip', sizeMB: 1 }] }),
      // The live list failed to come: the cached rows stay on screen.
      site: { 'GET /api/downloader/files': { ok: false, status: 0, data: { error: '主站连接异常，请检查网络后重试' } } },
    }, async ({ page }, shell) => {
      await page.waitForSelector(rowSel('old/qel_cached.zip'));
      await page.check('.check-all');
      await page.click('#dl-main');
      await waitToast(page, '模组清单仍在加载，请稍后再下载');
      await page.click(rowSel('old/qel_cached.zip'), { button: 'right' });
      await page.click('.ctx-menu .ctx-item:has-text("下载此模组")');
      assert.ok(!(await toasts(page)).includes('所选模组均已就绪'));
      assert.equal(shell.callsOf('dl_file').length, 0);
    }],
    ['a new user on a hanging catalogue sees it loading, then its failure', {
      site: { 'GET /api/downloader/files': () => hung[0].promise },
    }, async ({ page }) => {
      await waitText(page, '#page-download .row-empty', '正在读取模组清单…');
      hung[0].resolve({ ok: false, status: 0, data: {} });
      await waitText(page, '#page-download .row-empty', '模组清单读取失败：主站连接异常');
    }],
    ['a returning user\'s cached rows stop saying "检测中…" when the catalogue fails', {
      initScript: withStorage({ qel_mods_cache: [{ id: 'old/qel_cached.zip', name: 'qel_cached.zip', sizeMB: 1 }] }),
      site: { 'GET /api/downloader/files': () => hung[1].promise },
    }, async ({ page }) => {
      await page.waitForSelector(rowSel('old/qel_cached.zip'));
      assert.deepEqual(await rows(page), [['qel_cached.zip', '检测中…']]);
      hung[1].resolve({ ok: false, status: 0, data: {} });
      await waitText(page, rowSel('old/qel_cached.zip') + ' .col-status', '未能检测');
    }],
    ['a failed quota request keeps 0 of 0 but says the figure is unavailable', {
      site: { 'GET /api/downloader/files': three, 'GET /api/downloader/quota': { ok: false, status: 0, data: {} } },
    }, async ({ page }) => {
      await waitText(page, '#dl-quota .quota-text', '今日流量暂时无法读取');
      assert.equal(parseFloat(await page.$eval('#dl-quota .quota-fill', (e) => e.style.width)), 0);
      assert.deepEqual(await page.evaluate(() => [DownloadPage.state.traffic.usedGB, DownloadPage.state.traffic.quotaGB]), [0, 0]);
    }],
    ['tags share their column: a long one is shown whole beside short ones', {
      site: { 'GET /api/downloader/files': filesAnswer([file('qel_self.zip', { server: 'A', category: '车辆', nature: 'self-made' })]) },
    }, async ({ page }) => {
      await page.waitForSelector(rowSel(idOf('qel_self.zip')));
      const cut = await page.$$eval(rowSel(idOf('qel_self.zip')) + ' .badge', (bs) => bs.map((b) => [b.textContent, b.scrollWidth > b.clientWidth, b.title]));
      assert.deepEqual(cut, [['A', false, 'A'], ['车辆', false, '车辆'], ['self-made', false, 'self-made']]);
    }],
    ['a header click after a drag order sorts the rows', { site: { 'GET /api/downloader/files': three } }, async ({ page }) => {
      await page.waitForSelector(rowSel(idOf('qel_bravo.zip')));
      await page.dragAndDrop(rowSel(idOf('qel_bravo.zip')), rowSel(idOf('qel_echo.zip')));
      assert.deepEqual(await names(page), ['qel_bravo.zip', 'qel_echo.zip', 'qel_alpha.zip']);
      await page.click('th[data-sort="name"]');
      assert.equal(await page.textContent('th[data-sort="name"]'), '文件名 ▲');
      assert.deepEqual(await names(page), ['qel_alpha.zip', 'qel_bravo.zip', 'qel_echo.zip']);
      // A drop then ends the header sort: no mark claims an order the rows no longer have.
      await page.dragAndDrop(rowSel(idOf('qel_echo.zip')), rowSel(idOf('qel_alpha.zip')));
      assert.deepEqual(await names(page), ['qel_echo.zip', 'qel_alpha.zip', 'qel_bravo.zip']);
      assert.equal(await page.textContent('th[data-sort="name"]'), '文件名 ◆');
    }],
    ['the quota line: used and left to a tenth, a limit counted in bytes to a hundredth', {
      site: { 'GET /api/downloader/files': three, 'GET /api/downloader/quota': { success: true, data: { quota: { usedBytes: 3 * 1073741824 + 512 * MiB, limitBytes: 50e9 } } } },
    }, async ({ page }) => {
      await waitText(page, '#dl-quota .quota-text', '剩余');
      assert.equal(await page.textContent('#dl-quota .quota-text'), '3.5G / 46.57G · 剩余 43.1G');
      await page.locator('.stat-quota').screenshot({ path: SHOTS + '/quota-line.png' });
    }],
    ['after a batch with a failure the total bar does not stay at its partial value', {
      config: { dlPath: '/mods', dlThreads: 2 },
      site: { 'GET /api/downloader/files': three },
      handlers: {
        dl_file: (args, call, shell) => new Promise((resolve) => { shell.finish = shell.finish || {}; shell.finish[args.name] = resolve; }),
        hash_files: ({ paths }) => paths.map((p) => ({ path: p, sha256: SHA('a') })),
      },
    }, async ({ page }, shell) => {
      await page.waitForSelector(rowSel(idOf('qel_bravo.zip')));
      await page.check('.check-all');
      await page.click('#dl-main');
      await shell.waitForCall('dl_file', { count: 2 });
      shell.finish['qel_echo.zip']({ ok: true, path: '/mods/qel_echo.zip' });
      await shell.waitForCall('dl_file', { count: 3 });
      await shell.emit('dl:progress', { url: shell.callsOf('dl_file')[1].args.url, filename: 'qel_alpha.zip', dest: '/mods/qel_alpha.zip',
        phase: 'downloading', received: MiB / 2, total: MiB, speedBps: MiB, resumeFrom: 0 });
      await page.waitForSelector(rowSel(idOf('qel_alpha.zip')) + ' .cell-progress');
      await page.screenshot({ path: SHOTS + '/batch-running.png' });
      shell.finish['qel_alpha.zip']({ ok: false, error: 'HTTP 404' });
      await waitText(page, rowSel(idOf('qel_alpha.zip')) + ' .col-status', '服务器上已找不到该文件');
      await page.screenshot({ path: SHOTS + '/batch-with-failure.png' });
      shell.finish['qel_bravo.zip']({ ok: true, path: '/mods/qel_bravo.zip' });
      await waitToast(page, '部分文件下载失败');
      await page.waitForFunction(() => document.getElementById('dl-total').dataset.progress === '-1', null);
      assert.equal(await page.isVisible('#dl-retry'), true, 'the failure stays in view through its row and the retry button');
      await page.screenshot({ path: SHOTS + '/batch-failed-settled.png' });
    }],
    // A long folder gives way in its middle: its start and its own name (with the separator
    // before it) stay in sight whole, at every window size; no ellipsis stands over a letter of
    // the name.
    ['filter chips are readable and the download folder shows its start and its own name', {
      config: { dlPath: '/home/user/Documents/BeamNG.drive/0.35/岚途客/很长很长的目录名/Downloads' },
      site: { 'GET /api/downloader/files': three },
    }, async ({ page }) => {
      await page.waitForSelector('.chip-group[data-dim="series"] .chip[data-value="A"]');
      await page.mouse.move(600, 5);
      const ratios = await page.$$eval('.dl-chips .chip', (chips, f) => chips.map((c) => eval(f)(c)), CONTRAST);
      assert.ok(ratios.length >= 4 && ratios.every((r) => r >= 4.5), ratios.join(' '));
      for (const size of [{ width: 1261, height: 788 }, { width: 900, height: 600 }, { width: 600, height: 400 }]) {
        await page.setViewportSize(size);
        await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
        const path = await page.$eval('#dl-path-text', (el) => {
          const box = el.getBoundingClientRect();
          const chars = [];
          const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
          for (let n = walk.nextNode(); n; n = walk.nextNode()) for (let i = 0; i < n.length; i++) chars.push([n, i]);
          const text = chars.map(([n, i]) => n.data[i]).join('');
          // A character is seen when it lies in the box and the block holding it cuts nothing
          // (a block that cuts its text draws an ellipsis over its end).
          const holder = (n) => { let e = n.parentElement; while (getComputedStyle(e).display === 'inline') e = e.parentElement; return e; };
          const seen = ([n, i]) => {
            const r = document.createRange();
            r.setStart(n, i);
            r.setEnd(n, i + 1);
            const q = r.getBoundingClientRect(), h = holder(n), hb = h.getBoundingClientRect();
            const cuts = h.scrollWidth > h.clientWidth + 1;
            return q.left >= box.left - 0.5 && q.right <= box.right + 0.5 && q.right <= hb.right + 0.5 && (!cuts || q.right < hb.right - 16);
          };
          const name = text.lastIndexOf('/');
          return { text, start: seen(chars[0]), unseen: chars.slice(name).filter((c) => !seen(c)).map(([n, i]) => n.data[i]).join(''),
            cut: el.scrollWidth > el.clientWidth + 1 || Array.from(el.querySelectorAll('*')).some((e) => e.scrollWidth > e.clientWidth + 1) };
        });
        const label = size.width + '×' + size.height;
        assert.equal(path.text, '/home/user/Documents/BeamNG.drive/0.35/岚途客/很长很长的目录名/Downloads', label);
        assert.ok(path.cut, `${label}: the path is too long for its box here`);
        assert.ok(path.start, `${label}: the path's start is in sight`);
        assert.equal(path.unseen, '', `${label}: the folder's own name is whole`);
      }
      await page.locator('.dl-footer').screenshot({ path: SHOTS + '/footer-path.png' });
    }],
    ['rows stay under the pointer once downloads stop, and regroup when it leaves', {
      clock: true,
      config: { dlPath: '/mods' },
      site: { 'GET /api/downloader/files': three },
      handlers: {
        dl_file: (args, call, shell) => new Promise((resolve) => { shell.finishOne = resolve; }),
        hash_files: ({ paths }) => paths.map((p) => ({ path: p, sha256: SHA('a') })),
      },
    }, async ({ page }, shell) => {
      await page.waitForSelector(rowSel(idOf('qel_echo.zip')));
      await page.click(rowSel(idOf('qel_echo.zip')), { button: 'right' });
      await page.click('.ctx-menu .ctx-item:has-text("下载此模组")');
      await shell.waitForCall('dl_file');
      await page.hover(rowSel(idOf('qel_echo.zip')) + ' .col-name');
      shell.finishOne({ ok: true, path: '/mods/qel_echo.zip' });
      await waitText(page, rowSel(idOf('qel_echo.zip')) + ' .col-status', '已完成');
      await page.clock.fastForward(5000);
      assert.deepEqual(await names(page), ['qel_echo.zip', 'qel_alpha.zip', 'qel_bravo.zip'], 'nothing moved under the pointer');
      await page.mouse.move(600, 5);
      await page.waitForFunction(() => document.querySelector('#page-download tbody tr').dataset.id === 'vehicles/qel_alpha.zip');
      assert.deepEqual(await names(page), ['qel_alpha.zip', 'qel_bravo.zip', 'qel_echo.zip']);
    }],
    ['typed keys only note the search: the table follows once they rest, and no match says so', {
      clock: true,
      site: { 'GET /api/downloader/files': three },
    }, async ({ page }) => {
      await page.waitForSelector(rowSel(idOf('qel_echo.zip')));
      await pauseClock(page);
      await page.click('#dl-search');
      for (const key of 'zzz') {
        await page.keyboard.type(key);
        assert.deepEqual([(await names(page)).length, await page.textContent('#dl-count')], [3, '共 3 项'], 'no redraw for a key');
      }
      await page.clock.runFor(1000);
      await page.waitForSelector('#page-download .row-empty');
      assert.equal(await page.textContent('#page-download .row-empty'), '没有符合当前筛选或搜索条件的模组');
      assert.equal(await page.textContent('#dl-count'), '共 0 项');
    }],
  ];
  for (const [name, { clock, ...opts }, run] of cases) {
    test(name, async () => {
      mkdirSync(SHOTS, { recursive: true });
      const shell = await env.open({ reducedMotion: true, goto: false, config: { dlPath: '/mods' }, ...opts,
        initScript: RECORD_TOASTS + (opts.initScript || '') });
      if (clock) await shell.page.clock.install();
      await shell.page.goto(shell.url);
      await shell.page.waitForSelector('#page-download #dl-main', { state: 'attached', timeout: 0 });
      await run(shell, shell);
      shell.assertClean();
      await shell.close();
    });
  }
});
