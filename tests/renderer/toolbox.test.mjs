// The toolbox page against the fake native side: tabs and their keys, the client card from
// the detection, the REZI download, the network test's boundaries, the environment check.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startEnv, SITE_ORIGIN, pauseClock, toastShown } from './harness/index.mjs';

const OUT = process.env.QEL_SCREENSHOT_DIR || join(tmpdir(), 'qel-page-screens');
mkdirSync(OUT, { recursive: true });

const NOT_INSTALLED = { installed: false, launcherPath: '', registryHit: '', localInstaller: '', localInstallerExists: false };
const SHA = 'ab'.repeat(32);

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

// The application open on the toolbox; `latency` answers each /api/live_map request in turn
// (a number of ms the clock jumps before the answer, or 'fail').
async function openToolbox({ handlers = {}, config = {}, latency = [], clock = false } = {}) {
  const shell = await env.open({ handlers, config, reducedMotion: true, goto: false });
  const { page } = shell;
  if (clock) await page.clock.install();
  const queue = latency.slice();
  shell.liveMapRequests = [];
  await page.route(SITE_ORIGIN + '/api/live_map', async (route) => {
    shell.liveMapRequests.push(route.request().url());
    const next = queue.shift();
    if (next === 'fail' || next === undefined) return route.abort();
    await page.clock.fastForward(next);
    return route.fulfill({ status: next >= 1000 ? 503 : 200, body: '{}' });
  });
  await page.goto(shell.url);
  await page.waitForSelector('#app-root:not(.hidden)');
  await shell.waitForCall('startup_finish');
  await page.evaluate(() => App.go('toolbox'));
  await page.waitForSelector('#toolbox-tab-0.active');
  return shell;
}

const tabState = (page) => page.evaluate(() => ({
  idx: document.querySelector('.tb-tabs').getAttribute('data-idx'),
  selected: Array.from(document.querySelectorAll('.tb-tab')).map((b) => b.getAttribute('aria-selected') + ':' + b.tabIndex),
  focused: document.activeElement && document.activeElement.id,
  aiHidden: document.getElementById('toolbox-ai-area').hidden,
  cardHidden: document.getElementById('toolbox-card-area').hidden
}));

test('tab keys wrap round, Home and End jump, the focus follows; the AI tab hosts the assistant', async () => {
  const shell = await openToolbox();
  const { page } = shell;
  await page.waitForSelector('#toolbox-ai-area .ai-main');
  assert.equal(await page.locator('#toolbox-ai-area .page-missing').count(), 0);
  await page.focus('#toolbox-tab-0');
  const steps = [
    ['ArrowUp', 3], ['ArrowDown', 0], ['ArrowRight', 1], ['ArrowLeft', 0], ['End', 3], ['ArrowRight', 0], ['Home', 0], ['ArrowDown', 1]
  ];
  for (const [key, expected] of steps) {
    await page.keyboard.press(key);
    const s = await tabState(page);
    assert.equal(s.idx, String(expected), key);
    assert.equal(s.focused, 'toolbox-tab-' + expected, key);
    assert.deepEqual(s.selected, [0, 1, 2, 3].map((i) => (i === expected ? 'true:0' : 'false:-1')), key);
    assert.equal(s.aiHidden, expected !== 0);
    assert.equal(s.cardHidden, expected === 0);
  }
  // Showing the page again returns to the assistant.
  await page.evaluate(() => { ToolboxPage.selectTab(2); ToolboxPage.selectTab(7); ToolboxPage.selectTab(1.5); });
  assert.equal((await tabState(page)).idx, '2');
  await page.evaluate(() => App.go('download'));
  await page.evaluate(() => App.go('toolbox'));
  assert.equal((await tabState(page)).idx, '0');
  shell.assertClean();
  await shell.close();
});

test('client card: detecting, installed (opens the launcher), not installed with only a local installer', async () => {
  const cases = [
    {
      name: 'installed',
      detection: { ...NOT_INSTALLED, installed: true, launcherPath: '/home/u/.local/share/BeamMP-Launcher/BeamMP-Launcher' },
      title: 'BeamMP 客户端已安装',
      buttons: ['打开客户端'],
      click: '打开客户端',
      expect: (shell) => assert.deepEqual(shell.callsOf('open_path').map((c) => c.args.path), ['/home/u/.local/share/BeamMP-Launcher/BeamMP-Launcher'])
    },
    {
      name: 'local installer',
      detection: { ...NOT_INSTALLED, localInstaller: '/home/u/Downloads/BeamMP-Launcher.exe', localInstallerExists: true },
      title: '未检测到 BeamMP 客户端',
      buttons: ['获取BeamMP', '使用本地安装包'],
      click: '使用本地安装包',
      expect: (shell) => assert.deepEqual(shell.callsOf('open_path').map((c) => c.args.path), ['/home/u/Downloads/BeamMP-Launcher.exe'])
    },
    {
      name: 'nothing',
      detection: NOT_INSTALLED,
      title: '未检测到 BeamMP 客户端',
      buttons: ['获取BeamMP'],
      click: '获取BeamMP',
      expect: (shell) => assert.deepEqual(shell.callsOf('open_external').map((c) => c.args.url), [SITE_ORIGIN + '/.bmp'])
    },
    {
      name: 'failed detection',
      detection: 'reject',
      title: '未检测到 BeamMP 客户端',
      buttons: ['获取BeamMP'],
      click: null
    }
  ];
  for (const c of cases) {
    let answer;
    const held = new Promise((r) => { answer = r; });
    const shell = await openToolbox({
      handlers: { detect_beammp: async (args, call, sh) => { await held; return c.detection === 'reject' ? sh.reject('x') : c.detection; } }
    });
    const { page } = shell;
    await page.click('#toolbox-tab-1');
    assert.match(await page.textContent('#toolbox-card-area'), /正在检测 BeamMP 客户端…[\s\S]*检测中…（通常 1~2 秒）/, c.name);
    answer();
    await page.waitForFunction((t) => document.querySelector('#toolbox-card-area .card-title').textContent === t, c.title);
    const buttons = await page.$$eval('#toolbox-card-area button', (bs) => bs.map((b) => b.textContent));
    assert.deepEqual(buttons, c.buttons, c.name);
    if (c.click) {
      await page.click(`#toolbox-card-area button:text-is("${c.click}")`);
      await shell.waitForCall(c.click === '获取BeamMP' ? 'open_external' : 'open_path');
      c.expect(shell);
    }
    if (c.name === 'installed') await page.screenshot({ path: join(OUT, 'toolbox-client-installed.png') });
    shell.assertClean();
    await shell.close();
  }
});

test('REZI: a double click starts one download into the offline folder with the listed digest; the card offers the file', async () => {
  let finish;
  const shell = await openToolbox({
    config: { offlineModsPath: '/home/u/mods', dlPath: '/home/u/dl' },
    handlers: {
      detect_beammp: () => NOT_INSTALLED,
      dl_file: () => new Promise((r) => { finish = r; })
    }
  });
  shell.site('GET /api/downloader/files', { success: true, data: { files: [{ relativePath: 'REZI_Mod.zip', size: 10, sha256: SHA.toUpperCase() }] } });
  const { page } = shell;
  await page.click('#toolbox-tab-2');
  await page.dblclick('#toolbox-card-area button:text-is("下载 REZI 模组")');
  await shell.waitForCall('dl_file');
  await shell.emit('dl:progress', { url: SITE_ORIGIN + '/.rezi', filename: 'REZI_Mod.zip', received: 3145728, total: 10485760, speedBps: 1048576, phase: 'downloading' });
  assert.equal(await page.textContent('#tb-evoc-progress .tb-progress-line'), '3.0 MB / 10.0 MB · 1.0 MB/s');
  // The client card meanwhile: "获取BeamMP" disabled while the download runs.
  await page.click('#toolbox-tab-1');
  assert.equal(await page.isDisabled('#toolbox-card-area button:text-is("获取BeamMP")'), true);
  await page.click('#toolbox-tab-2');
  await page.click('#toolbox-card-area button:text-is("下载 REZI 模组")');
  finish({ ok: true, path: '/home/u/mods/REZI_Mod.zip' });
  await page.waitForSelector('#toolbox-card-area button:text-is("打开所在文件夹")');
  assert.deepEqual(shell.callsOf('dl_file').map((c) => c.args),
    [{ url: SITE_ORIGIN + '/.rezi', dir: '/home/u/mods', name: 'REZI_Mod.zip', expectSha256: SHA }]);
  await toastShown(page, null, /^REZI_Mod\.zip 下载完成/);
  await page.click('#toolbox-tab-1');
  await page.click('#toolbox-card-area button:text-is("打开所在文件夹")');
  await shell.waitForCall('show_item_in_folder');
  assert.equal(shell.callsOf('show_item_in_folder')[0].args.path, '/home/u/mods/REZI_Mod.zip');
  shell.assertClean();
  await shell.close();
});

test('REZI: only from the site itself; a failed download reports in place', async () => {
  const cases = [
    { reziUrl: 'https://elsewhere.example/REZI_Mod.zip', url: null, toast: 'REZI 下载地址无效' },
    { reziUrl: 'http://qel-site.example/.rezi', url: null, toast: 'REZI 下载地址无效' },
    { reziUrl: 'not a url', url: null, toast: 'REZI 下载地址无效' },
    { reziUrl: SITE_ORIGIN + '/files/REZI_Mod.zip', url: SITE_ORIGIN + '/files/REZI_Mod.zip', toast: '下载失败：磁盘已满，任务中止' }
  ];
  for (const c of cases) {
    const shell = await openToolbox({
      config: { reziUrl: c.reziUrl, dlPath: '/home/u/dl' },
      handlers: { detect_beammp: () => NOT_INSTALLED, dl_file: () => ({ ok: false, error: '磁盘已满' }) }
    });
    const { page } = shell;
    await page.click('#toolbox-tab-2');
    await page.click('#toolbox-card-area button:text-is("下载 REZI 模组")');
    await toastShown(page, null, c.toast);
    assert.deepEqual(shell.callsOf('dl_file').map((x) => [x.args.url, x.args.dir, x.args.expectSha256]),
      c.url ? [[c.url, '/home/u/dl', null]] : [], c.reziUrl);
    shell.assertClean();
    await shell.close();
  }
});

const netRows = (page) => page.$$eval('#toolbox-card-area .tb-result > div', (rows) =>
  rows.map((r) => (r.classList.contains('tb-row') ? r.className.replace('tb-row ', '') + ' ' : '') + r.textContent));

test('network test: latency and speed boundaries, failures as rows, the quota report only for real traffic', async () => {
  const CONNECT = '建议：无法连接服务器，请检查本机网络后重试。';
  const INCOMPLETE = '建议：服务器可响应，但下载测速未完成；请查看上方错误信息，不能据此判断服务器繁忙。';
  const SLOW = '建议：本次连接延迟较高或下载速度较低，可稍后重试；原因可能涉及本机网络、线路或服务器。';
  const DONE = '建议：本次测速完成。若个别模组仍下载失败，请导出下载站诊断包排查。';
  const cases = [
    { name: '800 ms, 8 Mbps', latency: [800, 800, 800], speed: { bytes: 1000000, ms: 1000 },
      rows: ['update 服务器响应（3次平均）：800 ms', 'update 下载速度（10MB 实测）：8.0 Mbps', DONE], report: 1000000 },
    { name: '799 ms, over 8 Mbps', latency: [799, 'fail', 799], speed: { bytes: 1000001, ms: 1000 },
      rows: ['ok 服务器响应（3次平均）：799 ms', 'ok 下载速度（10MB 实测）：8.0 Mbps', DONE], report: 1000001 },
    { name: '2500 ms, 2 Mbps', latency: [2500, 2500, 2500], speed: { bytes: 250000, ms: 1000 },
      rows: ['err 服务器响应（3次平均）：2500 ms', 'err 下载速度（10MB 实测）：2.0 Mbps', DONE], report: 250000 },
    { name: '2501 ms', latency: [2501, 2501, 2501], speed: { bytes: 10485760, ms: 1000 },
      rows: ['err 服务器响应（3次平均）：2501 ms', 'ok 下载速度（10MB 实测）：83.9 Mbps', SLOW], report: 10485760 },
    { name: 'all latency failed', latency: ['fail', 'fail', 'fail'], speed: { bytes: 10485760, ms: 1000 },
      rows: ['err 服务器响应（3次平均）：连接失败', 'ok 下载速度（10MB 实测）：83.9 Mbps', CONNECT], report: 10485760 },
    { name: '0 bytes', latency: [10, 10, 10], speed: { bytes: 0, ms: 1000 },
      rows: ['ok 服务器响应（3次平均）：10 ms', 'err 下载速度（10MB 实测）：测试失败', INCOMPLETE], report: null },
    { name: 'speed test refused', latency: [10, 10, 10], speed: 'reject',
      rows: ['ok 服务器响应（3次平均）：10 ms', 'err 下载速度（10MB 实测）：测试失败（HTTP 500 bad  gateway）', INCOMPLETE], report: null,
      log: 'speed-test failed: HTTP 500 bad  gateway' }
  ];
  for (const c of cases) {
    const shell = await openToolbox({
      clock: true,
      latency: c.latency,
      handlers: {
        detect_beammp: () => NOT_INSTALLED,
        speed_test: (args, call, sh) => (c.speed === 'reject' ? sh.reject('HTTP 500 <"bad" & \'gateway\'>') : c.speed)
      }
    });
    const { page } = shell;
    await page.click('#toolbox-tab-3');
    // Time stands still but for the jumps each answer makes.
    await pauseClock(page);
    await page.evaluate(() => document.querySelector('#toolbox-card-area button[data-act="net"]').click());
    await page.waitForFunction(() => !!document.querySelector('#toolbox-card-area .tb-advice'), null, { polling: 50 });
    assert.deepEqual(await netRows(page), c.rows, c.name);
    assert.equal(shell.liveMapRequests.length, 3);
    assert.deepEqual(shell.callsOf('speed_test').map((x) => x.args),
      [{ url: SITE_ORIGIN + '/downloads/' + encodeURIComponent('岚途客下载站.exe'), bytes: 10485760 }]);
    assert.deepEqual(shell.apiCalls('POST /api/downloader/speedtest-report').map((x) => x.args.body.bytes),
      c.report === null ? [] : [c.report], c.name);
    assert.deepEqual(shell.callsOf('log_startup').map((x) => x.args.msg).filter((m) => m.startsWith('speed-test')),
      c.log ? [c.log] : []);
    if (c.name === '799 ms, over 8 Mbps') await page.screenshot({ path: join(OUT, 'toolbox-network.png') });
    // The browser reports each refused latency request on its own console.
    const refused = c.latency.filter((x) => x === 'fail').length;
    const answered5xx = c.latency.filter((x) => x !== 'fail' && x >= 1000).length;
    assert.equal(shell.consoleErrors.filter((e) => /ERR_FAILED/.test(e)).length, refused);
    assert.equal(shell.consoleErrors.filter((e) => /status of 503/.test(e)).length, answered5xx);
    shell.consoleErrors = shell.consoleErrors.filter((e) => !/ERR_FAILED|status of 503/.test(e));
    shell.assertClean();
    await shell.close();
  }
});

test('environment check: rows from the detection and the folders; the version from the game or a folder path', async () => {
  const cases = [
    { name: 'all there', config: { offlineModsPath: '/g/0.32/mods' }, detection: { ...NOT_INSTALLED, installed: true, launcherPath: '/l' },
      folders: { offline: '', online: '/x', beamngVersion: '0.33.1' },
      rows: ['ok BeamMP 客户端：已安装 ✓', 'ok 线下模组目录：已配置 ✓', 'ok 线上模组目录：已配置 ✓', 'ok BeamNG 版本：v0.33.1'] },
    { name: 'version from the offline path', config: {}, detection: NOT_INSTALLED,
      folders: { offline: '/home/u/.local/share/BeamNG.drive/0.32.4/mods', online: '' },
      rows: ['update BeamMP 客户端：未检测到（可在「客户端安装」页下载）', 'ok 线下模组目录：已配置 ✓', 'update 线上模组目录：未设置', 'ok BeamNG 版本：v0.32.4'] },
    { name: 'version from the online path', config: { dlPath: '/d/v0.31/mods' }, detection: NOT_INSTALLED, folders: 'reject',
      rows: ['update BeamMP 客户端：未检测到（可在「客户端安装」页下载）', 'update 线下模组目录：未设置（建议到「设置」选择）', 'ok 线上模组目录：已配置 ✓', 'ok BeamNG 版本：v0.31'] },
    { name: 'nothing', config: {}, detection: 'reject', folders: { offline: '', online: '' },
      rows: ['update BeamMP 客户端：未检测到（可在「客户端安装」页下载）', 'update 线下模组目录：未设置（建议到「设置」选择）', 'update 线上模组目录：未设置', 'update BeamNG 版本：未能识别'] }
  ];
  for (const c of cases) {
    const shell = await openToolbox({
      config: c.config,
      handlers: {
        detect_beammp: (a, call, sh) => (c.detection === 'reject' ? sh.reject('x') : c.detection),
        find_mods_folders: (a, call, sh) => (c.folders === 'reject' ? sh.reject('x') : c.folders)
      }
    });
    const { page } = shell;
    await page.click('#toolbox-tab-3');
    await page.click('#toolbox-card-area button:text-is("环境体检")');
    await page.waitForFunction(() => document.querySelectorAll('#toolbox-card-area .tb-row').length === 4);
    assert.deepEqual(await netRows(page), c.rows, c.name);
    shell.assertClean();
    await shell.close();
  }
});

// A promise the test settles when it chooses, and a handler that waits for it.
function held(value) {
  let release;
  const gate = new Promise((r) => { release = r; });
  return { release, answer: async () => { await gate; return value; } };
}

// The start-up detection answers only when released; the environment check's own ones at once.
function lateDetection(record) {
  const gate = held(record);
  let first = true;
  return { release: gate.release, handler: () => { if (!first) return record; first = false; return gate.answer(); } };
}

const resultHtml = (page) => page.innerHTML('#toolbox-card-area .tb-result');
const resultShows = (page, re) => page.waitForFunction(([s, f]) =>
  new RegExp(s, f).test(document.querySelector('#toolbox-card-area .tb-result')?.textContent || ''), [re.source, re.flags]);
const logsButton = '#toolbox-card-area button[data-act="logs"]';
const EXPORTED = { ok: true, path: '/home/u/Desktop/d.zip', warning: '未确认本次游戏日志，包内已标注缺失、历史或待核对状态。' };
const INSTALLED = { ...NOT_INSTALLED, installed: true, launcherPath: '/l/BeamMP-Launcher' };

test('a diagnostics result outlives a late detection and a download that ends meanwhile; leaving the tab clears it', async () => {
  const cases = [
    { act: 'net', shows: /服务器响应（3次平均）：\d+ ms.*建议：/ },
    { act: 'env', shows: /BeamMP 客户端：已安装 ✓.*BeamNG 版本：/ },
    { act: 'logs', shows: /^诊断包已导出到桌面。未确认本次游戏日志，包内已标注缺失、历史或待核对状态。$/ }
  ];
  for (const c of cases) {
    const detection = lateDetection(INSTALLED);
    const download = held({ ok: true, path: '/home/u/mods/REZI_Mod.zip' });
    const shell = await openToolbox({
      clock: true,
      latency: [10, 10, 10],
      handlers: {
        detect_beammp: detection.handler,
        dl_file: download.answer,
        speed_test: () => ({ bytes: 1000000, ms: 1000 }),
        diagnostic_sources: () => ({ preferredId: 'log-1', candidates: [], message: '' }),
        export_diagnostics: () => EXPORTED
      }
    });
    shell.site('GET /api/downloader/files', { success: true, data: { files: [] } });
    const { page } = shell;
    await page.click('#toolbox-tab-2');
    await page.click('#toolbox-card-area button:text-is("下载 REZI 模组")');
    await shell.waitForCall('dl_file');
    await page.click('#toolbox-tab-3');
    await page.click(`#toolbox-card-area button[data-act="${c.act}"]`);
    await resultShows(page, c.shows);
    const shown = await resultHtml(page);

    detection.release();
    await shell.roundTrip();
    assert.equal(await resultHtml(page), shown, c.act + ': after the detection');
    download.release();
    await toastShown(page, 'ok', 'REZI_Mod.zip 下载完成');
    assert.equal(await resultHtml(page), shown, c.act + ': after the download');
    assert.equal(await page.isDisabled(logsButton), false, c.act);

    await page.click('#toolbox-tab-1');
    assert.equal(await page.textContent('#toolbox-card-area .card-title'), 'BeamMP 客户端已安装', c.act);
    await page.click('#toolbox-tab-3');
    assert.equal(await resultHtml(page), '', c.act + ': after leaving the tab');
    shell.assertClean();
    await shell.close();
  }
});

test('a running export keeps its button disabled across redraws; an earlier action never overwrites a later one', async () => {
  const detection = lateDetection(NOT_INSTALLED);
  const exported = held(EXPORTED);
  const speed = held({ bytes: 1000000, ms: 1000 });
  const shell = await openToolbox({
    clock: true,
    latency: [10, 10, 10],
    handlers: {
      detect_beammp: detection.handler,
      speed_test: speed.answer,
      diagnostic_sources: () => ({ preferredId: 'log-1', candidates: [], message: '' }),
      export_diagnostics: exported.answer
    }
  });
  const { page } = shell;
  const exporting = async (why) => {
    assert.equal(await page.isDisabled(logsButton), true, why);
    assert.equal(await page.textContent('#toolbox-card-area .tb-result'), '正在收集进服诊断…', why);
  };
  await page.click('#toolbox-tab-3');
  await page.click(logsButton);
  await shell.waitForCall('export_diagnostics');
  await exporting('running');
  detection.release();
  await shell.roundTrip();
  await exporting('after the detection');
  await page.click('#toolbox-tab-1');
  await page.click('#toolbox-tab-3');
  await exporting('back on the tab');

  // The network test waits for its speed test while the environment check answers.
  await page.click('#toolbox-card-area button[data-act="net"]');
  await shell.waitForCall('speed_test');
  await page.click('#toolbox-card-area button[data-act="env"]');
  await resultShows(page, /BeamNG 版本：/);
  const envRows = await resultHtml(page);
  assert.equal(await page.isDisabled(logsButton), true);
  speed.release();
  await shell.waitForCall('api_request', { where: (a) => a.apiPath === '/api/downloader/speedtest-report' });
  await shell.roundTrip();
  assert.equal(await resultHtml(page), envRows, 'after the network test');
  exported.release();
  await toastShown(page, 'ok', '诊断包已导出到桌面');
  assert.equal(await page.isDisabled(logsButton), false);
  assert.equal(await resultHtml(page), envRows, 'after the export');
  shell.assertClean();
  await shell.close();
});
