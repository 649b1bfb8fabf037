// Flows across the pages' dialogs and the download queue: a sign-in while a batch runs, the
// resume question meeting the update offer, and dialogs asked for while another is open.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEnv, DEMO_USER } from './harness/index.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

const SHA = (c) => c.repeat(64);
const MiB = 1048576;
const file = (name) => ({ relativePath: 'vehicles/' + name, server: 'A', category: '车辆', nature: '公开', size: MiB,
  contentUpdatedAt: Date.UTC(2026, 2, 1), sha256: SHA('a') });
const idOf = (name) => 'vehicles/' + name;
const FILES = { success: true, data: { files: [1, 2, 3].map((i) => file('qel_m' + i + '.zip')) } };
const rowSel = (id) => `#page-download tbody tr[data-id="${id}"]`;

// Every confirm the pages ask, in order, also the ones still waiting for their turn.
const RECORD_CONFIRMS = `(() => {
  let ui;
  window.__asked = [];
  Object.defineProperty(window, 'UI', { configurable: true, get: () => ui, set: (v) => {
    ui = v;
    const orig = v.confirm;
    v.confirm = (o) => { window.__asked.push(o && o.title); return orig(o); };
  } });
})();`;

async function openPage(opts) {
  const shell = await env.open({ reducedMotion: true, initScript: RECORD_CONFIRMS, ...opts });
  await shell.page.waitForSelector(rowSel(idOf('qel_m3.zip')));
  return shell;
}
const cardTitles = (page) => page.$$eval('#modal-root .modal-title', (h) => h.map((x) => x.textContent));
const savedPending = (shell) => (shell.config.pendingTasks || []).map((x) => x.name);

test('a sign-in during a batch: no question about running downloads, nothing fetched twice, every completion kept', async () => {
  // The native side sends one event per sign-in. (A sign-out between, the older pair of events,
  // is an account change: it stops the downloads, which resume when the same account is back.)
  for (const events of [[{ uid: String(DEMO_USER.uid) }]]) {
    const running = new Map();
    const shell = await openPage({
      config: { dlPath: '/mods', dlThreads: 2 },
      site: { 'GET /api/downloader/files': FILES },
      handlers: {
        dl_file: (args) => new Promise((resolve) => running.set(args.name, resolve)),
        dl_cancel: () => ({ cancelled: 1 }),
        hash_files: ({ paths }) => paths.map((p) => ({ path: p, sha256: SHA('a') })),
      },
    });
    const { page } = shell;
    await page.check('.check-all');
    await page.click('#dl-main');
    await shell.waitForCall('dl_file', { count: 2 });
    running.get('qel_m1.zip')({ ok: true, path: '/mods/qel_m1.zip' });
    await shell.waitForCall('dl_file', { count: 3 });
    await page.waitForFunction(() => CFG.pendingTasks.length === 2);
    assert.deepEqual(savedPending(shell), ['qel_m2.zip', 'qel_m3.zip']);

    const reads = shell.apiCalls('GET /api/downloader/files').length;
    for (const e of events) await shell.emit('account:changed', e);
    await page.evaluate(() => window.dispatchEvent(new Event('qel:download-page-shown')));
    await page.waitForFunction(() => DownloadPage.state.contextReady);
    assert.ok(shell.apiCalls('GET /api/downloader/files').length > reads, 'the list was read for the new account');
    assert.deepEqual(await cardTitles(page), [], JSON.stringify(events));
    assert.deepEqual(await page.evaluate(() => window.__asked), []);

    running.get('qel_m2.zip')({ ok: true, path: '/mods/qel_m2.zip' });
    running.get('qel_m3.zip')({ ok: true, path: '/mods/qel_m3.zip' });
    await page.waitForFunction(() => DownloadPage.state.tasks.every((t) => t.status === 'done'));
    assert.deepEqual(shell.callsOf('dl_file').map((c) => c.args.name), ['qel_m1.zip', 'qel_m2.zip', 'qel_m3.zip']);
    assert.deepEqual(shell.config.downloaded, ['qel_m1.zip', 'qel_m2.zip', 'qel_m3.zip'].map(idOf));
    assert.equal(shell.callsOf('dl_cancel').length, 0);
    assert.deepEqual(savedPending(shell), []);
    shell.assertClean();
    await shell.close();
  }
});

test('the resume question and the update offer: the offer waits its turn, the list survives either answer', async () => {
  const pending = [{ modId: idOf('qel_m1.zip'), name: 'qel_m1.zip' }, { modId: idOf('qel_m3.zip'), name: 'qel_m3.zip' }];
  for (const [answer, downloads, saved] of [
    ['继续下载', ['qel_m1.zip', 'qel_m3.zip'], ['qel_m1.zip', 'qel_m3.zip']],
    ['取消', [], []],
  ]) {
    const shell = await openPage({
      config: { dlPath: '/mods', pendingTasks: pending },
      site: {
        'GET /api/downloader/files': FILES,
        'GET /downloads/version.json': { version: '1.6.0', sha256: SHA('b'), channel: 'stable', platform: 'linux-x64' },
      },
      handlers: { dl_file: () => new Promise(() => {}) },
    });
    const { page } = shell;
    // The offer comes a few seconds after the start, while the question is still open.
    await page.waitForFunction(() => window.__asked.length === 2, null);
    assert.deepEqual(await page.evaluate(() => window.__asked), ['继续未完成的下载', '发现新版本 v1.6.0']);
    assert.deepEqual(await cardTitles(page), ['继续未完成的下载'], 'one dialog at a time');
    assert.deepEqual(savedPending(shell), ['qel_m1.zip', 'qel_m3.zip'], 'unanswered: the list is kept');

    await page.click(`#modal-root .modal-foot .btn:text-is("${answer}")`);
    await page.waitForFunction(() => document.querySelector('#modal-root .modal-title')?.textContent === '发现新版本 v1.6.0');
    await page.click('#modal-root .modal-foot .btn:text-is("暂不更新")');
    await page.waitForFunction(() => !document.querySelector('#modal-root .modal-mask'));
    if (downloads.length) await shell.waitForCall('dl_file', { count: downloads.length });
    assert.deepEqual(shell.callsOf('dl_file').map((c) => c.args.name), downloads, answer);
    await page.waitForFunction((n) => (window.CFG.pendingTasks || []).length === n, saved.length);
    assert.deepEqual(savedPending(shell), saved, answer);
    shell.assertClean();
    await shell.close();
  }
});

test('stacked dialogs wait their turn, and every one settles exactly once', async () => {
  const shell = await env.open({ reducedMotion: true });
  const { page } = shell;
  await page.waitForSelector('#app-root:not(.hidden)');

  // Two confirms: the second waits for the first; each answer goes to its own caller.
  await page.evaluate(() => {
    window.__got = {};
    UI.confirm({ title: '一' }).then((v) => { window.__got.one = v; });
    UI.confirm({ title: '二' }).then((v) => { window.__got.two = v; });
  });
  assert.deepEqual(await cardTitles(page), ['一']);
  await page.click('.modal-foot .btn.primary');
  assert.deepEqual(await cardTitles(page), ['二']);
  await page.mouse.click(30, 400);
  await page.waitForFunction(() => 'two' in window.__got);
  assert.deepEqual(await page.evaluate(() => window.__got), { one: true, two: false });

  // The cleanup dialog with a dialog arriving behind it: both end, and the cleanup opens again.
  const cleanup = () => page.evaluate(() => {
    window.__cleaned = ModCleanup.show({ files: [{ path: '/mods/qel_x.zip', name: 'qel_x.zip', size: 1024 }], directory: '/mods',
      remove: async () => ({ removed: [] }) }).then(() => 'closed');
  });
  await cleanup();
  await page.evaluate(() => { window.__late = UI.confirm({ title: '稍后' }); });
  assert.deepEqual(await cardTitles(page), ['删除无用模组']);
  await page.click('.cleanup-cancel');
  assert.equal(await page.evaluate(() => window.__cleaned), 'closed');
  assert.deepEqual(await cardTitles(page), ['稍后']);
  await page.click('.modal-foot .btn:not(.primary)');
  assert.equal(await page.evaluate(() => window.__late), false);
  await cleanup();
  assert.deepEqual(await cardTitles(page), ['删除无用模组'], 'the cleanup opens again');
  await page.click('.cleanup-cancel');

  // A re-login and a diagnostics export asked for behind a confirm wait, then work.
  shell.site('POST /api/auth/login', { success: true, user: DEMO_USER });
  shell.on('diagnostic_sources', () => ({ message: '未找到正在运行的游戏', candidates: [] }));
  await page.evaluate(() => {
    window.__first = UI.confirm({ title: '先问' });
    window.__login = Api.reauthenticate();
    window.__export = bridge.exportDiagnostics('1.5.14');
  });
  await shell.waitForCall('diagnostic_sources');
  assert.deepEqual(await cardTitles(page), ['先问']);
  await page.click('.modal-foot .btn.primary');
  await page.waitForSelector('#lg-account');
  await page.fill('#lg-account', 'demo');
  await page.fill('#lg-password', 'pw');
  await page.press('#lg-password', 'Enter');
  assert.deepEqual(await page.evaluate(() => window.__login), DEMO_USER);
  await page.waitForSelector('#diagnostic-source');
  await page.click('.modal-foot .btn:not(.primary)');
  assert.deepEqual(await page.evaluate(() => window.__export), { ok: false, cancelled: true });

  // Thrown away unanswered (a failed start-up): shown and waiting dialogs settle as unanswered.
  await page.evaluate(() => { window.__agreement = Agreement.open({ readOnly: true }); });
  await page.waitForSelector('.agreement-text');
  const dropped = await page.evaluate(async () => {
    const all = [window.__agreement, UI.confirm({ title: '甲' }), Login.showDialog(),
      ModCleanup.show({ files: [], remove: async () => ({}) }).then(() => 'closed')];
    UI.closeModals();
    return Promise.all(all);
  });
  assert.deepEqual(dropped, [null, null, null, 'closed']);
  assert.equal(await page.locator('#modal-root > *').count(), 0);
  shell.assertClean();
  await shell.close();
});
