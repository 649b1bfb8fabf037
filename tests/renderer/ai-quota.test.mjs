// The weekly quota block, its reset request dialog and the support record panel
// in headless Chromium, with `/api/ai/quota` answered through the fake site and
// the page clock driving the 5 s / 60 s refresh rules.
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

const HOUR = 3600000;

// A page with a quota block in a side box; `window.host` is what the page would provide.
async function openQuota(opts = {}) {
  const shell = await env.open({ reducedMotion: true, goto: false, ...opts });
  await shell.page.clock.install();
  await shell.page.goto(shell.url);
  await shell.page.waitForSelector('#app-root:not(.hidden)');
  await shell.waitForCall('startup_finish');
  await shell.page.evaluate(() => {
    const side = document.createElement('div');
    side.id = 'side-box';
    side.style.cssText = 'position:fixed;left:20px;top:60px;width:230px;z-index:50;background:var(--bg2);padding:10px;border-radius:14px';
    document.body.appendChild(side);
    window.saves = 0;
    window.host = { isReady: true, uid: '10001', epoch: 1 };
    window.quota = AiAssistant.parts.createQuota({
      ready: () => host.isReady, uid: () => host.uid, epoch: () => host.epoch,
      displayed: () => true, save: () => { window.saves++; }
    });
    side.appendChild(quota.element);
    document.body.appendChild(quota.dialog);
  });
  return shell;
}

const reading = (over = {}) => ({
  success: true,
  data: {
    baseTokens: 1000, firstUsedAt: 1, buckets: [{ kind: 'base', granted: 1000, spent: 400, held: 0 }],
    nextResetAt: new Date(Date.now() + 90 * 60000).toISOString(), applications: [], resetSupported: true, ...over
  }
});

const blockState = (page) => page.evaluate(() => {
  const q = document.querySelector('.ai-quota');
  const b = q.querySelector('.ai-quota-reset');
  return {
    usage: q.querySelector('.ai-quota-usage').textContent,
    now: q.querySelector('.ai-quota-bar').getAttribute('aria-valuenow'),
    barText: q.querySelector('.ai-quota-bar-text').textContent,
    fill: q.querySelector('.ai-quota-fill').style.width,
    button: b.hidden ? null : (b.disabled ? 'disabled:' : '') + b.textContent,
    status: q.querySelector('.ai-quota-status').textContent,
    error: q.querySelector('.ai-quota-error').textContent,
    line: q.querySelector('.ai-quota-line').textContent,
    block: quota.block(),
    saves: window.saves
  };
});

test('the block reads the allowance; the stored block clears only when the allowance comes back', async () => {
  const shell = await openQuota();
  const { page } = shell;
  let answer = reading();
  shell.site('GET /api/ai/quota', () => answer);
  assert.equal((await blockState(page)).usage, '已用 —% · 剩余 —%');

  await page.evaluate(() => quota.refresh());
  let s = await blockState(page);
  assert.deepEqual([s.usage, s.now, s.barText, s.fill, s.button], ['已用 40% · 剩余 60%', '40', '剩余 60%', '40%', null]);
  assert.match(s.line, /^额度重置0d 1h 30m \(\d\d\/\d\d \d\d:\d\d\)$/);

  // A block restored from history with no remaining takes the first reading's.
  await page.evaluate((u) => { quota.reset('正在读取额度…'); quota.restoreBlock({ remaining: u, until: Date.now() + 48 * 3600000 }); }, 2 ** 53 - 1);
  answer = reading({ remainingTokens: 0, remainingPercent: 0 });
  await page.evaluate(() => quota.refresh());
  s = await blockState(page);
  assert.equal(s.block.remaining, 0);
  assert.equal(s.button, '申请重置', 'eligible: the allowance is gone and nothing is pending');
  await page.evaluate(() => quota.refresh());
  assert.notEqual((await blockState(page)).block, null, 'the same allowance keeps the block');
  answer = reading({ remainingTokens: 20, remainingPercent: 2 });
  await page.evaluate(() => quota.refresh());
  s = await blockState(page);
  assert.equal(s.block, null, 'more allowance than when blocked clears it');
  assert.equal(s.saves, 1);

  const clears = [
    [{ remainingTokens: 1000, remainingPercent: 100 }, 'the base allowance is back'],
    [{ remainingTokens: 0, serverTime: Date.now() + 49 * HOUR }, 'the reset time passed by the site clock']
  ];
  for (const [over, why] of clears) {
    await page.evaluate(() => { quota.setBlock({ remaining: 0, until: Date.now() + 48 * 3600000 }); });
    answer = reading(over);
    await page.evaluate(() => quota.refresh());
    assert.equal((await blockState(page)).block, null, why);
  }
  const restored = await page.evaluate(() => {
    quota.reset();
    quota.restoreBlock({ remaining: 5, until: Date.now() - 1 });
    const past = quota.block();
    quota.restoreBlock({ until: Date.now() + 1000 });
    return [past, quota.block().remaining];
  });
  assert.deepEqual(restored, [null, 0]);
  shell.assertClean();
  await shell.close();
});

test('pending requests, refresh failures and the refresh timing rules', async () => {
  const shell = await openQuota();
  const { page } = shell;
  let answer = reading({ remainingTokens: 0, remainingPercent: 0.05, applications: [{ status: 'pending', requestedTokens: 0 }, { status: 'rejected', kind: 'extra', requestedTokens: 5, reviewReason: '理由不足' }] });
  shell.site('GET /api/ai/quota', () => answer);
  await page.evaluate(() => quota.refresh());
  let s = await blockState(page);
  assert.deepEqual([s.usage, s.button, s.status], ['已用 99% · 剩余 <0.1%', 'disabled:申请待审核', '重置申请待审核']);
  assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('.ai-reset-history li')).map((l) => l.textContent)),
    ['周额度重置：待审核', '历史额度申请：已拒绝 · 理由不足']);

  answer = { ok: false, status: 500, data: { success: false, error: '额度服务维护中' } };
  await page.evaluate(() => quota.refresh());
  s = await blockState(page);
  assert.deepEqual([s.error, s.button], ['额度服务维护中', null]);

  // Urgent (the last reading had a pending request): every 5 s; otherwise every 60 s.
  answer = reading({ applications: [{ status: 'pending' }] });
  const count = () => shell.apiCalls('GET /api/ai/quota').length;
  await pauseClock(page);
  await page.evaluate(() => quota.due(true));
  const base = count();
  await page.clock.fastForward(4000);
  await page.evaluate(() => quota.due(false));
  assert.equal(count(), base, 'not yet');
  await page.clock.fastForward(1000);
  await page.evaluate(() => quota.due(false));
  assert.equal(count(), base + 1, 'urgent after 5 s');
  answer = reading();
  await page.evaluate(() => quota.due(true));
  await page.clock.fastForward(59000);
  await page.evaluate(() => quota.due(false));
  assert.equal(count(), base + 2, 'calm: not before 60 s');
  await page.clock.fastForward(1000);
  await page.evaluate(() => quota.due(false));
  assert.equal(count(), base + 3);
  await page.evaluate(() => { host.isReady = false; return quota.due(true); });
  assert.equal(count(), base + 3, 'nothing while the page is not ready');
  shell.assertClean();
  await shell.close();
});

test('the early reading is used once, within 60 s and for the same account', async () => {
  const shell = await openQuota();
  const { page } = shell;
  let served = 0;
  shell.site('GET /api/ai/quota', () => { served++; return reading({ remainingPercent: served * 10 }); });
  await page.evaluate(() => AiAssistant.primeQuota());
  await page.evaluate(() => quota.refresh());
  assert.equal(served, 1, 'the primed answer is used');
  assert.equal((await blockState(page)).usage, '已用 90% · 剩余 10%');
  await page.evaluate(() => quota.refresh());
  assert.equal(served, 2);

  await page.evaluate(() => AiAssistant.primeQuota());
  await page.clock.fastForward(61000);
  await page.evaluate(() => quota.refresh());
  assert.equal(served, 4, 'a stale early reading is dropped');
  await page.evaluate(() => { host.uid = '20002'; return AiAssistant.primeQuota(); });
  await page.evaluate(() => quota.refresh());
  assert.equal(served, 6, 'the early reading was for the signed-in account, not the shown one');
  await shell.close();
});

test('reset requests: the same reason keeps its request id, a success closes the dialog', async () => {
  const shell = await openQuota();
  const { page } = shell;
  let pending = false;
  shell.site('GET /api/ai/quota', () => reading({ remainingTokens: 0, remainingPercent: 0, applications: pending ? [{ status: 'pending', requestedTokens: 0 }] : [] }));
  const posts = [];
  let fail = true;
  shell.site('POST /api/ai/allowance-requests', (body) => {
    posts.push(body);
    if (fail) return { ok: false, status: 429, data: { success: false, error: '申请过于频繁' } };
    pending = true;
    return { success: true };
  });
  await page.evaluate(() => quota.refresh());
  await page.click('.ai-quota-reset');
  await page.waitForSelector('.ai-reset-dialog[open]');
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('ai-reset-reason')), true);
  assert.equal(await page.isDisabled('.ai-reset-dialog .btn.primary'), true, 'a blank reason cannot be sent');
  await page.fill('.ai-reset-reason', '   ');
  assert.equal(await page.isDisabled('.ai-reset-dialog .btn.primary'), true, 'nor a reason of blanks');

  await page.fill('.ai-reset-reason', '  进服仍然缺少模组  ');
  assert.equal(await page.textContent('.ai-reset-counter'), '12 / 2000');
  assert.equal(await page.textContent('.ai-reset-dialog .ai-dialog-error'), '');
  await page.screenshot({ path: join(OUT, 'ai-quota-reset-dialog.png') });
  for (let i = 0; i < 2; i++) {
    await page.click('.ai-reset-dialog .btn.primary');
    await page.waitForFunction(() => quota.dialog.querySelector('.ai-dialog-error').textContent === '申请过于频繁' && !quota.state.submitting);
  }
  await page.fill('.ai-reset-reason', '进服仍然缺少模组，已重装');
  await page.click('.ai-reset-dialog .btn.primary');
  await page.waitForFunction(() => !quota.state.submitting);
  fail = false;
  await page.click('.ai-reset-dialog .btn.primary');
  await page.waitForFunction(() => !quota.dialog.open);
  assert.equal(posts.length, 4);
  assert.deepEqual(posts.map((p) => p.action), Array(4).fill('reset-week'));
  assert.equal(posts[0].reason, '进服仍然缺少模组');
  assert.equal(posts[0].requestId, posts[1].requestId, 'a retry of the same reason is the same request');
  assert.notEqual(posts[2].requestId, posts[1].requestId);
  assert.equal(posts[3].requestId, posts[2].requestId);
  assert.match(posts[0].requestId, /^[0-9a-f-]{36}$/);
  const s = await blockState(page);
  assert.deepEqual([s.status, s.button], ['申请已提交，等待管理员审核', 'disabled:申请待审核']);
  assert.equal(await page.inputValue('.ai-reset-reason'), '');

  // Another account signed in meanwhile: nothing is sent.
  pending = false;
  await page.evaluate(() => quota.refresh());
  await page.evaluate(() => quota.openDialog());
  await page.fill('.ai-reset-reason', '再次申请');
  await page.evaluate(() => { host.uid = '30003'; });
  await page.click('.ai-reset-dialog .btn.primary');
  await page.waitForFunction(() => !quota.state.submitting);
  assert.equal(posts.length, 4);
  shell.assertClean();
  await shell.close();
});

test('support record panel and opening the same failed join twice', async () => {
  const shell = await openQuota();
  const { page } = shell;
  await page.evaluate(() => {
    const box = document.createElement('div');
    box.id = 'support-box';
    box.style.cssText = 'position:fixed;left:280px;top:60px;width:560px;z-index:50;background:var(--bg2);padding:10px;border-radius:14px';
    document.body.appendChild(box);
    window.went = [];
    window.generating = false;
    window.panel = AiAssistant.parts.createSupportPanel({
      generating: () => window.generating, save: () => { window.saves++; }, go: (p) => went.push(p), openJoin: () => went.push('join')
    });
    box.appendChild(panel.element);
    // A small stand-in for the page's conversation store.
    window.store = {
      list: [{ id: 'p', pinned: true, messages: [] }, { id: 'a', messages: [] }], selected: null, infos: [], tabs: 0, isReady: false,
      ready() { return this.isReady; }, load() { this.isReady = true; return Promise.resolve(); },
      sessions() { return this.list; }, openTab() { this.tabs++; },
      create(fields) { const s = { id: 'n' + this.list.length, messages: [], ...fields }; this.list.splice(1, 0, s); return s; },
      select(id) { this.selected = id; }, info(s, t) { this.infos.push([s.id, t]); }
    };
  });
  const record = {
    id: 'join-1', serverName: 'C3 越野', message: '模组校验失败', phase: 'error', failedPhase: 'resources',
    timings: [{ phase: 'preparing', elapsedMs: 1200 }, { phase: 'idle', elapsedMs: 5 }, { phase: 'resources', elapsedMs: 65432 }]
  };
  const first = await page.evaluate((r) => AiAssistant.parts.openCase(store, r, () => true).then((ok) => [ok, store.selected, store.list.map((s) => s.id)]), record);
  const second = await page.evaluate((r) => AiAssistant.parts.openCase(store, r, () => true).then((ok) => [ok, store.selected, store.list.length]), record);
  assert.deepEqual(first, [true, 'n2', ['p', 'n2', 'a']]);
  assert.deepEqual(second, [true, 'n2', 3]);
  const opened = await page.evaluate(() => ({ s: store.list[1], infos: store.infos, tabs: store.tabs }));
  assert.equal(opened.s.customTitle, '进服排障 · C3 越野');
  assert.equal(opened.s.draft, '进入 C3 越野 失败：模组校验失败。请结合带入的进服记录帮我排查。');
  assert.deepEqual(opened.infos, [['n2', '已带入进服检查记录，点击发送开始分析'], ['n2', '已带入进服检查记录，点击发送开始分析']]);
  const ignored = await page.evaluate(() => Promise.all([
    AiAssistant.parts.openCase(store, { serverName: 'no id' }, () => true),
    AiAssistant.parts.openCase(store, { id: 'join-2' }, () => false),
    AiAssistant.parts.openCase(store, null)
  ]).then((r) => [r, store.list.length]));
  assert.deepEqual(ignored, [[false, false, false], 3]);

  const drawn = await page.evaluate(() => {
    const s = store.list[1];
    s.caseNotes = '已清过 DNS';
    s.messages = [{ role: 'user', content: 'q' }, { role: 'assistant', content: 'a', localSteps: [{ label: 'x', status: '已检查', outcome: 'checked', operation: 'list_files' }] }];
    panel.draw(s);
    panel.element.open = true;
    const q = (c) => panel.element.querySelector(c);
    return {
      hidden: panel.element.hidden, notes: q('.ai-support-notes').value, join: q('.ai-support-join').textContent,
      timing: q('.ai-support-timing').textContent, observed: q('.ai-support-observed').textContent
    };
  });
  assert.deepEqual(drawn, {
    hidden: false, notes: '已清过 DNS', join: '进服记录：C3 越野 · 模组校验失败',
    timing: '客户端观察：模组校验 1.2s · 模组加载 65.4s', observed: '已保留 1 项历史检查或操作结果；是否已解决仍需验证。'
  });
  await page.fill('.ai-support-notes', 'password=abc 已重装');
  assert.equal(await page.evaluate(() => store.list[1].caseNotes), 'password=abc 已重装', 'the raw text is kept; redaction happens when it is sent');
  assert.ok(await page.evaluate(() => window.saves) > 0);
  await page.click('.ai-support-actions .btn >> nth=0');
  await page.click('.ai-support-actions .btn >> nth=1');
  assert.deepEqual(await page.evaluate(() => window.went), ['settings', 'join']);
  await page.evaluate(() => { window.generating = true; panel.draw(store.list[1]); });
  assert.equal(await page.isDisabled('.ai-support-notes'), true);

  shell.site('GET /api/ai/quota', reading({ remainingTokens: 0, remainingPercent: 0, applications: [{ status: 'approved', requestedTokens: 0 }] }));
  await page.evaluate(() => { window.generating = false; panel.draw(store.list[1]); quota.setBlock({ remaining: 0, until: Date.now() + 86400000 }); return quota.refresh(); });
  for (const viewport of [{ width: 1261, height: 788 }, { width: 900, height: 600 }]) {
    await page.setViewportSize(viewport);
    await page.screenshot({ path: join(OUT, `ai-quota-support-${viewport.width}x${viewport.height}.png`) });
  }
  await page.evaluate(() => panel.draw(null));
  assert.equal(await page.evaluate(() => panel.element.hidden), true);
  shell.assertClean();
  await shell.close();
});

// In a narrow sidebar (large text, a small window) the block's lines wrap only between their
// phrases: a figure keeps its unit and its label, the time left and the reset date each stay
// whole, and the reset button takes a line of its own rather than breaking the heading.
test('in a narrow column the block\'s lines break only between their phrases', async () => {
  const shell = await openQuota();
  const { page } = shell;
  const phrasesOnOneLine = (list) => page.evaluate((want) => want.map(([sel, phrase]) => {
    const el = document.querySelector(sel);
    const chars = [];
    const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) for (let i = 0; i < n.length; i++) chars.push([n, i]);
    const text = chars.map(([n, i]) => n.data[i]).join('');
    const at = text.search(new RegExp(phrase));
    if (at < 0) return [phrase, 'missing from ' + text];
    const length = text.match(new RegExp(phrase))[0].length;
    const tops = new Set(chars.slice(at, at + length).filter(([n, i]) => n.data[i] !== ' ').map(([n, i]) => {
      const r = document.createRange();
      r.setStart(n, i);
      r.setEnd(n, i + 1);
      return Math.round(r.getBoundingClientRect().top);
    }));
    return [phrase, tops.size];
  }), list);
  const cases = [
    // column width, reading, phrases that must each keep one line
    [230, reading(), [['.ai-quota-usage', '已用 40%'], ['.ai-quota-usage', '剩余 60%'], ['.ai-quota-line', '额度重置0d 1h 30m'], ['.ai-quota-line', '\\(.*\\)']]],
    [160, reading({ buckets: [{ kind: 'base', granted: 1000, spent: 1000, held: 0 }], applications: [{ status: 'pending', requestedTokens: 0, kind: 'reset' }],
      nextResetAt: new Date(Date.now() + 5 * 24 * HOUR).toISOString() }),
    [['.ai-quota-usage', '已用 100%'], ['.ai-quota-usage', '剩余 0%'], ['.ai-quota-line', '额度重置5d 0h 0m'], ['.ai-quota-line', '\\(.*\\)'],
      ['.ai-quota-head', 'AI 周额度'], ['.ai-quota-head', '申请待审核']]],
  ];
  for (const [width, answer, phrases] of cases) {
    shell.site('GET /api/ai/quota', answer);
    await page.evaluate((w) => { document.getElementById('side-box').style.width = w + 'px'; }, width);
    await page.evaluate(() => quota.refresh());
    const got = await phrasesOnOneLine(phrases);
    assert.deepEqual(got, phrases.map(([, p]) => [p, 1]), `a ${width} px column: ${JSON.stringify(await blockState(page))}`);
  }
  await page.locator('#side-box').screenshot({ path: join(OUT, 'quota-narrow.png') });
  shell.assertClean();
  await shell.close();
});
