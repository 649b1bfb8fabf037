// The scene of players who run the Windows game and BeamMP's Windows launcher under Wine: the
// game's prefix laid out as Steam Play's Proton, Lutris or Bottles leave it, the fake site with
// its BeamMP service, a page host signed in to it, and the programs the player starts in the
// prefix (the stand-in Wine loader under their Windows paths, as Wine shows them in the process
// list). Linux only.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, realpathSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildConfig, startPageHost, startSite, tempDir } from '../renderer/harness/native.mjs';
import { placeWineLoader } from '../fakes/fakes.mjs';
import { BEAMMP_PASSWORD, BEAMMP_USER, MISSION, PASSWORD, USER, startWindowsProgram, until, untilConnected } from './join-scene.mjs';

const AUTH_HOST = (/kBeammpAuthHost = "([^"]*)"/.exec(buildConfig) || [])[1];
export const NO_LAUNCH = '启动器已运行但游戏尚未启动，请先通过启动器打开游戏；若使用了 --no-launch，请关闭后重新准备';
export const WINDOWS_LAUNCHER = '所选的是 Windows 版 BeamMP 启动器，下载站不能在 Linux 上直接打开它：请在运行游戏的 Proton、Lutris 或 Bottles '
  + '中（与游戏同一个 Wine 前缀）打开它后再点一键进服，或在设置中改选 Linux 版 BeamMP-Launcher';

// Where each runs the game: the prefix (under the page host's DIR, whose data folder is
// XDG_DATA_HOME, config folder XDG_CONFIG_HOME and home HOME), its Wine user, and the game's
// Windows path.
export const LAYOUTS = [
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

// The site, the layout on a disk of its own (`arrange(dir, user, launcherDir)` lays out more of
// it), the page host signed in to the site, and the programs the player starts in the prefix,
// which end with the test whatever happens: the next one's client must not see them.
export async function wineScene(t, layout, arrange = () => {}) {
  const running = [];
  t.after(async () => { for (const program of running) await program.stop(); });
  const site = await startSite({ user: USER, password: PASSWORD,
    args: ['--beammp-user', `${BEAMMP_USER}:${BEAMMP_PASSWORD}`, '--beammp-host', AUTH_HOST] });
  const dir = tempDir('qel-wine-launcher-');
  const { user, launcherDir, loader, launcherWindows } = layOut(dir, layout);
  writeFileSync(join(user, 'fake-game.json'), JSON.stringify({ username: BEAMMP_USER, acceptAnyKey: true, mission: MISSION,
    keyLog: join(tempDir('qel-wine-launcher-keys-'), 'keys.txt') }));
  arrange(dir, user, launcherDir);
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
  await ok('api_request', { method: 'POST', apiPath: '/api/auth/login', body: { account: USER, password: PASSWORD } });
  const prepare = (allowCreate) =>
    host.invoke('join_prepare', { serverId: 'a1', requestId: randomUUID(), allowCreate, useCurrentLogin: false });
  // Every answer of the join that `step` asks for, in order, as the player gets it.
  const said = [];
  return {
    site, dir, user, launcherDir, launcherWindows, ok, refused, prepare, said,
    launcher: join(launcherDir, 'BeamMP-Launcher.exe'),
    step: async (allowCreate) => {
      const r = await prepare(allowCreate);
      said.push(r.ok ? r.value : { error: r.error });
      return r;
    },
    // Downloads the mods a preparation reported missing into the launcher's Resources folder.
    downloadMissing: async (missing) => {
      for (const mod of missing) {
        const got = await ok('dl_file', { url: `https://${site.host}${mod.downloadUrl}`, dir: join(launcherDir, 'Resources'), name: mod.name, expectSha256: mod.sha256 });
        assert.equal(got.ok, true, JSON.stringify(got));
      }
    },
    start: async (windowsPath, userFolder) => {
      const program = await startWindowsProgram(loader, windowsPath, userFolder);
      running.push(program);
      return program;
    }
  };
}


// A Steam library on a card (a Steam Deck's, a second disk) that Steam's own list names.
export const CARD = {
  kind: 'Steam Play (Proton) on a card', prefix: (dir) => join(dir, 'card', 'SteamLibrary', 'steamapps', 'compatdata', '284160', 'pfx'),
  user: 'steamuser', game: 'D:\\steamapps\\common\\BeamNG.drive\\Bin64\\BeamNG.drive.x64.exe',
  arrange: (dir) => {
    mkdirSync(join(dir, 'data', 'Steam', 'steamapps'), { recursive: true });
    writeFileSync(join(dir, 'data', 'Steam', 'steamapps', 'libraryfolders.vdf'),
      `"libraryfolders"\n{\n\t"1"\n\t{\n\t\t"path"\t\t"${join(dir, 'card', 'SteamLibrary')}"\n\t}\n}\n`);
  }
};

// The game the player opened through the launcher runs with the helper: the join asks them to
// confirm the working folder of the launcher they started, then reaches the server. `step` is a
// preparation without creating anything (the scene's prepare, or one that records its answers).
// Answers the ready preparation; the join is still on.
export async function joinWithTheGameOpen({ ok, user, launcherDir }, step) {
  await until(() => existsSync(join(user, 'settings', 'qel-download-join-directory-active.json')));
  const confirm = await step(false);
  assert.equal(confirm.value.launcherDirectoryConfirmationRequired, true, JSON.stringify(confirm));
  assert.equal(confirm.value.workingDirectory, launcherDir);
  await ok('set_config', { key: 'launcherWorkingDir', value: launcherDir });
  const ready = await step(false);
  assert.equal(ready.value.ready, true, JSON.stringify(ready));
  assert.equal(ready.value.launcher.alreadyRunning, true);
  const connected = await untilConnected(ok, ready.value.requestId, user);
  assert.equal(connected.mission, MISSION);
  return ready.value;
}
