import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEnv, loadScripts } from './harness/index.mjs';
import { build } from '../../scripts/make-vendor.mjs';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { REPO } from './harness/commands.mjs';

let env;
let shell;
before(async () => {
  env = await startEnv();
  shell = await env.open();
  await shell.page.waitForSelector('#app-root:not(.hidden)');
  await shell.waitForCall('startup_finish');
});
// Whatever start-up got through is closed again: a browser left open keeps the file from ending.
after(async () => {
  if (shell) await shell.close().catch(() => {});
  if (env) await env.close();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Polls a state of the fake native side (the test's per-test limit ends a wait that never comes).
async function until(cond) { while (!cond()) await sleep(10); }

test('toasts: the download page strip keeps three, repeats restart the timer, the corner has no cap', async () => {
  const { page } = shell;
  const got = await page.evaluate(async () => {
    const strip = document.getElementById('dl-inline-toasts');
    strip.innerHTML = '';
    ['一', '二', '三', '四'].forEach((t) => UI.toast(t, 'ok'));
    UI.toast('四', 'ok');
    const inline = Array.from(strip.children).map((c) => c.textContent + ':' + c.className);
    await App.go('join');
    for (let i = 0; i < 5; i++) UI.toast('角落' + i, i % 2 ? 'err' : 'info');
    UI.toast('角落0', 'info');
    const corner = Array.from(document.querySelectorAll('#toast-root .toast')).map((c) => c.className);
    await App.go('download');
    return { inline, corner };
  });
  assert.deepEqual(got.inline, ['二:toast-inline ok', '三:toast-inline ok', '四:toast-inline ok']);
  assert.ok(got.corner.filter((c) => c.startsWith('toast')).length >= 5);
  assert.ok(got.corner.includes('toast err') && got.corner.includes('toast info'));
});

test('confirm resolves by button and mask, and shows text unless html is asked for', async () => {
  const { page } = shell;
  const results = [];
  for (const how of ['.modal-foot .btn.primary', '.modal-foot .btn:not(.primary)', 'mask']) {
    const p = page.evaluate(() => UI.confirm({ title: '<i>标题</i>', message: '第一行\n<b>第二行</b>' }));
    await page.waitForSelector('.confirm-card');
    const shown = await page.evaluate(() => ({
      title: document.querySelector('.confirm-card .modal-title').textContent,
      text: document.querySelector('.confirm-text').textContent,
      markup: document.querySelectorAll('.confirm-card i, .confirm-card b').length,
      width: document.querySelector('.confirm-card').offsetWidth
    }));
    assert.deepEqual(shown, { title: '<i>标题</i>', text: '第一行\n<b>第二行</b>', markup: 0, width: 420 });
    if (how === 'mask') await page.mouse.click(30, 400); else await page.click(how);
    results.push(await p);
    assert.equal(await page.locator('#modal-root > *').count(), 0);
  }
  assert.deepEqual(results, [true, false, false]);
  const rows = page.evaluate(() => UI.confirm({ sections: [{ label: '将删除', items: [{ name: 'a.zip', size: '1 MB' }] }], summary: '共 1 项', message: '注意', danger: true, wide: true }));
  await page.waitForSelector('.confirm-row');
  assert.equal(await page.textContent('.confirm-card .modal-body'), '将删除a.zip1 MB共 1 项注意');
  assert.equal(await page.getAttribute('.confirm-row .confirm-name', 'title'), 'a.zip');
  assert.ok(await page.isVisible('.modal-foot .btn.danger'));
  await page.click('.modal-foot .btn.danger');
  assert.equal(await rows, true);
  // Enter alone answers a plain question yes, a destructive one (sign out, delete) no.
  for (const [danger, answer] of [[false, true], [true, false]]) {
    const p = page.evaluate((d) => UI.confirm({ title: '退出登录', okText: '退出', danger: d }), danger);
    await page.waitForSelector('.confirm-card');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), danger ? '取消' : '退出');
    await page.keyboard.press('Enter');
    assert.equal(await p, answer);
  }
});

test('overlay scroll bar: hidden when content fits, follows rows, one bar per viewport, 28 px minimum', async () => {
  const { page } = shell;
  const got = await page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const host = document.createElement('div');
    host.style.cssText = 'position:fixed;left:0;top:0;width:200px;height:200px;';
    const vp = document.createElement('div');
    vp.style.cssText = 'height:200px;overflow:auto;';
    vp.innerHTML = '<div style="height:150px"></div>';
    host.appendChild(vp);
    document.body.appendChild(host);
    const b = OverlayScroll.mount(vp);
    const same = OverlayScroll.mount(vp) === b;
    const bars = () => host.querySelectorAll('.dl-scroll').length;
    const shown = () => getComputedStyle(host.querySelector('.dl-scroll')).display !== 'none';
    const out = { same, barsAfterTwoMounts: bars(), fits: shown() };
    vp.insertAdjacentHTML('beforeend', '<div style="height:250px"></div>');
    await frame();
    out.afterRows = shown();
    out.thumb = host.querySelector('.dl-scroll i').getBoundingClientRect().height;
    vp.insertAdjacentHTML('beforeend', '<div style="height:40000px"></div>');
    await frame();
    out.longThumb = host.querySelector('.dl-scroll i').getBoundingClientRect().height;
    // A drag that loses the window's focus ends.
    const thumb = host.querySelector('.dl-scroll i');
    thumb.dispatchEvent(new MouseEvent('mousedown', { button: 0, clientY: 10, bubbles: true }));
    out.dragging = host.querySelector('.dl-scroll').classList.contains('active');
    window.dispatchEvent(new MouseEvent('mousemove', { clientY: 60 }));
    out.scrolled = vp.scrollTop > 0;
    window.dispatchEvent(new Event('blur'));
    out.afterBlur = host.querySelector('.dl-scroll').classList.contains('active');
    b.destroy();
    out.afterDestroy = bars();
    OverlayScroll.mount(vp);
    out.remount = bars();
    host.remove();
    return out;
  });
  assert.deepEqual(got, { same: true, barsAfterTwoMounts: 1, fits: false, afterRows: true, thumb: 100, longThumb: 28,
    dragging: true, scrolled: true, afterBlur: false, afterDestroy: 0, remount: 1 });
});

test('dialogs are keyboard-safe and leave the title bar usable: Tab stays inside, Escape cancels', async () => {
  const { page } = shell;
  const inside = (sel) => page.evaluate((s) => !!document.activeElement && !!document.activeElement.closest(s), sel);
  const tabRound = async (sel) => {
    for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      assert.ok(await inside(sel), `${sel}: focus left the dialog after ${key}`);
    }
  };
  // The confirm dialog: Escape answers as its cancel.
  const answer = page.evaluate(() => UI.confirm({ title: '删除', message: '确定吗？' }));
  await page.waitForSelector('.confirm-card');
  await tabRound('.confirm-card');
  await page.keyboard.press('Escape');
  assert.equal(await answer, false);
  assert.equal(await page.locator('#modal-root > *').count(), 0);

  // Native dialogs: the title bar lies above them (a press there reaches it), the focus stays
  // inside, Escape closes them.
  const dialogs = [
    ['licences', () => OpenSourceLicenses.open(), '.open-source-dialog'],
    ['BeamMP account', () => BeammpAccount.open(), 'dialog.beammp-login-shell']
  ];
  for (const [name, openIt, sel] of dialogs) {
    await page.evaluate(openIt);
    await page.waitForFunction((s) => document.querySelector(s) && document.querySelector(s).open, sel);
    const hits = await page.evaluate(() => ['#btn-min', '#titlebar .tb-title'].map((s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      const el = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return !!el && !!el.closest(s);
    }));
    assert.deepEqual(hits, [true, true], name + ': the title bar is on top');
    const before = shell.callsOf('window_minimize').length;
    const box = await page.locator('#btn-min').boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await shell.waitForCall('window_minimize', { count: before + 1 });
    await page.locator(sel).locator('button').first().focus();
    await tabRound(sel);
    await page.keyboard.press('Escape');
    await page.waitForFunction((s) => !document.querySelector(s).open && !document.querySelector('.dialog-mask'), sel);
  }
});

test('licence dialog lists what the pages ship and opens on the first notice', async () => {
  const { page } = shell;
  const first = await page.evaluate(() => {
    OpenSourceLicenses.open();
    const pane = document.querySelector('.os-pane');
    pane.scrollTop = 500;
    document.querySelectorAll('.os-list button')[1].click();
    document.querySelector('.os-close').click();
    OpenSourceLicenses.open();
    return {
      names: Array.from(document.querySelectorAll('.os-list button')).map((b) => b.textContent),
      current: Array.from(document.querySelectorAll('.os-list button')).map((b) => b.getAttribute('aria-current')),
      head: pane.textContent.split('\n').slice(0, 3),
      top: pane.scrollTop,
      dialogs: document.querySelectorAll('.open-source-dialog').length,
      open: document.querySelector('.open-source-dialog').open
    };
  });
  assert.equal(first.names[0], 'DeepSeek Harness');
  assert.deepEqual(first.names.slice(-3), ['Node.js', 'marked', 'dompurify']);
  assert.deepEqual(first.current, first.names.map((_, i) => (i === 0 ? 'true' : 'false')));
  const { ENGINE_VERSION } = await import('../../runtime/build.mjs');
  assert.deepEqual(first.head, [`DeepSeek Harness ${ENGINE_VERSION}`, 'https://github.com/deepseek-ai/deepseek-harness', '许可：MIT']);
  assert.equal(first.top, 0);
  assert.equal(first.dialogs, 1);
  assert.equal(first.open, true);
  await page.evaluate(() => document.querySelector('.os-close').click());
});

test('vendored scripts and notices match the installed packages', async () => {
  for (const [rel, text] of await build()) {
    const have = readFileSync(join(REPO, 'renderer/vendor', rel), 'utf8').replace(/\r\n?/g, '\n');
    assert.ok(have === text, `renderer/vendor/${rel} is stale: run node scripts/make-vendor.mjs`);
  }
});

test('the built-in agreement copy is the text the native side serves', async () => {
  const cpp = readFileSync(join(REPO, 'src/shell/agreement.cpp'), 'utf8');
  const literal = cpp.slice(cpp.indexOf('std::string text ='), cpp.indexOf('return text;'));
  const native = (literal.match(/"(?:[^"\\]|\\.)*"/g) || []).map((q) => JSON.parse(q)).join('');
  assert.ok(native.startsWith('岚途客模组下载器使用协议\n'));
  const ctx = await loadScripts(['components/agreement.js']);
  assert.equal(ctx.Agreement.BUILTIN, native);
});

test('sound cues overlap and share the configured volume', async () => {
  const { page } = shell;
  const got = await page.evaluate(async () => {
    const made = [];
    window.Audio = class {
      constructor(src) { this.src = src; this.readyState = 4; this.volume = 1; this.l = {}; made.push(this); }
      addEventListener(k, f) { this.l[k] = f; }
      play() { return Promise.resolve(); }
      end() { this.l.ended(); }
    };
    CFG.volume = 0.9;
    Sounds.playDone(); Sounds.playDone(); Sounds.playError();
    const three = made.map((a) => +a.volume.toFixed(2));
    made[0].end();
    const two = made.slice(1).map((a) => +a.volume.toFixed(2));
    CFG.volume = 'loud';
    made[1].end(); made[2].end();
    Sounds.playDone();
    return { three, two, fallback: made[3].volume, srcs: made.map((a) => a.src.replace(/^.*\//, '')) };
  });
  assert.deepEqual(got.three, [0.3, 0.3, 0.3]);
  assert.deepEqual(got.two, [0.45, 0.45]);
  assert.equal(got.fallback, 0.8);
  assert.deepEqual(got.srcs, ['sound-done.mp3', 'sound-done.mp3', 'sound-error.mp3', 'sound-done.mp3']);
});

test('bridge: cancelling before listen answers still unlistens, and nothing is delivered after', async () => {
  const { page } = shell;
  const release = shell.holdListens();
  await page.evaluate(() => {
    window.__got = [];
    window.__stop = bridge.onDlProgress((p) => window.__got.push(p));
  });
  const held = () => shell.listens.filter((l) => l.name === 'dl:progress' && !l.unlistened);
  await until(() => held().length > 0);
  const pending = held();
  await page.evaluate(() => window.__stop());
  await shell.emit('dl:progress', { url: 'u', filename: 'f' });
  release();
  await until(() => pending.every((l) => l.unlistened));
  await shell.emit('dl:progress', { url: 'u', filename: 'f' });
  assert.deepEqual(await page.evaluate(() => window.__got), []);

  const sent = await page.evaluate(async () => {
    await bridge.dlFile('https://qel-site.example/x', '', 'x.zip', '');
    await bridge.updateInstall('/tmp/p', '', '');
    await bridge.joinPrepare('s1', 'r1');
    return true;
  });
  assert.equal(sent, true);
  assert.deepEqual(shell.callsOf('dl_file').at(-1).args, { url: 'https://qel-site.example/x', dir: '', name: 'x.zip', expectSha256: null });
  assert.deepEqual(shell.callsOf('update_install').at(-1).args, { tmpPath: '/tmp/p', expectVersion: null, expectSha256: null });
  assert.deepEqual(shell.callsOf('join_prepare').at(-1).args, { serverId: 's1', requestId: 'r1', allowCreate: false, useCurrentLogin: false });
  shell.on('resize_start', (a, c, s) => s.reject('参数无效'));
  assert.equal(await page.evaluate(() => bridge.resizeStart('n')), undefined);
  assert.equal(await page.evaluate(() => bridge.getConfig().then((c) => c.agreed)), true);
  assert.equal(await page.evaluate(() => bridge.aiListen(() => {}).then((f) => typeof f)), 'function');
  // The listener is in place before the event is sent, not after a lucky pause.
  await page.evaluate(() => { window.__acct = []; window.addEventListener('qel:account-changed', (e) => window.__acct.push(e.detail)); });
  await shell.emit('account:changed', { uid: '7' });
  assert.deepEqual(await page.evaluate(() => window.__acct), [{ uid: '7' }]);
});

test('diagnostics export: preferred source skips the chooser; the chooser sends what was picked', async () => {
  const { page } = shell;
  const candidates = [{ id: 'c1', root: '\\\\?\\C:\\Users\\u\\AppData\\Local\\BeamNG', source: 'ini', historical: false,
    log: { version: '0.35', date: '2026-12-01', modifiedAt: 1764547200 } }];
  shell.on('diagnostic_sources', () => ({ preferredId: 'c9', message: 'm', candidates }));
  shell.on('export_diagnostics', () => ({ ok: true, copied: true }));
  assert.deepEqual(await page.evaluate(() => bridge.exportDiagnostics('1.5.14')), { ok: true, copied: true });
  assert.deepEqual(shell.callsOf('export_diagnostics').at(-1).args, { appVersion: '1.5.14', sourceId: 'c9', allowUnverified: false });

  shell.on('diagnostic_sources', () => ({ message: '未找到正在运行的游戏', candidates }));
  const run = page.evaluate(() => bridge.exportDiagnostics('1.5.14'));
  await page.waitForSelector('#diagnostic-source');
  assert.deepEqual(await page.evaluate(() => bridge.exportDiagnostics('x')), { ok: false, error: '已有诊断导出正在进行' });
  assert.equal(await page.locator('#diagnostic-source').count(), 1, 'no second chooser');
  const options = await page.$$eval('#diagnostic-source option', (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options, [['', '仅导出下载站与最近进服记录'], ['c1', '待核对 · 0.35 · 2026-12-01 · C:\\Users\\u\\AppData\\Local\\BeamNG']]);
  await page.selectOption('#diagnostic-source', 'c1');
  assert.match(await page.textContent('#diagnostic-source-detail'), /^C:\\Users\\u\\AppData\\Local\\BeamNG · ini · 文件更新时间 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  await page.click('text=导出所选记录');
  assert.deepEqual(await run, { ok: true, copied: true });
  assert.deepEqual(shell.callsOf('export_diagnostics').at(-1).args, { appVersion: '1.5.14', sourceId: 'c1', allowUnverified: true });

  for (const [choose, want] of [['', { sourceId: null, allowUnverified: false }], [null, 'cancel']]) {
    const r = page.evaluate(() => bridge.exportDiagnostics(''));
    await page.waitForSelector('#diagnostic-source');
    if (choose === null) {
      await page.click('.modal-foot .btn:not(.primary)');
      assert.deepEqual(await r, { ok: false, cancelled: true });
      continue;
    }
    await page.selectOption('#diagnostic-source', choose);
    assert.match(await page.textContent('#diagnostic-source-detail'), /仅收集下载站/);
    await page.click('text=导出所选记录');
    await r;
    assert.deepEqual(shell.callsOf('export_diagnostics').at(-1).args, { appVersion: '', ...want });
  }
  shell.assertClean();
});

test('read-only agreement closes without quitting; a later re-login reuses the login dialog', async () => {
  const { page } = shell;
  for (const how of ['button', 'mask']) {
    const r = page.evaluate(() => Agreement.open({ readOnly: true }));
    await page.waitForSelector('.agreement-text');
    assert.equal(await page.locator('#agree-chk').count(), 0);
    if (how === 'button') await page.click('.agreement-card .btn.primary');
    else await page.mouse.click(30, 400);
    assert.equal(await r, true);
  }
  assert.equal(shell.callsOf('quit_app').length, 0);

  shell.site('POST /api/auth/login', { success: true, user: { uid: 3, nickname: '乙' } });
  const again = page.evaluate(() => Api.reauthenticate());
  await page.waitForSelector('#lg-account');
  await page.fill('#lg-account', 'b');
  await page.fill('#lg-password', 'c');
  await page.press('#lg-password', 'Enter');
  assert.deepEqual(await again, { uid: 3, nickname: '乙' });
  assert.equal(await page.locator('#modal-root > *').count(), 0);
  shell.assertClean();
});
