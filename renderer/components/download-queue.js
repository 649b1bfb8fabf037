// The download queue: tasks, their runs, pausing, retries and the saved unfinished list,
// built over a state object and its dependencies so that it also runs outside the page.
(function (root) {
  'use strict';

  const R = root.DownloadRules;
  const ST = R.ST, LOADING_TEXT = R.LOADING_TEXT, lib = R.lib, reduce = R.reduce,
    isActiveStatus = R.isActiveStatus, isLoginExpiry = R.isLoginExpiry,
    isNetworkFailure = R.isNetworkFailure, humanError = R.humanError, parallelCap = R.parallelCap,
    pendingTasksOf = R.pendingTasksOf;

  // ---------------------------------------------------------------- queue

  // The download queue over a state object ({tasks, taskSeq, batch, authPaused, adaptive, mods}).
  // deps: getCfg(), setConfig(key, value), api {cloudDownload, downloadUrl, reauthenticate},
  // dlCancel(url, name), toast(msg, kind), playDone(), playError(), confirm(opts), now(),
  // owner() (the signed-in account's uid text, '' while unknown),
  // view {row(task), mainButton(), redraw(), completed(task)}.
  function createQueue(state, deps) {
    const d = deps;
    const view = d.view || {};
    const runs = new Map();     // mod id -> run
    const lastRun = new Map();  // mod id -> promise of its latest run
    const draining = new Set();
    let reloginPromise = null;

    state.tasks = state.tasks || [];
    state.taskSeq = state.taskSeq || 0;
    state.batch = state.batch || { pending: 0, success: false, failed: false };
    state.authPaused = !!state.authPaused;
    state.adaptive = state.adaptive || { level: 0, fails: [], lastDownAt: 0 };

    const cfg = () => d.getCfg() || {};
    const now = () => (d.now ? d.now() : Date.now());
    const toast = (m, k) => { if (d.toast) d.toast(m, k); };
    const row = (t) => { if (view.row) view.row(t); };
    const mainButton = () => { if (view.mainButton) view.mainButton(); };
    const taskById = (id) => state.tasks.find((t) => t.id === id) || null;
    const modById = (id) => (state.mods || []).find((m) => m.id === id) || null;
    const owner = () => String((d.owner && d.owner()) || '');
    // Saved entries belong to the account that started them; one without an owner was saved
    // before owners were kept and counts as the current account's.
    const ownedBy = (x, uid) => !x.owner || x.owner === uid;

    function cap() { return parallelCap(cfg(), state.adaptive.level); }
    function downloadingCount() { return state.tasks.filter((t) => t.status === ST.DOWNLOADING).length; }
    function occupied() { return downloadingCount() + draining.size; }
    function anyActive() { return state.tasks.some((t) => isActiveStatus(t.status)); }

    // Entries of the list an earlier session saved, while the user has not answered the
    // resume question about them: every save keeps them until then.
    let carried = [];
    let asking = false;
    // Accounts whose saved entries have been answered (or had nothing to ask) this session.
    const settled = new Set();
    let lastPendingJson = null;
    function writePending() {
      const list = pendingTasksOf(state.tasks);
      for (const x of carried) if (!list.some((y) => y.modId === x.modId)) list.push(x);
      // Entries of an account not asked about yet in this session wait for that account.
      const c = cfg();
      const saved = Array.isArray(c.pendingTasks) ? c.pendingTasks : [];
      for (const x of saved) {
        if (x && x.owner && !settled.has(x.owner) && !list.some((y) => y.modId === x.modId && y.owner === x.owner)) list.push(x);
      }
      const json = JSON.stringify(list);
      if (json === lastPendingJson && json === JSON.stringify(c.pendingTasks || [])) return;
      lastPendingJson = json;
      Promise.resolve().then(() => d.setConfig('pendingTasks', list)).then((next) => {
        const cur = cfg();
        if (next && Array.isArray(next.pendingTasks)) cur.pendingTasks = next.pendingTasks;
      }).catch(() => {});
    }

    function newTask(mod, status, progress) {
      state.taskSeq += 1;
      return {
        id: 't' + state.taskSeq,
        modId: mod.id,
        name: mod.name,
        sizeMB: Number(mod.sizeMB) || 0,
        source: Object.assign({}, mod),
        status,
        progress,
        speedMBs: 0,
        error: null,
        retryText: null,
        authPaused: false,
        owner: owner()
      };
    }

    function removeTasksOf(modId) {
      for (const t of state.tasks.filter((x) => x.modId === modId)) {
        // Nothing running is dropped without being stopped.
        if (t.status === ST.DOWNLOADING) stopDownloadRun(t);
        state.tasks = reduce(state.tasks, { type: 'remove', id: t.id });
      }
    }

    function beginRun(task) {
      const modId = task.modId;
      const run = { taskId: task.id, cancel: null, stopped: false, promise: null };
      const prev = lastRun.get(modId);
      runs.set(modId, run);
      const active = () => {
        const t = taskById(run.taskId);
        return !run.stopped && runs.get(modId) === run && !!t && t.status === ST.DOWNLOADING;
      };
      run.promise = (async () => {
        // Two native downloads of one file never overlap: wait for the mod's previous run.
        if (prev) { try { await prev; } catch (_) { /* ended */ } }
        if (!active()) return;
        try {
          await d.api.cloudDownload(task.source, {
            isActive: active,
            onCancelReady(fn) {
              run.cancel = fn;
              if (!active()) callCancel(run, task);
            },
            onProgress(pct, speed) {
              if (!active()) return;
              const t = taskById(run.taskId);
              t.retryText = null;
              state.tasks = reduce(state.tasks, { type: 'progress', id: t.id, progress: pct, speedMBs: speed });
              row(t);
            },
            onRetry(info) {
              if (!active()) return;
              const i = info || {};
              noteFailure(i.error);
              const t = taskById(run.taskId);
              if (!t || t.status !== ST.DOWNLOADING) return;
              t.speedMBs = 0;
              t.retryText = i.delayMs > 0
                ? '连接中断，' + (i.delayMs / 1000) + '秒后续传（' + (Number(i.attempt) + 1) + '/' + i.maxAttempts + '）'
                : null;
              row(t);
            },
            onComplete(meta) {
              if (!active()) return;
              completeTask(taskById(run.taskId), meta || {});
            },
            onError(msg) {
              if (!active()) return;
              if (isLoginExpiry(msg)) pauseForLogin();
              else failTask(taskById(run.taskId), msg || '下载失败');
            }
          });
        } catch (e) {
          if (active()) failTask(taskById(run.taskId), (e && e.message) || String(e) || '下载失败');
        }
      })().finally(() => {
        if (runs.get(modId) === run) runs.delete(modId);
        draining.delete(run);
        launchNext();
      });
      lastRun.set(modId, run.promise);
      return run;
    }

    function callCancel(run, task) {
      let p;
      try {
        if (run.cancel) p = run.cancel();
        else {
          const mod = (task && task.source) || modById(task && task.modId);
          if (!mod || !mod.url) return;
          p = d.dlCancel(d.api.downloadUrl(mod), mod.name || 'file');
        }
      } catch (e) { p = Promise.reject(e); }
      Promise.resolve(p).catch(() => toast('下载暂停请求未成功，正在等待原任务结束', 'err'));
    }

    // The slot stays occupied (draining) until the native call has returned.
    function stopDownloadRun(task) {
      const run = runs.get(task.modId);
      if (!run || run.stopped) return;
      run.stopped = true;
      draining.add(run);
      callCancel(run, task);
    }

    function launchNext() {
      if (state.authPaused) { mainButton(); return; }
      const c = cap();
      let used = occupied();
      while (used < c) {
        const t = state.tasks.find((x) => x.status === ST.QUEUED && !runs.has(x.modId));
        if (!t) break;
        state.tasks = reduce(state.tasks, { type: 'activate', id: t.id, speedMBs: 0 });
        beginRun(t);
        used += 1;
        row(t);
      }
      mainButton();
    }

    function startTask(mod, opts) {
      if (state.authPaused) return null;
      const queued = runs.has(mod.id) || occupied() >= cap();
      const t = newTask(mod, queued ? ST.QUEUED : ST.DOWNLOADING, null);
      state.tasks = reduce(state.tasks, { type: 'start', task: t });
      if (!queued) beginRun(t);
      row(t);
      mainButton();
      if (!(opts && opts.deferPending)) writePending();
      return t;
    }

    function addQueued(mod) {
      const t = newTask(mod, ST.QUEUED, 0);
      state.tasks = reduce(state.tasks, { type: 'start', task: t });
      row(t);
      return t;
    }

    // First `first` mods start (or queue by themselves when slots are taken), the rest are queued.
    function enqueue(mods, first) {
      let n = 0;
      for (const m of mods) {
        removeTasksOf(m.id);
        if (n < first) startTask(m, { deferPending: true });
        else addQueued(m);
        n += 1;
      }
    }

    function reconcileConcurrency() {
      const c = cap();
      let n = 0;
      for (const t of state.tasks) {
        if (t.status !== ST.DOWNLOADING) continue;
        n += 1;
        if (n <= c) continue;
        t.status = ST.QUEUED;
        t.speedMBs = 0;
        t.retryText = null;
        stopDownloadRun(t);
        row(t);
      }
      writePending();
      launchNext();
    }

    function pruneFails(t) {
      state.adaptive.fails = state.adaptive.fails.filter((x) => t - x < 60000);
    }

    function noteFailure(msg) {
      if (!isNetworkFailure(msg)) return;
      const a = state.adaptive;
      const t = now();
      a.fails.push(t);
      pruneFails(t);
      if (a.fails.length >= 3 && t - a.lastDownAt > 30000 && a.level < 2) {
        a.level += 1;
        a.lastDownAt = t;
        a.fails = [];
        toast('下载连接连续中断，已临时降低并发，现有下载进度会保留', 'ok');
        reconcileConcurrency();
      }
    }

    function recoveryCheck() {
      const a = state.adaptive;
      if (!(a.level > 0)) return;
      const t = now();
      pruneFails(t);
      if (a.fails.length === 0 && t - a.lastDownAt > 90000) {
        a.level = 0;
        toast('服务器已恢复，下载并发已还原', 'ok');
        launchNext();
      }
    }

    function batchStep(key) {
      const b = state.batch;
      if (!(b.pending > 0)) return;
      b[key] = true;
      b.pending -= 1;
      if (b.pending > 0) return;
      if (b.failed) toast('部分文件下载失败', 'err');
      else if (b.success) {
        if (d.playDone) d.playDone();
        toast('全部下载完成', 'ok');
      }
    }

    function markDownloaded(task) {
      const rec = modById(task.modId);
      if (!rec) return;
      const src = String((task.source && task.source.sha256) || '').toLowerCase();
      if (src && src !== String(rec.sha256 || '').toLowerCase()) {
        rec.status = 'update';
        rec.guideVerified = false;
        return;
      }
      rec.status = 'ready';
      const c = cfg();
      const list = Array.isArray(c.downloaded) ? c.downloaded : [];
      if (list.indexOf(rec.id) >= 0 || list.indexOf(rec.name) >= 0) return;
      const next = list.concat([rec.id]);
      c.downloaded = next;
      Promise.resolve().then(() => d.setConfig('downloaded', next)).then((answer) => {
        if (answer && Array.isArray(answer.downloaded)) cfg().downloaded = answer.downloaded;
      }).catch(() => {});
    }

    function completeTask(task, meta) {
      if (!task) return;
      state.tasks = reduce(state.tasks, { type: 'complete', id: task.id });
      if (view.completed) view.completed(task, meta);
      toast(task.name + ' 下载完成' + (meta && meta.verified ? '·已校验' : ''), 'ok');
      markDownloaded(task);
      row(task);
      writePending();
      batchStep('success');
      launchNext();
    }

    function failTask(task, msg) {
      if (!task) return;
      const text = humanError(msg);
      state.tasks = reduce(state.tasks, { type: 'fail', id: task.id, error: text });
      task.retryText = null;
      if (d.playError) d.playError();
      toast(task.name + ' ' + text + '（右键该模组可重试）', 'err');
      row(task);
      writePending();
      batchStep('failed');
      launchNext();
    }

    // A running or queued task paused until `mark` (authPaused, accountPaused) is lifted; a
    // running one's download stops and keeps its part.
    function hold(t, mark) {
      const wasDownloading = t.status === ST.DOWNLOADING;
      t.status = ST.PAUSED;
      t[mark] = true;
      t.speedMBs = 0;
      t.retryText = null;
      if (wasDownloading) stopDownloadRun(t);
      row(t);
    }

    function pauseForLogin() {
      if (state.authPaused) return;
      state.authPaused = true;
      for (const t of state.tasks) if (isActiveStatus(t.status)) hold(t, 'authPaused');
      writePending();
      toast('登录已过期，下载队列已暂停；重新登录后继续', 'err');
      mainButton();
      relogin();
    }

    function relogin() {
      if (reloginPromise) return reloginPromise;
      reloginPromise = (async () => {
        try {
          const user = await d.api.reauthenticate();
          if (!user) return false;
          state.authPaused = false;
          for (const t of state.tasks) {
            if (!t.authPaused) continue;
            t.authPaused = false;
            if (t.status === ST.PAUSED) { t.status = ST.QUEUED; t.speedMBs = 0; row(t); }
          }
          writePending();
          launchNext();
          return true;
        } catch (_) {
          toast('暂时无法重新登录，队列与进度已保留', 'err');
          return false;
        } finally {
          reloginPromise = null;
          mainButton();
        }
      })();
      return reloginPromise;
    }

    // An account change: the previous account's running and queued downloads stop (the native
    // side stops them too) and keep their parts; they resume when that account is back.
    function accountChanged(previous, uid) {
      let changed = false;
      if (previous && previous !== uid) {
        for (const t of state.tasks) {
          if (!isActiveStatus(t.status) || (t.owner && t.owner !== previous)) continue;
          hold(t, 'accountPaused');
          changed = true;
        }
      }
      if (uid) {
        for (const t of state.tasks) {
          if (!t.accountPaused || t.owner !== uid) continue;
          t.accountPaused = false;
          if (t.status !== ST.PAUSED) continue;
          // While the queue waits for the login, the account's tasks wait with it and resume
          // with the re-login.
          if (state.authPaused) t.authPaused = true;
          else { t.status = ST.QUEUED; t.speedMBs = 0; }
          row(t);
          changed = true;
        }
      }
      if (!changed) return;
      writePending();
      launchNext();
      mainButton();
    }

    function pause(task) {
      if (!task || task.status !== ST.DOWNLOADING) return;
      state.tasks = reduce(state.tasks, { type: 'pause', id: task.id });
      task.retryText = null;
      stopDownloadRun(task);
      row(task);
      writePending();
      mainButton();
    }

    function requeue(task, clearRetry) {
      if (state.authPaused || !task || !task.source) return false;
      task.status = ST.QUEUED;
      task.speedMBs = 0;
      if (clearRetry) task.retryText = null;
      // Resumed or retried by whoever is signed in now: the task is that account's from here.
      task.accountPaused = false;
      if (owner()) task.owner = owner();
      row(task);
      return true;
    }

    function resume(task) {
      if (!task || task.status !== ST.PAUSED) return;
      if (requeue(task, false)) { writePending(); launchNext(); }
    }

    function retry(task) {
      if (!task || (task.status !== ST.FAILED && task.status !== ST.CANCELED)) return;
      if (requeue(task, true)) { writePending(); launchNext(); }
    }

    function retryFailed() {
      if (state.authPaused) return 0;
      const failed = state.tasks.filter((t) => t.status === ST.FAILED);
      const running = state.tasks.filter((t) => isActiveStatus(t.status)).length;
      state.batch = { pending: running + failed.length, success: false, failed: false };
      for (const t of failed) requeue(t, true);
      writePending();
      launchNext();
      return failed.length;
    }

    function cancelAll() {
      const list = state.tasks.filter((t) => isActiveStatus(t.status));
      for (const t of list) {
        state.tasks = reduce(state.tasks, { type: 'cancel', id: t.id });
        t.retryText = null;
        stopDownloadRun(t);
        row(t);
      }
      state.batch.pending = 0;
      if (d.playError) d.playError();
      toast(list.length + ' 个下载任务已取消', 'err');
      writePending();
      mainButton();
      return list.length;
    }

    // "更新/下载": targets are the selected visible mods, else every mod marked for update.
    function startBatch(visibleSelected) {
      if (state.authPaused || anyActive()) return 0;
      const picked = Array.isArray(visibleSelected) ? visibleSelected : [];
      const base = picked.length ? picked : (state.mods || []).filter((m) => m.status === 'update');
      // Rows from the display cache say nothing yet about what is on disk or on the site.
      if (base.some((m) => m && m.__cached)) { toast(LOADING_TEXT, 'err'); return 0; }
      const targets = base.filter((m) => m && m.status !== 'ready');
      if (!targets.length) {
        if (!picked.length) toast('请先勾选要下载的模组', 'err');
        else toast('所选模组均已就绪', 'ok');
        return 0;
      }
      const first = Math.min(lib().threadsFor(targets.length, cfg().dlThreads), cap());
      enqueue(targets, first);
      state.batch = { pending: targets.length, success: false, failed: false };
      writePending();
      mainButton();
      return targets.length;
    }

    function startSingle(mod) {
      if (!mod) return null;
      if (state.authPaused) { toast('请先重新登录后继续下载', 'err'); return null; }
      if (state.tasks.some((t) => t.modId === mod.id && isActiveStatus(t.status))) { toast('该模组正在下载', 'ok'); return null; }
      if (mod.status === 'ready') { toast('该模组已就绪', 'ok'); return null; }
      removeTasksOf(mod.id);
      return startTask(mod);
    }

    // Asks about the downloads an earlier session left unfinished. Mods this session already
    // has a task for are not asked about (they are in the table, running or not), nor mods
    // that are ready. The saved list changes only once the user has answered.
    async function restorePending(confirmFn) {
      if (asking) return 0;
      const c = cfg();
      const uid = owner();
      const saved = Array.isArray(c.pendingTasks) ? c.pendingTasks.filter((x) => x && x.modId != null && ownedBy(x, uid)) : [];
      const known = new Set(state.tasks.map((t) => t.modId));
      const list = saved.filter((x) => !known.has(x.modId) && (modById(x.modId) || {}).status !== 'ready');
      if (!list.length) { if (uid) settled.add(uid); return 0; }
      asking = true;
      carried = list;
      const names = list.map((x) => String(x.name || x.modId));
      const shown = names.slice(0, 5).join('、') + (names.length > 5 ? ' 等' : '');
      let ok;
      try {
        // The dialog shows title and message as text, so names need no escaping here.
        ok = await confirmFn({
          title: '继续未完成的下载',
          message: '检测到上次有 ' + list.length + ' 个未完成的下载：' + shown + '。是否继续下载？',
          okText: '继续下载'
        });
      } catch (_) { ok = null; } finally { asking = false; }
      // Thrown away unanswered, or no downloads possible right now: the list stays for the next ask.
      if (ok == null || (ok && state.authPaused)) return 0;
      if (uid) settled.add(uid);
      carried = [];
      if (!ok) { writePending(); return 0; }
      const ids = new Set(list.map((x) => x.modId));
      const busy = new Set(state.tasks.filter((t) => isActiveStatus(t.status) || t.status === ST.DONE).map((t) => t.modId));
      const targets = (state.mods || []).filter((m) => ids.has(m.id) && !busy.has(m.id) && m.status !== 'ready' && !m.__cached);
      if (!targets.length) { writePending(); return 0; }
      if (!anyActive()) state.batch = { pending: 0, success: false, failed: false };
      state.batch.pending += targets.length;
      enqueue(targets, lib().threadsFor(targets.length, cfg().dlThreads));
      writePending();
      launchNext();
      return targets.length;
    }

    // Starts `mods` as one batch; the first `cap` start, the rest queue.
    function startMany(mods) {
      state.batch = { pending: mods.length, success: false, failed: false };
      enqueue(mods, cap());
      writePending();
      mainButton();
      return mods.length;
    }

    return {
      cap, occupied, anyActive, launchNext, startTask, startBatch, startSingle, startMany, pause, resume, retry,
      retryFailed, cancelAll, reconcileConcurrency, recoveryCheck, noteFailure, relogin, pauseForLogin,
      restorePending, writePending, accountChanged,
      runningCount: () => runs.size,
      drainingCount: () => draining.size
    };
  }

  root.DownloadQueue = {
    createQueue: createQueue
  };
})(typeof window !== 'undefined' ? window : globalThis);
