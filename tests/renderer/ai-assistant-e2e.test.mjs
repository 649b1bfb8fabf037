// Assistant questions end to end: the page in headless Chromium on the page host (the real
// dispatcher, the agent runtime run by Node 24 from the real bundle, real local operations on a
// temporary game user folder), answered by the fake community site's scripted AI stream over TLS.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { nativeSkip, startSite, startPageHost, launchBrowser, openPage, tempDir, SHOTS } from './harness/native.mjs';

const OUT = SHOTS || join(tmpdir(), 'qel-page-screens');
mkdirSync(OUT, { recursive: true });
const USER = 'ai-user';
const PASSWORD = 'ai-' + randomBytes(6).toString('hex');
const skip = nativeSkip({ site: true });

// Children of the page host whose program is node: the agent runtime.
function runtimeChildren(hostPid) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === hostPid) found.push(Number(name));
    } catch { /* ended meanwhile */ }
  }
  return found;
}

async function until(what, check, timeout = 60000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const record = (r) => ({ text: JSON.stringify(r) + '\n' });
const toolCall = (id, args) => ({
  type: 'tool_calls', reasoningContent: '先按步骤检查。', reasoningReceipt: { signature: 'sig-' + id },
  calls: [{ id, type: 'function', function: { name: 'local_diagnostics', arguments: JSON.stringify(args) } }]
});
const done = { type: 'done', usage: { promptTokens: 10, completionTokens: 5 } };

let site, host, browser, game;

function emptyZip(comment) {
  const end = Buffer.alloc(22);
  end.write('PK\x05\x06', 0, 'latin1');
  end.writeUInt16LE(Buffer.byteLength(comment), 20);
  return Buffer.concat([end, Buffer.from(comment)]);
}
const script = (rule) => site.call('POST', '/__test/script', { path: '/api/ai/chat', method: 'POST', headers: { 'content-type': 'application/x-ndjson' }, ...rule });

before(async () => {
  if (skip) return;
  site = await startSite({ user: USER, password: PASSWORD });
  host = await startPageHost({ site });
  game = join(tempDir('qel-ai-e2e-game-'), 'BeamNG.drive', '0.32');
  mkdirSync(join(game, 'mods'), { recursive: true });
  mkdirSync(join(game, 'settings'), { recursive: true });
  // Empty but well-formed zip archives, told apart by their comments.
  for (const name of ['broken.zip', 'good.zip']) writeFileSync(join(game, 'mods', name), emptyZip(name));
  for (const [key, value] of [['agreed', true], ['offlineModsPath', join(game, 'mods')]]) {
    const set = await host.invoke('set_config', { key, value });
    assert.equal(set.ok, true, JSON.stringify(set));
  }
  const login = await host.invoke('api_request', { method: 'POST', apiPath: '/api/auth/login', body: { account: USER, password: PASSWORD } });
  assert.equal(login.ok, true, JSON.stringify(login));
  browser = await launchBrowser();
});

async function openAssistant(viewport = { width: 1261, height: 788 }) {
  const { page, errors, close } = await openPage(host, { browser, viewport });
  await page.waitForSelector('#app-root:not(.hidden)');
  await page.click('.nav-item[data-page="toolbox"]');
  await page.waitForFunction(() => AiAssistant.parts.page() && AiAssistant.parts.page().state.ready, null);
  return { page, errors, close };
}

const answer = (page) => page.evaluate(() => {
  const p = AiAssistant.parts.page();
  const s = p.state.sessions.find((x) => x.id === p.state.activeId);
  return { status: s.status, answer: JSON.parse(JSON.stringify(s.messages.at(-1))), busy: !!p.state.answering };
});
const idle = (page) => page.waitForFunction(() => !AiAssistant.parts.page().state.answering, null, { timeout: 120000 });

test('a question in "workspace" mode: a listing, a quarantine card, allowed, and the answer', { skip, timeout: 300000 }, async () => {
  const { page, errors, close } = await openAssistant();
  // Enable access as a new user would: the picker, then "工作区内修改".
  await page.click('.ai-mode-btn');
  await page.click('.ai-mode-item[data-mode="workspace"]');
  await page.waitForFunction(() => AiAssistant.parts.page().access.enabled(), null);
  assert.equal(await page.getAttribute('.ai-mode-btn', 'aria-label'), '工作区内修改 · 本机访问已启用');

  await script({ chunks: [record({ type: 'delta', text: '先看看 mods 目录。' }), record(toolCall('c1', { operation: 'list_files', root: 'game', path: 'mods' })), record(done)] });
  await script({ chunks: [record(toolCall('c2', { operation: 'quarantine_file', root: 'game', path: 'mods/broken.zip' })), record(done)] });
  await script({ chunks: [record({ type: 'delta', text: '已把 broken.zip 移到修复备份，请重新启动游戏验证。' }), record(done)] });

  await page.fill('.ai-input', 'broken.zip 装上以后游戏报错');
  await page.click('.ai-send');
  await page.waitForSelector('.ai-confirm', { timeout: 120000 });
  let now = await answer(page);
  assert.deepEqual(now.answer.localSteps.map((s) => [s.label, s.status]), [['查看相关目录', '检查完成'], ['隔离问题模组', '等待你确认']]);
  assert.match(now.answer.localSteps[0].evidence, /good\.zip/);
  const note = await page.textContent('.ai-confirm-note');
  assert.match(note, /^备份位置：/);
  const backups = note.slice('备份位置：'.length);
  for (const viewport of [{ width: 1261, height: 788 }, { width: 900, height: 600 }]) {
    await page.setViewportSize(viewport);
    await page.screenshot({ path: join(OUT, `ai-e2e-card-${viewport.width}x${viewport.height}.png`) });
  }
  assert.ok(existsSync(join(game, 'mods', 'broken.zip')), 'nothing moved before the decision');

  await page.click('.ai-confirm-allow');
  await idle(page);
  now = await answer(page);
  assert.equal(now.answer.localSteps[1].status, '修复已执行，等待你验证');
  assert.match(now.answer.content, /请重新启动游戏验证/);
  assert.equal(now.status, '');
  assert.equal(now.answer.harness.toolCalls, 2);
  assert.ok(!existsSync(join(game, 'mods', 'broken.zip')));
  assert.ok(existsSync(join(game, 'mods', 'good.zip')));
  const copies = readdirSync(backups, { recursive: true, withFileTypes: true }).filter((f) => f.isFile())
    .filter((f) => readFileSync(join(f.parentPath || f.path, f.name)).equals(emptyZip('broken.zip')));
  assert.equal(copies.length, 1, `broken.zip is among the repair backups in ${backups}`);
  await page.screenshot({ path: join(OUT, 'ai-e2e-answer-900x600.png') });

  // The history file holds the conversation.
  await page.evaluate(() => AiAssistant.prepareAccountChange());
  const uid = await page.evaluate(() => AiAssistant.parts.page().state.userId);
  const loaded = await host.invoke('ai_history_load', { ownerUid: uid });
  assert.equal(loaded.ok, true, JSON.stringify(loaded));
  const stored = loaded.value.envelope.sessions.flatMap((s) => s.messages);
  assert.ok(stored.some((m) => m.content === 'broken.zip 装上以后游戏报错'));
  assert.ok(stored.some((m) => (m.localSteps || []).some((s) => s.status === '修复已执行，等待你验证')));
  await until('the runtime to end', () => runtimeChildren(host.child.pid).length === 0);
  assert.deepEqual(errors, []);
  await close();
});

test('a stop mid-stream and a sign-out each end cleanly, with no runtime left', { skip, timeout: 300000 }, async () => {
  for (const how of ['stop', 'sign-out']) {
    const { page, errors, close } = await openAssistant();
    await script({ chunks: [record({ type: 'delta', text: '正在分析你的日志，' })], end: 'hang' });
    await page.fill('.ai-input', `这次会被${how === 'stop' ? '停止' : '退出登录打断'}`);
    await page.click('.ai-send');
    // This question's own answer has the streamed text (an earlier answer in the list may too).
    await page.waitForFunction((q) => {
      const p = AiAssistant.parts.page();
      const m = p.state.sessions.find((x) => x.id === p.state.activeId).messages;
      return m.at(-2)?.content === q && m.at(-1).content.includes('正在分析你的日志');
    }, `这次会被${how === 'stop' ? '停止' : '退出登录打断'}`, { timeout: 120000 });
    if (how === 'stop') {
      await page.screenshot({ path: join(OUT, 'ai-e2e-streaming-1261x788.png') });
      await page.setViewportSize({ width: 900, height: 600 });
      await page.screenshot({ path: join(OUT, 'ai-e2e-streaming-900x600.png') });
      await page.click('.ai-stop');
      await idle(page);
      const now = await answer(page);
      assert.equal(now.answer.content, '正在分析你的日志，');
      assert.equal(now.answer.interrupted, true);
      assert.equal(now.status, '已停止回答');
    } else {
      await page.evaluate(() => window.Api.logout());
      await page.waitForFunction(() => !AiAssistant.parts.page().state.userId, null);
    }
    await until(`the runtime to end after the ${how}`, () => runtimeChildren(host.child.pid).length === 0);
    assert.deepEqual(errors, []);
    await close();
  }
  // The answer the sign-out stopped was settled and saved for its account, with the status the
  // switch-off gave it.
  const login = await host.invoke('api_request', { method: 'POST', apiPath: '/api/auth/login', body: { account: USER, password: PASSWORD } });
  assert.equal(login.ok, true, JSON.stringify(login));
  const me = await host.invoke('api_request', { method: 'GET', apiPath: '/api/auth/me' });
  const loaded = await host.invoke('ai_history_load', { ownerUid: String(me.value.data.user.uid) });
  assert.equal(loaded.ok, true, JSON.stringify(loaded));
  const saved = loaded.value.envelope.sessions.find((x) => x.messages.some((m) => m.content === '这次会被退出登录打断'));
  assert.ok(saved, 'the interrupted conversation was saved');
  assert.equal(saved.status, '本机授权已关闭，当前诊断已停止');
  assert.equal(saved.messages.at(-1).content, '正在分析你的日志，');
  assert.equal(saved.messages.at(-1).interrupted, true);
  assert.ok(saved.messages.at(-1).completedAt > 0);
  // Back, it is there with the text it had shown. The sign-out left the remembered access as it
  // was, so the page restores it once loaded and says so on the open conversation: the status
  // is read after that, not while the restore may still be on its way.
  const { page, errors, close } = await openAssistant();
  await page.waitForFunction(() => AiAssistant.parts.page().access.enabled(), null);
  const kept = await page.evaluate(() => {
    const p = AiAssistant.parts.page();
    const s = p.state.sessions.find((x) => x.messages.some((m) => m.content === '这次会被退出登录打断'));
    return s && { open: s.id === p.state.activeId, status: s.status, answer: s.messages.at(-1) };
  });
  assert.ok(kept, 'the interrupted conversation is shown');
  assert.equal(kept.answer.content, '正在分析你的日志，');
  assert.equal(kept.answer.interrupted, true);
  assert.deepEqual([kept.open, kept.status], [true, '工作区内修改已启用，可在权限说明中随时关闭']);
  assert.deepEqual(errors, []);
  await close();
});
