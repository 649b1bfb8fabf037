// The toolbox's launcher discovery and the settings page's launcher picker through the page
// host with the real native side: a temporary home holds the launcher in an install folder,
// behind a .desktop entry, or only as a downloaded installer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { waitUntil, nativeSkip, startPageHost, startSite, tempDir, listen, openPage, agreeAndSignIn } from './harness/native.mjs';
import { SITE_ORIGIN } from './harness/index.mjs';

const skip = nativeSkip({ site: false });
const siteSkip = nativeSkip({ site: true });

// A data folder for the page host, which points HOME and the XDG folders inside it; nothing
// of BeamMP is there until a case puts it there.
function home() {
  const root = tempDir('qel-toolbox-e2e-');
  const env = { HOME: join(root, 'home'), XDG_DATA_HOME: join(root, 'data'), XDG_DATA_DIRS: join(root, 'usr-share') };
  for (const d of Object.values(env)) mkdirSync(d, { recursive: true });
  return { root, env, host: (args = []) => startPageHost({ data: root, env: { XDG_DATA_DIRS: env.XDG_DATA_DIRS }, args }) };
}

function launcherAt(path) {
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, '#!/bin/sh\nexit 0\n');
  chmodSync(path, 0o755);
  return path;
}

// Three page hosts and three browsers one after the other: on a machine loaded eight times over
// that took more than two minutes.
test('detect_beammp and the client card: install folder, .desktop entry, only a local installer', { skip, timeout: 300000 }, async () => {
  const cases = [
    ['install folder', (h) => launcherAt(join(h.env.XDG_DATA_HOME, 'Programs', 'BeamMP-Launcher', 'BeamMP-Launcher')),
      (p) => ({ installed: true, launcherPath: p, localInstallerExists: false }), 'BeamMP 客户端已安装'],
    ['desktop entry', (h) => {
      const program = launcherAt(join(h.root, 'games', 'bmp', 'BeamMP-Launcher'));
      mkdirSync(join(h.env.HOME, 'Desktop'), { recursive: true });
      writeFileSync(join(h.env.HOME, 'Desktop', 'BeamMP.desktop'), `[Desktop Entry]\nType=Application\nName=BeamMP\nExec="${program}" --flag\n`);
      return program;
    }, (p) => ({ installed: true, launcherPath: p, localInstallerExists: false }), 'BeamMP 客户端已安装'],
    ['local installer only', (h) => launcherAt(join(h.env.HOME, 'Downloads', 'BeamMP-Launcher.exe')),
      (p) => ({ installed: false, launcherPath: '', localInstaller: p, localInstallerExists: true }), '未检测到 BeamMP 客户端']
  ];
  for (const [name, arrange, expected, title] of cases) {
    const h = home();
    const path = arrange(h);
    const host = await h.host();
    const got = await host.invoke('detect_beammp', {});
    assert.equal(got.ok, true, name);
    const want = expected(path);
    for (const [k, v] of Object.entries(want)) assert.equal(got.value[k], v, `${name}: ${k}`);
    assert.equal(got.value.registryHit, '', name);

    await host.invoke('set_config', { key: 'agreed', value: true });
    const { page, errors, close } = await openPage(host);
    await page.waitForSelector('#lg-account');
    // The toolbox needs no sign-in of its own: show it behind the login when there is one.
    await page.evaluate(() => { UI.closeModals(); document.getElementById('app-root').classList.remove('hidden'); return App.go('toolbox'); });
    await page.click('#toolbox-tab-1');
    await page.waitForFunction((t) => document.querySelector('#toolbox-card-area .card-title')?.textContent === t, title);
    const card = await page.textContent('#toolbox-card-area');
    if (want.installed) assert.ok(card.includes(path), name);
    else assert.equal(await page.locator('[data-act="local-installer"]').count(), 1, name);
    if (name === 'install folder') await page.screenshot({ path: join(process.env.QEL_SCREENSHOT_DIR || h.root, 'toolbox-client-e2e.png') });
    assert.deepEqual(errors, [], name);
    await close();
    await host.stop();
  }
});

test('pick_beammp_launcher through the page host: cancelled, the game chosen, the launcher chosen', { skip }, async () => {
  const h = home();
  const launcher = launcherAt(join(h.root, 'portable', 'BeamMP-Launcher'));
  const game = launcherAt(join(h.root, 'game', 'BeamNG.drive.x64'));
  const answer = join(h.root, 'pick.txt');
  writeFileSync(answer, '\n');
  const host = await h.host(['--pick-launcher', answer]);
  const events = listen(host);
  await events.ready;
  await host.invoke('set_config', { key: 'volume', value: 0.5 });
  const before = readFileSync(join(host.dataDir, 'config.json'), 'utf8');

  const cancelled = await host.invoke('pick_beammp_launcher', {});
  assert.deepEqual([cancelled.ok, cancelled.value], [true, null]);
  writeFileSync(answer, game + '\n');
  const refused = await host.invoke('pick_beammp_launcher', {});
  assert.deepEqual([refused.ok, refused.error], [false, '请选择 BeamMP-Launcher']);
  assert.equal(readFileSync(join(host.dataDir, 'config.json'), 'utf8'), before);
  assert.equal(events.filter((e) => e.event === 'installation:changed').length, 0);

  writeFileSync(answer, launcher + '\n');
  const chosen = await host.invoke('pick_beammp_launcher', {});
  assert.equal(chosen.ok, true, JSON.stringify(chosen));
  assert.equal(chosen.value.launcherPath, launcher);
  assert.equal(chosen.value.launcherWorkingDir, join(h.root, 'portable'));
  assert.equal(chosen.value.launcherWorkingDirConfirmed, false);
  // The event arrives on the page stream after the answer at the latest.
  await waitUntil(() => events.some((e) => e.event === 'installation:changed'));
  assert.equal(events.filter((e) => e.event === 'installation:changed').length, 1);
  const saved = JSON.parse(readFileSync(join(host.dataDir, 'config.json'), 'utf8'));
  assert.equal(saved.launcherPath, launcher);
});

test('network test against the demo site: answered, measured and reported; the advice says it passed', { skip: siteSkip }, async () => {
  const password = 'pw-' + Date.now().toString(36);
  const site = await startSite({ user: 'demo', password });
  const host = await startPageHost({ site });
  const { page, errors, close } = await openPage(host);
  // The page's own latency requests go to the site's origin: here they reach the same fake site.
  await page.route(SITE_ORIGIN + '/api/live_map', async (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(await site.call('GET', '/api/live_map')) }));
  await agreeAndSignIn(page, 'demo', password);
  await page.evaluate(() => App.go('toolbox'));
  await page.click('#toolbox-tab-3');
  await page.click('#toolbox-card-area button[data-act="net"]');
  await page.waitForSelector('#toolbox-card-area .tb-advice', { timeout: 60000 });
  const rows = await page.$$eval('#toolbox-card-area .tb-row', (rs) => rs.map((r) => r.className.replace('tb-row', '').trim() + ' ' + r.textContent));
  assert.equal(rows.length, 2, rows.join('\n'));
  assert.match(rows[0], /^ok 服务器响应（3次平均）：\d+ ms$/);
  assert.match(rows[1], /^(ok|update) 下载速度（10MB 实测）：\d+\.\d Mbps$/);
  assert.equal(await page.textContent('#toolbox-card-area .tb-advice'), '建议：本次测速完成。若个别模组仍下载失败，请导出下载站诊断包排查。');
  // The page sends the report without waiting for it and shows the advice: the site may see
  // the report a moment later.
  const reports = async () => (await site.call('GET', '/__test/requests')).filter((r) => r.path === '/api/downloader/speedtest-report');
  await waitUntil(async () => (await reports()).length > 0, 30000);
  assert.deepEqual((await reports()).map((r) => JSON.parse(r.body).bytes), [10485760]);
  assert.deepEqual(errors, []);
  await close();
});
