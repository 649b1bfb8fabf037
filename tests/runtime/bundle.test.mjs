// The built bundle, spawned as the client runs it: Node 24 with read
// permission on the bundle's folder only, an empty environment and pipes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { writeFileSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { REPO, NODE24, BUNDLE, spawnBundle, answer, toolCall, task } from './harness.mjs';
import { bundleRuntime, ENGINE_VERSION } from '../../runtime/build.mjs';

const PROTOCOL_INVALID = { type: 'error', message: 'DSH 协议无效' };
const TOO_LONG = { type: 'error', message: '运行时消息过长' };

test('ready comes before any input', async () => {
  const s = spawnBundle();
  assert.deepEqual(await s.next(), { type: 'ready', engine: 'DeepSeek Harness', version: ENGINE_VERSION });
  s.close();
  assert.equal(await s.exited, 0);
});

test('the real engine finishes a two-round task with one tool call', async () => {
  const s = spawnBundle();
  await s.next();
  const messages = [{ role: 'user', content: '之前的问题' }, { role: 'assistant', content: '之前的回答' }, { role: 'user', content: '模组为什么没加载' }];
  let round = 0;
  const { end, requests } = await s.drive(task('', { messages }), (kind) => {
    if (kind === 'tool') return { result: { files: ['a.zip'] } };
    round++;
    return { result: round === 1 ? answer('先看看', [toolCall('call_1', { operation: 'list_files', root: 'game' })], { usage: { promptTokens: 5, completionTokens: 7 } }) : answer('已找到') };
  });
  assert.equal(end.type, 'done', JSON.stringify(end));
  assert.equal(end.result.rounds, 2);
  assert.equal(end.result.toolCalls, 1);
  assert.equal(end.result.importedMessages, messages.length - 1);
  assert.equal(end.result.version, ENGINE_VERSION);
  assert.ok(end.result.events > 0);
  assert.deepEqual(requests[1].payload, { request: { operation: 'list_files', root: 'game' }, callId: 'call_1' });
  const wire = requests[2].payload.messages;
  assert.deepEqual(wire.map((m) => m.role), ['user', 'assistant', 'tool']);
  assert.equal(wire[1].content, '先看看');
  assert.deepEqual(wire[1].reasoning_receipt, { signature: 'sig' });
  assert.deepEqual(wire[2], { role: 'tool', content: '{"files":["a.zip"]}', tool_call_id: 'call_1' });
  assert.deepEqual(requests[2].payload.previousMessages, messages.slice(0, 2));
  assert.equal(await s.exited, 0);
});

test('bad input lines end the process with their sentence', async (t) => {
  const pad = (line, units) => line + ' '.repeat(units - line.length);
  const badStart = JSON.stringify({ type: 'start', input: {} });
  const cases = [
    ['a line of 220,000 characters', [pad(badStart, 220_000)], { type: 'error', message: 'Invalid harness input' }, 0],
    ['a line of 220,001 characters', [pad(badStart, 220_001)], TOO_LONG, 1],
    ['a line of 220,001 characters ending in CR LF', [pad(badStart, 220_001) + '\r'], TOO_LONG, 1],
    ['a line of 220,000 characters ending in CR LF', [pad(badStart, 220_000) + '\r'], { type: 'error', message: 'Invalid harness input' }, 0],
    ['bad JSON', ['{"type":'], PROTOCOL_INVALID, 1],
    ['an empty line', [''], PROTOCOL_INVALID, 1],
    ['a list', ['[]'], PROTOCOL_INVALID, 1],
    ['an unknown type', ['{"type":"hello"}'], PROTOCOL_INVALID, 1],
    ['a reply for no call', [JSON.stringify({ type: 'reply', callId: 'nope', result: null, error: null })], PROTOCOL_INVALID, 1],
    ['a second start', [JSON.stringify({ type: 'start', input: task() }), JSON.stringify({ type: 'start', input: task() })], PROTOCOL_INVALID, 1]
  ];
  for (const [name, lines, expected, code] of cases) {
    await t.test(name, async () => {
      const s = spawnBundle();
      await s.next();
      s.sendRaw(lines.map((l) => l + '\n').join(''));
      let line;
      while ((line = await s.next()) && line.type === 'request');
      assert.deepEqual(line, expected);
      assert.equal(await s.exited, code);
    });
  }
});

test('a reply for a call already answered breaks the protocol', async () => {
  const s = spawnBundle();
  await s.next();
  s.send({ type: 'start', input: task() });
  const request = await s.next();
  const reply = { type: 'reply', callId: request.callId, error: null, result: answer('', [toolCall('c', { operation: 'environment' })]) };
  s.send(reply);
  assert.equal((await s.next()).kind, 'tool');
  s.send(reply);
  assert.deepEqual(await s.next(), PROTOCOL_INVALID);
  assert.equal(await s.exited, 1);
});

test('input above 3,000,000 bytes in total ends the process', async (t) => {
  // Padded replies keep a real task going; whitespace after the JSON counts.
  for (const [total, expected] of [[3_000_000, null], [3_000_001, TOO_LONG]]) {
    await t.test(String(total), async () => {
      const s = spawnBundle();
      await s.next();
      const start = JSON.stringify({ type: 'start', input: task() });
      s.send(JSON.parse(start));
      let sent = Buffer.byteLength(start);
      let round = 0;
      let last = null;
      for (;;) {
        const request = await s.next();
        if (request.type !== 'request') {
          last = request;
          break;
        }
        let body;
        if (request.kind === 'tool') body = { result: {} };
        else body = { result: ++round < 6 ? answer('', [0, 1, 2].map((n) => toolCall(`c${round}${n}`, { operation: 'environment' }))) : answer('好') };
        const line = JSON.stringify({ type: 'reply', callId: request.callId, error: null, ...body });
        // Every reply is padded while leaving room for the short ones still to
        // come; the last one brings the total to exactly `total`.
        const room = total - sent - Buffer.byteLength(line);
        const pad = round === 6 ? room : Math.max(0, Math.min(200_000, room - 2_000));
        const padded = line + ' '.repeat(pad);
        sent += Buffer.byteLength(padded);
        s.sendRaw(padded + '\n');
      }
      if (expected) assert.deepEqual(last, expected);
      else assert.equal(last.type, 'done');
      assert.equal(await s.exited, expected ? 1 : 0);
    });
  }
});

test('closing standard input mid-task exits at once with 0', async () => {
  const s = spawnBundle();
  await s.next();
  s.send({ type: 'start', input: task() });
  assert.equal((await s.next()).kind, 'model');
  s.close();
  assert.equal(await s.exited, 0);
  assert.equal(await s.next(), null);
});

test('under the runner\'s flags a write, a spawn, a worker or a read outside the folder fails', () => {
  const dir = mkdtempSync(join(tmpdir(), 'qel-permission-'));
  const probe = join(dir, 'probe.mjs');
  writeFileSync(probe, `
    import fs from 'node:fs';
    import cp from 'node:child_process';
    import { Worker } from 'node:worker_threads';
    const tries = {
      write: () => fs.writeFileSync(${JSON.stringify(join(dir, 'x'))}, 'x'),
      spawn: () => cp.spawnSync('/bin/true'),
      worker: () => new Worker('0', { eval: true }),
      readOutside: () => fs.readFileSync('/etc/hostname'),
      readInside: () => fs.readFileSync(${JSON.stringify(probe)})
    };
    const out = {};
    for (const [name, fn] of Object.entries(tries)) {
      try { fn(); out[name] = 'allowed'; } catch (e) { out[name] = e.code || e.message; }
    }
    console.log(JSON.stringify(out));
  `);
  const run = spawnSync(NODE24, ['--permission', '--allow-fs-read=' + dir, probe], { cwd: dir, env: {}, encoding: 'utf8' });
  rmSync(dir, { recursive: true, force: true });
  const out = JSON.parse(run.stdout);
  assert.deepEqual(out, {
    write: 'ERR_ACCESS_DENIED', spawn: 'ERR_ACCESS_DENIED', worker: 'ERR_ACCESS_DENIED', readOutside: 'ERR_ACCESS_DENIED', readInside: 'allowed'
  });
});

test('the bundle is the same bytes from the same inputs', async () => {
  const { code } = await bundleRuntime();
  assert.ok(Buffer.from(code).equals(readFileSync(BUNDLE)), 'the built runtime.mjs differs from a fresh bundle');
});

test('the native manifest and the pages\' notices carry the same runtime values', async () => {
  const { runInNewContext } = await import('node:vm');
  const window = {};
  runInNewContext(readFileSync(join(REPO, 'renderer/vendor/dsh/notices.js'), 'utf8'), { window });
  const built = JSON.parse(readFileSync(join(dirname(BUNDLE), 'manifest.json'), 'utf8'));
  assert.deepEqual(JSON.parse(JSON.stringify(window.DshOpenSource.manifest)), built);
  assert.equal(built.runtimeBytes, readFileSync(BUNDLE).length);
});
