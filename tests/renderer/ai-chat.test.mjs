// The assistant's chat in headless Chromium: the markdown formatter's safety
// and decorations, the steps beside a growing answer, and the chat view
// (welcome, items, times, durations, turn bar, following the newest text).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startEnv, loadScripts, pauseClock, toastShown } from './harness/index.mjs';

const OUT = process.env.QEL_SCREENSHOT_DIR || join(tmpdir(), 'qel-page-screens');
mkdirSync(OUT, { recursive: true });

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

async function openShell(opts = {}) {
  const shell = await env.open({ reducedMotion: true, goto: false, ...opts });
  await shell.page.clock.install();
  await shell.page.goto(shell.url);
  await shell.page.waitForSelector('#app-root:not(.hidden)');
  await shell.waitForCall('startup_finish');
  return shell;
}

// Renders markdown into a fresh element and reports what came out.
const renderMd = (page, md) => page.evaluate((text) => {
  document.querySelectorAll('.probe').forEach((p) => p.remove());
  const el = document.createElement('div');
  el.className = 'ai-body probe';
  el.style.cssText = 'position:fixed;left:220px;top:80px;right:40px;z-index:100;background:#fff';
  document.body.appendChild(el);
  AiMessageFormat.render(el, text);
  return {
    html: el.innerHTML,
    text: el.textContent,
    links: Array.from(el.querySelectorAll('a')).map((a) => ({ href: a.getAttribute('href'), title: a.getAttribute('title'), text: a.textContent })),
    scripts: el.querySelectorAll('script, img, iframe, object').length,
    handlers: Array.from(el.querySelectorAll('*')).some((n) => Array.from(n.attributes).some((a) => /^on/i.test(a.name) || /javascript:/i.test(a.value))),
    paths: Array.from(el.querySelectorAll('.ai-inline-path code')).map((c) => c.textContent)
  };
}, md);

test('formatter: outside markdown never runs script, only web links stay', async () => {
  const shell = await openShell();
  const { page } = shell;
  await page.evaluate(() => { window.__pwned = 0; });
  const cases = [
    ['<script>window.__pwned = 1</script>', (r) => assert.match(r.text, /<script>window.__pwned = 1<\/script>/)],
    ['hi <img src=x onerror="window.__pwned = 2"> there', (r) => assert.match(r.text, /<img src=x onerror=/)],
    ['[run](javascript:window.__pwned=3)', (r) => assert.deepEqual(r.links, [{ href: null, title: null, text: 'run' }])],
    ['![地图截图](https://qel-site.example/a.png) and ![](https://x.example/b.png)', (r) => assert.equal(r.text.trim(), '地图截图 and 图片')],
    ['[rel](/api/x) [data](data:text/html,<b>x</b>) [file](file:///etc/passwd)', (r) => assert.ok(r.links.every((l) => l.href === null), JSON.stringify(r.links))],
    ['[站点](https://qel-site.example/a?b=1 "说明")', (r) => assert.deepEqual(r.links, [{ href: 'https://qel-site.example/a?b=1', title: '说明', text: '站点' }])],
    ['<a href="https://x.example" onclick="window.__pwned=4">raw</a>', (r) => assert.equal(r.links.length, 0)]
  ];
  for (const [md, check] of cases) {
    const r = await renderMd(page, md);
    assert.equal(r.scripts, 0, md);
    assert.equal(r.handlers, false, md);
    check(r);
  }
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  assert.equal(await page.evaluate(() => window.__pwned), 0);
  shell.assertClean();
  await shell.close();
});

test('formatter: links open only through open_external, a failure gives the toast', async () => {
  const shell = await openShell();
  const { page } = shell;
  let refuse = false;
  shell.on('open_external', () => (refuse ? shell.reject('无法打开') : null));
  await renderMd(page, '[a](https://qel-site.example/x) [b](http://example.org/y)');
  const before = page.url();
  await page.click('.probe a >> nth=0');
  await page.click('.probe a >> nth=1');
  await shell.waitForCall('open_external', { count: 2 });
  assert.deepEqual(shell.callsOf('open_external').map((c) => c.args.url), ['https://qel-site.example/x', 'http://example.org/y']);
  assert.equal(page.url(), before, 'the page did not navigate');
  refuse = true;
  await page.click('.probe a >> nth=0');
  await toastShown(page, null, '无法打开链接');
  await shell.close();
});

test('formatter: inline paths, code blocks, kept attributes and no rebuild of unchanged text', async () => {
  const shell = await openShell();
  const { page } = shell;
  const r = await renderMd(page, [
    'Try `C:\\Games\\BeamNG` or `d:/mods`, `\\\\srv\\x`, `/x`, `%APPDATA%\\x`, `~/x`; not `npm install`, `C:` or `%PATH%`.',
    '',
    '| a | b |', '|:--|--:|', '| 1 | 2 |',
    '',
    '3. three', '4. four',
    '',
    '```js', 'const a = 1;', '```',
    '',
    '```', 'plain', '```',
    '',
    '```<img src=x onerror=alert(1)>', 'x', '```'
  ].join('\n'));
  assert.deepEqual(r.paths, ['C:\\Games\\BeamNG', 'd:/mods', '\\\\srv\\x', '/x', '%APPDATA%\\x', '~/x']);
  assert.equal(r.scripts, 0);
  assert.equal(r.handlers, false);
  const shape = await page.evaluate(() => {
    const el = document.querySelector('.probe');
    return {
      align: Array.from(el.querySelectorAll('th, td')).map((c) => c.getAttribute('align')),
      start: el.querySelector('ol').getAttribute('start'),
      langs: Array.from(el.querySelectorAll('.ai-code-heading > span')).map((s) => s.textContent),
      copyLabels: Array.from(el.querySelectorAll('.ai-copy')).map((b) => [b.textContent, b.getAttribute('aria-label'), b.title, b.type])
    };
  });
  assert.deepEqual(shape.align, ['left', 'right', 'left', 'right']);
  assert.equal(shape.start, '3');
  assert.equal(shape.langs[0], 'js');
  assert.equal(shape.langs[1], '代码');
  assert.equal(shape.langs.length, 3);
  assert.ok(shape.copyLabels.every(([t, l, ti, ty]) => t === l && l === ti && ty === 'button' && /^复制(代码|路径)$/.test(t)));

  const same = await page.evaluate(() => {
    const el = document.createElement('div');
    AiMessageFormat.render(el, '**x**');
    const a = el.firstElementChild;
    AiMessageFormat.render(el, '**x**');
    const b = el.firstElementChild;
    AiMessageFormat.render(el, '**y**');
    return [a === b, el.firstElementChild === a];
  });
  assert.deepEqual(same, [true, false]);
  await shell.close();
});

test('copy buttons: clipboard API, the copy command, and a refusal', async () => {
  const shell = await openShell();
  const { page } = shell;
  await page.evaluate(() => {
    window.copied = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: (t) => { window.copied.push(['api', t]); return Promise.resolve(); } } });
  });
  // "已复制" goes back after 1.2 s: with the clock running, a busy machine's first look came later.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await renderMd(page, '```sh\nnpm ci\n\n```\n\n`C:\\x`');
  await page.click('.ai-code-heading .ai-copy');
  await page.waitForFunction(() => document.querySelector('.ai-code-heading .ai-copy').textContent === '已复制');
  assert.deepEqual(await page.evaluate(() => window.copied), [['api', 'npm ci\n']]);
  await page.clock.fastForward(1300);
  await page.waitForFunction(() => document.querySelector('.ai-code-heading .ai-copy').textContent === '复制代码');

  await page.evaluate(() => {
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: undefined });
    document.execCommand = (cmd) => { window.copied.push([cmd, document.activeElement.value]); return window.allowCopy; };
    window.allowCopy = true;
  });
  await page.click('.ai-inline-path .ai-copy');
  await page.waitForFunction(() => document.querySelector('.ai-inline-path .ai-copy').classList.contains('copied'));
  assert.deepEqual((await page.evaluate(() => window.copied)).at(-1), ['copy', 'C:\\x']);
  assert.equal(await page.evaluate(() => document.querySelectorAll('textarea[readonly]').length), 0, 'the helper field is gone');
  await page.evaluate(() => { window.allowCopy = false; });
  await page.click('.ai-code-heading .ai-copy');
  await toastShown(page, null, '复制失败，请手动选择内容复制');
  await shell.close();
});

test('step summaries', async () => {
  const ctx = await loadScripts(['lib.js', 'components/ai-chat-details.js'], { document: {} });
  const s = (outcome, status = '') => ({ outcome, status, label: 'x' });
  const cases = [
    [[s('checked'), s('failed')], 'attention', '诊断操作 · 需要你查看'],
    [[s(undefined, '等待你确认修改')], 'attention', '诊断操作 · 需要你查看'],
    [[s('checked'), s('running')], 'running', '正在检查 · 2 项'],
    [[s('checked'), s(undefined, '已执行隔离'), s('verify')], 'complete', '已完成 1 项检查 · 2 项修复待验证'],
    [[s(undefined, '检查完成'), s('cancelled')], 'complete', '已完成 1 项检查 · 1 项已取消'],
    [[s(undefined, '已检查')], 'complete', '已完成 1 项检查']
  ];
  for (const [steps, state, text] of cases) {
    assert.deepEqual({ ...ctx.AiChatDetails.summaryOf(steps) }, { state, text }, JSON.stringify(steps));
  }
});

// A chat view mounted in the content area, with a conversation the test edits.
async function mountView(page) {
  await page.evaluate(() => {
    const box = document.createElement('div');
    box.id = 'view-box';
    box.style.cssText = 'position:fixed;left:200px;top:60px;right:20px;bottom:20px;display:flex;flex-direction:column;z-index:50;background:var(--bg2);border-radius:14px';
    document.body.appendChild(box);
    window.answering = null;
    window.suggested = [];
    window.view = AiAssistant.parts.createChatView(box, {
      suggest: (t) => window.suggested.push(t),
      answering: (s) => s === window.answering
    });
  });
}

test('steps stay where the first operation began while the answer streams below', async () => {
  const shell = await openShell();
  const { page } = shell;
  await mountView(page);
  const state = await page.evaluate(() => {
    const head = 'a'.repeat(120);
    const msg = { role: 'assistant', content: head, localSteps: [{ textOffset: 120, label: '读取日志', status: '正在执行', outcome: 'running' }] };
    window.session = { id: 's1', messages: [{ role: 'user', content: '为什么' }, msg], followLatest: true };
    window.answering = window.session;
    msg.startedAt = Date.now();
    view.draw(session);
    const art = document.querySelector('.ai-message.assistant');
    const details = art.querySelector('.ai-steps');
    msg.content = head + '\n\n后续的**结论**';
    msg.localSteps[0].outcome = 'checked';
    msg.localSteps[0].status = '已检查';
    view.draw(session);
    return {
      before: art.querySelector('.ai-text-before').textContent.trim(),
      after: art.querySelector('.ai-text-after').textContent.trim(),
      afterHidden: art.querySelector('.ai-text-after').hidden,
      sameDetails: details === art.querySelector('.ai-steps'),
      summary: art.querySelector('.ai-steps > summary').textContent,
      rows: Array.from(art.querySelectorAll('.ai-step')).map((r) => [r.textContent, r.dataset.state])
    };
  });
  assert.equal(state.before, 'a'.repeat(120));
  assert.equal(state.after, '后续的结论');
  assert.equal(state.afterHidden, false);
  assert.equal(state.sameDetails, true);
  assert.equal(state.summary, '已完成 1 项检查');
  assert.deepEqual(state.rows, [['读取日志已检查', 'checked']]);
  shell.assertClean();
  await shell.close();
});

test('chat view: welcome, items, times, durations and the turn bar', async () => {
  const shell = await openShell();
  const { page } = shell;
  await mountView(page);
  const welcome = await page.evaluate(() => {
    window.session = { id: 's1', messages: [], followLatest: true };
    view.draw(session);
    return Array.from(document.querySelectorAll('.ai-welcome, .ai-welcome button')).map((e) => e.textContent);
  });
  assert.equal(welcome[0].startsWith('描述问题，帮你解决'), true);
  assert.deepEqual(welcome.slice(1), ['模组下载失败，应该怎么排查？', '进服提示缺少模组，应该检查什么？', 'BeamNG 启动后报错，需要提供哪些信息？', '进服后卡顿、掉帧，应该怎么排查？']);
  await page.click('.ai-suggestion >> nth=1');
  assert.deepEqual(await page.evaluate(() => window.suggested), ['进服提示缺少模组，应该检查什么？']);

  await pauseClock(page);
  const drawn = await page.evaluate(() => {
    const now = Date.now();
    const at = new Date(now); at.setHours(9, 5, 0, 0);
    const old = new Date(2025, 2, 4, 18, 7).getTime();
    const q1 = { role: 'user', content: '<b>第一</b> 个问题' };
    const a1 = { role: 'assistant', content: '', completedAt: old, durationMs: 61500, interrupted: true };
    const q2 = { role: 'user', content: '第二个问题' };
    const a2 = { role: 'assistant', content: '', startedAt: now - 59999 };
    session.messages.push(q1, a1, q2, a2);
    window.answering = session;
    view.draw(session);
    const first = document.querySelector('.ai-message.user');
    a2.content = '**正在**回答';
    a2.completedAt = at.getTime();
    view.draw(session);
    const items = Array.from(document.querySelectorAll('.ai-chat > *'));
    return {
      welcome: !!document.querySelector('.ai-welcome'),
      sameItem: first === document.querySelector('.ai-message.user'),
      classes: items.map((i) => i.className),
      labels: items.map((i) => i.querySelector('.ai-label').textContent),
      bodies: items.map((i) => i.querySelector('.ai-body').textContent.trim()),
      userHtml: first.querySelector('.ai-body').innerHTML,
      durations: items.map((i) => (i.querySelector('.ai-duration').hidden ? '' : i.querySelector('.ai-duration').textContent)),
      times: items.map((i) => (i.querySelector('time').hidden ? '' : i.querySelector('time').textContent)),
      iso: items[1].querySelector('time').dateTime === new Date(old).toISOString(),
      turns: Array.from(document.querySelectorAll('.ai-turn')).map((b) => b.getAttribute('aria-label'))
    };
  });
  assert.equal(drawn.welcome, false);
  assert.equal(drawn.sameItem, true);
  assert.deepEqual(drawn.classes, ['ai-message user', 'ai-message assistant', 'ai-message user', 'ai-message assistant']);
  assert.deepEqual(drawn.labels, ['你', '问题助手', '你', '问题助手']);
  assert.deepEqual(drawn.bodies, ['<b>第一</b> 个问题', '[回答未完成]', '第二个问题', '正在回答']);
  assert.equal(drawn.userHtml, '&lt;b&gt;第一&lt;/b&gt; 个问题');
  assert.deepEqual(drawn.durations, ['', '已停止 · 已处理 1分钟1秒', '', '正在处理 59秒']);
  assert.deepEqual(drawn.times, ['', '3月4日18:07', '', '今天09:05']);
  assert.equal(drawn.iso, true);
  assert.deepEqual(drawn.turns, ['第 1 个问题：<b>第一</b> 个问题', '第 2 个问题：第二个问题']);

  await page.clock.fastForward(2000);
  await page.evaluate(() => view.tick());
  assert.equal(await page.evaluate(() => document.querySelectorAll('.ai-duration')[3].textContent), '正在处理 1分钟1秒');
  const thinking = await page.evaluate(() => {
    const m = { role: 'assistant', content: '', localSteps: [] };
    const s = { id: 's2', messages: [{ role: 'user', content: 'q' }, m] };
    window.answering = s;
    const texts = [];
    view.draw(s); texts.push(document.querySelectorAll('.ai-body')[1].textContent.trim());
    m.localSteps.push({ label: 'x', status: '正在执行', outcome: 'running' });
    view.draw(s); texts.push(document.querySelector('.ai-text-after').textContent.trim());
    m.localSteps.push({ label: 'y', status: '等待你确认', outcome: 'pending' });
    view.draw(s); texts.push(document.querySelector('.ai-text-after').textContent.trim());
    view.draw({ id: 's3', messages: [] });
    texts.push(document.querySelectorAll('.ai-message').length, document.querySelectorAll('.ai-turn').length);
    return texts;
  });
  assert.deepEqual(thinking, ['正在思考…', '正在处理诊断…', '等待你确认本次操作', 0, 0]);
  shell.assertClean();
  await shell.close();
});

test('chat view follows the newest text until the user scrolls away', async () => {
  const shell = await openShell();
  const { page } = shell;
  await mountView(page);
  const gap = () => page.evaluate(() => { const c = view.chat; return c.scrollHeight - c.scrollTop - c.clientHeight; });
  await page.evaluate(() => {
    const msgs = [];
    for (let i = 0; i < 12; i++) msgs.push({ role: 'user', content: '问题 ' + i }, { role: 'assistant', content: '回答\n\n'.repeat(6) + i });
    window.session = { id: 's1', messages: msgs, followLatest: true };
    view.draw(session);
  });
  assert.ok(await gap() <= 12);
  assert.equal(await page.isVisible('.ai-latest'), false);

  await page.mouse.move(700, 300);
  await page.mouse.wheel(0, -600);
  await page.waitForFunction(() => session.followLatest === false);
  await page.waitForSelector('.ai-latest:not([hidden])');
  await page.evaluate(() => { session.messages.at(-1).content += '\n\n更多内容\n\n'.repeat(5); view.draw(session); });
  assert.ok(await gap() > 12, 'new text does not pull the view down');

  await page.click('.ai-latest');
  assert.equal(await page.evaluate(() => session.followLatest), true);
  assert.ok(await gap() <= 12);
  await page.evaluate(() => { session.messages.at(-1).content += '\n\n再多一些\n\n'.repeat(5); view.draw(session); });
  assert.ok(await gap() <= 12, 'following again');

  await page.click('.ai-turn >> nth=2');
  assert.equal(await page.evaluate(() => session.followLatest), false);
  await page.waitForFunction(() => document.querySelectorAll('.ai-turn')[2].classList.contains('current'));
  shell.assertClean();
  await shell.close();
});

test('screenshots: a chat with a table, code, inline paths and steps', async () => {
  for (const viewport of [{ width: 1261, height: 788 }, { width: 900, height: 600 }]) {
    const shell = await openShell({ viewport });
    const { page } = shell;
    await mountView(page);
    await page.evaluate(() => {
      const now = Date.now();
      window.session = {
        id: 's1', followLatest: true,
        messages: [
          { role: 'user', content: '进服提示缺少模组，日志里有 0xC0000005，怎么办？' },
          {
            role: 'assistant', completedAt: now, durationMs: 83000,
            content: '先确认模组目录：`C:\\Users\\me\\AppData\\Local\\BeamNG.drive\\0.32\\mods` 和 `%APPDATA%\\BeamMP-Launcher`。\n\n' +
              '| 检查项 | 结果 |\n|:--|:--:|\n| 模组数量 | 42 |\n| 缺少 | 2 |\n\n```powershell\nGet-ChildItem $env:APPDATA\\BeamMP-Launcher\n```\n\n然后运行 `npm install` 之类的命令不需要。',
            localSteps: [
              { textOffset: 60, label: '列出模组目录', status: '已检查：42 个文件', outcome: 'checked' },
              { textOffset: 60, label: '读取启动器日志', status: '已检查', outcome: 'checked' },
              { textOffset: 60, label: '隔离损坏的模组', status: '已执行，等待验证', outcome: 'verify' }
            ]
          },
          { role: 'user', content: '好的，我再试一次。' },
          { role: 'assistant', content: '好的，如果仍然失败，请把 **最新日志** 发给我。[官网说明](https://qel-site.example/help)', completedAt: now, durationMs: 4200 }
        ]
      };
      view.draw(session);
      document.querySelector('.ai-steps').open = true;
      view.scrollToLatest();
    });
    const name = `ai-chat-${viewport.width}x${viewport.height}.png`;
    await page.screenshot({ path: join(OUT, name) });
    shell.assertClean();
    await shell.close();
  }
});
