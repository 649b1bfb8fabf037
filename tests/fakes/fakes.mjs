// The fake launcher and game for the end-to-end tests, built for the page host under test: the
// native tree's, or with the Windows page host under Wine the Windows tree's .exe builds, whose
// paths are Windows paths (see hostPath).
//
//   placeLauncher(dir[, name])         copies the fake launcher to dir/BeamMP-Launcher.exe (or name)
//   placeGame(dir)                     copies the fake game under the game's executable name
//   placeWineLoader(dir)               copies the stand-in Wine loader (fake_wine.c) as
//                                      dir/wine64-preloader: Proton's game (Linux only)
//   tellLauncher(dir, control)         what the launcher does (fake_launcher.c), paths as local paths
//   await stopLauncher(dir)            ends it (and its game) and waits until it no longer runs
import { chmodSync, copyFileSync, existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { BUILD, WIN_BUILD, hostPath, onWine } from '../renderer/harness/native.mjs';

const FAKES = onWine ? join(WIN_BUILD, 'tests', 'fakes') : join(BUILD, 'tests', 'fakes');
const suffix = onWine ? '.exe' : '';
const FAKE_LAUNCHER = join(FAKES, `qel_fake_launcher${suffix}`);
const FAKE_GAME = join(FAKES, `qel_fake_game${suffix}`);
const FAKE_WINE = join(FAKES, 'qel_fake_wine');
export const LAUNCHER_NAME = 'BeamMP-Launcher.exe';
export const GAME_NAME = onWine ? 'BeamNG.drive.x64.exe' : 'BeamNG.drive.x64';

// Why the fakes cannot run, or false.
export const fakesSkip = [FAKE_LAUNCHER, FAKE_GAME].some((p) => !existsSync(p)) && `the fakes are not built (${FAKES})`;

function place(fake, file) {
  copyFileSync(fake, file);
  chmodSync(file, 0o755);
  return file;
}
export const placeLauncher = (dir, name = LAUNCHER_NAME) => place(FAKE_LAUNCHER, join(dir, name));
export const placeGame = (dir) => place(FAKE_GAME, join(dir, GAME_NAME));
export const placeWineLoader = (dir) => place(FAKE_WINE, join(dir, 'wine64-preloader'));

export function tellLauncher(dir, { startGame, gameUserFolder, ...rest } = {}) {
  const control = { ...rest };
  if (startGame) control.startGame = hostPath(startGame);
  if (gameUserFolder) control.gameUserFolder = hostPath(gameUserFolder);
  writeFileSync(join(dir, 'fake-launcher.json'), JSON.stringify(control));
}

// Whether the launcher of that folder still runs. Wine names each Windows program's Linux
// process by the program's Windows path (its command line's first element).
function launcherRuns(dir) {
  if (!onWine) {
    const seen = join(dir, 'fake-launcher-seen.txt');
    if (!existsSync(seen)) return false;
    try {
      const stat = readFileSync(`/proc/${readFileSync(seen, 'utf8').split(' ')[0]}/stat`, 'utf8');
      return !stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
    } catch { return false; }
  }
  const image = hostPath(join(dir, LAUNCHER_NAME)).toLowerCase();
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0].toLowerCase() !== image) continue;
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      if (!stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) return true;
    } catch { /* ended meanwhile */ }
  }
  return false;
}

// The test's own time limit ends a hang.
export async function stopLauncher(dir) {
  writeFileSync(join(dir, 'fake-launcher.json'), '{"exit": true}');
  while (launcherRuns(dir)) await delay(50);
}
