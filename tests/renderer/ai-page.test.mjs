// The assistant page in the toolbox against the fake native side: its history is an
// in-memory map that, like the native side, refuses another account's save.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startEnv, DEMO_USER, pauseClock } from './harness/index.mjs';

const OUT = process.env.QEL_SCREENSHOT_DIR || join(tmpdir(), 'qel-page-screens');
mkdirSync(OUT, { recursive: true });

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

// Native history per uid; `current` is the signed-in account the native side checks.
function nativeHistory(initial = {}) {
  const store = new Map(Object.entries(initial));
  const h = {
    store, current: String(DEMO_USER.uid), saves: [],
    handlers: {
      ai_history_load: (a, _c, sh) => (a.ownerUid !== h.current ? sh.reject('账号已变化') : { envelope: store.get(a.ownerUid) || null, recovered: false, warning: h.warning || '' }),
      ai_history_save: (a) => {
        h.saves.push(a);
        if (a.ownerUid !== h.current) throw new Error('会话所属账号已变化，未保存到其他账号');
        store.set(a.ownerUid, a.envelope);
        return { saved: true, bytes: JSON.stringify(a.envelope).length };
      },
      ai_history_export: () => ({ saved: false, cancelled: true })
    }
  };
  return h;
}

async function openPage(history, opts = {}) {
  const shell = await env.open({ reducedMotion: true, handlers: history.handlers, ...opts, goto: !opts.clock });
  if (opts.clock) {
    await shell.page.clock.install();
    await shell.page.goto(shell.url);
  }
  shell.site('GET /api/ai/quota', { success: true, data: { baseTokens: 1000, firstUsedAt: 1, remainingPercent: 72.4, remainingTokens: 724, nextResetAt: new Date(Date.now() + 3 * 86400000).toISOString(), applications: [], resetSupported: true } });
  await shell.page.waitForSelector('#app-root:not(.hidden)');
  await shell.waitForCall('startup_finish');
  await shell.page.click('.nav-item[data-page="toolbox"]');
  await shell.page.waitForFunction(() => AiAssistant.parts.page() && AiAssistant.parts.page().state.ready, null);
  return shell;
}

const state = (page) => page.evaluate(() => {
  const p = AiAssistant.parts.page();
  const s = p.state;
  return {
    ids: s.sessions.map((x) => x.id), active: s.activeId, trash: s.trash.map((x) => x.id), view: s.sessionView,
    status: (s.sessions.find((x) => x.id === s.activeId) || {}).status,
    rows: Array.from(document.querySelectorAll('.ai-list > *')).map((r) => (r.classList.contains('ai-row') ? r.querySelector('.ai-row-title').textContent + ' | ' + r.querySelector('.ai-row-note').textContent : '# ' + r.textContent))
  };
});

const day = 86400000;
const conv = (id, over = {}) => ({ id, messages: [{ role: 'user', content: '问题 ' + id, createdAt: 1 }, { role: 'assistant', content: '答 ' + id, completedAt: 2 }], ...over });

test('a new user: the welcome, a draft that survives a reload', async () => {
  const history = nativeHistory();
  for (const viewport of [{ width: 1261, height: 788 }, { width: 900, height: 600 }]) {
    const shell = await openPage(history, { viewport });
    const { page } = shell;
    await page.waitForSelector('.ai-welcome');
    await page.screenshot({ path: join(OUT, `ai-page-welcome-${viewport.width}x${viewport.height}.png`) });
    await shell.close();
  }
  const shell = await openPage(history);
  const { page } = shell;
  await page.fill('.ai-input', '进服后卡顿');
  await shell.waitForCall('ai_history_save', { where: (a) => JSON.stringify(a.envelope).includes('进服后卡顿') });
  await page.reload();
  await page.waitForSelector('#app-root:not(.hidden)');
  await page.click('.nav-item[data-page="toolbox"]');
  await page.waitForFunction(() => AiAssistant.parts.page() && AiAssistant.parts.page().state.ready);
  assert.equal(await page.inputValue('.ai-input'), '进服后卡顿');
  assert.deepEqual((await state(page)).rows, ['# 今天', '进服后卡顿 | 有草稿']);
  shell.assertClean();
  await shell.close();
});

test('the list: buckets, pinning, trash and rename; deleting the last one leaves a new one', async () => {
  const now = Date.now();
  const history = nativeHistory({
    [DEMO_USER.uid]: {
      version: 1, activeId: 'b', sessionView: 'time', savedAt: 5,
      sessions: [
        conv('a', { updatedAt: now - 40 * day }),
        conv('p1', { pinned: true, customTitle: '置顶：模组缺失排查' }),
        conv('b', { updatedAt: now, customTitle: '一个很长很长的会话标题，用来看看列表里溢出时的省略号效果是否正常显示出来' }),
        conv('p2', { pinned: true })
      ],
      trash: [conv('t', { pinned: true, previousIndex: 9, deletedAt: now - day })]
    }
  });
  const shell = await openPage(history);
  const { page } = shell;
  let s = await state(page);
  assert.deepEqual(s.ids, ['p1', 'p2', 'a', 'b']);
  assert.equal(s.rows[0], '# 置顶');
  assert.deepEqual(s.rows.filter((r) => r.startsWith('#')), ['# 置顶', '# 今天', '# 更早']);
  assert.equal(s.rows[1], '置顶：模组缺失排查 | 已置顶 · 1 个问题');
  for (const viewport of [{ width: 1261, height: 788 }, { width: 900, height: 600 }]) {
    await page.setViewportSize(viewport);
    await page.screenshot({ path: join(OUT, `ai-page-list-${viewport.width}x${viewport.height}.png`) });
  }
  await page.setViewportSize({ width: 1261, height: 788 });

  // A pinned restore beyond the pinned block lands at its end.
  await page.click('.ai-trash');
  await page.waitForSelector('.ai-trash-dialog[open]');
  assert.match(await page.textContent('.ai-trash-row'), /^问题 t删除于 \d\d\/\d\d \d\d:\d\d · 2 条消息恢复$/);
  for (const viewport of [{ width: 900, height: 600 }, { width: 1261, height: 788 }]) {
    await page.setViewportSize(viewport);
    await page.screenshot({ path: join(OUT, `ai-page-trash-${viewport.width}x${viewport.height}.png`) });
  }
  await page.click('.ai-trash-row .btn');
  s = await state(page);
  assert.deepEqual(s.ids, ['p1', 'p2', 't', 'a', 'b']);
  assert.equal(await page.textContent('.ai-trash-list'), '回收站为空');
  await page.click('.ai-trash-dialog .ai-dialog-close');

  await page.click('.ai-row[data-id="b"] [aria-label="重命名会话"]');
  await page.waitForSelector('.ai-rename-dialog[open]');
  for (const viewport of [{ width: 900, height: 600 }, { width: 1261, height: 788 }]) {
    await page.setViewportSize(viewport);
    await page.screenshot({ path: join(OUT, `ai-page-rename-${viewport.width}x${viewport.height}.png`) });
  }
  await page.fill('.ai-rename-input', '  新的   名字 ');
  await page.click('.ai-rename-dialog .btn.primary');
  assert.equal(await page.textContent('.ai-title'), '新的 名字');

  // Alt+ArrowUp across the pinned boundary does nothing; within it, it moves.
  await page.focus('.ai-row[data-id="t"]');
  await page.keyboard.press('Alt+ArrowUp');
  assert.deepEqual((await state(page)).ids, ['p1', 't', 'p2', 'a', 'b']);
  await page.focus('.ai-row[data-id="a"]');
  await page.keyboard.press('Alt+ArrowUp');
  assert.deepEqual((await state(page)).ids, ['p1', 't', 'p2', 'a', 'b']);

  for (const id of ['p1', 't', 'p2', 'a', 'b']) {
    await page.hover(`.ai-row[data-id="${id}"]`);
    await page.click(`.ai-row[data-id="${id}"] [aria-label="删除会话"]`);
  }
  s = await state(page);
  assert.equal(s.ids.length, 1);
  assert.equal(s.active, s.ids[0]);
  assert.deepEqual(s.trash, ['b', 'a', 'p2', 't', 'p1']);
  await page.evaluate(() => AiAssistant.prepareAccountChange());
  assert.deepEqual(history.store.get(String(DEMO_USER.uid)).trash.map((x) => x.id), ['b', 'a', 'p2', 't', 'p1'], 'flushed and written');

  await page.click('.ai-trash');
  await page.click('text=导出会话备份');
  await page.click('.confirm-card button:has-text("继续导出")');
  await page.waitForFunction(() => document.querySelector('.ai-trash-dialog .ai-dialog-status').textContent === '已取消导出');
  shell.assertClean();
  await shell.close();
});

test('account switch: the other list with no bleed; a refused save comes back when the account returns', async () => {
  const history = nativeHistory({ 20002: { version: 1, activeId: 'x', sessions: [conv('x')], trash: [], savedAt: 1 } });
  history.warning = '已从上一份本机会话备份恢复';
  const shell = await openPage(history);
  const { page } = shell;
  assert.equal((await state(page)).status, '已从上一份本机会话备份恢复');
  await page.fill('.ai-input', '第一个账号的草稿');
  await page.evaluate(() => AiAssistant.prepareAccountChange());

  // The account changes on the native side before the page hears of it: the edit is refused.
  history.current = '20002';
  await page.fill('.ai-input', '第一个账号的新草稿');
  const user2 = { ...DEMO_USER, uid: 20002 };
  shell.site('GET /api/auth/me', { success: true, user: user2 });
  await shell.emit('account:changed', { uid: 20002 });
  await page.waitForFunction(() => AiAssistant.parts.page().state.ready && AiAssistant.parts.page().state.userId === '20002');
  let s = await state(page);
  assert.deepEqual(s.ids, ['x']);
  assert.equal(await page.inputValue('.ai-input'), '');
  await page.evaluate(() => AiAssistant.prepareAccountChange());
  assert.ok(history.saves.some((a) => a.ownerUid === String(DEMO_USER.uid) && JSON.stringify(a.envelope).includes('第一个账号的新草稿')));
  assert.ok(!JSON.stringify(history.store.get(String(DEMO_USER.uid)) || {}).includes('第一个账号的新草稿'), 'refused by the native side');

  history.current = String(DEMO_USER.uid);
  shell.site('GET /api/auth/me', { success: true, user: DEMO_USER });
  await shell.emit('account:changed', { uid: DEMO_USER.uid });
  await page.waitForFunction((u) => AiAssistant.parts.page().state.ready && AiAssistant.parts.page().state.userId === u, String(DEMO_USER.uid));
  assert.equal(await page.inputValue('.ai-input'), '第一个账号的新草稿', 'the kept envelope took part in the merge');
  await page.evaluate(() => AiAssistant.prepareAccountChange());
  assert.ok(JSON.stringify(history.store.get(String(DEMO_USER.uid))).includes('第一个账号的新草稿'), 'and was saved');
  s = await state(page);
  assert.ok(!s.ids.includes('x'), 'no bleed from the other account');
  shell.assertClean();
  await shell.close();
});

test('a late history answer for the old account changes nothing; a large save shows the notice', async () => {
  const history = nativeHistory({
    [DEMO_USER.uid]: { version: 1, activeId: 'old', sessions: [conv('old')], trash: [], savedAt: 1 },
    20002: { version: 1, activeId: 'big', sessions: [conv('big', { draft: '大'.repeat(1_500_000) })], trash: [], savedAt: 1 }
  });
  let release;
  const held = new Promise((r) => { release = r; });
  const load = history.handlers.ai_history_load;
  history.handlers.ai_history_load = async (a, c, sh) => { if (a.ownerUid === String(DEMO_USER.uid)) await held; return load(a, c, sh); };
  const shell = await env.open({ reducedMotion: true, handlers: history.handlers });
  const { page } = shell;
  // Loading a history of megabytes on a busy machine may take minutes: the test's own time limit
  // ends a hang.
  await page.waitForSelector('#app-root:not(.hidden)', { timeout: 0 });
  await page.click('.nav-item[data-page="toolbox"]');
  await shell.waitForCall('ai_history_load', { timeout: 120000 });
  shell.site('GET /api/auth/me', { success: true, user: { ...DEMO_USER, uid: 20002 } });
  history.current = '20002';
  await shell.emit('account:changed', { uid: 20002 });
  release();
  await page.waitForFunction(() => AiAssistant.parts.page().state.ready && AiAssistant.parts.page().state.userId === '20002', null, { timeout: 0 });
  assert.deepEqual((await state(page)).ids, ['big']);
  await page.evaluate(() => AiAssistant.prepareAccountChange());
  assert.ok(history.saves.every((a) => a.ownerUid === '20002'), 'nothing was saved for the old account');
  assert.equal((await state(page)).status, '会话较多，已保存至本机文件；可在回收站导出备份');
  shell.assertClean();
  await shell.close();
});

const rowIds = (page) => page.evaluate(() => Array.from(document.querySelectorAll('.ai-list .ai-row')).map((r) => r.dataset.id));
const savedIds = (history) => (history.store.get(String(DEMO_USER.uid)) || { sessions: [] }).sessions.map((x) => x.id);

test('dragging rows: before or after by the pointer, only within the pinned state, the edge scrolls the list', async () => {
  const now = Date.now();
  const many = Array.from({ length: 24 }, (_, i) => conv('n' + i, { updatedAt: now - (40 + i) * day }));
  const history = nativeHistory({
    [DEMO_USER.uid]: {
      version: 1, activeId: 'a', sessionView: 'time', savedAt: 5,
      sessions: [conv('p1', { pinned: true }), conv('p2', { pinned: true }), conv('a', { updatedAt: now }), conv('b', { updatedAt: now }), ...many],
      trash: []
    }
  });
  // Tall enough that no drop target lies near the list's edges, where a drag scrolls it.
  const shell = await openPage(history, { viewport: { width: 1261, height: 1100 } });
  const { page } = shell;
  // The pointer moves in steps so that the browser starts a real drag.
  const grab = async (id) => {
    const b = await page.locator(`.ai-row[data-id="${id}"] .ai-row-text`).boundingBox();
    await page.mouse.move(b.x + 10, b.y + 5);
    await page.mouse.down();
    await page.mouse.move(b.x + 12, b.y + 3, { steps: 3 });
  };
  const drop = async (from, to, half) => {
    await grab(from);
    const t = await page.locator(`.ai-row[data-id="${to}"]`).boundingBox();
    await page.mouse.move(t.x + 20, half === 'upper' ? t.y + 4 : t.y + t.height - 4, { steps: 5 });
    await page.mouse.up();
    await page.evaluate(() => AiAssistant.prepareAccountChange());
  };
  // [drag, onto, half, order afterwards, view afterwards]
  const cases = [
    ['b', 'a', 'upper', ['p1', 'p2', 'b', 'a'], 'time'],
    ['b', 'a', 'lower', ['p1', 'p2', 'a', 'b'], 'time'],
    ['p1', 'p2', 'lower', ['p2', 'p1', 'a', 'b'], 'time'],
    ['p2', 'a', 'upper', ['p2', 'p1', 'a', 'b'], 'time'],
    ['a', 'p1', 'lower', ['p2', 'p1', 'a', 'b'], 'time'],
    ['n0', 'a', 'upper', ['p2', 'p1', 'n0', 'a', 'b'], 'custom']
  ];
  for (const [from, to, half, order, view] of cases) {
    await drop(from, to, half);
    const s = await state(page);
    assert.deepEqual(s.ids.slice(0, order.length), order, `${from} onto ${to} (${half})`);
    assert.equal(s.view, view, `${from} onto ${to}`);
    assert.deepEqual(savedIds(history).slice(0, order.length), order, 'every move saves');
  }
  assert.ok(!(await page.$('.drop-before, .drop-after, .dragging')), 'no drop marks left behind');

  // Holding a dragged row near the bottom edge scrolls the list down, near the top edge back up.
  await page.setViewportSize({ width: 1261, height: 788 });
  const list = page.locator('.ai-list');
  assert.equal(await list.evaluate((l) => l.scrollTop), 0);
  const lb = await list.boundingBox();
  await grab('a');
  const hold = async (y, moved) => {
    for (let i = 0; i < 60 && !(await list.evaluate(moved)); i++) await page.mouse.move(lb.x + 30 + (i % 2), y);
    return list.evaluate(moved);
  };
  assert.ok(await hold(lb.y + lb.height - 10, (l) => l.scrollTop >= 36), 'scrolled down near the bottom edge');
  assert.ok(await hold(lb.y + 10, (l) => l.scrollTop === 0), 'scrolled back up near the top edge');
  await page.mouse.up();
  shell.assertClean();
  await shell.close();
});

test('the shared tooltip: 250 ms after hovering or focusing, centred above, hidden again by the usual gestures', async () => {
  const now = Date.now();
  const long = '一个很长很长的会话标题，用来看看列表里溢出时的省略号效果是否正常显示出来';
  const history = nativeHistory({
    [DEMO_USER.uid]: { version: 1, activeId: 'a', savedAt: 5, sessions: [conv('a', { updatedAt: now, customTitle: long }), conv('b', { updatedAt: now })], trash: [conv('t')] }
  });
  const shell = await openPage(history, { clock: true });
  const { page } = shell;
  await pauseClock(page);
  const tip = () => page.evaluate(() => {
    const t = document.querySelector('.ai-tip');
    if (t.hidden) return null;
    const r = t.getBoundingClientRect();
    return { text: t.textContent, left: r.left, right: r.right, top: r.top, bottom: r.bottom, centre: r.left + r.width / 2 };
  });
  const showFor = async (selector, how = 'hover') => {
    const row = selector.match(/^\.ai-row\[data-id="\w+"\]/);
    if (row) await page.hover(row[0] + ' .ai-row-note');
    if (how === 'hover') await page.hover(selector); else await page.focus(selector);
    await page.clock.fastForward(249);
    assert.equal(await tip(), null, `${selector}: not before 250 ms`);
    await page.clock.fastForward(1);
    return tip();
  };

  // [element, how, text]
  const shows = [
    ['.ai-row[data-id="b"] [aria-label="置顶会话"]', 'hover', '置顶会话'],
    ['.ai-row[data-id="a"] [aria-label="重命名会话"]', 'focus', '重命名会话'],
    ['.ai-order', 'hover', '当前按时间分组，点击切换自定顺序'],
    ['.ai-trash', 'hover', '回收站，1个会话'],
    ['.ai-row[data-id="a"] .ai-row-title', 'hover', long]
  ];
  for (const [selector, how, text] of shows) {
    const t = await showFor(selector, how);
    assert.equal(t && t.text, text, selector);
    const b = await page.locator(selector).boundingBox();
    assert.ok(t.bottom <= b.y, `${selector}: above`);
    assert.ok(Math.abs(t.centre - (b.x + b.width / 2)) <= 1 || t.left === 8, `${selector}: centred or kept 8 px inside`);
    assert.ok(t.left >= 8 && t.right <= (await page.evaluate(() => innerWidth)) - 8, `${selector}: inside the window`);
    assert.equal(await page.locator(selector).getAttribute('title'), null, 'no second, native tooltip');
    if (selector.endsWith('.ai-row-title')) await page.screenshot({ path: join(OUT, 'ai-page-tooltip.png') });
    await page.mouse.move(900, 400);
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
  }
  await page.hover('.ai-row[data-id="b"] .ai-row-title');
  await page.clock.fastForward(300);
  assert.equal(await tip(), null, 'a title that fits has no tooltip');
  await page.evaluate(() => {
    const st = AiAssistant.parts.page().state;
    st.answering = st.sessions.find((x) => x.id === 'b');
    document.querySelector('.ai-search').dispatchEvent(new Event('input'));
  });
  assert.equal((await showFor('.ai-row[data-id="b"] [aria-label="删除会话"]')).text, '请先停止回答，再删除此会话', 'a disabled delete says why');
  await page.evaluate(() => {
    AiAssistant.parts.page().state.answering = null;
    document.querySelector('.ai-search').dispatchEvent(new Event('input'));
  });

  // [gesture that hides it]
  const hides = [
    ['pointer out', () => page.mouse.move(900, 400)],
    ['pointer down', () => page.evaluate(() => document.querySelector('.ai-row[data-id="b"] [aria-label="删除会话"]').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })))],
    ['Escape', () => page.keyboard.press('Escape')],
    ['a scroll', () => page.evaluate(() => document.querySelector('.ai-list').dispatchEvent(new Event('scroll')))],
    ['window resize', () => page.evaluate(() => window.dispatchEvent(new Event('resize')))],
    ['window blur', () => page.evaluate(() => window.dispatchEvent(new Event('blur')))]
  ];
  for (const [why, act] of hides) {
    assert.ok(await showFor('.ai-row[data-id="b"] [aria-label="删除会话"]'), why);
    await act();
    assert.equal(await tip(), null, why);
  }
  await page.clock.resume();
  shell.assertClean();
  await shell.close();
});

test('the sidebar keeps the quota block in view; open() brings the composer up sized to its text', async () => {
  const now = Date.now();
  const history = nativeHistory({
    [DEMO_USER.uid]: { version: 1, activeId: 'c0', savedAt: 5, sessions: Array.from({ length: 30 }, (_, i) => conv('c' + i, { updatedAt: now - i * 3600000 })), trash: [] }
  });
  const shell = await openPage(history);
  const { page } = shell;
  const layout = () => page.evaluate(() => {
    const side = document.querySelector('.tb-side').getBoundingClientRect();
    const box = document.querySelector('.tb-side-content');
    const q = document.querySelector('.ai-quota').getBoundingClientRect();
    const l = document.querySelector('.ai-list');
    return { quotaInside: q.top >= side.top && q.bottom <= side.bottom, listScrolls: l.scrollHeight > l.clientHeight, sideScrolls: box.scrollHeight > box.clientHeight };
  });
  let l = await layout();
  assert.deepEqual(l, { quotaInside: true, listScrolls: true, sideScrolls: false }, '1261×788: the list scrolls, the quota shows');
  await page.screenshot({ path: join(OUT, 'ai-page-sidebar-1261x788.png') });
  await page.setViewportSize({ width: 900, height: 480 });
  l = await layout();
  assert.equal(l.sideScrolls, true, 'a short window scrolls the sidebar');
  await page.locator('.ai-quota').scrollIntoViewIfNeeded();
  assert.equal((await layout()).quotaInside, true, 'and the quota block can be reached');
  await page.setViewportSize({ width: 1261, height: 788 });

  await page.click('.nav-item[data-page="download"]');
  await page.evaluate(() => AiAssistant.open());
  assert.equal(await page.evaluate(() => document.getElementById('page-toolbox').classList.contains('active')), true);
  assert.equal(await page.getAttribute('#toolbox-tab-0', 'aria-selected'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('ai-input')), true);
  const height = () => page.locator('.ai-input').evaluate((c) => c.getBoundingClientRect().height);
  // [text, lowest height, highest height]
  const sizes = [
    ['', 48, 48],
    ['一行', 48, 48],
    ['1\n2\n3\n4', 80, 160],
    [Array.from({ length: 40 }, (_, i) => '第 ' + i + ' 行').join('\n'), 168, 168],
    ['', 48, 48]
  ];
  for (const [text, lo, hi] of sizes) {
    await page.fill('.ai-input', text);
    const h = await height();
    assert.ok(h >= lo && h <= hi, `${JSON.stringify(text.slice(0, 12))}: ${h}`);
  }
  shell.assertClean();
  await shell.close();
});

test('an idle page changes nothing on screen: the quota checks and the reset line rewrite only what changed', async () => {
  const history = nativeHistory({
    [DEMO_USER.uid]: { version: 1, activeId: 'a', savedAt: 5, sessions: [conv('a', { updatedAt: Date.now() })], trash: [] }
  });
  const shell = await openPage(history, { clock: true });
  const { page } = shell;
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await page.evaluate(() => AiAssistant.parts.page().quota.due(true));
  await page.clock.runFor(10000);
  await page.evaluate(() => {
    window.idleChanges = [];
    const where = (n) => {
      const e = n.nodeType === 1 ? n : n.parentElement;
      return e ? (e.closest('[class]') || e).className + (n.nodeType === 1 ? '' : ' (text)') : '?';
    };
    new MutationObserver((records) => {
      for (const r of records) window.idleChanges.push(r.type + ' ' + where(r.target) + (r.attributeName ? ' ' + r.attributeName : ''));
    }).observe(document.getElementById('page-toolbox'), { subtree: true, childList: true, attributes: true, characterData: true });
  });
  // Three minutes of the page's 5 s checks, then a quota reading that repeats the last one.
  const calls = shell.apiCalls('GET /api/ai/quota').length;
  for (let i = 0; i < 36; i++) await page.clock.runFor(5000);
  await page.evaluate(() => AiAssistant.parts.page().quota.due(true));
  assert.ok(shell.apiCalls('GET /api/ai/quota').length > calls, 'the quota was read again meanwhile');
  const changes = await page.evaluate(() => window.idleChanges);
  // The reset line counts down in minutes: at most one new text a minute, nothing else.
  assert.deepEqual(changes.filter((c) => !/^childList ai-quota-line$/.test(c)), []);
  assert.ok(changes.length <= 4, changes.join('\n'));
  shell.assertClean();
  await shell.close();
});
