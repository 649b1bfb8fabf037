// The assistant's history against the real native side: the page host's history commands
// behind a real sign-in at the fake site.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { agreeAndSignIn, nativeSkip, startSite, startPageHost, openPage, SHOTS } from './harness/native.mjs';

const skip = nativeSkip({ site: true });
const password = randomBytes(9).toString('base64url');

const ready = (page) => page.waitForFunction(() => window.AiAssistant && AiAssistant.parts.page() && AiAssistant.parts.page().state.ready, null);

test('conversations survive a reload through the native history file, kept protected; export is cancelled by the host', { skip }, async () => {
  const site = await startSite({ user: 'demo', password });
  const host = await startPageHost({ site });
  const { page, errors, close } = await openPage(host);
  await agreeAndSignIn(page, 'demo', password);

  // A new user opens the toolbox: the welcome, then a draft and a renamed second conversation.
  await page.click('.nav-item[data-page="toolbox"]');
  await ready(page);
  // A busy machine may take minutes to start the pages: the test's own time limit ends a hang.
  await page.waitForSelector('.ai-welcome', { timeout: 0 });
  await page.fill('.ai-input', '进服后卡顿，帮我看看');
  await page.click('.ai-new');
  await page.fill('.ai-input', '模组下载失败');
  // Typing redraws the list a moment later; a redraw between the two clicks would take the
  // double click's target away, so the row shows the draft as its title first.
  await page.waitForFunction(() => document.querySelector('.ai-row.active .ai-row-title').textContent === '模组下载失败', null, { timeout: 0 });
  await page.dblclick('.ai-row.active .ai-row-title');
  await page.fill('.ai-rename-input', '下载问题');
  await page.click('.ai-rename-dialog .btn.primary');
  await page.evaluate(() => AiAssistant.prepareAccountChange());
  const uid = await page.evaluate(() => AiAssistant.parts.page().state.userId);
  assert.match(uid, /^\d+$/);

  // On disk: the account's file, owner-only, its content sealed.
  const file = join(host.dataDir, 'ai-history', `${uid}.json`);
  assert.equal(statSync(file).mode & 0o777, 0o600);
  const stored = readFileSync(file, 'utf8');
  assert.ok(!stored.includes('进服后卡顿') && !stored.includes('下载问题'), 'no conversation text in clear');
  assert.ok(JSON.parse(stored).payloadDpapi, 'the sealed form');

  await page.reload();
  await page.waitForSelector('#app-root:not(.hidden)', { timeout: 0 });
  await page.click('.nav-item[data-page="toolbox"]');
  await ready(page);
  const rows = await page.$$eval('.ai-list .ai-row', (rs) => rs.map((r) => r.querySelector('.ai-row-title').textContent + ' | ' + r.querySelector('.ai-row-note').textContent));
  assert.deepEqual(rows, ['下载问题 | 有草稿', '进服后卡顿，帮我看看 | 有草稿']);
  assert.equal(await page.inputValue('.ai-input'), '模组下载失败');
  // The quota block reads the `data` of the site's answer (the demo account has 99.4 % left).
  await page.waitForFunction(() => document.querySelector('.ai-quota-usage').textContent === '已用 0% · 剩余 99%', null, { timeout: 0 });
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'ai-history-e2e-1261x788.png') });
  await page.click('.ai-row:not(.active) .ai-row-note');
  assert.equal(await page.inputValue('.ai-input'), '进服后卡顿，帮我看看');

  // The page host has no save dialog: the export answers as a closed dialog does.
  await page.click('.ai-trash');
  await page.click('text=导出会话备份');
  await page.click('.confirm-card button:has-text("继续导出")');
  await page.waitForFunction(() => document.querySelector('.ai-trash-dialog .ai-dialog-status').textContent === '已取消导出', null, { timeout: 0 });
  assert.deepEqual(errors, []);
  await close();
});
