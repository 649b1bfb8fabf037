// The BeamMP account dialog against the fake native side: what it sends, what it keeps, how
// it follows account and installation changes, and how it looks (PNGs in QEL_SCREENSHOT_DIR).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startEnv } from './harness/index.mjs';

const OUT = process.env.QEL_SCREENSHOT_DIR || join(tmpdir(), 'qel-page-screens');
mkdirSync(OUT, { recursive: true });

const SIGNED_OUT = { authorized: false, gameRunning: false, reason: '', saved: false, username: '' };
const SIGNED_IN = { authorized: true, gameRunning: false, reason: '', saved: true, username: 'road_runner' };

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

// A page with the application open and the given native answers; `published` collects the
// details of every qel:beammp-account event.
async function openShell(handlers) {
  const shell = await env.open({ handlers, reducedMotion: true });
  await shell.page.waitForSelector('#app-root:not(.hidden)');
  await shell.waitForCall('startup_finish');
  await shell.page.evaluate(() => {
    window.published = [];
    window.addEventListener('qel:beammp-account', (e) => window.published.push(e.detail));
  });
  return shell;
}

const dialogState = (page) => page.evaluate(() => {
  const d = document.querySelector('dialog.beammp-login-shell');
  const q = (s) => d.querySelector(s);
  return {
    open: d.open,
    summary: q('.beammp-summary').textContent,
    username: q('input[name=username]').value,
    password: q('input[name=password]').value,
    error: q('.beammp-error').hidden ? '' : q('.beammp-error').textContent,
    forgetShown: !q('.beammp-links').hidden,
    buttonsDisabled: Array.from(d.querySelectorAll('button')).every((b) => b.disabled)
  };
});

// Screenshots wait for the dialog's entrance and state changes to finish animating.
const settled = (page) => page.evaluate(() => Promise.all(document.getAnimations()
  .filter((a) => a.effect && a.effect.getTiming().iterations !== Infinity)
  .map((a) => a.finished.catch(() => {}))));

test('signing in: trimmed name, the box as remember, password cleared, dialog closed and callback resumed', async () => {
  const shell = await openShell({
    join_account_status: () => SIGNED_OUT,
    join_account_login: (args) => (args.password === 'right' ? { ...SIGNED_IN, saved: args.remember }
      : shell.reject('BeamMP 登录未通过；请检查账号、密码或授权是否过期。需要验证码或交互验证时请使用官方登录页面。'))
  });
  const { page } = shell;
  await page.evaluate(() => { window.resumed = []; BeammpAccount.open({ onReady: (v) => window.resumed.push(v) }); });
  await page.waitForSelector('dialog.beammp-login-shell[open]');
  await page.waitForFunction(() => window.published.length === 1);
  let s = await dialogState(page);
  assert.equal(s.summary, '使用你的 BeamMP 账号登录。仅加密保存可复用授权，不保存密码。');
  assert.equal(s.forgetShown, false);
  assert.equal(await page.evaluate(() => document.activeElement.name), 'username');
  const labels = await page.evaluate(() => Array.from(document.querySelectorAll('.beammp-login-shell label'))
    .map((l) => l.textContent.trim()));
  assert.deepEqual(labels, ['BeamMP 用户名', 'BeamMP 密码', '记住本机授权']);

  await page.fill('input[name=username]', '  road_runner  ');
  await page.fill('input[name=password]', 'wrong');
  await page.click('.beammp-foot .btn.primary');
  await page.waitForFunction(() => !document.querySelector('.beammp-error').hidden);
  s = await dialogState(page);
  assert.equal(s.error, 'BeamMP 登录未通过；请检查账号、密码或授权是否过期。需要验证码或交互验证时请使用官方登录页面。');
  assert.equal(s.password, '', 'the password is cleared after a refusal');
  assert.equal(s.username, '  road_runner  ', 'the name is kept');
  assert.equal(s.open, true);
  await page.screenshot({ path: join(OUT, 'beammp-account-error.png') });

  await page.uncheck('.beammp-remember input');
  await page.fill('input[name=password]', 'right');
  await page.press('input[name=password]', 'Enter');
  await page.waitForFunction(() => !document.querySelector('dialog.beammp-login-shell').open);
  const calls = shell.callsOf('join_account_login').map((c) => c.args);
  assert.deepEqual(calls, [
    { username: 'road_runner', password: 'wrong', remember: true },
    { username: 'road_runner', password: 'right', remember: false }
  ]);
  assert.equal((await dialogState(page)).password, '');
  assert.deepEqual(await page.evaluate(() => window.resumed), [false]);
  assert.deepEqual(await page.evaluate(() => [BeammpAccount.label(), window.published.at(-1).authorized]),
    ['BeamMP已登录', true]);
  shell.assertClean();
  await shell.close();
});

test('a blank name fails at once, and a second submit while busy is ignored', async () => {
  let release;
  const shell = await openShell({
    join_account_status: () => SIGNED_OUT,
    join_account_login: () => new Promise((r) => { release = () => r(SIGNED_IN); })
  });
  const { page } = shell;
  await page.evaluate(() => BeammpAccount.open());
  await page.waitForSelector('dialog.beammp-login-shell[open]');
  await page.fill('input[name=username]', ' \t ');
  await page.fill('input[name=password]', 'secret');
  await page.click('.beammp-foot .btn.primary');
  let s = await dialogState(page);
  assert.equal(s.error, '请输入 BeamMP 用户名和密码');
  assert.equal(s.password, '');
  assert.equal(shell.callsOf('join_account_login').length, 0);

  await page.fill('input[name=username]', 'road_runner');
  await page.fill('input[name=password]', 'secret');
  await page.click('.beammp-foot .btn.primary');
  await shell.waitForCall('join_account_login');
  s = await dialogState(page);
  assert.equal(s.buttonsDisabled, true);
  await page.evaluate(() => document.querySelector('.beammp-form').requestSubmit());
  release();
  await page.waitForFunction(() => !document.querySelector('dialog.beammp-login-shell').open);
  assert.equal(shell.callsOf('join_account_login').length, 1);
  shell.assertClean();
  await shell.close();
});

test('what is typed while the status is still being read is kept, focus included', async () => {
  let hold = false;
  let answer;
  const shell = await openShell({
    // Start-up may read the status too; only the dialog's own read is held.
    join_account_status: () => (hold ? new Promise((r) => { answer = () => r(SIGNED_IN); }) : SIGNED_OUT),
    join_account_login: () => SIGNED_IN
  });
  const { page } = shell;
  hold = true;
  const before = shell.callsOf('join_account_status').length;
  await page.evaluate(() => { BeammpAccount.open(); });  // it settles once the status is read
  await page.waitForSelector('dialog.beammp-login-shell[open]');
  await shell.waitForCall('join_account_status', { count: before + 1 });
  await page.fill('input[name=username]', 'other_driver');
  await page.fill('input[name=password]', 'secret');
  answer();
  await page.waitForFunction(() => window.published.some((p) => p && p.authorized));
  const s = await dialogState(page);
  assert.equal(s.username, 'other_driver');
  assert.equal(s.password, 'secret');
  assert.equal(await page.evaluate(() => document.activeElement.name), 'password');
  await page.click('.beammp-foot .btn.primary');
  await page.waitForFunction(() => !document.querySelector('dialog.beammp-login-shell').open);
  assert.deepEqual(shell.callsOf('join_account_login').map((c) => c.args.username), ['other_driver']);
  shell.assertClean();
  await shell.close();
});

test('forgetting keeps the dialog open in the signed-out state', async () => {
  let current = SIGNED_IN;
  const shell = await openShell({
    join_account_status: () => current,
    join_account_forget: () => { current = SIGNED_OUT; return current; }
  });
  const { page } = shell;
  await page.evaluate(() => BeammpAccount.open());
  await page.waitForFunction(() => !document.querySelector('.beammp-links').hidden);
  let s = await dialogState(page);
  assert.equal(s.summary, '已授权 road_runner，后续进服自动复用。');
  assert.equal(s.username, 'road_runner');
  await settled(page);
  await page.screenshot({ path: join(OUT, 'beammp-account-signed-in.png') });

  await page.click('.beammp-link');
  await page.waitForFunction(() => document.querySelector('.beammp-links').hidden);
  s = await dialogState(page);
  assert.equal(s.open, true);
  assert.equal(s.summary, '使用你的 BeamMP 账号登录。仅加密保存可复用授权，不保存密码。');
  assert.equal(await page.evaluate(() => BeammpAccount.label()), 'BeamMP待登录');
  await settled(page);
  await page.screenshot({ path: join(OUT, 'beammp-account-signed-out.png') });
  shell.assertClean();
  await shell.close();
});

test('closing and at once opening again: the late close event leaves the new password and callback alone', async () => {
  const shell = await openShell({
    join_account_status: () => SIGNED_OUT,
    join_account_login: (args) => ({ ...SIGNED_IN, saved: args.remember })
  });
  const { page } = shell;
  await page.evaluate(() => BeammpAccount.open());
  const left = await page.evaluate(async () => {
    const dialog = document.querySelector('dialog.beammp-login-shell');
    // The close event of a closed dialog is fired by a later task, after the dialog may
    // already be open again with something typed.
    const closed = new Promise((r) => dialog.addEventListener('close', r, { once: true }));
    window.resumed = [];
    dialog.querySelector('.beammp-close').click();
    const opened = BeammpAccount.open({ onReady: (v) => window.resumed.push(v) });
    dialog.querySelector('input[name=username]').value = 'road_runner';
    dialog.querySelector('input[name=username]').dispatchEvent(new Event('input', { bubbles: true }));
    dialog.querySelector('input[name=password]').value = 'right';
    await closed;
    await opened;
    return { open: dialog.open, password: dialog.querySelector('input[name=password]').value };
  });
  assert.deepEqual(left, { open: true, password: 'right' });
  await page.click('.beammp-foot .btn.primary');
  await page.waitForFunction(() => window.resumed.length === 1);
  assert.deepEqual(await page.evaluate(() => window.resumed), [false]);
  shell.assertClean();
  await shell.close();
});

test('an account switch closes the dialog, clears both fields and drops answers that arrive later', async () => {
  let release;
  const shell = await openShell({
    join_account_status: () => SIGNED_OUT,
    join_account_login: () => new Promise((r) => { release = () => r(SIGNED_IN); })
  });
  const { page } = shell;
  await page.evaluate(() => { window.resumed = []; BeammpAccount.open({ onReady: (v) => window.resumed.push(v) }); });
  await page.waitForSelector('dialog.beammp-login-shell[open]');
  await page.fill('input[name=username]', 'road_runner');
  await page.fill('input[name=password]', 'secret');
  await page.click('.beammp-foot .btn.primary');
  await shell.waitForCall('join_account_login');
  await shell.emit('account:changed', { uid: '20002' });
  let s = await dialogState(page);
  assert.equal(s.open, false);
  assert.equal(s.username, '');
  assert.equal(s.password, '');
  release();
  await page.waitForFunction(() => !document.querySelector('dialog.beammp-login-shell button').disabled);
  assert.deepEqual(await page.evaluate(() => window.resumed), [], 'the join continuation is not resumed');
  assert.deepEqual(await page.evaluate(() => window.published.at(-1)), null, 'the late answer is not published');

  // An installation change keeps an open dialog open and redraws it signed out.
  await page.evaluate(() => BeammpAccount.open());
  await page.waitForSelector('dialog.beammp-login-shell[open]');
  await page.fill('input[name=password]', 'typed');
  await shell.emit('installation:changed', null);
  s = await dialogState(page);
  assert.equal(s.open, true);
  assert.equal(s.password, '');
  shell.assertClean();
  await shell.close();
});

test('a status read that spans an account switch fails instead of showing another account', async () => {
  let answer;
  const shell = await openShell({ join_account_status: () => new Promise((r) => { answer = r; }) });
  const { page } = shell;
  const read = page.evaluate(() => BeammpAccount.status().then(() => 'resolved', (e) => e.message));
  await shell.waitForCall('join_account_status');
  await shell.emit('account:changed', { uid: '20002' });
  answer(SIGNED_IN);
  assert.equal(await read, '账号已变化，请重新打开');
  shell.assertClean();
  await shell.close();
});
