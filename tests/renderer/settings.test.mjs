// The settings page against the fake native side: its cards and rows, the switches and
// sliders with refused saves, the background picker and cropper, the update flow, the folder
// rows and the BeamMP account row.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startEnv, toastShown } from './harness/index.mjs';
import { waitUntil } from './harness/native.mjs';

const OUT = process.env.QEL_SCREENSHOT_DIR || join(tmpdir(), 'qel-page-screens');
mkdirSync(OUT, { recursive: true });
const SHA = 'cd'.repeat(32);

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

async function openSettings({ handlers = {}, config = {}, site = {}, initScript } = {}) {
  const shell = await env.open({ handlers, config, site, reducedMotion: true, initScript });
  const { page } = shell;
  await page.waitForSelector('#app-root:not(.hidden)');
  await shell.waitForCall('startup_finish');
  await page.evaluate(() => App.go('settings'));
  await page.waitForSelector('#page-settings.active .st-wrap');
  return shell;
}

// Every toast shown so far, as "kind:text": from the harness's log, since a toast may be gone
// from the screen by the time a busy machine looks.
const toastTexts = (page) => page.evaluate(() => window.__qelToastLog.map((e) => e.kind + ':' + e.text));
const rowOf = (page, key) => page.evaluate((k) => {
  const row = document.querySelector('[data-row="' + k + '"]');
  const value = row.querySelector('.st-path-value');
  return { text: value.textContent, title: value.title, missing: row.classList.contains('missing'),
    openDisabled: row.querySelector('[data-open]').disabled };
}, key);

test('cards and rows on Linux: texts, folder rows, the detected offline folder, the BeamMP row', async () => {
  const shell = await openSettings({
    config: { dlPath: '/home/u/BeamMP/Resources', launcherPath: '/opt/BeamMP-Launcher/BeamMP-Launcher', minimizeToTray: true, autostart: true },
    handlers: {
      find_mods_folders: () => ({ offline: '/home/u/.local/share/BeamNG/current/mods', online: '' }),
      join_account_status: () => ({ authorized: false, saved: false, username: '' })
    }
  });
  const { page } = shell;
  const text = await page.textContent('#page-settings');
  for (const t of ['背景预览', '关于', '行为设置', '声音与下载', '游戏路径与联机账号', 'Linux x86_64', 'v1.5.14',
    'qel-site.example', '开启：登录桌面后自动运行']) assert.ok(text.includes(t), t);
  assert.ok(!text.includes('Windows 10'));
  assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('[data-switch]'))
    .map((i) => [i.dataset.switch, i.getAttribute('role'), i.getAttribute('aria-label'), i.checked])), [
    ['minimizeToTray', 'switch', '最小化不隐藏', false], ['closeToQuit', 'switch', '关闭直接退出', false],
    ['autostart', 'switch', '开机自启动', true]]);

  // The offline row shows the detected folder while offlineModsPath is empty, and opens it.
  await page.waitForFunction(() => !document.querySelector('[data-row="offlineModsPath"]').classList.contains('missing'));
  assert.deepEqual(await rowOf(page, 'offlineModsPath'), { text: '/home/u/.local/share/BeamNG/current/mods',
    title: '/home/u/.local/share/BeamNG/current/mods', missing: false, openDisabled: false });
  assert.deepEqual(await rowOf(page, 'launcherWorkingDir'), { text: '由下载站启动时默认使用启动器所在文件夹',
    title: '由下载站启动时默认使用启动器所在文件夹', missing: true, openDisabled: true });
  await page.click('[data-open="offlineModsPath"]');
  await page.click('[data-open="launcherPath"]');
  await page.click('[data-open="dlPath"]');
  await shell.waitForCall('open_path', { count: 2 });
  await shell.waitForCall('show_item_in_folder');
  assert.deepEqual(shell.callsOf('open_path').map((c) => c.args.path), ['/home/u/.local/share/BeamNG/current/mods', '/home/u/BeamMP/Resources']);
  assert.deepEqual(shell.callsOf('show_item_in_folder').map((c) => c.args.path), ['/opt/BeamMP-Launcher/BeamMP-Launcher']);

  // The BeamMP row: the status read, then every qel:beammp-account event.
  await page.waitForFunction(() => document.getElementById('st-beammp-status').textContent === '尚未保存授权');
  const statuses = [
    [{ authorized: true, saved: true, username: 'racer' }, '已保存 · racer'],
    [{ authorized: true, saved: false, username: 'racer' }, '本次已授权 · racer'],
    [{ authorized: true, saved: true, username: '' }, 'BeamMP 授权'],
    [{ authorized: false, saved: false, username: '' }, '尚未保存授权']
  ];
  for (const [detail, expected] of statuses) {
    const got = await page.evaluate((d) => {
      window.dispatchEvent(new CustomEvent('qel:beammp-account', { detail: d }));
      return document.getElementById('st-beammp-status').textContent;
    }, detail);
    assert.equal(got, expected, JSON.stringify(detail));
  }
  await page.evaluate(() => document.querySelector('.st-wrap').parentElement.scrollTo(0, 0));
  await page.screenshot({ path: join(OUT, 'settings-cards.png') });
  await page.evaluate(() => document.querySelector('.st-wrap').parentElement.scrollTo(0, 10000));
  await page.screenshot({ path: join(OUT, 'settings-paths.png') });
  shell.assertClean();
  await shell.close();
});

test('switches and the volume: saved values, minimizeToTray inverted, a refused save returns the control', async () => {
  const shell = await openSettings();
  const { page } = shell;
  // Switching "最小化不隐藏" off stores minimizeToTray true; on stores false.
  await page.click('[data-lens-switch]:has([data-switch="minimizeToTray"])');
  await toastShown(page, 'ok', '设置已保存');
  await page.click('[data-lens-switch]:has([data-switch="minimizeToTray"])');
  await shell.waitForCall('set_config', { count: 2 });
  assert.deepEqual(shell.callsOf('set_config').map((c) => c.args), [
    { key: 'minimizeToTray', value: false }, { key: 'minimizeToTray', value: true }]);

  shell.on('set_config', (args) => shell.reject(args.key === 'autostart' ? '无法设置开机自启动' : '配置无法保存'));
  await page.click('[data-lens-switch]:has([data-switch="autostart"])');
  await toastShown(page, 'err', '无法设置开机自启动');
  assert.equal(await page.isChecked('[data-switch="autostart"]'), false);

  await page.evaluate(() => {
    const r = document.getElementById('vol-slider');
    r.value = '35';
    r.dispatchEvent(new Event('input'));
  });
  assert.equal(await page.textContent('#st-volume-label'), '35%');
  await page.evaluate(() => document.getElementById('vol-slider').dispatchEvent(new Event('change')));
  await toastShown(page, 'err', '配置无法保存');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('vol-slider').value,
    document.getElementById('st-volume-label').textContent, CFG.volume]), ['80', '80%', 0.8]);

  shell.on('set_config', (args) => { shell.config = { ...shell.config, [args.key]: args.value }; return { ...shell.config }; });
  await page.evaluate(() => { const r = document.getElementById('vol-slider'); r.value = '35'; r.dispatchEvent(new Event('change')); });
  await toastShown(page, 'ok', '提示音音量已保存');
  assert.equal(await page.evaluate(() => CFG.volume), 0.35);
  shell.assertClean();
  await shell.close();
});

test('thread slider: quick releases save in order, only the last success toasts, a superseded failure is silent', async () => {
  const shell = await openSettings({ config: { dlThreads: 2 } });
  const { page } = shell;
  assert.equal(await page.textContent('#st-threads-label'), '设定 2 线程 · 当前任务 0 个 → 实际并发 0 个');
  // The label counts the download page's running and queued tasks.
  assert.equal(await page.evaluate(() => {
    const tasks = DownloadPage.state.tasks;
    DownloadPage.state.tasks = [{ status: 'downloading' }, { status: 'queued' }, { status: 'queued' }, { status: 'done' }];
    const r = document.getElementById('thread-slider');
    r.value = '3';
    r.dispatchEvent(new Event('input'));
    DownloadPage.state.tasks = tasks;
    return document.getElementById('st-threads-label').textContent;
  }), '设定 3 线程 · 当前任务 3 个 → 实际并发 3 个');
  const pending = [];
  shell.on('set_config', (args) => (args.key === 'dlThreads'
    ? new Promise((resolve) => pending.push({ args, resolve })) : { ...shell.config, [args.key]: args.value }));
  await page.evaluate(() => {
    window.concurrencyEvents = [];
    window.addEventListener('qel:download-concurrency-changed', () => window.concurrencyEvents.push(CFG.dlThreads));
    const r = document.getElementById('thread-slider');
    for (const v of ['3', '1']) { r.value = v; r.dispatchEvent(new Event('input')); r.dispatchEvent(new Event('change')); }
  });
  assert.equal(await page.textContent('#st-threads-label'), '设定 1 线程 · 当前任务 0 个 → 实际并发 0 个');
  assert.deepEqual(await page.evaluate(() => [CFG.dlThreads, window.concurrencyEvents]), [1, [3, 1]]);
  // The second save waits for the first.
  await shell.waitForCall('set_config', { where: (a) => a.key === 'dlThreads' });
  assert.equal(pending.length, 1);
  pending[0].resolve(shell.reject('配置无法保存'));
  await shell.waitForCall('set_config', { count: 2, where: (a) => a.key === 'dlThreads' });
  assert.deepEqual(shell.callsOf('set_config').filter((c) => c.args.key === 'dlThreads').map((c) => c.args.value), [3, 1]);
  pending[1].resolve({ ...shell.config, dlThreads: 1 });
  await toastShown(page, 'ok', '下载线程数已保存并生效');
  assert.deepEqual((await toastTexts(page)).filter((t) => /线程/.test(t)), ['ok:下载线程数已保存并生效']);

  // The last release fails: CFG goes back to the last accepted value, and the queue hears it.
  await page.evaluate(() => { const r = document.getElementById('thread-slider'); r.value = '4'; r.dispatchEvent(new Event('change')); });
  await shell.waitForCall('set_config', { count: 3, where: (a) => a.key === 'dlThreads' });
  pending[2].resolve(shell.reject('配置无法保存'));
  await toastShown(page, 'err', '下载线程数保存失败，请重试');
  assert.deepEqual(await page.evaluate(() => [CFG.dlThreads, window.concurrencyEvents]), [1, [3, 1, 4, 1]]);
  shell.assertClean();
  await shell.close();
});

test('shown again, the page is current: a folder chosen on another page, the tray\'s update check; the download page likewise', async () => {
  const shell = await openSettings({ handlers: { pick_directory: () => '/home/u/下载站' } });
  const { page } = shell;
  await page.waitForFunction(() => document.getElementById('st-latest').textContent === '暂时无法检查');
  await page.evaluate(() => App.go('download'));
  await page.click('#dl-path-btn');
  await page.waitForFunction(() => CFG.dlPath === '/home/u/下载站');
  await page.evaluate(() => App.go('settings'));
  await page.waitForSelector('#page-settings.active');
  assert.deepEqual(await rowOf(page, 'dlPath'), { text: '/home/u/下载站', title: '/home/u/下载站', missing: false, openDisabled: false });

  // The tray finds a newer version: the page it switches to says so and offers the download.
  // The download page's own offer, a few seconds after its first load, asks first: asked after
  // the site has a newer version, it would open its dialog over the pages.
  await shell.waitForCall('api_request', { count: 2, where: (a) => a.apiPath === '/downloads/version.json' });
  await page.evaluate(() => App.go('download'));
  shell.site('GET /downloads/version.json', { version: '9.9.9', sha256: SHA, url: 'https://qel-site.example/downloads/x.exe', channel: 'stable', platform: '' });
  await shell.emit('menu:check-update', null);
  await page.waitForSelector('#page-settings.active');
  await page.waitForFunction(() => document.querySelector('[data-act="check-update"]').textContent === '更新下载');
  assert.equal(await page.textContent('#st-latest'), 'v9.9.9');

  // A folder chosen here shows on the download page when it is shown again, and is scanned:
  // a look at the folder once it is chosen (the page's own periodic look may be the one).
  const scanned = [];
  shell.on('list_local_mods', (args, call, sh) => { scanned.push(sh.config.dlPath); return []; });
  shell.on('pick_directory', () => '/home/u/另一个');
  await page.click('[data-pick="dlPath"]');
  await page.waitForFunction(() => CFG.dlPath === '/home/u/另一个');
  await page.evaluate(() => App.go('download'));
  await page.waitForFunction(() => document.getElementById('dl-path-text').textContent === '/home/u/另一个');
  await waitUntil(() => scanned.includes('/home/u/另一个'), 60000);
  assert.ok(scanned.includes('/home/u/另一个'), `folders looked at: ${scanned.join(', ')}`);
  shell.assertClean();
  await shell.close();
});

// Where the glass thumb of a range sits, and where the value puts it.
const thumbOf = (page, id) => page.evaluate((i) => {
  const input = document.getElementById(i);
  const thumb = input.closest('.qel-lens-slider').querySelector('.lens-slider-thumb');
  const m = (thumb.style.transform.match(/-?[\d.]+/g) || []).map(Number);
  const f = (Number(input.value) - Number(input.min)) / (Number(input.max) - Number(input.min));
  return { value: input.value, x: Math.round(m[4] || 0), want: Math.round(f * (input.clientWidth - thumb.offsetWidth)) };
}, id);

test('sliders under the mouse: thumbs sit at their values on the first visit, a click and a drag move and save them', async () => {
  const shell = await openSettings({ config: { volume: 0.8, dlThreads: 4 } });
  const { page } = shell;
  await page.locator('#thread-slider').scrollIntoViewIfNeeded();
  // Built behind the start page, the thumbs still sit at 80 % and at 4 once the page is shown.
  for (const id of ['vol-slider', 'thread-slider']) {
    await page.waitForFunction((i) => {
      const input = document.getElementById(i);
      const thumb = input.closest('.qel-lens-slider') && input.closest('.qel-lens-slider').querySelector('.lens-slider-thumb');
      return thumb && /matrix/.test(thumb.style.transform) && input.clientWidth > 0;
    }, id);
    const t = await thumbOf(page, id);
    assert.ok(t.want > 100, id);
    assert.equal(t.x, t.want, id);
  }
  // A click on the volume track at a quarter sets about 25 %; dragging on to the right end sets 100 %.
  const vol = await page.locator('#vol-slider').boundingBox();
  const y = vol.y + vol.height / 2;
  await page.mouse.click(vol.x + 12 + (vol.width - 24) * 0.25, y);
  await shell.waitForCall('set_config', { where: (a) => a.key === 'volume' });
  const clicked = shell.callsOf('set_config').find((c) => c.args.key === 'volume').args.value;
  assert.ok(clicked > 0.2 && clicked < 0.3, String(clicked));
  await page.mouse.move(vol.x + 12 + (vol.width - 24) * 0.25, y);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) await page.mouse.move(vol.x + 12 + (vol.width - 24) * (0.25 + 0.08 * i), y);
  assert.equal(await page.textContent('#st-volume-label'), '100%');
  await page.mouse.up();
  await shell.waitForCall('set_config', { count: 2, where: (a) => a.key === 'volume' });
  assert.equal(shell.callsOf('set_config').filter((c) => c.args.key === 'volume')[1].args.value, 1);
  await page.waitForFunction(() => CFG.volume === 1);
  let t = await thumbOf(page, 'vol-slider');
  assert.equal(t.x, t.want);
  // The thread slider: a click near its left end sets one thread.
  const thr = await page.locator('#thread-slider').boundingBox();
  await page.mouse.click(thr.x + 14, thr.y + thr.height / 2);
  await shell.waitForCall('set_config', { where: (a) => a.key === 'dlThreads' });
  assert.equal(shell.callsOf('set_config').find((c) => c.args.key === 'dlThreads').args.value, 1);
  assert.equal(await page.textContent('#st-threads-label'), '设定 1 线程 · 当前任务 0 个 → 实际并发 0 个');
  await page.waitForFunction(() => CFG.dlThreads === 1);
  t = await thumbOf(page, 'thread-slider');
  assert.equal(t.x, t.want);
  shell.assertClean();
  await shell.close();
});

// A picture of the given size as a data address, drawn in the page.
const makeImage = (page, w, h) => page.evaluate(([w, h]) => {
  const c = document.createElement('canvas');
  c.width = w; c.height = h;
  const g = c.getContext('2d');
  g.fillStyle = '#3a6'; g.fillRect(0, 0, w, h);
  g.fillStyle = '#fff'; g.fillRect(w / 4, h / 4, w / 2, h / 2);
  return c.toDataURL('image/jpeg', 0.6);
}, [w, h]);

const cropBox = (page) => page.evaluate(() => {
  const b = document.querySelector('.st-crop-box');
  return { x: parseFloat(b.style.left), y: parseFloat(b.style.top), w: parseFloat(b.style.width), h: parseFloat(b.style.height) };
});

test('background: pick, crop 4000×3000 to the window ratio, limits, cancel, drop, reset, display mode', async () => {
  const shell = await openSettings();
  const { page } = shell;
  const big = await makeImage(page, 4000, 3000);
  shell.on('pick_image', () => ({ dataUrl: big, name: 'sunset.jpg' }));
  await page.click('[data-act="pick-image"]');
  await page.waitForSelector('.st-crop-box');
  assert.match(await page.textContent('.st-crop-card'), /按窗口比例（1316:794）取景/);
  // Drawn at 340/3000: 453.3 × 340, centred in the 560 × 340 stage; the box is as wide as the image.
  let box = await cropBox(page);
  const drawnW = 4000 * 340 / 3000;
  assert.ok(Math.abs(box.w - drawnW) < 0.01 && Math.abs(box.w / box.h - 1316 / 794) < 1e-3, JSON.stringify(box));
  assert.ok(Math.abs(box.x - (560 - drawnW) / 2) < 0.01 && Math.abs(box.y - (340 - box.h) / 2) < 0.01);
  await page.screenshot({ path: join(OUT, 'settings-cropper.png') });

  // The handle makes it no narrower than 120 px; a move keeps it inside the drawn image.
  const handle = await page.locator('.st-crop-handle').boundingBox();
  await page.mouse.move(handle.x + 5, handle.y + 5);
  await page.mouse.down();
  await page.mouse.move(handle.x - 600, handle.y + 5, { steps: 3 });
  await page.mouse.up();
  box = await cropBox(page);
  assert.ok(Math.abs(box.w - 120) < 0.01 && Math.abs(box.h - 120 * 794 / 1316) < 0.01, JSON.stringify(box));
  const inner = await page.locator('.st-crop-box').boundingBox();
  await page.mouse.move(inner.x + 40, inner.y + 30);
  await page.mouse.down();
  await page.mouse.move(inner.x + 2000, inner.y + 2000, { steps: 3 });
  await page.mouse.up();
  box = await cropBox(page);
  assert.ok(Math.abs(box.x + box.w - ((560 - drawnW) / 2 + drawnW)) < 0.01 && Math.abs(box.y + box.h - 340) < 0.01, JSON.stringify(box));

  await page.click('[data-crop="ok"]');
  await toastShown(page, 'ok', '背景已更新：sunset.jpg');
  const saved = shell.callsOf('set_config').find((c) => c.args.key === 'bgImage').args.value;
  assert.match(saved, /^data:image\/jpeg;base64,/);
  assert.deepEqual(await page.evaluate((src) => new Promise((r) => {
    const i = new Image(); i.onload = () => r([i.naturalWidth, i.naturalHeight]); i.src = src;
  }), saved), [1920, 1158]);
  assert.equal(await page.evaluate(() => document.body.classList.contains('bg-render')), true);
  assert.equal(await page.locator('#modal-root > *').count(), 0);

  // Cancel and a click on the mask change nothing; a nameless pick saves without a toast.
  const before = shell.callsOf('set_config').length;
  for (const how of ['cancel', 'mask']) {
    await page.click('[data-act="pick-image"]');
    await page.waitForSelector('.st-crop-box');
    if (how === 'cancel') await page.click('[data-crop="cancel"]'); else await page.mouse.click(80, 700);
    await page.waitForFunction(() => !document.querySelector('#modal-root > *'));
  }
  shell.on('pick_image', () => null);
  await page.click('[data-act="pick-image"]');
  await shell.waitForCall('pick_image', { count: 4 });
  assert.equal(shell.callsOf('set_config').length, before);

  // Dropping something that is not an image.
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['x'], 'notes.txt', { type: 'text/plain' }));
    document.getElementById('bg-preview').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await toastShown(page, 'err', '请拖入图片文件');
  // A dropped image goes through the cropper too.
  await page.evaluate(async (src) => {
    const bytes = Uint8Array.from(atob(src.split(',')[1]), (c) => c.charCodeAt(0));
    const blob = new Blob([bytes], { type: 'image/jpeg' });
    const dt = new DataTransfer();
    dt.items.add(new File([blob], 'drop.jpg', { type: 'image/jpeg' }));
    const p = document.getElementById('bg-preview');
    p.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    window.dragoverSeen = p.classList.contains('dragover');
    p.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, await makeImage(page, 800, 600));
  assert.equal(await page.evaluate(() => window.dragoverSeen), true);
  await page.waitForSelector('.st-crop-box');
  await page.click('[data-crop="ok"]');
  await toastShown(page, 'ok', '背景已更新：drop.jpg');

  await page.click('[data-act="reset-image"]');
  await toastShown(page, 'ok', '背景已重置');
  assert.deepEqual(shell.callsOf('set_config').at(-1).args, { key: 'bgImage', value: null });
  assert.match(await page.textContent('#bg-preview'), /拖放图片到此处/);

  // The display mode toggles the pills without rebuilding the page.
  await page.evaluate(() => { document.querySelector('.st-wrap').dataset.mark = 'kept'; });
  await page.click('[data-mode="transparent"]');
  await page.waitForFunction(() => document.querySelector('[data-mode="transparent"]').classList.contains('active'));
  assert.equal(await page.evaluate(() => [document.querySelector('.st-wrap').dataset.mark,
    document.body.classList.contains('mode-transparent')].join()), 'kept,true');
  shell.assertClean();
  await shell.close();
});

const NEWER = { version: '1.6.0 beta-2', sha256: SHA, channel: 'stable', platform: 'linux-x64', url: 'https://qel-site.example/downloads/new.exe' };

test('update: check finds a version, the second click downloads, installs and schedules the quit', async () => {
  let install;
  const shell = await openSettings({ site: { 'GET /downloads/version.json': NEWER } });
  const { page } = shell;
  // The download page offers the same version at start; this test declines there.
  await page.click('.confirm-card .btn:not(.primary)');
  await page.waitForFunction(() => !document.querySelector('.confirm-card'));
  const pendingDl = [];
  shell.on('dl_file', () => new Promise((r) => pendingDl.push(r)));
  shell.on('update_install', (args) => { install = args; return { ok: true }; });
  await page.waitForFunction(() => document.getElementById('st-latest').textContent === 'v1.6.0 beta-2');
  await page.click('[data-act="check-update"]');
  await toastShown(page, 'ok', '发现新版本 v1.6.0 beta-2，点击「更新下载」下载并替换当前版本');
  assert.equal(await page.textContent('[data-act="check-update"]'), '更新下载');
  // The found version is used as it is: a new check now would fail.
  shell.site('GET /downloads/version.json', () => { throw new Error('offline'); });
  await page.click('[data-act="check-update"]');
  await page.click('.confirm-card .btn.primary');
  await shell.waitForCall('dl_file');
  assert.ok(!(await toastTexts(page)).some((t) => /暂时无法检查/.test(t)), 'no second check');
  const name = '岚途客下载站_v1.6.0_beta_2.exe';
  assert.deepEqual(shell.callsOf('dl_file')[0].args, { url: NEWER.url, dir: '', name, expectSha256: SHA });
  // Progress for another file is ignored; a total of 0 keeps 0 %.
  const btn = '[data-act="check-update"]';
  for (const [p, expected] of [
    [{ url: NEWER.url, filename: 'other.exe', phase: 'downloading', received: 5, total: 10 }, '下载中 0%'],
    [{ url: NEWER.url, filename: name, phase: 'downloading', received: 5, total: 0 }, '下载中 0%'],
    [{ url: NEWER.url, filename: name, phase: 'downloading', received: 1, total: 3 }, '下载中 33%'],
    [{ url: NEWER.url, filename: name, phase: 'verifying', received: 3, total: 3 }, '下载中 33%']
  ]) {
    await shell.emit('dl:progress', p);
    assert.equal(await page.textContent(btn), expected, JSON.stringify(p));
  }
  // The download page's prompt meanwhile starts nothing.
  assert.equal(await page.evaluate(() => SettingsPage.startUpdate({ version: 'v1.6.0', url: 'https://qel-site.example/x' }, null, true)), false);
  await toastShown(page, 'ok', '正在更新，请稍候');
  pendingDl[0]({ ok: true, path: '/home/u/Downloads/' + name });
  await shell.waitForCall('quit_app');
  assert.deepEqual(install, { tmpPath: '/home/u/Downloads/' + name, expectVersion: 'v1.6.0 beta-2', expectSha256: SHA });
  assert.deepEqual([await page.isDisabled(btn), await page.evaluate(() => window.__updating)], [true, true]);
  assert.equal(shell.callsOf('dl_file').length, 1);
  shell.assertClean();
  await shell.close();
});

test('update failures: no address, declined, download failed, install refused (file revealed), thrown', async () => {
  const shell = await openSettings();
  const { page } = shell;
  const info = { version: 'v2.0.0', url: 'https://qel-site.example/downloads/n.exe', sha256: SHA };
  const cases = [
    { info: { version: 'v2.0.0' }, toast: ['err', '服务器未提供下载地址'] },
    { confirm: false, toast: null },
    { dl: { ok: false, error: '网络中断' }, toast: ['err', '下载失败：网络中断'] },
    { dl: { ok: true, path: '/d/n.exe' }, install: { ok: false, error: '版本不符' }, toast: ['err', '自动安装未完成：版本不符'], reveal: '/d/n.exe' },
    { dl: { ok: true, path: '/d/n.exe' }, install: { ok: false }, toast: ['err', '自动安装未完成：请检查下载文件'], reveal: '/d/n.exe' },
    { dl: 'throw', toast: ['err', '更新出错：磁盘已满'] }
  ];
  for (const c of cases) {
    shell.on('dl_file', () => (c.dl === 'throw' ? shell.reject('磁盘已满') : c.dl));
    shell.on('update_install', () => c.install);
    const reveals = shell.callsOf('show_item_in_folder').length;
    const result = page.evaluate((i) => {
      const b = document.createElement('button');
      b.id = 'probe-btn';
      document.body.appendChild(b);
      return SettingsPage.startUpdate(i, b).then((r) => [r, b.disabled, b.textContent, !!window.__updating]);
    }, c.info || info);
    if (c.confirm === false) {
      await page.click('.confirm-card .btn:not(.primary)');
    } else if (!c.info) {
      await page.click('.confirm-card .btn.primary');
    }
    const [r, disabled, text, updating] = await result;
    assert.equal(r, false, JSON.stringify(c));
    assert.equal(updating, false);
    if (!c.info) assert.deepEqual([disabled, text], [false, '更新下载']);
    if (c.toast) await toastShown(page, c.toast[0], c.toast[1]);
    assert.deepEqual(shell.callsOf('show_item_in_folder').slice(reveals).map((x) => x.args.path), c.reveal ? [c.reveal] : []);
    await page.evaluate(() => document.getElementById('probe-btn').remove());
  }
  // File names: letters, digits, "_" and "." stay; everything else becomes "_".
  shell.on('dl_file', () => ({ ok: false, error: 'x' }));
  for (const [version, file] of [['v1.6.0', '岚途客下载站_v1.6.0.exe'], ['v1.6.0-rc 2', '岚途客下载站_v1.6.0_rc_2.exe'],
    ['v版本/../1', '岚途客下载站_v___.._1.exe']]) {
    await page.evaluate((v) => SettingsPage.startUpdate({ version: v, url: 'https://qel-site.example/n' }, null, true), version);
    assert.equal(shell.callsOf('dl_file').at(-1).args.name, file);
  }
  shell.assertClean();
  await shell.close();
});

test('check button: up to date, failure; a re-render forgets a found version', async () => {
  // The download page asks once for a newer version a few seconds after the start; the
  // manifest changes only after that question is answered, or it would offer the update.
  const shell = await openSettings({
    site: { 'GET /downloads/version.json': { version: '1.5.14', sha256: SHA } },
    initScript: () => {
      let api;
      window.__startOfferAnswered = false;
      Object.defineProperty(window, 'Api', { configurable: true, get: () => api, set: (v) => {
        api = v;
        const check = v.checkUpdate;
        v.checkUpdate = function () {
          const fromOffer = /offerUpdate/.test(new Error().stack || '');
          const answer = check.apply(this, arguments);
          if (fromOffer) answer.finally(() => { window.__startOfferAnswered = true; });
          return answer;
        };
      } });
    }
  });
  const { page } = shell;
  const btn = '[data-act="check-update"]';
  await page.waitForFunction(() => document.getElementById('st-latest').textContent === 'v1.5.14');
  await page.waitForFunction(() => window.__startOfferAnswered);
  await page.click(btn);
  await toastShown(page, 'ok', '当前已是最新版本 v1.5.14');
  assert.deepEqual([await page.textContent(btn), await page.isEnabled(btn)], ['检查更新', true]);

  shell.site('GET /downloads/version.json', NEWER);
  await page.click(btn);
  await page.waitForFunction((b) => document.querySelector(b).textContent === '更新下载', btn);
  await page.evaluate(() => SettingsPage.render());
  assert.equal(await page.textContent(btn), '检查更新');

  // The site unreachable: the row cannot claim the running version is the newest.
  shell.site('GET /downloads/version.json', () => { throw new Error('offline'); });
  await page.evaluate(() => SettingsPage.render());
  await page.waitForFunction(() => document.getElementById('st-latest').textContent === '暂时无法检查');
  await page.evaluate(() => { Api.checkUpdate = () => Promise.reject(new Error('offline')); });
  await page.click(btn);
  await toastShown(page, 'err', '暂时无法检查更新，请检查网络后重试');
  assert.equal(await page.textContent('#st-latest'), '暂时无法检查');
  assert.deepEqual([await page.textContent(btn), await page.isEnabled(btn)], ['检查更新', true]);
  shell.assertClean();
  await shell.close();
});

test('folder rows and the launcher row: saves, toasts, refusals, a cancelled picker', async () => {
  const shell = await openSettings({ config: { dlPath: '/old' } });
  const { page } = shell;
  const cases = [
    ['dlPath', '/home/u/Resources', 'ok', '线上模组路径已保存（与下载站下载路径同步）'],
    ['launcherWorkingDir', '/opt/bmp', 'ok', '启动器工作目录已确认'],
    ['offlineModsPath', '/home/u/mods', 'ok', '线下模组路径已保存']
  ];
  for (const [key, folder, kind, text] of cases) {
    shell.on('pick_directory', () => folder);
    await page.click(`[data-pick="${key}"]`);
    await toastShown(page, kind, text);
    assert.equal((await rowOf(page, key)).text, folder);
    assert.equal(await page.evaluate((k) => CFG[k], key), folder);
  }
  const saves = shell.callsOf('set_config').length;
  shell.on('pick_directory', () => null);
  await page.click('[data-pick="dlPath"]');
  shell.on('pick_directory', () => shell.reject('对话框打不开'));
  await page.click('[data-pick="dlPath"]');
  await shell.waitForCall('pick_directory', { count: 5 });
  assert.equal(shell.callsOf('set_config').length, saves);
  shell.on('pick_directory', () => '/mnt/x');
  shell.on('set_config', () => shell.reject('目录不可用'));
  await page.click('[data-pick="dlPath"]');
  await toastShown(page, 'err', '目录不可用');
  assert.equal((await rowOf(page, 'dlPath')).text, '/home/u/Resources');

  // The launcher: cancelled, refused, chosen.
  shell.on('pick_beammp_launcher', () => null);
  await page.click('[data-pick="launcherPath"]');
  shell.on('pick_beammp_launcher', () => shell.reject('请选择 BeamMP-Launcher.exe'));
  await page.click('[data-pick="launcherPath"]');
  await toastShown(page, 'err', '请选择 BeamMP-Launcher.exe');
  assert.equal((await rowOf(page, 'launcherPath')).missing, true);
  shell.on('pick_beammp_launcher', () => ({ ...shell.config, launcherPath: '/opt/b/BeamMP-Launcher', launcherWorkingDir: '/opt/b' }));
  await page.click('[data-pick="launcherPath"]');
  await toastShown(page, 'ok', '启动器与默认工作目录已保存，可单独调整工作目录');
  assert.equal((await rowOf(page, 'launcherPath')).text, '/opt/b/BeamMP-Launcher');
  assert.equal((await rowOf(page, 'launcherWorkingDir')).text, '/opt/b');
  shell.assertClean();
  await shell.close();
});

test('several game installations: each row names its installation, the folders are offered, one is taken with a click', async () => {
  const native = '/home/u/.local/share/BeamNG/BeamNG.drive/current/mods';
  const proton = '/home/u/.local/share/Steam/steamapps/compatdata/284160/pfx/drive_c/users/steamuser/AppData/Local/BeamNG/BeamNG.drive/current/mods';
  const launcher = '/home/u/.local/share/Steam/steamapps/compatdata/284160/pfx/drive_c/users/steamuser/AppData/Roaming/BeamMP-Launcher/BeamMP-Launcher.exe';
  const detection = () => ({
    offline: '', online: '',
    installationOf: { [native]: '本机（Linux）', [proton]: 'Steam Play（Proton）', [launcher]: 'Steam Play（Proton）',
      '/home/u/BeamMP/Resources': '本机（Linux）' },
    installationChoices: [{ installation: '本机（Linux）', path: native }, { installation: 'Steam Play（Proton）', path: proton }]
  });
  const shell = await openSettings({
    config: { dlPath: '/home/u/BeamMP/Resources', launcherPath: launcher },
    handlers: {
      find_mods_folders: () => detection(),
      set_config: (args, _c, sh) => { sh.config = { ...sh.config, [args.key]: args.value }; return { ...sh.config }; }
    }
  });
  const { page } = shell;
  const places = () => page.evaluate(() => Array.from(document.querySelectorAll('[data-row]')).map((r) => {
    const tag = r.querySelector('.st-path-place');
    return [r.dataset.row, tag.hidden ? '' : tag.textContent];
  }));
  const offered = () => page.evaluate(() => Array.from(document.querySelectorAll('#st-choices .st-choice-row')).map((r) =>
    [r.querySelector('.st-path-place').textContent, r.querySelector('.st-path-value').textContent, r.querySelector('button').textContent,
      r.querySelector('button').disabled]));
  await page.waitForFunction(() => !document.getElementById('st-choices').hidden);
  assert.deepEqual(await places(), [['offlineModsPath', ''], ['dlPath', '本机（Linux）'], ['launcherPath', 'Steam Play（Proton）'],
    ['launcherWorkingDir', '']]);
  assert.deepEqual(await offered(), [['本机（Linux）', native, '使用此目录', false], ['Steam Play（Proton）', proton, '使用此目录', false]]);

  await page.click('#st-choices [data-choose="1"]');
  await toastShown(page, 'ok', '线下模组路径已保存');
  assert.deepEqual(shell.callsOf('set_config').map((c) => c.args), [{ key: 'offlineModsPath', value: proton }]);
  // Read again after the change: the chosen folder is marked and its row names its installation.
  await shell.waitForCall('find_mods_folders', { count: 2 });
  await page.waitForFunction(() => document.querySelector('#st-choices [data-choose="1"]').disabled);
  assert.deepEqual(await offered(), [['本机（Linux）', native, '使用此目录', false], ['Steam Play（Proton）', proton, '正在使用', true]]);
  assert.deepEqual((await places())[0], ['offlineModsPath', 'Steam Play（Proton）']);
  await page.evaluate(() => document.getElementById('st-choices').scrollIntoView());
  await page.screenshot({ path: join(OUT, 'settings-installations.png') });
  shell.assertClean();
  await shell.close();
});

test('diagnostics export answers: cancelled, warning, copied, failed, thrown', async () => {
  const shell = await openSettings();
  const { page } = shell;
  const cases = [
    [{ ok: false, cancelled: true }, null],
    [{ ok: true, warning: '部分日志未能读取。' }, ['warn', '部分日志未能读取。']],
    // The archive was written despite the warning: the user is told where it is.
    [{ ok: true, warning: '未确认本次游戏日志，包内已标注缺失、历史或待核对状态。', path: '/home/u/Desktop/QEL-diag.zip' },
      ['warn', '未确认本次游戏日志，包内已标注缺失、历史或待核对状态。诊断包已保存到：/home/u/Desktop/QEL-diag.zip']],
    [{ ok: true, copied: true }, ['ok', '诊断包已生成并复制到剪贴板：发送给管理员即可']],
    [{ ok: true, copied: false }, ['ok', '诊断包已生成：发送给管理员即可']],
    [{ ok: false, error: '磁盘已满' }, ['err', '导出失败：磁盘已满']],
    ['throw', ['err', '导出失败，请重试']]
  ];
  for (const [answer, toast] of cases) {
    // A preferred source skips the chooser, so the export runs at once.
    shell.on('diagnostic_sources', () => ({ candidates: [], preferredId: 'log-1', message: '' }));
    shell.on('export_diagnostics', () => (answer === 'throw' ? shell.reject('x') : answer));
    const before = (await toastTexts(page)).length;
    await page.click('[data-act="diagnostics"]');
    await page.waitForFunction(() => document.querySelector('[data-act="diagnostics"]').textContent === '导出诊断日志' &&
      !document.querySelector('[data-act="diagnostics"]').disabled);
    if (toast) await toastShown(page, toast[0], toast[1]);
    else assert.equal((await toastTexts(page)).length, before);
  }
  assert.equal(shell.callsOf('export_diagnostics')[0].args.appVersion, '1.5.14');
  shell.assertClean();
  await shell.close();
});
