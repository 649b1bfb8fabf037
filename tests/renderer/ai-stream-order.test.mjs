// The answer stream's records reach the page before the command settles: headless Chromium
// on the page host with the real native side, answered by the fake community site over TLS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { launchBrowser, nativeSkip, startPageHost, startSite } from './harness/native.mjs';

const USER = 'stream-user';
const PASSWORD = 'stream-' + randomBytes(6).toString('hex');
const skip = nativeSkip();

test('200 small records have all reached the listener, in order, when ai_stream resolves', { skip }, async () => {
  const site = await startSite({ user: USER, password: PASSWORD });
  const control = (path, body) => site.call('POST', path, body);
  const host = await startPageHost({ site });

  // Each record is its own write, the last one right before the end of the answer.
  const chunks = [];
  for (let n = 1; n <= 200; n++) chunks.push({ text: JSON.stringify({ type: 'delta', text: `${n}` }) + '\n' });
  chunks.push({ text: '{"type":"done","usage":{"promptTokens":1,"completionTokens":200}}\n' });
  await control('/__test/script', { path: '/api/ai/chat', method: 'POST', headers: { 'content-type': 'application/x-ndjson' }, chunks });

  const browser = await launchBrowser();
  const page = await (await browser.newContext()).newPage();
  await page.goto(`http://127.0.0.1:${host.port}/#qel-token=${host.token}`);
  const got = await page.evaluate(async ({ user, password }) => {
    const shell = window.__SHELL__;
    await shell.core.invoke('api_request', { method: 'POST', apiPath: '/api/auth/login', body: { account: user, password } });
    const texts = [];
    await shell.event.listen('ai:stream', (e) => texts.push(e.payload.event.text || e.payload.event.type));
    await shell.core.invoke('ai_stream', { body: { requestId: crypto.randomUUID(), messages: [] } });
    return texts.slice();
  }, { user: USER, password: PASSWORD });
  assert.deepEqual(got, [...Array.from({ length: 200 }, (_, i) => `${i + 1}`), 'done']);
});
