// The pages' layout and readability: opaque faces where the window draws no backdrop blur,
// every page at the smallest window (900 × 600) and with text at 150 %, the settings page's
// grid, the clear glass of the settings page and the guide, and readable text on glass.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEnv, pauseClock } from './harness/index.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

const SMALL = { width: 900, height: 600 };
const PIXEL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';
const LONG_PATH = '/home/player/.local/share/BeamMP-Launcher/Resources/Client/' + 'long-folder-name/'.repeat(6) + 'mods';
const MiB = 1048576;
// Many series: their chips take several rows of the sidebar.
const SERIES = ['A', 'B', 'C', 'Q', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 'AB', 'CQ', 'R1', 'R2'];
const FILES = SERIES.map((s, i) => ({ relativePath: 'vehicles/qel_' + i + '.zip', server: s, category: ['车辆', '地图', '整合包', '配件', '涂装'][i % 5],
  nature: '公开', size: MiB * (i + 1), contentUpdatedAt: Date.UTC(2026, 2, 1, 8), sha256: 'a'.repeat(64) }));

async function open(opts = {}) {
  const shell = await env.open({ reducedMotion: true, ...opts,
    site: { 'GET /api/downloader/files': { success: true, data: { files: FILES } }, ...(opts.site || {}) } });
  await shell.page.waitForSelector('#app-root:not(.hidden)');
  await shell.waitForCall('startup_finish');
  return shell;
}

// Text at 150 %: every element's font size multiplied once, as a user's larger text does
// (called again after a page was built, it enlarges only what is new).
const largerText = (page) => page.evaluate(() => {
  const all = Array.from(document.querySelectorAll('body, body *')).filter((e) => !e.hasAttribute('data-larger'));
  const sizes = all.map((e) => parseFloat(getComputedStyle(e).fontSize));
  all.forEach((e, i) => { e.style.fontSize = sizes[i] * 1.5 + 'px'; e.setAttribute('data-larger', ''); });
});

// The colours a surface paints itself with (background colour and gradient stops): each
// with its alpha. Runs in the page.
const alphasOf = (e) => {
  if (!e) return null;
  const cs = getComputedStyle(e);
  const colours = (cs.backgroundImage !== 'none' ? cs.backgroundImage : cs.backgroundColor).match(/rgba?\([^)]*\)/g) || [];
  return colours.map((c) => { const p = c.slice(c.indexOf('(') + 1, -1).split(/[ ,/]+/).filter(Boolean); return p.length > 3 ? Number(p[3]) : 1; });
};
// `show`, an expression run just before the reading, makes a surface that lives only for
// seconds (a toast): a busy machine may take longer than that between two calls.
const faceAlphas = (page, selector, show = '') =>
  page.evaluate(`${show}; (${alphasOf})(document.querySelector(${JSON.stringify(selector)}))`);

test('where the window draws no backdrop blur, floating surfaces have opaque faces', async () => {
  for (const platform of ['linux', 'windows']) {
    const shell = await open({ appInfo: { platform }, handlers: {
      diagnostic_sources: () => ({ message: '未找到正在运行的游戏', candidates: [] }),
      export_diagnostics: () => new Promise(() => {})
    } });
    const { page } = shell;
    const opaque = async (label, selector, show) => {
      if (!show) await page.waitForSelector(selector);
      const alphas = await faceAlphas(page, selector, show);
      assert.ok(alphas && alphas.length, `${platform} ${label}: no face`);
      if (platform === 'linux') assert.ok(alphas.every((a) => a === 1), `${platform} ${label}: ${alphas}`);
      else assert.ok(alphas.some((a) => a < 1), `${platform} ${label} keeps its glass: ${alphas}`);
    };
    await page.evaluate(() => { Agreement.open({ readOnly: true }); });
    await opaque('read-only agreement', '.agreement-card');
    await page.evaluate(() => UI.closeModals());
    page.evaluate(() => bridge.exportDiagnostics('1.5.14')).catch(() => {});
    await opaque('diagnostics export dialog', '.confirm-card');
    await page.evaluate(() => UI.closeModals());
    await page.evaluate(() => { OpenSourceLicenses.open(); });
    await opaque('licence notices', '.open-source-dialog[open]');
    await page.keyboard.press('Escape');
    await page.evaluate(() => { OnlineGuide.open(null, { allowModal: true }); });
    await opaque('guide dialog', '.guide-mask .guide-dialog');
    await page.evaluate(() => OnlineGuide.leavePage());
    await page.evaluate(() => App.go('join'));
    await opaque('toast', '#toast-root .toast', "UI.toast('已保存', 'ok')");
    shell.assertClean();
    await shell.close();
  }
});

test('every page reads at 900 × 600 and with text at 150 %: nothing cut, squashed or pushed out', async () => {
  for (const larger of [false, true]) {
    const label = larger ? '900×600, text 150 %' : '900×600';
    const shell = await open({ viewport: SMALL, config: { dlPath: LONG_PATH },
      site: { 'GET /api/downloader/quota': { success: true, data: { quota: { usedBytes: 10 * 1024 * MiB, limitBytes: 50 * 1024 * MiB } } } } });
    const { page } = shell;
    await page.waitForSelector('#page-download tbody tr[data-id]');
    await page.waitForSelector('#dl-quota .quota-text .phrase');
    if (larger) await largerText(page);
    // The line chart follows its box at the sampler's next tick (once a second), redrawn or, when
    // nothing changed, left as it is: wait for a drawing whose caption stands at its own size, and
    // let the assertions below name a miss.
    await page.waitForFunction(() => {
      const t = document.querySelector('#dl-line svg text');
      const m = t && t.getScreenCTM();
      return !!m && Math.abs(m.a - 1) < 0.02 && Math.abs(m.d - 1) < 0.02;
    }, null, { polling: 100, timeout: 10000 }).catch(() => {});
    const download = await page.evaluate(() => {
      const r = (s) => document.querySelector(s).getBoundingClientRect();
      const main = document.querySelector('.dl-main');
      const inner = r('.dl-main').bottom - parseFloat(getComputedStyle(main).paddingBottom);
      const side = r('.dl-side');
      const m = document.querySelector('#dl-line svg text').getScreenCTM();
      // The footer's own box reaches into the card's padding (room for its buttons' glass); its
      // content lies inside the card's.
      const footer = r('.dl-footer').bottom - parseFloat(getComputedStyle(document.querySelector('.dl-footer')).paddingBottom);
      // Each phrase of the quota line on one line inside the block: the line breaks only at its dot.
      const quota = r('#dl-quota .quota-text');
      const phrases = Array.from(document.querySelectorAll('#dl-quota .quota-text .phrase')).map((p) => {
        const b = p.getBoundingClientRect();
        return { text: p.textContent, oneLine: b.height < 1.6 * parseFloat(getComputedStyle(p).fontSize), inside: b.left >= quota.left - 0.5 && b.right <= quota.right + 0.5 };
      });
      return { footerIn: footer <= inner + 0.5, caption: [m.a, m.d], phrases,
        chartIn: r('#dl-line').bottom <= side.bottom && r('#dl-line').height > 0, quotaIn: r('.stat-quota').bottom <= side.bottom };
    });
    assert.deepEqual(download.phrases, [{ text: '10.0G / 50G', oneLine: true, inside: true }, { text: '剩余 40.0G', oneLine: true, inside: true }],
      `${label}: the quota line's phrases`);
    assert.equal(download.footerIn, true, `${label}: the footer lies inside its card`);
    assert.equal(download.chartIn && download.quotaIn, true, `${label}: the statistics stay inside the sidebar`);
    assert.ok(download.caption.every((k) => Math.abs(k - 1) < 0.02), `${label}: the chart's caption is drawn at its own size (${download.caption})`);

    for (const name of ['download', 'join', 'toolbox', 'guide', 'settings']) {
      await page.evaluate((n) => App.go(n), name);
      if (larger) await largerText(page);
      const cut = await page.evaluate(() => {
        const page = document.querySelector('#content > .page.active');
        const problems = [];
        if (page.scrollWidth > page.clientWidth + 1) problems.push('the page scrolls sideways');
        for (const b of page.querySelectorAll('button, .btn')) {
          const r = b.getBoundingClientRect();
          if (!r.width || getComputedStyle(b).visibility === 'hidden') continue;
          if (b.scrollWidth > b.clientWidth + 1) problems.push('button text cut: ' + b.textContent.trim());
        }
        return problems;
      });
      assert.deepEqual(cut, [], `${label}, ${name} page`);
    }
    shell.assertClean();
    await shell.close();
  }

  // The sign-in dialog: a long folder path gives way, the button beside it stays whole.
  for (const larger of [false, true]) {
    const shell = await env.open({ viewport: SMALL, user: null, config: { dlPath: LONG_PATH, offlineModsPath: LONG_PATH } });
    const { page } = shell;
    await page.waitForSelector('#lg-account');
    if (larger) await largerText(page);
    const rows = await page.$$eval('.folder-row', (rs) => rs.map((row) => {
      const b = row.querySelector('.folder-pick');
      const line = parseFloat(getComputedStyle(b).lineHeight) || parseFloat(getComputedStyle(b).fontSize) * 1.2;
      const pad = parseFloat(getComputedStyle(b).paddingTop) + parseFloat(getComputedStyle(b).paddingBottom);
      return { oneLine: b.getBoundingClientRect().height - pad < line * 1.6, whole: b.scrollWidth <= b.clientWidth + 1 };
    }));
    assert.ok(rows.length >= 1);
    for (const r of rows) assert.deepEqual(r, { oneLine: true, whole: true }, larger ? 'text 150 %' : 'plain text');
    shell.assertClean();
    await shell.close();
  }
});

test('settings page: three rows 4 : 3 : 2, two columns 1.35 : 1, the background card\'s control column and preview', async () => {
  for (const [viewport, column] of [[{ width: 1261, height: 788 }, 180], [{ width: 1060, height: 700 }, 142]]) {
    const shell = await open({ viewport });
    const { page } = shell;
    await page.evaluate(() => App.go('settings'));
    await page.waitForSelector('#page-settings.active .st-wrap');
    const got = await page.evaluate(() => {
      const cards = Array.from(document.querySelectorAll('.st-wrap > .card')).map((c) => c.getBoundingClientRect());
      const preview = document.getElementById('bg-preview').getBoundingClientRect();
      const line = document.querySelector('.st-bg-card .st-line').getBoundingClientRect();
      const wrap = document.querySelector('.st-wrap').getBoundingClientRect();
      const page = document.getElementById('page-settings').getBoundingClientRect();
      return { cards: cards.map((c) => [Math.round(c.left), Math.round(c.top), c.width, c.height]),
        preview: [preview.width, preview.height, preview.left], line: [line.left, line.width], wrapBottom: wrap.bottom, pageBottom: page.bottom };
    });
    const [bg, about, behaviour, sound, paths] = got.cards;
    assert.equal(bg[1], about[1], 'background and about share the first row');
    assert.equal(behaviour[1], sound[1], 'behaviour and sound share the second row');
    assert.ok(paths[1] > behaviour[1] && paths[2] > bg[2] + about[2], 'the paths span the third row');
    assert.ok(Math.abs(bg[2] / about[2] - 1.35) < 0.02, `columns 1.35 : 1 (${bg[2] / about[2]})`);
    assert.ok(Math.abs(bg[3] / behaviour[3] - 4 / 3) < 0.05 && Math.abs(behaviour[3] / paths[3] - 3 / 2) < 0.05,
      `rows 4 : 3 : 2 (${bg[3]}, ${behaviour[3]}, ${paths[3]})`);
    assert.ok(Math.abs(got.wrapBottom - got.pageBottom) < 1, 'the rows fill the window height');
    assert.equal(Math.round(got.line[1]), column, 'the control column');
    assert.ok(got.preview[2] > got.line[0] + column, 'the preview beside the controls');
    assert.ok(got.preview[0] <= 420 && Math.abs(got.preview[0] / got.preview[1] - 1316 / 794) < 0.02, `preview ${got.preview}`);
    shell.assertClean();
    await shell.close();
  }
});

const luminance = (rgb) => {
  const [r, g, b] = rgb.map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const contrast = (a, b) => { const [x, y] = [luminance(a), luminance(b)].sort((m, n) => n - m); return (x + 0.05) / (y + 0.05); };
const rgbOf = (text) => text.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);

test('clear glass on the settings page and the guide; the guide\'s section column; the nickname readable on glass', async () => {
  const shell = await open({ config: { bgMode: 'render', bgImage: PIXEL } });
  const { page } = shell;
  await page.evaluate(() => App.go('settings'));
  await page.waitForSelector('#page-settings.active .st-wrap');
  const settings = await page.evaluate(() => {
    const card = getComputedStyle(document.querySelector('#page-settings .st-card'));
    const label = getComputedStyle(document.querySelector('#page-settings .st-switch-label'));
    return { radius: card.borderTopLeftRadius, text: label.color, image: card.backgroundImage };
  });
  assert.deepEqual([settings.radius, settings.text], ['24px', 'rgb(48, 48, 48)']);
  assert.match(settings.image, /linear-gradient\(135deg, rgba\(255, 255, 255, 0\.52\), rgba\(255, 255, 255, 0\.32\)\)/);

  await page.evaluate(() => App.go('guide'));
  await page.click('.guide-choice[data-choice="6"]');
  await page.waitForSelector('.guide-body[data-node="rezi_intro"]');
  const guide = await page.evaluate(() => ({
    column: document.querySelector('.guide-sections').getBoundingClientRect().width,
    steps: Array.from(document.querySelectorAll('.guide-sections li')).map((li) => [li.textContent, li.hasAttribute('aria-current')]),
    radius: getComputedStyle(document.querySelector('#page-guide .guide-dialog')).borderTopLeftRadius,
    text: getComputedStyle(document.querySelector('.guide-title')).color
  }));
  assert.equal(guide.column, 252);
  assert.deepEqual(guide.steps, [['你想做什么？', false], ['REZI 考核 · 先看规则', true]]);
  assert.deepEqual([guide.radius, guide.text], ['24px', 'rgb(48, 48, 48)']);

  // The nickname on the navigation's light glass, over a picture: at least 4.5 : 1.
  const nick = await page.evaluate(() => getComputedStyle(document.querySelector('.nav-name')).color);
  assert.ok(contrast(rgbOf(nick), [255, 255, 255]) >= 4.5, `nickname ${nick}`);
  shell.assertClean();
  await shell.close();
});

// Whether the text of the element at `sel` shows whole: no box in it that clips holds more
// than it shows, and every line of its text lies inside each box up to the one matching
// `stop` that clips.
const showsWhole = (page, sel, stop) => page.evaluate(([s, t]) => {
  const el = document.querySelector(s);
  if (!el) return null;
  const clips = (e) => { const cs = getComputedStyle(e); return cs.overflowX !== 'visible' || cs.overflowY !== 'visible'; };
  let whole = [el, ...el.querySelectorAll('*')].every((e) => !clips(e) ||
    (e.scrollWidth <= e.clientWidth + 1 && e.scrollHeight <= e.clientHeight + 1));
  const range = document.createRange();
  range.selectNodeContents(el);
  const lines = Array.from(range.getClientRects()).filter((r) => r.width > 0);
  const end = el.closest(t);
  for (let a = el; whole && a && a !== end.parentElement; a = a.parentElement) {
    if (!clips(a)) continue;
    const box = a.getBoundingClientRect();
    whole = !lines.some((r) => r.left < box.left - 1 || r.right > box.right + 1 || r.top < box.top - 1 || r.bottom > box.bottom + 1);
  }
  return { text: el.textContent, whole };
}, [sel, stop]);

// Whether the element at `sel` is drawn and not covered: its box has a size and its middle
// point hits it.
const inView = (page, sel) => page.evaluate((s) => {
  const el = document.querySelector(s);
  if (!el) return false;
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
}, sel);

// A failure's sentence is read whole wherever it shows: its row's status wraps, and its toast on
// the download page wraps, also when another follows it at once; a short notice keeps the
// one-line pill.
test('a failed download\'s reason is read whole: its row wraps, every failure toast wraps and stays 3.2 s; a notice stays a one-line pill', async () => {
  const REASON = '文件不存在（服务器上未找到）';
  const LONG = REASON + '：服务器运行版本与下载源尚未同步，已停止重复下载，请等待管理员完成模组更新';
  const FAILURES = ['demo_coupe.zip ' + LONG, 'qel_1.zip ' + REASON + '：下载源尚未同步', '部分文件下载失败'];
  for (const viewport of [{ width: 600, height: 400 }, SMALL, { width: 1261, height: 788 }]) {
    const label = viewport.width + '×' + viewport.height;
    const shell = await env.open({ reducedMotion: true, viewport, goto: false, config: { dlPath: '/mods' },
      site: { 'GET /api/downloader/files': { success: true, data: { files: FILES } } },
      handlers: { dl_file: () => ({ ok: false, error: REASON }) } });
    const { page } = shell;
    await page.clock.install();
    await page.goto(shell.url);
    const first = '#page-download tbody tr[data-id="vehicles/qel_0.zip"]';
    await page.waitForSelector(first);
    await page.check(first + ' .row-check');
    await page.click('#dl-main');
    await page.waitForSelector(first + ' .st-failed');
    assert.deepEqual(await showsWhole(page, first + ' .st-failed', 'td'), { text: REASON, whole: true }, `${label}: the failed status`);

    await pauseClock(page);
    const pill = (text) => `#dl-inline-toasts > .toast-inline[data-text="${text}"]`;
    // One failure after another, as a batch ends: each pill shows its whole sentence.
    await page.evaluate((ts) => ts.forEach((t) => UI.toast(t, 'err')), FAILURES);
    for (const text of FAILURES) {
      const failure = await showsWhole(page, pill(text), '.dl-main');
      assert.ok(failure && failure.whole && failure.text.includes(text), `${label}: the failure toast shows its whole sentence: ${JSON.stringify(failure)}`);
      assert.equal(await inView(page, pill(text)), true, `${label}: the failure toast is in view: ${text}`);
      const width = await page.$eval(pill(text), (e) => e.getBoundingClientRect().width);
      assert.ok(width <= 260.5, `${label}: the failure toast is at most 260 px wide: ${width}`);
    }
    const held = () => page.$$eval('#dl-inline-toasts > .toast-inline', (ps, ts) => ps.filter((p) => ts.includes(p.getAttribute('data-text'))).length, FAILURES);
    await page.clock.runFor(3100);
    assert.equal(await held(), 3, `${label}: the failure toasts are still there after 3.1 s`);
    await page.clock.runFor(400);
    assert.equal(await held(), 0, `${label}: the failure toasts leave after 3.2 s and their fade`);
    assert.deepEqual(await showsWhole(page, first + ' .st-failed', 'td'), { text: REASON, whole: true }, `${label}: the row keeps the reason`);

    const NOTICE = '服务器新增 3 个模组：qel_alpha.zip、qel_bravo.zip、qel_charlie_with_a_long_name.zip';
    await page.evaluate((t) => UI.toast(t, 'ok'), NOTICE);
    const notice = await page.$eval(pill(NOTICE), (e) => ({ title: e.title,
      oneLine: e.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(e).fontSize) + 8, width: e.getBoundingClientRect().width }));
    assert.equal(notice.title, NOTICE, `${label}: the notice tells its whole text on hover`);
    assert.ok(notice.oneLine && notice.width <= 260.5, `${label}: the notice is a one-line pill of at most 260 px: ${JSON.stringify(notice)}`);
    await page.clock.runFor(3500);
    assert.equal(await page.locator(pill(NOTICE)).count(), 0, `${label}: the notice leaves after 3.2 s`);
    shell.assertClean();
    await shell.close();
  }
});
