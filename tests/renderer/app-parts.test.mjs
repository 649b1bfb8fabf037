// The parts of the pages' shell, each loaded alone with only the inputs its factory declares:
// the ones without a page in node, the others in a blank browser page holding only the
// elements they use.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, loadScripts } from './harness/index.mjs';
import { RENDERER } from './harness/scripts.mjs';

const part = (name) => `components/app/${name}.js`;
// Every fake here answers at once: one turn of the event loop runs all that follows.
const flush = () => new Promise((r) => setImmediate(r));

// A sessionStorage that keeps strings, like the browser's.
function memoryStorage() {
  const m = new Map();
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => { m.set(k, String(v)); },
    removeItem: (k) => { m.delete(k); }
  };
}

test('signing out: asks first, goes on when the site fails, and the next start skips the animation once', async () => {
  const cases = [
    { name: 'declined', answer: false, siteFails: false, signedOut: false },
    { name: 'agreed', answer: true, siteFails: false, signedOut: true },
    { name: 'agreed, site unreachable', answer: true, siteFails: true, signedOut: true }
  ];
  for (const c of cases) {
    const log = [];
    const ctx = loadScripts([part('session')], {
      sessionStorage: memoryStorage(),
      CFG: { authToken: 'tok', agreed: true },
      Api: { logout: async () => { log.push('site'); if (c.siteFails) throw new Error('网络错误'); } },
      bridge: { setConfig: async (k, v) => { log.push(k + '=' + JSON.stringify(v)); return { [k]: v }; } },
      location: { reload: () => log.push('reload') }
    });
    const asked = [];
    const session = ctx.AppParts.createSession({ confirm: async (o) => { asked.push(o); return c.answer; } });
    assert.equal(session.takeSkipStartup(), false, c.name);
    await session.logout();
    assert.equal(asked.length, 1, c.name);
    assert.equal(asked[0].danger, true, 'signing out is never what Enter alone does');
    assert.deepEqual(log, c.signedOut ? ['site', 'authToken=""', 'agreed=false', 'reload'] : [], c.name);
    assert.deepEqual([session.takeSkipStartup(), session.takeSkipStartup()], [c.signedOut, false], c.name);
  }
});

test('the tray asks for updates: a new version opens settings, otherwise a notice', async () => {
  const cases = [
    { answer: { latest: false, version: '2.1.0' }, toast: ['发现新版本 2.1.0，请在设置页点「更新下载」', 'ok'], pages: ['settings'], notes: 2 },
    { answer: { latest: true, current: '2.0.0' }, toast: ['当前已是最新版本 2.0.0', 'ok'], pages: [], notes: 1 },
    { answer: new Error('offline'), toast: ['检查更新失败，请检查网络', 'err'], pages: [], notes: 0 }
  ];
  for (const c of cases) {
    let notes = 0;
    const ctx = loadScripts([part('tray')], {
      Api: { checkUpdate: async () => { if (c.answer instanceof Error) throw c.answer; return c.answer; } },
      SettingsPage: { noteUpdate: (r) => { assert.equal(r, c.answer); notes++; } }
    });
    const toasts = [];
    const pages = [];
    const tray = ctx.AppParts.createTray({
      toast: (m, k) => toasts.push([m, k]),
      // The settings page hears of the answer again once it is open.
      go: async (p) => { pages.push(p); return null; }
    });
    tray.checkUpdate();
    await flush();
    assert.deepEqual({ toasts, pages, notes }, { toasts: [c.toast], pages: c.pages, notes: c.notes });
  }
});

test('start-up marks count from the boot and never fail it', () => {
  let now = 0;
  const sent = [];
  const ctx = loadScripts([part('splash')], {
    performance: { now: () => now },
    bridge: { logStartup: (msg) => { sent.push(msg); return Promise.reject(new Error('log closed')); } }
  });
  const splash = ctx.AppParts.createSplash();
  now = 1000;
  splash.begin();
  now = 1250.4;
  splash.mark('config loaded');
  ctx.bridge.logStartup = () => { throw new Error('no native side'); };
  splash.mark('page shown');
  assert.deepEqual(sent, ['config loaded +250ms']);
});

// ------------------------------------------------------------ in a page

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

// A blank page with `html`, the named parts and nothing else.
async function blankPage(html, parts, opts = {}) {
  const context = await browser.newContext({ reducedMotion: opts.reducedMotion ? 'reduce' : 'no-preference' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.setContent(`<!doctype html><html><body class="${opts.bodyClass || ''}">${html}</body></html>`);
  if (opts.init) await page.evaluate(opts.init);
  await page.addScriptTag({ path: join(RENDERER, 'lib.js') });
  for (const p of parts) await page.addScriptTag({ path: join(RENDERER, part(p)) });
  page.done = async () => { assert.deepEqual(errors, []); await context.close(); };
  return page;
}

test('notices: the download page strip keeps three and one of each text, elsewhere the corner', async () => {
  const page = await blankPage('<section id="page-download"><div id="dl-inline-toasts"></div></section><div id="toast-root"></div>',
    ['toasts']);
  const got = await page.evaluate(() => {
    const { toast } = AppParts.createToasts();
    const texts = (id) => Array.from(document.getElementById(id).children).map((c) => c.textContent + ':' + c.className);
    toast('hidden page', 'ok');
    document.getElementById('page-download').classList.add('active');
    ['一', '二', '三', '四', '三'].forEach((t) => toast(t, 'err"><b'));
    return { strip: texts('dl-inline-toasts'), corner: texts('toast-root') };
  });
  assert.deepEqual(got, {
    strip: ['二:toast-inline errb', '三:toast-inline errb', '四:toast-inline errb'],
    corner: ['hidden page:toast ok']
  });
  await page.done();
});

// On the page's stopped clock: what the strip and the corner hold at each moment ("~" marks a
// pill fading out).
test('notices: a strip pill of any kind stays 3.2 s after its last showing and fades 240 ms, a corner toast stays 2.6 s', async () => {
  const page = await blankPage('<section id="page-download" class="active"><div id="dl-inline-toasts"></div></section><div id="toast-root"></div>',
    ['toasts']);
  await page.clock.install({ time: 0 });
  await page.clock.pauseAt(1000);
  await page.evaluate(() => {
    const { toast } = AppParts.createToasts();
    const dl = document.getElementById('page-download');
    window.show = (text, kind) => toast(text, kind);
    window.corner = (text, kind) => { dl.classList.remove('active'); toast(text, kind); dl.classList.add('active'); };
    window.held = (id) => Array.from(document.getElementById(id).children)
      .map((c) => c.textContent + (c.classList.contains('toast-out') ? '~' : ''));
  });
  const timeline = [
    // ms after the first notices, what happens then, the strip, the corner
    [0, "show('下载失败', 'err'); show('已设置', 'ok'); corner('角落', 'err')", ['下载失败', '已设置'], ['角落']],
    [2000, "show('下载失败', 'err')", ['下载失败', '已设置'], ['角落']],
    [2599, '', ['下载失败', '已设置'], ['角落']],
    [2600, '', ['下载失败', '已设置'], []],
    [3199, '', ['下载失败', '已设置'], []],
    [3200, '', ['下载失败', '已设置~'], []],
    [3439, '', ['下载失败', '已设置~'], []],
    [3440, '', ['下载失败'], []],
    [5199, '', ['下载失败'], []],
    [5200, '', ['下载失败~'], []],
    // Shown again while it fades: it comes back and counts its time anew.
    [5300, "show('下载失败', 'err')", ['下载失败'], []],
    [8499, '', ['下载失败'], []],
    [8500, '', ['下载失败~'], []],
    [8740, '', [], []],
  ];
  let now = 0;
  for (const [at, action, strip, corner] of timeline) {
    await page.clock.runFor(at - now);
    now = at;
    if (action) await page.evaluate(action);
    const held = await page.evaluate(() => ({ strip: held('dl-inline-toasts'), corner: held('toast-root') }));
    assert.deepEqual(held, { strip, corner }, `at ${at} ms`);
  }
  await page.done();
});

test('dialogs wait in line, Escape cancels the topmost, and a failed start throws all away unanswered', async () => {
  const page = await blankPage('<button id="opener">open</button><div id="modal-root"></div>', ['dialogs']);
  const got = await page.evaluate(async () => {
    const d = AppParts.createDialogs();
    document.getElementById('opener').focus();
    const first = d.confirm({ title: '一' });
    const second = d.confirm({ title: '二' });
    const shown = () => Array.from(document.querySelectorAll('#modal-root .modal-title')).map((t) => t.textContent);
    const before = shown();
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    const firstAnswer = await first;
    const after = shown();
    const third = d.confirm({ title: '三' });
    d.closeModals();
    return {
      before, firstAnswer, after,
      rest: await Promise.all([second, third]),
      left: document.getElementById('modal-root').children.length,
      focus: document.activeElement.id
    };
  });
  assert.deepEqual(got, { before: ['一'], firstAnswer: false, after: ['二'], rest: [null, null], left: 0, focus: 'opener' });
  await page.done();
});

test('the reveal ends once, with one native finish, whether skipped, failing or without motion', async () => {
  const cases = [
    { name: 'after signing out', skipStartup: true, calls: [], marks: [] },
    { name: 'native preparation fails', failPrepare: true, calls: ['prepare', 'show', 'finish'], marks: [] },
    { name: 'reduced motion', reducedMotion: true, calls: ['prepare', 'show', 'finish'], marks: ['reveal started', 'reveal settled'] }
  ];
  for (const c of cases) {
    const page = await blankPage('<div id="startup-logo"><img alt=""></div>', ['reveal'],
      { reducedMotion: c.reducedMotion, bodyClass: 'startup-loading' });
    const got = await page.evaluate(async (c) => {
      const calls = [];
      const marks = [];
      let finished;
      const finish = new Promise((r) => { finished = r; });
      window.bridge = {
        prepareMainWindow: async () => { calls.push('prepare'); if (c.failPrepare) throw new Error('主窗口不存在'); },
        showStartup: async () => { calls.push('show'); },
        setStartupRegion: async () => { calls.push('region'); },
        finishStartup: async () => { calls.push('finish'); finished(); }
      };
      const reveal = AppParts.createReveal({ skipStartup: !!c.skipStartup, mark: (m) => marks.push(m) });
      const same = reveal.revealMain() === reveal.revealMain();
      await reveal.revealMain();
      await reveal.afterReveal();
      // The native finish follows the settling.
      if (c.calls.length) await finish;
      return { same, calls, marks, cls: document.body.className };
    }, c);
    assert.deepEqual(got, { same: true, calls: c.calls, marks: c.marks, cls: '' }, c.name);
    await page.done();
  }
});

test('navigation: unknown pages are ignored, a page that fails to build leaves the last one, a later switch wins', async () => {
  const sections = ['download', 'join', 'settings', 'toolbox', 'guide']
    .map((p) => `<section class="page${p === 'download' ? ' active' : ''}" id="page-${p}"></section>`).join('');
  const page = await blankPage(`<div id="content">${sections}</div>`, ['navigation']);
  const got = await page.evaluate(async () => {
    const toasts = [];
    let stops = 0;
    const builds = {};
    window.bridge = { setPage: async () => null };
    window.Nav = {
      ensure: (p) => builds[p] || Promise.resolve(),
      setActive: () => {}
    };
    const nav = AppParts.createNavigation({ toast: (m, k) => toasts.push(m + ':' + k), stopExpansion: () => { stops++; } });
    const active = () => document.querySelector('#content > section.page.active').id;
    await nav.go('nowhere');
    const afterUnknown = { stops, page: nav.currentPage() };
    builds.settings = Promise.reject(new Error('设置页加载失败'));
    await nav.go('settings');
    const afterFailure = { page: nav.currentPage(), shown: active() };
    // Settings still building when the user goes on to the join page: the join page stays.
    let finishBuild;
    builds.settings = new Promise((r) => { finishBuild = r; });
    const slow = nav.go('settings');
    await nav.go('join');
    finishBuild();
    await slow;
    return { afterUnknown, afterFailure, last: { page: nav.currentPage(), shown: active() }, toasts };
  });
  assert.deepEqual(got, {
    afterUnknown: { stops: 0, page: 'download' },
    afterFailure: { page: 'download', shown: 'page-download' },
    last: { page: 'join', shown: 'page-join' },
    toasts: ['设置页加载失败:err']
  });
  await page.done();
});

test('the background image cannot end its url, and the maximise button follows the window', async () => {
  const page = await blankPage('<div id="bg-layer"></div><button id="btn-max"></button><button id="btn-settings"></button>', ['window-frame']);
  const got = await page.evaluate(async () => {
    const pages = [];
    let onMax = null;
    window.bridge = { onMaximized: (fn) => { onMax = fn; }, getMaximized: async () => true };
    window.CFG = { bgMode: 'render', bgImage: 'file:///a b/x.png"); background-color: red; x: url("' };
    const frame = AppParts.createWindowFrame({ go: (p) => pages.push(p) });
    frame.applyBg();
    const layer = document.getElementById('bg-layer');
    frame.wireTitlebar();
    await new Promise((r) => setTimeout(r, 0));
    const maxTitle = document.getElementById('btn-max').title;
    onMax(false);
    document.getElementById('btn-settings').click();
    return {
      props: Array.from(layer.style).sort(),
      image: layer.style.backgroundImage,
      body: document.body.className,
      titles: [maxTitle, document.getElementById('btn-max').title],
      pages
    };
  });
  assert.deepEqual(got.props, ['background-image']);
  assert.match(got.image, /^url\(".*x\.png.*"\)$/);
  assert.equal(got.body, 'mode-render bg-render');
  assert.deepEqual(got.titles, ['还原', '最大化']);
  assert.deepEqual(got.pages, ['settings']);
  await page.done();
});

const STARTUP_PAGE = '<div id="startup-status"></div><div id="modal-root"></div><div id="app-root" class="hidden"></div>' +
  '<button id="btn-settings" disabled></button>';

// The start-up with stand-ins for every page and the native side; `over` replaces some.
const startupFakes = (over, skipStartup) => `(() => {
  window.log = [];
  const note = (s) => window.log.push(s);
  window.bridge = {
    showStartup: async () => note('native show'),
    getConfig: async () => ({ agreed: true }),
    getAppInfo: async () => ({ platform: 'linux' }),
    quit: async () => note('quit'),
    onTrayCheckUpdate: () => note('tray wired'),
    onMenu: () => {}
  };
  window.Agreement = { gate: async () => true };
  window.Login = { gate: async () => true };
  window.Nav = { init: async () => {}, ensure: async () => {} };
  ${over}
  window.startup = AppParts.createStartup({
    skipStartup: ${skipStartup},
    splash: { begin() {}, mark(m) { note('mark ' + m); }, showLogo() {}, hideStatus() {} },
    revealMain: async () => note('reveal'),
    afterReveal: () => new Promise((resolve) => setTimeout(() => { note('reveal ended'); resolve(); })),
    frame: { wireTitlebar: () => note('title bar'), applyBg: () => note('background'), makeGrips() {} },
    go: (p) => note('go ' + p),
    startPage: () => 'join',
    toast: (m) => note('toast ' + m),
    closeModals: () => note('dialogs closed'),
    onTrayCheckUpdate: () => {}
  });
})()`;

test('start-up: a returning user does not wait for the session check; a failed start offers a retry', async () => {
  const cases = [
    {
      // The agreement dialog revealed the window; the page's first work waits for that reveal.
      name: 'a dialog revealed the window',
      over: `window.Agreement.gate = async () => {
          const root = document.getElementById('modal-root');
          root.appendChild(document.createElement('div'));
          await new Promise((r) => setTimeout(r));
          root.textContent = '';
          return true;
        };
        window.Nav.init = async (p) => note('page built ' + p);`,
      steps: ['title bar', 'background', 'reveal', 'reveal ended', 'page built join', 'go join', 'reveal', 'tray wired'],
      skipStartup: false, shown: true, retry: false
    },
    {
      name: 'returning user, session check hanging',
      over: `window.Login.gate = () => new Promise(() => {});
        window.DownloadPage = { hasCachedRows: () => true };`,
      steps: ['title bar', 'background', 'go join', 'reveal', 'tray wired'],
      skipStartup: false, shown: true, retry: false
    },
    {
      name: 'configuration unreadable',
      over: `window.bridge.getConfig = async () => { throw new Error('配置损坏'); };`,
      steps: ['title bar', 'dialogs closed', 'reveal'],
      skipStartup: true, shown: false, retry: true
    }
  ];
  for (const c of cases) {
    const page = await blankPage(STARTUP_PAGE, ['startup']);
    await page.evaluate(startupFakes(c.over, c.skipStartup));
    const got = await page.evaluate(async () => {
      // The session check of a returning user never settles here: the boot ends without it.
      await window.startup.boot();
      return {
        steps: window.log.filter((s) => !s.startsWith('mark ') && s !== 'native show'),
        shown: !document.getElementById('app-root').classList.contains('hidden'),
        retry: !!document.getElementById('startup-retry'),
        settingsEnabled: !document.getElementById('btn-settings').disabled
      };
    });
    assert.deepEqual(got, { steps: c.steps, shown: c.shown, retry: c.retry, settingsEnabled: c.shown }, c.name);
    await page.done();
  }
});
