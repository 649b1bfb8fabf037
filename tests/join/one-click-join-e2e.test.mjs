// A one-click join end to end through the page host with the real native side: signed in to the
// fake site and to the fake BeamMP service, the server's mods downloaded, the helper installed
// into a launcher-named user folder, the fake launcher (copied as BeamMP-Launcher.exe) started,
// and the fake game it starts running the installed helper: the game fetches the saved key over
// the loopback channel, connects and reports it; join_finish ends the join and its channel; a
// second join is cancelled while it waits. The launcher rotates the key during the game, and
// no BeamMP key is ever found in clear on disk (data folder, game folders, temporary folder, logs).
// The fake game shows in every process check of the machine, so scripts/test.sh runs this file
// alone, after the page tests.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { allFiles, hostPath } from '../renderer/harness/native.mjs';
import { tellLauncher } from '../fakes/fakes.mjs';
import { BEAMMP_PASSWORD, BEAMMP_USER, MISSION, joinScene, refused, skip, until, untilConnected } from './join-scene.mjs';

test('one click: first install, hand-over over the loopback channel, connected, finished', { skip }, async () => {
  const { data, tmp, keyLog, user, launcherDir, game, host, invoke, ok, prepare, downloadMissing } = await joinScene();
  const signedIn = await ok('join_account_login', { username: BEAMMP_USER, password: BEAMMP_PASSWORD, remember: true });
  assert.equal(signedIn.saved, true, JSON.stringify(signedIn));

  await downloadMissing((await prepare(false)).missing);
  const first = await prepare(false);
  assert.equal(first.setupRequired, true, JSON.stringify(first));
  assert.equal(first.directory, hostPath(join(user, 'mods')));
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
  const connected = await untilConnected(ok, ready.requestId, user, (polled) => seen.add(polled.state));
  assert.equal(connected.authenticationMode, 'saved');
  assert.equal(connected.authSent, true);
  assert.equal(connected.mission, MISSION);
  assert.equal(connected.observedPort, request.port);

  // The launcher rotates the key while the game plays; the page's polls take the new one over
  // into the protected record.
  const rotated = 'Rotated_' + randomBytes(12).toString('hex');
  // The client takes the key over on its own thread too, saving through a temporary file
  // beside the record that is renamed over it: a file listed a moment ago may be gone.
  const recordsNow = () => allFiles(join(host.dataDir, 'beammp-accounts')).filter((f) => !basename(f).startsWith('.qel-write-'))
    .map((f) => { try { return readFileSync(f, 'utf8'); } catch (e) { if (e.code === 'ENOENT') return ''; throw e; } }).join('\n');
  const recordsBefore = recordsNow();
  const launcherSays = (extra) => tellLauncher(launcherDir, { startGame: game, gameDelayMs: 0, gameUserFolder: user, ...extra });
  // The launcher rewrites its key file in place, so a poll may find it half written and say so
  // until a later look finds the whole key; no other warning may come.
  const halfWritten = ['官方授权格式异常', '官方授权仍在变化，稍后重试收存'];
  launcherSays({ rotateKey: rotated });
  await until(async () => {
    const polled = await ok('join_status', { requestId: ready.requestId });
    assert.ok(!polled.warning || halfWritten.includes(polled.warning), JSON.stringify(polled));
    return recordsNow() !== recordsBefore;
  });
  launcherSays({});  // the test's own note of the key goes; the launcher rotates once only
  const taken = await ok('join_status', { requestId: ready.requestId });
  assert.equal(taken.warning || '', '', JSON.stringify(taken));

  assert.equal(await ok('join_finish', {}), null);
  const finished = JSON.parse(readFileSync(join(user, 'settings', 'qel-download-join.json'), 'utf8'));
  assert.deepEqual([finished.finished, finished.cancelled], [true, false]);
  const port = Number(new URL(request.authEndpoint).port);
  await until(() => refused(port));
  const gone = await invoke('join_status', { requestId: ready.requestId });
  assert.deepEqual([gone.ok, gone.error], [false, '没有对应的进服请求']);
  assert.ok(seen.has('connected'));

  // After a sign-in, a join and a rotation, no BeamMP key is in clear in any file the client could
  // have written: only the launcher's own key file holds one.
  const keys = [...readFileSync(keyLog, 'utf8').split('\n').filter(Boolean), rotated];
  assert.ok(keys.length >= 2, 'the game was given the saved key');
  const launchersOwn = join(launcherDir, 'key');
  const searched = [...allFiles(data), ...allFiles(tmp)].filter((f) => f !== launchersOwn);
  assert.ok(searched.some((f) => f.includes('beammp-accounts')), 'the data folder was searched');
  for (const f of searched) {
    const bytes = readFileSync(f);
    for (const key of keys) assert.ok(!bytes.includes(key), `${f} holds a BeamMP key in clear`);
  }

  // A second join while the launcher this client started still runs, cancelled at once.
  const again = await prepare(false);
  assert.equal(again.ready, true, JSON.stringify(again));
  assert.equal(again.launcher.alreadyRunning, true);
  assert.equal(again.message, '正在与游戏通信；如在其他服务器，将先退出旧会话再进入目标服，游戏内会显示进度。');
  const cancelled = await ok('join_cancel', {});
  assert.ok(['已取消自动进服', '已请求取消游戏连接，请以游戏实际状态为准；接口不兼容时需在游戏内取消'].includes(cancelled.message),
    JSON.stringify(cancelled));
  const marked = JSON.parse(readFileSync(join(user, 'settings', 'qel-download-join.json'), 'utf8'));
  assert.deepEqual([marked.id, marked.cancelled], [again.requestId, true]);
  await until(() => refused(Number(new URL(marked.authEndpoint).port)));
  const ended = await invoke('join_status', { requestId: again.requestId });
  assert.deepEqual([ended.ok, ended.error], [false, '没有对应的进服请求']);
});
