// The directory probe end to end: the page host's real dispatcher places the probe in a user
// folder of its own profile and starts the fake launcher, which starts the fake game on that
// folder; the game runs the real probe script and the status proves the folder. Quitting and
// signing out take back a pending probe. The fake game shows in every process check of the
// machine, so scripts/test.sh runs this file alone, after the page tests.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { nativeSkip, onCleanup, onWine, startPageHost, startSite } from '../renderer/harness/native.mjs';
import { fakesSkip, placeGame, placeLauncher, stopLauncher, tellLauncher } from '../fakes/fakes.mjs';

// Wine 8 reports a file's creation time from its last change, so the probe file's identity
// (volume, file number, creation time) changes with its first write and every removal refuses.
const skip = nativeSkip({ site: true }) || fakesSkip ||
  (onWine && 'Wine 8 gives a file no stable creation time, which the probe file\'s identity holds');
const USER = 'probe-user';
const PASSWORD = 'probe-' + randomBytes(6).toString('hex');
const GAME_RUNS = '目录探针需要下次游戏启动才能加载；请先关闭BeamNG游戏，再开始验证。';

// Waits for `probe()` to give a truthy value; a hang fails after `ms`.
async function until(what, probe, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await delay(100);
  }
}

// A signed-in page host whose profile has one game user folder (the default current folder) and
// a configured fake launcher; `control` is what the launcher does once started.
async function signedInHost(site, control) {
  const host = await startPageHost({ site });
  const root = join(host.data, 'data', 'BeamNG', 'BeamNG.drive', 'current');
  mkdirSync(root, { recursive: true });
  const launcherDir = join(host.data, 'BeamMP');
  mkdirSync(launcherDir, { recursive: true });
  const launcher = placeLauncher(launcherDir);
  tellLauncher(launcherDir, control(host));
  // The launcher ends (and the game with it) when the test does; the launcher start refuses
  // while a launcher of another folder runs.
  onCleanup(() => stopLauncher(launcherDir));
  const login = await host.invoke('api_request', { method: 'POST', apiPath: '/api/auth/login', body: { account: USER, password: PASSWORD } });
  assert.equal(login.ok, true, JSON.stringify(login));
  const set = await host.invoke('set_config', { key: 'launcherPath', value: launcher });
  assert.equal(set.ok, true, JSON.stringify(set));
  const ledger = () => JSON.parse(readFileSync(join(host.dataDir, 'game-directory-probe-v1.json'), 'utf8'));
  return { host, root, launcherDir, ledger };
}

// A start; another test's stand-in game may run for a moment, which refuses the start.
async function start(host) {
  return until('a start', async () => {
    const reply = await host.invoke('game_directory_probe', { action: 'start', probeId: null });
    return reply.ok || reply.error !== GAME_RUNS ? reply : null;
  });
}

test('start places the probe, the game runs it, status proves the folder', { skip }, async () => {
  const site = await startSite({ user: USER, password: PASSWORD });
  const { host, root, launcherDir, ledger } = await signedInHost(site, (h) => {
    mkdirSync(join(h.data, 'game'), { recursive: true });
    const image = placeGame(join(h.data, 'game'));
    return { startGame: image, gameUserFolder: join(h.data, 'data', 'BeamNG', 'BeamNG.drive', 'current'), gameDelayMs: 0 };
  });

  const started = await start(host);
  assert.equal(started.ok, true, JSON.stringify(started));
  const reply = started.value;
  const record = ledger();
  const probe = record.probe;
  assert.equal(reply.state, 'waiting');
  assert.equal(reply.probeId, probe.token);
  assert.equal(reply.directory, join(root, 'mods'));
  assert.equal(reply.expiresAt, probe.created + 1200);
  assert.deepEqual([reply.attempts, reply.maxAttempts], [1, 3]);
  assert.deepEqual(record.attempted, [root]);
  assert.match(probe.file_id, /^\d+:\d+:\d+:\d+:\d+$/);
  const folder = `qel_directory_probe_${probe.token}`;
  // Exactly the probe folder with its one script of two lines (the game's own folders aside).
  assert.ok(readdirSync(join(root, 'scripts')).includes(folder));
  assert.deepEqual(readdirSync(join(root, 'scripts', folder)), ['modScript.lua']);
  assert.equal(readFileSync(join(root, 'scripts', folder, 'modScript.lua'), 'utf8').split('\n').length, 3);
  // The launcher was started once, in its own folder.
  const seen = await until('the launcher', () => existsSync(join(launcherDir, 'fake-launcher-seen.txt')) &&
    readFileSync(join(launcherDir, 'fake-launcher-seen.txt'), 'utf8'));
  assert.equal(seen.trim().split('\n').length, 1);
  assert.ok(seen.trim().endsWith(launcherDir), seen);

  // The page asks every 2 s; here as soon as the game has logged its marker.
  await until('the marker in the game log', () => existsSync(join(root, 'beamng.log')) &&
    readFileSync(join(root, 'beamng.log'), 'utf8').includes(`|I|qelDirectoryProbe|QEL_DIR_PROBE_V1:${probe.token}`));
  const verified = await until('the proof', async () => {
    const status = await host.invoke('game_directory_probe', { action: 'status', probeId: probe.token });
    assert.equal(status.ok, true, JSON.stringify(status));
    return status.value.state === 'waiting' ? null : status.value;
  });
  assert.equal(verified.state, 'verified');
  assert.equal(verified.directory, join(root, 'mods'));
  assert.ok(!existsSync(join(root, 'scripts', folder)));
  assert.deepEqual(ledger().probe, null);
  assert.deepEqual(ledger().verified, { root, fingerprint: probe.fingerprint });
  await stopLauncher(launcherDir);
});

for (const [what, end] of [
  ['quitting', (host) => host.invoke('quit_app', {})],
  ['signing out', (host) => host.invoke('set_config', { key: 'authToken', value: '' })],
]) {
  test(`${what} removes this process's pending probe`, { skip }, async () => {
    const site = await startSite({ user: USER, password: PASSWORD });
    const { host, root, launcherDir, ledger } = await signedInHost(site, () => ({}));
    const started = await start(host);
    assert.equal(started.ok, true, JSON.stringify(started));
    const folder = join(root, 'scripts', `qel_directory_probe_${started.value.probeId}`);
    assert.ok(existsSync(join(folder, 'modScript.lua')));
    const ended = await end(host);
    assert.equal(ended.ok, true, JSON.stringify(ended));
    assert.ok(!existsSync(folder));
    assert.equal(ledger().probe, null);
    assert.deepEqual(ledger().attempted, [root]);
    await stopLauncher(launcherDir);
  });
}
