// A one-click join of a player who runs the Windows game under Steam Play (Proton) and the
// Linux BeamMP launcher: the user folder in the game's Wine prefix is found and confirmed, the
// helper lands there, the native launcher starts and the game, run through Wine's loader under
// its Windows path, reaches the server.
// The stand-in game and launcher show in every process check, so this file runs itself again in
// a process namespace of its own (unshare --pid --fork --mount-proc): no game or launcher of
// another test counts, and the test's pids are the client's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { onWine } from '../renderer/harness/native.mjs';
import { BEAMMP_PASSWORD, BEAMMP_USER, MISSION, joinScene, skip, untilConnected } from './join-scene.mjs';

const INSIDE = 'QEL_OWN_PID_NAMESPACE';
const why = skip || (onWine && 'Linux only: Proton runs the Windows game on a Linux host');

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
    assert.match(run.stdout, /pass 1\b/);
    assert.match(run.stdout, /fail 0\b/);
  });
} else {
  test('a Proton game with the Linux launcher: the join connects', { skip: why }, async () => {
    const { user, ok, prepare, downloadMissing } = await joinScene({ proton: true });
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
  });
}
