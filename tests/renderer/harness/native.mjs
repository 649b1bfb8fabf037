// End-to-end harness: the real pages in qel-page-host with the real native side, against the fake
// community site over TLS on loopback.
//
//   const skip = nativeSkip({ site: true });                 // reason to skip, or false
//   const site = await startSite({ user, password, args });  // { port, host, ca, mods, ..., call(method, path, body) }
//   const host = await startPageHost({ site, data, temp, env }); // { port, token, data, stop, invoke(cmd, args) }
//   const events = listen(host); await events.ready;          // every event the host streams, in order
//   const { page, errors, close } = await openPage(host, { browser, viewport, trackToasts, clock });
//   await agreeAndSignIn(page, user, password);
//
// Everything started here is stopped and every temporary folder removed after the test file.
//
// With QEL_WIN_BINARY_DIR set to the Windows build's tree, the page host is that tree's
// qel-page-host.exe under Wine (a prefix of the suite's own in that tree, QEL_WINE_PREFIX to
// choose another); the fake site and the browser stay on Linux. Wine shows this machine's
// files on drive Z:: hostPath() names a file the way the page host does, localPath() turns the
// page host's name back (also for the prefix's C:). The prefix's Desktop, Documents and
// Downloads follow the newest page host's DIR/home (as HOME does on Linux), its local
// application data DIR/data (as XDG_DATA_HOME does), its temporary folder DIR/tmp or the one
// the test names, so the tests of that suite run one at a time. A page host's own temporary
// folder is never given as TMPDIR there: Wine finds its server through TMPDIR, and another
// one would start a second server for the same prefix, one the run does not end.
import { after } from 'node:test';
import { execFile, spawn } from 'node:child_process';
import { existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { request as httpsRequest } from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import { CHROMIUM, VIEWPORT, withStepTimeout } from './index.mjs';

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const BUILD = resolve(REPO, process.env.QEL_BINARY_DIR || 'build');
export const WIN_BUILD = process.env.QEL_WIN_BINARY_DIR ? resolve(REPO, process.env.QEL_WIN_BINARY_DIR) : '';
export const onWine = WIN_BUILD !== '';
export const WINE_PREFIX = onWine ? resolve(process.env.QEL_WINE_PREFIX || join(WIN_BUILD, 'wine-prefix-e2e')) : '';
export const HOST_BIN = onWine ? join(WIN_BUILD, 'tools', 'page-host', 'qel-page-host.exe')
  : join(BUILD, 'tools', 'page-host', 'qel-page-host');
export const SITE_BIN = join(BUILD, 'tools', 'fake-site', 'qel-fake-site');
export const SHOTS = process.env.QEL_SCREENSHOT_DIR || '';

export const buildConfig = (() => {
  try { return readFileSync(join(onWine ? WIN_BUILD : BUILD, 'generated', 'qel', 'build_config.hpp'), 'utf8'); } catch { return ''; }
})();

// A Linux path as the page host names it, and back.
export const hostPath = (p) => (onWine ? 'Z:' + p.replaceAll('/', '\\') : p);
export function localPath(p) {
  if (!onWine || !/^[cz]:\\/i.test(p)) return p;
  const rest = p.slice(2).replaceAll('\\', '/');
  return /^z/i.test(p) ? rest : join(WINE_PREFIX, 'drive_c') + rest;
}

// Why these tests cannot run in this build, or false.
export function nativeSkip({ site = true } = {}) {
  if (!existsSync(HOST_BIN)) return `qel-page-host is not built (${HOST_BIN})`;
  if (!site) return false;
  if (!existsSync(SITE_BIN)) return `qel-fake-site is not built (${SITE_BIN})`;
  if (!/#define QEL_DEV_SITE 1/.test(buildConfig)) return 'needs a build configured with -DQEL_DEV_SITE=ON';
  return false;
}

const cleanups = [];
after(async () => { for (const f of cleanups.splice(0).reverse()) { try { await f(); } catch { /* already gone */ } } });

export function onCleanup(f) { cleanups.push(f); }

// Every plain file under a folder, links not followed (the search for secrets in clear).
export function allFiles(dir) {
  if (!existsSync(dir)) return [];
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    const st = lstatSync(p);
    if (st.isDirectory()) out.push(...allFiles(p));
    else if (st.isFile()) out.push(p);
  }
  return out;
}

export function tempDir(tag) {
  const d = mkdtempSync(join(tmpdir(), tag));
  cleanups.push(() => rmSync(d, { recursive: true, force: true }));
  return d;
}

// Starts a tool that prints one JSON line once it is ready; resolves with that line.
export function startProc(bin, args, env = {}) {
  const onWineHere = bin.endsWith('.exe');
  if (onWineHere && 'TMPDIR' in env && env.TMPDIR !== process.env.TMPDIR) {
    throw new Error(`${bin}: a TMPDIR of its own would give the prefix a second Wine server; name the temporary folder with startPageHost's temp`);
  }
  const [file, argv] = onWineHere ? ['sh', [join(REPO, 'scripts', 'wine-run.sh'), WINE_PREFIX, bin, ...args]] : [bin, args];
  const child = spawn(file, argv, { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  const stop = () => new Promise((r) => {
    if (child.exitCode !== null || child.signalCode !== null) r();
    else { child.once('exit', r); child.kill('SIGTERM'); }
  });
  cleanups.push(stop);
  const lines = createInterface({ input: child.stdout });
  return new Promise((res, rej) => {
    child.once('exit', (code) => rej(new Error(`${bin} ended with ${code}`)));
    lines.once('line', (line) => res({ child, stop, ready: JSON.parse(line) }));
  });
}

export async function startSite({ user, password, args = [] } = {}) {
  const login = user ? ['--user', `${user}:${password}`] : [];
  const { ready, stop } = await startProc(SITE_BIN, ['--listen', '127.0.0.1:0', ...login, ...args]);
  const ca = readFileSync(ready.ca);
  const call = (method, path, body) => new Promise((res, rej) => {
    const data = body === undefined ? null : Buffer.from(JSON.stringify(body));
    const req = httpsRequest({ host: '127.0.0.1', port: ready.port, path, method, ca, servername: ready.host,
      headers: data ? { 'content-type': 'application/json', 'content-length': data.length } : {} }, (r) => {
      const chunks = [];
      r.on('data', (c) => chunks.push(c));
      r.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        try { res(JSON.parse(text || 'null')); } catch { res(text); }
      });
    });
    req.on('error', rej);
    if (data) req.write(data);
    req.end();
  });
  return { ...ready, stop, call };
}

// The environment that points the page host's site (and BeamMP sign-in, when the site runs one)
// at the fake site.
export function siteEnv(site) {
  const env = { QEL_DEV_SITE_CONNECT: `127.0.0.1:${site.port}`, QEL_DEV_CA: hostPath(site.ca) };
  if (site.beammp) env.QEL_DEV_BEAMMP_AUTH_CONNECT = `127.0.0.1:${site.beammp.port}`;
  return env;
}

// The prefix user's own folders (Wine links them to the Linux user's home) lead into
// DIR/home instead, the local application data into DIR/data and the temporary folder into
// `temp` (DIR/tmp unless named).
export function wineUserFolders(data, temp = join(data, 'tmp')) {
  const users = join(WINE_PREFIX, 'drive_c', 'users');
  const user = readdirSync(users).find((n) => n !== 'Public');
  const targets = { Temp: temp, 'AppData/Local': join(data, 'data') };
  for (const name of ['Desktop', 'Documents', 'Downloads', 'Temp', 'AppData/Local']) {
    const target = targets[name] || join(data, 'home', name);
    mkdirSync(target, { recursive: true });
    rmSync(join(users, user, name), { recursive: true, force: true });
    symlinkSync(target, join(users, user, name));
  }
}

// `temp`: the page host's temporary folder (TMPDIR on Linux, the prefix user's Temp on Wine).
export async function startPageHost({ site = null, data = tempDir('qel-e2e-data-'), temp = null, env = {}, args = [] } = {}) {
  if (onWine) {
    // The prefix is made on first use; the folders are its user's.
    if (!existsSync(join(WINE_PREFIX, '.qel-ready'))) {
      await promisify(execFile)('sh', [join(REPO, 'scripts', 'wine-run.sh'), WINE_PREFIX, 'cmd', '/c', 'exit', '0'], { timeout: 300000 });
    }
    wineUserFolders(data, temp || undefined);
  }
  const tempEnv = temp && !onWine ? { TMPDIR: temp } : {};
  const { ready, stop, child } = await startProc(HOST_BIN, ['--data', hostPath(data), '--listen', '127.0.0.1:0', ...args],
    { ...(site ? siteEnv(site) : {}), ...tempEnv, ...env });
  const host = { ...ready, dataDir: localPath(ready.dataDir), data, stop, child };
  host.invoke = (cmd, cmdArgs = {}) => hostCall(host, '/invoke', { cmd, args: cmdArgs });
  return host;
}

// A POST to the page host with its token; resolves with the parsed answer.
export function hostCall(host, path, body) {
  return new Promise((res, rej) => {
    const data = Buffer.from(JSON.stringify(body));
    const req = httpRequest({ host: '127.0.0.1', port: host.port, path, method: 'POST',
      headers: { 'content-type': 'application/json', 'content-length': data.length, 'x-qel-token': host.token } }, (r) => {
      const chunks = [];
      r.on('data', (c) => chunks.push(c));
      r.on('end', () => res(JSON.parse(Buffer.concat(chunks).toString('utf8'))));
    });
    req.on('error', rej);
    req.end(data);
  });
}

// Waits until `ready()` holds (at most `ms`) for state the host settles on its own time: events
// come on their own connection, so a reply may be read before the events sent ahead of it, and
// the page saves configuration after it shows the change. `ready` may be async (a look at the
// fake site's request log).
export async function waitUntil(ready, ms = 10000) {
  const deadline = Date.now() + ms;
  while (!(await ready()) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 5));
}

// Every event the host streams, in arrival order, as { event, payload }. The stream opens on a
// connection of its own, which the host may take after a later command: `await seen.ready`
// (the stream's opening line has come) before a command whose events the test reads.
export function listen(host) {
  const seen = [];
  let opened;
  seen.ready = new Promise((r) => { opened = r; });
  const req = httpRequest({ host: '127.0.0.1', port: host.port, path: '/events', headers: { 'x-qel-token': host.token } }, (r) => {
    let buffered = '';
    r.on('data', (c) => {
      buffered += c.toString('utf8');
      for (let i = buffered.indexOf('\n\n'); i >= 0; i = buffered.indexOf('\n\n')) {
        const block = buffered.slice(0, i);
        buffered = buffered.slice(i + 2);
        const line = block.split('\n').find((l) => l.startsWith('data: '));
        if (line) seen.push(JSON.parse(line.slice(6)));
        opened();
      }
    });
  });
  req.on('error', () => {});
  req.end();
  cleanups.push(() => req.destroy());
  return seen;
}

export async function launchBrowser() {
  const browser = withStepTimeout(await chromium.launch({ executablePath: CHROMIUM, headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run'] }));
  cleanups.push(() => browser.close());
  return browser;
}

// A fresh user: the agreement, then the site's sign-in; resolves once the application shows.
export async function agreeAndSignIn(page, user, password) {
  await page.waitForSelector('#agree-chk', { timeout: 30000 });
  await page.check('#agree-chk');
  await page.click('text=进入');
  await page.waitForSelector('#lg-account');
  await page.fill('#lg-account', user);
  await page.fill('#lg-password', password);
  await page.click('#lg-submit');
  await page.waitForSelector('#app-root:not(.hidden)', { timeout: 30000 });
}

// The client's pages from the page host. `trackToasts` keeps every toast text in window.__toasts,
// also the ones the inline strip has already pushed out; `clock` puts the page's timers under the
// test's control (they run until it pauses them).
export async function openPage(host, { browser = null, viewport = VIEWPORT, reducedMotion = 'reduce', trackToasts = false, clock = false } = {}) {
  const b = browser || await launchBrowser();
  const context = await b.newContext({ viewport, reducedMotion });
  if (clock) await context.clock.install();
  if (trackToasts) {
    await context.addInitScript(() => {
      let ui;
      window.__toasts = [];
      Object.defineProperty(window, 'UI', { configurable: true, get: () => ui, set: (v) => {
        ui = v;
        const orig = v.toast;
        v.toast = (m, k) => { window.__toasts.push(String(m)); return orig(m, k); };
      } });
    });
  }
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`http://127.0.0.1:${host.port}/#qel-token=${host.token}`);
  return { page, errors, context, close: () => context.close() };
}
