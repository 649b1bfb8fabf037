// Model request lines stay within the 220,000 bytes the native side accepts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CUT_MARK, TEXT, fitModelPayload, modelLineBytes } from '../../runtime/task.mjs';
import { createFakeEngine } from './fake-engine.mjs';
import { inProcess, answer, toolCall, task } from './harness.mjs';

const history = (bytes) => [{ role: 'user', content: 'h'.repeat(bytes - 40) }];

function conversation(rounds, toolText, reasoning = '想'.repeat(300)) {
  const messages = [{ role: 'user', content: '游戏闪退' }];
  for (let r = 0; r < rounds; r++) {
    const calls = [0, 1, 2].map((n) => toolCall(`c${r}-${n}`, { operation: 'read_file' }));
    messages.push({ role: 'assistant', content: '', tool_calls: calls, reasoning_content: reasoning, reasoning_receipt: { signature: 's' + r } });
    for (const call of calls) messages.push({ role: 'tool', content: toolText, tool_call_id: call.id });
  }
  return { messages, previousMessages: history(80_000), mode: 'read' };
}

test('the oldest tool results are cut first and marked; reasoning is never cut', async (t) => {
  for (const [name, toolText] of [
    ['18 results of 12,000 CJK characters', '日'.repeat(12_000)],
    ['results that JSON escapes double', '"\\'.repeat(6_000)]
  ]) {
    await t.test(name, () => {
      const payload = conversation(6, toolText);
      assert.ok(modelLineBytes(payload) > 220_000);
      const fitted = fitModelPayload(payload);
      assert.ok(modelLineBytes(fitted) <= 220_000);
      const tools = fitted.messages.filter((m) => m.role === 'tool');
      const cut = tools.map((m) => m.content.endsWith(CUT_MARK));
      assert.ok(cut.includes(false) && cut.includes(true));
      assert.equal(cut.indexOf(false), cut.lastIndexOf(true) + 1, 'only a leading run of results is cut');
      assert.deepEqual(fitted.messages.filter((m) => m.role !== 'tool'), payload.messages.filter((m) => m.role !== 'tool'));
      assert.deepEqual(fitted.previousMessages, payload.previousMessages);
      assert.equal(payload.messages.at(-1).content, toolText, 'the original payload is left alone');
    });
  }
});

test('a request that fits is sent unchanged; one that cannot fit fails the round', () => {
  const small = conversation(1, '短');
  assert.equal(fitModelPayload(small), small);
  const reasoning = conversation(2, '短', '思'.repeat(32_000));
  assert.throws(() => fitModelPayload(reasoning), { message: TEXT.contextTooLong });
});

test('a whole task of long tool results never writes a line above 220,000 bytes', async () => {
  const { engine } = createFakeEngine();
  const s = inProcess(engine);
  const longest = [];
  const messages = [...history(80_000), { role: 'user', content: '检查日志' }];
  const { end, requests } = await s.drive(task('', { messages }), (kind) => {
    if (kind === 'tool') return { result: '日'.repeat(12_000) };
    return { result: answer('', [0, 1, 2].map((n) => toolCall('c' + n + Math.random(), { operation: 'read_file' }))) };
  });
  for (const r of requests) longest.push(Buffer.byteLength(JSON.stringify(r)));
  assert.equal(requests.filter((r) => r.kind === 'tool').length, 18);
  assert.ok(Math.max(...longest) <= 220_000, `longest line ${Math.max(...longest)}`);
  assert.deepEqual(end, { type: 'error', message: TEXT.roundLimit });
});
