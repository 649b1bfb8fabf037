// The pages against the real native side: the page host (the real dispatcher
// and page API) talking to the fake community site over TLS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join, resolve } from 'node:path';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { launchBrowser, VIEWPORT } from './harness/index.mjs';
import { REPO } from './harness/commands.mjs';

const BIN = resolve(REPO, process.env.QEL_BINARY_DIR || 'build');
const HOST = join(BIN, 'tools/page-host/qel-page-host');
const SITE = join(BIN, 'tools/fake-site/qel-fake-site');
const missing = [HOST, SITE].filter((p) => !existsSync(p));
const skip = missing.length ? `not built: ${missing.join(', ')} (build the tools or set QEL_BINARY_DIR)` : false;

function startTool(cmd, args, env) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err = (err + d).slice(-4000); });
  const ready = new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (l) => { try { resolve(JSON.parse(l)); } catch (e) { reject(new Error(`${cmd}: ${l}`)); } });
    child.once('exit', (code) => reject(new Error(`${cmd} exited ${code}: ${err}`)));
  });
  return { child, ready };
}

let site, host, browser, dataDir;
const password = randomBytes(9).toString('base64url');

before(async () => {
  if (skip) return;
  dataDir = mkdtempSync(join(tmpdir(), 'qel-e2e-'));
  site = startTool(SITE, ['--listen', '127.0.0.1:0', '--user', `demo:${password}`]);
  const s = await site.ready;
  host = startTool(HOST, ['--data', dataDir, '--listen', '127.0.0.1:0'], {
    QEL_DEV_SITE_CONNECT: `127.0.0.1:${s.port}`, QEL_DEV_CA: s.ca
  });
  host.info = await host.ready;
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  for (const t of [host, site]) if (t) t.child.kill('SIGTERM');
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

test('sign-in with the demo account reaches the download page and account:changed arrives', { skip, timeout: 120000 }, async () => {
  const context = await browser.newContext({ viewport: VIEWPORT });
  await context.addInitScript(() => {
    window.__accounts = [];
    window.addEventListener('qel:account-changed', (e) => window.__accounts.push(e.detail));
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`http://127.0.0.1:${host.info.port}/#qel-token=${host.info.token}`);

  await page.waitForSelector('.agreement-text', { timeout: 30000 });
  assert.match(await page.textContent('.agreement-text'), /^岚途客模组下载器使用协议/);
  await page.check('#agree-chk');
  await page.click('text=进入');
  await page.waitForSelector('#lg-account');
  await page.fill('#lg-account', 'demo');
  await page.fill('#lg-password', 'not-the-password');
  await page.click('#lg-submit');
  await page.waitForFunction(() => {
    const t = document.querySelector('.login-error').textContent;
    return t && t !== '登录中…';
  }, null, { timeout: 30000 });

  const earlier = await page.evaluate(() => window.__accounts.length);
  await page.fill('#lg-password', password);
  await page.click('#lg-submit');
  await page.waitForSelector('#app-root:not(.hidden)', { timeout: 30000 });
  await page.waitForFunction(() => window.__accounts.some((a) => a && a.uid), null, { timeout: 30000 });
  const state = await page.evaluate(() => ({
    page: document.querySelector('#content > section.page.active').id,
    accounts: window.__accounts,
    name: document.querySelector('.nav-name').textContent,
    agreed: window.CFG.agreed
  }));
  assert.equal(state.page, 'page-download');
  // One sign-in is one account change: a single event with the new uid.
  assert.equal(state.accounts.length - earlier, 1, JSON.stringify(state.accounts));
  assert.match(state.accounts.at(-1).uid, /^\d+$/);
  assert.equal(state.agreed, true);
  assert.notEqual(state.name, '');
  assert.deepEqual(errors, []);
  await context.close();
});
