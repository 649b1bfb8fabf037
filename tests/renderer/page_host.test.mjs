// The page host end to end: the embedded pages served over loopback with their security
// policy, and the injected page API reaching the real dispatcher from headless Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { request } from 'node:http';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const BUILD = resolve(REPO, process.env.QEL_BINARY_DIR || 'build');
const HOST_BIN = join(BUILD, 'tools', 'page-host', 'qel-page-host');
const PAGES = join(REPO, 'renderer');
const API_TAG = '<script src="/.qel-page-host/page-api.js"></script>';
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];
// 1×1 transparent PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');

const CONFIG_FILE = join(BUILD, 'generated', 'qel', 'build_config.hpp');
const CONFIG_TEXT = existsSync(HOST_BIN) && existsSync(CONFIG_FILE) ? readFileSync(CONFIG_FILE, 'utf8') : '';
const SITE_HOST = (/kSiteHost = "([^"]*)"/.exec(CONFIG_TEXT) || [])[1];
const DEV_SITE = /#define QEL_DEV_SITE 1/.test(CONFIG_TEXT);
const SITE_ORIGIN = `https://${SITE_HOST}`;
// Site requests of the real pages must stay on this machine: only development builds can be
// pointed at a closed loopback port.
const skip = !existsSync(HOST_BIN) ? `no ${HOST_BIN}` : !DEV_SITE ? 'needs a QEL_DEV_SITE=ON build' : false;

function pageFiles(dir = PAGES) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...pageFiles(p));
    else out.push('/' + relative(PAGES, p).split(sep).join('/'));
  }
  return out.sort();
}

function scriptHash(text) {
  const lf = text.replace(/\r\n?/g, '\n');
  return `'sha256-${createHash('sha256').update(lf, 'utf8').digest('base64')}'`;
}

let host;
let base;
let token;
let dataRoot;

async function startHost() {
  dataRoot = mkdtempSync(join(tmpdir(), 'qel-page-host-'));
  const child = spawn(HOST_BIN, ['--data', dataRoot, '--listen', '127.0.0.1:0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, QEL_DEV_SITE_CONNECT: '127.0.0.1:9', QEL_DEV_CA: '' },
  });
  const lines = createInterface({ input: child.stdout });
  const ready = await new Promise((resolveReady, reject) => {
    child.once('exit', (code) => reject(new Error(`qel-page-host ended with ${code}`)));
    lines.once('line', (line) => resolveReady(JSON.parse(line)));
  });
  return { child, ready };
}

before(async () => {
  if (skip) return;
  const started = await startHost();
  host = started.child;
  base = `http://127.0.0.1:${started.ready.port}`;
  token = started.ready.token;
  assert.match(token, /^[0-9a-f]{64}$/);
  assert.ok(started.ready.dataDir.startsWith(dataRoot), 'the data folder lies inside --data');
});

after(() => {
  if (host) host.kill('SIGTERM');
  if (dataRoot) rmSync(dataRoot, { recursive: true, force: true });
});

function rawRequest(path, { method = 'GET', headers = {}, body } = {}) {
  const url = new URL(path, base);
  return new Promise((resolveReq, reject) => {
    const all = body ? { 'Content-Length': Buffer.byteLength(body), ...headers } : headers;
    const req = request({ host: '127.0.0.1', port: url.port, path, method, headers: all }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolveReq({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

test('every page file is served with its bytes, HTML with the policy and the page API first', { skip }, async () => {
  const files = pageFiles();
  assert.ok(files.includes('/index.html'));
  for (const key of files) {
    const res = await fetch(base + key);
    assert.equal(res.status, 200, key);
    const body = Buffer.from(await res.arrayBuffer());
    const original = readFileSync(join(PAGES, key.slice(1)));
    if (key.endsWith('.html')) {
      const text = body.toString('utf8');
      assert.equal(text.split(API_TAG).length, 2, `${key}: one page API tag`);
      assert.equal(text.replace(API_TAG, ''), original.toString('utf8'), key);
      assert.ok(res.headers.get('content-security-policy'), key);
    } else {
      assert.ok(body.equals(original), `${key} differs from the file`);
      assert.equal(res.headers.get('content-security-policy'), null, key);
    }
  }
});

test('"/" and unknown paths give index.html; the policy lists every script hash and no loopback', { skip }, async () => {
  const index = await (await fetch(base + '/index.html')).text();
  for (const path of ['/', '/no/such/page', '/settings?x=1']) {
    const res = await fetch(base + path);
    assert.equal(res.status, 200, path);
    assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.equal(await res.text(), index, path);
  }
  const csp = (await fetch(base + '/')).headers.get('content-security-policy');
  const directives = Object.fromEntries(csp.split('; ').map((d) => {
    const [name, ...sources] = d.split(' ');
    return [name, sources];
  }));
  assert.deepEqual(directives['connect-src'], ["'self'", SITE_ORIGIN]);
  assert.deepEqual(directives['img-src'], ["'self'", 'file:', 'data:', SITE_ORIGIN]);
  assert.deepEqual(directives['object-src'], ["'none'"]);
  const expected = pageFiles().filter((k) => k.endsWith('.js'))
    .map((k) => scriptHash(readFileSync(join(PAGES, k.slice(1)), 'utf8')));
  assert.deepEqual([...directives['script-src']].sort(), ["'self'", ...expected].sort());
  assert.doesNotMatch(csp, /127\.0\.0\.1|localhost/);
});

test('the API endpoints need the token, our own host name and our own origin', { skip }, async () => {
  const call = JSON.stringify({ cmd: 'get_app_info', args: {} });
  const port = new URL(base).port;
  const cases = [
    { name: 'no token', headers: {}, status: 403 },
    { name: 'wrong token', headers: { 'X-Qel-Token': 'f'.repeat(64) }, status: 403 },
    { name: 'foreign host name', headers: { 'X-Qel-Token': token, Host: `rebound.example:${port}` }, status: 403 },
    { name: 'foreign origin', headers: { 'X-Qel-Token': token, Origin: 'http://evil.example' }, status: 403 },
    { name: 'good', headers: { 'X-Qel-Token': token, Origin: base }, status: 200 },
  ];
  for (const c of cases) {
    const res = await rawRequest('/invoke', { method: 'POST', headers: { 'Content-Type': 'application/json', ...c.headers }, body: call });
    assert.equal(res.status, c.status, c.name);
  }
  const events = await rawRequest('/events', { headers: {} });
  assert.equal(events.status, 403);
  const bad = await rawRequest('/invoke', { method: 'POST', headers: { 'X-Qel-Token': token }, body: '{"args":{}}' });
  assert.deepEqual(JSON.parse(bad.body), { ok: false, error: '命令格式无效' });
});

test('hostile calls get a sentence and the host lives on', { skip }, async () => {
  const deep = '['.repeat(1000000) + ']'.repeat(1000000);
  const cases = [
    { name: 'nested a million levels', body: `{"cmd":"set_config","args":{"key":"volume","value":${deep}}}`,
      error: '命令参数嵌套过深，未执行' },
    { name: 'a key given twice', body: '{"cmd":"set_config","args":{"key":"volume","key":"agreed","value":1}}',
      error: '命令参数含有重复的键，未执行' },
  ];
  for (const c of cases) {
    const res = await rawRequest('/invoke', { method: 'POST', headers: { 'X-Qel-Token': token }, body: c.body });
    assert.deepEqual(JSON.parse(res.body), { ok: false, error: c.error }, c.name);
  }
  const alive = await rawRequest('/invoke', { method: 'POST', headers: { 'X-Qel-Token': token },
    body: '{"cmd":"get_config","args":{}}' });
  assert.equal(JSON.parse(alive.body).ok, true);
});

// Resolves with what the host sent once it closes the connection.
function openRaw(head) {
  return new Promise((resolveOpen, reject) => {
    const socket = connect(Number(new URL(base).port), '127.0.0.1');
    const chunks = [];
    socket.on('data', (c) => chunks.push(c));
    socket.on('error', reject);
    socket.on('close', () => resolveOpen(Buffer.concat(chunks).toString('latin1')));
    if (head) socket.write(head);
  });
}

test('a header the host decides by, given twice, refuses the request', { skip }, async () => {
  const port = new URL(base).port;
  const body = '{"cmd":"get_app_info","args":{}}';
  const cases = [
    { name: 'a wrong token before the good one', headers: [`X-Qel-Token: ${'f'.repeat(64)}`, `X-Qel-Token: ${token}`] },
    { name: 'the good token twice', headers: [`X-Qel-Token: ${token}`, `x-qel-token: ${token}`] },
    { name: 'a foreign origin before our own', headers: [`X-Qel-Token: ${token}`, 'Origin: http://evil.example', `Origin: ${base}`] },
    { name: 'a foreign host name before our own', headers: [`X-Qel-Token: ${token}`, `Host: rebound.example:${port}`] },
  ];
  for (const c of cases) {
    const head = `POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${c.headers.join('\r\n')}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`;
    assert.match(await openRaw(head), /^HTTP\/1\.1 400 /, c.name);
  }
});

test('the host decides on the head alone and closes what never finishes', { skip }, async () => {
  const port = new URL(base).port;
  // A stranger announcing 64 MiB is refused before any of it is read.
  const stranger = await openRaw(`POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
    `X-Qel-Token: ${'0'.repeat(64)}\r\nContent-Length: ${64 * 1024 * 1024}\r\n\r\n`);
  assert.match(stranger, /^HTTP\/1\.1 403 /);
  // Silence, an unfinished head and an unfinished body are all closed by the host.
  const unfinished = await Promise.all([
    openRaw(''),
    openRaw(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`),
    openRaw(`POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX-Qel-Token: ${token}\r\n` +
      'Content-Length: 100\r\n\r\n{"cmd":'),
  ]);
  assert.deepEqual(unfinished, ['', '', '']);
});

test('out of descriptors the host waits instead of spinning', { skip }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'qel-page-host-fd-'));
  const child = spawn('sh', ['-c', 'ulimit -n 64 && exec "$0" --data "$1" --listen 127.0.0.1:0', HOST_BIN, root], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, QEL_DEV_SITE_CONNECT: '127.0.0.1:9', QEL_DEV_CA: '' },
  });
  try {
    const ready = await new Promise((resolveReady, reject) => {
      child.once('exit', (code) => reject(new Error(`qel-page-host ended with ${code}`)));
      createInterface({ input: child.stdout }).once('line', (line) => resolveReady(JSON.parse(line)));
    });
    const sockets = [];
    const opened = [];
    for (let i = 0; i < 100; i++) {
      opened.push(new Promise((resolveOpen) => {
        const s = connect(ready.port, '127.0.0.1', () => resolveOpen());
        s.on('error', () => resolveOpen());
        sockets.push(s);
      }));
    }
    await Promise.all(opened);
    const cpu = () => {
      const fields = readFileSync(`/proc/${child.pid}/stat`, 'utf8').split(') ')[1].split(' ');
      return Number(fields[11]) + Number(fields[12]);  // utime + stime, in clock ticks
    };
    const before = cpu();
    const started = Date.now();
    // Measure a second of the host's life with every descriptor in use.
    await new Promise((r) => setTimeout(r, 1000));
    const used = (cpu() - before) / 100 / ((Date.now() - started) / 1000);
    assert.ok(used < 0.25, `the host used ${used} of a core while out of descriptors`);
    for (const s of sockets) s.destroy();
    // Once descriptors are free again the host takes new connections.
    const res = await fetch(`http://127.0.0.1:${ready.port}/`);
    assert.equal(res.status, 200);
  } finally {
    child.kill('SIGTERM');
    rmSync(root, { recursive: true, force: true });
  }
});

test('in Chromium: policy enforced, page API reaches the real dispatcher', { skip }, async () => {
  const browser = await chromium.launch({ executablePath: process.env.QEL_CHROMIUM || '/usr/bin/chromium', args: CHROMIUM_ARGS, headless: true });
  try {
    const context = await browser.newContext();
    const outside = [];
    // Nothing leaves the machine: site pictures are answered here, everything else foreign is cut.
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith(base + '/')) return route.continue();
      outside.push(url);
      if (url.startsWith(SITE_ORIGIN + '/')) return route.fulfill({ status: 200, contentType: 'image/png', body: PNG });
      return route.abort();
    });
    const page = await context.newPage();
    const response = await page.goto(`${base}/#qel-token=${token}`);
    assert.ok(response.headers()['content-security-policy'].startsWith("default-src 'self'"));
    await page.waitForFunction(() => window.__SHELL__ !== undefined);

    // The token leaves the address as soon as the page API has it.
    assert.equal(await page.evaluate(() => location.hash), '');
    assert.deepEqual(await page.evaluate(() => Object.keys(window.__SHELL__).sort()), ['core', 'event']);

    const info = await page.evaluate(() => window.__SHELL__.core.invoke('get_app_info'));
    assert.equal(info.name, '岚途客下载站');
    assert.equal(info.platform, 'linux');

    const failure = await page.evaluate(() => window.__SHELL__.core.invoke('set_config', { key: 'noSuchKey', value: 1 })
      .then(() => null, (err) => ({ isError: err instanceof Error, message: err.message })));
    assert.deepEqual(failure, { isError: true, message: 'invalid config key: noSuchKey' });
    const unknown = await page.evaluate(() => window.__SHELL__.core.invoke('no_such_command')
      .then(() => null, (err) => err instanceof Error));
    assert.equal(unknown, true);

    // An event round-trip: set_config on a folder setting emits installation:changed.
    const dlPath = join(dataRoot, 'downloads');
    const roundTrip = await page.evaluate(async (path) => {
      const seen = [];
      const unlisten = await window.__SHELL__.event.listen('installation:changed', (e) => seen.push(e));
      // A listener that stays: the second change reaches it in the same delivery.
      let kept = 0;
      await window.__SHELL__.event.listen('installation:changed', () => { kept += 1; });
      const until = async (ready) => {
        const deadline = Date.now() + 30000;
        while (!ready() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      };
      const cfg = await window.__SHELL__.core.invoke('set_config', { key: 'dlPath', value: path });
      await until(() => seen.length > 0 && kept > 0);
      const first = seen.slice();
      unlisten();
      await window.__SHELL__.core.invoke('set_config', { key: 'dlPath', value: path + '-2' });
      await until(() => kept > 1);
      return { dlPath: cfg.dlPath, first, after: seen.length, kept };
    }, dlPath);
    assert.equal(roundTrip.dlPath, dlPath);
    assert.equal(roundTrip.first.length, 1);
    assert.equal(roundTrip.first[0].event, 'installation:changed');
    assert.deepEqual(roundTrip.first[0].payload, {});
    assert.equal(roundTrip.kept, 2);
    assert.equal(roundTrip.after, 1, 'no delivery after unlisten');
    const saved = JSON.parse(readFileSync(join(dataRoot, 'config', 'QELDownloadStation', 'config.json'), 'utf8'));
    assert.equal(saved.dlPath, dlPath + '-2');

    // The policy: inline script only by hash, pictures only from ourselves, data: and the site.
    const policy = await page.evaluate(async ({ site }) => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push({ directive: e.effectiveDirective, uri: e.blockedURI }));
      // A violation is reported by an event queued apart from the refusal the page sees.
      const reported = async (...directives) => {
        const deadline = Date.now() + 10000;
        while (!directives.every((d) => violations.some((v) => v.directive === d)) && Date.now() < deadline) {
          await new Promise((r) => setTimeout(r, 20));
        }
      };
      window.__inlineRan = false;
      const inline = document.createElement('script');
      inline.textContent = 'window.__inlineRan = true;';
      document.head.appendChild(inline);
      // The same text as a page script file carries a listed hash and may run inline.
      window.Demo = null;
      const hashed = document.createElement('script');
      hashed.textContent = await (await fetch('/data/demo.js')).text();
      document.head.appendChild(hashed);
      const load = (src) => new Promise((r) => {
        const img = new Image();
        img.onload = () => r('loaded');
        img.onerror = () => r('blocked');
        img.src = src;
        document.body.appendChild(img);
      });
      const images = {
        foreign: await load('https://foreign.example/picture.png'),
        site: await load(site + '/avatar.png'),
        data: await load('data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=='),
      };
      const connect = await fetch('http://127.0.0.1:9/').then(() => 'allowed', () => 'blocked');
      await reported('script-src-elem', 'img-src', 'connect-src');
      return { inlineRan: window.__inlineRan, hashedRan: window.Demo !== null, images, connect, violations };
    }, { site: SITE_ORIGIN });
    assert.equal(policy.inlineRan, false, 'inline script without hash must not run');
    assert.equal(policy.hashedRan, true, 'inline script with a listed hash runs');
    assert.deepEqual(policy.images, { foreign: 'blocked', site: 'loaded', data: 'loaded' });
    assert.equal(policy.connect, 'blocked');
    const directives = policy.violations.map((v) => v.directive);
    assert.ok(directives.includes('script-src-elem'), JSON.stringify(policy.violations));
    assert.ok(policy.violations.some((v) => v.directive === 'img-src' && v.uri.startsWith('https://foreign.example')));
    assert.ok(policy.violations.some((v) => v.directive === 'connect-src' && v.uri.startsWith('http://127.0.0.1:9')));
    // The blocked picture never even left the page.
    assert.ok(!outside.some((u) => u.startsWith('https://foreign.example')));
  } finally {
    await browser.close();
  }
});
