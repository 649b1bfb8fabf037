// The guide walked as a new user would, in the page host with the real native side and the
// fake community site: "第一次联机，从头开始" with an installed launcher reaches the folder card,
// applies the detected resources folder, checks the mods and starts them on the download page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { agreeAndSignIn, nativeSkip, openPage, startPageHost, startSite, tempDir, SHOTS } from './harness/native.mjs';

const USER = 'guide-user';
const PASSWORD = 'guide-' + randomBytes(6).toString('hex');
const skip = nativeSkip();

const node = (page, id) => page.waitForSelector(`#page-guide .guide-body[data-node="${id}"]`);

test('first time online: launcher found, folder applied, mods checked and started', { skip }, async () => {
  const site = await startSite({ user: USER, password: PASSWORD });
  const root = tempDir('qel-guide-walk-');
  const install = join(root, 'Games', 'BeamMP');
  mkdirSync(join(install, 'Resources'), { recursive: true });
  writeFileSync(join(install, 'BeamMP-Launcher'), '#!/bin/sh\n', { mode: 0o755 });
  writeFileSync(join(install, 'Launcher.cfg'), '{}');
  const resources = realpathSync(join(install, 'Resources'));
  const host = await startPageHost({ site });
  assert.equal((await host.invoke('set_config', { key: 'launcherPath', value: join(install, 'BeamMP-Launcher') })).ok, true);

  const { page, errors } = await openPage(host, { trackToasts: true });
  await agreeAndSignIn(page, USER, PASSWORD);
  await page.waitForSelector('#page-download.active tbody tr[data-id]');

  await page.click('#nav .nav-item[data-page="guide"]');
  await node(page, 'root');
  await page.click('.guide-choice:has-text("第一次联机，从头开始")');
  await node(page, 'gate_plugin');
  await page.click('.guide-choice:has-text("能看到，已启用")');
  await node(page, 'step_dir');
  assert.match(await page.textContent('.guide-body'), new RegExp('识别到的 BeamMP 资源目录：' + resources.replace(/[/.]/g, '\\$&')));
  await page.click('[data-guide-act="apply-path"]');
  await page.waitForFunction(() => window.__toasts.includes('下载路径已设为 BeamMP 资源目录'));
  assert.equal((await host.invoke('get_config', {})).value.dlPath, resources);
  await page.click('.guide-forward .btn');
  await node(page, 'gate_mods');
  await page.click('.guide-choice:has-text("还没有 / 不确定")');
  await node(page, 'step_mods');
  await page.click('[data-guide-act="review-bundle"]');
  await page.waitForSelector('[data-guide-act="start-bundle"]');
  const plan = await page.textContent('.guide-status');
  assert.match(plan, new RegExp(`待下载或更新${site.mods.length}项`));
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'guide-walk-plan.png') });
  await page.click('[data-guide-act="start-bundle"]');
  await page.waitForSelector('#page-download.active');
  await page.waitForFunction((n) => window.__toasts.includes(`已开始下载${n}项模组，可在下载站查看进度`), site.mods.length);
  const tasks = await page.evaluate(() => DownloadPage.state.tasks.length);
  assert.equal(tasks, site.mods.length);
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'guide-walk-downloads.png') });
  // Every started download ends verified in the applied folder.
  await page.waitForFunction(() => DownloadPage.state.tasks.every((t) => t.status === 'done'), null, { timeout: 120000 });
  assert.deepEqual(errors, []);
});
