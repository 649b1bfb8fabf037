// diagnostic_sources end to end: the page host's real dispatcher lists the configured offline
// mods folder's game log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { nativeSkip, startPageHost, tempDir } from './harness/native.mjs';

const skip = nativeSkip({ site: false });
const startHost = (data, env = {}) => startPageHost({ data, env });
const invoke = (host, cmd, args) => host.invoke(cmd, args);

test('diagnostic_sources lists the configured offline mods folder with its game log', { skip, timeout: 60000 }, async () => {
  const data = tempDir('qel-diag-e2e-');
  const userFolder = join(data, 'games', 'BeamNG', 'current');
  mkdirSync(join(userFolder, 'mods'), { recursive: true });
  writeFileSync(join(userFolder, 'beamng.log'), '0.010|I|Log started - v 0.32.5.0 - 2026-01-02 03:04:05\n');
  const host = await startHost(data);

  const set = await invoke(host, 'set_config', { key: 'offlineModsPath', value: join(userFolder, 'mods') });
  assert.equal(set.ok, true, JSON.stringify(set));
  const got = await invoke(host, 'diagnostic_sources', {});
  assert.equal(got.ok, true, JSON.stringify(got));
  const candidate = got.value.candidates.find((c) => c.root === userFolder);
  assert.ok(candidate, JSON.stringify(got.value));
  assert.equal(candidate.log.version, '0.32.5.0');
  assert.equal(candidate.log.date, '2026-01-02 03:04:05');
  assert.equal(candidate.runtimeVerified, false);
  assert.equal(got.value.preferredId, null);
  assert.match(got.value.message, /^未确认本次游戏日志。/);
});

test('export_diagnostics puts the archive on the desktop and leaves no staging folder', { skip, timeout: 60000 }, async () => {
  const data = tempDir('qel-diag-e2e-');
  const desktop = join(data, 'home', 'Desktop');
  const temp = join(data, 'tmp');
  mkdirSync(desktop, { recursive: true });
  mkdirSync(temp, { recursive: true });
  const host = await startHost(data, { TMPDIR: temp });

  const got = await invoke(host, 'export_diagnostics', { appVersion: '0.0.0', sourceId: null, allowUnverified: null });
  assert.equal(got.ok, true, JSON.stringify(got));
  assert.equal(got.value.ok, true, JSON.stringify(got.value));
  assert.equal(got.value.copied, false);
  assert.equal(got.value.classification, 'missing');
  assert.equal(dirname(got.value.path), desktop);
  assert.match(got.value.path, /岚途客下载站_诊断_\d+\.zip$/);
  assert.deepEqual(readdirSync(temp), []);
  const listing = execFileSync('unzip', ['-Z1', got.value.path], { encoding: 'utf8' }).split('\n').filter(Boolean).sort();
  for (const name of ['运行与下载状态.json', '日志收集结果.json', '环境信息.txt', '进服与游戏日志收集.json', '最近进服记录.json', '诊断说明.txt'])
    assert.ok(listing.includes(name), listing.join(', '));

  const packed = await invoke(host, 'pack_game_logs', { sourceId: 'not-a-listed-id', allowUnverified: true });
  assert.equal(packed.ok, false);
  assert.equal(packed.error, '日志目录或会话已变化，请重新选择后导出');
  assert.deepEqual(readdirSync(temp), []);
});
