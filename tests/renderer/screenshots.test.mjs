// The page shell at the window's size in the three background modes, plus the
// gate dialogs: no console error, and PNGs to look at in QEL_SCREENSHOT_DIR
// (default: a folder under the system temporary folder).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startEnv, VIEWPORT } from './harness/index.mjs';
import { REPO } from './harness/commands.mjs';

const OUT = process.env.QEL_SCREENSHOT_DIR || join(tmpdir(), 'qel-page-screens');
mkdirSync(OUT, { recursive: true });
const picture = 'data:image/webp;base64,' +
  readFileSync(join(REPO, 'renderer/assets/server-map-previews/italy.webp')).toString('base64');

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

const settle = (shell) => shell.page.waitForFunction(() => !document.querySelector('.startup-edge-light') &&
  !/startup-/.test(document.body.className), null);

for (const [name, config] of [
  ['render-image', { bgMode: 'render', bgImage: picture }],
  ['render-plain', { bgMode: 'render', bgImage: null }],
  ['transparent', { bgMode: 'transparent' }]
]) {
  test(`page shell in ${name} mode`, async () => {
    const shell = await env.open({ config });
    await shell.page.waitForSelector('#app-root:not(.hidden)');
    await shell.waitForCall('startup_finish');
    await settle(shell);
    const size = await shell.page.evaluate(() => [innerWidth, innerHeight]);
    assert.deepEqual(size, [VIEWPORT.width, VIEWPORT.height]);
    await shell.page.screenshot({ path: join(OUT, `shell-${name}.png`) });
    shell.assertClean();
    await shell.close();
  });
}

test('gate dialogs and the start-up logo', async () => {
  const shell = await env.open({ config: { agreed: false, bgMode: 'render', bgImage: picture }, user: null });
  const { page } = shell;
  await page.waitForSelector('.agreement-text');
  await settle(shell);
  await page.screenshot({ path: join(OUT, 'gate-agreement.png') });
  await page.check('#agree-chk');
  await page.click('text=进入');
  await page.waitForSelector('#lg-account');
  // The dialog's entrance has ended: the picture shows it at rest.
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity));
  await page.screenshot({ path: join(OUT, 'gate-login.png') });
  shell.assertClean();
  await shell.close();

  const held = await env.open({ handlers: { get_config: () => new Promise(() => {}) } });
  await held.page.waitForSelector('#startup-logo.is-visible');
  await held.page.screenshot({ path: join(OUT, 'startup-logo.png'), omitBackground: true });
  held.assertClean();
  await held.close();
});

test('every page at the window\'s size and at its smallest', async () => {
  for (const viewport of [VIEWPORT, { width: 900, height: 600 }]) {
    const shell = await env.open({ viewport, reducedMotion: true });
    await shell.page.waitForSelector('#app-root:not(.hidden)');
    await shell.waitForCall('startup_finish');
    for (const name of ['download', 'join', 'toolbox', 'guide', 'settings']) {
      await shell.page.evaluate((n) => App.go(n), name);
      await shell.page.waitForSelector(`#page-${name}.active`);
      await shell.page.screenshot({ path: join(OUT, `page-${name}-${viewport.width}x${viewport.height}.png`) });
    }
    shell.assertClean();
    await shell.close();
  }
});
