// Players who run the Windows game and BeamMP's Windows launcher under Wine, in the game's
// prefix (Steam Play's Proton, Lutris, Bottles), from a clean configuration: the launcher is
// found in the prefix (toolbox, guide, BeamMP sign-in), the guide and the directory probe take
// the launcher the player opened there for the configured one, the probe proves the folder,
// and the join connects; no step tells the player to close what another told them to open.
// The launcher's key file from the player's earlier runs, readable by others, is held open by
// another program since before the join: the key the launcher writes after the join by the
// file's path never reaches that program.
// Then beside the native game that alone left a log: the launcher the player opened in the
// prefix tells which game they play, before the log and before any helper is written. And beside
// the native game played more lately (also with the prefix on a card), before they open that
// launcher: the player is asked which game they play, and the join follows their answer without
// a loop.
// The launcher and the game are the stand-in Wine loader (fake_wine.c) under their Windows
// paths, as Wine shows them in the process list. They show in every process check, so
// scripts/test.sh runs this file in a process namespace of its own, one file at a time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, closeSync, existsSync, mkdirSync, openSync, readFileSync, readSync, realpathSync, statSync, utimesSync,
  writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { onWine } from '../renderer/harness/native.mjs';
import { BEAMMP_PASSWORD, BEAMMP_USER, skip, until } from './join-scene.mjs';
import { CARD, LAYOUTS, NO_LAUNCH, WINDOWS_LAUNCHER, joinWithTheGameOpen, wineScene } from './wine-scene.mjs';

const why = skip || (onWine && 'Linux only: Wine runs the Windows game and launcher on a Linux host');
for (const layout of LAYOUTS) {
  test(`${layout.kind} with the Windows launcher in the game's prefix: found, verified, signed in, joined`, { skip: why }, async (t) => {
    // The key file the launcher left on an earlier run, as it leaves it, and another program
    // that opened it then.
    const earlier = 'Earlier_key_0123456789';
    let keyFile, held;
    const { user, launcherDir, launcherWindows, launcher, ok, refused, prepare, downloadMissing, start } = await wineScene(t, layout,
      (dir, user, launcherDir) => {
        keyFile = join(launcherDir, 'key');
        writeFileSync(keyFile, earlier);
        chmodSync(keyFile, 0o644);
        held = openSync(keyFile, 'r');
        t.after(() => closeSync(held));
      });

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
    await downloadMissing((await prepare(false)).value.missing);
    const first = await prepare(false);
    assert.equal(first.value.setupRequired, true, JSON.stringify(first));
    assert.equal(first.value.directory, join(user, 'mods'));
    const installed = await prepare(true);
    assert.deepEqual([installed.ok, installed.error], [false, NO_LAUNCH]);
    assert.ok(existsSync(join(user, 'lua/ge/extensions/qelDownloadJoin.lua')));
    game = await start(layout.game, user);
    // The running game is known by the helper's heartbeat in its folder; a launcher the player
    // started: the saved login goes only to a working folder they confirm.
    const ready = await joinWithTheGameOpen({ ok, user, launcherDir }, prepare);
    assert.equal(ready.authenticationMode, 'saved');
    // The launcher's next key, written by the file's path as the launcher does.
    const rotated = 'Rotated_key_0123456789';
    writeFileSync(keyFile, rotated);
    assert.equal(readFileSync(keyFile, 'utf8'), rotated);
    assert.equal(statSync(keyFile).mode & 0o777, 0o600);
    const seen = Buffer.alloc(64);
    assert.equal(seen.subarray(0, readSync(held, seen, 0, seen.length, 0)).toString(), earlier,
      'the launcher\'s next key reached a program that opened its key file before the join');
    assert.equal(await ok('join_finish', {}), null);
  });
}

// The native game beside the Windows one: only the native game left a log (the game in the
// prefix has its folder but has written none there), and the player opens BeamMP's Windows
// launcher in the prefix, which starts only the game of its own prefix. That launcher decides,
// before the log and before any helper is written: every step shows the prefix's folder, the
// helper goes there and nothing into the native folder, the player is never asked which game,
// and once told to open the game, nothing tells them to close it.
const CLOSE_THE_GAME = '关闭游戏';
for (const layout of LAYOUTS) {
  test(`${layout.kind} beside the native game that alone left a log: the launcher opened in the prefix decides`, { skip: why },
    async (t) => {
      let native;
      const { user, launcherWindows, launcherDir, ok, prepare, step, said, downloadMissing, start } = await wineScene(t, layout, (dir) => {
        native = join(dir, 'data', 'BeamNG', 'BeamNG.drive', 'current');
        mkdirSync(join(native, 'mods'), { recursive: true });
        writeFileSync(join(dir, 'data', 'BeamNG', 'BeamNG.drive.ini'), 'version = 0.37.6\n');
        writeFileSync(join(native, 'beamng.log'), 'the native game\n');
      });
      const mods = join(user, 'mods');
      const guide = await ok('guide_detect', {});
      await ok('set_config', { key: 'dlPath', value: guide.resourcesPath });
      await start(launcherWindows);
      await ok('join_account_login', { username: BEAMMP_USER, password: BEAMMP_PASSWORD, remember: true });
      const folders = await ok('find_mods_folders', {});
      assert.equal(folders.offline, mods, JSON.stringify(folders));

      await downloadMissing((await prepare(false)).value.missing);
      const first = await step(false);
      assert.deepEqual([first.value.setupRequired, first.value.directory], [true, mods], JSON.stringify(first));
      const installed = await step(true);
      assert.deepEqual([installed.ok, installed.error], [false, NO_LAUNCH]);
      assert.ok(existsSync(join(user, 'lua/ge/extensions/qelDownloadJoin.lua')));

      await start(layout.game, user);
      await joinWithTheGameOpen({ ok, user, launcherDir }, step);
      assert.equal(await ok('join_finish', {}), null);

      assert.ok(!existsSync(join(native, 'lua')) && !existsSync(join(native, 'settings')), 'a helper went into the native folder');
      assert.ok(said.every((s) => !s.installationChoices && !s.directoryVerificationRequired), JSON.stringify(said));
      const opened = said.findIndex((s) => s.error === NO_LAUNCH);
      assert.ok(said.slice(opened + 1).every((s) => !JSON.stringify(s).includes(CLOSE_THE_GAME)), JSON.stringify(said));
    });
}

// The native game beside the Windows one, each with its launcher's ini: the native game played
// yesterday, the Windows game a week ago, and the player now plays the Windows game with BeamMP's
// Windows launcher, which they have not opened yet. The newer log only says which game was played
// last, so nothing is taken for the player: they are asked once, their answer is shown as the
// folder in use with its installation's version, the helper goes there, and once they open the
// launcher and then the game as the join tells them, the join goes on; no step tells them to
// close it again.
const DAY_S = 86400;

for (const layout of [...LAYOUTS, CARD]) {
  test(`${layout.kind} beside the native game played more lately: the player's answer decides, no loop`, { skip: why }, async (t) => {
    let native;
    const { user, launcherWindows, launcherDir, ok, prepare, downloadMissing, start } = await wineScene(t, layout, (dir, user) => {
      native = join(dir, 'data', 'BeamNG', 'BeamNG.drive', 'current');
      mkdirSync(join(native, 'mods'), { recursive: true });
      writeFileSync(join(dir, 'data', 'BeamNG', 'BeamNG.drive.ini'), 'version = 0.37.6\n');
      writeFileSync(join(user, '..', '..', 'BeamNG.drive.ini'), 'version = 0.36.4.0\n');
      const now = Date.now() / 1000;
      writeFileSync(join(native, 'beamng.log'), 'the native game\n');
      utimesSync(join(native, 'beamng.log'), now - DAY_S, now - DAY_S);
      writeFileSync(join(user, 'beamng.log'), 'the game in the prefix\n');
      utimesSync(join(user, 'beamng.log'), now - 7 * DAY_S, now - 7 * DAY_S);
    });
    const nativeMods = join(realpathSync(native), 'mods');
    const mods = join(user, 'mods');
    const guide = await ok('guide_detect', {});
    await ok('set_config', { key: 'dlPath', value: guide.resourcesPath });
    await ok('join_account_login', { username: BEAMMP_USER, password: BEAMMP_PASSWORD, remember: true });

    // Both games were played: no folder is taken for the player, both are offered.
    const unanswered = await ok('find_mods_folders', {});
    assert.equal(unanswered.offline, '', JSON.stringify(unanswered));
    assert.deepEqual(unanswered.installationChoices.map((c) => c.path), [nativeMods, mods]);
    await downloadMissing((await prepare(false)).value.missing);
    const asked = await prepare(false);
    assert.equal(asked.value.directoryVerificationRequired, true, JSON.stringify(asked));
    assert.deepEqual(asked.value.installationChoices.map((c) => c.directory), [nativeMods, mods]);
    const choice = asked.value.installationChoices[1];
    await ok('set_config', { key: 'offlineModsPath', value: choice.directory });

    // The answer is the folder in use, with its installation's version, before that game has
    // written anything new.
    const answered = await ok('find_mods_folders', {});
    assert.deepEqual([answered.offline, answered.beamngVersion, answered.installationOf[answered.offline]],
      [mods, '0.36.4.0', choice.installation], JSON.stringify(answered));

    // The helper goes where the player plays; the player has opened the launcher in the prefix,
    // and the game is to be opened.
    const first = await prepare(false);
    assert.deepEqual([first.value.setupRequired, first.value.directory], [true, mods], JSON.stringify(first));
    await start(launcherWindows);
    const installed = await prepare(true);
    assert.deepEqual([installed.ok, installed.error], [false, NO_LAUNCH]);
    assert.ok(existsSync(join(user, 'lua/ge/extensions/qelDownloadJoin.lua')));
    assert.ok(!existsSync(join(native, 'lua')));

    // The player opens the game as told: the join goes on with it open.
    await start(layout.game, user);
    await joinWithTheGameOpen({ ok, user, launcherDir }, prepare);
    assert.equal(await ok('join_finish', {}), null);
  });
}
