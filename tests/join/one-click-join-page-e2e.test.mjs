// The join page driven as a new user would, against the real native join: "一键进服" finds the
// server's mods missing, "补齐并继续进服" downloads them and verifies again, the install dialog is
// confirmed, the fake launcher starts the fake game, the game fetches the saved key and connects,
// and the page reaches its connected state; a wait before that is cancelled first. Screenshots of each state at 1261×788 when
// QEL_SCREENSHOT_DIR is set. Runs alone with the other join end-to-end tests (scripts/test.sh).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { openPage, SHOTS } from '../renderer/harness/native.mjs';
import { BEAMMP_PASSWORD, BEAMMP_USER, joinScene, skip, until } from './join-scene.mjs';

const shot = (page, name) => (SHOTS ? page.screenshot({ path: join(SHOTS, `join-${name}-1261x788.png`) }) : null);
const runtimeState = (page) => page.$eval('#page-join [data-join-runtime]', (e) => e.getAttribute('data-state'));
const waitState = (page, state, timeout = 60000) => page.waitForFunction(
  (s) => document.querySelector('#page-join [data-join-runtime]').getAttribute('data-state') === s, state, { timeout });

test('the join page from one click to connected, through downloads and the install dialog', { skip }, async () => {
  const { user, host, ok, startGame } = await joinScene({ gameLater: true });
  await ok('set_config', { key: 'agreed', value: true });
  const signedIn = await ok('join_account_login', { username: BEAMMP_USER, password: BEAMMP_PASSWORD, remember: true });
  assert.equal(signedIn.saved, true, JSON.stringify(signedIn));

  const { page, errors } = await openPage(host, { trackToasts: true });
  await page.waitForSelector('#app-root:not(.hidden)');
  await page.evaluate(() => App.go('join'));
  await page.click('#page-join [data-server="a1"]');
  await page.waitForSelector('#page-join [data-join-start]:not([disabled])');
  await page.click('#page-join [data-join-start]');

  await waitState(page, 'missing');
  await shot(page, 'missing');
  await page.click('#page-join [data-join-download]');
  // Downloaded, verified again, then the helper's first installation asks.
  await page.waitForSelector('.modal-foot .btn.primary', { timeout: 120000 });
  await shot(page, 'install-dialog');
  await page.click('.modal-foot .btn.primary');
  // No game yet: the page waits for it.
  await page.waitForFunction(() => document.querySelector('#page-join [data-join-start]').textContent === '等待游戏响应…',
    null, { timeout: 120000 });
  await shot(page, 'waiting');

  // The game does not come: the user gives up waiting.
  const requestFile = () => JSON.parse(readFileSync(join(user, 'settings', 'qel-download-join.json'), 'utf8'));
  const waiting = requestFile();
  await page.click('#page-join [data-join-cancel]');
  await page.waitForFunction(() => /已取消自动进服/.test(document.querySelector('#page-join [data-info]').textContent),
    null, { timeout: 30000 }).catch(async (e) => {
    throw new Error(`${await runtimeState(page)} ${await page.$eval('#page-join [data-info]', (x) => x.textContent)} ${e.message}`);
  });
  assert.deepEqual([requestFile().id, requestFile().cancelled], [waiting.id, true]);
  await shot(page, 'cancelled');

  // Again, with the launcher (still running) starting the game this time.
  // The game is up once its helper has answered the cancelled request.
  const statusFile = join(user, 'settings', 'qel-download-join-status.json');
  // The game writes the file in place: a look may find it not there yet, or half written.
  const statusId = () => { try { return JSON.parse(readFileSync(statusFile, 'utf8')).id; } catch { return undefined; } };
  startGame();
  await until(() => statusId() === waiting.id);
  await page.click('#page-join [data-join-start]');
  await waitState(page, 'connected', 120000).catch(async (e) => {
    await shot(page, 'stuck');
    const status = existsSync(join(user, 'settings', 'qel-download-join-status.json'))
      ? readFileSync(join(user, 'settings', 'qel-download-join-status.json'), 'utf8') : 'no status file';
    const info = await page.$eval('#page-join [data-info]', (x) => x.textContent);
    throw new Error(`not connected: ${await runtimeState(page)} ${info} ${status} (${e.message})`);
  });
  assert.match(await page.$eval('#page-join [data-info]', (x) => x.textContent), /已进入所选服务器/);
  assert.equal(await runtimeState(page), 'connected');
  await shot(page, 'connected');
  const request = JSON.parse(readFileSync(join(user, 'settings', 'qel-download-join.json'), 'utf8'));
  assert.equal(request.expectedUsername, BEAMMP_USER);
  assert.ok(existsSync(join(user, 'mods')));
  assert.deepEqual(errors, []);
});
