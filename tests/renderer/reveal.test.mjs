import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEnv, VIEWPORT } from './harness/index.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function settled(shell) {
  await shell.waitForCall('startup_finish');
  // The glow outlives the clip; the safety timer ends everything by 1290 ms.
  await shell.page.waitForFunction(() => !document.querySelector('.startup-edge-light') &&
    !/startup-settled/.test(document.body.className), null, { timeout: 30000 }).catch(() => {});
  return shell.page.evaluate(() => ({
    cls: document.body.className,
    rim: document.querySelectorAll('.startup-edge-light').length,
    clip: getComputedStyle(document.body).clipPath,
    props: ['--startup-origin', '--startup-radius', '--startup-final-radius']
      .map((p) => document.body.style.getPropertyValue(p)).join('')
  }));
}

function assertClean(look) {
  assert.ok(!/startup-(loading|expanding|settled)/.test(look.cls), look.cls);
  assert.equal(look.rim, 0, 'no rim left');
  assert.equal(look.clip, 'none');
  assert.equal(look.props, '');
}

test('render mode follows the clip with one region request at a time, then a full one and one finish', async () => {
  let inFlight = 0;
  let most = 0;
  const shell = await env.open({
    handlers: {
      startup_region: async () => { inFlight++; most = Math.max(most, inFlight); await sleep(25); inFlight--; return null; }
    }
  });
  const look = await settled(shell);
  assertClean(look);
  const regions = shell.callsOf('startup_region').map((c) => c.args);
  assert.equal(most, 1, 'never more than one request in flight');
  const last = regions.at(-1);
  assert.deepEqual(last, { x: 0, y: 0, width: VIEWPORT.width, height: VIEWPORT.height, radius: 14 });
  // Frames in between follow the growing clip. How many depends on the machine's frame rate: on a
  // busy machine the loop may get no frame before the clip ends, and the closing region is the
  // only one.
  const frames = regions.slice(0, -1);
  if (frames.length > 0) assert.ok(frames[0].width < VIEWPORT.width && frames[0].x > 0, 'the first frame starts near the logo');
  for (let i = 1; i < regions.length; i++) assert.ok(regions[i].width >= regions[i - 1].width, 'the outline only grows');
  const seq = shell.calls.map((c) => c.cmd).filter((c) => c.startsWith('startup_'));
  assert.equal(seq.lastIndexOf('startup_region') < seq.indexOf('startup_finish'), true);
  assert.equal(shell.callsOf('startup_finish').length, 1);

  // A second reveal returns the first one's promise and sends nothing new.
  const before = shell.calls.length;
  assert.equal(await shell.page.evaluate(() => App.revealMain() === App.revealMain()), true);
  await shell.page.evaluate(() => App.revealMain());
  await shell.roundTrip();
  assert.equal(shell.calls.slice(before).filter((c) => c.cmd.startsWith('startup_')).length, 0);
  shell.assertClean();
  await shell.close();
});

test('transparent mode and reduced motion send no region and finish once', async () => {
  for (const opts of [{ config: { bgMode: 'transparent' } }, { reducedMotion: true }]) {
    const shell = await env.open(opts);
    const look = await settled(shell);
    assertClean(look);
    assert.equal(shell.callsOf('startup_region').length, 0, JSON.stringify(opts));
    assert.equal(shell.callsOf('startup_finish').length, 1);
    assert.equal(shell.callsOf('startup_ready').length, 1);
    shell.assertClean();
    await shell.close();
  }
});

test('a resize, a rejected region or a page switch mid-way still ends in one finish', async () => {
  const interrupts = {
    resize: async (shell) => { await shell.page.setViewportSize({ width: 1100, height: 700 }); },
    reject: null,
    go: async (shell) => { await shell.page.evaluate(() => App.go('join')); }
  };
  for (const [name, act] of Object.entries(interrupts)) {
    let n = 0;
    const shell = await env.open({
      handlers: {
        startup_region: async (args, call, s) => {
          n++;
          if (n === 1 && !act) return s.reject('启动区域参数无效');
          if (n === 1) { await sleep(30); act(s); }
          return null;
        }
      }
    });
    const look = await settled(shell);
    assertClean(look);
    assert.equal(shell.callsOf('startup_finish').length, 1, name);
    const regions = shell.callsOf('startup_region');
    // A rejected frame ends the loop at once: nothing but the closing full-window region follows.
    // (On a busy machine the loop may get no frame before the clip ends: then the closing region
    // is the first and the rejected one.)
    if (name === 'reject') {
      const closing = (r) => r.args.x === 0 && r.args.y === 0 && r.args.width === VIEWPORT.width;
      assert.ok(regions.length === 2 || (regions.length === 1 && closing(regions[0])), JSON.stringify(regions.map((r) => r.args)));
    }
    const last = regions.at(-1).args;
    assert.equal(last.x, 0, name);
    // After a resize the closing region covers the new size (the old one if the reveal beat it).
    assert.ok((name === 'resize' ? [1100, VIEWPORT.width] : [VIEWPORT.width]).includes(last.width), name);
    shell.consoleErrors = shell.consoleErrors.filter((e) => !/启动区域参数无效/.test(e));
    shell.assertClean();
    await shell.close();
  }
});

test('a failing start-up preparation still shows the page and finishes', async () => {
  const shell = await env.open({ handlers: { startup_ready: (a, c, s) => s.reject('主窗口不存在') } });
  const look = await settled(shell);
  assertClean(look);
  assert.equal(await shell.page.isVisible('#page-download'), true);
  assert.equal(shell.callsOf('startup_finish').length, 1);
  shell.assertClean();
  await shell.close();
});

// Counts the frames that drew the page (its body no longer hidden) before the reveal's first one.
const FRAMES_BEFORE_REVEAL = `(() => {
  let frames = 0;
  const tick = () => {
    if (document.body && !document.body.classList.contains('startup-loading')) frames++;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  const native = window.__qelNative;
  window.__qelNative = function (kind, cmd, args) {
    if (kind === 'invoke' && cmd === 'log_startup' && JSON.parse(args).msg.startsWith('reveal started')) {
      window.__framesBeforeReveal = frames;
    }
    return native(kind, cmd, args);
  };
})();`;

test('the download page is drawn before the reveal starts and asks for its answers once it has ended', async () => {
  const shell = await env.open({ initScript: FRAMES_BEFORE_REVEAL });
  await shell.waitForCall('api_request', { where: (a) => a.apiPath === '/api/downloader/files' });
  await shell.waitForCall('log_startup', { where: (a) => a.msg.startsWith('dl: init done') });
  const at = (pred) => shell.calls.findIndex(pred);
  const logged = (re) => at((c) => c.cmd === 'log_startup' && re.test(c.args.msg));
  const shown = at((c) => c.cmd === 'startup_ready');
  const started = logged(/^reveal started/);
  const ended = logged(/^reveal settled/);
  assert.ok(shown >= 0 && started > shown && ended > started, JSON.stringify([shown, started, ended]));
  // The page's own steps fall before the reveal's frames or after them, never among them.
  const steps = shell.calls.map((c, i) => (c.cmd === 'log_startup' && c.args.msg.startsWith('dl: ') ? [c.args.msg, i] : null))
    .filter(Boolean);
  const among = steps.filter(([, i]) => i > started && i < ended).map(([m]) => m);
  assert.deepEqual(among, []);
  assert.ok(steps[0][0].startsWith('dl: init start') && steps[0][1] < started, JSON.stringify(steps));
  const asks = ['/api/downloader/files', '/api/downloader/quota'].map((p) => at((c) => c.cmd === 'api_request' && c.args.apiPath === p))
    .concat(at((c) => c.cmd === 'list_local_mods'));
  assert.ok(asks.every((i) => i > ended), 'asked before the reveal ended: ' + JSON.stringify({ ended, asks }));
  // What the reveal showed was the page, already drawn: a frame had painted it before the first
  // frame of the reveal.
  assert.ok(await shell.page.evaluate(() => window.__framesBeforeReveal) >= 2);
  assert.equal(await shell.page.isVisible('#page-download .mods-table'), true);
  shell.assertClean();
  await shell.close();
});
