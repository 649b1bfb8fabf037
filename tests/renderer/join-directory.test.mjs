// The join page's server directory against the fake native side: catalogue loads,
// live counts, cards, details, copy, motion and account changes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startEnv, pauseClock } from './harness/index.mjs';

const OUT = process.env.QEL_SCREENSHOT_DIR || join(tmpdir(), 'qel-page-screens');
mkdirSync(OUT, { recursive: true });

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

const EVIL = '<img src=x onerror="window.__pwned=1">';
const injected = () => document.querySelectorAll('img[src="x"]').length + (window.__pwned ? 100 : 0);
const PREVIEW = 'GET /api/downloader/join-servers?view=directory';
const STRICT = 'GET /api/downloader/join-servers';
const DIRECTORY = 'GET /api/web-map/servers';
const STATE = 'GET /api/web-map/server-state';

const MAPS = ['west_coast_usa', '/levels/italy/info.json?x=1', 'utah', 'industrial', '东海岸', 'derby', 'spa', '犹他州', 'unknown'];
function catalogue(n = 9, over = {}) {
  return {
    servers: Array.from({ length: n }, (_, i) => ({
      id: 'abcqg'[i % 5] + (1 + Math.floor(i / 5)),
      name: `${'ABCQG'[i % 5]}${i + 1} | 【活动】${['西海岸', '意大利', '犹他州'][i % 3]}-${i + 1}服（新手）`,
      host: '8.8.' + i + '.1', port: 30814 + i, ...over
    }))
  };
}
const list = (data) => ({ success: true, data });
function directoryOf(cat, counts) {
  return {
    servers: cat.servers.map((s, i) => ({
      id: s.id, populationVerified: true, currentPlayers: counts ? counts[i] : i, maxPlayers: 16,
      statusVerified: true, operationalStatus: i % 3 === 0 ? 'online' : (i % 3 === 1 ? 'restarting' : 'stopped'),
      map: MAPS[i % MAPS.length]
    }))
  };
}
function stateOf(id, over = {}) {
  return {
    success: true, serverId: id, status: 'live', capabilities: { mode: 'free' },
    data: { serverId: id, connected: true, stale: false, modeSyncAvailable: true, serverMode: 'police', playerCount: 2,
      players: [{ name: 'p1', displayName: '车手一' }, { name: 'p2', displayName: ' ' }], ...over }
  };
}
function deferred() { let resolve; const promise = new Promise((r) => { resolve = r; }); return { promise, resolve }; }

async function openJoin(opts = {}) {
  const cat = opts.catalogue || catalogue();
  const shell = await env.open({
    reducedMotion: opts.reducedMotion !== false,
    goto: !opts.clock,
    ...opts.shell,
    site: {
      [PREVIEW]: list(cat), [STRICT]: list(cat), [DIRECTORY]: directoryOf(cat),
      [STATE]: (_b, args) => stateOf(new URL('https://x' + args.apiPath).searchParams.get('server')),
      ...opts.site
    }
  });
  const { page } = shell;
  // The clock runs freely while the page boots, and stands still once the page is shown.
  if (opts.clock) {
    await page.clock.install();
    await page.goto(shell.url);
  }
  await page.waitForSelector('#app-root:not(.hidden)');
  if (opts.beforeJoin) await opts.beforeJoin(shell);
  await page.evaluate(() => App.go('join'));
  if (opts.wait !== false) await page.waitForSelector('#page-join .server-entry');
  if (opts.clock) await pauseClock(page);
  return shell;
}
const stateCalls = (shell) => shell.apiCalls().filter((c) => c.args.apiPath.startsWith('/api/web-map/server-state')).length;
const waitStateCalls = (shell, n) => shell.waitForCall('api_request', { count: n, where: (a) => a.apiPath.startsWith('/api/web-map/server-state') });
const joinAnimations = (page) => page.evaluate(() => document.getAnimations().filter((a) =>
  a.effect && a.effect.target && a.effect.target.closest && a.effect.target.closest('#page-join')).length);

const cards = (page) => page.$$eval('#page-join [data-servers] > .server-entry', (cs) => cs.map((c) => ({
  id: c.dataset.id, title: c.querySelector('.server-title').textContent, map: c.querySelector('.server-map').textContent,
  pill: c.querySelector('.server-population').textContent, status: c.querySelector('.server-status').dataset.status,
  artwork: c.dataset.artwork, img: c.querySelector('.server-artwork') ? c.querySelector('.server-artwork').getAttribute('src') : null
})));
const waitCards = (page, pred, arg) => page.waitForFunction(pred, arg);
const info = (page) => page.$eval('#page-join [data-info]', (e) => [e.textContent, e.dataset.error]);

test('catalogue: preview first, the strict list never repaints it; a failed strict list is reported beside it', async () => {
  const strictGate = deferred();
  const preview = catalogue(3);
  const strict = catalogue(5);
  const shell = await openJoin({
    catalogue: preview,
    site: {
      [STRICT]: async () => { await strictGate.promise; return { ok: false, status: 500, data: { success: false, error: '清单服务维护中' } }; },
      [DIRECTORY]: directoryOf(strict)
    }
  });
  const { page } = shell;
  assert.equal((await cards(page)).length, 3);
  assert.equal(await page.textContent('#page-join [data-count]'), '3 / 3 个服务器');
  strictGate.resolve();
  await page.waitForFunction(() => document.querySelector('#page-join [data-info]').dataset.error === 'true');
  assert.deepEqual(await info(page), ['清单服务维护中', 'true']);
  assert.equal((await cards(page)).length, 3, 'the shown preview stays');
  assert.equal(await page.isVisible('#page-join .join-error'), true);

  // A refresh whose preview fails shows the strict list; a malformed one keeps the cards.
  shell.site(PREVIEW, { ok: false, status: 502, data: {} });
  shell.site(STRICT, list(strict));
  await page.click('#page-join [data-refresh]');
  await waitCards(page, () => document.querySelectorAll('#page-join .server-entry').length === 5);
  shell.site(PREVIEW, list({ servers: [...strict.servers, { id: 'd1', name: 'x', host: 'h', port: 1 }] }));
  shell.site(STRICT, list({ servers: [{ id: 'a0', name: 'x', host: 'h', port: 1 }] }));
  await page.click('#page-join [data-refresh]');
  await page.waitForFunction(() => document.querySelector('#page-join [data-info]').textContent === '服务器清单格式异常，请刷新重试');
  await page.waitForFunction(() => !document.querySelector('#page-join .join-directory').hasAttribute('aria-busy'));
  assert.equal((await cards(page)).length, 5);
  shell.assertClean();
  await shell.close();
});

test('cards: titles, artwork, status dots and counts, sorted by population; site text stays text', async () => {
  const cat = catalogue(6);
  cat.servers[0].name = EVIL;
  const dir = directoryOf(cat, [3, null, 0, 7, 3, -1]);
  dir.servers[1].populationVerified = true;
  dir.servers[1].currentPlayers = null;
  dir.servers[2].map = EVIL;
  const shell = await openJoin({
    catalogue: cat,
    site: { [DIRECTORY]: dir, [STATE]: (_b, args) => stateOf(new URL('https://x' + args.apiPath).searchParams.get('server'),
      { players: [{ name: EVIL, displayName: EVIL }], playerCount: 1 }) }
  });
  const { page } = shell;
  await page.waitForFunction(() => document.querySelectorAll('#page-join .server-entry[data-artwork="true"]').length >= 3);
  const got = await cards(page);
  assert.deepEqual(got.map((c) => c.id), ['q1', 'a1', 'g1', 'c1', 'b1', 'a2'], 'counts descending, no data below 0');
  const byId = Object.fromEntries(got.map((c) => [c.id, c]));
  assert.equal(byId.a1.title, EVIL);
  assert.equal(byId.b1.title, '【活动】意大利-2服（新手）');
  assert.equal(byId.b1.map, '意大利/2服');
  assert.equal(byId.b1.img, 'assets/server-map-previews/italy.webp');
  assert.equal(byId.c1.img, null);
  assert.equal(byId.c1.artwork, 'false');
  assert.deepEqual([byId.a1.status, byId.b1.status, byId.c1.status], ['good', 'restarting', 'closed']);
  assert.deepEqual([byId.q1.pill, byId.b1.pill, byId.a2.pill], ['7 / 16', '— / 16', '-1 / 16']);
  await page.waitForFunction(() => document.querySelector('#page-join [data-players] li'));
  assert.equal(await page.textContent('#page-join [data-players] li'), EVIL);
  assert.equal(await page.evaluate(injected), 0);
  shell.assertClean();
  await shell.close();
});

test('population refresh every 30 s; a failed read greys the counts and keeps the pictures', async () => {
  const cat = catalogue(4);
  let fail = false;
  const shell = await openJoin({
    clock: true, catalogue: cat,
    site: { [DIRECTORY]: () => (fail ? { ok: false, status: 503, data: {} } : directoryOf(cat)) }
  });
  const { page } = shell;
  await page.waitForFunction(() => document.querySelectorAll('#page-join .server-entry[data-artwork="true"]').length === 4);
  // The page clock ran freely while the page booted, so the first period started at an unknown
  // moment. One refresh first: the next period then starts when the clock stands at a known time.
  const booted = shell.apiCalls(DIRECTORY).length;
  await page.clock.fastForward(31000);
  await shell.waitForCall('api_request', { count: booted + 1, where: (a) => `${a.method} ${a.apiPath}` === DIRECTORY });
  const reads = shell.apiCalls(DIRECTORY).length;
  fail = true;
  await page.clock.fastForward(27000);
  assert.equal(shell.apiCalls(DIRECTORY).length, reads);
  await page.clock.fastForward(4000);
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#page-join .server-population')).every((p) => p.textContent === '— / —'));
  const after = await cards(page);
  assert.ok(after.every((c) => c.status === 'unknown' && c.artwork === 'true' && c.img));
  assert.equal(shell.apiCalls(DIRECTORY).length, reads + 1);

  // Hidden page: no timer at all.
  await page.evaluate(() => App.go('download'));
  await page.clock.fastForward(65000);
  assert.equal(shell.apiCalls(DIRECTORY).length, reads + 1);
  shell.assertClean();
  await shell.close();
});

test('details: pending view only after 180 ms, stale answers dropped, failures retried after 5 s', async () => {
  const gates = new Map();
  const shell = await openJoin({
    clock: true,
    site: {
      [STATE]: async (_b, args) => {
        const id = new URL('https://x' + args.apiPath).searchParams.get('server');
        if (gates.has(id)) await gates.get(id).promise;
        if (id === 'c1') return { ok: false, status: 500, data: {} };
        return stateOf(id, id === 'b1' ? { playerCount: 3, players: [{ name: 'bob' }] } : {});
      }
    }
  });
  const { page } = shell;
  await page.waitForFunction(() => document.querySelector('#page-join [data-mode]').textContent === '警匪');
  assert.equal(await page.textContent('#page-join [data-player-count]'), '2 人');
  assert.deepEqual(await page.$$eval('#page-join [data-players] li', (l) => l.map((x) => x.textContent)), ['车手一', 'p2']);

  gates.set('b1', deferred());
  await page.click('#page-join .server-row[data-server="b1"]');
  await page.clock.runFor(150);
  assert.deepEqual(await page.$$eval('#page-join [data-players] li', (l) => l.map((x) => x.textContent)), ['车手一', 'p2'],
    'the old view may stay up to 180 ms');
  await page.clock.runFor(40);
  await page.waitForFunction(() => document.querySelector('#page-join [data-mode]').textContent === '正在读取…');
  assert.equal(await page.$$eval('#page-join [data-players] li', (l) => l.length), 0, 'never the old players under the new title');
  assert.equal(await page.textContent('#page-join [data-live-name]'), '意大利/2服');

  // An answer for b1 arriving after c1 was selected is dropped.
  await page.click('#page-join .server-row[data-server="c1"]');
  gates.get('b1').resolve();
  await page.waitForFunction(() => document.querySelector('#page-join [data-mode]').textContent === '玩法暂不可用');
  assert.equal(await page.textContent('#page-join [data-player-note]'), '玩家名单暂不可用，稍后自动重试');
  assert.equal(await page.textContent('#page-join [data-live-name]'), '犹他州/3服');
  const before = stateCalls(shell);
  await page.clock.fastForward(4800);
  assert.equal(stateCalls(shell), before);
  await page.clock.runFor(300);
  await waitStateCalls(shell, before + 1);

  // A hidden page stops the cycle.
  await page.waitForFunction(() => !document.querySelector('#page-join [data-live-details]').hasAttribute('aria-busy'));
  await page.evaluate(() => App.go('download'));
  const stopped = stateCalls(shell);
  await page.clock.fastForward(20000);
  assert.equal(stateCalls(shell), stopped);
  shell.assertClean();
  await shell.close();
});

// Headless Chromium has no system clipboard; the page's writes are recorded instead.
const RECORD_CLIPBOARD = `(() => {
  window.__clip = [];
  Object.defineProperty(navigator, 'clipboard', { configurable: true,
    value: { writeText: (t) => { window.__clip.push(t); return Promise.resolve(); } } });
})();`;

test('copy: host:port to the clipboard with a ripple; a removed server says the address', async () => {
  const shell = await openJoin({ reducedMotion: false, shell: { initScript: RECORD_CLIPBOARD } });
  const { page } = shell;
  // The ripple removes itself when it ends, so its arrival is recorded as it happens.
  await page.evaluate(() => new MutationObserver((records) => {
    if (records.some((r) => Array.from(r.addedNodes).some((n) => n.classList && n.classList.contains('server-copy-ripple')))) window.__ripple = true;
  }).observe(document.getElementById('page-join'), { childList: true, subtree: true }));
  // The card under the pointer tilts; once it has fully, the copy button still takes the click.
  // A hover while the cards still enter may find the card elsewhere, so the pointer comes again.
  const tilted = () => page.waitForFunction(() => /scale\(1\.023\)/.test(
    document.querySelector('#page-join .server-entry[data-id="b1"] .server-card-surface').style.transform),
  null, { timeout: 5000 }).then(() => true, () => false);
  let settled = false;
  for (let i = 0; i < 6 && !settled; i++) {
    await page.mouse.move(0, 0);
    await page.hover('#page-join .server-entry[data-id="b1"] .server-copy');
    settled = await tilted();
  }
  assert.ok(settled, 'the card under the pointer tilts');
  await page.click('#page-join .server-entry[data-id="b1"] .server-copy');
  await page.waitForFunction(() => window.__clip.length >= 1 && window.__ripple === true).catch(async (e) => {
    const seen = await page.evaluate(() => ({ clip: window.__clip, ripple: !!window.__ripple,
      message: (document.querySelector('#page-join .join-error') || {}).textContent }));
    throw new Error(`no copy seen: ${JSON.stringify(seen)} (${e.message})`);
  });
  assert.deepEqual(await page.evaluate(() => window.__clip), ['8.8.1.1:30815']);
  assert.equal(await page.getAttribute('#page-join .server-entry[data-id="a1"]', 'data-selected'), 'true', 'copy does not select');

  // The catalogue drops b1 while its card is still on screen.
  shell.site(PREVIEW, list(catalogue(1)));
  shell.site(STRICT, list(catalogue(1)));
  await page.evaluate(() => {
    const card = document.querySelector('#page-join .server-entry[data-id="b1"]');
    window.__b1copy = card.querySelector('.server-copy');
    document.querySelector('#page-join [data-refresh]').click();
  });
  await page.waitForFunction(() => document.querySelectorAll('#page-join .server-entry').length === 1);
  await page.evaluate(() => { document.body.appendChild(window.__b1copy.closest('.server-entry')); window.__b1copy.click(); });
  await page.waitForFunction(() => /复制失败，服务器地址：8\.8\.1\.1:30815/.test(document.querySelector('#page-join .join-error').textContent));
  shell.assertClean();
  await shell.close();
});

test('motion: entry wave and exit wave delays are capped, quick switches reuse leaving cards', async () => {
  // Animations stand still from before the page is shown until the end, so what is checked never
  // depends on the machine's speed (a slow one would otherwise finish the entry wave first).
  let cdp;
  const shell = await openJoin({
    reducedMotion: false, catalogue: catalogue(60), wait: false,
    beforeJoin: async ({ context, page }) => {
      cdp = await context.newCDPSession(page);
      await cdp.send('Animation.enable');
      await cdp.send('Animation.setPlaybackRate', { playbackRate: 0 });
    }
  });
  const { page } = shell;
  await page.waitForFunction(() => document.querySelectorAll('#page-join [data-servers] > .server-entry').length === 60);
  const entry = await page.$$eval('#page-join [data-servers] > .server-entry', (cs) =>
    cs.map((c) => c.getAnimations({ subtree: true }).map((a) => a.effect.getTiming().delay)).flat());
  assert.ok(entry.length > 0);
  assert.equal(Math.max(...entry), 45 + 780);

  const scrollBefore = await page.$eval('#page-join [data-servers]', (g) => g.scrollHeight);
  await page.click('#page-join [data-group="a"]');
  const exits = await page.$$eval('#page-join .server-filter-exits > .server-entry', (cs) =>
    cs.map((c) => c.getAnimations({ subtree: true }).map((a) => a.effect.getTiming().delay)).flat());
  assert.ok(exits.length > 0);
  assert.equal(Math.max(...exits), 126);
  assert.ok(await page.$eval('#page-join [data-servers]', (g) => g.scrollHeight) <= scrollBefore, 'leaving cards never grow the grid');
  const layer = await page.$eval('#page-join .server-filter-exits', (l) => [l.inert, l.getAttribute('aria-hidden'), getComputedStyle(l).pointerEvents]);
  assert.deepEqual(layer, [true, 'true', 'none']);

  // Straight back: cards still leaving are taken back, never duplicated.
  await page.click('#page-join [data-group="all"]');
  const ids = await page.$$eval('#page-join .server-entry', (cs) => cs.map((c) => c.dataset.id));
  assert.equal(new Set(ids).size, ids.length, 'no duplicate card elements');
  await cdp.send('Animation.setPlaybackRate', { playbackRate: 1 });
  await page.waitForFunction(() => !document.querySelector('#page-join .server-filter-exits'), null);
  assert.equal(await page.$$eval('#page-join [data-servers] > .server-entry', (cs) => cs.length), 60);
  shell.assertClean();
  await shell.close();
});

test('motion: after a filter or a search and back, every card is drawn again', async () => {
  const shell = await openJoin({ reducedMotion: false });
  const { page } = shell;
  // Waits until no card moves any more (the leaving layer is gone and nothing animates).
  const still = () => page.waitForFunction(() => !document.querySelector('#page-join .server-filter-exits') &&
    document.getAnimations().every((a) => !(a.effect && a.effect.target && a.effect.target.closest &&
      a.effect.target.closest('#page-join')) || a.playState !== 'running'), null);
  const drawn = () => page.$$eval('#page-join [data-servers] > .server-entry', (cs) =>
    cs.map((c) => Number(getComputedStyle(c.querySelector('.server-card-surface')).opacity)));
  await still();
  const steps = [
    ['group B and back', () => page.click('#page-join [data-group="b"]'), () => page.click('#page-join [data-group="all"]'), 2],
    ['a search and back', () => page.fill('#page-join [data-search]', 'a1'), () => page.fill('#page-join [data-search]', ''), 1]
  ];
  for (const [name, there, back, shown] of steps) {
    await there();
    await page.waitForFunction((n) => document.querySelectorAll('#page-join [data-servers] > .server-entry').length === n, shown);
    await still();
    assert.deepEqual(await drawn(), Array(shown).fill(1), name + ': the kept cards');
    await back();
    await page.waitForFunction(() => document.querySelectorAll('#page-join [data-servers] > .server-entry').length === 9);
    await still();
    assert.deepEqual(await drawn(), Array(9).fill(1), name);
  }
  shell.assertClean();
  await shell.close();
});

test('motion: reduced motion swaps cards at once; tilt follows mouse and focus, never touch', async () => {
  const shell = await openJoin({ reducedMotion: true });
  const { page } = shell;
  await page.click('#page-join [data-group="b"]');
  const state = await page.evaluate(() => ({
    layer: !!document.querySelector('#page-join .server-filter-exits'),
    ids: Array.from(document.querySelectorAll('#page-join .server-entry')).map((c) => c.dataset.id)
  }));
  assert.deepEqual(state, { layer: false, ids: ['b2', 'b1'] });
  assert.equal(await joinAnimations(page), 0);
  await shell.close();

  const moving = await openJoin({ reducedMotion: false });
  const p = moving.page;
  await p.waitForFunction(() => document.getAnimations().filter((a) => a.effect && a.effect.target &&
    a.effect.target.closest && a.effect.target.closest('#page-join')).length === 0, null);
  const surface = '#page-join .server-entry[data-id="a1"] .server-card-surface';
  const box = await p.$eval('#page-join .server-entry[data-id="a1"]', (c) => { const r = c.getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; });
  await p.mouse.move(box.x + box.w * 0.9, box.y + box.h * 0.2);
  await p.waitForFunction((s) => /rotateY\((?!-?0deg)/.test(document.querySelector(s).style.transform) &&
    document.querySelector(s).closest('.server-entry').classList.contains('is-card-active'), surface);
  await p.mouse.move(2, 2);
  await p.waitForFunction((s) => document.querySelector(s).style.transform === '', surface);

  // Keyboard focus lifts and scales without turning.
  await p.focus('#page-join [data-search]');
  let focusSurface = null;
  for (let i = 0; i < 30 && !focusSurface; i++) {
    await p.keyboard.press('Tab');
    focusSurface = await p.evaluate(() => document.activeElement.classList.contains('server-row') ? document.activeElement.dataset.server : null);
  }
  assert.ok(focusSurface);
  const fs = `#page-join .server-entry[data-id="${focusSurface}"] .server-card-surface`;
  await p.waitForFunction((s) => /scale\(1\.023\)/.test(document.querySelector(s).style.transform), fs);
  const t = await p.$eval(fs, (s) => s.style.transform);
  assert.match(t, /translateY\(-6px\) rotateX\(-?0deg\) rotateY\(-?0deg\)/);

  // Touch never tilts.
  await p.evaluate(() => document.activeElement.blur());
  await p.waitForFunction(() => Array.from(document.querySelectorAll('#page-join .server-card-surface')).every((s) => !s.style.transform));
  const cdp = await moving.context.newCDPSession(p);
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: box.x + box.w * 0.8, y: box.y + box.h * 0.3 }] });
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: box.x + box.w * 0.85, y: box.y + box.h * 0.35 }] });
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.ok(await p.$$eval('#page-join .server-card-surface', (ss) => ss.every((s) => !/rotate/.test(s.style.transform))));
  moving.assertClean();
  await moving.close();
});

test('account change empties and reloads; an installation change keeps the catalogue', async () => {
  const shell = await openJoin();
  const { page } = shell;
  const loads = shell.apiCalls(STRICT).length;
  await shell.emit('installation:changed', null);
  await shell.roundTrip();
  assert.equal((await cards(page)).length, 9);
  assert.equal(shell.apiCalls(STRICT).length, loads);

  const gate = deferred();
  shell.site(STRICT, async () => { await gate.promise; return list(catalogue(2)); });
  shell.site(PREVIEW, async () => { await gate.promise; return list(catalogue(2)); });
  await shell.emit('account:changed', { uid: '20002' });
  await page.waitForFunction(() => document.querySelectorAll('#page-join .server-entry').length === 0);
  assert.equal(await page.textContent('#page-join .join-empty'), '正在读取服务器…');
  assert.equal(await page.isHidden('#page-join [data-live-details]'), true);
  gate.resolve();
  await page.waitForFunction(() => document.querySelectorAll('#page-join .server-entry').length === 2);
  assert.equal(await page.textContent('#page-join [data-count]'), '2 / 2 个服务器');
  shell.assertClean();
  await shell.close();
});

test('screenshots of the join page', async () => {
  const shots = [
    ['join-grid', {}],
    ['join-transparent', { shell: { config: { bgMode: 'transparent' } } }],
  ];
  for (const [name, opts] of shots) {
    const shell = await openJoin({ ...opts, reducedMotion: true });
    const { page } = shell;
    await page.waitForFunction(() => document.querySelectorAll('#page-join .server-entry[data-artwork="true"]').length >= 5);
    await page.waitForFunction(() => document.querySelector('#page-join [data-players] li'));
    await page.screenshot({ path: join(OUT, name + '.png') });
    if (name === 'join-grid') {
      await page.click('#page-join [data-group="b"]');
      await page.screenshot({ path: join(OUT, 'join-filtered.png') });
      await page.fill('#page-join [data-search]', '不存在的服务器');
      await page.screenshot({ path: join(OUT, 'join-empty.png') });
    }
    shell.assertClean();
    await shell.close();
  }
  const failing = await openJoin({ wait: false, site: { [PREVIEW]: { ok: false, status: 500, data: {} }, [STRICT]: { ok: false, status: 500, data: {} } } });
  await failing.page.waitForSelector('#page-join .join-error:not([hidden])');
  assert.equal(await failing.page.textContent('#page-join .join-empty'), '服务器清单暂不可用，请刷新重试');
  await failing.page.screenshot({ path: join(OUT, 'join-error.png') });
  await failing.close();
});
