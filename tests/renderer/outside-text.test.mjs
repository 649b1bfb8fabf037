// Text from the site, the configuration, the file system and native sentences
// must reach the page as text. Each place below is fed markup that would
// create an element if it were ever parsed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEnv, toastShown } from './harness/index.mjs';

const EVIL = '<img src=x onerror="window.__pwned=1">';
const injected = () => document.querySelectorAll('img[src="x"]').length + (window.__pwned ? 100 : 0);

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

test('gate dialogs show the agreement, site errors and folders as text', async () => {
  const shell = await env.open({
    config: { agreed: false, offlineModsPath: 'C:\\mods\\' + EVIL },
    user: null,
    agreement: '岚途客模组下载器使用协议\n' + EVIL,
    site: { 'POST /api/auth/login': { ok: false, status: 400, data: { success: false, error: EVIL } } },
    handlers: { find_mods_folders: () => ({ offline: '', online: '/srv/' + EVIL }) }
  });
  const { page } = shell;
  await page.waitForSelector('.agreement-text');
  assert.match(await page.textContent('.agreement-text'), /<img src=x onerror/);
  assert.equal(await page.evaluate(injected), 0, 'agreement');
  await page.check('#agree-chk');
  await page.click('text=进入');
  await page.waitForSelector('#lg-account');
  await page.waitForFunction(() => !document.querySelectorAll('.folder-row')[1].classList.contains('missing'));
  assert.deepEqual(await page.$$eval('.folder-value', (els) => els.map((e) => e.textContent)),
    ['C:\\mods\\' + EVIL, '/srv/' + EVIL]);
  await page.fill('#lg-account', 'a');
  await page.fill('#lg-password', 'b');
  await page.click('#lg-submit');
  await page.waitForFunction((t) => document.querySelector('.login-error').textContent === t, EVIL);
  assert.equal(await page.evaluate(injected), 0, 'login');
  shell.assertClean();
  await shell.close();
});

test('nickname, avatar address, toasts, confirm texts and the diagnostics chooser stay text', async () => {
  const shell = await env.open({ user: { uid: 5, nickname: EVIL, avatar_url: 'x" onerror="window.__pwned=1' } });
  const { page } = shell;
  await page.waitForSelector('#app-root:not(.hidden)');
  await page.waitForFunction((t) => document.querySelector('.nav-name').textContent === t, EVIL);
  await page.evaluate((t) => {
    UI.toast(t, 'err');
    App.go('join');
    UI.toast('corner ' + t, t);
    UI.confirm({ title: t, message: t, sections: [{ label: t, items: [{ name: t, size: t }] }], summary: t });
  }, EVIL);
  await page.waitForSelector('.confirm-row');
  assert.equal(await page.evaluate(injected), 0, 'nav, toasts, confirm');
  await toastShown(page, null, /^corner <img/);
  await page.click('.modal-foot .btn:not(.primary)');

  shell.on('diagnostic_sources', () => ({
    message: EVIL,
    candidates: [{ id: '"><img src=x>', root: '/g/' + EVIL, source: EVIL, historical: true,
      log: { version: EVIL, date: EVIL, modifiedAt: 1, error: EVIL } }]
  }));
  const run = page.evaluate(() => bridge.exportDiagnostics(''));
  await page.waitForSelector('#diagnostic-source');
  await page.selectOption('#diagnostic-source', { index: 1 });
  assert.equal(await page.evaluate(injected), 0, 'chooser');
  assert.equal(await page.$eval('#diagnostic-source', (s) => s.options[1].value), '"><img src=x>');
  assert.match(await page.textContent('.confirm-text'), /^<img src=x onerror/);
  assert.match(await page.textContent('#diagnostic-source-detail'), /<img src=x onerror=.* · 无法读取日志|文件更新时间/);
  await page.click('.modal-foot .btn:not(.primary)');
  assert.deepEqual(await run, { ok: false, cancelled: true });
  const avatar = await page.$$eval('.nav-avatar img', (imgs) => imgs.map((i) => i.getAttributeNames().join(',')));
  assert.ok(avatar.every((names) => !names.includes('onerror')));
  shell.consoleErrors = shell.consoleErrors.filter((e) => !/ERR_NAME_NOT_RESOLVED|Failed to load resource/.test(e));
  shell.assertClean();
  await shell.close();
});
