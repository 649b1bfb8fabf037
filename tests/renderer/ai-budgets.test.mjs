// The assistant's pure rules: context budgets, durations and reset lines,
// quota readings and failures, well-formed text for the native side.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts, AI_ASSISTANT_SCRIPTS } from './harness/index.mjs';

const { AiAssistant: A } = await loadScripts(AI_ASSISTANT_SCRIPTS, { TextEncoder });
const P = A.parts;
const bytes = (s) => Buffer.byteLength(typeof s === 'string' ? s : JSON.stringify(s), 'utf8');
const lone = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;

test('excerpt: head, telling middle lines and tail within the limit', () => {
  const hundred = 'a'.repeat(100);
  assert.equal(A.excerpt(hundred, 100), hundred);
  const cut = A.excerpt('H'.repeat(29) + 'm'.repeat(52) + 'T'.repeat(19), 99);
  assert.ok(cut.length <= 99);
  assert.ok(cut.startsWith('H'.repeat(29) + '\n[中段关键行摘录'), cut);
  assert.ok(cut.endsWith('\n[末段]\n' + 'T'.repeat(19)), cut);

  const middle = ['x'.repeat(300), 'plain line', 'ERROR: mod missing', 'another', '版本 0.31', 'y'.repeat(300)].join('\n');
  const kept = A.excerpt(middle, 400);
  assert.match(kept, /\[中段关键行摘录，可能省略\]\nERROR: mod missing\n版本 0.31\n\[末段\]/);
  assert.doesNotMatch(kept, /plain line/);

  const none = A.excerpt('q'.repeat(500), 200);
  assert.match(none, /\[中段关键行摘录，可能省略\]\n\n\[末段\]/, 'both markers, nothing between');
});

test('cuts never leave half an emoji', () => {
  const emoji = '😀'.repeat(200);
  for (const limit of [99, 100, 101, 57]) {
    const e = A.excerpt(emoji, limit);
    assert.ok(e.length <= limit);
    assert.doesNotMatch(e, lone, `excerpt to ${limit}`);
  }
  for (const limit of [1800, 1001, 301]) {
    const b = A.byteExcerpt(emoji + '中'.repeat(900), limit);
    assert.ok(bytes(b) <= limit);
    assert.doesNotMatch(b, lone, `byteExcerpt to ${limit}`);
  }
});

test('byteExcerpt of Chinese text is the longest excerpt that fits', () => {
  const cjk = '模组下载失败'.repeat(500);
  const b = A.byteExcerpt(cjk, 1800);
  assert.ok(bytes(b) <= 1800);
  assert.ok(bytes(b) > 1700, `close to the limit, got ${bytes(b)}`);
  assert.equal(A.byteExcerpt('短文本', 1800), '短文本');
});

const pair = (q, a, extra = {}) => [
  { role: 'user', content: q, createdAt: 1 },
  { role: 'assistant', content: a, completedAt: 2, ...extra }
];

test('contextPlan: recent pairs verbatim, older pairs as a numbered digest', () => {
  const thirty = Array.from({ length: 30 }, (_, i) => pair(`问题 ${i + 1}`, `回答 ${i + 1}`)).flat();
  const plan = A.contextPlan(thirty);
  assert.equal(plan.compacted, true);
  const [digest, ack, ...tail] = plan.messages;
  assert.ok(tail.length <= 24);
  assert.equal(tail.at(-1).content, '回答 30');
  assert.match(digest.content, /^\[较早对话关键摘录/);
  assert.match(digest.content, /\n1\.玩家：问题 1\n2\.助手：回答 1\n/);
  assert.equal(ack.role, 'assistant');

  const short = A.contextPlan([...pair('在吗', ''), { role: 'user', content: '孤立的问题' }]);
  assert.deepEqual(JSON.parse(JSON.stringify(short)), {
    messages: [{ role: 'user', content: '在吗' }, { role: 'assistant', content: '[上次回答中断，尚未解决]' }],
    compacted: false
  });

  const giant = A.contextPlan([...pair('早先', '早先回答'), ...pair('日志：' + 'z'.repeat(8000), 'w'.repeat(8000))]);
  assert.equal(giant.messages.length, 2, 'the last pair alone is too long for the tail');
  assert.match(giant.messages[0].content, /1\.玩家：早先\n2\.助手：早先回答\n3\.玩家：日志/);
});

test('contextPlan appends the local step record and marks over-long messages', () => {
  const steps = [{ label: '读取日志', outcome: 'checked', status: '已检查', evidence: '无报错' }, { label: '隔离文件', status: '已取消' }];
  const plan = A.contextPlan(pair('q'.repeat(9000), '答', { localSteps: steps }));
  assert.equal(plan.compacted, true);
  assert.ok(plan.messages[0].content.length <= 8500);
  assert.match(plan.messages[1].content, /\[先前实际工具记录；.*\]\n读取日志：checked：已检查：无报错\n隔离文件：unknown：已取消：$/);
});

test('historyBudget cuts the oldest messages first until the JSON fits', () => {
  const plan = { messages: [{ role: 'user', content: '旧'.repeat(5000) }, { role: 'assistant', content: '新'.repeat(1000) }], compacted: false };
  P.historyBudget(plan, 12000);
  assert.equal(plan.compacted, true);
  assert.ok(bytes(plan.messages) <= 12000);
  assert.equal(plan.messages[1].content, '新'.repeat(1000), 'the newer message is untouched');
  const tiny = P.historyBudget({ messages: [{ role: 'user', content: 'x'.repeat(2000) }], compacted: false }, 10);
  assert.ok(bytes(tiny.messages[0].content) <= 300 && bytes(tiny.messages[0].content) > 200, 'never below 300 bytes');
});

test('boundedTrace cuts tool results only, and fails when that is not enough', () => {
  const huge = { role: 'tool', tool_call_id: 't1', content: 'log line; '.repeat(20000) };
  const trace = [{ role: 'user', content: '为什么进不去' }, { role: 'assistant', content: '', tool_calls: [{ id: 't1' }] }, huge];
  const out = A.boundedTrace(trace);
  assert.ok(bytes(out) <= 76000 && bytes(out) > 72000, `cut near the target, got ${bytes(out)}`);
  assert.equal(huge.content.length, 200000, 'the input is not changed');
  assert.equal(out[0].content, '为什么进不去');
  assert.ok(bytes(A.boundedTrace(trace, 20000)) <= 56000);

  const users = [{ role: 'user', content: 'u'.repeat(50000) }, { role: 'user', content: 'v'.repeat(50000) }];
  assert.throws(() => A.boundedTrace(users), { message: /^本轮思考或日志上下文过长，请分段继续/ });
  const reasoning = [{ role: 'assistant', content: '', reasoning_content: 'r'.repeat(90000) }];
  assert.equal(A.boundedTrace(reasoning)[0].reasoning_content.length, 90000, 'reasoning raises the limit and is never cut');
});

test('durations and reset lines', () => {
  for (const [ms, text] of [[61500, '1分钟1秒'], [59999, '59秒'], [-5, '0秒'], [null, '0秒'], [3600000, '60分钟0秒']]) {
    assert.equal(A.durationText(ms), text, String(ms));
  }
  const now = new Date(2026, 5, 1, 10, 0, 0).getTime();
  assert.equal(A.resetTime(new Date(now + 90 * 60000).toISOString(), now), '额度重置0d 1h 30m (06/01 11:30)');
  assert.equal(A.resetTime(now + 2 * 86400000 + 1, now), '额度重置2d 0h 1m (06/03 10:00)');
  assert.equal(A.resetTime(now - 60000, now), '额度重置0d 0h 0m (06/01 09:59)');
  for (const bad of [null, '', 'soon', undefined]) assert.equal(A.resetTime(bad, now), '首次提问后开始 7 天周期');
});

test('quota readings: percentages, the base allowance and pending requests', () => {
  const now = 1000;
  const cases = [
    [{ remainingPercent: 0.05, baseTokens: 100 }, '<0.1', '99'],
    [{ remainingPercent: 0.5, baseTokens: 100 }, '0.5', '99'],
    [{ remainingPercent: 99.95, baseTokens: 100 }, '99', '<0.1'],
    [{ remainingPercent: 140 }, '100', '0'],
    [{ baseTokens: 1000, firstUsedAt: null, buckets: [{ kind: 'base', granted: 500, spent: 100, held: 50 }, { kind: 'bonus', granted: 9999 }] }, '100', '0'],
    [{ baseTokens: 1000, firstUsedAt: 5, buckets: [{ kind: 'base', granted: 500, spent: 100, held: 50 }] }, '35', '65'],
    [null, '0', '100']
  ];
  for (const [data, remaining, used] of cases) {
    const q = P.quotaReading(data, now);
    assert.equal(q.remainingText, remaining, JSON.stringify(data));
    assert.equal(q.usedText, used, JSON.stringify(data));
  }
  const first = P.quotaReading({ baseTokens: 1000, firstUsedAt: null, buckets: [{ kind: 'base', granted: 200, spent: 0, held: 0 }] }, now);
  assert.equal(first.remaining, 1200, 'unused week plus base buckets');
  assert.equal(P.quotaReading({ remainingTokens: 7 }, now).remaining, 7);
  assert.equal(P.quotaReading({ nextResetAt: 'never' }, now).until, now + 7 * 86400000);
  assert.equal(P.quotaReading({ applications: [{ status: 'rejected' }, { status: 'pending' }] }, now).pending, true);
});

test('quota failures are recognised by their sentences', () => {
  const yes = ['[QUOTA_EXHAUSTED] 本周可用额度不足', '剩余额度不足', '账户可用额度不足，请稍后', '本周额度已经不足', '本周额度\n不足'];
  const no = ['额度不足', '本周额度已用完', '不足本周额度', '', null, 42];
  for (const s of yes) assert.equal(A.quotaFailure(s), true, s);
  for (const s of no) assert.equal(A.quotaFailure(s), false, String(s));
  assert.equal(A.quotaFailure(A.quotaMessage), true);
});

test('text for the native side is made well-formed', () => {
  const half = '问题😀'.slice(0, 3);
  assert.equal(P.wellFormed(half), '问题\ufffd');
  assert.equal(P.wellFormed('\udc00x😀'), '\ufffdx😀');
  const env = JSON.parse(JSON.stringify(P.wellFormedJson({ sessions: [{ id: 'a', messages: [{ content: half, n: 1, ok: true, none: null }] }] })));
  assert.deepEqual(env, { sessions: [{ id: 'a', messages: [{ content: '问题\ufffd', n: 1, ok: true, none: null }] }] });
  assert.doesNotThrow(() => JSON.stringify(env));
  let deep = 'x';
  for (let i = 0; i < 200; i++) deep = [deep];
  assert.doesNotThrow(() => P.wellFormedJson(deep));
});

test('nothing throws on nulls, numbers or huge strings', () => {
  for (const v of [null, undefined, 42, {}, 'x'.repeat(2_000_000)]) {
    assert.doesNotThrow(() => A.excerpt(v, 100));
    assert.doesNotThrow(() => A.byteExcerpt(v, 1000));
    assert.doesNotThrow(() => A.contextPlan(v));
  }
  assert.deepEqual(JSON.parse(JSON.stringify(A.contextPlan([null, 5, { role: 'user' }, { role: 'assistant' }]))),
    { messages: [{ role: 'user', content: '[上次回答中断，尚未解决]' }, { role: 'assistant', content: '[上次回答中断，尚未解决]' }], compacted: false });
});
