// join_prepare end to end: the page host's real dispatcher against the fake community site over
// TLS on loopback. The demo server's mods are missing, downloaded with dl_file, then verified;
// the helper's first installation then waits for the user's consent.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes, randomUUID } from 'node:crypto';
import { mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { waitUntil, listen, nativeSkip, startPageHost, startSite, tempDir } from './harness/native.mjs';

const USER = 'join-user';
const PASSWORD = 'join-' + randomBytes(6).toString('hex');
const skip = nativeSkip();

test('the demo server: missing mods, then downloaded and verified', { skip }, async () => {
  const site = await startSite({ user: USER, password: PASSWORD });
  const data = tempDir('qel-join-e2e-');
  // The game's launcher names one user folder (the page host's local data folder is DIR/data).
  const user = join(data, 'user');
  mkdirSync(join(data, 'data', 'BeamNG'), { recursive: true });
  mkdirSync(user, { recursive: true });
  writeFileSync(join(data, 'data', 'BeamNG', 'BeamNG.drive.ini'), `userFolder=${user}\n`);
  const host = await startPageHost({ site, data });
  const invoke = host.invoke;
  const events = listen(host);
  await events.ready;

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
  // Every step was reported, the last one with the verification's figures.
  await waitUntil(() => progress().length >= 4);
  assert.deepEqual(progress().map((p) => p.checked), [0, 1, 2, 2]);
  assert.equal(progress()[3].verification.files, 2);

  for (const mod of missing) {
    const got = await invoke('dl_file', { url: `https://${site.host}${mod.downloadUrl}`, dir: join(launcherDir, 'Resources'), name: mod.name, expectSha256: mod.sha256 });
    assert.equal(got.ok, true, JSON.stringify(got));
  }
  const secondId = randomUUID();
  const second = await invoke('join_prepare', { serverId: 'a1', requestId: secondId, allowCreate: false, useCurrentLogin: false });
  // Everything verified: the folder is settled, and the helper is not installed without consent.
  assert.equal(second.ok, true, JSON.stringify(second));
  assert.deepEqual(second.value, { directory: join(realpathSync(user), 'mods'), directorySource: '启动器配置/current',
    message: '首次一键进服需要安装辅助组件，请先关闭游戏。服务器模组已校验完成；将在已确认的用户目录安装辅助文件，安装后仍由你选择游戏启动方式',
    ready: false, setupRequired: true });
  const after = () => events.filter((e) => e.event === 'join:progress' && e.payload.requestId === secondId).map((e) => e.payload);
  await waitUntil(() => after().length >= 4);
  assert.deepEqual(after().map((p) => p.checked), [0, 1, 2, 2]);
});
