// Players whose BeamMP launcher is the Windows one in a Wine prefix whose game has not run there
// yet (a Lutris prefix in the home set up before the game's first start, a Proton library on a
// card under /run/media whose BeamNG folder was removed), beside the native game that left a
// log. The launcher runs, or is configured, before the game has made its user folder: nothing
// goes into the native folder and no answer names it; the join tells the player to open the
// game with that launcher. The game's first start makes its folder, the join names that folder
// as confirmed and asks to close the game once, installs there without a question, and the game
// the player opens next joins.
// The stand-in game and launcher show in every process check, and the card lies under /run/media,
// so this file runs itself again in process and mount namespaces of its own, with an overlay on
// /run that takes whatever the test writes there: nothing reaches the machine's /run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { onWine, tempDir } from '../renderer/harness/native.mjs';
import { BEAMMP_PASSWORD, BEAMMP_USER, skip } from './join-scene.mjs';
import { LAYOUTS, NO_LAUNCH, joinWithTheGameOpen, wineScene } from './wine-scene.mjs';

const INSIDE = 'QEL_OWN_RUN_OVERLAY';
const why = skip || (onWine && 'Linux only: Wine runs the Windows game and launcher on a Linux host');
const CLOSE_THE_GAME = '关闭游戏';

// The Lutris prefix in the home, and a Steam library on a card that Steam's own list names.
const HOME = LAYOUTS.find((l) => l.kind === 'Lutris');
let cards = 0;
const cardLayout = () => {
  const card = join('/run/media/deck', `SD Card ${++cards}`);
  return {
    kind: 'Steam Play (Proton) on a card under /run/media', place: `Steam Play（Proton：${card}）`,
    prefix: () => join(card, 'steamapps', 'compatdata', '284160', 'pfx'),
    user: 'steamuser', game: 'D:\\steamapps\\common\\BeamNG.drive\\Bin64\\BeamNG.drive.x64.exe',
    arrange: (dir) => {
      mkdirSync(join(dir, 'data', 'Steam', 'steamapps'), { recursive: true });
      writeFileSync(join(dir, 'data', 'Steam', 'steamapps', 'libraryfolders.vdf'),
        `"libraryfolders"\n{\n\t"1"\n\t{\n\t\t"path"\t\t"${card}"\n\t}\n}\n`);
    }
  };
};
const WALKS = [
  ...[false, true].map((configured) => ({ layout: () => ({ ...HOME, place: (prefix) => `Lutris（Wine：${prefix}）` }), configured })),
  ...[false, true].map((configured) => ({ layout: cardLayout, configured }))
];

if (!process.env[INSIDE]) {
  test('in process and mount namespaces of its own', { skip: why, timeout: 300000 }, () => {
    // The file itself, run by node (not by the test runner, which the outer run's context would
    // turn into a no-op), with /run overlaid by a folder on a memory file system of its own.
    const upper = tempDir('qel-run-overlay-');
    const env = { ...process.env, [INSIDE]: '1' };
    delete env.NODE_TEST_CONTEXT;
    const overlay = 'mount -t tmpfs qel-run "$1" && mkdir "$1/upper" "$1/work" '
      + '&& mount -t overlay overlay -o "lowerdir=/run,upperdir=$1/upper,workdir=$1/work" /run && shift && exec "$@"';
    const run = spawnSync('unshare', ['--pid', '--fork', '--mount-proc', 'sh', '-c', overlay, 'sh', upper,
      process.execPath, fileURLToPath(import.meta.url)], { env, encoding: 'utf8', timeout: 290000 });
    process.stdout.write(run.stdout || '');
    process.stderr.write(run.stderr || '');
    assert.equal(run.status, 0, run.error ? String(run.error) : `the namespaced run ended with ${run.status}`);
    assert.match(run.stdout, new RegExp(`pass ${WALKS.length}\\b`));
    assert.match(run.stdout, /fail 0\b/);
  });
} else {
  for (const walk of WALKS) {
    const layout = walk.layout();
    const how = walk.configured ? 'configured' : 'running';
    test(`${layout.kind}, its game never run, the launcher ${how}: no other folder, one open and close`, { skip: why },
      async (t) => {
        let native, scenario, prefix;
        const { user, launcher, launcherWindows, launcherDir, ok, prepare, step, said, downloadMissing, start } = await wineScene(t, layout,
          (dir, user) => {
            native = join(dir, 'data', 'BeamNG', 'BeamNG.drive', 'current');
            mkdirSync(join(native, 'mods'), { recursive: true });
            writeFileSync(join(dir, 'data', 'BeamNG', 'BeamNG.drive.ini'), 'version = 0.37.6\n');
            writeFileSync(join(native, 'beamng.log'), 'the native game\n');
            // The prefix as it is before the game's first start: no BeamNG folder in its user's
            // local data.
            scenario = readFileSync(join(user, 'fake-game.json'));
            prefix = realpathSync(layout.prefix(dir));
            rmSync(join(user, '..', '..'), { recursive: true });
          });
        native = realpathSync(native);
        const mods = join(user, 'mods');
        const opened = 'BeamMP 启动器所在的' + (typeof layout.place === 'function' ? layout.place(prefix) : layout.place)
          + '中还没有运行过游戏，尚无游戏用户目录；请先通过该启动器打开一次游戏，游戏运行后再继续。';

        // The launcher is found in the prefix; the player runs it there, or has it configured.
        const guide = await ok('guide_detect', {});
        assert.deepEqual([guide.launcherPath, guide.resourcesPath], [launcher, join(launcherDir, 'Resources')], JSON.stringify(guide));
        await ok('set_config', { key: 'dlPath', value: guide.resourcesPath });
        if (walk.configured) await ok('set_config', { key: 'launcherPath', value: launcher });
        else await start(launcherWindows);
        await ok('join_account_login', { username: BEAMMP_USER, password: BEAMMP_PASSWORD, remember: true });
        const folders = await ok('find_mods_folders', {});
        assert.deepEqual([folders.offline, folders.installationChoices], ['', []], JSON.stringify(folders));

        await downloadMissing((await prepare(false)).value.missing);
        const first = await step(false);
        assert.deepEqual([first.ok, first.error], [false, opened], JSON.stringify(first));
        assert.deepEqual([(await step(true)).error], [opened]);
        if (walk.configured) await start(launcherWindows);

        // The game's first start: its folder and its log, which names the game and the folder.
        mkdirSync(user, { recursive: true });
        writeFileSync(join(user, 'fake-game.json'), scenario);
        const game = await start(layout.game, user);
        writeFileSync(join(user, 'beamng.log'), `0.000|I|libbeamng|Executable: ${layout.game}\n`
          + `0.001|I|libbeamng|User Path: C:\\users\\${layout.user}\\AppData\\Local\\BeamNG\\BeamNG.drive\\current\n`);
        const close = await step(false);
        assert.deepEqual([close.value.setupRequired, close.value.directory, close.value.directorySource],
          [true, mods, '本次游戏运行证据'], JSON.stringify(close));
        await game.stop();

        // Installed where the game proved, with no question; the player opens the game again.
        const installed = await step(true);
        assert.deepEqual([installed.ok, installed.error], [false, NO_LAUNCH], JSON.stringify(installed));
        assert.ok(existsSync(join(user, 'lua/ge/extensions/qelDownloadJoin.lua')));
        await start(layout.game, user);
        await joinWithTheGameOpen({ ok, user, launcherDir }, step);
        assert.equal(await ok('join_finish', {}), null);

        assert.ok(!existsSync(join(native, 'lua')) && !existsSync(join(native, 'settings')), 'a helper went into the native folder');
        assert.ok(said.every((s) => !s.installationChoices && !s.directoryVerificationRequired && !JSON.stringify(s).includes(native)),
          JSON.stringify(said));
        // After the dialog that named the folder as confirmed: neither a question nor another close.
        const named = said.indexOf(close.value);
        assert.ok(said.slice(named + 1).every((s) => !JSON.stringify(s).includes(CLOSE_THE_GAME)), JSON.stringify(said));
      });
  }
}
