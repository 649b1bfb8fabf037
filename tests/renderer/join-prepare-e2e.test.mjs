// join_prepare end to end: the page host's real dispatcher against the fake community site over
// TLS on loopback. The demo server's mods are missing, downloaded with dl_file, then verified.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes, randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const BUILD = resolve(REPO, process.env.QEL_BINARY_DIR || 'build');
const HOST_BIN = join(BUILD, 'tools', 'page-host', 'qel-page-host');
const SITE_BIN = join(BUILD, 'tools', 'fake-site', 'qel-fake-site');
const USER = 'join-user';
const PASSWORD = 'join-' + randomBytes(6).toString('hex');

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

function hostCall(host, path, body) {
  return new Promise((res, rej) => {
    const data = Buffer.from(JSON.stringify(body));
    const req = request({ host: '127.0.0.1', port: host.port, path, method: 'POST',
      headers: { 'content-type': 'application/json', 'content-length': data.length, 'x-qel-token': host.token } }, (r) => {
      const chunks = [];
      r.on('data', (c) => chunks.push(c));
      r.on('end', () => res(JSON.parse(Buffer.concat(chunks).toString('utf8'))));
    });
    req.on('error', rej);
    req.end(data);
  });
}

// Every event the host streams, in arrival order.
function listen(host) {
  const seen = [];
  const req = request({ host: '127.0.0.1', port: host.port, path: '/events', headers: { 'x-qel-token': host.token } }, (r) => {
    let buffered = '';
    r.on('data', (c) => {
      buffered += c.toString('utf8');
      for (let i = buffered.indexOf('\n\n'); i >= 0; i = buffered.indexOf('\n\n')) {
        const block = buffered.slice(0, i);
        buffered = buffered.slice(i + 2);
        const line = block.split('\n').find((l) => l.startsWith('data: '));
        if (line) seen.push(JSON.parse(line.slice(6)));
      }
    });
  });
  req.on('error', () => {});
  req.end();
  cleanups.push(() => req.destroy());
  return seen;
}

test('the demo server: missing mods, then downloaded and verified', { skip, timeout: 120000 }, async () => {
  const site = await startProc(SITE_BIN, ['--listen', '127.0.0.1:0', '--user', `${USER}:${PASSWORD}`], {});
  const data = mkdtempSync(join(tmpdir(), 'qel-join-e2e-'));
  cleanups.push(() => rmSync(data, { recursive: true, force: true }));
  const host = await startProc(HOST_BIN, ['--data', data, '--listen', '127.0.0.1:0'],
    { QEL_DEV_SITE_CONNECT: `127.0.0.1:${site.port}`, QEL_DEV_CA: site.ca });
  const invoke = async (cmd, args) => hostCall(host, '/invoke', { cmd, args });
  const events = listen(host);

  // A launcher whose Resources folder is the download folder.
  const launcherDir = join(data, 'BeamMP');
  mkdirSync(join(launcherDir, 'Resources'), { recursive: true });
  writeFileSync(join(launcherDir, 'BeamMP-Launcher.exe'), 'launcher');
  const login = await invoke('api_request', { method: 'POST', apiPath: '/api/auth/login', body: { account: USER, password: PASSWORD } });
  assert.equal(login.ok, true, JSON.stringify(login));
  for (const [key, value] of [['launcherPath', join(launcherDir, 'BeamMP-Launcher.exe')], ['dlPath', join(launcherDir, 'Resources')]]) {
    const set = await invoke('set_config', { key, value });
    assert.equal(set.ok, true, JSON.stringify(set));
  }

  const requestId = randomUUID();
  const first = await invoke('join_prepare', { serverId: 'a1', requestId, allowCreate: false, useCurrentLogin: false });
  assert.equal(first.ok, true, JSON.stringify(first));
  assert.deepEqual(Object.keys(first.value), ['missing', 'preparation', 'ready', 'server']);
  assert.deepEqual(Object.keys(first.value.preparation), ['discoveryMs', 'totalMs', 'verificationMs']);
  assert.equal(first.value.server.id, 'a1');
  const missing = first.value.missing;
  assert.equal(missing.length, 2);
  const progress = () => events.filter((e) => e.event === 'join:progress' && e.payload.requestId === requestId).map((e) => e.payload);
  // The reply comes after the events it caused.
  assert.deepEqual(progress().map((p) => p.checked), [0, 1, 2, 2]);
  assert.equal(progress()[3].verification.files, 2);

  for (const mod of missing) {
    const got = await invoke('dl_file', { url: `https://${site.host}${mod.downloadUrl}`, dir: join(launcherDir, 'Resources'), name: mod.name, expectSha256: mod.sha256 });
    assert.equal(got.ok, true, JSON.stringify(got));
  }
  const secondId = randomUUID();
  const second = await invoke('join_prepare', { serverId: 'a1', requestId: secondId, allowCreate: false, useCurrentLogin: false });
  // Everything verified: the preparation goes on to the part that this build does not have yet.
  assert.deepEqual([second.ok, second.error], [false, '此功能在当前版本中尚不可用']);
  const after = events.filter((e) => e.event === 'join:progress' && e.payload.requestId === secondId).map((e) => e.payload);
  assert.deepEqual(after.map((p) => p.checked), [0, 1, 2, 2]);
});
