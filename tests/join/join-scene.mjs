// The scene of a one-click join end to end: the fake site with its BeamMP service, a page host
// signed in to the site, a launcher-named user folder, the fake launcher (copied as
// BeamMP-Launcher.exe) that starts the fake game on that folder, and a game whose BeamMP client
// takes the key the helper sends and arrives on the mission once asked to connect. With the
// Windows page host under Wine, the launcher and the game are the Windows fakes and the client
// is given every path as a Windows path.
import assert from 'node:assert/strict';
import { randomBytes, randomUUID } from 'node:crypto';
import { mkdirSync, readFileSync, realpathSync, symlinkSync, writeFileSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { connect } from 'node:net';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { buildConfig, hostPath, nativeSkip, onCleanup, startPageHost, startSite, tempDir } from '../renderer/harness/native.mjs';
import { fakesSkip, placeGame, placeLauncher, placeWineLoader, stopLauncher, tellLauncher } from '../fakes/fakes.mjs';

export const USER = 'join-user';
export const PASSWORD = 'join-' + randomBytes(6).toString('hex');
export const BEAMMP_USER = 'road_runner';
export const BEAMMP_PASSWORD = 'bm-' + randomBytes(6).toString('hex');
const AUTH_HOST = (/kBeammpAuthHost = "([^"]*)"/.exec(buildConfig) || [])[1];
export const MISSION = '/levels/west_coast_usa/info.json';
export const skip = nativeSkip() || fakesSkip;

// Polls for a state the test needs; the test's own time limit ends a hang.
export async function until(check) {
  for (;;) {
    const value = await check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
}
// The page's polls of `join_status` until the game reports connected; a state that ends the
// join fails the test with the helper's status and the stand-in game's HTTP record (whether the
// loopback channel answered, refused or never replied). `onPoll` sees every answer.
export async function untilConnected(ok, requestId, user, onPoll = () => {}) {
  return until(async () => {
    const polled = await ok('join_status', { requestId });
    onPoll(polled);
    if (['error', 'needs_login', 'cancelled', 'expired', 'busy'].includes(polled.state)) {
      let http = '';
      try { http = readFileSync(join(user, 'fake-game-http.log'), 'utf8'); } catch { http = '(none)'; }
      assert.fail(`${JSON.stringify(polled)}\nthe game's HTTP requests:\n${http}`);
    }
    return polled.state === 'connected' && polled;
  });
}
export const refused = (port) => new Promise((res) => {
  const s = connect(port, '127.0.0.1');
  s.once('connect', () => { s.destroy(); res(false); });
  s.once('error', () => res(true));
});

// A Windows program as Wine runs it, started by the test (as Steam, Lutris or Bottles start
// the game, or the player the launcher): the stand-in loader given the program's Windows path,
// and with `userFolder` the game playing on it. Resolves once it runs; it ends with the test.
export function startWindowsProgram(loader, windowsPath, userFolder) {
  const child = spawn(loader, [windowsPath, ...(userFolder ? ['--user-folder', userFolder] : [])],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  // It ends once its standard input does.
  const stop = () => new Promise((r) => {
    if (child.exitCode !== null || child.signalCode !== null) { r(); return; }
    child.once('exit', r);
    child.stdin.end();
  });
  onCleanup(stop);
  return new Promise((res, rej) => {
    child.once('error', rej);
    createInterface({ input: child.stdout }).once('line', () => res({ child, stop }));
  });
}

// The Windows game as Proton runs it: the game's Wine prefix in the Steam library of the page
// host's local data folder, the user folder its launcher leaves there by default, and the game
// started through Wine's loader under its Windows path. Linux only.
export const PROTON_GAME = 'C:\\Program Files (x86)\\Steam\\steamapps\\common\\BeamNG.drive\\Bin64\\BeamNG.drive.x64.exe';
function protonLayout(data) {
  const prefix = join(data, 'data', 'Steam', 'steamapps', 'compatdata', '284160', 'pfx');
  mkdirSync(join(prefix, 'dosdevices'), { recursive: true });
  symlinkSync('../drive_c', join(prefix, 'dosdevices', 'c:'));
  symlinkSync('/', join(prefix, 'dosdevices', 'z:'));
  const user = join(prefix, 'drive_c', 'users', 'steamuser', 'AppData', 'Local', 'BeamNG', 'BeamNG.drive', 'current');
  mkdirSync(user, { recursive: true });
  mkdirSync(join(data, 'proton'));
  return { user, game: placeWineLoader(join(data, 'proton')) };
}

// With `gameLater` the launcher starts no game until `startGame()` is called. With `proton` the
// game is the Windows game under Proton and the launcher the Linux one (BeamMP-Launcher); with
// `steamStartsGame` too, as players run them: the launcher starts no game (the real Linux
// launcher only starts the Linux game), and `startGame()` starts the Proton game on its own, as
// Steam does. `arrange({ data, user })` lays out more of the player's disk before the client starts.
export async function joinScene({ gameLater = false, proton = false, steamStartsGame = false, arrange = () => {} } = {}) {
  const site = await startSite({ user: USER, password: PASSWORD,
    args: ['--beammp-user', `${BEAMMP_USER}:${BEAMMP_PASSWORD}`, '--beammp-host', AUTH_HOST] });
  const data = tempDir('qel-one-click-');
  let user, game;
  if (proton) {
    ({ user, game } = protonLayout(data));
  } else {
    // The launcher's configuration names the user folder (the page host's local data folder is DIR/data).
    user = join(data, 'user');
    mkdirSync(join(data, 'data', 'BeamNG'), { recursive: true });
    mkdirSync(user, { recursive: true });
    writeFileSync(join(data, 'data', 'BeamNG', 'BeamNG.drive.ini'), `userFolder=${hostPath(user)}\n`);
    mkdirSync(join(data, 'game'));
    game = placeGame(join(data, 'game'));
  }
  const launcherDir = join(data, 'BeamMP');
  mkdirSync(join(launcherDir, 'Resources'), { recursive: true });
  const launcher = proton ? placeLauncher(launcherDir, 'BeamMP-Launcher') : placeLauncher(launcherDir);
  // The launcher starts the game on the user folder; the game's BeamMP client takes the key the
  // helper sends and arrives on the mission once asked to connect.
  const startGame = steamStartsGame ? () => startWindowsProgram(game, PROTON_GAME, user)
    : () => tellLauncher(launcherDir, { startGame: game, gameDelayMs: 0, gameUserFolder: user,
      ...(proton ? { gameWindowsPath: PROTON_GAME } : {}) });
  if (!gameLater && !steamStartsGame) startGame();
  arrange({ data, user });
  // The keys the game was given, kept apart from every folder the client writes to.
  const keyLog = join(tempDir('qel-one-click-keys-'), 'keys.txt');
  writeFileSync(join(user, 'fake-game.json'), JSON.stringify({ username: BEAMMP_USER, acceptAnyKey: true, mission: MISSION, keyLog }));
  onCleanup(() => stopLauncher(launcherDir));
  // The client's temporary folder is the scene's own, so that a test can search it.
  const tmp = tempDir('qel-one-click-tmp-');
  const host = await startPageHost({ site, data, temp: tmp });
  const invoke = host.invoke;
  const ok = async (cmd, args) => {
    const r = await invoke(cmd, args);
    assert.equal(r.ok, true, `${cmd}: ${JSON.stringify(r)}`);
    return r.value;
  };
  await ok('api_request', { method: 'POST', apiPath: '/api/auth/login', body: { account: USER, password: PASSWORD } });
  await ok('set_config', { key: 'launcherPath', value: hostPath(launcher) });
  await ok('set_config', { key: 'dlPath', value: hostPath(join(launcherDir, 'Resources')) });
  // join_prepare of server a1 under a fresh request id.
  const prepare = (allowCreate) => ok('join_prepare', { serverId: 'a1', requestId: randomUUID(), allowCreate, useCurrentLogin: false });
  // Downloads the mods a preparation reported missing into the launcher's Resources folder.
  const downloadMissing = async (missing) => {
    for (const mod of missing) {
      const got = await ok('dl_file', { url: `https://${site.host}${mod.downloadUrl}`, dir: hostPath(join(launcherDir, 'Resources')), name: mod.name, expectSha256: mod.sha256 });
      assert.equal(got.ok, true, JSON.stringify(got));
    }
  };
  return { site, data, tmp, keyLog, user: realpathSync(user), launcherDir, game, host, invoke, ok, startGame, prepare, downloadMissing };
}

