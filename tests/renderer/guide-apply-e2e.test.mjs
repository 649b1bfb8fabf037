// guide_apply_path through the page host with the real native side: a launcher installed in a
// temporary folder with its Launcher.cfg and Resources folder, detected by guide_detect, then
// applied as the download folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { nativeSkip, startPageHost, tempDir } from './harness/native.mjs';

const skip = nativeSkip({ site: false });

test('guide_apply_path: detected folder saved, refusals change nothing, the same folder again', { skip }, async () => {
  const root = tempDir('qel-guide-apply-e2e-');
  const install = join(root, 'home', 'Games', 'BeamMP');
  mkdirSync(join(install, 'Resources'), { recursive: true });
  writeFileSync(join(install, 'BeamMP-Launcher'), '#!/bin/sh\n', { mode: 0o755 });
  writeFileSync(join(install, 'Launcher.cfg'), '{"Port":4444}');
  const host = await startPageHost({ data: root });
  const config = join(host.dataDir, 'config.json');
  const call = async (cmd, args = {}) => {
    const r = await host.invoke(cmd, args);
    return r.ok ? { ok: true, value: r.value } : { ok: false, error: r.error };
  };

  assert.equal((await call('set_config', { key: 'launcherPath', value: join(install, 'BeamMP-Launcher') })).ok, true);
  const detected = await call('guide_detect');
  assert.equal(detected.ok, true, JSON.stringify(detected));
  const resources = realpathSync(join(install, 'Resources'));
  assert.equal(detected.value.resourcesPath, resources);
  assert.equal(detected.value.currentPath, '');

  const refusals = [
    [{ path: resources + '/', expectedCurrent: '' }, '识别结果已变化，请重新检查目录'],
    [{ path: resources.replace('Resources', 'resources'), expectedCurrent: '' }, '识别结果已变化，请重新检查目录'],
    [{ path: resources, expectedCurrent: '/somewhere/else' }, '当前目录已变化，请重新确认']
  ];
  const before = readFileSync(config, 'utf8');
  for (const [args, sentence] of refusals) {
    assert.deepEqual(await call('guide_apply_path', args), { ok: false, error: sentence }, JSON.stringify(args));
    assert.equal(readFileSync(config, 'utf8'), before);
  }

  for (const expectedCurrent of ['', resources]) {
    const applied = await call('guide_apply_path', { path: resources, expectedCurrent });
    assert.equal(applied.ok, true, JSON.stringify(applied));
    assert.equal(applied.value.dlPath, resources);
    assert.equal('authToken' in applied.value, false);
    assert.equal(JSON.parse(readFileSync(config, 'utf8')).dlPath, resources);
    assert.equal((await call('get_config')).value.dlPath, resources);
  }
  // The detection now sees the applied folder as the current one.
  assert.equal((await call('guide_detect')).value.currentPath, resources);
});
