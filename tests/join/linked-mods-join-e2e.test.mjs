// A one-click join whose game keeps its mods on another disk: the user folder's `mods` is a
// link into a folder of another name elsewhere. The helper, its owner marker, the folder
// identity and the request file go into the user folder the game reads, never beside the
// link's target, and the join reaches connected.
// The fake game shows in every process check of the machine, so scripts/test.sh runs this file
// alone, after the page tests.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { BEAMMP_PASSWORD, BEAMMP_USER, MISSION, joinScene, skip, untilConnected } from './join-scene.mjs';

test('a linked mods folder: the helper lands in the user folder and the join connects', { skip }, async () => {
  const { data, user, ok, prepare, downloadMissing } = await joinScene();
  const disk = join(data, 'other-disk', 'beamng-mods');
  mkdirSync(disk, { recursive: true });
  symlinkSync(disk, join(user, 'mods'));
  await ok('join_account_login', { username: BEAMMP_USER, password: BEAMMP_PASSWORD, remember: true });

  await downloadMissing((await prepare(false)).missing);
  const first = await prepare(false);
  assert.equal(first.setupRequired, true, JSON.stringify(first));
  assert.equal(first.directory, join(user, 'mods'));

  const ready = await prepare(true);
  assert.equal(ready.ready, true, JSON.stringify(ready));
  for (const file of ['settings/qel-download-join-owner.txt', 'settings/qel-download-join-directory.json',
    'settings/qel-download-join.json', 'lua/ge/extensions/qelDownloadJoin.lua', 'scripts/qel_download_join/modScript.lua'])
    assert.ok(existsSync(join(user, file)), file);
  for (const folder of ['settings', 'lua', 'scripts'])
    assert.equal(existsSync(join(data, 'other-disk', folder)), false, `nothing beside the link's target: ${folder}`);
  const request = JSON.parse(readFileSync(join(user, 'settings', 'qel-download-join.json'), 'utf8'));
  assert.equal(request.id, ready.requestId);

  const connected = await untilConnected(ok, ready.requestId, user);
  assert.equal(connected.mission, MISSION);
  assert.equal(await ok('join_finish', {}), null);
});
