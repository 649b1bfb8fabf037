import test from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts, manualClock, flush, DOWNLOAD_SCRIPTS } from './dl-support.mjs';

const ctx = loadScripts(['lib.js', ...DOWNLOAD_SCRIPTS]);
const { createQueue } = ctx.DownloadPage;
const SHA = (c) => c.repeat(64);
// Values built inside the page context come from another realm; compare them as plain data.
const P = (v) => JSON.parse(JSON.stringify(v));
const eq = (a, b, m) => assert.deepEqual(P(a), P(b), m);

function mod(i, extra = {}) {
  return { id: 'p/qel_m' + i + '.zip', name: 'qel_m' + i + '.zip', sizeMB: 10, sha256: SHA('a'),
    url: '/api/downloader/download/p/qel_m' + i + '.zip', status: 'download', ...extra };
}

// A queue over a fake native download that the test ends by hand: `finish` reports and returns.
// `uid` is the signed-in account; `account(uid)` tells the queue of a change as the page does.
function setup({ threads = 2, mods = [1, 2, 3, 4, 5].map((i) => mod(i)), pendingTasks = [], reauth, uid = '' } = {}) {
  const clock = manualClock();
  const cfg = { dlThreads: threads, pendingTasks, downloaded: [], dlPath: '/dl' };
  const state = { mods };
  const log = { toasts: [], sets: [], cancels: [], done: 0, error: 0, reauth: 0, confirms: [] };
  const calls = [];
  const api = {
    cloudDownload(m, o) {
      return new Promise((resolve) => {
        const c = { mod: m, o, returned: false };
        c.ret = () => { c.returned = true; resolve(); };
        calls.push(c);
        o.onCancelReady(() => { log.cancels.push(m.id); return Promise.resolve({ cancelled: 1 }); });
      });
    },
    downloadUrl: (m) => 'https://qel-site.example' + m.url,
    reauthenticate: () => { log.reauth += 1; return reauth ? reauth() : Promise.resolve({ uid: 1 }); },
  };
  const q = createQueue(state, {
    getCfg: () => cfg,
    setConfig: async (k, v) => { log.sets.push([k, JSON.parse(JSON.stringify(v))]); cfg[k] = v; return { ...cfg }; },
    api,
    dlCancel: async () => ({ cancelled: 0 }),
    toast: (m, k) => log.toasts.push([m, k]),
    playDone: () => { log.done += 1; },
    playError: () => { log.error += 1; },
    now: clock.now,
    owner: () => uid,
  });
  const account = (next) => { const previous = uid; uid = next; q.accountChanged(previous, next); };
  const st = () => state.tasks.map((t) => t.status);
  const live = () => calls.filter((c) => !c.returned);
  const callOf = (i) => live().find((c) => c.mod.id === mods[i - 1].id);
  const finish = async (i, how = 'ok', msg) => {
    const c = callOf(i);
    assert.ok(c, 'no running native download for mod ' + i);
    if (how === 'ok') c.o.onComplete({ verified: true });
    else if (how === 'err') c.o.onError(msg);
    c.ret();
    await flush();
  };
  const retryReport = (i, error) => callOf(i).o.onRetry({ attempt: 1, maxAttempts: 3, delayMs: 2000, error });
  return { q, state, cfg, log, calls, live, st, finish, callOf, clock, mods, retryReport, account };
}

test('dlThreads 2 with five mods: two run, three queue at 0 %, each end starts the next', async () => {
  const h = setup();
  assert.equal(h.q.startBatch(h.mods), 5);
  await flush();
  eq(h.st(), ['downloading', 'downloading', 'queued', 'queued', 'queued']);
  eq(h.state.tasks.slice(2).map((t) => t.progress), [0, 0, 0]);
  assert.equal(h.live().length, 2);
  eq(h.log.sets.filter((s) => s[0] === 'pendingTasks').pop()[1].map((x) => x.modId), h.mods.map((m) => m.id));
  await h.finish(1);
  eq(h.st(), ['done', 'downloading', 'downloading', 'queued', 'queued']);
  await h.finish(3, 'err', 'HTTP 404');
  eq(h.st(), ['done', 'downloading', 'failed', 'downloading', 'queued']);
  assert.equal(h.log.error, 1, 'every failure sounds at once');
  await h.finish(2); await h.finish(4); await h.finish(5);
  eq(h.st(), ['done', 'done', 'failed', 'done', 'done']);
  assert.equal(h.log.toasts.pop()[0], '部分文件下载失败');
  assert.equal(h.log.done, 0, 'no done sound after a failed batch');
  eq(h.cfg.downloaded, [h.mods[0].id, h.mods[1].id, h.mods[3].id, h.mods[4].id]);
  eq(h.cfg.pendingTasks.map((x) => x.modId), [h.mods[2].id]);
});

test('a clean batch ends with the done sound and "全部下载完成"', async () => {
  const h = setup({ threads: 4, mods: [mod(1), mod(2)] });
  h.q.startBatch(h.mods);
  await flush();
  await h.finish(1); await h.finish(2);
  assert.equal(h.log.done, 1);
  eq(h.log.toasts.slice(-1), [['全部下载完成', 'ok']]);
  assert.ok(h.log.toasts.some((t) => t[0] === 'qel_m1.zip 下载完成·已校验'));
});

test('pause frees the slot only after the native call has returned', async () => {
  const h = setup();
  h.q.startBatch(h.mods.slice(0, 3));
  await flush();
  const t1 = h.state.tasks[0];
  h.q.pause(t1);
  await flush();
  eq(h.log.cancels, [h.mods[0].id]);
  eq(h.st(), ['paused', 'downloading', 'queued'], 'still occupied while draining');
  assert.equal(h.q.occupied(), 2);
  h.callOf(1).ret();
  await flush();
  eq(h.st(), ['paused', 'downloading', 'downloading']);
  h.q.resume(t1);
  assert.equal(t1.status, 'queued');
  await h.finish(2);
  eq(h.st(), ['downloading', 'done', 'downloading']);
  assert.equal(h.live().filter((c) => c.mod.id === h.mods[0].id).length, 1, 'one native download per file');
});

test('lowering the limit re-queues the runs beyond it in list order', async () => {
  const h = setup({ threads: 4 });
  h.q.startBatch(h.mods);
  await flush();
  eq(h.st(), ['downloading', 'downloading', 'downloading', 'downloading', 'queued']);
  h.cfg.dlThreads = 2;
  h.q.reconcileConcurrency();
  await flush();
  eq(h.st(), ['downloading', 'downloading', 'queued', 'queued', 'queued']);
  eq(h.log.cancels, [h.mods[2].id, h.mods[3].id]);
  h.callOf(3).ret(); h.callOf(4).ret();
  await flush();
  assert.equal(h.live().length, 2);
  await h.finish(1);
  eq(h.st(), ['done', 'downloading', 'downloading', 'queued', 'queued'], 'mod 3 resumes first');
});

test('login expiry pauses every task; after re-login they queue and resume', async () => {
  let release;
  const h = setup({ reauth: () => new Promise((r) => { release = r; }) });
  h.q.startBatch(h.mods.slice(0, 4));
  await flush();
  await h.finish(1, 'err', '登录已过期，请重新登录');
  eq(h.st(), ['paused', 'paused', 'paused', 'paused']);
  assert.ok(h.state.tasks.every((t) => t.authPaused));
  assert.equal(h.state.authPaused, true);
  assert.equal(h.log.reauth, 1);
  assert.ok(h.log.toasts.some((t) => t[0] === '登录已过期，下载队列已暂停；重新登录后继续'));
  assert.equal(h.q.startTask(mod(9)), null, 'no start while paused for the login');
  h.q.relogin();
  assert.equal(h.log.reauth, 1, 'one re-login at a time');
  h.callOf(2).ret();
  await flush();
  assert.equal(h.live().length, 0);
  release({ uid: 7 });
  await flush();
  assert.equal(h.state.authPaused, false);
  eq(h.st(), ['downloading', 'downloading', 'queued', 'queued']);
  assert.ok(h.state.tasks.every((t) => !t.authPaused));
});

test('the same account signs in again while the queue waits for the login: its stopped tasks resume with the rest', async () => {
  let release;
  const h = setup({ uid: '10001', reauth: () => new Promise((r) => { release = r; }) });
  h.q.startBatch(h.mods.slice(0, 3));
  await flush();
  // The login expired and another request found the member signed out: the account's downloads stop.
  h.account('');
  eq(h.st(), ['paused', 'paused', 'paused']);
  for (const c of h.live()) c.ret();
  await flush();
  // A mod started meanwhile meets the expired login, and the queue waits for the login.
  h.q.startSingle(h.mods[3]);
  await h.finish(4, 'err', '登录已过期，请重新登录');
  assert.equal(h.state.authPaused, true);
  // The sign-in's account event comes before the re-login's answer.
  h.account('10001');
  eq(h.state.tasks.map((t) => [t.status, !!t.authPaused, !!t.accountPaused]), Array(4).fill(['paused', true, false]));
  release({ uid: 10001 });
  await flush();
  eq(h.st(), ['downloading', 'downloading', 'queued', 'queued']);
});

test('byte counts and sizes holding "401" fail the task, never pause for a login', async () => {
  for (const msg of ['下载中断：已接收 14013/20000 字节（已保留进度，重试可续传）', '磁盘空间不足：需要约 0.401 GB，目标盘剩余 0.1 GB']) {
    const h = setup();
    h.q.startBatch(h.mods.slice(0, 2));
    await flush();
    await h.finish(1, 'err', msg);
    assert.equal(h.state.authPaused, false, msg);
    eq(h.st(), ['failed', 'downloading'], msg);
    assert.equal(h.log.reauth, 0);
  }
});

test('adaptive limit: 3 failures in 60 s lower to 2, 3 more after 30 s to 1, recovery restores', async () => {
  const h = setup({ threads: 4, mods: [1, 2, 3, 4, 5, 6].map((i) => mod(i)) });
  h.q.startBatch(h.mods);
  await flush();
  const net = 'HTTP 503';
  h.retryReport(1, 'HTTP 404'); // not a network failure
  h.retryReport(1, net); h.clock.advance(20000);
  h.retryReport(2, net); h.clock.advance(20000);
  h.retryReport(3, net);
  assert.equal(h.state.adaptive.level, 1);
  assert.equal(h.q.cap(), 2);
  eq(h.st().slice(0, 4), ['downloading', 'downloading', 'queued', 'queued']);
  assert.ok(h.log.toasts.some((t) => t[0] === '下载连接连续中断，已临时降低并发，现有下载进度会保留'));
  h.callOf(3).ret(); h.callOf(4).ret();
  await flush();

  h.clock.advance(10000);
  h.retryReport(1, net); h.retryReport(1, net); h.retryReport(2, net);
  assert.equal(h.state.adaptive.level, 1, 'not within 30 s of the last lowering');
  h.clock.advance(25000);
  h.retryReport(2, net);
  assert.equal(h.state.adaptive.level, 2);
  assert.equal(h.q.cap(), 1);
  eq(h.st().slice(0, 2), ['downloading', 'queued']);
  h.callOf(2).ret();
  await flush();

  h.clock.advance(60000);
  h.q.recoveryCheck();
  assert.equal(h.state.adaptive.level, 2, 'needs more than 90 s since the lowering');
  h.clock.advance(31000);
  h.q.recoveryCheck();
  assert.equal(h.state.adaptive.level, 0);
  assert.ok(h.log.toasts.some((t) => t[0] === '服务器已恢复，下载并发已还原'));
  await flush();
  assert.equal(h.st().filter((s) => s === 'downloading').length, 4);
});

test('unfinished downloads of an earlier start: the saved list changes only once the user has answered', async () => {
  const pending = [{ modId: 'p/qel_m3.zip', name: 'qel_m3.zip' }, { modId: 'p/qel_m1.zip', name: 'qel_m1.zip' },
    { modId: 'p/qel_m2.zip', name: 'qel_m2.zip' }];
  // [answer, tasks after, saved list after]; null is a dialog thrown away unanswered.
  const cases = [
    [true, [['p/qel_m1.zip', 'queued'], ['p/qel_m3.zip', 'queued']], ['p/qel_m5.zip', 'p/qel_m1.zip', 'p/qel_m3.zip']],
    [false, [], ['p/qel_m5.zip']],
    [null, [], ['p/qel_m5.zip', 'p/qel_m3.zip', 'p/qel_m1.zip']],
  ];
  for (const [answer, tasks, saved] of cases) {
    const h = setup({ threads: 1, pendingTasks: pending });
    h.mods[1].status = 'ready';
    let asked = null;
    await h.q.restorePending(async (o) => {
      asked = o;
      eq(h.cfg.pendingTasks, pending, 'nothing is saved before the answer');
      // A save while the question is open keeps the unanswered entries.
      h.q.startSingle(h.mods[4]);
      await flush();
      eq(h.cfg.pendingTasks.map((x) => x.modId), ['p/qel_m5.zip', 'p/qel_m3.zip', 'p/qel_m1.zip'], String(answer));
      return answer;
    });
    assert.equal(asked.title, '继续未完成的下载');
    assert.equal(asked.message, '检测到上次有 2 个未完成的下载：qel_m3.zip、qel_m1.zip。是否继续下载？', 'a ready mod is not asked about');
    await flush();
    eq(h.state.tasks.slice(1).map((t) => [t.modId, t.status]), tasks, String(answer));
    eq(h.cfg.pendingTasks.map((x) => x.modId), saved, String(answer));
  }
});

test('a sign-in during a batch: the resume question never names a running or finished task, nothing runs twice', async () => {
  const h = setup({ threads: 2 });
  h.q.startBatch(h.mods.slice(0, 3));
  await flush();
  await h.finish(1);
  // What the page saved while running is what it finds after the account change.
  eq(h.cfg.pendingTasks.map((x) => x.modId), [h.mods[1].id, h.mods[2].id]);
  h.cfg.pendingTasks = h.cfg.pendingTasks.concat([{ modId: h.mods[0].id, name: h.mods[0].name }, { modId: h.mods[4].id, name: h.mods[4].name }]);
  let asked = null;
  await h.q.restorePending(async (o) => { asked = o; return true; });
  assert.equal(asked.message, '检测到上次有 1 个未完成的下载：qel_m5.zip。是否继续下载？');
  await flush();
  eq(h.st(), ['done', 'downloading', 'downloading', 'queued']);
  eq(h.log.cancels, [], 'no running download was stopped or dropped');
  eq(h.calls.map((c) => c.mod.id), [h.mods[0].id, h.mods[1].id, h.mods[2].id], 'nothing fetched twice');
  await h.finish(2); await h.finish(3); await h.finish(5);
  eq(h.st(), ['done', 'done', 'done', 'done']);
  eq(h.cfg.downloaded, [h.mods[0].id, h.mods[1].id, h.mods[2].id, h.mods[4].id], 'every completion recorded once');
  eq(h.cfg.pendingTasks, []);
  // Nothing unfinished left: no question at all.
  assert.equal(await h.q.restorePending(async () => { throw new Error('asked'); }), 0);
});

test('server-bundle tasks never enter pendingTasks', async () => {
  const h = setup();
  h.q.startTask(mod(1, { joinVersion: true, url: '/api/downloader/download/p/qel_m1.zip?sha256=' + SHA('a') }));
  h.q.startTask(mod(2));
  h.q.startTask(mod(3, { joinVersion: true }));
  await flush();
  eq(h.st(), ['downloading', 'downloading', 'queued']);
  eq(h.cfg.pendingTasks.map((x) => x.modId), ['p/qel_m2.zip']);
  assert.ok(h.log.sets.every(([k, v]) => k !== 'pendingTasks' || v.every((x) => x.modId === 'p/qel_m2.zip')));
});

test('cancel all, retry, single start refusals and a completed old version', async () => {
  const h = setup();
  h.q.startBatch(h.mods.slice(0, 4));
  await flush();
  h.q.pause(h.state.tasks[0]);
  assert.equal(h.q.cancelAll(), 3 - 0);
  eq(h.st(), ['paused', 'canceled', 'canceled', 'canceled']);
  eq(h.log.toasts.pop(), ['3 个下载任务已取消', 'err']);
  for (const c of h.live()) c.ret();
  await flush();
  assert.equal(h.state.batch.pending, 0);
  assert.equal(h.q.startSingle(h.mods[0]).status, 'downloading');
  assert.equal(h.state.tasks.filter((t) => t.modId === h.mods[0].id).length, 1, 'the old task is replaced');
  assert.equal(h.q.startSingle(h.mods[0]), null);
  eq(h.log.toasts.pop(), ['该模组正在下载', 'ok']);
  h.mods[4].status = 'ready';
  assert.equal(h.q.startSingle(h.mods[4]), null);
  eq(h.log.toasts.pop(), ['该模组已就绪', 'ok']);
  h.q.retry(h.state.tasks.find((t) => t.modId === h.mods[1].id));
  await flush();
  assert.equal(h.live().length, 2);

  // The manifest moved on while mod 1 downloaded: the file is the old version.
  h.mods[0].sha256 = SHA('b');
  await h.finish(1);
  assert.equal(h.mods[0].status, 'update');
  assert.ok(!h.cfg.downloaded.includes(h.mods[0].id));
});

test('batch targets: nothing selected takes every "update" mod; refusals', () => {
  const h = setup({ threads: 4 });
  h.mods[1].status = 'update'; h.mods[3].status = 'update'; h.mods[4].status = 'ready';
  assert.equal(h.q.startBatch([]), 2);
  eq(h.state.tasks.map((t) => t.modId), [h.mods[1].id, h.mods[3].id]);
  const e = setup();
  e.mods.forEach((m) => { m.status = 'ready'; });
  assert.equal(e.q.startBatch([]), 0);
  eq(e.log.toasts.pop(), ['请先勾选要下载的模组', 'err']);
  assert.equal(e.q.startBatch([e.mods[0]]), 0);
  eq(e.log.toasts.pop(), ['所选模组均已就绪', 'ok']);
});

test('a retry report shows the waiting text; progress clears it', async () => {
  const h = setup();
  h.q.startTask(h.mods[0]);
  await flush();
  const t = h.state.tasks[0];
  assert.equal(t.progress, null);
  h.callOf(1).o.onRetry({ attempt: 2, maxAttempts: 3, delayMs: 4000, error: 'HTTP 502' });
  assert.equal(t.retryText, '连接中断，4秒后续传（3/3）');
  h.callOf(1).o.onProgress(42.5, 1.5);
  assert.equal(t.retryText, null);
  assert.equal(t.progress, 42.5);
  assert.equal(t.speedMBs, 1.5);
});
