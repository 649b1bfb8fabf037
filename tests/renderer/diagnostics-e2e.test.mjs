// The diagnostics commands end to end: the page host's real dispatcher lists the configured
// offline mods folder's game log and zips the package; the toolbox's export button goes the
// whole way through the pages' bridge, the source chooser included.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, realpathSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { dirname, join } from 'node:path';
import { agreeAndSignIn, hostPath, localPath, nativeSkip, startSite, startPageHost, openPage, tempDir, SHOTS } from './harness/native.mjs';

const skip = nativeSkip({ site: false });
const siteSkip = nativeSkip({ site: true });

// A game user folder with a log from an earlier run, named as the offline mods folder's parent.
function userFolderIn(data) {
  const userFolder = join(data, 'games', 'BeamNG', 'current');
  mkdirSync(join(userFolder, 'mods'), { recursive: true });
  writeFileSync(join(userFolder, 'beamng.log'), '0.010|I|Log started - v 0.32.5.0 - 2026-01-02 03:04:05\nline two\n');
  return userFolder;
}

const archiveNames = (path) => execFileSync('unzip', ['-Z1', path], { encoding: 'utf8' }).split('\n').filter(Boolean).sort();

test('diagnostic_sources lists the configured offline mods folder with its game log', { skip }, async () => {
  const data = tempDir('qel-diag-e2e-');
  const userFolder = userFolderIn(data);
  const host = await startPageHost({ data });

  const set = await host.invoke('set_config', { key: 'offlineModsPath', value: hostPath(join(userFolder, 'mods')) });
  assert.equal(set.ok, true, JSON.stringify(set));
  const got = await host.invoke('diagnostic_sources', {});
  assert.equal(got.ok, true, JSON.stringify(got));
  const candidate = got.value.candidates.find((c) => localPath(c.root) === userFolder);
  assert.ok(candidate, JSON.stringify(got.value));
  assert.equal(candidate.log.version, '0.32.5.0');
  assert.equal(candidate.log.date, '2026-01-02 03:04:05');
  assert.equal(candidate.runtimeVerified, false);
  assert.equal(got.value.preferredId, null);
  assert.match(got.value.message, /^未确认本次游戏日志。/);
});

test('export_diagnostics puts the archive on the desktop and leaves no staging folder', { skip }, async () => {
  const data = tempDir('qel-diag-e2e-');
  const desktop = join(data, 'home', 'Desktop');
  const temp = join(data, 'tmp');
  mkdirSync(desktop, { recursive: true });
  mkdirSync(temp, { recursive: true });
  const host = await startPageHost({ data, temp });

  const got = await host.invoke('export_diagnostics', { appVersion: '0.0.0', sourceId: null, allowUnverified: null });
  assert.equal(got.ok, true, JSON.stringify(got));
  assert.equal(got.value.ok, true, JSON.stringify(got.value));
  assert.equal(got.value.copied, false);
  assert.equal(got.value.classification, 'missing');
  assert.equal(realpathSync(dirname(localPath(got.value.path))), realpathSync(desktop));
  assert.match(got.value.path, /岚途客下载站_诊断_\d+\.zip$/);
  assert.deepEqual(readdirSync(temp), []);
  const listing = archiveNames(localPath(got.value.path));
  for (const name of ['运行与下载状态.json', '日志收集结果.json', '环境信息.txt', '进服与游戏日志收集.json', '最近进服记录.json', '诊断说明.txt'])
    assert.ok(listing.includes(name), listing.join(', '));

  const packed = await host.invoke('pack_game_logs', { sourceId: 'not-a-listed-id', allowUnverified: true });
  assert.equal(packed.ok, false);
  assert.equal(packed.error, '日志目录或会话已变化，请重新选择后导出');
  assert.deepEqual(readdirSync(temp), []);
});

test('the toolbox exports the chosen unverified game log through the bridge and the source chooser', { skip: siteSkip }, async () => {
  const password = randomBytes(9).toString('base64url');
  const site = await startSite({ user: 'demo', password });
  const data = tempDir('qel-diag-e2e-');
  const userFolder = userFolderIn(data);
  const desktop = join(data, 'home', 'Desktop');
  const temp = join(data, 'tmp');
  mkdirSync(desktop, { recursive: true });
  mkdirSync(temp, { recursive: true });
  const host = await startPageHost({ site, data, temp });
  assert.equal((await host.invoke('set_config', { key: 'offlineModsPath', value: hostPath(join(userFolder, 'mods')) })).ok, true);
  const listed = (await host.invoke('diagnostic_sources', {})).value;
  const candidate = listed.candidates.find((c) => localPath(c.root) === userFolder);
  assert.ok(candidate, JSON.stringify(listed));

  const { page, errors, close } = await openPage(host);
  await agreeAndSignIn(page, 'demo', password);
  await page.click('.nav-item[data-page="toolbox"]');
  await page.click('.tb-tab:has-text("诊断")');
  await page.click('[data-act="logs"]');

  // Nothing is proven to be this run's: the page asks, and the user picks the folder knowingly.
  await page.waitForSelector('#diagnostic-source');
  await page.selectOption('#diagnostic-source', candidate.id);
  await page.waitForFunction(() => document.getElementById('diagnostic-source-detail').textContent.includes('current'));
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'diagnostics-source-chooser-1261x788.png') });
  await page.click('.confirm-card button:has-text("导出所选记录")');
  await page.waitForFunction(() => /诊断包已导出到桌面/.test(document.getElementById('page-toolbox').textContent), null, { timeout: 60000 });
  assert.match(await page.textContent('#page-toolbox'), /未确认本次游戏日志，包内已标注缺失、历史或待核对状态。/);

  const archives = readdirSync(desktop);
  assert.equal(archives.length, 1, archives.join(', '));
  assert.match(archives[0], /^岚途客下载站_诊断_\d+\.zip$/);
  const names = archiveNames(join(desktop, archives[0]));
  assert.ok(names.includes('game-unverified/beamng.log'), names.join(', '));
  assert.ok(!names.some((n) => n.startsWith('game-current')), names.join(', '));
  const report = JSON.parse(execFileSync('unzip', ['-p', join(desktop, archives[0]), '进服与游戏日志收集.json'], { encoding: 'utf8' }));
  assert.equal(report.classification, 'historical');
  assert.equal(report.selection.log.version, '0.32.5.0');  // the id itself is masked as a long identifier
  assert.deepEqual(readdirSync(temp), [], 'the staging folder is gone');
  assert.deepEqual(errors, []);
  await close();
});
