// The pages against the real native side: the page host (the real dispatcher
// and page API) talking to the fake community site over TLS.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { VIEWPORT } from './harness/index.mjs';
import { launchBrowser, nativeSkip, startPageHost, startSite } from './harness/native.mjs';

const skip = nativeSkip();

let host, browser;
const password = randomBytes(9).toString('base64url');

before(async () => {
  if (skip) return;
  const site = await startSite({ user: 'demo', password });
  host = await startPageHost({ site });
  browser = await launchBrowser();
});

test('sign-in with the demo account reaches the download page and account:changed arrives', { skip }, async () => {
  const context = await browser.newContext({ viewport: VIEWPORT });
  await context.addInitScript(() => {
    window.__accounts = [];
    window.addEventListener('qel:account-changed', (e) => window.__accounts.push(e.detail));
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`http://127.0.0.1:${host.port}/#qel-token=${host.token}`);

  await page.waitForSelector('.agreement-text');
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
  }, null);

  const earlier = await page.evaluate(() => window.__accounts.length);
  await page.fill('#lg-password', password);
  await page.click('#lg-submit');
  await page.waitForSelector('#app-root:not(.hidden)');
  await page.waitForFunction(() => window.__accounts.some((a) => a && a.uid), null);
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
