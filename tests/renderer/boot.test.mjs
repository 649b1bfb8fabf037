import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEnv, DEMO_USER, toastShown } from './harness/index.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

const appShown = (page) => page.waitForSelector('#app-root:not(.hidden)');
// Until the reveal has settled, its clip hides the window's edges from the pointer.
async function revealSettled(shell) {
  await shell.waitForCall('startup_finish');
  await shell.page.waitForFunction(() => !/\bstartup-/.test(document.body.className) &&
    !document.querySelector('.startup-edge-light'));
}
// Boot's own marks; pages add theirs with a prefix of their own.
const marks = (shell) => shell.callsOf('log_startup').map((c) => c.args.msg.replace(/ \+\d+ms$/, ''))
  .filter((m) => !/^\w+: /.test(m) || m.startsWith('login done: '));
const activePage = (page) => page.evaluate(() => {
  const s = document.querySelector('#content > section.page.active');
  return s ? s.id : null;
});

test('a returning user goes straight to the download page with one reveal', async () => {
  const shell = await env.open();
  await appShown(shell.page);
  await shell.waitForCall('startup_finish');
  // The edge light fades after the window stands; then the clip goes and the corners take presses.
  await shell.waitForCall('log_startup', { where: (a) => a.msg.startsWith('reveal settled') });
  assert.equal(await activePage(shell.page), 'page-download');
  assert.equal(await shell.page.locator('#modal-root > *').count(), 0);
  assert.equal(shell.callsOf('get_agreement').length, 0, 'no agreement dialog');
  assert.deepEqual(marks(shell), ['boot start', 'config loaded', 'background ready', 'agreement done',
    'checking session', 'login done: yes', 'page shown', 'reveal started', 'reveal settled']);
  const order = shell.calls.map((c) => c.cmd).filter((c) => c.startsWith('startup_'));
  assert.equal(order[0], 'startup_show', 'the logo is shown first');
  assert.deepEqual(order.slice(1, 3), ['startup_ready', 'startup_show']);
  assert.equal(order.at(-1), 'startup_finish');
  assert.equal(shell.callsOf('startup_finish').length, 1);
  assert.equal(await shell.page.isEnabled('#btn-settings'), true);
  assert.equal(await shell.page.textContent('.nav-name'), DEMO_USER.nickname);
  assert.deepEqual(shell.callsOf('set_page').map((c) => c.args.page), ['download']);
  assert.equal(await shell.page.evaluate(() => document.body.className.includes('win10')), true);
  shell.assertClean();
  await shell.close();
});

// The display cache of an earlier signed-in session, written before the page's scripts run.
const CACHED = `(() => { if (sessionStorage.getItem('__seeded')) return; sessionStorage.setItem('__seeded', '1');
  localStorage.setItem('qel_mods_cache', JSON.stringify([
    { id: 'vehicles/qel_cached_a.zip', name: 'qel_cached_a.zip', series: 'A', kind: '车辆', visibility: '公开', sizeMB: 2, contentUpdatedAt: 1767225600000 },
    { id: 'maps/qel_cached_b.zip', name: 'qel_cached_b.zip', series: 'B', kind: '地图', visibility: '公开', sizeMB: 5, contentUpdatedAt: 1767225600000 }])); })();`;
function gate() { let open; const shut = new Promise((r) => { open = r; }); return { shut, open }; }

test('a hanging site: a returning user sees the page and its cached rows at once, the answers fill in later', async () => {
  const me = gate();
  const files = gate();
  const shell = await env.open({
    initScript: CACHED,
    site: {
      'GET /api/auth/me': async () => { await me.shut; return { success: true, user: DEMO_USER }; },
      'GET /api/downloader/files': async () => { await files.shut; return { success: true, data: { files: [
        { relativePath: 'vehicles/qel_live.zip', server: 'A', category: '车辆', nature: '公开', size: 1048576, contentUpdatedAt: 1767225600000, sha256: 'a'.repeat(64) }] } }; }
    }
  });
  const { page } = shell;
  // Nothing has answered: the window is revealed with the download page and the cached rows.
  await appShown(page);
  await revealSettled(shell);
  await page.waitForSelector('#page-download.active tbody tr[data-id="maps/qel_cached_b.zip"]');
  assert.deepEqual(await page.$$eval('#page-download tbody tr[data-id] .col-status', (c) => c.map((x) => x.textContent)), ['检测中…', '检测中…']);
  assert.equal(await page.locator('#modal-root > *').count(), 0);
  assert.equal(await page.isEnabled('#btn-settings'), true);
  assert.ok(!marks(shell).some((m) => m.startsWith('login done')), 'the session check is still waiting');
  // The answers arrive: the account and then the live list fill in.
  me.open();
  await page.waitForFunction((n) => document.querySelector('.nav-name').textContent === n, DEMO_USER.nickname);
  assert.ok(marks(shell).includes('login done: yes'));
  files.open();
  await page.waitForSelector('#page-download tbody tr[data-id="vehicles/qel_live.zip"]');
  assert.equal(await page.locator('#page-download tbody tr[data-id="maps/qel_cached_b.zip"]').count(), 0);
  shell.assertClean();
  await shell.close();

  // The session turns out to be gone: the login dialog opens over the shown pages.
  const gone = gate();
  const out = await env.open({ initScript: CACHED, user: null, site: { 'GET /api/auth/me': async () => { await gone.shut; return { ok: false, status: 401, data: { success: false, error: '未登录' } }; } } });
  await appShown(out.page);
  await out.page.waitForSelector('#page-download tbody tr[data-id="maps/qel_cached_b.zip"]');
  gone.open();
  await out.page.waitForSelector('#modal-root [aria-label="账号"]');
  assert.equal(await activePage(out.page), 'page-download');
  await out.close();
});

test('first start shows the agreement, then the login; empty fields send nothing', async () => {
  const agreement = '岚途客模组下载器使用协议\n第一行 <b>不是粗体</b>\n第三行';
  const shell = await env.open({ config: { agreed: false }, user: null, agreement });
  const { page } = shell;
  await page.waitForSelector('.agreement-text');
  await shell.waitForCall('startup_ready');
  const text = await page.evaluate(() => {
    const el = document.querySelector('.agreement-text');
    return { text: el.textContent, bold: el.querySelectorAll('b').length, ws: getComputedStyle(el).whiteSpace, h: el.getBoundingClientRect().height };
  });
  assert.equal(text.text, agreement);
  assert.equal(text.bold, 0);
  assert.equal(text.ws, 'pre-wrap');
  assert.ok(await page.isDisabled('text=进入'));
  await page.check('#agree-chk');
  await page.click('text=进入');
  await page.waitForSelector('#lg-account');
  assert.deepEqual(shell.callsOf('set_config').map((c) => c.args), [{ key: 'agreed', value: true }]);
  assert.equal(shell.callsOf('startup_ready').length, 1, 'the reveal runs once');

  for (const [acc, pwd] of [['', ''], ['  ', 'pw'], ['someone', '']]) {
    await page.fill('#lg-account', acc);
    await page.fill('#lg-password', pwd);
    await page.click('#lg-submit');
    assert.equal(await page.textContent('.login-error'), '请输入账号和密码');
  }
  assert.equal(shell.apiCalls('POST /api/auth/login').length, 0);

  shell.site('POST /api/auth/login', (body) => body.password === 'right'
    ? { success: true, user: DEMO_USER }
    : { ok: false, status: 401, data: { success: false, error: '账号或密码错误' } });
  await page.fill('#lg-account', '  demo  ');
  await page.fill('#lg-password', 'wrong');
  await page.press('#lg-password', 'Enter');
  await page.waitForFunction(() => document.querySelector('.login-error').textContent === '账号或密码错误');
  shell.user = DEMO_USER;
  await page.fill('#lg-password', 'right');
  await page.click('#lg-submit');
  await appShown(page);
  assert.deepEqual(shell.apiCalls('POST /api/auth/login').map((c) => c.args.body), [
    { account: 'demo', password: 'wrong' }, { account: 'demo', password: 'right' }]);
  assert.equal(await activePage(page), 'page-download');
  await shell.waitForCall('startup_finish');
  assert.equal(shell.callsOf('startup_finish').length, 1);
  assert.ok(marks(shell).includes('login done: yes'));
  shell.assertClean();
  await shell.close();
});

test('a sign-in opened before the page shows focuses its account field once it shows', async () => {
  // A slow start: the window's preparation answers late, so the page is still hidden when the
  // session check opens the sign-in.
  let prepared;
  const preparing = new Promise((r) => { prepared = r; });
  const shell = await env.open({ config: { agreed: true }, user: null, handlers: { startup_ready: () => preparing } });
  const { page } = shell;
  await page.waitForSelector('#lg-account', { state: 'attached' });
  await shell.waitForCall('startup_ready');
  // A timer set now runs after the dialog's own focus timer, set when it was added.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  assert.equal(await page.evaluate(() => document.body.classList.contains('startup-loading')), true);
  assert.ok(!shell.callsOf('log_startup').some((c) => c.args.msg === 'login: dialog ready'),
    'nobody can type into a hidden dialog yet');
  prepared(null);
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'lg-account');
  await shell.waitForCall('log_startup', { where: (a) => a.msg === 'login: dialog ready' });
  await page.keyboard.type('demo');
  assert.equal(await page.inputValue('#lg-account'), 'demo');
  shell.assertClean();
  await shell.close();
});

test('declining the agreement or closing the login quits', async () => {
  for (const [config, user, click] of [[{ agreed: false }, DEMO_USER, 'text=退出'], [{}, null, 'text=退出']]) {
    const shell = await env.open({ config, user });
    await shell.page.click(click);
    await shell.waitForCall('quit_app');
    assert.equal(await shell.page.locator('#app-root.hidden').count(), 1);
    shell.assertClean();
    await shell.close();
  }
});

test('logout reloads without logo and reveal, straight into the agreement', async () => {
  const shell = await env.open();
  const { page } = shell;
  await appShown(page);
  await shell.waitForCall('startup_finish');
  shell.site('POST /api/auth/logout', () => { shell.user = null; return { success: true }; });
  await page.click('.nav-avatar');
  await page.waitForSelector('.confirm-card');
  assert.match(await page.textContent('.confirm-card'), /退出后需要重新登录/);
  const before = shell.calls.length;
  await page.click('.confirm-card .btn.danger');
  await page.waitForSelector('.agreement-text');
  const after = shell.calls.slice(before).map((c) => c.cmd + (c.cmd === 'set_config' ? ':' + c.args.key : ''));
  assert.deepEqual(after.filter((c) => c.startsWith('set_config')), ['set_config:authToken', 'set_config:agreed']);
  assert.ok(after.indexOf('api_request') < after.indexOf('set_config:authToken'));
  assert.equal(after.filter((c) => c.startsWith('startup_')).length, 0, 'no start-up calls after the reload');
  const look = await page.evaluate(() => ({
    logo: document.getElementById('startup-logo').classList.contains('is-visible'),
    loading: document.body.classList.contains('startup-loading'),
    stored: sessionStorage.getItem('qel_skip_startup_once')
  }));
  assert.deepEqual(look, { logo: false, loading: false, stored: null });
  await page.check('#agree-chk');
  await page.click('text=进入');
  await page.waitForSelector('#lg-account');
  assert.equal(await page.evaluate(() => document.getElementById('startup-logo').classList.contains('is-visible')), false);
  shell.assertClean();
  await shell.close();
});

test('a failing boot step reveals the window with a retry that works', async () => {
  let fail = true;
  const shell = await env.open({
    handlers: { get_app_info: (a, c, s) => (fail ? s.reject('读取失败') : { version: '1.5.14', name: '岚途客下载站', platform: 'linux', isWin11: false }) }
  });
  const { page } = shell;
  await page.waitForSelector('#startup-retry');
  const status = await page.evaluate(() => {
    const s = document.getElementById('startup-status');
    return { text: s.textContent, hidden: s.hidden, err: s.classList.contains('is-error'), modal: document.getElementById('modal-root').children.length };
  });
  assert.deepEqual(status, { text: '启动遇到问题，请重试。重试', hidden: false, err: true, modal: 0 });
  await shell.waitForCall('startup_finish');
  assert.equal(shell.callsOf('startup_finish').length, 1);
  fail = false;
  await page.click('#startup-retry');
  await appShown(page);
  assert.equal(await page.isVisible('#startup-status'), false);
  shell.consoleErrors = shell.consoleErrors.filter((e) => !/boot failed/.test(e));
  shell.assertClean();
  await shell.close();
});

test('folder rows: detected folders fill only rows the user has not touched', async () => {
  let answer;
  const shell = await env.open({
    user: null,
    config: { dlPath: '' },
    handlers: {
      find_mods_folders: () => new Promise((r) => { answer = r; }),
      pick_directory: () => null
    }
  });
  const { page } = shell;
  await page.waitForSelector('#lg-account');
  const rows = page.locator('.folder-row');
  assert.equal(await rows.nth(0).getAttribute('class'), 'folder-row missing');
  await rows.nth(0).locator('button').click();
  await shell.waitForCall('pick_directory');
  answer({ offline: 'C:\\detected\\offline', online: '\\\\?\\D:\\BeamNG\\mods' });
  await page.waitForFunction(() => !document.querySelectorAll('.folder-row')[1].classList.contains('missing'));
  assert.equal(await rows.nth(0).locator('.folder-value').textContent(), '未设置（将自动检测）');
  assert.equal(await rows.nth(1).locator('.folder-value').textContent(), 'D:\\BeamNG\\mods');
  assert.equal(shell.callsOf('set_config').length, 0, 'detection saves nothing');

  shell.on('pick_directory', () => '/home/u/mods');
  await rows.nth(1).locator('button').click();
  await page.waitForFunction(() => document.querySelectorAll('.folder-row .folder-value')[1].textContent === '/home/u/mods');
  assert.deepEqual(shell.callsOf('set_config').map((c) => c.args), [{ key: 'dlPath', value: '/home/u/mods' }]);
  await toastShown(page, null, /线上模组路径已保存/);
  shell.assertClean();
  await shell.close();
});

test('page switching: missing pages explain themselves, stale switches lose', async () => {
  // A build without the settings page's script.
  const shell = await env.open({ initScript: `Object.defineProperty(window, 'SettingsPage', { configurable: true, get() {}, set() {} });` });
  const { page } = shell;
  await appShown(page);
  await page.evaluate(() => App.go('nowhere'));
  assert.equal(await activePage(page), 'page-download');
  // A build without the join page's script.
  await page.evaluate(() => { delete window.JoinServer; });
  await page.click('.nav-item[data-page="join"]');
  await page.waitForSelector('#page-join .page-missing');
  assert.equal(await activePage(page), 'page-join');
  await toastShown(page, null, /「一键进服」页面暂未提供/);

  // Settings is not part of this build: the previous page stays on screen.
  await page.click('#btn-settings');
  await toastShown(page, null, /「设置」页面暂未提供/);
  assert.equal(await activePage(page), 'page-join');
  assert.equal(await page.evaluate(() => App.currentPage()), 'join');

  // Settings asked first, then the guide before settings is ready: the guide wins.
  await page.evaluate(async () => {
    let release;
    const settingsReady = new Promise((r) => { release = r; });
    Object.defineProperty(window, 'SettingsPage', { value: { init: () => settingsReady } });
    const settings = App.go('settings');
    await App.go('guide');
    release();
    await settings;  // the settings switch has run to its end after the guide's
  });
  assert.equal(await activePage(page), 'page-guide');
  assert.equal(await page.getAttribute('#btn-settings', 'aria-pressed'), 'false');
  await page.evaluate(() => App.go('settings'));
  await page.waitForFunction(() => document.querySelector('#content > .page.active').id === 'page-settings');
  assert.equal(await page.getAttribute('#btn-settings', 'aria-pressed'), 'true');
  assert.equal(await page.getAttribute('.nav-item[data-page="guide"]', 'aria-current'), 'page');
  await page.click('.nav-item[data-page="download"]');
  await page.waitForFunction(() => document.querySelector('#content > .page.active').id === 'page-download');

  // A failed initialisation is toasted and tried again on the next visit.
  const retried = await page.evaluate(async () => {
    let n = 0;
    let shown = 0;
    window.ToolboxPage = { init: () => { if (n++ === 0) throw new Error('工具箱初始化失败'); }, show: () => { shown++; } };
    await App.go('toolbox');
    await App.go('download');
    await App.go('toolbox');
    return { n, shown };
  });
  assert.deepEqual(retried, { n: 2, shown: 1 });
  await toastShown(page, null, /工具箱初始化失败/);
  shell.assertClean();
  await shell.close();
});

test('the tray update check toasts the offered version or the current one', async () => {
  const sha = 'ab'.repeat(32);
  const shell = await env.open({ site: { 'GET /downloads/version.json': { version: '1.6.0', sha256: sha, channel: 'stable', platform: 'linux-x64' } } });
  const { page } = shell;
  await appShown(page);
  await shell.emit('menu:check-update', null);
  await toastShown(page, null, /发现新版本 v1\.6\.0，请在设置页点「更新下载」/);
  shell.site('GET /downloads/version.json', { version: '1.5.14', sha256: sha });
  await shell.emit('menu:check-update', null);
  await toastShown(page, null, /当前已是最新版本 v1\.5\.14/);
  shell.assertClean();
  await shell.close();
});

// A 1 × 1 picture, so that the image mode loads without an error of its own.
const PIXEL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

test('background modes, resize grips per platform, and a hostile bgImage stays one CSS url', async () => {
  const hostile = 'data:image/png;base64,AAAA"), url("https://evil.example/x.png';
  // With a picture, Windows resizes through its system frame; a Linux window has no frame at all.
  const cases = [
    [{ bgMode: 'render', bgImage: hostile }, 'windows', ['mode-render', 'bg-render'], 0],
    [{ bgMode: 'render', bgImage: PIXEL }, 'windows', ['mode-render', 'bg-render'], 0],
    [{ bgMode: 'render', bgImage: PIXEL }, 'linux', ['mode-render', 'bg-render', 'frameless'], 8],
    [{ bgMode: 'render', bgImage: null }, 'windows', ['mode-render', 'bg-transparent'], 8],
    [{ bgMode: 'render', bgImage: null }, 'linux', ['mode-render', 'bg-transparent', 'frameless'], 8],
    [{ bgMode: 'transparent', bgImage: 'data:image/png;base64,AAAA' }, 'windows', ['mode-transparent', 'bg-transparent'], 8]
  ];
  for (const [config, platform, classes, grips] of cases) {
    const label = `${platform} ${config.bgMode} ${config.bgImage ? 'image' : 'none'}`;
    const shell = await env.open({ config, appInfo: { platform } });
    await appShown(shell.page);
    const got = await shell.page.evaluate(() => ({
      cls: document.body.className,
      img: getComputedStyle(document.getElementById('bg-layer')).backgroundImage,
      grips: Array.from(document.querySelectorAll('.resize-grip')).filter((g) => getComputedStyle(g).display !== 'none').length
    }));
    const cls = got.cls.split(' ');
    for (const c of classes) assert.ok(cls.includes(c), `${c} in ${got.cls} (${label})`);
    assert.equal(cls.includes('frameless'), platform === 'linux', label);
    assert.equal(got.grips, grips, label);
    if (config.bgImage === hostile) {
      assert.equal(got.img, 'url("' + hostile.replace(/"/g, '\\"') + '")');
      // The one address is a broken data address, which the browser says so.
      shell.consoleErrors = shell.consoleErrors.filter((e) => !/ERR_INVALID_URL/.test(e));
    } else if (cls.includes('bg-render')) {
      assert.equal(got.img, 'url("' + config.bgImage + '")', label);
    } else {
      assert.equal(got.img, 'none', label);
    }
    shell.assertClean();
    await shell.close();
  }
});

test('resize grips and title-bar buttons reach their commands', async () => {
  // A picture background: on Linux the grips still resize the frameless window.
  const shell = await env.open({ config: { bgMode: 'render', bgImage: PIXEL } });
  const { page } = shell;
  await revealSettled(shell);
  const grip = await page.locator('.g-se').boundingBox();
  await page.mouse.move(grip.x + 5, grip.y + 5);
  await page.mouse.down();
  await page.mouse.up();
  await shell.waitForCall('resize_stop');
  assert.deepEqual(shell.callsOf('resize_start').map((c) => c.args), [{ dir: 'se' }]);
  await page.click('#btn-min');
  await page.click('#btn-max');
  await shell.waitForCall('window_max_toggle');
  await shell.emit('win:maximized', true);
  await page.waitForFunction(() => document.getElementById('btn-max').title === '还原');
  await page.click('#btn-close');
  await shell.waitForCall('quit_app');
  assert.equal(shell.callsOf('window_minimize').length, 1);
  shell.assertClean();
  await shell.close();
});
