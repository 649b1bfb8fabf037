// The download page end to end: the real pages in the page host with the real native side,
// downloading from the fake community site over TLS on loopback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { agreeAndSignIn, hostPath, waitUntil, nativeSkip, onWine, onCleanup, openPage as openHostPage, startPageHost, startSite as startFakeSite, tempDir, SHOTS } from './harness/native.mjs';
import { pauseClock } from './harness/index.mjs';

const USER = 'e2e-user';
const PASSWORD = 'e2e-' + randomBytes(6).toString('hex');
const skip = nativeSkip();

const startSite = (args = []) => startFakeSite({ user: USER, password: PASSWORD, args });
const startHost = (site, data) => startPageHost({ site, data });
const openPage = (host, viewport) => openHostPage(host, { viewport, trackToasts: true });

// A fresh user: the agreement, the site login, then the download page with a chosen folder.
async function signInAndChooseFolder(page, folder) {
  await agreeAndSignIn(page, USER, PASSWORD);
  await page.waitForSelector('#page-download.active tbody tr[data-id]', { timeout: 60000 });
  // Only the native folder dialog is stood in for; the choice goes through the real set_config.
  await page.evaluate((dir) => { window.bridge.pickDirectory = async () => dir; }, hostPath(folder));
  await page.click('#dl-path-btn');
  await page.waitForFunction((dir) => document.getElementById('dl-path-text').textContent === dir, hostPath(folder));
  // The rows are refilled in place when the new folder's files are listed and checked against the
  // catalogue, and regrouped a moment later: a click aimed at a mod's row waits until that is over.
  await page.waitForFunction((dir) => {
    const { state, rules, parts } = DownloadPage;
    const seen = parts.catalogue.localSeen();
    if (!seen || JSON.parse(seen)[0] !== dir) return false;
    const local = rules.localIndex(state.localList);
    return state.mods.every((m) => !m.sha256 || !local.has(rules.normName(m.name)) || m.guideVerified !== undefined) &&
      !parts.table.resortPending();
  }, hostPath(folder));
}

// Everything in the folder except the download locks, which the native side keeps beside the file.
const finished = (dir) => readdirSync(dir).filter((n) => !n.endsWith('.part.lock')).sort();
const sha256 = (buf) => createHash('sha256').update(buf).digest('hex');
const savedConfig = (host) => JSON.parse(readFileSync(join(host.dataDir, 'config.json'), 'utf8'));
// The page saves its lists (unfinished downloads, downloaded mods) after it shows the change.
async function savedList(host, key, ready) {
  await waitUntil(() => ready(savedConfig(host)[key] || []), 30000);
  return savedConfig(host)[key];
}
const pendingSaved = (host, ready) => savedList(host, 'pendingTasks', ready);
const statuses = (page) => page.$$eval('#page-download tbody tr[data-id]', (trs) =>
  Object.fromEntries(trs.map((tr) => [tr.querySelector('.col-name').textContent, tr.querySelector('.col-status').textContent])));

test('a fresh user downloads demo mods; rows turn done with verified digests; the statistics follow', { skip }, async () => {
  const site = await startSite(['--rate', String(900 * 1024)]);
  const host = await startHost(site);
  const folder = tempDir('qel-e2e-mods-');
  const { page, errors } = await openPage(host);
  await signInAndChooseFolder(page, folder);
  const small = site.mods.filter((m) => m.size < 8 * 1024 * 1024);
  assert.ok(small.length >= 3, 'the demo catalogue has small mods');
  assert.deepEqual(Object.values(await statuses(page)), site.mods.map(() => '● 需下载'));
  for (const m of small) await page.check(`#page-download tbody tr:has(td.col-name:text-is("${m.name}")) .row-check`);
  // What the statistics column shows while the downloads run.
  await page.evaluate(() => {
    const seen = window.__seen = { gauge: false, total: 0, online: false, eta: false, peak: false };
    setInterval(() => {
      const t = (id) => document.getElementById(id).textContent;
      const dial = Array.from(document.querySelectorAll('#dl-gauge text')).pop();
      if (dial && dial.textContent !== '0.0 Mbps') seen.gauge = true;
      seen.total = Math.max(seen.total, Number(document.getElementById('dl-total').dataset.progress));
      seen.online = seen.online || /^并行下载 \d+ 人$/.test(t('dl-online'));
      seen.eta = seen.eta || /^剩余 \d+[sm]$/.test(t('dl-eta'));
      seen.peak = seen.peak || /峰值 [1-9]\d* Mbps/.test(t('dl-line'));
    }, 25);
  });
  await page.click('#dl-main');
  await page.waitForFunction(() => DownloadPage.state.samples.some((v) => v > 0.1), null);
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'download-running-1261x788.png') });

  await page.waitForFunction((n) => Object.values(DownloadPage.state.tasks).filter((t) => t.status === 'done').length === n,
    small.length, { timeout: 120000 });
  const st = await statuses(page);
  for (const m of small) assert.equal(st[m.name], '✓ 已完成', m.name);
  const toastTexts = await page.evaluate(() => window.__toasts);
  for (const m of small) assert.ok(toastTexts.includes(m.name + ' 下载完成·已校验'), toastTexts.join(' | '));
  assert.ok(toastTexts.includes('全部下载完成'));
  for (const m of small) assert.equal(sha256(readFileSync(join(folder, m.name))), m.sha256, m.name);
  assert.deepEqual(finished(folder), small.map((m) => m.name).sort(), 'no partial file left, nothing doubled');
  // The column is sampled every 25 ms: the last download's 100 % may not have been sampled yet.
  const seenAll = { gauge: true, total: 100, online: true, eta: true, peak: true };
  await page.waitForFunction((want) => JSON.stringify(window.__seen) === JSON.stringify(want), seenAll, { timeout: 10000 }).catch(() => {});
  assert.deepEqual(await page.evaluate(() => window.__seen), seenAll);
  await page.waitForFunction(() => !document.getElementById('dl-total').classList.contains('active'));

  // The next local rescan confirms the files by digest.
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.waitForFunction((names) => names.every((n) => DownloadPage.state.mods.find((m) => m.name === n).guideVerified),
    small.map((m) => m.name), { timeout: 60000 });
  assert.deepEqual(await pendingSaved(host, (p) => p.length === 0), []);
  assert.equal(savedConfig(host).dlPath, hostPath(folder));
  const want = small.map((m) => m.relativePath || m.url.replace(/^.*\/download\//, '').split('/').map(decodeURIComponent).join('/')).sort();
  const downloaded = await savedList(host, 'downloaded', (d) => d.length >= want.length);
  assert.deepEqual([...downloaded].sort(), want);
  if (SHOTS) {
    await page.screenshot({ path: join(SHOTS, 'download-1261x788.png') });
    await page.setViewportSize({ width: 900, height: 600 });
    // The new size's layout and its transitions have ended: the picture shows it at rest.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity));
    await page.screenshot({ path: join(SHOTS, 'download-900x600.png') });
  }
  assert.deepEqual(errors, []);
});

// The queue's pacing is the pages' own: the Windows suite leaves it to the Linux run.
test('20 mods, 4 in parallel, the connection cut twice: all verified, none lost or doubled', { skip: skip || (onWine && 'the queue is the same on Windows') }, async () => {
  const site = await startSite();
  const mods = Array.from({ length: 20 }, (_, i) => {
    const name = `qel_e2e_${String(i + 1).padStart(2, '0')}.zip`;
    const body = randomBytes(192 * 1024 + i * 997);
    return { name, relativePath: `e2e/${name}`, body, sha: sha256(body) };
  });
  const path = (m) => `/api/downloader/download/e2e/${m.name}`;
  // Two mods lose their connection half-way once; every mod is served slowly enough to overlap.
  for (const m of [mods[4], mods[13]]) {
    await site.call('POST', '/__test/script', { path: path(m), method: 'GET', times: 1, bodyBase64: m.body.toString('base64'),
      cut: Math.floor(m.body.length / 2), rate: 256 * 1024 });
  }
  for (const m of mods) {
    await site.call('POST', '/__test/script', { path: path(m), method: 'GET', times: 0, bodyBase64: m.body.toString('base64'),
      headers: { 'content-type': 'application/zip' }, rate: 512 * 1024 });
  }
  await site.call('POST', '/__test/script', { path: '/api/downloader/files', method: 'GET', times: 0, json: { success: true, data: {
    files: mods.map((m, i) => ({ relativePath: m.relativePath, server: 'E2E', category: 'test', nature: 'public', size: m.body.length,
      contentUpdatedAt: Date.UTC(2026, 0, 1 + i), sha256: m.sha })) } } });

  const host = await startHost(site);
  const folder = tempDir('qel-e2e-mods-');
  const { page, errors } = await openPage(host);
  await signInAndChooseFolder(page, folder);
  await page.waitForFunction(() => DownloadPage.state.mods.length === 20);
  await page.evaluate(() => {
    window.__maxRunning = 0;
    setInterval(() => {
      const n = DownloadPage.state.tasks.filter((t) => t.status === 'downloading').length;
      window.__maxRunning = Math.max(window.__maxRunning, n);
    }, 20);
  });
  await page.check('.check-all');
  await page.click('#dl-main');
  await page.waitForFunction(() => DownloadPage.state.tasks.length === 20 && DownloadPage.state.tasks.every((t) => t.status === 'done' || t.status === 'failed'),
    null, { timeout: 200000 });
  const tasks = await page.evaluate(() => DownloadPage.state.tasks.map((t) => [t.name, t.status, t.error]));
  assert.deepEqual(tasks.filter((t) => t[1] !== 'done'), []);
  const max = await page.evaluate(() => window.__maxRunning);
  assert.ok(max <= 4 && max >= 2, `parallel downloads peaked at ${max}`);

  assert.deepEqual(finished(folder), mods.map((m) => m.name).sort());
  for (const m of mods) assert.equal(sha256(readFileSync(join(folder, m.name))), m.sha, m.name);
  const log = await site.call('GET', '/__test/requests');
  const gets = (m) => log.filter((r) => r.method === 'GET' && r.path.split('?')[0] === path(m)).length;
  assert.equal(gets(mods[4]), 2, 'a cut download is resumed once');
  assert.equal(gets(mods[13]), 2);
  assert.ok(mods.every((m) => gets(m) >= 1 && gets(m) <= 2), 'no mod was fetched more than needed');
  assert.ok(log.filter((r) => r.path.startsWith('/api/downloader/download/')).every((r) => /[?&]sha256=[0-9a-f]{64}/.test(r.path)), 'every download is pinned');
  assert.deepEqual(await pendingSaved(host, (p) => p.length === 0), []);
  assert.deepEqual(errors, []);
});

test('cleanup on a real folder: only confirmed stray "qel_" files go, and nothing while a download runs', { skip }, async () => {
  const site = await startSite(['--rate', String(256 * 1024)]);
  const host = await startHost(site);
  const folder = tempDir('qel-e2e-mods-');
  const { mkdirSync, writeFileSync } = await import('node:fs');
  mkdirSync(join(folder, 'sub'));
  const files = ['qel_stray_a.zip', 'qel_stray_b.zip', 'qel_kept_by_user.zip', 'QEL_Upper.zip', 'own_mod.zip',
    'demo_coupe.zip', 'qel_notes.txt', join('sub', 'qel_in_sub.zip')];
  for (const f of files) writeFileSync(join(folder, f), 'x'.repeat(1000));
  const { page, errors } = await openPage(host);
  await signInAndChooseFolder(page, folder);

  // A download runs: the cleanup refuses and nothing is touched.
  await page.check('#page-download tbody tr:has(td.col-name:text-is("demo_big_pack.zip")) .row-check');
  await page.click('#dl-main');
  await page.waitForFunction(() => DownloadPage.state.tasks.some((t) => t.status === 'downloading' && t.progress > 0), null);
  await page.click('#dl-clean');
  await page.waitForFunction(() => window.__toasts.includes('请先等待下载完成或取消下载，再清理文件'));
  assert.equal(await page.locator('.cleanup-card').count(), 0);
  await page.click('#dl-main');
  await page.waitForFunction(() => window.__toasts.includes('1 个下载任务已取消'));

  await page.click('#dl-clean');
  await page.waitForSelector('.cleanup-card');
  const listed = await page.$$eval('.cleanup-name', (e) => e.map((x) => x.textContent));
  assert.deepEqual([...listed].sort(), ['qel_in_sub.zip', 'qel_kept_by_user.zip', 'qel_stray_a.zip', 'qel_stray_b.zip']);
  await page.uncheck('.cleanup-row:has(.cleanup-name:text-is("qel_kept_by_user.zip")) input');
  await page.click('.cleanup-delete');
  await page.waitForFunction(() => document.querySelector('.cleanup-result').textContent === '已删除 3 项。', null, { timeout: 60000 });
  assert.deepEqual(await page.$$eval('.cleanup-name', (e) => e.map((x) => x.textContent)), ['qel_kept_by_user.zip']);
  assert.equal(await page.textContent('.cleanup-cancel'), '关闭');
  await page.click('.cleanup-cancel');

  const left = readdirSync(folder).filter((n) => !n.startsWith('demo_big_pack.zip.')).sort();
  assert.deepEqual(left, ['QEL_Upper.zip', 'demo_coupe.zip', 'own_mod.zip', 'qel_kept_by_user.zip', 'qel_notes.txt', 'sub'].sort());
  assert.deepEqual(readdirSync(join(folder, 'sub')), []);
  assert.ok(readdirSync(folder).includes('demo_big_pack.zip.part'), 'the cancelled download keeps its partial file');
  assert.deepEqual(errors, []);
});

test('the client killed mid-download: the next start offers the unfinished download and resumes the part file', { skip }, async () => {
  const site = await startSite(['--rate', String(512 * 1024)]);
  const mod = site.mods.find((m) => m.name === 'demo_harbour.zip');
  const data = tempDir('qel-e2e-data-');
  const folder = tempDir('qel-e2e-mods-');
  const first = await startHost(site, data);
  const opened = await openPage(first);
  await signInAndChooseFolder(opened.page, folder);
  await opened.page.check(`#page-download tbody tr:has(td.col-name:text-is("${mod.name}")) .row-check`);
  await opened.page.click('#dl-main');
  // Killed once a fair part is on disk and the task is remembered as unfinished.
  await opened.page.waitForFunction(() => DownloadPage.state.tasks.some((t) => t.status === 'downloading' && t.progress >= 20),
    null, { timeout: 60000 });
  assert.equal((await pendingSaved(first, (p) => p.length > 0)).length, 1, 'the unfinished download is saved before the kill');
  const ended = new Promise((r) => first.child.once('exit', r));
  first.child.kill('SIGKILL');
  await ended;
  await opened.close();
  const kept = statSync(join(folder, mod.name + '.part')).size;
  assert.ok(kept > 0 && kept < mod.size, `part file of ${kept} bytes`);

  // The saved sign-in and the unfinished download carry over to the next start.
  const second = await startHost(site, data);
  const { page, errors } = await openPage(second);
  await page.waitForSelector('.confirm-card', { timeout: 60000 });
  assert.match(await page.textContent('.confirm-card'), new RegExp(`上次有 1 个未完成的下载：${mod.name}`));
  await page.click('.confirm-card button:has-text("继续下载")');
  await page.waitForFunction((name) => DownloadPage.state.tasks.some((t) => t.name === name && t.status === 'done'), mod.name, { timeout: 120000 });
  assert.equal(sha256(readFileSync(join(folder, mod.name))), mod.sha256);
  assert.deepEqual(finished(folder), [mod.name]);
  const log = await site.call('GET', '/__test/requests');
  const gets = log.filter((r) => r.method === 'GET' && r.path.split('?')[0] === new URL(mod.url).pathname);
  assert.equal(gets.length, 2, JSON.stringify(gets.map((r) => r.headers.range)));
  const from = Number(/^bytes=(\d+)-$/.exec(gets[1].headers.range || '')?.[1]);
  assert.ok(from > 0 && from <= kept, `resumed from ${gets[1].headers.range}, ${kept} bytes kept`);
  assert.deepEqual(await pendingSaved(second, (p) => p.length === 0), []);
  assert.deepEqual(errors, []);
});

// The queue's pacing is the pages' own: the Windows suite leaves it to the Linux run.
test('a login expiry mid-batch pauses the queue; the same account signs in again and both slots fill at once', { skip: skip || (onWine && 'the queue is the same on Windows') }, async () => {
  const site = await startSite();
  const [first, second, third] = ['demo_coupe.zip', 'demo_truck.zip', 'demo_harbour.zip'].map((n) => site.mods.find((m) => m.name === n));
  const path = (m) => new URL(m.url).pathname;
  // Two slots, three mods: the first one's connection breaks, so it waits to try again; the
  // second one's request is answered with the expired login once the test says so.
  await site.call('POST', '/__test/script', { path: path(first), method: 'GET', drop: true });
  await site.call('POST', '/__test/script', { path: path(second), method: 'GET', gate: 'expired', status: 401,
    json: { success: false, error: '登录已过期' } });
  const host = await startHost(site);
  // A held answer would keep the host's download, and its stop, waiting: it goes before the host.
  onCleanup(() => site.call('POST', '/__test/open', { gate: 'expired' }));
  const folder = tempDir('qel-e2e-mods-');
  const { page, errors } = await openHostPage(host, { trackToasts: true, clock: true });
  await signInAndChooseFolder(page, folder);
  await page.evaluate(async () => { window.CFG = await window.bridge.setConfig('dlThreads', 2); });
  // The mods the page asks the native side for, in order. The site's log cannot tell: two
  // downloads asked for together reach it in either order, and on a busy machine one asked for
  // first can reach it after a small mod asked for later has come and gone.
  await page.evaluate(() => {
    const b = window.bridge;
    const dlFile = b.dlFile.bind(b);
    const asked = window.__dlAsked = [];
    b.dlFile = (address, folder, name, sha256) => { asked.push(name); return dlFile(address, folder, name, sha256); };
  });
  for (const m of [first, second, third]) await page.check(`#page-download tbody tr:has(td.col-name:text-is("${m.name}")) .row-check`);
  // The page's time stands still: the first mod waits for its next attempt until the test says.
  await pauseClock(page);
  await page.click('#dl-main');
  await page.waitForFunction((n) => DownloadPage.state.tasks.find((t) => t.name === n)?.retryText === '连接中断，2秒后续传（2/3）', first.name);
  const taskStates = () => page.evaluate(() => DownloadPage.state.tasks.map((t) => [t.name, t.status]));
  assert.deepEqual(await taskStates(), [[first.name, 'downloading'], [second.name, 'downloading'], [third.name, 'queued']]);

  await site.call('POST', '/__test/open', { gate: 'expired' });
  await page.waitForSelector('#lg-account');
  await page.waitForFunction(() => DownloadPage.state.authPaused && DownloadPage.state.tasks.every((t) => t.status === 'paused' && t.authPaused));
  assert.equal(await page.textContent('#dl-main'), '重新登录并继续');
  assert.ok(await page.evaluate(() => window.__toasts.includes('登录已过期，下载队列已暂停；重新登录后继续')));

  // The first mod was stopped while it only waited to try again: it holds no slot.
  await page.fill('#lg-account', USER);
  await page.fill('#lg-password', PASSWORD);
  await page.click('#lg-submit');
  await page.waitForFunction(() => !DownloadPage.state.authPaused);
  await page.clock.resume();
  await page.waitForFunction(() => DownloadPage.state.tasks.every((t) => t.status === 'done'), null, { timeout: 120000 });
  // After the re-login the two mods the expiry stopped were asked for together, the third one
  // only once a slot was free again; the site answered each of those requests.
  const asked = await page.evaluate(() => window.__dlAsked);
  const pair = [first.name, second.name].sort();
  assert.deepEqual([asked.slice(0, 2).sort(), asked.slice(2, 4).sort(), asked.slice(4)], [pair, pair, [third.name]], asked.join(', '));
  const log = await site.call('GET', '/__test/requests');
  const served = log.filter((r) => r.method === 'GET' && r.path.startsWith('/api/downloader/download/'))
    .map((r) => [first, second, third].find((m) => r.path.split('?')[0] === path(m)).name);
  assert.deepEqual(served.sort(), [...asked].sort());
  for (const m of [first, second, third]) assert.equal(sha256(readFileSync(join(folder, m.name))), m.sha256, m.name);
  assert.deepEqual(finished(folder), [first, second, third].map((m) => m.name).sort());
  assert.deepEqual(errors, []);
});
