// The one-click join flow against a scripted native side: the account check, the
// preparation answers and their dialogs, status polling and stall notes, the
// download continuation, the probe watch and stale answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startEnv, pauseClock } from './harness/index.mjs';

const OUT = process.env.QEL_SCREENSHOT_DIR || join(tmpdir(), 'qel-page-screens');
mkdirSync(OUT, { recursive: true });

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

const CAT = { servers: [
  { id: 'a1', name: 'A1 | 西海岸-1服', host: '8.8.8.8', port: 30814 },
  { id: 'b1', name: 'B1 | 意大利-1服', host: '8.8.4.4', port: 30815 }
] };
const MOD = (name) => ({ name, size: 1048576, sha256: 'a'.repeat(64), downloadAvailable: true });
const ACCOUNT = (over = {}) => ({ authorized: true, username: 'driver', saved: true, reason: '', gameRunning: false, ...over });
function deferred() { let resolve; const promise = new Promise((r) => { resolve = r; }); return { promise, resolve }; }

// A stand-in account panel that records how it was opened and can finish a login.
const PANEL = `(() => {
  window.__panel = [];
  let real;
  Object.defineProperty(window, 'BeammpAccount', { configurable: true, get: () => ({
    status: () => window.bridge.joinAccountStatus(),
    label: (s) => (s && s.authorized ? 'BeamMP已登录' : 'BeamMP待登录'),
    open: (o) => { window.__panel.push(o); }
  }), set: (v) => { real = v; } });
  window.__finishLogin = () => { const o = window.__panel[window.__panel.length - 1]; if (o && o.onReady) o.onReady(false); };
})();`;
// Dialog answers queued by the test; every dialog's title and text are recorded.
const DIALOGS = `(() => {
  window.__dialogs = []; window.__answers = [];
  let ui;
  Object.defineProperty(window, 'UI', { configurable: true, get: () => ui, set: (v) => {
    ui = v;
    v.confirm = (o) => { window.__dialogs.push([o.title, o.message, o.okText, !!o.html]);
      return Promise.resolve(window.__answers.length ? window.__answers.shift() : false); };
    const toast = v.toast;
    window.__toasts = [];
    v.toast = (m, k) => { window.__toasts.push([String(m), k]); return toast(m, k); };
  } });
})();`;

async function openFlow(handlers = {}, opts = {}) {
  const shell = await env.open({
    reducedMotion: true, goto: !opts.clock, initScript: PANEL + DIALOGS,
    site: { 'GET /api/downloader/join-servers?view=directory': { success: true, data: CAT },
      'GET /api/downloader/join-servers': { success: true, data: CAT },
      'GET /api/web-map/servers': { servers: [] } },
    handlers: { join_account_status: () => ACCOUNT(), join_cancel: () => ({ cancelled: false, message: '已取消自动进服' }),
      join_finish: () => ({ finished: true }), ...handlers },
    ...opts.shell
  });
  const { page } = shell;
  if (opts.clock) { await page.clock.install(); await page.goto(shell.url); }
  await page.waitForSelector('#app-root:not(.hidden)');
  await page.evaluate(() => App.go('join'));
  await page.waitForSelector('#page-join [data-join-start]:not([disabled])');
  if (opts.clock) await pauseClock(page);
  return shell;
}
const phase = (page) => page.$eval('#page-join [data-join-runtime]', (e) => e.getAttribute('data-state'));
const infoText = (page) => page.$eval('#page-join [data-info]', (e) => e.textContent);
const waitPhase = (page, p) => page.waitForFunction((x) => document.querySelector('#page-join [data-join-runtime]').getAttribute('data-state') === x, p);
const dialogs = (page) => page.evaluate(() => window.__dialogs);
const answer = (page, ...a) => page.evaluate((x) => { window.__answers.push(...x); }, a);
const start = (page) => page.click('#page-join [data-join-start]');

test('account check: game running without a saved login goes straight on; otherwise the panel, then the join', async () => {
  let status = ACCOUNT({ authorized: false, gameRunning: true });
  const shell = await openFlow({
    join_account_status: () => status,
    join_prepare: () => ({ ready: false, missing: [MOD('m1.zip')] })
  });
  const { page } = shell;
  await start(page);
  await shell.waitForCall('join_prepare');
  await waitPhase(page, 'missing');
  assert.equal(await page.evaluate(() => window.__panel.length), 0);
  assert.deepEqual(shell.callsOf('join_prepare')[0].args.allowCreate, false);

  status = ACCOUNT({ authorized: false, gameRunning: false });
  await start(page);
  await page.waitForFunction(() => window.__panel.length === 1);
  assert.equal(shell.callsOf('join_prepare').length, 1, 'no preparation before the login');
  status = ACCOUNT();
  const statusCalls = shell.callsOf('join_account_status').length;
  await page.evaluate(() => window.__finishLogin());
  await shell.waitForCall('join_prepare', { count: 2 });
  assert.equal(shell.callsOf('join_account_status').length, statusCalls + 1, 'read once after the login, not again by the restart');
  assert.equal(shell.callsOf('join_prepare')[1].args.useCurrentLogin, false);
  shell.assertClean();
  await shell.close();
});

test('preparation answers: dialogs as text, each decision and its configuration key', async () => {
  const answers = [];
  const shell = await openFlow({ join_prepare: () => answers.shift() });
  const { page } = shell;
  const evil = '<img src=x onerror="window.__pwned=1">';

  // Helper setup declined keeps the mods; confirmed re-runs with allowCreate.
  answers.push({ setupRequired: true, directory: '\\\\?\\C:\\Users\\u\\BeamNG', message: evil });
  await start(page);
  await waitPhase(page, 'idle');
  await page.waitForFunction(() => /已取消安装辅助组件/.test(document.querySelector('#page-join [data-info]').textContent));
  let d = (await dialogs(page)).pop();
  assert.deepEqual(d, ['安装一键进服辅助组件', evil + '：C:\\Users\\u\\BeamNG', '安装并继续', false]);

  answers.push({ setupRequired: true, directory: '/g', message: '需要安装' }, { ready: true, message: '已准备好' });
  shell.on('join_status', () => ({ state: 'waiting', message: '等待游戏启动' }));
  await answer(page, true);
  await start(page);
  await shell.waitForCall('join_prepare', { count: 3 });
  const calls = shell.callsOf('join_prepare');
  assert.equal(calls[2].args.allowCreate, true);
  assert.notEqual(calls[2].args.requestId, calls[1].args.requestId);
  await shell.waitForCall('join_status');
  assert.equal(shell.callsOf('join_status')[0].args.requestId, calls[2].args.requestId);
  await page.click('#page-join [data-join-cancel]');
  await waitPhase(page, 'cancelled');
  assert.equal(await infoText(page), '已取消自动进服');

  // Directory selection and launcher confirmation store their keys.
  answers.push({ directorySelectionRequired: true, detectedDirectory: '/home/u/BeamNG/current', message: '检测到目录' });
  await answer(page, true);
  await start(page);
  await page.waitForFunction(() => /已保存实际游戏用户目录/.test(document.querySelector('#page-join [data-info]').textContent));
  answers.push({ launcherDirectoryConfirmationRequired: true, workingDirectory: '/opt/BeamMP', message: '请确认' });
  await answer(page, true);
  await start(page);
  await page.waitForFunction(() => /工作目录已确认/.test(document.querySelector('#page-join [data-info]').textContent));
  assert.deepEqual(shell.callsOf('set_config').map((c) => [c.args.key, c.args.value]),
    [['offlineModsPath', '/home/u/BeamNG/current'], ['launcherWorkingDir', '/opt/BeamMP']]);
  // The info line is hidden: each saved choice is also said in a toast.
  assert.deepEqual(await page.evaluate(() => window.__toasts.filter((t) => t[1] === 'ok').map((t) => t[0])),
    ['已保存实际游戏用户目录，请再次点击一键进服；首次安装辅助组件前需关闭游戏。', '工作目录已确认，请再次点击一键进服；保存的 BeamMP 授权将正常复用。']);
  assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length + (window.__pwned ? 1 : 0)), 0);
  shell.assertClean();
  await shell.close();
});

test('needs_login cancels the native join and opens the panel; the login restarts without a status check', async () => {
  let n = 0;
  const shell = await openFlow({
    join_prepare: () => ({ ready: true, message: '等待' }),
    join_status: () => (n++ === 0 ? { state: 'needs_login', message: '需要登录' } : { state: 'connected', message: '已进入' })
  });
  const { page } = shell;
  await start(page);
  await waitPhase(page, 'needs_login');
  await page.waitForFunction(() => window.__panel.length === 1);
  assert.ok(shell.callsOf('join_cancel').length >= 2, 'cancelled before the preparation and after needs_login');
  const statusCalls = shell.callsOf('join_account_status').length;
  await page.evaluate(() => window.__finishLogin());
  await waitPhase(page, 'connected');
  assert.equal(shell.callsOf('join_account_status').length, statusCalls + 1);
  assert.equal(shell.callsOf('join_prepare').length, 2);
  assert.equal(shell.callsOf('join_finish').length, 1);
  shell.assertClean();
  await shell.close();
});

test('stall notes: 179 s nothing, 180 s the muted note with export; a new message resets; unknown states never stall', async () => {
  let answer = { state: 'loading_map', message: '载入中', loadingMessage: 'A' };
  let served = 0;
  const shell = await openFlow({ join_prepare: () => ({ ready: true, message: '等待' }),
    join_status: () => { served++; return answer; } }, { clock: true });
  const { page } = shell;
  await start(page);
  await waitPhase(page, 'loading_map');
  // Each step fires the one pending poll; its answer is handled at the standing clock's time.
  // The page's timers stand still, so the wait for the answer happens out here.
  const step = async (ms) => {
    const n = served;
    await page.clock.fastForward(ms);
    for (let i = 0; served === n; i++) {
      if (i > 1000) throw new Error('no poll after the clock step');
      await new Promise((r) => setTimeout(r, 10));
    }
    await page.evaluate(() => 0);
    await page.evaluate(() => 0);
  };
  await step(179000);
  assert.equal(await page.isHidden('#page-join .join-error'), true, 'no note at 179 s');
  await step(1000);
  const note = await page.textContent('#page-join .join-error');
  assert.match(note, /^载入中；载入地图阶段已 180 秒未收到新的进度，可继续等待或导出进服诊断。尚不能判定失败。$/);
  assert.equal(await page.$eval('#page-join .join-error', (e) => e.classList.contains('is-note')), true);
  assert.equal(await page.isVisible('#page-join [data-join-export]'), true);

  answer = { state: 'loading_map', message: '载入中', loadingMessage: 'B' };
  await step(500);
  assert.equal(await page.isHidden('#page-join .join-error'), true, 'a new loading message resets the clock');

  answer = { state: 'mystery', message: '未知' };
  await step(500);
  assert.equal(await page.textContent('#page-join [data-phase]'), '等待游戏响应');
  await step(400000);
  assert.equal(await page.isHidden('#page-join .join-error'), true, 'an unknown state never stalls');
  shell.assertClean();
  await shell.close();
});

test('download continuation: waits for unrelated paused downloads, cancelling keeps the downloads', async () => {
  const shell = await openFlow({ join_prepare: () => ({ ready: false, missing: [MOD('m1.zip'), MOD('m2.zip')] }) }, { clock: true });
  const { page } = shell;
  await page.evaluate(() => {
    window.__bundle = 'downloading';
    Object.assign(DownloadPage, {
      checkServerBundle: async () => [],
      startServerBundle: async (req) => { window.__queued = req.map((r) => r.name); return req.length; },
      serverBundleStatus: () => ({ state: window.__bundle, message: '暂停中' })
    });
    DownloadPage.state.tasks = [];
  });
  await start(page);
  await waitPhase(page, 'missing');
  assert.deepEqual(await page.$$eval('#page-join [data-missing] li', (l) => l.map((x) => x.textContent)), ['m1.zip', 'm2.zip']);
  await page.click('#page-join [data-join-download]');
  await waitPhase(page, 'downloading');
  assert.deepEqual(await page.evaluate(() => window.__queued), ['m1.zip', 'm2.zip']);
  assert.equal(await page.textContent('#page-join [data-join-download]'), '已加入下载');

  await page.evaluate(() => { window.__bundle = 'ready'; DownloadPage.state.tasks = [{ id: 'x', status: 'paused' }]; });
  await page.clock.runFor(1100);
  await page.waitForFunction(() => /请先完成或取消其他下载任务/.test(document.querySelector('#page-join [data-info]').textContent));
  assert.equal(shell.callsOf('join_prepare').length, 1);

  await page.click('#page-join [data-join-cancel]');
  await waitPhase(page, 'cancelled');
  assert.equal(await infoText(page), '已取消下载后自动进服；下载任务仍保留在下载站。');
  assert.equal(await page.evaluate(() => DownloadPage.state.tasks.length), 1);
  await page.clock.fastForward(5000);
  assert.equal(shell.callsOf('join_prepare').length, 1, 'nothing restarts after the cancel');
  shell.assertClean();
  await shell.close();
});

test('probe watch: a verified probe that cannot be saved ends in error; a failed cancel keeps the probe watched', async () => {
  let probe = { state: 'verified', directory: '/g', message: '已验证' };
  let cancelFails = true;
  const shell = await openFlow({
    join_prepare: () => ({ directoryVerificationRequired: true, canProbe: true, candidate: '/g', probe: { probeId: 'a'.repeat(32) }, message: '验证中' }),
    game_directory_probe: (args) => {
      if (args.action === 'cancel' && cancelFails) throw new Error('游戏正在运行');
      return args.action === 'cancel' ? { cancelled: true } : probe;
    },
    // The saved configuration comes back with another folder.
    set_config: (args, _c, sh) => ({ ...sh.config, [args.key]: '/somewhere/else' })
  }, { clock: true });
  const { page } = shell;
  await start(page);
  await waitPhase(page, 'error');
  assert.equal(await infoText(page), '已验证目录未能保存，请到设置中核对。');

  probe = { state: 'waiting', message: '等待游戏日志' };
  await start(page);
  await page.waitForFunction(() => document.querySelector('#page-join [data-join-start]').textContent === '正在验证游戏目录…');
  await page.click('#page-join [data-join-cancel]');
  await page.waitForFunction(() => /取消失败：探针清理未确认：游戏正在运行；不会自动新增探针。/.test(document.querySelector('#page-join [data-info]').textContent));
  assert.equal(await page.textContent('#page-join [data-join-start]'), '正在验证游戏目录…', 'still watched');
  const polls = shell.callsOf('game_directory_probe').filter((c) => c.args.action === 'status').length;
  await page.clock.fastForward(10000);
  assert.equal(shell.callsOf('game_directory_probe').filter((c) => c.args.action === 'status').length, polls, 'no new poll, no new probe');
  assert.equal(shell.callsOf('game_directory_probe').filter((c) => c.args.action === 'start').length, 0);
  cancelFails = false;
  await page.click('#page-join [data-join-cancel]');
  await waitPhase(page, 'cancelled');
  assert.equal(await page.textContent('#page-join [data-join-start]'), '一键进服');
  shell.assertClean();
  await shell.close();
});

test('several installations: the player is shown each one and led to the settings page, no probe offered', async () => {
  const choices = [{ directory: '/home/u/.local/share/BeamNG/BeamNG.drive/current/mods', installation: '本机（Linux）' },
    { directory: '/s/pfx/drive_c/users/steamuser/AppData/Local/BeamNG/BeamNG.drive/current/mods', installation: 'Steam Play（Proton）' }];
  const ask = '检测到多套游戏安装（本机（Linux）、Steam Play（Proton））都有可用的用户目录，无法确认你在用哪一套；请在设置的「线下模组文件夹」中选择你在用的那一套。';
  const shell = await openFlow({
    join_prepare: () => ({ directoryVerificationRequired: true, canProbe: true, candidate: choices[0].directory, probe: null,
      maxAttempts: 3, message: ask, installationChoices: choices })
  });
  const { page } = shell;
  await answer(page, true);
  await start(page);
  await page.waitForSelector('#page-settings.active');
  assert.deepEqual(await dialogs(page), [['选择你在用的游戏安装',
    [ask, '本机（Linux）：' + choices[0].directory, 'Steam Play（Proton）：' + choices[1].directory].join('\n'), '前往设置选择', false]]);
  assert.equal(shell.callsOf('game_directory_probe').length, 0);
  shell.assertClean();
  await shell.close();
});

test('stale answers: an account change drops a preparation in flight and its answer', async () => {
  const gate = deferred();
  const shell = await openFlow({ join_prepare: async () => { await gate.promise; return { ready: true, message: '过期的答案' }; } });
  const { page } = shell;
  await start(page);
  await shell.waitForCall('join_prepare');
  await shell.emit('account:changed', { uid: '' });
  gate.resolve();
  await shell.roundTrip();
  assert.equal(shell.callsOf('join_status').length, 0, 'no poll for a dropped request');
  assert.equal(await phase(page), 'idle');
  shell.assertClean();
  await shell.close();
});

// What the user can actually see in each state: the start button's label and, only for
// errors and stall notes, the sidebar's error area. The info line and phase label stay in
// the hidden runtime block; a selected card looks like the others.
const seen = (page, sel) => page.$eval(sel, (e) => {
  const r = e.getBoundingClientRect();
  return e.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true }) && r.width > 0 && r.height > 0;
});
async function visibleFeedback(page) {
  return page.evaluate(() => {
    const q = (s) => document.querySelector('#page-join ' + s);
    const shown = (e) => !!e && e.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true }) &&
      e.getBoundingClientRect().width > 0 && e.getBoundingClientRect().height > 0;
    return { start: shown(q('[data-join-start]')) ? q('[data-join-start]').textContent : null,
      startEnabled: !q('[data-join-start]').disabled, cancelEnabled: !q('[data-join-cancel]').disabled,
      error: shown(q('.join-error')) ? q('.join-error').textContent : null,
      help: shown(q('[data-join-export]')) };
  });
}

test('visible feedback while waiting, after a cancel and once connected; screenshots of each', async () => {
  let state = { state: 'waiting', message: '等待游戏启动' };
  const shell = await openFlow({ join_prepare: () => ({ ready: true, message: '已准备好' }), join_status: () => state });
  const { page } = shell;
  const cardLook = (id) => page.$eval('#page-join [data-server="' + id + '"]', (b) => {
    const card = b.closest('.join-server-option'); const surface = card.querySelector('.server-card-surface');
    const cs = getComputedStyle(surface); return [cs.backgroundColor, cs.boxShadow, cs.outlineStyle, getComputedStyle(card).transform].join('|');
  });
  await page.click('#page-join [data-server="b1"]');
  await page.waitForFunction(() => document.querySelector('#page-join [data-server="b1"]').getAttribute('aria-pressed') === 'true');
  await page.mouse.move(2, 2);
  assert.equal(await cardLook('b1'), await cardLook('a1'), 'the selection marks aria-pressed, not the look');

  const cases = [
    { name: 'waiting', act: async () => { await start(page); await shell.waitForCall('join_status'); },
      expect: { start: '等待游戏响应…', startEnabled: false, cancelEnabled: true, error: null, help: false } },
    { name: 'cancelled', act: () => page.click('#page-join [data-join-cancel]'),
      expect: { start: '一键进服', startEnabled: true, cancelEnabled: false, error: null, help: false } },
    { name: 'connected', act: async () => { state = { state: 'connected', message: '已进入' }; await start(page); },
      expect: { start: '一键进服', startEnabled: true, cancelEnabled: false, error: null, help: false } }
  ];
  const okToasts = () => page.evaluate(() => window.__toasts.filter((t) => t[1] === 'ok').map((t) => t[0]));
  for (const c of cases) {
    const before = (await okToasts()).length;
    await c.act();
    await waitPhase(page, c.name);
    await page.waitForFunction((x) => document.querySelector('#page-join [data-join-start]').textContent === x, c.expect.start);
    assert.deepEqual(await visibleFeedback(page), c.expect, c.name);
    // Success hides the phase label: it is said in a toast.
    if (c.name === 'connected') await page.waitForFunction((n) => window.__toasts.length > n, before);
    assert.deepEqual((await okToasts()).slice(before), c.name === 'connected' ? ['已进入服务器'] : [], c.name);
    assert.equal(await seen(page, '[data-join-runtime]'), false, c.name + ': the runtime block stays hidden');
    await page.screenshot({ path: join(OUT, 'join-' + c.name + '.png') });
  }
  assert.equal(shell.callsOf('join_finish').length, 1);

  // A failure during the wait is the one thing the error area shows.
  state = { state: 'error', message: '游戏报告连接失败' };
  await start(page);
  await waitPhase(page, 'error');
  assert.deepEqual(await visibleFeedback(page),
    { start: '一键进服', startEnabled: true, cancelEnabled: false, error: '游戏报告连接失败', help: true });
  shell.assertClean();
  await shell.close();
});

test('missing mods: the list and the offer to fetch them are in view, whole, at the window size', async () => {
  const shell = await openFlow({ join_prepare: () => ({ ready: false, missing: [MOD('qel_car.zip'), MOD('qel_map.zip')] }) });
  const { page } = shell;
  // The download page knows both mods (its own check is tested with the bundles).
  await page.evaluate(() => { DownloadPage.checkServerBundle = async () => []; });
  await start(page);
  await waitPhase(page, 'missing');
  // What the picture is looked at for: each missing name and the download offer show whole,
  // inside the window and not clipped by the footer, and nothing else takes the error area.
  const shown = await page.evaluate(() => {
    const whole = (e) => {
      if (!e || e.closest('[hidden]') || getComputedStyle(e).visibility === 'hidden') return false;
      const r = e.getBoundingClientRect();
      if (r.width < 1 || r.height < 1 || r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return false;
      if (e.scrollWidth > e.clientWidth + 1) return false;
      for (let p = e.parentElement; p; p = p.parentElement) {
        const cs = getComputedStyle(p);
        if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
        const b = p.getBoundingClientRect();
        if (r.top < b.top - 1 || r.bottom > b.bottom + 1 || r.left < b.left - 1 || r.right > b.right + 1) return false;
      }
      return true;
    };
    const items = [...document.querySelectorAll('#page-join [data-missing] li')];
    const offer = document.querySelector('#page-join [data-join-download]');
    return {
      names: items.map((li) => li.textContent),
      namesWhole: items.map(whole),
      title: whole(document.querySelector('#page-join .join-missing summary')),
      offer: [offer.textContent, whole(offer), offer.disabled],
      error: whole(document.querySelector('#page-join .join-error')),
      info: document.querySelector('#page-join [data-info]').textContent
    };
  });
  assert.deepEqual(shown, {
    names: ['qel_car.zip', 'qel_map.zip'], namesWhole: [true, true], title: true,
    offer: ['补齐并继续进服', true, false], error: false,
    info: '还有 2 个模组需要补齐或更新。可下载完成后继续进服。'
  });
  await page.screenshot({ path: join(OUT, 'join-missing.png') });
  shell.assertClean();
  await shell.close();
});
