// One agent turn on the engine: the provider that turns every model round
// into a "model" request, the `local_diagnostics` tool whose calls become
// "tool" requests, and the checks on the task and on each model answer.

export const ENGINE_NAME = 'DeepSeek Harness';
export const PROVIDER_ID = 'qel';
export const MODEL_ID = 'support';
export const TOOL_NAME = 'local_diagnostics';
export const MAX_ROUNDS = 6;
export const MAX_CALLS = 3;
export const MAX_REASONING_BYTES = 96_000;
export const MAX_INPUT_BYTES = 100_000;
export const MAX_LINE_BYTES = 220_000;
export const MAX_ERROR_UNITS = 1_000;

export const TEXT = {
  roundLimit: '本轮诊断步骤达到上限，请根据已有结果继续追问',
  badAnswer: '模型响应格式无效',
  badCall: '不支持的工具调用',
  noReceipt: '服务端深度思考工具协议尚未就绪，请更新软件或稍后重试',
  missingReasoning: '深度思考记录缺失，已停止继续调用工具',
  contextTooLong: '本轮思考或日志上下文过长，请分段继续；已有检查记录保留在本机，思考记录不会被截断后继续执行',
  operationRefused: '当前权限模式不允许此 operation',
  actionRefused: '不允许此环境操作',
  stopped: '已停止',
  taskFailed: 'DSH 任务执行失败',
  incomplete: 'DSH task did not complete',
  invalidInput: 'Invalid harness input',
  inputTooLarge: 'Harness input too large',
  missingQuestion: 'Missing user question',
  invalidImported: 'Invalid imported conversation',
  systemPrompt: 'DSH system prompt must be owned by the backend',
  badRole: 'Unsupported DSH message role',
  firstRoundChanged: 'DSH first model round differs from the one sent early'
};

// Marks a tool result whose text was shortened to keep a model request line
// within what the native side accepts.
export const CUT_MARK = '\n…[较早的检查结果过长，已截断]';

const READ_OPERATIONS = ['environment', 'list_files', 'read_file', 'search_file', 'hash_file', 'list_backups'];
const WORKSPACE_OPERATIONS = [...READ_OPERATIONS, 'create_directory', 'quarantine_file', 'reset_config', 'restore_backup'];
export const OPERATIONS = {
  off: [],
  read: READ_OPERATIONS,
  workspace: WORKSPACE_OPERATIONS,
  full: [...WORKSPACE_OPERATIONS, 'environment_action']
};
const ACTIONS = ['network_info', 'flush_dns', 'reset_winsock'];

const encoder = new TextEncoder();
export function utf8Bytes(text) {
  return encoder.encode(text).length;
}

// Cuts to at most `units` UTF-16 code units without splitting a surrogate
// pair: a lone half would make the line invalid UTF-8 for the native reader.
export function cutText(text, units = MAX_ERROR_UNITS) {
  if (text.length <= units) return text;
  const code = text.charCodeAt(units - 1);
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? units - 1 : units);
}

export function isSet(value) {
  return !(value === undefined || value === null || value === false || value === 0 || value === '');
}

function isObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function fail(message) {
  throw new Error(message);
}

function textOf(blocks) {
  return (Array.isArray(blocks) ? blocks : [])
    .filter((b) => b && b.type === 'text' && typeof b.text === 'string')
    .map((b) => b.text)
    .join('\n');
}

function toolParameters(operations) {
  return {
    type: 'object',
    properties: {
      operation: { type: 'string', enum: operations },
      root: { type: 'string', enum: ['game', 'downloads', 'launcher'] },
      path: { type: 'string' },
      offset: { type: 'integer', minimum: 0 },
      query: { type: 'string', maxLength: 100 },
      backup_id: { type: 'string' },
      action: { type: 'string', enum: ACTIONS }
    },
    required: ['operation'],
    additionalProperties: false
  };
}

// The engine's conversation as the site's chat service reads it. The engine
// keeps tool results as user-role messages holding one tool-result block;
// they go out as "tool" messages.
export function toWireMessages(request, reasoning) {
  if (typeof request.system === 'string' && request.system !== '') fail(TEXT.systemPrompt);
  const wire = [];
  for (const message of request.messages) {
    const role = message.role;
    if (role === 'system') {
      if (textOf(message.content) !== '') fail(TEXT.systemPrompt);
      continue;
    }
    if (role !== 'user' && role !== 'assistant' && role !== 'tool') fail(TEXT.badRole);
    const blocks = Array.isArray(message.content) ? message.content : [];
    const results = blocks.filter((b) => b && b.type === 'tool-result');
    if (role === 'user' && results.length > 0) {
      for (const result of results) {
        wire.push({ role: 'tool', content: textOf(result.content), tool_call_id: result.toolCallId });
      }
      continue;
    }
    const entry = { role, content: textOf(blocks) };
    const calls = blocks.filter((b) => b && b.type === 'tool-call');
    if (role === 'assistant' && calls.length > 0) {
      entry.tool_calls = calls.map((c) => ({ id: c.id, type: 'function', function: { name: c.name, arguments: c.arguments } }));
      const record = reasoning.get(calls.map((c) => c.id).join('|'));
      if (!record) fail(TEXT.missingReasoning);
      entry.reasoning_content = record.content;
      entry.reasoning_receipt = record.receipt;
    }
    if (role === 'tool') entry.tool_call_id = message.source && message.source.callId;
    wire.push(entry);
  }
  return wire;
}

// Size of a request line around its payload: the call id is always a
// 36-character UUID.
const REQUEST_OVERHEAD = utf8Bytes(JSON.stringify({ type: 'request', callId: 'x'.repeat(36), kind: 'model', payload: null })) - 4;

export function modelLineBytes(payload) {
  return REQUEST_OVERHEAD + utf8Bytes(JSON.stringify(payload));
}

function cutUtf8(text, maxBytes) {
  const bytes = encoder.encode(text);
  if (bytes.length <= maxBytes) return text;
  let end = Math.max(0, maxBytes);
  while (end > 0 && (bytes[end] & 0xc0) === 0x80) end--;
  return new TextDecoder().decode(bytes.subarray(0, end));
}

// Keeps a model request line within the native cap: the oldest tool results
// are shortened first, each keeping a mark; nothing else is touched, least of
// all the reasoning records. Fails the round when that is not enough.
export function fitModelPayload(payload, limit = MAX_LINE_BYTES) {
  let size = modelLineBytes(payload);
  if (size <= limit) return payload;
  const messages = payload.messages.map((m) => ({ ...m }));
  const fitted = { ...payload, messages };
  for (const message of messages) {
    if (message.role !== 'tool') continue;
    let body = message.content;
    // Repeats because JSON escapes can make a cut cost more than its bytes.
    while (body !== '' && (size = modelLineBytes(fitted)) > limit) {
      const over = size - limit + (message.content === body ? utf8Bytes(JSON.stringify(CUT_MARK)) - 2 : 0);
      body = cutUtf8(body, utf8Bytes(body) - over);
      message.content = body + CUT_MARK;
    }
    if (modelLineBytes(fitted) <= limit) break;
  }
  if (modelLineBytes(fitted) > limit) fail(TEXT.contextTooLong);
  return fitted;
}

function checkAnswer(answer, reasoning) {
  if (!isObject(answer) || typeof answer.text !== 'string' || !Array.isArray(answer.calls) || answer.calls.length > MAX_CALLS) {
    fail(TEXT.badAnswer);
  }
  if (isSet(answer.error)) fail(cutText(String(answer.error)));
  for (const call of answer.calls) {
    const fn = isObject(call) ? call.function : undefined;
    if (call.type !== 'function' || typeof call.id !== 'string' || !isObject(fn) || fn.name !== TOOL_NAME || typeof fn.arguments !== 'string') {
      fail(TEXT.badCall);
    }
  }
  if (answer.calls.length > 0) {
    const receipt = answer.reasoningReceipt;
    if (typeof answer.reasoningContent !== 'string' || utf8Bytes(answer.reasoningContent) > MAX_REASONING_BYTES ||
        !isObject(receipt) || typeof receipt.signature !== 'string') {
      fail(TEXT.noReceipt);
    }
    reasoning.set(answer.calls.map((c) => c.id).join('|'), { content: answer.reasoningContent, receipt });
  }
}

function* streamEvents(answer) {
  let index = 0;
  if (answer.text !== '') {
    yield { type: 'block-start', index, blockType: 'text' };
    yield { type: 'text-delta', index, text: answer.text };
    yield { type: 'block-end', index, block: { type: 'text', text: answer.text } };
    index++;
  }
  for (const call of answer.calls) {
    yield { type: 'block-start', index, blockType: 'tool-call' };
    yield { type: 'block-end', index, block: { type: 'tool-call', id: call.id, name: call.function.name, arguments: call.function.arguments } };
    index++;
  }
  if (answer.usage !== undefined && answer.usage !== null) {
    yield { type: 'usage', usage: { inputTokens: answer.usage.promptTokens, outputTokens: answer.usage.completionTokens } };
  }
  yield { type: 'finish', reason: { kind: answer.calls.length > 0 ? 'tool-calls' : 'stop' } };
}

function checkInput(input) {
  if (!isObject(input) || !Array.isArray(input.messages) || input.messages.length === 0 ||
      typeof input.mode !== 'string' || !Object.hasOwn(OPERATIONS, input.mode)) {
    fail(TEXT.invalidInput);
  }
  if (utf8Bytes(JSON.stringify(input)) > MAX_INPUT_BYTES) fail(TEXT.inputTooLarge);
  const question = input.messages[input.messages.length - 1];
  if (!isObject(question) || question.role !== 'user' || typeof question.content !== 'string') fail(TEXT.missingQuestion);
  const imported = input.messages.slice(0, -1);
  for (const m of imported) {
    if (!isObject(m) || typeof m.content !== 'string' || (m.role !== 'user' && m.role !== 'assistant')) fail(TEXT.invalidImported);
  }
  return { question: question.content, imported };
}

// The first model round needs nothing from the engine: its conversation is
// the question alone. It goes out as soon as the task is accepted, and the
// engine loads while the pages ask the AI service; the engine's own first
// round then takes this call over instead of sending another.
function sendFirstRound(call, payload) {
  const stop = new AbortController();
  const reply = call('model', payload, stop.signal);
  reply.catch(() => {});  // a task that fails before its first round never reads it
  return {
    text: JSON.stringify(payload),
    // The engine's abort signal stops the call from here on.
    adopt(signal) {
      if (signal) {
        if (signal.aborted) stop.abort();
        else signal.addEventListener('abort', () => stop.abort(), { once: true });
      }
      return reply;
    }
  };
}

// Runs the task of a `start` line on the engine `loadEngine()` gives.
// `call(kind, payload, signal)` sends one request to the native side and
// settles with its reply.
export async function runTask(loadEngine, input, call) {
  const { question, imported } = checkInput(input);
  const mode = input.mode;
  const state = { rounds: 0, toolCalls: 0, events: 0, failure: undefined };
  const reasoning = new Map();
  const firstQuestion = { role: 'user', content: [{ type: 'text', text: question }] };
  const firstMessages = toWireMessages({ messages: [firstQuestion] }, reasoning);
  let firstRound = sendFirstRound(call, fitModelPayload({ messages: firstMessages, previousMessages: imported, mode }));
  const engine = await loadEngine();

  class Provider extends engine.ProviderBase {
    providerInfo(id) {
      return { id, name: '岚途客 AI 后端' };
    }

    providerRetryPolicy() {
      return { mode: 'normal', maxRetries: 0, retryableCodes: [], initialDelayMs: 0, maxDelayMs: 0, jitterRatio: 0 };
    }

    async *stream(request) {
      state.rounds++;
      if (state.rounds > MAX_ROUNDS) fail(TEXT.roundLimit);
      const payload = fitModelPayload({ messages: toWireMessages(request, reasoning), previousMessages: imported, mode });
      let answer;
      if (firstRound) {
        const sent = firstRound;
        firstRound = undefined;
        if (JSON.stringify(payload) !== sent.text) fail(TEXT.firstRoundChanged);
        answer = await sent.adopt(request.signal);
      } else {
        answer = await call('model', payload, request.signal);
      }
      checkAnswer(answer, reasoning);
      yield* streamEvents(answer);
    }
  }

  const ctx = engine.createContext();
  const services = [];
  let handle;
  try {
    for (const service of engine.SERVICES) {
      const fiber = ctx.plugin(service);
      services.push(fiber);
      await fiber;
    }
    ctx.effect(() => ctx.llm.registerAdapter([PROVIDER_ID], new Provider()));
    ctx.effect(() => ctx.systemPrompt.section({ name: 'qel-backend-owned-prompt', order: 0, text: '', complete: true }));
    ctx.on('session/event', (_session, event) => {
      state.events++;
      if (event && event.type === 'turn/end' && event.data?.reason?.kind !== 'completed' && state.failure === undefined) {
        state.failure = TEXT.incomplete;
      }
    });
    ctx.on('agent/error', (payload) => {
      const message = payload?.error?.message;
      state.failure = typeof message === 'string' && message !== '' ? message : TEXT.taskFailed;
    });
    const operations = OPERATIONS[mode];
    if (operations.length > 0) {
      ctx.effect(() => ctx.tools.register({
        name: TOOL_NAME,
        description: '检查和修复本机游戏环境。原生层校验授权目录、模式和待确认操作。',
        parameters: toolParameters(operations),
        output: { schema: {}, render: (_args, value) => [{ type: 'text', text: JSON.stringify(value) }] },
        async execute(args, exec) {
          if (!isObject(args) || !operations.includes(args.operation)) fail(TEXT.operationRefused);
          if (args.operation === 'environment_action' && (mode !== 'full' || !ACTIONS.includes(args.action))) fail(TEXT.actionRefused);
          state.toolCalls++;
          return call('tool', { request: args, callId: exec.callId }, exec.signal);
        }
      }));
    }
    handle = await ctx.agents.create({ sessionId: input.requestId, agentOptions: { provider: PROVIDER_ID, model: MODEL_ID } });
    handle.agent.followup(engine.createUserMessage({ content: [{ type: 'text', text: question }], source: { kind: 'user' } }));
    await handle.agent.whenIdle();
    if (state.failure !== undefined) fail(state.failure);
    return {
      engine: ENGINE_NAME,
      version: engine.ENGINE_VERSION,
      rounds: state.rounds,
      toolCalls: state.toolCalls,
      events: state.events,
      importedMessages: imported.length
    };
  } finally {
    if (handle) await handle.dispose().catch(() => {});
    reasoning.clear();
    for (const fiber of services.reverse()) await Promise.resolve(fiber.dispose()).catch(() => {});
    await Promise.resolve(ctx.fiber.dispose()).catch(() => {});
  }
}
