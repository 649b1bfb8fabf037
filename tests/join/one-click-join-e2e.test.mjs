// A one-click join end to end through the page host with the real native side: signed in to the
// fake site and to the fake BeamMP service, the server's mods downloaded, the helper installed
// into a launcher-named user folder, the fake launcher (copied as BeamMP-Launcher.exe) started,
// and the fake game it starts running the installed helper: the game fetches the saved key over
// the loopback channel, connects and reports it; join_finish ends the join and its channel.
// The fake game shows in every process check of the machine, so scripts/test.sh runs this file
// alone, after the page tests.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes, randomUUID } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { BUILD, buildConfig, nativeSkip, onCleanup, startPageHost, startSite, tempDir } from '../renderer/harness/native.mjs';

const USER = 'join-user';
const PASSWORD = 'join-' + randomBytes(6).toString('hex');
const BEAMMP_USER = 'road_runner';
const BEAMMP_PASSWORD = 'bm-' + randomBytes(6).toString('hex');
const AUTH_HOST = (/kBeammpAuthHost = "([^"]*)"/.exec(buildConfig) || [])[1];
const FAKE_LAUNCHER = join(BUILD, 'tests', 'fakes', 'qel_fake_launcher');
const FAKE_GAME = join(BUILD, 'tests', 'fakes', 'qel_fake_game');
const MISSION = '/levels/west_coast_usa/info.json';
const skip = nativeSkip() || [FAKE_LAUNCHER, FAKE_GAME].find((p) => !existsSync(p)) && 'the fakes are not built';

// Polls for a state the test needs; the test's own time limit ends a hang.
async function until(check) {
  for (;;) {
    const value = await check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
}
const refused = (port) => new Promise((res) => {
  const s = connect(port, '127.0.0.1');
  s.once('connect', () => { s.destroy(); res(false); });
  s.once('error', () => res(true));
});
const processGone = (pid) => until(() => {
  try { return readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].startsWith('Z'); } catch { return true; }
});

export async function joinScene() {
  const site = await startSite({ user: USER, password: PASSWORD,
    args: ['--beammp-user', `${BEAMMP_USER}:${BEAMMP_PASSWORD}`, '--beammp-host', AUTH_HOST] });
  const data = tempDir('qel-one-click-');
  // The launcher's configuration names the user folder (the page host's local data folder is DIR/data).
  const user = join(data, 'user');
  mkdirSync(join(data, 'data', 'BeamNG'), { recursive: true });
  mkdirSync(user, { recursive: true });
  writeFileSync(join(data, 'data', 'BeamNG', 'BeamNG.drive.ini'), `userFolder=${user}\n`);
  const launcherDir = join(data, 'BeamMP');
  mkdirSync(join(launcherDir, 'Resources'), { recursive: true });
  copyFileSync(FAKE_LAUNCHER, join(launcherDir, 'BeamMP-Launcher.exe'));
  mkdirSync(join(data, 'game'));
  const game = join(data, 'game', 'BeamNG.drive.x64');
  copyFileSync(FAKE_GAME, game);
  // The launcher starts the game on the user folder; the game's BeamMP client takes the key the
  // helper sends and arrives on the mission once asked to connect.
  writeFileSync(join(launcherDir, 'fake-launcher.json'), JSON.stringify({ startGame: game, gameDelayMs: 0, gameUserFolder: user }));
  writeFileSync(join(user, 'fake-game.json'), JSON.stringify({ username: BEAMMP_USER, acceptAnyKey: true, mission: MISSION }));
  onCleanup(async () => {
    writeFileSync(join(launcherDir, 'fake-launcher.json'), '{"exit": true}');
    const seen = join(launcherDir, 'fake-launcher-seen.txt');
    if (existsSync(seen)) await processGone(readFileSync(seen, 'utf8').split(' ')[0]);
  });
  const host = await startPageHost({ site, data });
  const invoke = host.invoke;
  const ok = async (cmd, args) => {
    const r = await invoke(cmd, args);
    assert.equal(r.ok, true, `${cmd}: ${JSON.stringify(r)}`);
    return r.value;
  };
  await ok('api_request', { method: 'POST', apiPath: '/api/auth/login', body: { account: USER, password: PASSWORD } });
  await ok('set_config', { key: 'launcherPath', value: join(launcherDir, 'BeamMP-Launcher.exe') });
  await ok('set_config', { key: 'dlPath', value: join(launcherDir, 'Resources') });
  return { site, data, user: realpathSync(user), launcherDir, host, invoke, ok };
}

test('one click: first install, hand-over over the loopback channel, connected, finished', { skip, timeout: 240000 }, async () => {
  const { site, user, launcherDir, invoke, ok } = await joinScene();
  const signedIn = await ok('join_account_login', { username: BEAMMP_USER, password: BEAMMP_PASSWORD, remember: true });
  assert.equal(signedIn.saved, true, JSON.stringify(signedIn));

  const prepare = (allowCreate) => ok('join_prepare', { serverId: 'a1', requestId: randomUUID(), allowCreate, useCurrentLogin: false });
  const missing = await prepare(false);
  for (const mod of missing.missing) {
    const got = await ok('dl_file', { url: `https://${site.host}${mod.downloadUrl}`, dir: join(launcherDir, 'Resources'), name: mod.name, expectSha256: mod.sha256 });
    assert.equal(got.ok, true, JSON.stringify(got));
  }
  const first = await prepare(false);
  assert.equal(first.setupRequired, true, JSON.stringify(first));
  assert.equal(first.directory, join(user, 'mods'));
  assert.equal(existsSync(join(user, 'mods')), false, 'nothing is created without consent');

  await ok('join_cancel', {});
  const ready = await prepare(true);
  assert.equal(ready.ready, true, JSON.stringify(ready));
  assert.equal(ready.authenticationMode, 'saved');
  assert.equal(ready.launcher.workingDirectoryVerified, true);
  assert.deepEqual(Object.keys(ready.preparation).sort(), ['discoveryMs', 'helperMs', 'launcherMs', 'totalMs', 'verificationMs']);
  assert.ok(existsSync(join(user, 'lua', 'ge', 'extensions', 'qelDownloadJoin.lua')));
  const request = JSON.parse(readFileSync(join(user, 'settings', 'qel-download-join.json'), 'utf8'));
  assert.match(request.authEndpoint, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}$/);
  assert.equal(request.expectedUsername, BEAMMP_USER);
  assert.equal(request.id, ready.requestId);
  assert.equal(request.cancelled, false);

  // The page's polls, until the game reports the target server and map.
  const seen = new Set();
  const connected = await until(async () => {
    const polled = await ok('join_status', { requestId: ready.requestId });
    seen.add(polled.state);
    assert.ok(!['error', 'needs_login', 'cancelled', 'expired', 'busy'].includes(polled.state), JSON.stringify(polled));
    return polled.state === 'connected' && polled;
  });
  assert.equal(connected.authenticationMode, 'saved');
  assert.equal(connected.authSent, true);
  assert.equal(connected.mission, MISSION);
  assert.equal(connected.observedPort, request.port);

  assert.equal(await ok('join_finish', {}), null);
  const finished = JSON.parse(readFileSync(join(user, 'settings', 'qel-download-join.json'), 'utf8'));
  assert.deepEqual([finished.finished, finished.cancelled], [true, false]);
  const port = Number(new URL(request.authEndpoint).port);
  await until(() => refused(port));
  const gone = await invoke('join_status', { requestId: ready.requestId });
  assert.deepEqual([gone.ok, gone.error], [false, '没有对应的进服请求']);
  assert.ok(seen.has('connected'));
});
