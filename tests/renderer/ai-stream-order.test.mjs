// The answer stream's records reach the page before the command settles: headless Chromium
// on the page host with the real native side, answered by the fake community site over TLS.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { request } from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const BUILD = resolve(REPO, process.env.QEL_BINARY_DIR || 'build');
const HOST_BIN = join(BUILD, 'tools', 'page-host', 'qel-page-host');
const SITE_BIN = join(BUILD, 'tools', 'fake-site', 'qel-fake-site');
const CHROMIUM = process.env.QEL_CHROMIUM || '/usr/bin/chromium';
const USER = 'stream-user';
const PASSWORD = 'stream-' + randomBytes(6).toString('hex');

const devBuild = () => {
  try { return /#define QEL_DEV_SITE 1/.test(readFileSync(join(BUILD, 'generated', 'qel', 'build_config.hpp'), 'utf8')); } catch { return false; }
};
const skip = !existsSync(HOST_BIN) ? `qel-page-host is not built (${HOST_BIN})`
  : !existsSync(SITE_BIN) ? `qel-fake-site is not built (${SITE_BIN})`
  : !devBuild() ? 'needs a build configured with -DQEL_DEV_SITE=ON' : false;

const cleanups = [];
after(async () => { for (const f of cleanups.reverse()) { try { await f(); } catch { /* already gone */ } } });

function startProc(bin, args, env) {
  const child = spawn(bin, args, { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  cleanups.push(() => child.kill('SIGTERM'));
  const lines = createInterface({ input: child.stdout });
  return new Promise((res, rej) => {
    child.once('exit', (code) => rej(new Error(`${bin} ended with ${code}`)));
    lines.once('line', (line) => res(JSON.parse(line)));
  });
}

test('200 small records have all reached the listener, in order, when ai_stream resolves', { skip, timeout: 120000 }, async () => {
  const site = await startProc(SITE_BIN, ['--listen', '127.0.0.1:0', '--user', `${USER}:${PASSWORD}`], {});
  const ca = readFileSync(site.ca);
  const control = (path, body) => new Promise((res, rej) => {
    const data = Buffer.from(JSON.stringify(body));
    const req = request({ host: '127.0.0.1', port: site.port, path, method: 'POST', ca, servername: site.host,
      headers: { 'content-type': 'application/json', 'content-length': data.length } }, (r) => { r.resume(); r.on('end', res); });
    req.on('error', rej);
    req.end(data);
  });
  const data = mkdtempSync(join(tmpdir(), 'qel-stream-order-'));
  cleanups.push(() => rmSync(data, { recursive: true, force: true }));
  const host = await startProc(HOST_BIN, ['--data', data, '--listen', '127.0.0.1:0'],
    { QEL_DEV_SITE_CONNECT: `127.0.0.1:${site.port}`, QEL_DEV_CA: site.ca });

  // Each record is its own write, the last one right before the end of the answer.
  const chunks = [];
  for (let n = 1; n <= 200; n++) chunks.push({ text: JSON.stringify({ type: 'delta', text: `${n}` }) + '\n' });
  chunks.push({ text: '{"type":"done","usage":{"promptTokens":1,"completionTokens":200}}\n' });
  await control('/__test/script', { path: '/api/ai/chat', method: 'POST', headers: { 'content-type': 'application/x-ndjson' }, chunks });

  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run'] });
  cleanups.push(() => browser.close());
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
