// The in-game progress strip in headless Chromium, on the page clock: what it shows for each
// update, when it hides, and that a second evaluation changes nothing.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { pauseClock } from '../renderer/harness/index.mjs';

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const OVERLAY = readFileSync(join(REPO, 'game-helper', 'progress-ui.js'), 'utf8');
const CHROMIUM = process.env.QEL_CHROMIUM || '/usr/bin/chromium';
const SHOTS = process.env.QEL_SCREENSHOT_DIR || '';
const skip = existsSync(CHROMIUM) ? false : `no Chromium at ${CHROMIUM}`;
const ID = '0f8fad5b-d9cb-469f-a165-70867728950e';

let browser;
after(async () => { if (browser) await browser.close(); });

async function gamePage() {
  browser ??= await chromium.launch({ executablePath: CHROMIUM, headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run'] });
  const page = await browser.newPage({ viewport: { width: 960, height: 540 } });
  await page.clock.install();
  await page.setContent('<!doctype html><html><head></head><body style="margin:0;background:#1b2230;height:100vh"></body></html>');
  // Time moves only when the test moves it.
  await pauseClock(page);
  await page.evaluate(OVERLAY);
  return page;
}
const send = (page, data) => page.evaluate((d) => window.__qelJoinProgress.update(d), data);
const shown = (page) => page.evaluate(() => {
  const s = document.getElementById('qel-join-progress');
  if (!s) return null;
  const track = s.querySelector('.qel-progress-track');
  return { hidden: s.hidden, label: s.querySelector('p').textContent, stage: track.getAttribute('aria-valuenow'),
    width: s.querySelector('.qel-progress-fill').style.width, text: track.getAttribute('aria-valuetext') };
});

test('updates: ignored ids, clamped stages, labels', { skip }, async () => {
  const page = await gamePage();
  await send(page, { id: 42, state: 'joining', stage: 3 });
  assert.equal(await shown(page), null, 'a number id creates nothing');
  const rows = [
    [{ state: 'joining', stage: 3 }, '正在进入服务器...', '3', 50],
    [{ state: 'resources', stage: 7 }, '正在进入服务器...', '6', 100],
    [{ state: 'resources', stage: '7' }, '正在进入服务器...', '6', 100],
    [{ state: 'waiting', stage: -1 }, '正在进入服务器...', '0', 0],
    [{ state: 'waiting', stage: 'x' }, '正在进入服务器...', '0', 0],
    [{ state: 'needs_login', stage: 2 }, 'BeamMP 登录未完成，请返回下载站处理', '2', 33],
    [{ state: 'expired', stage: 0 }, '进服等待超时，请重新发起', '0', 0],
  ];
  for (const [data, label, stage, width] of rows) {
    await send(page, { id: ID, ...data });
    const s = await shown(page);
    assert.deepEqual([s.hidden, s.label, s.stage, Math.round(parseFloat(s.width))], [false, label, stage, width],
      JSON.stringify(data));
    assert.equal(s.text, `进服阶段 ${stage} / 6`);
  }
});

test('connected shows 1.6 s then stays hidden; an error 10 s; silence 12 s', { skip }, async () => {
  const page = await gamePage();
  await send(page, { id: ID, state: 'joining', stage: 3 });
  await send(page, { id: ID, state: 'connected', stage: 6 });
  await page.clock.runFor(1500);
  assert.equal((await shown(page)).hidden, false);
  await page.clock.runFor(200);
  assert.equal((await shown(page)).hidden, true, 'hidden after 1.6 s');
  for (let i = 0; i < 60; i++) {
    await send(page, { id: ID, state: 'connected', stage: 6 });
    await page.clock.runFor(1000);
    assert.equal((await shown(page)).hidden, true, `still hidden at ${i} s`);
  }

  const other = '1f8fad5b-d9cb-469f-a165-70867728950e';
  await send(page, { id: other, state: 'joining', stage: 3 });
  await send(page, { id: other, state: 'error', stage: 0 });
  assert.equal((await shown(page)).label, '进服未完成，请返回下载站查看提示');
  await page.clock.runFor(9900);
  await send(page, { id: other, state: 'error', stage: 0 });
  assert.equal((await shown(page)).hidden, false);
  await page.clock.runFor(200);
  assert.equal((await shown(page)).hidden, true, 'the error hides after 10 s');
  await send(page, { id: other, state: 'joining', stage: 3 });
  assert.equal((await shown(page)).hidden, false, 'another state of the same id shows again');

  await page.clock.runFor(11900);
  assert.equal((await shown(page)).hidden, false);
  await page.clock.runFor(200);
  assert.equal((await shown(page)).hidden, true, 'hidden 12 s after the last update');
});

test('a second evaluation while version 6 runs changes nothing', { skip }, async () => {
  const page = await gamePage();
  await send(page, { id: ID, state: 'joining', stage: 3 });
  await page.evaluate(() => { window.__first = window.__qelJoinProgress; });
  await page.evaluate(OVERLAY);
  assert.equal(await page.evaluate(() => window.__qelJoinProgress === window.__first), true);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#qel-join-progress').length), 1);
  await page.clock.runFor(12100);
  assert.equal((await shown(page)).hidden, true, 'the first timers still run');
  await send(page, { id: ID, state: 'resources', stage: 4 });
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'join-progress-strip.png') });
});
