// One-click joins of players who run the Windows game under Steam Play (Proton) and the Linux
// BeamMP launcher: the user folder in the game's Wine prefix is found and confirmed, the helper
// lands there, the native launcher starts and the game, run through Wine's loader under its
// Windows path, reaches the server. First with a launcher that starts the Proton game itself;
// then the route players really take: the real Linux launcher only ever starts the Linux game,
// so the player starts the Proton game from Steam on its own, on a disk laid out as players'
// disks are (the native folder linked into the prefix as BeamMP's Proton guide does, a native
// user folder beside the prefix's). Last, a Proton game never started before beside the native
// game played once: the first run takes one open and one close of the game, and once the join
// has named the Proton game's folder as confirmed, it never asks which game again.
// The stand-in game and launcher show in every process check, so this file runs itself again in
// a process namespace of its own (unshare --pid --fork --mount-proc): no game or launcher of
// another test counts, and the test's pids are the client's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, realpathSync, rmSync, symlinkSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { onWine } from '../renderer/harness/native.mjs';
import { stopLauncher } from '../fakes/fakes.mjs';
import { BEAMMP_PASSWORD, BEAMMP_USER, MISSION, PROTON_GAME, joinScene, skip, until, untilConnected } from './join-scene.mjs';

const INSIDE = 'QEL_OWN_PID_NAMESPACE';
const NO_LAUNCH = '启动器已运行但游戏尚未启动，请先通过启动器打开游戏；若使用了 --no-launch，请关闭后重新准备';
const why = skip || (onWine && 'Linux only: Proton runs the Windows game on a Linux host');

// The folders of the player's disk: the native game's user folder (which the Linux launcher
// uses), and the Proton game's launcher folder, the one above its current.
const nativeFolder = (data) => join(data, 'data', 'BeamNG', 'BeamNG.drive', 'current');
const protonBeamNG = (user) => join(user, '..', '..');
const steamLibrary = (data) => realpathSync(join(data, 'data', 'Steam'));

// How each disk is laid out, and what the player then sees.
const ROUTES = [
  { what: 'the Proton game alone', source: () => 'Steam Play（Proton）默认current目录' },
  {
    what: "~/.local/share/BeamNG linked into the prefix, as BeamMP's Proton guide has it: one folder, the Proton game's",
    arrange: ({ data, user }) => symlinkSync(protonBeamNG(user), join(data, 'data', 'BeamNG')),
    source: () => 'Steam Play（Proton）默认current目录',
    candidates: 1
  },
  {
    what: 'a native user folder beside it, the Proton game played last: its folder and its version',
    arrange: ({ data, user }) => {
      mkdirSync(join(nativeFolder(data), 'mods'), { recursive: true });
      writeFileSync(join(data, 'data', 'BeamNG', 'BeamNG.drive.ini'), 'version = 0.30\n');
      writeFileSync(join(protonBeamNG(user), 'BeamNG.drive.ini'), 'version = 0.33.1\n');
      writeFileSync(join(user, 'beamng.log'), 'the last game\n');
    },
    source: (data) => `Steam Play（Proton：${steamLibrary(data)}）默认current目录`,
    version: '0.33.1'
  },
  {
    what: 'a native user folder beside it and nothing to tell them apart: the player chooses',
    arrange: ({ data }) => mkdirSync(join(nativeFolder(data), 'mods'), { recursive: true }),
    choose: true
  }
];

if (!process.env[INSIDE]) {
  test('in a process namespace of its own', { skip: why, timeout: 300000 }, () => {
    // The file itself, run by node (not by the test runner, which the outer run's context would
    // turn into a no-op).
    const env = { ...process.env, [INSIDE]: '1' };
    delete env.NODE_TEST_CONTEXT;
    const run = spawnSync('unshare', ['--pid', '--fork', '--mount-proc', process.execPath, fileURLToPath(import.meta.url)],
      { env, encoding: 'utf8', timeout: 290000 });
    process.stdout.write(run.stdout || '');
    process.stderr.write(run.stderr || '');
    assert.equal(run.status, 0, run.error ? String(run.error) : `the namespaced run ended with ${run.status}`);
    assert.match(run.stdout, new RegExp(`pass ${2 + ROUTES.length}\\b`));
    assert.match(run.stdout, /fail 0\b/);
  });
} else {
  test('a Proton game with the Linux launcher: the join connects', { skip: why }, async () => {
    const { user, launcherDir, ok, prepare, downloadMissing } = await joinScene({ proton: true });
    await ok('join_account_login', { username: BEAMMP_USER, password: BEAMMP_PASSWORD, remember: true });
    const folders = await ok('find_mods_folders', {});
    assert.equal(folders.offline, join(user, 'mods'));
    assert.equal(folders.offlineSource, 'Steam Play（Proton）默认current目录');

    await downloadMissing((await prepare(false)).missing);
    const first = await prepare(false);
    assert.equal(first.setupRequired, true, JSON.stringify(first));
    assert.equal(first.directory, join(user, 'mods'));

    const ready = await prepare(true);
    assert.equal(ready.ready, true, JSON.stringify(ready));
    assert.equal(ready.authenticationMode, 'saved', JSON.stringify(ready));
    assert.ok(existsSync(join(user, 'lua/ge/extensions/qelDownloadJoin.lua')));
    const request = JSON.parse(readFileSync(join(user, 'settings', 'qel-download-join.json'), 'utf8'));
    assert.equal(request.id, ready.requestId);

    const connected = await untilConnected(ok, ready.requestId, user);
    assert.equal(connected.mission, MISSION);
    assert.equal(await ok('join_finish', {}), null);
    // Its launcher and game end here: the next test's client must not see them.
    await stopLauncher(launcherDir);
  });

  for (const route of ROUTES) {
    test(`the player starts the Proton game from Steam: ${route.what}`, { skip: why }, async () => {
      const { data, user, launcherDir, ok, prepare, downloadMissing, startGame } =
        await joinScene({ proton: true, steamStartsGame: true, arrange: route.arrange || (() => {}) });
      await ok('join_account_login', { username: BEAMMP_USER, password: BEAMMP_PASSWORD, remember: true });
      const folders = await ok('find_mods_folders', {});
      if (route.choose) {
        assert.equal(folders.offline, '', JSON.stringify(folders));
        assert.deepEqual(folders.installationChoices.map((c) => c.path),
          [join(realpathSync(nativeFolder(data)), 'mods'), join(user, 'mods')]);
      } else {
        assert.equal(folders.offline, join(user, 'mods'), JSON.stringify(folders));
        assert.equal(folders.offlineSource, route.source(data));
      }
      if (route.candidates) assert.equal(folders.offlineCandidates.length, route.candidates, JSON.stringify(folders));
      if (route.version) assert.equal(folders.beamngVersion, route.version);

      await downloadMissing((await prepare(false)).missing);
      let first = await prepare(false);
      if (route.choose) {
        // The gate names both installations; the player takes the Proton game's folder.
        assert.equal(first.directoryVerificationRequired, true, JSON.stringify(first));
        const proton = first.installationChoices.find((c) => c.installation.startsWith('Steam Play'));
        assert.equal(proton.directory, join(user, 'mods'));
        await ok('set_config', { key: 'offlineModsPath', value: proton.directory });
        first = await prepare(false);
      }
      assert.equal(first.setupRequired, true, JSON.stringify(first));
      assert.equal(first.directory, join(user, 'mods'), 'the helper goes where the Proton game reads');

      const ready = await prepare(true);
      assert.equal(ready.ready, true, JSON.stringify(ready));
      assert.equal(ready.launcher.alreadyRunning, false);
      assert.equal(ready.authenticationMode, 'saved', JSON.stringify(ready));
      // The launcher started no game; the player starts it from Steam.
      const game = await startGame();
      const connected = await untilConnected(ok, ready.requestId, user);
      assert.equal(connected.mission, MISSION);
      assert.equal(await ok('join_finish', {}), null);
      await game.stop();
      await stopLauncher(launcherDir);
    });
  }

  // The Proton game never started before: its prefix holds no user folder yet, and the native
  // game was played once. With the Linux launcher nothing tells the client that the player plays
  // the Proton game until it runs, so the first helper goes to the native game. The player starts
  // the Proton game from Steam: it makes its folder and its log names it. The join then tells them
  // to close the game to put the helper into that folder, which it names as confirmed; once they
  // have, it installs there without asking which game, and the game they open next joins. One
  // open and one close of the game for the first run, and no question after that dialog.
  test('a Proton game never started before beside the native game: one open and close, then no question', { skip: why },
    async () => {
      const day = 86400;
      const { data, user, launcherDir, invoke, ok, prepare, downloadMissing, startGame } = await joinScene({
        proton: true, steamStartsGame: true,
        arrange: ({ data }) => {
          const native = nativeFolder(data);
          mkdirSync(join(native, 'mods'), { recursive: true });
          writeFileSync(join(native, 'beamng.log'), 'the native game\n');
          const then = Date.now() / 1000 - day;
          utimesSync(join(native, 'beamng.log'), then, then);
        }
      });
      const native = realpathSync(nativeFolder(data));
      const mods = join(user, 'mods');
      // The prefix as Steam leaves it before the game's first start.
      const scenario = readFileSync(join(user, 'fake-game.json'));
      rmSync(protonBeamNG(user), { recursive: true });
      await ok('join_account_login', { username: BEAMMP_USER, password: BEAMMP_PASSWORD, remember: true });

      // Every answer of the join, in order, as the player gets it.
      const said = [];
      const step = async (allowCreate) => {
        const r = await invoke('join_prepare', { serverId: 'a1', requestId: randomUUID(), allowCreate, useCurrentLogin: false });
        said.push(r.ok ? r.value : { error: r.error });
        return r;
      };
      await downloadMissing((await prepare(false)).missing);
      const first = await step(false);
      assert.deepEqual([first.value.setupRequired, first.value.directory], [true, join(native, 'mods')], JSON.stringify(first));
      const waiting = await step(true);
      assert.equal(waiting.value.ready, true, JSON.stringify(waiting));

      // The game's first start: its folder and its log, which names the game and the folder.
      mkdirSync(user, { recursive: true });
      writeFileSync(join(user, 'fake-game.json'), scenario);
      let game = await startGame();
      writeFileSync(join(user, 'beamng.log'), `0.000|I|libbeamng|Executable: ${PROTON_GAME}\n`
        + '0.001|I|libbeamng|User Path: C:\\users\\steamuser\\AppData\\Local\\BeamNG\\BeamNG.drive\\current\n');
      const close = await step(false);
      assert.deepEqual([close.value.setupRequired, close.value.directory, close.value.directorySource],
        [true, mods, '本次游戏运行证据'], JSON.stringify(close));
      await game.stop();

      // Installed where the game proved, with no question; the player opens the game again.
      const installed = await step(true);
      assert.deepEqual([installed.ok, installed.error], [false, NO_LAUNCH], JSON.stringify(installed));
      assert.ok(existsSync(join(user, 'lua/ge/extensions/qelDownloadJoin.lua')));
      game = await startGame();
      await until(() => existsSync(join(user, 'settings', 'qel-download-join-directory-active.json')));
      const ready = await step(false);
      assert.equal(ready.value.ready, true, JSON.stringify(ready));
      const connected = await untilConnected(ok, ready.value.requestId, user);
      assert.equal(connected.mission, MISSION);
      assert.equal(await ok('join_finish', {}), null);
      await game.stop();
      await stopLauncher(launcherDir);

      // After the dialog that named the folder as confirmed: neither a question nor another close.
      const named = said.indexOf(close.value);
      assert.ok(said.slice(named + 1).every((s) => !s.directoryVerificationRequired && !s.installationChoices
        && !JSON.stringify(s).includes('关闭游戏')), JSON.stringify(said));
    });
}

