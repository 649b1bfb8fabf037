// The online guide against the fake native side: routes through the gates, the "{srv}" texts,
// the stored progress, late detections and navigations, applying the detected folder, the
// mods check, the REZI download, and the modal form over the login dialog.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startEnv, DEMO_USER, toastShown } from './harness/index.mjs';

const OUT = process.env.QEL_SCREENSHOT_DIR || join(tmpdir(), 'qel-page-screens');
mkdirSync(OUT, { recursive: true });
const KEY = 'qel_online_guide_progress_v1';
const RES = '/home/u/BeamMP/Resources';
const INSTALLED = { installed: true, resourcesPath: RES, currentPath: '', evidence: 'Launcher.cfg' };

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

// The application on the guide page.
async function openGuide({ handlers = {}, config = {}, user } = {}) {
  const shell = await env.open({ handlers: { guide_detect: () => INSTALLED, ...handlers }, config, user, reducedMotion: true });
  const { page } = shell;
  await page.waitForSelector('#app-root:not(.hidden)');
  await shell.waitForCall('startup_finish');
  await page.evaluate(() => App.go('guide'));
  await page.waitForSelector('#page-guide .guide-body[data-node]');
  return shell;
}

const nodeOf = (page) => page.evaluate(() => document.querySelector('.guide-body').getAttribute('data-node'));
const waitNode = (page, id) => page.waitForFunction((n) => {
  const b = document.querySelector('.guide-body');
  return b && b.getAttribute('data-node') === n;
}, id);
const choose = (page, text) => page.click(`.guide-choice:has-text("${text}")`);
const next = (page) => page.click('.guide-forward .btn');
const stored = (page) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), KEY);

test('routes through the gates end where they should, and the server text follows the answer', async () => {
  const shell = await openGuide({ config: { dlPath: RES } });
  const { page } = shell;
  assert.equal(await page.locator('.guide-choices.goals .guide-choice').count(), 7);
  await page.screenshot({ path: join(OUT, 'guide-root.png') });
  // Each step: a choice text, or 'next' for a card's forward button; then the node shown.
  const routes = {
    first: [['第一次联机，从头开始', 'gate_plugin'], ['能看到，已启用', 'gate_mods'], ['都已经是「已就绪」', 'step_oopz'],
      ['next', 'step_connect'], ['next', 'done']],
    install: [['装好联机插件', 'gate_plugin'], ['能看到，已启用', 'done']],
    mods: [['准备 / 更新线上模组', 'gate_mods'], ['都已经是「已就绪」', 'done']],
    oopz: [['加入OOPZ语音频道', 'step_oopz'], ['next', 'done']]
  };
  for (const [goal, steps] of Object.entries(routes)) {
    await page.click('[data-guide-act="restart"]');
    await waitNode(page, 'root');
    for (const [step, id] of steps) {
      if (step === 'next') await next(page); else await choose(page, step);
      await waitNode(page, id);
      if (id === 'step_connect') assert.match(await page.textContent('.guide-lead'), /准备进 B 服。/, goal);
    }
  }
  const servers = [['A 服', '资格有效，继续连接', 'A 服'], ['C/Q 服', '通过了', 'C/Q 服'], ['B 服', null, 'B 服']];
  for (const [pick, gate, shown] of servers) {
    await page.click('[data-guide-act="restart"]');
    await choose(page, '连接服务器');
    await waitNode(page, 'connect_which');
    await choose(page, pick);
    if (gate) await choose(page, gate);
    await waitNode(page, 'step_connect');
    assert.match(await page.textContent('.guide-body'), new RegExp(`准备进 ${shown}。[\\s\\S]*在官网上选好 ${shown.replace('/', '\\/')}`));
  }
  // No server answered: "B 服"; a target that names no node shows the end card.
  await page.click('[data-guide-act="restart"]');
  await page.evaluate(() => OnlineGuide.go('step_connect'));
  await waitNode(page, 'step_connect');
  assert.match(await page.textContent('.guide-lead'), /准备进 B 服。/);
  await page.evaluate(() => OnlineGuide.go('no_such_node'));
  await waitNode(page, 'done');
  shell.assertClean();
  await shell.close();
});

test('stored progress: restored when it can be trusted, otherwise dropped', async () => {
  const hist = (n) => Array.from({ length: n }, (_, i) => (i % 2 ? 'gate_mods' : 'step_dir')).concat(['step_mods']);
  const cases = [
    ['valid', { schema: 1, current: 'step_mods', history: ['root', 'step_mods'], answers: { goal: 'mods', server: 'A' }, scrollTop: 0 },
      'step_mods', { goal: 'mods', server: 'A' }],
    ['500 entries', { schema: 1, current: 'step_mods', history: hist(499), answers: {}, scrollTop: -5 }, 'step_mods', {}],
    ['last entry not current', { schema: 1, current: 'step_mods', history: ['root', 'step_dir'], answers: {} }, 'root', {}],
    ['501 entries', { schema: 1, current: 'step_mods', history: hist(500), answers: {} }, 'root', {}],
    ['a gate inside', { schema: 1, current: 'step_mods', history: ['root', 'gate_dir', 'step_mods'], answers: {} }, 'root', {}],
    ['an account card inside', { schema: 1, current: 'step_mods', history: ['account_login', 'step_mods'], answers: {} }, 'root', {}],
    ['server ACQ', { schema: 1, current: 'step_mods', history: ['step_mods'], answers: { goal: 'mods', server: 'ACQ' } }, 'root', {}],
    ['server XY', { schema: 1, current: 'step_mods', history: ['step_mods'], answers: { goal: 'nope', server: 'XY' } }, 'step_mods', {}],
    ['schema 2', { schema: 2, current: 'step_mods', history: ['step_mods'], answers: {} }, 'root', {}],
    ['not JSON', '{"schema":1,', 'root', {}]
  ];
  const shell = await openGuide({ config: { dlPath: RES } });
  const { page } = shell;
  for (const [name, record, expected, answers] of cases) {
    // A fresh copy of the guide's script has no progress in memory: it reads local storage.
    await page.evaluate(async ([key, text]) => {
      OnlineGuide.leavePage();
      localStorage.setItem(key, text);
      await new Promise((resolve, reject) => {
        const el = document.createElement('script');
        el.src = 'components/online-guide.js';
        el.onload = resolve;
        el.onerror = reject;
        document.body.appendChild(el);
      });
      OnlineGuide.open(null, { inline: true });
    }, [KEY, typeof record === 'string' ? record : JSON.stringify(record)]);
    await page.waitForSelector('#page-guide .guide-body[data-node]');
    assert.equal(await nodeOf(page), expected, name);
    const saved = await stored(page);
    assert.equal(saved.current, expected, name);
    assert.deepEqual(saved.answers, answers, name);
  }
  shell.assertClean();
  await shell.close();
});

test('finishing inline stores the start node; leaving keeps the place; "back" and a repeated card', async () => {
  let installed = false;
  const shell = await openGuide({ handlers: { guide_detect: () => ({ installed, resourcesPath: '' }) } });
  const { page } = shell;
  await choose(page, '第一次联机，从头开始');
  await waitNode(page, 'step_install');
  await page.waitForFunction(() => /本机未找到可识别的 BeamMP 启动器/.test(document.querySelector('.guide-body').textContent));
  // Still not detected: the same card again, appended to the history.
  await next(page);
  await page.waitForFunction(() => OnlineGuide && JSON.parse(localStorage.getItem('qel_online_guide_progress_v1')).history.length === 3);
  assert.deepEqual((await stored(page)).history, ['root', 'step_install', 'step_install']);
  await page.click('[data-guide-act="back"]');
  assert.equal(await nodeOf(page), 'step_install');
  assert.equal(await page.isDisabled('[data-guide-act="back"]'), false);
  // Leaving and coming back restores the place.
  await page.evaluate(() => App.go('download'));
  assert.equal(await page.locator('#page-guide .guide-body').count(), 0);
  await page.evaluate(() => App.go('guide'));
  await waitNode(page, 'step_install');
  installed = true;
  await next(page);
  await waitNode(page, 'gate_plugin');
  await choose(page, '看不到 / 还没去看');
  await waitNode(page, 'step_plugin');
  await page.evaluate(() => OnlineGuide.go('done'));
  await waitNode(page, 'done');
  await next(page);
  await page.waitForFunction(() => document.querySelector('#content > .page.active').id === 'page-download');
  const saved = await stored(page);
  assert.deepEqual([saved.current, saved.history, saved.answers], ['root', ['root'], {}]);
  shell.assertClean();
  await shell.close();
});

test('late answers: an older detection is not stored, a stale navigation does not render', async () => {
  const pending = [];
  const shell = await openGuide({ handlers: { guide_detect: () => new Promise((r) => pending.push(r)) } });
  const { page } = shell;
  await shell.waitForCall('guide_detect');           // the opening's detection
  await choose(page, '第一次联机，从头开始');
  await shell.waitForCall('guide_detect', { count: 2 });
  pending[1]({ installed: false, resourcesPath: '' });
  await waitNode(page, 'step_install');
  pending[0]({ installed: true, resourcesPath: RES });
  await page.waitForFunction(() => /本机未找到/.test(document.querySelector('.guide-body').textContent));
  // A navigation overtaken by "back" does not render when its detection answers.
  await page.click('.guide-forward .btn');
  await shell.waitForCall('guide_detect', { count: 3 });
  await page.click('[data-guide-act="back"]');
  assert.equal(await nodeOf(page), 'root');
  pending[2]({ installed: true, resourcesPath: RES });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await nodeOf(page), 'root');
  assert.deepEqual((await stored(page)).history, ['root']);
  shell.assertClean();
  await shell.close();
});

test('a late detection on reopening leaves the mods check and the REZI download where the user put them', async () => {
  const cases = [
    { node: 'step_mods', act: 'review-bundle', done: '[data-guide-act="start-bundle"]', button: '重新核对' },
    { node: 'rezi_mod', act: 'rezi-download', done: '[data-guide-act="rezi-reveal"]', button: '下载 REZI 模组' }
  ];
  for (const c of cases) {
    // The first opening's detection answers at once, the reopening's only when released.
    const pending = [];
    const shell = await openGuide({
      config: { dlPath: RES, offlineModsPath: '/home/u/mods' },
      handlers: {
        guide_detect: (args, call, sh) => (sh.callsOf('guide_detect').length > 1 ? new Promise((r) => pending.push(r)) : INSTALLED),
        dl_file: () => ({ ok: true, path: '/home/u/mods/REZI_Mod.zip' })
      }
    });
    shell.site('GET /api/downloader/files', { success: true, data: { files: [] } });
    const { page } = shell;
    await page.evaluate((res) => {
      DownloadPage.guideBundleSummary = async () => ({ path: res, count: 3, totalMB: 120.6, ids: [1, 2, 3] });
    }, RES);
    await page.evaluate((id) => OnlineGuide.go(id), c.node);
    await waitNode(page, c.node);
    await page.evaluate(() => App.go('download'));
    await page.evaluate(() => App.go('guide'));
    await waitNode(page, c.node);
    await shell.waitForCall('guide_detect', { count: 2 });
    await page.click(`[data-guide-act="${c.act}"]`);
    await page.waitForSelector('.guide-status ' + c.done);
    const shown = await page.innerHTML('.guide-status');
    pending[0](INSTALLED);
    await shell.roundTrip();
    assert.equal(await page.innerHTML('.guide-status'), shown, c.node);
    assert.equal(await page.textContent(`[data-guide-act="${c.act}"]`), c.button, c.node);
    shell.assertClean();
    await shell.close();
  }
});

test('the folder card: a case-only difference counts, applying the detected folder, its refusal', async () => {
  const shell = await openGuide({ config: { dlPath: '/home/u/beammp/resources' } });
  const { page } = shell;
  await choose(page, '准备 / 更新线上模组');
  await waitNode(page, 'step_dir');
  assert.match(await page.textContent('.guide-body'), /识别到的 BeamMP 资源目录：\/home\/u\/BeamMP\/Resources（Launcher\.cfg）[\s\S]*当前下载路径：\/home\/u\/beammp\/resources。/);
  await page.screenshot({ path: join(OUT, 'guide-folder-card.png') });
  shell.on('guide_apply_path', () => shell.reject('当前目录已变化，请重新确认'));
  await page.click('[data-guide-act="apply-path"]');
  await toastShown(page, 'err', '设置失败：当前目录已变化，请重新确认');
  assert.equal(await page.isEnabled('[data-guide-act="apply-path"]'), true);
  shell.on('guide_apply_path', (args) => ({ ...shell.config, dlPath: args.path }));
  await page.click('[data-guide-act="apply-path"]');
  await toastShown(page, 'ok', '下载路径已设为 BeamMP 资源目录');
  assert.deepEqual(shell.callsOf('guide_apply_path').map((c) => c.args), [
    { path: RES, expectedCurrent: '/home/u/beammp/resources' }, { path: RES, expectedCurrent: '/home/u/beammp/resources' }]);
  assert.match(await page.textContent('.guide-body'), /当前下载路径：\/home\/u\/BeamMP\/Resources。/);
  assert.equal(await page.evaluate(() => CFG.dlPath), RES);
  // With the folder set, the gate skips the card.
  await next(page);
  await waitNode(page, 'gate_mods');
  shell.assertClean();
  await shell.close();
});

test('the mods card: the check, its plan and the start; a folder not yet set; the REZI picker cancelled', async () => {
  const shell = await openGuide({ config: { dlPath: '/elsewhere' } });
  const { page } = shell;
  await page.evaluate(() => OnlineGuide.go('step_mods'));
  await waitNode(page, 'step_mods');
  await page.click('[data-guide-act="review-bundle"]');
  await toastShown(page, 'err', '请先确认并设置 BeamMP 资源目录');
  await page.evaluate((res) => {
    CFG = { ...CFG, dlPath: res };
    window.startedWith = null;
    DownloadPage.guideBundleSummary = async () => ({ path: res, count: 3, totalMB: 120.6, ids: [1, 2, 3] });
    DownloadPage.startGuideBundle = (plan) => { window.startedWith = plan; return plan.count; };
  }, RES);
  await page.click('[data-guide-act="review-bundle"]');
  await page.waitForSelector('[data-guide-act="start-bundle"]');
  assert.match(await page.textContent('.guide-status'), /目标目录：\/home\/u\/BeamMP\/Resources；待下载或更新3项，约121MB。/);
  assert.equal(await page.textContent('[data-guide-act="review-bundle"]'), '重新核对');
  await page.screenshot({ path: join(OUT, 'guide-mods-plan.png') });
  await page.click('[data-guide-act="start-bundle"]');
  await toastShown(page, 'ok', '已开始下载3项模组，可在下载站查看进度');
  assert.equal(await page.evaluate(() => window.startedWith.count), 3);
  await page.waitForFunction(() => document.querySelector('#content > .page.active').id === 'page-download');

  await page.evaluate(() => App.go('guide'));
  await page.evaluate(() => OnlineGuide.go('rezi_mod'));
  await waitNode(page, 'rezi_mod');
  await page.click('[data-guide-act="rezi-download"]');
  await toastShown(page, 'err', '未选择下载目录');
  assert.equal(shell.callsOf('dl_file').length, 0);
  shell.assertClean();
  await shell.close();
});

test('modal form over the login dialog: its cards, keys, closing, and the guide page after the login', async () => {
  const shell = await env.open({ user: null, reducedMotion: true, handlers: { guide_detect: () => INSTALLED } });
  const { page } = shell;
  await page.waitForSelector('#lg-account');
  await page.click('.login-newbie');
  await page.waitForSelector('#guide-root .guide-dialog[role="dialog"]');
  assert.equal(await page.getAttribute('#guide-root .guide-dialog', 'aria-label'), '账号注册与登录教程');
  assert.equal(await nodeOf(page), 'account_register');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), '返回登录');
  assert.equal(await page.evaluate(() => document.getElementById('modal-root').inert), true);
  await page.screenshot({ path: join(OUT, 'guide-modal.png') });
  // Tab and Shift+Tab stay among the guide's buttons.
  const focusedInGuide = () => page.evaluate(() => document.getElementById('guide-root').contains(document.activeElement));
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press('Tab');
    assert.ok(await focusedInGuide(), 'Tab ' + i);
  }
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Shift+Tab');
  assert.ok(await focusedInGuide());
  // The mods card leaves out the check and the download page.
  await page.evaluate(() => OnlineGuide.go('step_mods'));
  await waitNode(page, 'step_mods');
  assert.deepEqual(await page.$$eval('#guide-root .guide-actions .btn', (bs) => bs.map((b) => b.textContent)), []);
  await page.evaluate(() => OnlineGuide.go('step_dir'));
  await waitNode(page, 'step_dir');
  assert.deepEqual(await page.$$eval('#guide-root .guide-actions .btn', (bs) => bs.map((b) => b.textContent)),
    ['使用识别到的目录', '打开线上模组文件夹', '先跳过，继续']);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('#guide-root *'));
  assert.equal(await page.evaluate(() => [document.getElementById('modal-root').inert, document.activeElement.id].join()), 'false,lg-account');
  assert.equal(await page.evaluate(() => localStorage.getItem('qel_online_guide_progress_v1')), null, 'the modal form saves nothing');

  shell.site('POST /api/auth/login', { success: true, user: DEMO_USER });
  shell.user = DEMO_USER;
  await page.fill('#lg-account', 'demo');
  await page.fill('#lg-password', 'right');
  await page.click('#lg-submit');
  await page.waitForFunction(() => document.querySelector('#content > .page.active') &&
    document.querySelector('#content > .page.active').id === 'page-guide');
  await page.waitForSelector('#page-guide .guide-body[data-node="root"]');
  shell.assertClean();
  await shell.close();
});
