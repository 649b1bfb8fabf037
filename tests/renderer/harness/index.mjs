// Page test harness: headless Chromium with a fake native side.
//
//   const env = await startEnv();                 // one browser + static server per test file
//   const shell = await env.open({ config, site, handlers, reducedMotion, query });
//   shell.on('dl_file', (args, call) => ({ ok: true, path: '/x' }));  // answer a command
//   shell.site('GET /api/auth/me', { success: true, user: {...} }); // answer api_request
//   await shell.emit('dl:progress', payload);      // native event to the page
//   shell.calls / shell.callsOf('startup_region')  // every command the page sent
//   shell.violations                               // calls the dispatcher would refuse
//   shell.consoleErrors                            // console errors and uncaught page errors
//   await shell.close(); await env.close();
//
// Every command is checked against src/main/commands.json. A handler answers
// with a value, or throws (or returns shell.reject(sentence)) for a rejection
// carrying that sentence, as the real shell does. Unanswered commands get the
// defaults below. Handlers may be async; a pending promise keeps the call open.
import { createHash } from 'node:crypto';
import { chromium } from 'playwright-core';
import { checkCall, commandTable } from './commands.mjs';
import { startServer, SITE_ORIGIN } from './server.mjs';
import { pageScripts } from './scripts.mjs';

// How long one page step (a selector, a function, a click) or one wait for a native call may
// take before the test fails: a machine loaded many times over makes every step slow, and a
// state that never comes still fails within a minute.
export const STEP_TIMEOUT = 60000;

export { SITE_ORIGIN, commandTable, checkCall };

export const CHROMIUM = process.env.QEL_CHROMIUM || '/usr/bin/chromium';
export const VIEWPORT = { width: 1261, height: 788 };

export function defaultConfig(over = {}) {
  return {
    agreed: true, minimizeToTray: true, closeToQuit: false, autostart: false,
    bgMode: 'render', bgImage: null, volume: 0.8, dlThreads: 4,
    dlPath: '', offlineModsPath: '', launcherPath: '', launcherWorkingDir: '',
    launcherWorkingDirConfirmed: false, downloaded: [], soundPaths: { done: '', error: '' },
    reziUrl: '', authName: '', hashCache: {}, pendingTasks: [], guideSeen: false, guideHintShown: false,
    ...over
  };
}

// Stops the page's clock: from here its timers move only with the test's clock steps. The
// clock runs on until the pause lands, and a busy machine may take seconds to get there, so the
// pause lies a minute ahead of the page's time; timers due within that minute fire once.
export async function pauseClock(page) {
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 60000));
}

export const DEMO_USER = { uid: 10001, nickname: '岚途测试员', role: 'member', avatar_url: '' };

class Rejection { constructor(sentence) { this.sentence = sentence; } }

// Every toast the page adds, in order, as {kind, text}. A toast lives a few seconds, which a
// busy machine can outlast between two looks at the page; the log keeps it.
const TOAST_LOG_SCRIPT = `(() => {
  const log = [];
  Object.defineProperty(window, '__qelToastLog', { value: log });
  const plain = new Set(['toast', 'toast-inline', 'toast-out', 'qel-lens-notice']);
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.target.id !== 'toast-root' && r.target.id !== 'dl-inline-toasts') continue;
      for (const n of r.addedNodes) {
        if (n.nodeType !== 1) continue;
        log.push({ kind: Array.from(n.classList).filter((c) => !plain.has(c)).join(' '), text: n.getAttribute('data-text') });
      }
    }
  }).observe(document, { childList: true, subtree: true });
})();`;

// Waits until a toast of `kind` (any kind when null) with exactly `text`, or text matching a
// RegExp, has been shown: one in the log that no earlier wait took, or one still on screen (a
// repeated toast only restarts the one shown).
export function toastShown(page, kind, text, { timeout = STEP_TIMEOUT } = {}) {
  const want = text instanceof RegExp ? { source: text.source, flags: text.flags } : { exact: String(text) };
  return page.waitForFunction(([k, w]) => {
    const fits = (e) => (k == null || e.kind.split(' ').includes(k)) &&
      (w.exact !== undefined ? e.text === w.exact : new RegExp(w.source, w.flags).test(e.text || ''));
    const entry = window.__qelToastLog.find((e) => !e.taken && fits(e));
    if (entry) { entry.taken = true; return true; }
    const plain = new Set(['toast', 'toast-inline', 'toast-out', 'qel-lens-notice']);
    return Array.from(document.querySelectorAll('#toast-root > *, #dl-inline-toasts > *')).some((n) =>
      fits({ kind: Array.from(n.classList).filter((c) => !plain.has(c)).join(' '), text: n.getAttribute('data-text') }));
  }, [kind, want], { timeout });
}

const INIT_SCRIPT = `(() => {
  const listeners = new Map();
  let nextId = 1;
  const core = Object.freeze({
    invoke(cmd, args) {
      // Both ways as JSON text, as the real shells carry them: a large answer (a catalogue of
      // thousands of mods) then crosses as one string instead of a value walked field by field.
      return window.__qelNative('invoke', cmd, JSON.stringify(args === undefined ? {} : args))
        .then((text) => { const r = text ? JSON.parse(text) : null; if (r && r.ok) return r.value; throw r ? r.error : 'fake shell: no answer'; });
    }
  });
  const event = Object.freeze({
    listen(name, handler) {
      const id = nextId++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handler);
      return window.__qelNative('listen', name, id).then(() => function unlisten() {
        const set = listeners.get(name);
        if (set && set.delete(id)) window.__qelNative('unlisten', name, id);
      });
    }
  });
  Object.defineProperty(window, '__SHELL__', { value: Object.freeze({ core, event }), configurable: false });
  Object.defineProperty(window, '__qelDeliver', {
    value(name, payload) {
      const set = listeners.get(name);
      if (!set) return 0;
      let n = 0;
      for (const [id, h] of Array.from(set)) { n++; try { h({ event: name, id, payload }); } catch (e) { setTimeout(() => { throw e; }); } }
      return n;
    }
  });
})();`;

export class FakeShell {
  constructor(context, page, opts) {
    this.context = context;
    this.page = page;
    this.config = defaultConfig(opts.config);
    this.appInfo = { version: '1.5.14', name: '岚途客下载站', platform: 'linux', isWin11: false, ...(opts.appInfo || {}) };
    this.agreement = opts.agreement === undefined ? '岚途客模组下载器使用协议\n测试协议正文' : opts.agreement;
    this.user = opts.user === undefined ? DEMO_USER : opts.user;
    this.calls = [];
    this.violations = [];
    this.consoleErrors = [];
    this.listens = [];       // {name, id, unlistened}
    this.handlers = new Map();
    this.routes = new Map();
    this.listenGate = null;  // a promise that holds every listen answer while set
    this.waiters = [];
    for (const [k, v] of Object.entries(opts.handlers || {})) this.on(k, v);
    for (const [k, v] of Object.entries(opts.site || {})) this.site(k, v);
  }

  reject(sentence) { return new Rejection(sentence); }
  on(cmd, fn) {
    if (!commandTable().has(cmd)) throw new Error(`harness: ${cmd} is not a command of the dispatcher`);
    this.handlers.set(cmd, fn);
    return this;
  }
  // Site answers for api_request: a body (wrapped as ok 200), an ApiResponse
  // ({ok,status,data}), or a function (body, args) returning either.
  site(route, answer) { this.routes.set(route, answer); return this; }

  callsOf(cmd) { return this.calls.filter((c) => c.cmd === cmd); }
  apiCalls(route) {
    return this.callsOf('api_request').filter((c) => !route || `${c.args.method} ${c.args.apiPath}` === route);
  }

  // The default gives a call that follows a page load a minute: on a loaded machine loading the
  // pages alone took over 15 s.
  waitForCall(cmd, { count = 1, timeout = STEP_TIMEOUT, where } = {}) {
    const match = () => this.calls.filter((c) => c.cmd === cmd && (!where || where(c.args))).length >= count;
    if (match()) return Promise.resolve(this.calls.filter((c) => c.cmd === cmd));
    return new Promise((resolve, reject) => {
      const w = { match, resolve: () => resolve(this.calls.filter((c) => c.cmd === cmd)) };
      this.waiters.push(w);
      setTimeout(() => {
        const i = this.waiters.indexOf(w);
        if (i >= 0) { this.waiters.splice(i, 1); reject(new Error(`timed out waiting for ${count} × ${cmd}; got ${this.callsOf(cmd).length}`)); }
      }, timeout);
    });
  }

  async emit(name, payload) {
    return this.page.evaluate(([n, p]) => window.__qelDeliver(n, p), [name, payload]);
  }

  // Resolves once every answer the shell gave so far has reached the page and the page has run
  // what each answer started at once: answers travel in order, and this one is asked last.
  async roundTrip() {
    await this.page.evaluate(() => window.__SHELL__.core.invoke('get_app_info'));
  }

  holdListens() {
    let release;
    this.listenGate = new Promise((r) => { release = r; });
    return () => { this.listenGate = null; release(); };
  }

  async _invoke(cmd, args) {
    const call = { cmd, args, at: Date.now() };
    this.calls.push(call);
    for (const w of this.waiters.slice()) if (w.match()) { this.waiters.splice(this.waiters.indexOf(w), 1); w.resolve(); }
    const why = checkCall(cmd, args);
    if (why) {
      this.violations.push(why);
      return { ok: false, error: why };
    }
    try {
      const h = this.handlers.get(cmd);
      const v = h ? await h(args, call, this) : await this._default(cmd, args);
      if (v instanceof Rejection) return { ok: false, error: v.sentence };
      return { ok: true, value: v === undefined ? null : v };
    } catch (e) {
      return { ok: false, error: e && e.message ? e.message : String(e) };
    }
  }

  async _api(args) {
    const route = `${args.method} ${args.apiPath.split('?')[0]}`;
    let answer = this.routes.has(`${args.method} ${args.apiPath}`) ? this.routes.get(`${args.method} ${args.apiPath}`) : this.routes.get(route);
    if (typeof answer === 'function') answer = await answer(args.body, args, this);
    if (answer === undefined) {
      if (route === 'GET /api/auth/me') {
        return this.user ? { ok: true, status: 200, data: { success: true, user: this.user } }
          : { ok: false, status: 401, data: { success: false, error: '未登录' } };
      }
      if (route === 'POST /api/auth/logout') return { ok: true, status: 200, data: { success: true } };
      return { ok: false, status: 404, data: { success: false, error: '未找到' } };
    }
    const res = answer && typeof answer === 'object' && 'ok' in answer && 'status' in answer ? answer
      : { ok: true, status: 200, data: answer };
    return tagged(res, args.unchangedSince);
  }

  async _default(cmd, args) {
    switch (cmd) {
      case 'get_config': return { ...this.config };
      case 'set_config': this.config = { ...this.config, [args.key]: args.value }; return { ...this.config };
      case 'get_app_info': return { ...this.appInfo };
      case 'get_agreement': return this.agreement;
      case 'api_request': return this._api(args);
      case 'window_get_maximized': return false;
      case 'list_local_mods': return [];
      case 'hash_files': return [];
      case 'find_mods_folders': return { offline: '', online: '' };
      case 'pick_directory': return null;
      case 'dl_cancel': return { cancelled: 0 };
      default: return null;
    }
  }

  assertClean() {
    const problems = [...this.violations.map((v) => 'bad call: ' + v), ...this.consoleErrors.map((e) => 'console: ' + e)];
    if (problems.length) throw new Error(problems.join('\n'));
  }

  async close() { await this.context.close(); }
}

// As the native side: asked with unchangedSince, a successful answer carries a tag naming
// its text, and an answer still of that tag comes back without its data.
function tagged(res, since) {
  if (typeof since !== 'string' || !(res.status >= 200 && res.status < 400)) return res;
  const tag = createHash('sha256').update(JSON.stringify(res.data === undefined ? null : res.data)).digest('hex');
  return tag === since ? { ...res, data: null, tag, unchanged: true } : { ...res, tag };
}

// Every context of `browser` gets STEP_TIMEOUT as its default.
export function withStepTimeout(browser) {
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...args) => {
    const context = await newContext(...args);
    context.setDefaultTimeout(STEP_TIMEOUT);
    return context;
  };
  return browser;
}

// `extraArgs` adds browser switches (e.g. '--disable-webgl' for the pages without WebGL).
export async function launchBrowser(extraArgs = []) {
  return withStepTimeout(await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [...extraArgs, '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
      // Nothing leaves loopback: every other host name fails to resolve.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1']
  }));
}

// `root` serves the pages from another folder than renderer/ (a benchmark's earlier version).
export async function startEnv({ browserArgs = [], root } = {}) {
  commandTable();
  const [browser, server] = await Promise.all([launchBrowser(browserArgs), startServer(root)]);
  return {
    browser,
    server,
    // Opens the page shell with a fresh fake native side. `goto: false` leaves
    // navigation to the caller (shell.page.goto(shell.url)).
    async open(opts = {}) {
      const context = await browser.newContext({
        viewport: opts.viewport || VIEWPORT,
        reducedMotion: opts.reducedMotion ? 'reduce' : 'no-preference',
        serviceWorkers: 'block'
      });
      const page = await context.newPage();
      const shell = new FakeShell(context, page, opts);
      // One binding for the whole fake native side keeps a new page cheap.
      await context.exposeBinding('__qelNative', async (_src, kind, a, b) => {
        if (kind === 'invoke') return JSON.stringify(await shell._invoke(a, JSON.parse(b)));
        if (kind === 'listen') {
          shell.listens.push({ name: a, id: b, unlistened: false });
          if (shell.listenGate) await shell.listenGate;
          return true;
        }
        const l = shell.listens.find((x) => x.name === a && x.id === b);
        if (l) l.unlistened = true;
        return true;
      });
      await context.addInitScript(INIT_SCRIPT);
      await context.addInitScript(TOAST_LOG_SCRIPT);
      if (opts.initScript) await context.addInitScript(opts.initScript);
      page.on('console', (m) => { if (m.type() === 'error') shell.consoleErrors.push(m.text()); });
      page.on('pageerror', (e) => shell.consoleErrors.push(String(e && e.stack ? e.stack : e)));
      shell.url = server.url + (opts.query || '');
      if (opts.goto !== false) await page.goto(shell.url);
      return shell;
    },
    async close() { await browser.close(); await server.close(); }
  };
}

export { loadScripts, pageScripts } from './scripts.mjs';

// The assistant page with the shared assistant scripts it needs, in index.html's order.
export const AI_ASSISTANT_SCRIPTS = pageScripts('lib.js', 'components/ai-common.js', 'components/ai-history.js',
  'components/ai-quota.js', 'components/ai-support-panel.js', 'components/ai-chat-view.js',
  'components/ai-local-access.js', 'components/ai-assistant/');
