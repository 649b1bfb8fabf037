// The glass adapter over the pages' controls: faces mounted and released as the pages change,
// the native controls keeping their behaviour, one renderer per stage and one WebGL context for
// all of them, a stage's look kept while its page is hidden or the context is lost, stages that
// join the context only once shown, and the pages without WebGL or without the adapter.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { startEnv } from './harness/index.mjs';
import { sliderX, thumbMatrix, poseSlider } from '../../renderer/components/lens-slider-motion.js';

// Pictures of the glass for a reader of the change; nothing compares them with stored files.
const SHOTS = process.env.QEL_SHOTS_DIR || '/tmp/qel-shots';
const MiB = 1048576;
const FILES = Array.from({ length: 8 }, (_, i) => ({
  relativePath: 'vehicles/qel_mod_' + i + '.zip', server: 'A', category: i % 2 ? '车辆' : '地图', nature: '公开',
  size: MiB * (i + 1), contentUpdatedAt: Date.UTC(2026, 2, 1), sha256: 'a'.repeat(64)
}));
const SITE = { 'GET /api/downloader/files': { success: true, data: { files: FILES } } };

// Settings-like controls until the settings page exists: two switches, the two sliders, a
// marked check box and a button, on one card.
const FIXTURE = `
<div class="card" id="lens-fixture" style="width:440px;margin:20px;display:flex;flex-direction:column;gap:14px">
  <div class="card-title">玻璃控件</div>
  <div class="fx-row" style="display:flex;justify-content:space-between;align-items:center">
    <span>关闭直接退出</span>
    <div data-lens-switch class="switch-cell" id="sw-a"><input type="checkbox" role="switch" aria-label="关闭直接退出" data-switch="closeToQuit"><span class="track"><span class="thumb"></span></span></div>
  </div>
  <div class="fx-row" style="display:flex;justify-content:space-between;align-items:center">
    <span>开机自启动</span>
    <div data-lens-switch class="switch-cell" id="sw-b"><input type="checkbox" role="switch" aria-label="开机自启动" data-switch="autostart" checked><span class="track"><span class="thumb"></span></span></div>
  </div>
  <div><span>提示音音量</span><input id="vol-slider" type="range" min="0" max="100" step="1" value="80"></div>
  <div><span>下载线程数</span><input id="thread-slider" type="range" min="1" max="4" step="1" value="4"></div>
  <label id="fx-check-label"><input type="checkbox" id="fx-check" data-lens-check> 记住本机授权</label>
  <div><button type="button" class="btn primary" id="fx-btn">检查更新</button></div>
</div>`;

async function showSettingsPage(page) {
  await page.evaluate(() => {
    const section = document.getElementById('page-settings');
    document.querySelectorAll('#content > section.page').forEach((s) => s.classList.toggle('active', s === section));
    window.LensUI.flush();
  });
}

async function showFixture(page) {
  await page.evaluate((html) => {
    const section = document.getElementById('page-settings');
    section.innerHTML = html;
    document.querySelectorAll('#content > section.page').forEach((s) => s.classList.toggle('active', s === section));
    window.LensUI.flush();
  }, FIXTURE);
}

// The adapter's bookkeeping, read through the module the page itself loaded.
const ADAPTER = `import('/components/lens-ui.js').then((m) => m.state)`;

// Every canvas that the page gives a WebGL context, counted from the page's first script on.
const COUNT_CONTEXTS = `(() => {
  const made = new Set();
  const ask = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
    const c = ask.call(this, kind, ...rest);
    if (c && /^(webgl|webgl2|experimental-webgl)$/.test(kind)) made.add(this);
    return c;
  };
  Object.defineProperty(window, '__glCanvases', { value: () => made.size });
})();`;
// The page refuses WebGL2 from its first script on.
const NO_WEBGL2 = `(() => {
  const ask = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (kind, ...rest) { return kind === 'webgl2' ? null : ask.call(this, kind, ...rest); };
})();`;
// The glass's shared context, read through the set's module.
const glassContext = (page) => page.evaluate(async () => {
  const c = (await import('/vendor/lens/runtime.js')).glassContext();
  return { contexts: c.contexts, lost: c.lost, stages: c.stages };
});

// Playwright polls a predicate synchronously: the adapter's state is kept on the page first.
async function keepState(page) {
  await page.evaluate(async () => { window.__lensState = (await import('/components/lens-ui.js')).state; });
}

async function settled(page) {
  await keepState(page);
  // What the test just changed is laid out, and the size observers told, in the next rendering
  // step; whatever they ask for is asked before a second frame's callbacks run. Until then an idle
  // renderer only means that nobody has noticed the change yet.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  // Every renderer has drawn what was asked and stopped asking for frames.
  await page.waitForFunction(() => {
    for (const s of window.__lensState.systems.values()) {
      const r = s.renderer;
      if (r && (r.raf || (r.lost && !r.suspended) || performance.now() < r.invalidUntil)) return false;
    }
    return true;
  }, null);
}

async function openClient(env, opts = {}) {
  const shell = await env.open({ site: SITE, ...opts });
  await shell.page.waitForSelector('#app-root:not(.hidden)');
  await shell.page.waitForSelector('#page-download tbody tr[data-id]');
  return shell;
}

describe('slider poses (no browser)', () => {
  test('the thumb position follows the value, clamped; an empty or broken range puts it at 0', () => {
    const cases = [
      // value, min, max, track, thumb → x
      [50, 0, 100, 224, 24, 100],
      [0, 0, 100, 224, 24, 0],
      [100, 0, 100, 224, 24, 200],
      [150, 0, 100, 224, 24, 200],
      [-20, 0, 100, 224, 24, 0],
      [3, 1, 4, 124, 24, 200 / 3],
      [5, 5, 5, 224, 24, 0],
      [5, 9, 1, 224, 24, 0],
      ['abc', 0, 100, 224, 24, 0],
      [50, 0, 100, 10, 24, 0]
    ];
    for (const [value, min, max, track, thumb, x] of cases) {
      assert.ok(Math.abs(sliderX(value, min, max, track, thumb) - x) < 1e-9, `${value} in ${min}..${max}`);
    }
    assert.equal(thumbMatrix(12.34567, -0.5, 1.0123456), 'matrix(1, 0, 0, 1.01235, 12.346, -0.500)');
  });

  test('the matrix is written only when it changes, and the optical state stays quiet', () => {
    let writes = 0;
    let transform = '';
    const thumb = { offsetWidth: 24, style: { set transform(v) { writes++; transform = v; }, get transform() { return transform; }, setProperty() {} } };
    const input = { value: '40', min: '0', max: '100', clientWidth: 224, style: { setProperty() {} } };
    const body = { kind: 'slider', input, thumb, press: 0, held: false, optical: { bend: 0.4, pressure: 0.9, energy: 0.7 } };
    poseSlider(body);
    poseSlider(body);
    assert.equal(writes, 1);
    assert.equal(transform, 'matrix(1, 0, 0, 1.00000, 80.000, 0.000)');
    assert.deepEqual(body.optical, { bend: 0, pressure: 0.12, energy: 0 });
    input.value = '100';
    body.press = 1;
    poseSlider(body);
    assert.equal(writes, 2);
    assert.equal(transform, 'matrix(1, 0, 0, 1.02500, 200.000, 0.000)');
    // A thumb that is not held never leaves its row.
    assert.equal(body.y, 0);
  });
});

describe('glass on (WebGL through SwiftShader)', () => {
  let env;
  let shell;
  let webgl2 = false;
  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    env = await startEnv({ browserArgs: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader'] });
    shell = await openClient(env);
    webgl2 = await shell.page.evaluate(() => !!document.createElement('canvas').getContext('webgl2'));
    await shell.page.evaluate(() => window.LensUIReady);
  });
  after(async () => {
    if (shell) await shell.close().catch(() => {});
    if (env) await env.close();
  });
  const needGl = (t) => { if (!webgl2) { t.skip('this Chromium offers no WebGL2 even through SwiftShader'); return false; } return true; };

  test('download page: one renderer per stage, faces on buttons, chips, check boxes and the total bar', async (t) => {
    if (!needGl(t)) return;
    const { page } = shell;
    await settled(page);
    const got = await page.evaluate(async (src) => {
      const state = (await import('/components/lens-ui.js')).state;
      const stages = Array.from(state.systems.keys());
      return {
        ready: window.LensUIReady instanceof Promise && (await window.LensUIReady) === window.LensUI,
        perStage: stages.map((s) => s.querySelectorAll(':scope > canvas.qel-lens-canvas').length),
        canvases: document.querySelectorAll('canvas.qel-lens-canvas').length,
        renderers: Array.from(state.systems.values()).filter((s) => s.renderer).length,
        // Stages on hidden pages draw nothing until shown.
        live: stages.filter((s) => s.hasAttribute('data-lens-live')).length,
        shownRenderers: Array.from(state.systems.values()).filter((s) => s.renderer && s.stage.getClientRects().length > 0).length,
        mainButton: document.getElementById('dl-main').classList.contains('qel-glass-button'),
        chips: document.querySelectorAll('#page-download .chip.qel-glass-button').length === document.querySelectorAll('#page-download .chip').length,
        rowFaces: document.querySelectorAll('.mods-table tbody .qel-lens-check .lens-icon-button').length,
        rows: document.querySelectorAll('.mods-table tbody .row-check').length,
        footerStage: state.widgets.get(document.getElementById('dl-main')).stage.classList.contains('dl-footer'),
        bar: !!document.querySelector('#dl-total .qel-lens-progress'),
        faceFocusable: document.querySelector('.qel-lens-check .lens-icon-button').tabIndex
      };
    }, ADAPTER);
    assert.equal(got.ready, true);
    assert.ok(got.perStage.every((n) => n <= 1), 'no stage holds two canvases');
    assert.equal(got.canvases, got.renderers);
    assert.ok(got.shownRenderers >= 3);
    assert.equal(got.live, got.shownRenderers);
    assert.deepEqual([got.mainButton, got.chips, got.rowFaces, got.footerStage, got.bar, got.faceFocusable],
      [true, true, got.rows, true, true, -1]);
    await page.screenshot({ path: `${SHOTS}/lens-download.png` });
    shell.assertClean();
  });

  test('the footer\'s faces stay on their buttons when the footer changes (the retry button appears, a text grows)', async (t) => {
    if (!needGl(t)) return;
    const own = await openClient(env);
    const { page } = own;
    await settled(page);
    // Each footer button's face where the renderer drew it last, beside where the button is.
    await page.evaluate(() => {
      window.__footerFaces = () => {
        const footer = document.querySelector('#page-download .dl-footer');
        const r = window.__lensState.systems.get(footer).renderer;
        const box = r.canvas.getBoundingClientRect();
        return Array.from(footer.querySelectorAll('.qel-glass-button')).filter((b) => b.getClientRects().length).map((b) => {
          const g = r.geometry.find((x) => x.element === b);
          const e = b.getBoundingClientRect();
          return [b.textContent.trim(), g ? Math.round(Math.abs(g.x / r.pixelRatio + box.left - e.left) + Math.abs(box.bottom - g.y / r.pixelRatio - e.bottom) + Math.abs(g.width / r.pixelRatio - e.width)) : -1];
        });
      };
    });
    const onButtons = (what, got) => {
      assert.ok(got.length >= 3 && got.every(([, off]) => off >= 0 && off <= 1), what + ': ' + JSON.stringify(got));
    };
    const settledOnButtons = async (what) => {
      await settled(page);
      onButtons(what, await page.evaluate(() => window.__footerFaces()));
    };
    await settledOnButtons('at the start');
    await page.evaluate(() => { document.getElementById('dl-retry').hidden = false; });
    await settledOnButtons('the retry button shown');
    await page.evaluate(() => { document.getElementById('dl-main').textContent = '重新登录并继续'; });
    await settledOnButtons('the main button\'s text grown');
    // The faces have moved by the time the frame that laid the new width out is painted: read in
    // that rendering step, after the adapter's own size observer (observers are told in the order
    // they were made), not a frame later.
    const inStep = await page.evaluate(() => new Promise((done) => {
      const main = document.getElementById('dl-main');
      const seen = new ResizeObserver(() => { seen.disconnect(); done(window.__footerFaces()); });
      main.textContent = '更新/下载';
      seen.observe(main);
    }));
    onButtons('in the step that laid the shorter text out', inStep);
    own.assertClean();
    await own.close();
  });

  test('every stage draws through one WebGL context, on every page shown', async (t) => {
    if (!needGl(t)) return;
    const own = await openClient(env, { initScript: COUNT_CONTEXTS });
    const { page } = own;
    await settled(page);
    const drawnStages = () => page.evaluate(() => Array.from(window.__lensState.systems.values())
      .filter((s) => s.renderer && s.renderer.frames > 0).length);
    for (const to of ['settings', 'toolbox', 'join', 'download']) {
      await page.evaluate((p) => App.go(p), to);
      await page.waitForFunction((p) => document.querySelector('#page-' + p + '.active'), to);
      await settled(page);
    }
    const stages = await drawnStages();
    assert.ok(stages >= 4, 'stages drawn across the pages: ' + stages);
    assert.equal(await page.evaluate(() => window.__glCanvases()), 1);
    assert.deepEqual(await glassContext(page), { contexts: 1, lost: false, stages: await page.evaluate(() =>
      Array.from(window.__lensState.systems.values()).filter((s) => s.renderer).length) });
    own.assertClean();
    await own.close();
  });

  // Where a box scrolls inside a stage (the filter chips of a low window with many series, a
  // dialog's body), the faces move with their controls: redrawn as the scroll is delivered, not
  // left where the controls were.
  test('the filter chips\' faces follow the chips as their box scrolls', async (t) => {
    if (!needGl(t)) return;
    const series = Array.from({ length: 24 }, (_, i) => 'S' + i);
    const files = series.map((s, i) => ({ relativePath: 'vehicles/qel_scroll_' + i + '.zip', server: s, category: '车辆',
      nature: '公开', size: MiB, contentUpdatedAt: Date.UTC(2026, 2, 1), sha256: 'a'.repeat(64) }));
    const own = await openClient(env, { viewport: { width: 841, height: 525 }, site: { 'GET /api/downloader/files': { success: true, data: { files } } } });
    const { page } = own;
    await page.waitForSelector('.chip-group[data-dim="series"] .chip[data-value="S23"]');
    await settled(page);
    // Each chip's face where the renderer drew it last, beside where the chip is: the largest
    // distance in CSS pixels.
    await page.evaluate(() => {
      window.__chipFaces = () => {
        const chips = document.querySelector('#page-download .dl-chips');
        const r = window.__lensState.systems.get(chips.closest('.card')).renderer;
        const box = r.canvas.getBoundingClientRect();
        let worst = 0, faces = 0;
        for (const c of chips.querySelectorAll('.chip.qel-glass-button')) {
          const g = r.geometry.find((x) => x.element === c);
          if (!g) continue;
          const e = c.getBoundingClientRect();
          faces++;
          worst = Math.max(worst, Math.abs(g.x / r.pixelRatio + box.left - e.left) + Math.abs(box.bottom - g.y / r.pixelRatio - e.bottom));
        }
        return { faces, worst: Math.round(worst * 10) / 10, scroll: chips.scrollTop };
      };
    });
    const room = await page.evaluate(() => { const c = document.querySelector('#page-download .dl-chips'); return c.scrollHeight - c.clientHeight; });
    assert.ok(room > 30, 'the chips scroll in this window: ' + room);
    const before = await page.evaluate(() => window.__chipFaces());
    assert.ok(before.faces >= 20 && before.worst <= 1, 'at rest: ' + JSON.stringify(before));
    // Read in the step that delivers the scroll, after the adapter (listening on the way down).
    const inStep = await page.evaluate(() => new Promise((done) => {
      const chips = document.querySelector('#page-download .dl-chips');
      chips.addEventListener('scroll', () => done(window.__chipFaces()), { once: true });
      chips.scrollTop = 30;
    }));
    assert.ok(inStep.scroll >= 29 && inStep.worst <= 1, 'as the chips scroll: ' + JSON.stringify(inStep));
    await settled(page);
    const after = await page.evaluate(() => window.__chipFaces());
    assert.ok(after.worst <= 1, 'once settled: ' + JSON.stringify(after));
    own.assertClean();
    await own.close();
  });

  test('stages of a page not yet shown ask for no GPU context; shown, they get one and draw', async (t) => {
    if (!needGl(t)) return;
    const own = await openClient(env);
    const { page } = own;
    await settled(page);
    const count = (sel) => page.evaluate(([sel]) => {
      const stages = Array.from(window.__lensState.systems.entries()).filter(([stage, s]) => s.renderer && stage.closest(sel));
      return { stages: stages.length, contexts: stages.filter(([, s]) => s.renderer.gl).length,
        drawn: stages.filter(([stage]) => stage.hasAttribute('data-lens-live')).length };
    }, [sel]);
    const before = await count('#page-settings');
    assert.ok(before.stages >= 2, JSON.stringify(before));
    assert.deepEqual([before.contexts, before.drawn], [0, 0]);
    await page.evaluate(() => App.go('settings'));
    await page.waitForFunction(() => Array.from(window.__lensState.systems.entries())
      .filter(([stage, s]) => s.renderer && stage.closest('#page-settings')).every(([stage]) => stage.hasAttribute('data-lens-live')));
    const shown = await count('#page-settings');
    assert.deepEqual([shown.stages, shown.contexts, shown.drawn], [before.stages, before.stages, before.stages]);
    own.assertClean();
    await own.close();
  });

  test('without a context to share, stages fall back as they are shown; their controls still work', async (t) => {
    if (!needGl(t)) return;
    const own = await openClient(env, { initScript: NO_WEBGL2 });
    const { page } = own;
    await settled(page);
    const footer = await page.evaluate(() => {
      const stage = document.querySelector('#page-download .dl-footer');
      return { fallback: stage.classList.contains('lens-fallback'), canvases: stage.querySelectorAll('canvas').length };
    });
    assert.deepEqual(footer, { fallback: true, canvases: 0 });
    // Built on the hidden settings page, it tries the context only once shown.
    await page.evaluate((html) => {
      document.getElementById('page-settings').innerHTML = html;
      window.LensUI.flush();
    }, FIXTURE);
    const hidden = await page.evaluate(() => document.getElementById('lens-fixture').classList.contains('lens-fallback'));
    assert.equal(hidden, false);
    await showSettingsPage(page);
    const got = await page.evaluate(() => {
      const stage = document.getElementById('lens-fixture');
      const s = window.__lensState.systems.get(stage);
      return { fallback: stage.classList.contains('lens-fallback'), renderer: !!s.renderer, canvases: stage.querySelectorAll('canvas').length };
    });
    assert.deepEqual(got, { fallback: true, renderer: false, canvases: 0 });
    assert.deepEqual(await glassContext(page), { contexts: 0, lost: false, stages: 0 });
    const was = await page.evaluate(() => document.querySelector('#sw-a input').checked);
    await page.locator('#sw-a .lens-switch').click();
    assert.equal(await page.evaluate(() => document.querySelector('#sw-a input').checked), !was);
    own.assertClean();
    await own.close();
  });

  test('a check box stays the native control; its face follows it, also when the page sets it', async (t) => {
    if (!needGl(t)) return;
    const { page } = shell;
    const first = '#page-download tbody tr[data-id] .row-check';
    await page.click(first);
    const after = await page.evaluate(() => ({
      checked: document.querySelector('#page-download tbody tr[data-id] .row-check').checked,
      pressed: document.querySelector('#page-download tbody tr[data-id] .lens-icon-button').classList.contains('lens-pressed'),
      summary: document.getElementById('dl-selinfo').textContent
    }));
    assert.deepEqual(after, { checked: true, pressed: true, summary: after.summary });
    assert.match(after.summary, /已选 1 项/);
    await page.click('#page-download thead .check-all');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('.mods-table tbody .lens-icon-button')).every((f) => f.classList.contains('lens-pressed')));
    await page.click(first);   // the page clears the header box itself, without an event
    const header = await page.evaluate(() => ({
      checked: document.querySelector('.mods-table thead .check-all').checked,
      pressed: document.querySelector('.mods-table thead .lens-icon-button').classList.contains('lens-pressed')
    }));
    assert.deepEqual(header, { checked: false, pressed: false });
    await page.click('#page-download thead .check-all');
    await page.click('#page-download thead .check-all');
    shell.assertClean();
  });

  test('replacing the mod table 50 times re-mounts the check faces and releases the old ones', async (t) => {
    if (!needGl(t)) return;
    const { page } = shell;
    const got = await page.evaluate(async (src) => {
      const state = (await import('/components/lens-ui.js')).state;
      const search = document.getElementById('dl-search');
      const sizes = [];
      for (let i = 0; i < 50; i++) {
        search.value = i % 2 ? '' : 'qel_mod_' + (i % 8);
        search.dispatchEvent(new Event('input', { bubbles: true }));
        // The table follows a search once the keys rest: here it is drawn at once.
        window.DownloadPage.renderTable();
        await new Promise((r) => setTimeout(r, 0));
        window.LensUI.flush();
        const inputs = document.querySelectorAll('.mods-table .row-check, .mods-table .check-all');
        sizes.push([state.checks.size, inputs.length,
          Array.from(inputs).every((c) => state.checks.has(c) && c.parentElement.classList.contains('qel-lens-check'))]);
      }
      search.value = '';
      search.dispatchEvent(new Event('input', { bubbles: true }));
      return { sizes, faces: document.querySelectorAll('.qel-lens-check').length, widgets: state.widgets.size };
    }, ADAPTER);
    for (const [checks, inputs, wrapped] of got.sizes) {
      assert.equal(wrapped, true);
      // The faces of the page's other check boxes (none here) are the only others kept.
      assert.equal(checks, inputs);
    }
    assert.ok(got.sizes.some(([, n]) => n === 2) && got.sizes.some(([, n]) => n === 9), 'both table sizes were seen');
  });

  test('notices: title as text, a timed-out toast releases its notification, the close button removes its host', async (t) => {
    if (!needGl(t)) return;
    const { page } = shell;
    await page.evaluate(() => App.go('join'));
    const got = await page.evaluate(async (src) => {
      const state = (await import('/components/lens-ui.js')).state;
      window.LensUI.flush();
      const before = state.widgets.size;
      UI.toast('<b>服务器</b> 已刷新', 'err');
      UI.toast('已复制地址', 'ok');
      window.LensUI.flush();
      const hosts = Array.from(document.querySelectorAll('#toast-root .toast'));
      const [err, ok] = hosts;
      const out = {
        title: err.querySelector('.lens-notification-title').textContent,
        markup: err.querySelectorAll('b').length,
        roles: hosts.map((h) => h.querySelector('.lens-notification').getAttribute('role')),
        close: err.querySelector('.lens-notification-close').getAttribute('aria-label'),
        bodyHidden: err.querySelector('.lens-notification-body').hidden,
        registered: hosts.every((h) => state.widgets.has(h)),
        grew: state.widgets.size - before
      };
      err.querySelector('.lens-notification-close').click();
      out.dismissedGone = !err.isConnected;
      // The page's own timer takes the other one away.
      await new Promise((r) => { const mo = new MutationObserver(() => { if (!ok.isConnected) { mo.disconnect(); r(); } }); mo.observe(document.getElementById('toast-root'), { childList: true }); });
      window.LensUI.flush();
      out.released = !state.widgets.has(ok) && !state.widgets.has(err) && !ok.querySelector('.lens-notification');
      out.back = state.widgets.size - before;
      await App.go('download');
      return out;
    }, ADAPTER);
    assert.deepEqual(got, {
      title: '<b>服务器</b> 已刷新', markup: 0, roles: ['alert', 'status'], close: '关闭提示', bodyHidden: true,
      registered: true, grew: 2, dismissedGone: true, released: true, back: 0
    });
  });

  test('setProgress: idle below 0, motion only while running or at 100, values clamped', async (t) => {
    if (!needGl(t)) return;
    const { page } = shell;
    const cases = [
      // value, running → shown value, motion, idle
      [-1, false, 0, 'off', true],
      [40, true, 40, 'system', false],
      [40, false, 40, 'off', false],
      [0, true, 0, 'off', false],
      [100, false, 100, 'system', false],
      [180, true, 100, 'system', false],
      ['x', true, 0, 'off', false],
      [-1, false, 0, 'off', true]
    ];
    const got = await page.evaluate(async ([src, rows]) => {
      const state = (await import('/components/lens-ui.js')).state;
      const bar = document.getElementById('dl-total');
      const out = [];
      for (const [value, running] of rows) {
        window.LensUI.setProgress(bar, value, running);
        const w = state.widgets.get(bar);
        const fibre = bar.querySelector('.lens-progress-fibre');
        out.push([w.component.value, w.component.motion, bar.getAttribute('data-lens-idle') === 'true',
          getComputedStyle(fibre).backgroundImage === 'none' && getComputedStyle(fibre).backgroundColor === 'rgba(0, 0, 0, 0)',
          getComputedStyle(fibre).animationName]);
      }
      return out;
    }, [ADAPTER, cases]);
    got.forEach((row, i) => {
      const [, , value, motion, idle] = cases[i];
      assert.deepEqual(row.slice(0, 4), [value, motion, idle, idle], `case ${i}`);
      assert.equal(row[4] !== 'none', motion === 'system', `case ${i} animates`);
    });
  });

  test('fixture controls: a glass switch sets checked and fires one bubbling change; the input drives the glass', async (t) => {
    if (!needGl(t)) return;
    const { page } = shell;
    await showFixture(page);
    await settled(page);
    await page.evaluate(() => {
      window.__changes = [];
      document.getElementById('page-settings').addEventListener('change', (e) => {
        if (e.target.hasAttribute('data-switch')) window.__changes.push([e.target.getAttribute('data-switch'), e.target.checked, e.bubbles]);
      });
    });
    const face = page.locator('#sw-a .lens-switch');
    assert.deepEqual(await face.evaluate((f) => [f.getAttribute('role'), f.getAttribute('aria-label'), f.getAttribute('aria-checked')]),
      ['switch', '关闭直接退出', 'false']);
    await face.click();
    assert.deepEqual(await page.evaluate(() => window.__changes), [['closeToQuit', true, true]]);
    assert.equal(await page.evaluate(() => document.querySelector('#sw-a input').checked), true);
    await face.press('Space');
    assert.deepEqual(await page.evaluate(() => window.__changes), [['closeToQuit', true, true], ['closeToQuit', false, true]]);
    const driven = await page.evaluate(() => {
      const input = document.querySelector('#sw-b input');
      input.checked = false;
      input.dispatchEvent(new Event('change', { bubbles: true }));
      return [document.querySelector('#sw-b .lens-switch').getAttribute('aria-checked'),
        getComputedStyle(input).display, document.getElementById('sw-b').classList.contains('qel-lens-switch')];
    });
    assert.deepEqual(driven, ['false', 'none', true]);

    // Sliders: the page's own range is the control; the glass thumb follows keyboard changes.
    const slider = await page.evaluate(async () => {
      const input = document.getElementById('vol-slider');
      const thumb = input.parentElement.querySelector('.lens-slider-thumb');
      let inputs = 0;
      input.addEventListener('input', () => { inputs++; });
      input.focus();
      return { wrapped: input.closest('.qel-lens-slider') !== null, thumb: !!thumb, inputs };
    });
    assert.deepEqual(slider, { wrapped: true, thumb: true, inputs: 0 });
    // The thumb's x offset (the browser writes the matrix back in its own number format).
    const thumbAt = () => page.evaluate(() => {
      const input = document.getElementById('vol-slider');
      const thumb = input.parentElement.querySelector('.lens-slider-thumb');
      const m = (thumb.style.transform.match(/-?[\d.]+/g) || []).map(Number);
      return { value: input.value, x: m[4], end: input.clientWidth - thumb.offsetWidth };
    });
    await page.keyboard.press('End');
    await page.waitForFunction(() => document.getElementById('vol-slider').value === '100');
    await settled(page);
    let at = await thumbAt();
    assert.deepEqual(at, { value: '100', x: at.end, end: at.end });
    assert.ok(at.end > 0);
    await page.keyboard.press('Home');
    await settled(page);
    at = await thumbAt();
    assert.deepEqual([at.value, at.x], ['0', 0]);

    // Pressed and released, for the eye.
    const box = await face.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.screenshot({ path: `${SHOTS}/lens-fixture-pressed.png` });
    await page.mouse.up();
    await settled(page);
    await page.screenshot({ path: `${SHOTS}/lens-fixture-released.png` });
    assert.deepEqual(await page.evaluate(() => window.__changes), [['closeToQuit', true, true], ['closeToQuit', false, true], ['autostart', false, true], ['closeToQuit', true, true]]);
    shell.assertClean();
  });

  test('a stage that loses its last button is rebuilt opaque and clipped; the card keeps its colour outside the controls', async (t) => {
    if (!needGl(t)) return;
    const { page } = shell;
    const card = '#lens-fixture';
    const before = await page.evaluate(async ([src, sel]) => {
      const state = (await import('/components/lens-ui.js')).state;
      const s = state.systems.get(document.querySelector(sel));
      return { transparent: s.transparentBackdrop, clip: s.canvas.style.clipPath };
    }, [ADAPTER, card]);
    assert.deepEqual(before, { transparent: true, clip: '' });
    await page.evaluate(() => document.getElementById('fx-btn').remove());
    await keepState(page);
    await page.waitForFunction(([src, sel]) => {
      const s = window.__lensState.systems.get(document.querySelector(sel));
      return s && !s.transparentBackdrop && s.renderer && s.renderer.frames > 0 && s.canvas.style.clipPath.startsWith('path(');
    }, [ADAPTER, card]);
    await settled(page);
    const shape = await page.evaluate(([sel]) => ({
      canvases: document.querySelectorAll(sel + ' > canvas.qel-lens-canvas').length,
      // one rounded outline per glass part: two switch tracks, two thumbs, two slider thumbs
      outlines: (document.querySelector(sel + ' > canvas').style.clipPath.match(/M/g) || []).length
    }), [card]);
    assert.deepEqual(shape, { canvases: 1, outlines: 6 });

    // Pixels: the same picture with the canvas hidden, outside the controls; different inside.
    const cardBox = await page.locator(card).boundingBox();
    const thumbBox = await page.locator('#sw-b .lens-switch').boundingBox();
    const outside = { x: Math.round(cardBox.x + 150), y: Math.round(cardBox.y + 60), width: 60, height: 24 };
    const inside = { x: Math.round(thumbBox.x + 4), y: Math.round(thumbBox.y + 8), width: 16, height: 16 };
    const shoot = async () => [await page.screenshot({ clip: outside }), await page.screenshot({ clip: inside })];
    const withGlass = await shoot();
    await page.evaluate((sel) => { document.querySelector(sel + ' > canvas').style.visibility = 'hidden'; }, card);
    const withoutGlass = await shoot();
    await page.evaluate((sel) => { document.querySelector(sel + ' > canvas').style.visibility = ''; }, card);
    assert.ok(withGlass[0].equals(withoutGlass[0]), 'the card outside the controls is untouched by the canvas');
    assert.ok(!withGlass[1].equals(withoutGlass[1]), 'the glass does draw inside a control');
  });

  test('a hidden page keeps its glass look and lets its artwork go; a lost context keeps every look and draws again', async (t) => {
    if (!needGl(t)) return;
    const { page } = shell;
    const card = '#lens-fixture';
    await keepState(page);
    // What the stage's canvas shows: how many of its pixels are painted.
    const look = (sel) => page.evaluate((sel) => {
      const stage = document.querySelector(sel);
      const s = window.__lensState.systems.get(stage);
      const c = s.canvas;
      const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let painted = 0;
      for (let i = 3; i < px.length; i += 4) if (px[i]) painted++;
      return { painted, live: stage.hasAttribute('data-lens-live'), frames: s.renderer.frames, suspended: s.renderer.suspended,
        artwork: !!s.renderer.texture, canvases: stage.querySelectorAll('canvas').length };
    }, sel);
    const shown = await look(card);
    assert.ok(shown.painted > 0 && shown.live && shown.artwork, JSON.stringify(shown));
    await page.evaluate(() => App.go('download'));
    await settled(page);
    const hidden = await look(card);
    assert.deepEqual(hidden, { ...shown, suspended: true, artwork: false }, 'hidden: the same picture, no artwork held');
    await showSettingsPage(page);
    await page.waitForFunction(([sel, n]) => window.__lensState.systems.get(document.querySelector(sel)).renderer.frames > n, [card, shown.frames]);
    await settled(page);
    const back = await look(card);
    assert.deepEqual([back.painted > 0, back.live, back.suspended, back.artwork, back.canvases], [true, true, false, true, 1]);

    // The shared context lost from outside: every stage keeps its picture, controls still work.
    await page.evaluate(async () => {
      const c = (await import('/vendor/lens/runtime.js')).glassContext();
      window.__lose = c.canvas.getContext('webgl2').getExtension('WEBGL_lose_context');
      window.__lose.loseContext();
    });
    await page.waitForFunction(async () => (await import('/vendor/lens/runtime.js')).glassContext().lost);
    const lost = await look(card);
    assert.deepEqual([lost.painted, lost.live], [back.painted, true], 'the look stays while the context is lost');
    const was = await page.evaluate(() => document.querySelector('#sw-b input').checked);
    await page.locator('#sw-b .lens-switch').click();
    assert.equal(await page.evaluate(() => document.querySelector('#sw-b input').checked), !was);
    await page.evaluate(() => window.__lose.restoreContext());
    await page.waitForFunction(([sel, n]) => window.__lensState.systems.get(document.querySelector(sel)).renderer.frames > n, [card, lost.frames]);
    assert.equal((await glassContext(page)).lost, false);
    shell.assertClean();
  });

  test('session-list fades: only rows within 22 px of a fading edge get a mask, the list itself never', async (t) => {
    if (!needGl(t)) return;
    const { page } = shell;
    const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.evaluate(() => {
      const list = document.createElement('div');
      list.className = 'ai-list';
      list.id = 'fx-list';
      list.style.cssText = 'position:fixed;left:700px;top:100px;width:200px;height:200px;overflow:auto';
      list.innerHTML = Array.from({ length: 12 }, (_, i) => `<div class="ai-row" style="height:40px">会话 ${i}</div>`).join('');
      document.body.appendChild(list);
    });
    await frame();
    const masks = () => page.evaluate(() => {
      const list = document.getElementById('fx-list');
      return { list: list.style.maskImage || '', masked: Array.from(list.children).map((r, i) => (r.style.maskImage ? i : -1)).filter((i) => i >= 0) };
    });
    assert.deepEqual(await masks(), { list: '', masked: [4] });          // rows 0-4 in view, more below
    await page.evaluate(() => { document.getElementById('fx-list').scrollTop = 100; });
    await frame();
    assert.deepEqual(await masks(), { list: '', masked: [2, 3, 6, 7] }); // scrolled: both edges fade
    await page.evaluate(() => { const l = document.getElementById('fx-list'); l.scrollTop = l.scrollHeight; });
    await frame();
    assert.deepEqual(await masks(), { list: '', masked: [7] });          // at the end: only the top fades
    const released = await page.evaluate(async () => {
      const state = (await import('/components/lens-ui.js')).state;
      const list = document.getElementById('fx-list');
      const had = state.fades.has(list);
      list.remove();
      window.LensUI.flush();
      return [had, state.fades.has(list)];
    });
    assert.deepEqual(released, [true, false]);
  });

  test('idle: with nothing moving no frame is drawn and nothing waits for one', async (t) => {
    if (!needGl(t)) return;
    const { page } = shell;
    await settled(page);
    const got = await page.evaluate(async (src) => {
      const state = (await import('/components/lens-ui.js')).state;
      const renderers = Array.from(state.systems.values()).map((s) => s.renderer).filter(Boolean);
      const before = renderers.map((r) => r.frames);
      for (let i = 0; i < 20; i++) await new Promise((r) => requestAnimationFrame(r));
      return { count: renderers.length, drawn: renderers.map((r, i) => r.frames - before[i]), waiting: renderers.filter((r) => r.raf).length };
    }, ADAPTER);
    assert.ok(got.count > 0);
    assert.deepEqual(got.drawn, got.drawn.map(() => 0));
    assert.equal(got.waiting, 0);
  });

  test('pagehide takes every face, canvas and stage class away', async (t) => {
    if (!needGl(t)) return;
    const { page } = shell;
    const got = await page.evaluate(async (src) => {
      const state = (await import('/components/lens-ui.js')).state;
      window.dispatchEvent(new PageTransitionEvent('pagehide'));
      return [state.widgets.size, state.systems.size, state.checks.size, state.fades.size,
        document.querySelectorAll('canvas, .qel-lens-stage, .qel-glass-button, .qel-lens-check, .lens-switch').length,
        document.querySelectorAll('#page-download .row-check').length > 0];
    }, ADAPTER);
    assert.deepEqual(got, [0, 0, 0, 0, 0, true]);
    await page.waitForFunction(async () => (await import('/vendor/lens/runtime.js')).glassContext().contexts === 0);
  });
});

describe('glass off', () => {
  test('without WebGL: the set falls back to its CSS look and every control works', async () => {
    const env = await startEnv({ browserArgs: ['--disable-webgl'] });
    try {
      const shell = await openClient(env);
      const { page } = shell;
      const ui = await page.evaluate(async () => (await window.LensUIReady) === window.LensUI && !!window.LensUI);
      await showFixture(page);
      await page.locator('#sw-a .lens-switch').click();
      await page.click('#fx-check');
      await page.locator('#vol-slider').focus();
      await page.keyboard.press('End');
      const got = await page.evaluate(async (src) => {
        const state = (await import('/components/lens-ui.js')).state;
        return {
          canvases: document.querySelectorAll('canvas').length,
          fallback: Array.from(state.systems.values()).filter((s) => s.stage.classList.contains('lens-fallback')).length,
          rendering: Array.from(state.systems.values()).filter((s) => s.materialEnabled).length,
          switchOn: document.querySelector('#sw-a input').checked,
          checkOn: document.getElementById('fx-check').checked,
          facePressed: document.querySelector('#fx-check + .lens-icon-button').classList.contains('lens-pressed'),
          volume: document.getElementById('vol-slider').value,
          thumbAtEnd: (() => {
            const input = document.getElementById('vol-slider');
            const thumb = input.parentElement.querySelector('.lens-slider-thumb');
            return Number((thumb.style.transform.match(/-?[\d.]+/g) || [])[4]) === input.clientWidth - thumb.offsetWidth;
          })()
        };
      }, ADAPTER);
      assert.equal(ui, true);
      assert.equal(got.canvases, 0);
      assert.ok(got.fallback >= 1);
      assert.deepEqual([got.rendering, got.switchOn, got.checkOn, got.facePressed, got.volume, got.thumbAtEnd], [0, true, true, true, '100', true]);
      await page.screenshot({ path: `${SHOTS}/lens-fallback-fixture.png` });
      await page.evaluate(() => App.go('download'));
      await page.screenshot({ path: `${SHOTS}/lens-fallback-download.png` });
      shell.assertClean();
      await shell.close();
    } finally {
      await env.close();
    }
  });

  test('without the adapter module: LensUIReady resolves with nothing and the native controls stay', async () => {
    const env = await startEnv();
    try {
      const shell = await env.open({ site: SITE, goto: false });
      const { page } = shell;
      await page.route('**/components/lens-ui.js', (route) => route.fulfill({ status: 404, body: 'missing' }));
      const warnings = [];
      page.on('console', (m) => { if (m.type() === 'warning') warnings.push(m.text()); });
      await page.goto(shell.url);
      await page.waitForSelector('#app-root:not(.hidden)');
      await page.waitForSelector('#page-download tbody tr[data-id]');
      const got = await page.evaluate(async () => ({
        ready: await window.LensUIReady,
        ui: 'LensUI' in window,
        dressed: document.querySelectorAll('.qel-glass-button, .qel-lens-check, canvas, .qel-lens-stage').length
      }));
      assert.deepEqual(got, { ready: undefined, ui: false, dressed: 0 });
      await page.click('#page-download tbody tr[data-id] .row-check');
      assert.match(await page.textContent('#dl-selinfo'), /已选 1 项/);
      assert.ok(warnings.some((w) => w.startsWith('玻璃效果未能加载')), 'the failure is written to the console');
      // The browser's own line about the missing file is the only console error.
      assert.deepEqual(shell.consoleErrors.filter((e) => !/Failed to load resource|Failed to fetch dynamically imported module/.test(e)), []);
      assert.deepEqual(shell.violations, []);
      await shell.close();
    } finally {
      await env.close();
    }
  });
});
