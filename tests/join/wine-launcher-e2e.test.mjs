// Players who run the Windows game and BeamMP's Windows launcher under Wine, in the game's
// prefix (Steam Play's Proton, Lutris, Bottles), from a clean configuration: the launcher is
// found in the prefix (toolbox, guide, BeamMP sign-in), the guide and the directory probe take
// the launcher the player opened there for the configured one, the probe proves the folder,
// and the join connects; no step tells the player to close what another told them to open.
// The launcher and the game are the stand-in Wine loader (fake_wine.c) under their Windows
// paths, as Wine shows them in the process list. They show in every process check, so
// scripts/test.sh runs this file in a process namespace of its own, one file at a time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, realpathSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildConfig, onWine, startPageHost, startSite, tempDir } from '../renderer/harness/native.mjs';
import { placeWineLoader } from '../fakes/fakes.mjs';
import { BEAMMP_PASSWORD, BEAMMP_USER, MISSION, PASSWORD, USER, skip, startWindowsProgram, until, untilConnected }
  from './join-scene.mjs';

const why = skip || (onWine && 'Linux only: Wine runs the Windows game and launcher on a Linux host');
const AUTH_HOST = (/kBeammpAuthHost = "([^"]*)"/.exec(buildConfig) || [])[1];
const NO_LAUNCH = '启动器已运行但游戏尚未启动，请先通过启动器打开游戏；若使用了 --no-launch，请关闭后重新准备';
const WINDOWS_LAUNCHER = '所选的是 Windows 版 BeamMP 启动器，下载站不能在 Linux 上直接打开它：请在运行游戏的 Proton、Lutris 或 Bottles '
  + '中（与游戏同一个 Wine 前缀）打开它后再点一键进服，或在设置中改选 Linux 版 BeamMP-Launcher';

// Where each runs the game: the prefix (under the page host's DIR, whose data folder is
// XDG_DATA_HOME, config folder XDG_CONFIG_HOME and home HOME), its Wine user, and the game's
// Windows path.
const LAYOUTS = [
  { kind: 'Steam Play (Proton)', prefix: (dir) => join(dir, 'data', 'Steam', 'steamapps', 'compatdata', '284160', 'pfx'),
    user: 'steamuser', game: 'C:\\Program Files (x86)\\Steam\\steamapps\\common\\BeamNG.drive\\Bin64\\BeamNG.drive.x64.exe' },
  { kind: 'Lutris', prefix: (dir) => join(dir, 'home', 'Games', 'beamng-drive'), user: 'player',
    game: 'C:\\BeamNG.drive\\Bin64\\BeamNG.drive.x64.exe',
    arrange: (dir, prefix) => {
      mkdirSync(join(dir, 'config', 'lutris', 'games'), { recursive: true });
      writeFileSync(join(dir, 'config', 'lutris', 'games', 'beamng-drive-1700000000.yml'),
        `game:\n  exe: drive_c/BeamNG.drive/Bin64/BeamNG.drive.x64.exe\n  prefix: ${prefix}\nsystem: {}\n`);
    } },
  { kind: 'Bottles', prefix: (dir) => join(dir, 'data', 'bottles', 'bottles', 'BeamNG'), user: 'player',
    game: 'C:\\Program Files\\BeamNG.drive\\Bin64\\BeamNG.drive.x64.exe' },
];

// The prefix as Wine lays it out: drive C: and the Linux root as Z:, the game's user folder
// its launcher leaves by default, and BeamMP's Windows launcher where its installer puts it.
function layOut(dir, layout) {
  const prefix = layout.prefix(dir);
  mkdirSync(join(prefix, 'dosdevices'), { recursive: true });
  symlinkSync('../drive_c', join(prefix, 'dosdevices', 'c:'));
  symlinkSync('/', join(prefix, 'dosdevices', 'z:'));
  const home = join(prefix, 'drive_c', 'users', layout.user, 'AppData');
  const user = join(home, 'Local', 'BeamNG', 'BeamNG.drive', 'current');
  mkdirSync(user, { recursive: true });
  const launcherDir = join(home, 'Roaming', 'BeamMP-Launcher');
  mkdirSync(join(launcherDir, 'Resources'), { recursive: true });
  writeFileSync(join(launcherDir, 'BeamMP-Launcher.exe'), Buffer.from('MZ\x90\x00\x03\x00\x00\x00', 'latin1'));
  if (layout.arrange) layout.arrange(dir, realpathSync(prefix));
  mkdirSync(join(dir, 'wine'));
  const loader = placeWineLoader(join(dir, 'wine'));
  return {
    user: realpathSync(user), launcherDir: realpathSync(launcherDir), loader,
    launcherWindows: `C:\\users\\${layout.user}\\AppData\\Roaming\\BeamMP-Launcher\\BeamMP-Launcher.exe`
  };
}

for (const layout of LAYOUTS) {
  test(`${layout.kind} with the Windows launcher in the game's prefix: found, verified, signed in, joined`, { skip: why }, async (t) => {
    // What the player started ends with this test, whatever happens: the next one's client
    // must not see it.
    const running = [];
    t.after(async () => { for (const program of running) await program.stop(); });
    const start = async (windowsPath, userFolder) => {
      const program = await startWindowsProgram(loader, windowsPath, userFolder);
      running.push(program);
      return program;
    };
    const site = await startSite({ user: USER, password: PASSWORD,
      args: ['--beammp-user', `${BEAMMP_USER}:${BEAMMP_PASSWORD}`, '--beammp-host', AUTH_HOST] });
    const dir = tempDir('qel-wine-launcher-');
    const { user, launcherDir, loader, launcherWindows } = layOut(dir, layout);
    writeFileSync(join(user, 'fake-game.json'), JSON.stringify({ username: BEAMMP_USER, acceptAnyKey: true, mission: MISSION,
      keyLog: join(tempDir('qel-wine-launcher-keys-'), 'keys.txt') }));
    const host = await startPageHost({ site, data: dir });
    const ok = async (cmd, args) => {
      const r = await host.invoke(cmd, args);
      assert.equal(r.ok, true, `${cmd}: ${JSON.stringify(r)}`);
      return r.value;
    };
    const refused = async (cmd, args) => {
      const r = await host.invoke(cmd, args);
      assert.equal(r.ok, false, `${cmd}: ${JSON.stringify(r)}`);
      return r.error;
    };
    const prepare = (allowCreate) => host.invoke('join_prepare', { serverId: 'a1', requestId: randomUUID(), allowCreate, useCurrentLogin: false });
    await ok('api_request', { method: 'POST', apiPath: '/api/auth/login', body: { account: USER, password: PASSWORD } });
    const launcher = join(launcherDir, 'BeamMP-Launcher.exe');

    // Nothing configured: the toolbox and the guide find the launcher in the game's prefix.
    const found = await ok('detect_beammp', {});
    assert.deepEqual([found.installed, found.launcherPath], [true, launcher]);
    const guide = await ok('guide_detect', {});
    assert.deepEqual([guide.installed, guide.launcherPath, guide.workingDirectory, guide.resourcesPath],
      [true, launcher, launcherDir, join(launcherDir, 'Resources')], JSON.stringify(guide));
    await ok('set_config', { key: 'dlPath', value: guide.resourcesPath });

    // The guide's start cannot open a Windows launcher; the player opens it in the prefix.
    assert.equal(await refused('guide_launch_beammp', {}), WINDOWS_LAUNCHER);
    await start(launcherWindows);
    assert.equal(await refused('guide_launch_beammp', {}), NO_LAUNCH);
    // The BeamMP sign-in saves its login for that launcher.
    const signedIn = await ok('join_account_login', { username: BEAMMP_USER, password: BEAMMP_PASSWORD, remember: true });
    assert.equal(signedIn.saved, true, JSON.stringify(signedIn));

    // The directory probe takes that launcher as open; the player starts the game, which
    // proves the folder, and closes it again as the probe says.
    const started = await ok('game_directory_probe', { action: 'start', probeId: null });
    assert.equal(started.state, 'waiting', JSON.stringify(started));
    assert.equal(started.directory, join(user, 'mods'));
    let game = await start(layout.game, user);
    const verified = await until(async () => {
      const status = await ok('game_directory_probe', { action: 'status', probeId: started.probeId });
      return status.state === 'waiting' ? null : status;
    });
    assert.equal(verified.state, 'verified', JSON.stringify(verified));
    await ok('set_config', { key: 'offlineModsPath', value: verified.directory });
    // With the game open, the guide's start finds the player's launcher running.
    assert.deepEqual(await ok('guide_launch_beammp', {}),
      { alreadyRunning: true, workingDirectory: launcherDir, workingDirectoryVerified: false });
    await game.stop();

    // The join: mods, the helper with the game closed, then the game opened through the launcher.
    const missing = (await ok('join_prepare', { serverId: 'a1', requestId: randomUUID(), allowCreate: false, useCurrentLogin: false })).missing;
    for (const mod of missing) {
      const got = await ok('dl_file', { url: `https://${site.host}${mod.downloadUrl}`, dir: guide.resourcesPath, name: mod.name, expectSha256: mod.sha256 });
      assert.equal(got.ok, true, JSON.stringify(got));
    }
    const first = await prepare(false);
    assert.equal(first.value.setupRequired, true, JSON.stringify(first));
    assert.equal(first.value.directory, join(user, 'mods'));
    const installed = await prepare(true);
    assert.deepEqual([installed.ok, installed.error], [false, NO_LAUNCH]);
    assert.ok(existsSync(join(user, 'lua/ge/extensions/qelDownloadJoin.lua')));
    game = await start(layout.game, user);
    // The running game is known by the helper's heartbeat in its folder.
    await until(() => existsSync(join(user, 'settings', 'qel-download-join-directory-active.json')));
    // A launcher the player started: the saved login goes only to a working folder they confirm.
    const confirm = await prepare(false);
    assert.equal(confirm.value.launcherDirectoryConfirmationRequired, true, JSON.stringify(confirm));
    assert.equal(confirm.value.workingDirectory, launcherDir);
    await ok('set_config', { key: 'launcherWorkingDir', value: confirm.value.workingDirectory });
    const ready = await prepare(false);
    assert.equal(ready.value.ready, true, JSON.stringify(ready));
    assert.equal(ready.value.authenticationMode, 'saved');
    assert.equal(ready.value.launcher.alreadyRunning, true);
    const connected = await untilConnected(ok, ready.value.requestId, user);
    assert.equal(connected.mission, MISSION);
    assert.equal(await ok('join_finish', {}), null);
  });
}
