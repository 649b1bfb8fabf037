// The child's side of the line protocol: one JSON object per line on
// standard input and standard output.
import { randomUUID } from 'node:crypto';
import { ENGINE_NAME, TEXT, cutText, isSet, runTask, utf8Bytes } from './task.mjs';

export const MAX_INPUT_LINE_UNITS = 220_000;
export const MAX_INPUT_TOTAL_BYTES = 3_000_000;
export const PROTOCOL_INVALID = 'DSH 协议无效';
export const INPUT_TOO_LONG = '运行时消息过长';

function failureText(error) {
  return cutText(error instanceof Error ? String(error.message) : String(error));
}

// `version` is the engine's, for the `ready` line; `loadEngine()` gives the
// engine itself. `exit(code)` ends the process. Every exit that follows a line waits for
// that line's write callback: a pipe write is asynchronous, and exiting
// earlier would cut the last line off.
export function startAdapter({ version, loadEngine, input, output, exit }) {
  const pending = new Map();
  let started = false;
  let closing = false;
  let totalBytes = 0;
  let partial = '';

  function writeLine(value, done) {
    output.write(JSON.stringify(value) + '\n', done);
  }

  function stopReading() {
    input.removeListener('data', onData);
    input.removeListener('end', onEnd);
    input.destroy();
  }

  function fatal(message) {
    if (closing) return;
    closing = true;
    stopReading();
    writeLine({ type: 'error', message }, () => exit(1));
  }

  function finish(line) {
    if (closing) return;
    closing = true;
    writeLine(line, () => {
      stopReading();
      exit(0);
    });
  }

  function call(kind, payload, signal) {
    return new Promise((resolve, reject) => {
      if (signal && signal.aborted) {
        reject(new Error(TEXT.stopped));
        return;
      }
      const callId = randomUUID();
      const onAbort = () => {
        pending.delete(callId);
        reject(new Error(TEXT.stopped));
      };
      const settle = (fn) => (value) => {
        if (signal) signal.removeEventListener('abort', onAbort);
        fn(value);
      };
      if (signal) signal.addEventListener('abort', onAbort, { once: true });
      pending.set(callId, { resolve: settle(resolve), reject: settle(reject) });
      writeLine({ type: 'request', callId, kind, payload });
    });
  }

  function onLine(line) {
    totalBytes += utf8Bytes(line);
    if (line.length > MAX_INPUT_LINE_UNITS || totalBytes > MAX_INPUT_TOTAL_BYTES) return fatal(INPUT_TOO_LONG);
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return fatal(PROTOCOL_INVALID);
    }
    if (typeof message !== 'object' || message === null || Array.isArray(message)) return fatal(PROTOCOL_INVALID);
    if (message.type === 'reply') {
      const waiting = typeof message.callId === 'string' ? pending.get(message.callId) : undefined;
      if (!waiting) return fatal(PROTOCOL_INVALID);
      pending.delete(message.callId);
      if (isSet(message.error)) waiting.reject(new Error(cutText(String(message.error))));
      else waiting.resolve(message.result === undefined ? null : message.result);
      return;
    }
    if (message.type === 'start' && !started) {
      started = true;
      runTask(loadEngine, message.input, call).then(
        (result) => finish({ type: 'done', result }),
        (error) => finish({ type: 'error', message: failureText(error) })
      );
      return;
    }
    fatal(PROTOCOL_INVALID);
  }

  // Lines end at a line feed; a carriage return right before it is dropped.
  // A line that grows past the cap is refused before its end arrives.
  function onData(chunk) {
    partial += chunk;
    let at;
    while (!closing && (at = partial.indexOf('\n')) >= 0) {
      let line = partial.slice(0, at);
      partial = partial.slice(at + 1);
      if (line.endsWith('\r')) line = line.slice(0, -1);
      onLine(line);
    }
    if (closing) return;
    const open = partial.endsWith('\r') ? partial.length - 1 : partial.length;
    if (open > MAX_INPUT_LINE_UNITS || totalBytes + utf8Bytes(partial) > MAX_INPUT_TOTAL_BYTES + 1) fatal(INPUT_TOO_LONG);
  }

  function onEnd() {
    if (!closing) exit(0);
  }

  input.setEncoding('utf8');
  input.on('data', onData);
  input.on('end', onEnd);
  writeLine({ type: 'ready', engine: ENGINE_NAME, version });
}
