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
const script = (rule) => site.call('POST', '/__test/script', { path: '/api/ai/chat', method: 'POST', headers: { 'content-type': 'application/x-ndjson' }, ...rule });

before(async () => {
  if (skip) return;
  site = await startSite({ user: USER, password: PASSWORD });
  host = await startPageHost({ site });
  game = join(tempDir('qel-ai-e2e-game-'), 'BeamNG.drive', '0.32');
  mkdirSync(join(game, 'mods'), { recursive: true });
  mkdirSync(join(game, 'settings'), { recursive: true });
  // Empty but well-formed zip archives.
  for (const name of ['broken.zip', 'good.zip']) writeFileSync(join(game, 'mods', name), Buffer.concat([Buffer.from('PK\x05\x06'), Buffer.alloc(18)]));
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
  await page.waitForSelector('#app-root:not(.hidden)', { timeout: 30000 });
  await page.click('.nav-item[data-page="toolbox"]');
  await page.waitForFunction(() => AiAssistant.parts.page() && AiAssistant.parts.page().state.ready, null, { timeout: 30000 });
  return { page, errors, close };
}

const answer = (page) => page.evaluate(() => {
  const p = AiAssistant.parts.page();
  const s = p.state.sessions.find((x) => x.id === p.state.activeId);
  return { status: s.status, answer: JSON.parse(JSON.stringify(s.messages.at(-1))), busy: !!p.state.answering };
});
const idle = (page) => page.waitForFunction(() => !AiAssistant.parts.page().state.answering, null, { timeout: 120000 });

test('a stop mid-stream and a sign-out each end cleanly, with no runtime left', { skip, timeout: 300000 }, async () => {
  for (const how of ['stop', 'sign-out']) {
    const { page, errors, close } = await openAssistant();
    await script({ chunks: [record({ type: 'delta', text: '正在分析你的日志，' })], end: 'hang' });
    await page.fill('.ai-input', `这次会被${how === 'stop' ? '停止' : '退出登录打断'}`);
    await page.click('.ai-send');
    await page.waitForFunction(() => document.querySelector('.ai-message:last-child')?.textContent.includes('正在分析你的日志'), null, { timeout: 120000 });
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
      await page.waitForFunction(() => !AiAssistant.parts.page().state.userId, null, { timeout: 30000 });
    }
    await until(`the runtime to end after the ${how}`, () => runtimeChildren(host.child.pid).length === 0);
    assert.deepEqual(errors, []);
    await close();
  }
});
