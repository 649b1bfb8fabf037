// The adapter against a fake engine, in process.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Writable, PassThrough } from 'node:stream';
import { createFakeEngine } from './fake-engine.mjs';
import { inProcess, answer, toolCall, task } from './harness.mjs';
import { startAdapter } from '../../runtime/adapter.mjs';
import { OPERATIONS, TEXT } from '../../runtime/task.mjs';

function start(options) {
  const fake = createFakeEngine(options);
  const s = inProcess(fake.engine);
  return { s, seen: fake.seen };
}

// A task whose first model round asks for one tool call with `args`, and
// whose second round answers with text.
function oneCall(args) {
  let round = 0;
  return (kind) => {
    if (kind === 'tool') return { result: { ok: true } };
    round++;
    return { result: round === 1 ? answer('', [toolCall('call-1', args)]) : answer('完成') };
  };
}

test('ready comes first, and the result counts rounds, tool calls, events and imported messages', async () => {
  const { s, seen } = start();
  assert.deepEqual(await s.next(), { type: 'ready', engine: 'DeepSeek Harness', version: '0.0.0-fake' });
  const messages = [{ role: 'user', content: '之前' }, { role: 'assistant', content: '好的' }, { role: 'user', content: '现在呢' }];
  const { end, requests } = await s.drive(task('', { messages }), oneCall({ operation: 'environment' }));
  assert.equal(end.type, 'done');
  assert.deepEqual({ ...end.result, events: end.result.events > 0 }, {
    engine: 'DeepSeek Harness', version: '0.0.0-fake', rounds: 2, toolCalls: 1, events: true, importedMessages: 2
  });
  assert.deepEqual(requests.map((r) => r.kind), ['model', 'tool', 'model']);
  assert.deepEqual(requests[1].payload, { request: { operation: 'environment' }, callId: 'call-1' });
  assert.equal(await s.exited, 0);
  assert.deepEqual(seen.sections, [{ name: 'qel-backend-owned-prompt', order: 0, text: '', complete: true }]);
  assert.deepEqual(seen.disposed, ['agent', 'agentLoop', 'tools', 'systemPrompt', 'llm', 'agents', 'sessionProjections', 'sessions', 'context']);
});

test('model requests carry the wire conversation and the imported history unchanged', async () => {
  const { s } = start();
  const messages = [{ role: 'user', content: '之前' }, { role: 'user', content: '现在呢' }];
  const { requests } = await s.drive(task('', { messages, mode: 'full' }), oneCall({ operation: 'list_backups' }));
  const second = requests[2].payload;
  assert.deepEqual(second.previousMessages, [{ role: 'user', content: '之前' }]);
  assert.equal(second.mode, 'full');
  assert.deepEqual(second.messages, [
    { role: 'user', content: '现在呢' },
    {
      role: 'assistant', content: '',
      tool_calls: [toolCall('call-1', { operation: 'list_backups' })],
      reasoning_content: '思考', reasoning_receipt: { signature: 'sig' }
    },
    { role: 'tool', content: '{"ok":true}', tool_call_id: 'call-1' }
  ]);
});

test('operations offered per mode', async (t) => {
  for (const [mode, expected] of [
    ['off', null],
    ['read', ['environment', 'list_files', 'read_file', 'search_file', 'hash_file', 'list_backups']],
    ['workspace', [...OPERATIONS.read, 'create_directory', 'quarantine_file', 'reset_config', 'restore_backup']],
    ['full', [...OPERATIONS.workspace, 'environment_action']]
  ]) {
    await t.test(mode, async () => {
      const { s, seen } = start();
      const { end } = await s.drive(task('?', { mode }), () => ({ result: answer('好') }));
      assert.equal(end.type, 'done');
      const tool = seen.tools.get('local_diagnostics');
      assert.deepEqual(tool ? tool.parameters.properties.operation.enum : null, expected);
    });
  }
});

test('refused operations and actions reach the model as tool errors and the turn goes on', async (t) => {
  for (const [mode, args, text] of [
    ['read', { operation: 'reset_config' }, TEXT.operationRefused],
    ['workspace', { operation: 'environment_action', action: 'flush_dns' }, TEXT.operationRefused],
    ['full', { operation: 'environment_action', action: 'format_disk' }, TEXT.actionRefused],
    ['read', ['environment'], TEXT.operationRefused]
  ]) {
    await t.test(`${mode} ${JSON.stringify(args)}`, async () => {
      const { s } = start();
      const { end, requests } = await s.drive(task('?', { mode }), oneCall(args));
      assert.equal(end.type, 'done');
      assert.equal(end.result.toolCalls, 0);
      assert.deepEqual(requests.map((r) => r.kind), ['model', 'model']);
      const toolMessage = requests[1].payload.messages.at(-1);
      assert.equal(toolMessage.role, 'tool');
      assert.match(toolMessage.content, new RegExp(text));
    });
  }
});

test('in mode "off" a call of the tool cannot run', async () => {
  const { s } = start();
  const { end, requests } = await s.drive(task('?', { mode: 'off' }), oneCall({ operation: 'environment' }));
  assert.equal(end.type, 'done');
  assert.deepEqual(requests.map((r) => r.kind), ['model', 'model']);
  assert.match(requests[1].payload.messages.at(-1).content, /unknown tool/);
});

test('a failed model round ends the task with its sentence', async (t) => {
  const fourCalls = [1, 2, 3, 4].map((n) => toolCall('c' + n, { operation: 'environment' }));
  const cases = [
    ['the 7th round', (kind) => ({ result: kind === 'tool' ? {} : answer('', [toolCall('c', { operation: 'environment' })]) }), TEXT.roundLimit],
    ['four calls', () => ({ result: answer('', fourCalls) }), TEXT.badAnswer],
    ['no text', () => ({ result: { calls: [] } }), TEXT.badAnswer],
    ['a null answer', () => ({ result: null }), TEXT.badAnswer],
    ['calls without a receipt', () => ({ result: answer('', [toolCall('c', {})], { reasoningReceipt: undefined }) }), TEXT.noReceipt],
    ['a receipt without signature', () => ({ result: answer('', [toolCall('c', {})], { reasoningReceipt: {} }) }), TEXT.noReceipt],
    ['reasoning above 96,000 bytes', () => ({ result: answer('', [toolCall('c', {})], { reasoningContent: '思'.repeat(32_001) }) }), TEXT.noReceipt],
    ['another function', () => ({ result: answer('', [{ ...toolCall('c', {}), function: { name: 'bash', arguments: '{}' } }]) }), TEXT.badCall],
    ['the answer\'s own error', () => ({ result: answer('', [], { error: '配额用尽' }) }), '配额用尽'],
    ['a reply error beside a result', () => ({ result: answer('好'), error: '网络中断' }), '网络中断'],
    ['a reply error of 1,500 characters', () => ({ error: '错'.repeat(1_500) }), '错'.repeat(1_000)]
  ];
  for (const [name, reply, message] of cases) {
    await t.test(name, async () => {
      const { s } = start();
      const { end, requests } = await s.drive(task(), reply);
      assert.deepEqual(end, { type: 'error', message });
      if (name === 'the 7th round') assert.equal(requests.filter((r) => r.kind === 'model').length, 6);
      assert.equal(await s.exited, 0);
    });
  }
});

test('a reply error counts only when it is set', async (t) => {
  for (const [error, outcome] of [[null, 'done'], [false, 'done'], [0, 'done'], ['', 'done'], ['x', 'x'], [1, '1'], [true, 'true']]) {
    await t.test(JSON.stringify(error), async () => {
      const { s } = start();
      const { end } = await s.drive(task(), () => ({ result: answer('好'), error }));
      assert.equal(end.type === 'done' ? 'done' : end.message, outcome);
    });
  }
});

test('the task input is checked before the engine runs', async (t) => {
  const exact = (bytes) => {
    const input = task('');
    const base = Buffer.byteLength(JSON.stringify(input));
    return task('问'.repeat(Math.floor((bytes - base) / 3)) + 'a'.repeat((bytes - base) % 3));
  };
  const cases = [
    ['100,000 bytes', exact(100_000), null],
    ['100,001 bytes', exact(100_001), TEXT.inputTooLarge],
    ['no object', 'start', TEXT.invalidInput],
    ['empty messages', task('', { messages: [] }), TEXT.invalidInput],
    ['a mode in capitals', task('?', { mode: 'Read' }), TEXT.invalidInput],
    ['an inherited mode name', task('?', { mode: 'toString' }), TEXT.invalidInput],
    ['an assistant question', task('', { messages: [{ role: 'assistant', content: '?' }] }), TEXT.missingQuestion],
    ['a question without text', task('', { messages: [{ role: 'user', content: [{ type: 'text' }] }] }), TEXT.missingQuestion],
    ['an earlier tool message', task('', { messages: [{ role: 'tool', content: 'x' }, { role: 'user', content: '?' }] }), TEXT.invalidImported],
    ['an earlier message without text', task('', { messages: [{ role: 'user' }, { role: 'user', content: '?' }] }), TEXT.invalidImported]
  ];
  for (const [name, input, message] of cases) {
    await t.test(name, async () => {
      const { s, seen } = start();
      const { end } = await s.drive(input, () => ({ result: answer('好') }));
      if (message === null) assert.equal(end.type, 'done');
      else {
        assert.deepEqual(end, { type: 'error', message });
        assert.equal(seen.agents.length, 0);
      }
    });
  }
});

test('a system prompt that is not empty fails the round', async () => {
  const { s } = start({ system: '你是助手' });
  const { end, requests } = await s.drive(task(), () => ({ result: answer('好') }));
  assert.deepEqual(end, { type: 'error', message: TEXT.systemPrompt });
  // Only the question went out, before the engine's round was seen.
  assert.deepEqual(requests.map((r) => r.payload.messages), [[{ role: 'user', content: '游戏打不开' }]]);
});

test('the first model request goes out before the engine has loaded, and the engine\'s first round takes it over', async () => {
  let load;
  const { s, seen } = start({ loaded: new Promise((resolve) => { load = resolve; }) });
  await s.next();
  const messages = [{ role: 'user', content: '之前' }, { role: 'user', content: '现在呢' }];
  s.send({ type: 'start', input: task('', { messages }) });
  const first = await s.next();
  assert.deepEqual(first.payload, { messages: [{ role: 'user', content: '现在呢' }], previousMessages: [messages[0]], mode: 'read' });
  assert.equal(seen.agents.length, 0);
  load();
  s.send({ type: 'reply', callId: first.callId, error: null, result: answer('好') });
  const end = await s.next();
  assert.equal(end.type, 'done', JSON.stringify(end));
  assert.equal(end.result.rounds, 1);
  assert.equal(seen.requests.length, 1);
});

test('the early first request is given up when its round is aborted or differs from it', async (t) => {
  await t.test('the engine\'s abort stops the round without waiting for the reply', async () => {
    let load;
    const { s, seen } = start({ loaded: new Promise((resolve) => { load = resolve; }) });
    await s.next();
    s.send({ type: 'start', input: task() });
    assert.equal((await s.next()).kind, 'model');
    load();
    while (seen.requests.length === 0) await new Promise((resolve) => setImmediate(resolve));
    seen.agents[0].cancel();
    assert.deepEqual(await s.next(), { type: 'error', message: TEXT.stopped });
    assert.equal(await s.exited, 0);
  });
  await t.test('a different first round fails the task', async () => {
    const { s } = start({ earlier: [{ role: 'user', content: [{ type: 'text', text: '引擎自己的话' }] }] });
    const { end, requests } = await s.drive(task(), () => ({ result: answer('好') }));
    assert.deepEqual(end, { type: 'error', message: TEXT.firstRoundChanged });
    assert.equal(requests.length, 1);
  });
});

test('a call given up on abort is forgotten, so its late reply breaks the protocol', async () => {
  const { s, seen } = start();
  s.send({ type: 'start', input: task() });
  let line;
  while ((line = await s.next()).type !== 'request');
  s.send({ type: 'reply', callId: line.callId, error: null, result: answer('', [toolCall('c', { operation: 'environment' })]) });
  const toolRequest = await s.next();
  assert.equal(toolRequest.kind, 'tool');
  seen.agents[0].cancel();
  s.send({ type: 'reply', callId: toolRequest.callId, error: null, result: {} });
  assert.deepEqual(await s.next(), { type: 'error', message: 'DSH 协议无效' });
  assert.equal(await s.exited, 1);
  seen.agents[0].release();
});

test('the process exits only after the write of its last line has completed', async (t) => {
  for (const [name, last, code] of [['done', 'done', 0], ['a protocol failure', 'error', 1]]) {
    await t.test(name, async () => {
      let onRequest;
      let onLast;
      const request = new Promise((resolve) => { onRequest = resolve; });
      const lastWrite = new Promise((resolve) => { onLast = resolve; });
      // A slow reader: the write of the last line completes only when released.
      const output = new Writable({
        write(chunk, _encoding, callback) {
          const line = JSON.parse(chunk.toString());
          if (line.type === 'request') onRequest(line);
          if (line.type === last) onLast(callback);
          else callback();
        }
      });
      const input = new PassThrough();
      let exitCode = null;
      const { engine } = createFakeEngine();
      startAdapter({ version: engine.ENGINE_VERSION, loadEngine: async () => engine, input, output, exit: (c) => { exitCode = c; } });
      if (last === 'done') {
        input.write(JSON.stringify({ type: 'start', input: task() }) + '\n');
        const { callId } = await request;
        input.write(JSON.stringify({ type: 'reply', callId, error: null, result: answer('好') }) + '\n');
      } else {
        input.write('{]\n');
      }
      const release = await lastWrite;
      await new Promise((resolve) => setImmediate(resolve));
      assert.equal(exitCode, null);
      release();
      assert.equal(exitCode, code);
    });
  }
});

test('an aborted turn ends the task as not completed', async () => {
  const { s, seen } = start();
  s.send({ type: 'start', input: task() });
  let line;
  while ((line = await s.next()).type !== 'request');
  s.send({ type: 'reply', callId: line.callId, error: null, result: answer('', [toolCall('c', { operation: 'environment' })]) });
  assert.equal((await s.next()).kind, 'tool');
  seen.agents[0].cancel();
  seen.agents[0].release();
  assert.deepEqual(await s.next(), { type: 'error', message: TEXT.incomplete });
  assert.equal(await s.exited, 0);
});
