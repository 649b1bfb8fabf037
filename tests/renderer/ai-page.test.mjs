// The assistant page in the toolbox against the fake native side: its history is an
// in-memory map that, like the native side, refuses another account's save.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startEnv, DEMO_USER } from './harness/index.mjs';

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
  const shell = await env.open({ reducedMotion: true, handlers: history.handlers, ...opts });
  shell.site('GET /api/ai/quota', { success: true, baseTokens: 1000, firstUsedAt: 1, remainingPercent: 72.4, remainingTokens: 724, nextResetAt: new Date(Date.now() + 3 * 86400000).toISOString(), applications: [], resetSupported: true });
  await shell.page.waitForSelector('#app-root:not(.hidden)', { timeout: 20000 });
  await shell.waitForCall('startup_finish');
  await shell.page.click('.nav-item[data-page="toolbox"]');
  await shell.page.waitForFunction(() => AiAssistant.parts.page() && AiAssistant.parts.page().state.ready, null, { timeout: 20000 });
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
  await page.waitForSelector('#app-root:not(.hidden)', { timeout: 20000 });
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
  await page.screenshot({ path: join(OUT, 'ai-page-trash.png') });
  await page.click('.ai-trash-row .btn');
  s = await state(page);
  assert.deepEqual(s.ids, ['p1', 'p2', 't', 'a', 'b']);
  assert.equal(await page.textContent('.ai-trash-list'), '回收站为空');
  await page.click('.ai-trash-dialog .ai-dialog-close');

  await page.click('.ai-row[data-id="b"] [aria-label="重命名会话"]');
  await page.waitForSelector('.ai-rename-dialog[open]');
  await page.screenshot({ path: join(OUT, 'ai-page-rename.png') });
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
  await page.waitForSelector('#app-root:not(.hidden)', { timeout: 20000 });
  await page.click('.nav-item[data-page="toolbox"]');
  await shell.waitForCall('ai_history_load');
  shell.site('GET /api/auth/me', { success: true, user: { ...DEMO_USER, uid: 20002 } });
  history.current = '20002';
  await shell.emit('account:changed', { uid: 20002 });
  release();
  await page.waitForFunction(() => AiAssistant.parts.page().state.ready && AiAssistant.parts.page().state.userId === '20002');
  assert.deepEqual((await state(page)).ids, ['big']);
  await page.evaluate(() => AiAssistant.prepareAccountChange());
  assert.ok(history.saves.every((a) => a.ownerUid === '20002'), 'nothing was saved for the old account');
  assert.equal((await state(page)).status, '会话较多，已保存至本机文件；可在回收站导出备份');
  shell.assertClean();
  await shell.close();
});
