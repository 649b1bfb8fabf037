// The guide page's launcher start through the page host with the real native side: the fake
// launcher (copied as BeamMP-Launcher.exe) is started in its working folder, its launch proof
// proves it also after a restart, and a launcher this client did not start proves nothing.
// The fake game it starts shows in every process check of the machine, so scripts/test.sh runs
// this file alone, after the page tests.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const BUILD = resolve(REPO, process.env.QEL_BINARY_DIR || 'build');
const HOST_BIN = join(BUILD, 'tools', 'page-host', 'qel-page-host');
const FAKE_LAUNCHER = join(BUILD, 'tests', 'fakes', 'qel_fake_launcher');
const FAKE_GAME = join(BUILD, 'tests', 'fakes', 'qel_fake_game');
const skip = [HOST_BIN, FAKE_LAUNCHER, FAKE_GAME].find((p) => !existsSync(p));

const NO_LAUNCH = '启动器已运行但游戏尚未启动，请先通过启动器打开游戏；若使用了 --no-launch，请关闭后重新准备';
const OTHER_PLACE = '另一个位置的 BeamMP 启动器正在运行，请先关闭它，再启动所选实例';

const cleanups = [];
after(async () => { for (const f of cleanups.reverse()) { try { await f(); } catch { /* already gone */ } } });

async function startHost(data) {
  const child = spawn(HOST_BIN, ['--data', data, '--listen', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const stop = () => new Promise((r) => { if (child.exitCode !== null) r(); else { child.once('exit', r); child.kill('SIGTERM'); } });
  cleanups.push(stop);
  const line = await new Promise((res, rej) => {
    child.once('exit', (code) => rej(new Error(`page host ended with ${code}`)));
    createInterface({ input: child.stdout }).once('line', res);
  });
  const { port, token, dataDir } = JSON.parse(line);
  const invoke = async (cmd, args = {}) => {
    const r = await fetch(`http://127.0.0.1:${port}/invoke`, {
      method: 'POST', headers: { 'X-Qel-Token': token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd, args }) });
    const { ok, value, error } = await r.json();
    return ok ? { ok, value } : { ok, error };
  };
  return { invoke, dataDir, stop };
}

// Polls for a state the test needs; the test's own time limit ends a hang.
async function until(check) {
  for (;;) {
    const value = check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 20));
  }
}

const processGone = (pid) => until(() => {
  try { return readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].startsWith('Z'); } catch { return true; }
});

// A launcher copy in `folder`, ended through its control file when the test ends.
function launcherIn(folder) {
  mkdirSync(folder, { recursive: true });
  copyFileSync(FAKE_LAUNCHER, join(folder, 'BeamMP-Launcher.exe'));
  cleanups.push(async () => {
    // Ended through its control file, and waited for before its folder goes.
    writeFileSync(join(folder, 'fake-launcher.json'), '{"exit": true}');
    const seen = join(folder, 'fake-launcher-seen.txt');
    if (existsSync(seen)) await processGone(readFileSync(seen, 'utf8').split(' ')[0]);
  });
  return realpathSync(folder);
}
const seenPid = (folder) => until(() => existsSync(join(folder, 'fake-launcher-seen.txt'))
  && readFileSync(join(folder, 'fake-launcher-seen.txt'), 'utf8'));

// A process the test starts itself; it ends with the test.
function startOwn(program, cwd) {
  const child = spawn(program, [], { cwd, stdio: ['pipe', 'ignore', 'ignore'] });
  cleanups.push(() => { child.kill('SIGKILL'); });
  return child;
}

test('guide_launch_beammp starts the configured launcher once and proves only its own', { skip }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'qel-e2e-guide-'));
  cleanups.push(() => rmSync(root, { recursive: true, force: true }));
  const install = launcherIn(join(root, 'BeamMP'));
  const game = join(root, 'game', 'BeamNG.drive.x64');
  mkdirSync(dirname(game));
  copyFileSync(FAKE_GAME, game);

  let host = await startHost(join(root, 'data'));
  const saved = await host.invoke('set_config', { key: 'launcherPath', value: join(install, 'BeamMP-Launcher.exe') });
  assert.equal(saved.value.launcherWorkingDirConfirmed, false);
  const started = await host.invoke('guide_launch_beammp');
  assert.deepEqual(started, { ok: true, value: { alreadyRunning: false, workingDirectory: install, workingDirectoryVerified: true } });
  const [pid, cwd] = (await seenPid(install)).trim().split(' ');
  assert.equal(cwd, install);
  const proof = readFileSync(join(host.dataDir, 'beammp-launch-proof-v1.json'), 'utf8');
  // The Linux launcher under the Windows name is known by the name it takes once it runs.
  assert.match(proof, new RegExp(`^\\{"schema":1,"pid":${pid},"created":[1-9][0-9]*,"exe":"${install}/BeamMP-Launcher","cwd":"${install}"\\}$`));

  // Running without the game: no second launcher, the --no-launch sentence.
  assert.deepEqual(await host.invoke('guide_launch_beammp'), { ok: false, error: NO_LAUNCH });

  // The launcher opens the game: its own launcher is proven, in this run and after a restart.
  writeFileSync(join(install, 'fake-launcher.json'), JSON.stringify({ startGame: game, gameDelayMs: 0 }));
  const running = { ok: true, value: { alreadyRunning: true, workingDirectory: install, workingDirectoryVerified: true } };
  for (let round = 0; round < 2; round += 1) {
    let answer;
    for (;;) {
      answer = await host.invoke('guide_launch_beammp');
      if (answer.error !== NO_LAUNCH) break;  // the game is still starting
      await new Promise((r) => setTimeout(r, 20));
    }
    assert.deepEqual(answer, running, `round ${round}`);
    if (round === 0) { await host.stop(); host = await startHost(join(root, 'data')); }
  }

  // A second launcher from another folder, or two from any folder: refused, nothing started.
  const other = launcherIn(join(root, 'Other'));
  startOwn(join(other, 'BeamMP-Launcher.exe'), other);
  const otherPid = (await seenPid(other)).split(' ')[0];
  assert.deepEqual(await host.invoke('guide_launch_beammp'), { ok: false, error: OTHER_PLACE });
  writeFileSync(join(other, 'fake-launcher.json'), '{"exit": true}');
  writeFileSync(join(install, 'fake-launcher.json'), '{"exit": true}');
  await processGone(pid);
  await processGone(otherPid);

  // The same launcher started by hand while a game runs: running, but its folder unproven.
  rmSync(join(install, 'fake-launcher.json'));
  rmSync(join(install, 'fake-launcher-seen.txt'));
  startOwn(join(install, 'BeamMP-Launcher.exe'), install);
  await seenPid(install);
  startOwn(game, dirname(game));
  let answer;
  for (;;) {
    answer = await host.invoke('guide_launch_beammp');
    if (answer.error !== NO_LAUNCH) break;  // the game is still starting
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.deepEqual(answer, { ok: true, value: { alreadyRunning: true, workingDirectory: install, workingDirectoryVerified: false } });
});
