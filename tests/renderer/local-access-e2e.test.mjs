// The assistant's local access end to end: the page host's real dispatcher, signed in to the fake
// community site, grants a temporary game folder and reads its log.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const BUILD = resolve(REPO, process.env.QEL_BINARY_DIR || 'build');
const HOST_BIN = join(BUILD, 'tools', 'page-host', 'qel-page-host');
const SITE_BIN = join(BUILD, 'tools', 'fake-site', 'qel-fake-site');
const USER = 'local-user';
const PASSWORD = 'local-' + randomBytes(6).toString('hex');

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

function hostCall(host, body) {
  return new Promise((res, rej) => {
    const data = Buffer.from(JSON.stringify(body));
    const req = request({ host: '127.0.0.1', port: host.port, path: '/invoke', method: 'POST',
      headers: { 'content-type': 'application/json', 'content-length': data.length, 'x-qel-token': host.token } }, (r) => {
      const chunks = [];
      r.on('data', (c) => chunks.push(c));
      r.on('end', () => res(JSON.parse(Buffer.concat(chunks).toString('utf8'))));
    });
    req.on('error', rej);
    req.end(data);
  });
}

// A signed-in page host whose configured offline mods folder makes `game` a granted root.
async function signedInHost() {
  const site = await startProc(SITE_BIN, ['--listen', '127.0.0.1:0', '--user', `${USER}:${PASSWORD}`], {});
  const data = mkdtempSync(join(tmpdir(), 'qel-local-e2e-'));
  cleanups.push(() => rmSync(data, { recursive: true, force: true }));
  const host = await startProc(HOST_BIN, ['--data', data, '--listen', '127.0.0.1:0'],
    { QEL_DEV_SITE_CONNECT: `127.0.0.1:${site.port}`, QEL_DEV_CA: site.ca });
  const invoke = async (cmd, args) => hostCall(host, { cmd, args });
  const game = join(data, 'games', 'BeamNG', 'current');
  mkdirSync(join(game, 'mods'), { recursive: true });
  mkdirSync(join(game, 'settings'), { recursive: true });
  const login = await invoke('api_request', { method: 'POST', apiPath: '/api/auth/login', body: { account: USER, password: PASSWORD } });
  assert.equal(login.ok, true, JSON.stringify(login));
  const set = await invoke('set_config', { key: 'offlineModsPath', value: join(game, 'mods') });
  assert.equal(set.ok, true, JSON.stringify(set));
  return { invoke, game: realpathSync(game), data };
}

test('status, switching on, then reading a log of the granted game folder', { skip }, async () => {
  const { invoke, game } = await signedInHost();
  writeFileSync(join(game, 'beamng.log'), '0.010|I|Log started\nsecret: hunter2\n');

  const status = await invoke('ai_local_status', {});
  assert.equal(status.ok, true, JSON.stringify(status));
  assert.deepEqual([status.value.enabled, status.value.grant, status.value.mode], [false, '', 'read']);
  assert.equal(status.value.roots.game, game);
  const on = await invoke('ai_local_set_enabled', { enabled: true, scopeIdInput: status.value.scopeId, mode: 'read' });
  assert.equal(on.ok, true, JSON.stringify(on));
  assert.equal(on.value.mode, 'read');
  assert.match(on.value.grant, /^[0-9a-f]{32}$/);

  const read = await invoke('ai_local_execute', { grant: on.value.grant, request: { operation: 'read_file', root: 'game', path: 'beamng.log' } });
  assert.equal(read.ok, true, JSON.stringify(read));
  assert.equal(read.value.content, '0.010|I|Log started\n[敏感信息已隐藏]\n');
  assert.deepEqual([read.value.fileBytes, read.value.reachedEnd, read.value.encoding], [36, true, 'UTF-8']);

  const stray = await invoke('ai_local_execute', { grant: on.value.grant, request: { operation: 'read_file', path: 'beamng.log', extra: 1 } });
  assert.equal(stray.ok, false);
  assert.match(stray.error, /^命令 ai_local_execute 的参数 request 无效/);
  const revoked = await invoke('ai_local_revoke', { grant: on.value.grant });
  assert.deepEqual([revoked.ok, revoked.value], [true, null]);
});

test('a quarantine proposed, confirmed, listed, then restored', { skip }, async () => {
  const { invoke, game } = await signedInHost();
  writeFileSync(join(game, 'mods', 'old-map.zip'), 'zip bytes of the old map');
  const status = await invoke('ai_local_status', {});
  const on = await invoke('ai_local_set_enabled', { enabled: true, scopeIdInput: status.value.scopeId, mode: 'workspace' });
  assert.equal(on.ok, true, JSON.stringify(on));
  const grant = on.value.grant;
  const execute = (request) => invoke('ai_local_execute', { grant, request });
  const confirm = (operationId) => invoke('ai_local_confirm', { grant, operationId, approved: true });

  const proposal = await execute({ operation: 'quarantine_file', root: 'game', path: 'mods/old-map.zip' });
  assert.equal(proposal.ok, true, JSON.stringify(proposal));
  assert.deepEqual(Object.keys(proposal.value), ['backupDirectory', 'confirmationRequired', 'description', 'operationId', 'target']);
  assert.equal(proposal.value.target, join(game, 'mods', 'old-map.zip'));
  assert.equal(existsSync(join(game, 'mods', 'old-map.zip')), true);  // nothing changes before the confirmation

  const done = await confirm(proposal.value.operationId);
  assert.equal(done.ok, true, JSON.stringify(done));
  assert.equal(done.value.completed, true);
  assert.match(done.value.backupId, /^[0-9a-f]{32}$/);
  assert.equal(existsSync(join(game, 'mods', 'old-map.zip')), false);
  const again = await confirm(proposal.value.operationId);
  assert.deepEqual([again.ok, again.error], [false, '操作已失效，请重新检查']);

  const listed = await execute({ operation: 'list_backups' });
  assert.equal(listed.ok, true, JSON.stringify(listed));
  assert.deepEqual(listed.value.backups.map((b) => [b.backupId, b.operation, b.path, b.compatible]),
    [[done.value.backupId, 'quarantine_file', 'mods/old-map.zip', true]]);

  const restore = await execute({ operation: 'restore_backup', backup_id: done.value.backupId });
  assert.equal(restore.ok, true, JSON.stringify(restore));
  const restored = await confirm(restore.value.operationId);
  assert.equal(restored.ok, true, JSON.stringify(restored));
  assert.equal(restored.value.backupId, null);
  assert.equal(readFileSync(join(game, 'mods', 'old-map.zip'), 'utf8'), 'zip bytes of the old map');
});
