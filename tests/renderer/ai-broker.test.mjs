// The assistant's questions against the fake native side: the agent runtime asks
// through `dsh:event` and waits on `dsh_reply`, each model request streams scripted
// `ai:stream` records before `ai_stream` settles, and local operations answer with
// scripted results and proposals. Also the local access modes, the consent dialog,
// the remembered choice and the confirmation card.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startEnv, loadScripts, DEMO_USER, pauseClock } from './harness/index.mjs';

const OUT = process.env.QEL_SCREENSHOT_DIR || join(tmpdir(), 'qel-page-screens');
mkdirSync(OUT, { recursive: true });
const UID = String(DEMO_USER.uid);
const SCOPE = '5f0c1c7e-3c1a-4a51-9a57-9d7f6a1e2b30';
const ROOTS = { game: '/home/player/.local/share/BeamNG.drive/0.32', downloads: '/home/player/Downloads/mods' };
const STOPPED_STREAM = '已停止回答，当前内容已保留；用量可能等待核对';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

const defer = () => { let resolve, reject; const promise = new Promise((a, b) => { resolve = a; reject = b; }); return { promise, resolve, reject }; };

// The fake native side of one page. `task(rt, args)` plays the agent runtime of one
// `dsh_run`: `await rt.model()` / `await rt.tool(request)` ask the page and give back
// {result, error}; what it returns resolves `dsh_run`, what it throws rejects it.
// `streams` holds one entry per `ai_stream`: a list of records (an object `{hold}`
// in it waits for that promise) and optionally `reject` (a sentence to fail with at the end).
function fakeNative(opts = {}) {
  const n = {
    history: opts.history || null, streams: [], task: opts.task || null, tasks: [], execute: opts.execute || null,
    confirm: opts.confirm || null, scopeId: opts.scopeId || SCOPE, roots: opts.roots || ROOTS, grants: 0,
    replyFails: null, enableGate: null
  };
  let shell;
  const pending = new Map();
  let callNo = 0;
  const runtime = (args) => {
    const rt = {
      args, cancelled: false,
      async ask(kind, payload) {
        const callId = `call-${++callNo}`;
        const waiter = defer();
        pending.set(callId, waiter);
        rt.current = waiter;
        await shell.emit('dsh:event', { requestId: args.requestId, event: { type: 'request', callId, kind, payload } });
        return waiter.promise;
      },
      model(messages = [{ role: 'user', content: args.messages.at(-1).content }]) {
        return rt.ask('model', { messages, previousMessages: args.messages.slice(0, -1), mode: args.mode });
      },
      tool(request) { return rt.ask('tool', { request, callId: `tc-${callNo + 1}` }); }
    };
    return rt;
  };
  n.handlers = {
    ai_history_load: () => ({ envelope: n.history, recovered: false, warning: '' }),
    ai_history_save: (a) => { n.history = a.envelope; return { saved: true, bytes: 1 }; },
    dsh_run: async (args) => {
      const rt = runtime(args);
      n.tasks.push(rt);
      return n.task ? n.task(rt, args) : { engine: 'fake', version: '0', rounds: 0, toolCalls: 0, events: 0, importedMessages: 0 };
    },
    dsh_reply: (a, _c, sh) => {
      if (n.replyFails) return sh.reject(n.replyFails);
      const w = pending.get(a.callId);
      if (!w) return sh.reject('DSH 操作已过期');
      pending.delete(a.callId);
      w.resolve({ result: a.result, error: a.error });
      return null;
    },
    dsh_cancel: (a) => {
      const rt = n.tasks.find((t) => t.args.requestId === a.requestId);
      if (rt && !rt.cancelled) { rt.cancelled = true; if (rt.current) rt.current.reject(new Error('已停止')); }
      return null;
    },
    ai_stream: async ({ body }) => {
      const script = n.streams.shift() || { records: [{ type: 'delta', text: '好的。' }, { type: 'done', usage: null }] };
      const s = { body, cancelled: defer() };
      n.current = s;
      for (const r of script.records) {
        if (r.hold) {
          const stop = await Promise.race([r.hold.then(() => false), s.cancelled.promise.then(() => true)]);
          if (stop) throw new Error(STOPPED_STREAM);
          continue;
        }
        await shell.emit('ai:stream', { requestId: r.requestId || body.requestId, event: r.requestId ? r.event : r });
      }
      if (script.reject) throw new Error(script.reject);
      return null;
    },
    ai_cancel: (a) => { if (n.current && n.current.body.requestId === a.requestId) n.current.cancelled.resolve(); return null; },
    ai_local_status: () => ({ enabled: false, mode: 'read', generation: 1, roots: n.roots, scopeId: n.scopeId }),
    ai_local_set_enabled: async (a) => {
      if (a.enabled && n.enableGate) await n.enableGate;
      return { enabled: a.enabled, mode: a.mode || 'workspace', generation: 2, grant: a.enabled ? `grant-${++n.grants}` : undefined, roots: n.roots, scopeId: n.scopeId };
    },
    ai_local_revoke: () => null,
    ai_local_execute: (a, c, sh) => (n.execute ? n.execute(a, sh) : { entries: [] }),
    ai_local_confirm: (a, c, sh) => (n.confirm ? n.confirm(a, sh) : { cancelled: true, message: '用户拒绝了本次修改，不应重复请求同一操作' })
  };
  n.attach = (sh) => { shell = sh; };
  return n;
}

async function openPage(native, opts = {}) {
  const shell = await env.open({ reducedMotion: true, handlers: native.handlers, ...opts, goto: !opts.clock });
  if (opts.clock) {
    await shell.page.clock.install();
    await shell.page.goto(shell.url);
  }
  native.attach(shell);
  shell.site('GET /api/ai/quota', { success: true, data: { baseTokens: 1000, firstUsedAt: 1, remainingPercent: 72, remainingTokens: 720, nextResetAt: new Date(Date.now() + 3 * 86400000).toISOString(), applications: [], resetSupported: true } });
  await shell.page.waitForSelector('#app-root:not(.hidden)');
  await shell.waitForCall('startup_finish');
  await shell.page.click('.nav-item[data-page="toolbox"]');
  await shell.page.waitForFunction(() => AiAssistant.parts.page() && AiAssistant.parts.page().state.ready, null);
  return shell;
}

// What the shown conversation holds now.
const shown = (page) => page.evaluate(() => {
  const p = AiAssistant.parts.page();
  const s = p.state.sessions.find((x) => x.id === p.state.activeId);
  const last = s.messages.at(-1) || null;
  return { status: s.status, error: s.error, messages: JSON.parse(JSON.stringify(s.messages)), answer: last && JSON.parse(JSON.stringify(last)), busy: !!p.state.answering };
});
// A long text put into the composer as one edit: typing thousands of lines through the input
// machinery takes longer than the test's own point.
const putText = (page, text) => page.$eval('.ai-input', (el, v) => {
  el.focus();
  el.value = v;
  el.dispatchEvent(new Event('input', { bubbles: true }));
}, text);

const idle = (page) => page.waitForFunction(() => !AiAssistant.parts.page().state.answering && document.querySelector('.ai-send:not([hidden])'));

async function ask(page, text) {
  await page.fill('.ai-input', text);
  await page.click('.ai-send');
}

const history = (sessions, permission) => ({
  version: 1, activeId: sessions[0].id, sessions, trash: [], sessionView: 'time', savedAt: 1,
  permissionPreference: permission || { mode: 'read', enabled: false, scopeId: '', fullConsentScope: '' }, quotaBlock: null
});

test('model requests: the reply of each stream, its failures, and other streams ignored', async () => {
  const native = fakeNative();
  const replies = [];
  native.task = async (rt) => {
    for (;;) {
      const r = await rt.model();
      replies.push(r);
      if (r.error) throw new Error(r.error);
      if (!r.result.calls.length) return { engine: 'fake', version: '0', rounds: replies.length, toolCalls: 0, events: 0, importedMessages: 0 };
    }
  };
  const shell = await openPage(native);
  const { page } = shell;
  const callsA = [{ id: 'a', type: 'function', function: { name: 'local_diagnostics', arguments: '{"operation":"environment"}' } }];
  const callsB = [{ id: 'b', type: 'function', function: { name: 'local_diagnostics', arguments: '{"operation":"list_files","root":"game","path":"mods"}' } }];
  const cases = [
    {
      name: 'a later tool_calls record replaces the earlier list; another stream id is ignored',
      streams: [
        { records: [{ type: 'delta', text: '先看看目录。' }, { requestId: 'other-stream', event: { type: 'delta', text: '别的流' } },
          { type: 'tool_calls', calls: callsA, reasoningContent: 'r1', reasoningReceipt: { signature: 's1' } },
          { type: 'tool_calls', calls: callsB, reasoningContent: 'r2', reasoningReceipt: { signature: 's2' } },
          { type: 'done', usage: { promptTokens: 3, completionTokens: 4 } }] },
        { records: [{ type: 'scope', decision: 'clarify' }, { type: 'delta', text: '目录正常。' }, { type: 'done' }] }
      ],
      check: (r, s) => {
        assert.deepEqual(r[0].result, { text: '先看看目录。', calls: callsB, usage: { promptTokens: 3, completionTokens: 4 }, reasoningContent: 'r2', reasoningReceipt: { signature: 's2' } });
        assert.deepEqual(r[1].result, { text: '目录正常。', calls: [], usage: null }, 'no reasoning keys without calls');
        assert.equal(s.answer.content, '先看看目录。\n\n目录正常。');
        assert.equal(s.answer.scope.decision, 'clarify');
        assert.equal(s.status, '');
      }
    },
    {
      name: 'a quota error record with usage pending ends the question as a quota failure',
      streams: [{ records: [{ type: 'error', code: 'QUOTA_EXHAUSTED', message: '本周额度不足', usagePending: true }] }],
      check: (r, s) => {
        assert.deepEqual(r[0], { result: null, error: '[QUOTA_EXHAUSTED] 本周额度不足；预留额度等待核对' });
        assert.equal(s.answer.quotaExhausted, true);
        assert.match(s.answer.content, /^本周可用额度不足/);
        assert.equal(s.status, '');
      }
    },
    {
      name: 'a stream that settles without a terminal record',
      streams: [{ records: [{ type: 'delta', text: '半句' }] }],
      check: (r, s) => {
        assert.deepEqual(r[0], { result: null, error: '回答未完整结束，请稍后重试' });
        assert.equal(s.answer.content, '半句');
        assert.deepEqual([s.status, s.error], ['回答未完整结束，请稍后重试', true]);
      }
    },
    {
      name: 'a rejected stream hands its own sentence back',
      streams: [{ records: [{ type: 'delta', text: 'x'.repeat(3) }], reject: 'AI 响应解析失败' }],
      check: (r) => assert.deepEqual(r[0], { result: null, error: 'AI 响应解析失败' })
    },
    {
      name: 'malformed records are ignored',
      streams: [{ records: [{ type: 'delta', text: 7 }, { type: 'mystery', text: 'x' }, { type: 'tool_calls', calls: 'no' }, { type: 'delta', text: '<img src=x onerror=alert(1)>' }, { type: 'done' }] }],
      check: (r, s) => {
        assert.deepEqual(r[0].result, { text: '<img src=x onerror=alert(1)>', calls: [], usage: null });
        assert.equal(s.answer.content, '<img src=x onerror=alert(1)>');
      }
    }
  ];
  for (const c of cases) {
    replies.length = 0;
    native.streams.push(...c.streams);
    await ask(page, '问题：' + c.name);
    await idle(page);
    const s = await shown(page);
    await t(c.name, () => c.check(replies, s));
  }
  // Every model request went out with the body the service expects.
  const bodies = shell.callsOf('ai_stream').map((c) => c.args.body);
  for (const b of bodies) {
    assert.equal(b.reasoningProtocol, 'deepseek-high-v1');
    assert.equal(b.localTools, false);
    assert.ok(!('localMode' in b));
    assert.match(b.requestId, /^[0-9a-f-]{36}$/);
    assert.equal(b.softwareContext.schema, 1);
  }
  const run = shell.callsOf('dsh_run')[0].args;
  assert.equal(bodies[0].reasoningSessionId, run.requestId);
  assert.equal(run.mode, 'off');
  assert.equal(run.ownerUid, UID);
  assert.equal(await page.$$eval('.ai-message img', (x) => x.length), 0, 'model text never becomes markup');
  shell.assertClean();
  await shell.close();
});

// Runs a check with the case's name in the failure message.
async function t(name, fn) {
  try { await fn(); } catch (e) { e.message = `${name}: ${e.message}`; throw e; }
}

test('the end of a question: continuable failures, the draft guard, continuing a chain', async () => {
  const native = fakeNative();
  const phrases = ['本轮诊断步骤达到上限', '本轮思考或回答达到长度上限', '本轮思考或日志上下文过长', '本轮思考记录过长', '深度思考记录已失效'];
  let failWith = '';
  native.task = async () => { throw new Error(failWith); };
  const shell = await openPage(native);
  const { page } = shell;
  for (const p of phrases) {
    failWith = `DSH 任务执行失败：${p}，请继续`;
    await ask(page, '问 ' + p);
    await idle(page);
    const s = await shown(page);
    await t(p, () => {
      assert.equal(s.answer.continuable, true);
      assert.equal(s.answer.content, failWith);
      assert.deepEqual([s.status, s.error], ['本轮已保存检查进度，可以继续排查', false]);
    });
    assert.equal(await page.isVisible('.ai-continue'), true);
  }
  failWith = '无法启动内置 DSH；请检查安全软件或运行权限';
  await ask(page, '普通失败');
  await idle(page);
  let s = await shown(page);
  assert.equal(s.answer.continuable, undefined);
  assert.deepEqual([s.status, s.error], [failWith, true]);
  assert.equal(await page.isVisible('.ai-continue'), false);

  // The last answer is continuable again; a draft in the composer blocks continuing.
  failWith = phrases[0];
  await ask(page, '再问');
  await idle(page);
  const chain = (await shown(page)).answer.chainId;
  const runs = shell.callsOf('dsh_run').length;
  await page.fill('.ai-input', '我的草稿');
  await page.click('.ai-continue');
  s = await shown(page);
  assert.equal(s.status, '输入框中已有草稿，请先发送或保留草稿');
  assert.equal(shell.callsOf('dsh_run').length, runs);
  await page.fill('.ai-input', '');
  native.task = async () => ({ engine: 'fake', version: '0', rounds: 0, toolCalls: 0, events: 0, importedMessages: 4 });
  await page.click('.ai-continue');
  await idle(page);
  s = await shown(page);
  const sent = shell.callsOf('dsh_run').at(-1).args.messages.at(-1);
  assert.equal(sent.content, '继续上一次排障，先核对已有结果，接着检查尚未解决的部分；不要重复已经执行的修改。');
  assert.equal(s.answer.chainId, chain, 'the continued answer joins the chain');
  assert.equal(s.answer.harness.importedMessages, 4);
  shell.assertClean();
  await shell.close();
});

test('composer: Enter sends, Shift+Enter breaks the line, a long text opens the excerpt dialog and sends nothing', async () => {
  const native = fakeNative();
  const shell = await openPage(native);
  const { page } = shell;
  await page.click('.ai-input');
  await page.keyboard.type('第一行');
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.type('第二行');
  assert.equal(await page.inputValue('.ai-input'), '第一行\n第二行');
  await page.keyboard.press('Enter');
  await idle(page);
  assert.equal(shell.callsOf('dsh_run')[0].args.messages.at(-1).content, '第一行\n第二行');
  assert.equal(await page.inputValue('.ai-input'), '');

  const long = 'ERROR 模组加载失败 0x1f\n' + '正常的一行日志\n'.repeat(1500) + '末尾';
  assert.ok(long.length > 12000);
  await putText(page, long.slice(0, 12001));
  await page.click('.ai-send');
  await page.waitForSelector('.ai-excerpt-dialog[open]');
  await page.setViewportSize({ width: 900, height: 600 });
  await page.screenshot({ path: join(OUT, 'ai-excerpt-900x600.png') });
  const field = await page.inputValue('.ai-excerpt-field');
  assert.ok(field.length <= 11000 && field.startsWith('ERROR 模组加载失败'));
  assert.equal(await page.inputValue('.ai-input'), long.slice(0, 12001), 'the original stays until replaced');
  await page.click('.ai-excerpt-dialog .btn.primary');
  assert.equal(await page.inputValue('.ai-input'), field);
  assert.equal(shell.callsOf('dsh_run').length, 1, 'nothing was sent');
  // Exactly 12,000 characters still go out as they are.
  await putText(page, 'a'.repeat(12000));
  await page.keyboard.press('Enter');
  await idle(page);
  assert.equal(shell.callsOf('dsh_run')[1].args.messages.at(-1).content.length, 12000);
  shell.assertClean();
  await shell.close();
});

// Keys as a busy page takes them: each typed at `typedAt` (its event time says so), taken now.
async function typeTypedAt(page, text, typedAt) {
  const cdp = await page.context().newCDPSession(page);
  for (const ch of text) {
    const key = ch === ' ' ? { key: ' ', code: 'Space', windowsVirtualKeyCode: 32 }
      : { key: ch, code: 'Key' + ch.toUpperCase(), windowsVirtualKeyCode: ch.toUpperCase().charCodeAt(0) };
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', text: ch, timestamp: typedAt / 1000, ...key });
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', timestamp: typedAt / 1000, ...key });
  }
  await cdp.detach();
}

test('composer: a burst of keys keeps the draft at once; the list and the saved history follow once they rest', async () => {
  const native = fakeNative();
  const shell = await openPage(native, { clock: true });
  const { page } = shell;
  await pauseClock(page);
  const saves = shell.callsOf('ai_history_save').length;
  await page.click('.ai-input');
  await page.keyboard.type('mod dow');
  const note = () => page.textContent('.ai-row.active .ai-row-note');
  assert.deepEqual([shell.callsOf('ai_history_save').length, await note()], [saves, '新会话']);
  assert.equal(await page.evaluate(() => AiAssistant.parts.page().state.sessions[0].draft), 'mod dow');
  await page.clock.runFor(1000);
  await page.waitForFunction(() => document.querySelector('.ai-row.active .ai-row-note').textContent === '有草稿');
  await shell.waitForCall('ai_history_save', { where: (a) => JSON.stringify(a.envelope).includes('mod dow') });
  const draftSaves = shell.callsOf('ai_history_save').filter((c) => JSON.stringify(c.args.envelope).includes('"draft":"mod'));
  assert.equal(draftSaves.length, 1, 'one save for the burst');
  shell.assertClean();
  await shell.close();
});

test('composer: keys typed before a click on 发送 but taken after it go out with the question; later keys stay', async () => {
  let running = defer();
  const native = fakeNative({
    task: async () => { await running.promise; return { engine: 'fake', version: '0', rounds: 0, toolCalls: 0, events: 0, importedMessages: 0 }; }
  });
  const shell = await openPage(native);
  const { page } = shell;
  const question = (n) => shell.callsOf('dsh_run')[n].args.messages.at(-1).content;
  const composer = () => page.evaluate(() => {
    const field = document.querySelector('.ai-input');
    return [document.activeElement === field, field.value];
  });
  // The window hands the page a key only once it has taken the one before, so the page's call
  // after the click is answered only after keys still queued: here, once `queued` resolves.
  let queued = defer();
  shell.on('get_app_info', async () => { await queued.promise; return { version: '0' }; });
  const asked = async (n) => shell.waitForCall('get_app_info', { count: n });
  let calls = shell.callsOf('get_app_info').length;
  await page.click('.ai-input');
  // A page a second behind: the keys are taken a second after they were typed, and the click
  // comes in between them; a key typed after the click sends at once.
  let typed = Date.now() - 1000;
  await typeTypedAt(page, 'mod dow', typed);
  await page.click('.ai-send');
  await asked(calls + 1);
  await typeTypedAt(page, 'nload fails', typed);
  assert.equal(shell.callsOf('dsh_run').length, 0);
  await page.keyboard.type('x');
  await shell.waitForCall('dsh_run');
  assert.equal(question(0), 'mod download fails');
  queued.resolve();
  await page.waitForFunction(() => AiAssistant.parts.page().state.answering);
  // While the answer runs the keyboard stays in the composer.
  await page.keyboard.type('next');
  assert.deepEqual(await composer(), [true, 'xnext']);
  running.resolve();
  await idle(page);
  assert.deepEqual(await composer(), [true, 'xnext']);
  assert.equal(shell.callsOf('dsh_run').length, 1);

  // Keys typed before the click and nothing after: the question goes once the page's call
  // comes back with no key having come in meanwhile.
  running = defer();
  queued = defer();
  await page.fill('.ai-input', '');
  calls = shell.callsOf('get_app_info').length;
  typed = Date.now() - 1000;
  await typeTypedAt(page, 'step', typed);
  await page.click('.ai-send');
  await asked(calls + 1);
  await typeTypedAt(page, ' two', typed);
  queued.resolve();
  await shell.waitForCall('dsh_run', { count: 2 });
  assert.equal(question(1), 'step two');
  await page.waitForFunction(() => document.querySelector('.ai-input').value === '');
  running.resolve();
  await idle(page);
  shell.assertClean();
  await shell.close();
});

const quarantine = { operation: 'quarantine_file', root: 'game', path: 'mods/broken.zip' };
const proposal = {
  confirmationRequired: true, operationId: 'op-1', operation: 'quarantine_file', description: '把 broken.zip 移入修复备份',
  target: '/home/player/.local/share/BeamNG.drive/0.32/mods/broken.zip', backupDirectory: '/home/player/.local/share/BeamNG.drive/0.32/qel-repair-backups/1'
};
const workspaceOn = { mode: 'workspace', enabled: true, scopeId: SCOPE, fullConsentScope: '' };

test('tool requests: steps, the card, allow and refuse, evidence, and a repair not repeated in its chain', async () => {
  const native = fakeNative({ history: history([{ id: 's1', messages: [] }], workspaceOn) });
  const replies = [];
  native.task = async (rt) => {
    replies.push(await rt.tool({ operation: 'list_files', root: 'game', path: 'mods' }));
    replies.push(await rt.tool(quarantine));
    return { engine: 'fake', version: '0', rounds: 0, toolCalls: 2, events: 0, importedMessages: 0 };
  };
  native.execute = (a) => (a.request.operation === 'list_files'
    ? { entries: [{ name: 'broken.zip', size: 3 }], note: 'token sk-abcdefghijklmnop Bearer abc.def' } : proposal);
  native.confirm = (a) => (a.approved ? { completed: true, backupId: 'b-1', target: proposal.target, message: '已隔离' }
    : { cancelled: true, message: '用户拒绝了本次修改，不应重复请求同一操作' });
  const shell = await openPage(native);
  const { page } = shell;
  await page.waitForFunction(() => AiAssistant.parts.page().access.enabled());
  assert.equal(shell.callsOf('ai_local_set_enabled')[1].args.scopeIdInput, SCOPE, 'the remembered choice came back');

  await ask(page, 'broken.zip 让游戏报错');
  await page.waitForSelector('.ai-confirm');
  assert.equal(shell.callsOf('dsh_run')[0].args.mode, 'workspace');
  assert.equal(await page.getAttribute('.ai-confirm', 'aria-label'), '允许本次本机操作');
  assert.deepEqual(await page.$$eval('.ai-confirm-fact', (r) => r.map((x) => x.textContent)),
    ['操作隔离模组，游戏将停止加载它', '目标' + proposal.target, '备份执行前创建可恢复备份']);
  assert.equal(await page.textContent('.ai-confirm-note'), '备份位置：' + proposal.backupDirectory);
  assert.deepEqual(await page.$$eval('.ai-step', (r) => r.map((x) => x.textContent)), ['查看相关目录检查完成', '隔离问题模组等待你确认']);
  for (const viewport of [{ width: 1261, height: 788 }, { width: 900, height: 600 }]) {
    await page.setViewportSize(viewport);
    await page.screenshot({ path: join(OUT, `ai-card-${viewport.width}x${viewport.height}.png`) });
  }
  await page.click('.ai-confirm-allow');
  await idle(page);
  let s = await shown(page);
  assert.deepEqual(shell.callsOf('ai_local_confirm').map((c) => c.args), [{ grant: 'grant-1', operationId: 'op-1', approved: true }]);
  const [list, fix] = s.answer.localSteps;
  assert.equal(list.outcome, 'checked');
  assert.ok(!list.evidence.includes('sk-abcdefghijklmnop') && !list.evidence.includes('abc.def'), list.evidence);
  assert.equal((list.evidence.match(/\[敏感信息已隐藏\]/g) || []).length, 2);
  assert.deepEqual([fix.label, fix.status, fix.outcome, fix.backupId, fix.target], ['隔离问题模组', '修复已执行，等待你验证', 'verify', 'b-1', proposal.target]);
  assert.equal(replies[1].result.verificationRequired, true);
  assert.match(replies[1].result.verificationHint, /^仅确认修复操作已执行/);
  assert.equal(await page.$('.ai-confirm'), null, 'the card goes with the decision');

  // Continuing the chain: the same repair answers with the earlier record and runs nothing.
  const chain = s.answer.chainId;
  await page.evaluate((c) => { AiAssistant.parts.page().state.sessions[0].messages.at(-1).continuable = true; AiAssistant.parts.page().select('s1'); }, chain);
  const executes = shell.callsOf('ai_local_execute').length;
  replies.length = 0;
  native.task = async (rt) => { replies.push(await rt.tool(quarantine)); return { engine: 'fake', version: '0', rounds: 0, toolCalls: 1, events: 0, importedMessages: 0 }; };
  await page.click('.ai-continue');
  await idle(page);
  s = await shown(page);
  assert.equal(shell.callsOf('ai_local_execute').length, executes, 'nothing ran');
  assert.equal(replies[0].result.alreadyExecuted, true);
  assert.equal(s.answer.chainId, chain);
  assert.equal(s.answer.localSteps, undefined, 'no step was added');

  // A refusal reads "已取消"; a missing request is refused without a step.
  native.task = async (rt) => {
    replies.push(await rt.tool({ ...quarantine, path: 'mods/other.zip' }));
    replies.push(await rt.ask('tool', { callId: 'x' }));
    replies.push(await rt.ask('weird', {}));
    return { engine: 'fake', version: '0', rounds: 0, toolCalls: 1, events: 0, importedMessages: 0 };
  };
  replies.length = 0;
  await ask(page, '另一个');
  await page.waitForSelector('.ai-confirm');
  await page.click('.ai-confirm-refuse');
  await idle(page);
  s = await shown(page);
  assert.deepEqual(s.answer.localSteps.map((x) => [x.status, x.outcome]), [['已取消', 'cancelled']]);
  assert.deepEqual(replies.slice(1), [{ result: { error: '工具参数格式无效' }, error: null }, { result: null, error: '不支持的 DSH 工具' }]);
  shell.assertClean();
  await shell.close();
});

// Workspace access on, a quarantine asked for, its confirmation card shown and waiting.
async function cardWaiting() {
  const native = fakeNative({ history: history([{ id: 's1', messages: [] }], workspaceOn) });
  native.task = async (rt) => { await rt.tool(quarantine); return {}; };
  native.execute = () => proposal;
  const shell = await openPage(native);
  const { page } = shell;
  await page.waitForFunction(() => AiAssistant.parts.page().access.enabled());
  await ask(page, '隔离它');
  await page.waitForSelector('.ai-confirm');
  return { native, shell, page };
}

test('a double click on 发送 asks once: the second click never lands on 停止回答', async () => {
  const native = fakeNative();
  const hold = defer();
  native.task = async (rt) => { const r = await rt.model(); if (r.error) throw new Error(r.error); return {}; };
  native.streams.push({ records: [{ type: 'delta', text: '正在看' }, { hold: hold.promise }, { type: 'delta', text: '，好了。' }, { type: 'done' }] });
  const shell = await openPage(native);
  const { page } = shell;
  await page.fill('.ai-input', '帮我看看');
  await page.dblclick('.ai-send');
  await page.waitForFunction(() => document.querySelector('.ai-message:last-child')?.textContent.includes('正在看'));
  assert.equal(await page.isVisible('.ai-stop'), true);
  assert.deepEqual([shell.callsOf('dsh_run').length, shell.callsOf('dsh_cancel').length, shell.callsOf('ai_cancel').length], [1, 0, 0]);
  hold.resolve();
  await idle(page);
  const s = await shown(page);
  assert.equal(s.answer.content, '正在看，好了。');
  assert.notEqual(s.answer.interrupted, true);
  shell.assertClean();
  await shell.close();
});

// The repeating timers the assistant's own scripts keep, by period: what wakes an idle page.
const COUNT_TIMERS = `(() => {
  const live = window.__aiTimers = new Map();
  const si = window.setInterval.bind(window), ci = window.clearInterval.bind(window);
  window.setInterval = (fn, ms, ...a) => {
    const id = si(fn, ms, ...a);
    if (/components\\/ai-/.test(new Error().stack || '')) live.set(id, ms);
    return id;
  };
  window.clearInterval = (id) => { live.delete(id); ci(id); };
})();`;

test('an idle page keeps no 1-second timer: it runs only while an answer counts its time', async () => {
  const native = fakeNative();
  const hold = defer();
  native.task = async (rt) => { const r = await rt.model(); if (r.error) throw new Error(r.error); return {}; };
  native.streams.push({ records: [{ type: 'delta', text: '正在看' }, { hold: hold.promise }, { type: 'done' }] });
  const shell = await openPage(native, { initScript: COUNT_TIMERS });
  const { page } = shell;
  const periods = () => page.evaluate(() => Array.from(window.__aiTimers.values()).sort((a, b) => a - b));
  assert.deepEqual(await periods(), [5000]);

  await ask(page, '帮我看看');
  await page.waitForFunction(() => document.querySelector('.ai-message:last-child')?.textContent.includes('正在看'));
  assert.deepEqual(await periods(), [1000, 5000]);
  // The line counts on by itself while the answer runs.
  const line = () => page.$eval('.ai-message:last-child .ai-duration', (e) => e.textContent);
  const first = await line();
  assert.match(first, /^正在处理 \d+秒$/);
  await page.waitForFunction((t) => document.querySelector('.ai-message:last-child .ai-duration').textContent !== t, first);

  hold.resolve();
  await idle(page);
  assert.match(await line(), /^已处理 \d+秒$/);
  assert.deepEqual(await periods(), [5000]);
  shell.assertClean();
  await shell.close();
});

test('stopping: while a card waits, mid-stream, and a failed reply', async () => {
  // A stop while the card waits: refused, nothing is changed, no reply goes out.
  const { native, shell, page } = await cardWaiting();
  assert.equal(await page.textContent('.ai-stop'), '停止回答');
  await page.click('.ai-stop');
  await idle(page);
  let s = await shown(page);
  assert.deepEqual(s.answer.localSteps.map((x) => [x.status, x.outcome]), [['未完成：授权已关闭，未修改文件', 'failed']]);
  assert.equal(s.answer.content, '已停止回答。');
  assert.equal(s.answer.interrupted, true);
  assert.equal(s.status, '已停止回答');
  assert.equal(shell.callsOf('dsh_reply').length, 0);
  assert.equal(shell.callsOf('ai_local_confirm').length, 0);
  assert.equal(shell.callsOf('dsh_cancel').length, 1);
  assert.equal(await page.evaluate(() => AiAssistant.parts.page().access.enabled()), false, 'the stop switched access off');
  await page.evaluate(() => AiAssistant.parts.page().flush());
  assert.equal(native.history.permissionPreference.enabled, true, 'but the remembered choice stays');

  // Mid-stream: the text so far stays; the stream and the task are cancelled.
  const hold = defer();
  native.task = async (rt) => { const r = await rt.model(); if (r.error) throw new Error(r.error); return {}; };
  native.streams.push({ records: [{ type: 'delta', text: '正在看' }, { hold: hold.promise }, { type: 'done' }] });
  await ask(page, '再来');
  await page.waitForFunction(() => document.querySelector('.ai-message:last-child')?.textContent.includes('正在看'));
  await page.click('.ai-stop');
  await idle(page);
  s = await shown(page);
  assert.equal(s.answer.content, '正在看');
  assert.equal(s.answer.interrupted, true);
  assert.equal(shell.callsOf('ai_cancel').length, 1);
  assert.equal(shell.callsOf('dsh_reply').length, 0);

  // A reply the native side refuses becomes an error status and cancels the task.
  native.replyFails = 'DSH 操作已过期';
  native.streams.push({ records: [{ type: 'delta', text: '嗯' }, { type: 'done' }] });
  native.task = async (rt) => { await rt.model(); return {}; };
  await ask(page, '第三个');
  await shell.waitForCall('dsh_cancel', { count: 3 });
  await idle(page);
  s = await shown(page);
  assert.deepEqual(shell.callsOf('dsh_reply').map((c) => c.args.callId).length, 1);
  assert.equal(s.answer.content, '嗯');
  shell.assertClean();
  await shell.close();
});

test('the header names the conversation after its first question; an account change mid-answer keeps the answer for its account', async () => {
  const native = fakeNative();
  const shell = await openPage(native);
  const { page } = shell;
  assert.equal(await page.textContent('.ai-title'), '新会话');
  const hold = defer();
  native.task = async (rt) => { const r = await rt.model(); if (r.error) throw new Error(r.error); return {}; };
  native.streams.push({ records: [{ type: 'delta', text: '正在看你的日志' }, { hold: hold.promise }, { type: 'done' }] });
  await ask(page, '进服后卡顿怎么办');
  await page.waitForFunction(() => document.querySelector('.ai-message:last-child')?.textContent.includes('正在看你的日志'));
  assert.equal(await page.textContent('.ai-title'), '进服后卡顿怎么办');

  // Signed out by the site while the answer streams: it ends with its text and is saved for
  // the account that asked it, never left as "正在分析…".
  await shell.emit('account:changed', { uid: '' });
  await shell.waitForCall('ai_history_save', { where: (a) => a.ownerUid === UID && JSON.stringify(a.envelope).includes('"interrupted":true') });
  const saved = shell.callsOf('ai_history_save').filter((c) => c.args.ownerUid === UID).at(-1).args.envelope;
  const conv = saved.sessions.find((x) => x.messages.some((m) => m.content === '进服后卡顿怎么办'));
  assert.equal(conv.messages.at(-1).content, '正在看你的日志');
  assert.equal(conv.messages.at(-1).interrupted, true);
  assert.ok(conv.messages.at(-1).completedAt > 0);
  assert.equal(conv.status, '账号已变化，回答已停止');
  await shell.waitForCall('ai_cancel');
  assert.equal(await page.textContent('.ai-title'), 'AI 问题助手');
  shell.assertClean();
  await shell.close();
});

test('resultState: the first rule that holds decides', async () => {
  const ctx = await loadScripts(['lib.js', 'components/ai-chat-details.js'], { document: {} });
  const { resultState } = ctx.AiChatDetails;
  const q = { operation: 'quarantine_file' };
  const cases = [
    [q, { cancelled: true, error: 'x' }, '已取消', 'cancelled'],
    [q, { error: '目标文件不存在', completed: true }, '未完成：目标文件不存在', 'failed'],
    [q, { completed: false, message: '文件被占用' }, '未完成：文件被占用', 'failed'],
    [q, { completed: false }, '未完成：操作未成功', 'failed'],
    [q, { completed: true }, '修复已执行，等待你验证', 'verify'],
    [{ operation: 'environment_action', action: 'reset_winsock' }, { completed: true, requiresRestart: true }, '修复已执行，重启后等待你验证', 'verify'],
    [{ operation: 'create_directory' }, { created: true }, '修复已执行，等待你验证', 'verify'],
    [{ operation: 'create_directory' }, { created: false, alreadyExisted: true }, '检查完成，目录已存在', 'checked'],
    [{ operation: 'reset_config' }, { message: '好了' }, '尚未确认操作已执行', 'unknown'],
    [{ operation: 'environment_action', action: 'network_info' }, { completed: true }, '检查完成', 'checked'],
    [{ operation: 'list_files' }, { entries: [] }, '检查完成', 'checked'],
    [{ operation: 'list_files' }, null, '检查完成', 'checked']
  ];
  for (const [req, res, status, outcome] of cases) {
    assert.deepEqual({ ...resultState(req, res) }, { status, outcome }, JSON.stringify([req, res]));
  }
});

test('local access: the picker, the consent of "full" once per scope, a late enabling, pagehide', async () => {
  const native = fakeNative();
  const shell = await openPage(native);
  const { page } = shell;
  const access = () => page.evaluate(() => ({ ...AiAssistant.parts.page().access.state.access, shown: AiAssistant.parts.page().access.state.selectedMode, pref: AiAssistant.parts.page().state.permission }));
  assert.equal(await page.getAttribute('.ai-mode-btn', 'aria-label'), '仅可查看 · 本机访问未启用');
  await page.click('.ai-mode-btn');
  await page.click('.ai-mode-more summary');
  await page.waitForFunction(() => document.querySelector('.ai-mode-roots').textContent.includes('Downloads'));
  assert.equal(await page.textContent('.ai-mode-roots'), ROOTS.game + '；' + ROOTS.downloads);
  for (const viewport of [{ width: 1261, height: 788 }, { width: 900, height: 600 }]) {
    await page.setViewportSize(viewport);
    await page.screenshot({ path: join(OUT, `ai-mode-menu-${viewport.width}x${viewport.height}.png`) });
  }
  await page.setViewportSize({ width: 1261, height: 788 });

  // "full" the first time: the consent dialog; "启用" only with the box ticked.
  await page.click('.ai-mode-item[data-mode="full"]');
  await page.waitForSelector('.ai-consent-dialog[open]');
  assert.equal(await page.textContent('.ai-consent-dialog .ai-dialog-title'), '启用完全权限');
  assert.deepEqual(await page.$$eval('.ai-consent-roots li', (l) => l.map((x) => x.textContent)),
    ['游戏用户目录：' + ROOTS.game, '下载目录：' + ROOTS.downloads]);
  assert.equal(await page.isDisabled('.ai-consent-dialog .btn.primary'), true);
  await page.screenshot({ path: join(OUT, 'ai-consent-1261x788.png') });
  await page.setViewportSize({ width: 900, height: 600 });
  await page.screenshot({ path: join(OUT, 'ai-consent-900x600.png') });
  await page.setViewportSize({ width: 1261, height: 788 });
  // Escape cancels: nothing is enabled.
  await page.keyboard.press('Escape');
  assert.equal(await page.$('.ai-consent-dialog[open]'), null);
  assert.equal(shell.callsOf('ai_local_set_enabled').filter((c) => c.args.enabled).length, 0);
  assert.deepEqual((await access()).pref, { mode: 'full', enabled: false, scopeId: '', fullConsentScope: '' });

  await page.click('.ai-mode-btn');
  await page.click('.ai-mode-item[data-mode="full"]');
  await page.check('.ai-consent-tick input');
  await page.click('.ai-consent-dialog .btn.primary');
  await page.waitForFunction(() => AiAssistant.parts.page().access.enabled());
  let a = await access();
  assert.deepEqual([a.mode, a.grant, a.pref], ['full', 'grant-1', { mode: 'full', enabled: true, scopeId: SCOPE, fullConsentScope: SCOPE }]);
  assert.equal((await shown(page)).status, '完全权限已启用，可在权限说明中随时关闭');
  assert.equal(await page.getAttribute('.ai-mode-btn', 'aria-label'), '完全权限 · 本机访问已启用');

  // Another mode, then "full" again in the same scope: enabled at once.
  await page.click('.ai-mode-btn');
  await page.click('.ai-mode-item[data-mode="read"]');
  await page.waitForFunction(() => AiAssistant.parts.page().access.state.access.mode === 'read' && AiAssistant.parts.page().access.enabled());
  await page.click('.ai-mode-btn');
  await page.click('.ai-mode-item[data-mode="full"]');
  await page.waitForFunction(() => AiAssistant.parts.page().access.state.access.mode === 'full' && AiAssistant.parts.page().access.enabled());
  assert.equal(await page.$('.ai-consent-dialog[open]'), null);

  // The switch off: remembered as not enabled.
  await page.click('.ai-mode-btn');
  await page.click('.ai-mode-switch input');
  a = await access();
  assert.equal(a.enabled, false);
  assert.deepEqual(a.pref, { mode: 'full', enabled: false, scopeId: SCOPE, fullConsentScope: SCOPE });

  // An enabling that answers after a newer switch-off gives its grant back.
  let open;
  native.enableGate = new Promise((r) => { open = r; });
  await page.evaluate(() => { AiAssistant.parts.page().access.choose('workspace'); });
  await shell.waitForCall('ai_local_set_enabled', { where: (x) => x.enabled && x.mode === 'workspace' });
  await page.evaluate(() => AiAssistant.parts.page().access.off({ remember: true }));
  open();
  await shell.waitForCall('ai_local_revoke');
  a = await access();
  assert.equal(a.enabled, false);
  assert.equal(shell.callsOf('ai_local_revoke')[0].args.grant, `grant-${native.grants}`);
  assert.equal(a.pref.enabled, false);
  native.enableGate = null;

  // Closing the window sends the switch-off without waiting.
  const before = shell.callsOf('ai_local_set_enabled').length;
  await page.evaluate(() => window.dispatchEvent(new Event('pagehide')));
  await shell.waitForCall('ai_local_set_enabled', { count: before + 1 });
  assert.deepEqual(shell.callsOf('ai_local_set_enabled').at(-1).args, { enabled: false, scopeIdInput: '', mode: 'read' });
  shell.assertClean();
  await shell.close();
});

test('local access: the remembered choice restored after a load', async () => {
  const cases = [
    { pref: { mode: 'full', enabled: true, scopeId: 'old-scope', fullConsentScope: 'old-scope' }, status: '已记住完全权限；访问范围已变化，请重新确认后启用', enabled: false },
    { pref: { mode: 'full', enabled: true, scopeId: SCOPE, fullConsentScope: 'old-scope' }, status: '已记住完全权限；访问范围已变化，请重新确认后启用', enabled: false },
    { pref: { mode: 'read', enabled: true, scopeId: SCOPE, fullConsentScope: '' }, status: '仅可查看已启用，可在权限说明中随时关闭', enabled: true },
    { pref: { mode: 'workspace', enabled: false, scopeId: SCOPE, fullConsentScope: '' }, status: '', enabled: false }
  ];
  for (const c of cases) {
    const native = fakeNative({ history: history([{ id: 's1', messages: [] }], c.pref) });
    const shell = await openPage(native);
    const { page } = shell;
    if (c.enabled) await page.waitForFunction(() => AiAssistant.parts.page().access.enabled());
    else if (c.status) await page.waitForFunction((x) => AiAssistant.parts.page().state.sessions[0].status === x, c.status);
    await t(JSON.stringify(c.pref), async () => {
      assert.equal((await shown(page)).status, c.status);
      assert.equal(await page.evaluate(() => AiAssistant.parts.page().access.enabled()), c.enabled);
      assert.equal(await page.evaluate(() => AiAssistant.parts.page().access.state.selectedMode), c.pref.mode);
      assert.equal(shell.callsOf('ai_local_set_enabled').filter((x) => x.args.enabled).length, c.enabled ? 1 : 0);
    });
    shell.assertClean();
    await shell.close();
  }
});

test('local access: the switch-offs that stop a running answer, each with its status', async () => {
  const stops = [
    { name: 'a mode chosen', act: (page) => page.evaluate(() => { AiAssistant.parts.page().access.choose('read'); }), status: '已停止回答' },
    { name: 'the card closing access', act: (page) => page.click('.ai-confirm-off'), status: '本机授权已关闭，当前诊断已停止', remembered: false },
    { name: 'installation changed', act: (page, shell) => shell.emit('installation:changed', null), status: '安装目录已变化，本机授权已关闭；启用前请重新确认范围' },
    { name: 'an account change is coming', act: (page) => page.evaluate(() => AiAssistant.prepareAccountChange()), status: '本机授权已关闭，当前诊断已停止' }
  ];
  for (const c of stops) {
    const { native, shell, page } = await cardWaiting();
    await c.act(page, shell);
    await idle(page);
    await page.evaluate(() => AiAssistant.parts.page().flush());
    const s = await shown(page);
    await t(c.name, () => {
      if (c.name !== 'a mode chosen') assert.equal(s.status, c.status);
      assert.equal(s.answer.interrupted, true);
      assert.equal(shell.callsOf('dsh_cancel').length, 1);
      assert.equal(shell.callsOf('dsh_reply').length, 0);
      assert.equal(shell.callsOf('ai_local_confirm').length, 0);
      if (c.remembered === false) assert.equal(native.history.permissionPreference.enabled, false);
    });
    shell.assertClean();
    await shell.close();
  }
});
