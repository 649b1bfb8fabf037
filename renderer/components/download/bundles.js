// The mod bundles the guide and the join page ask the download page for.
(function (root) {
  'use strict';

  const parts = root.DownloadParts = root.DownloadParts || {};

  // data: {state, session}; deps: {rules, basics, catalogue: {currentManifest, applyMods,
  // runQuickStatus}, table: {buildChips, renderTable}, digests: {refreshHashes}, getQueue}.
  parts.createBundles = function createBundles(data, deps) {
    const { state, session } = data;
    const { rules, basics, catalogue, table, digests, getQueue } = deps;

    async function guideBundleSummary() {
      if (basics.anyActive()) throw new Error('已有下载任务，请先完成当前批次');
      if (!basics.cfg().dlPath) throw new Error('请先确认线上模组目录');
      if (!state.mods.length || state.mods.some((m) => m.__cached)) {
        const mods = await catalogue.currentManifest();
        catalogue.applyMods(mods);
        state.contextReady = true;
        session.applied = null;
        session.appliedTag = '';
        if (!mods.length) throw new Error('暂时无法取得模组清单');
        table.buildChips();
      }
      const list = await basics.bridge().listLocalMods();
      state.localList = Array.isArray(list) ? list : [];
      catalogue.runQuickStatus();
      await digests.refreshHashes();
      const all = state.mods.filter((m) => m.url);
      if (!all.length) throw new Error('当前模组清单为空');
      if (all.some((m) => !rules.SHA_RE.test(String(m.sha256 || '').toLowerCase()))) throw new Error('清单缺少SHA256，无法安全准备全集');
      const needed = all.filter((m) => !m.guideVerified);
      return {
        ids: needed.map((m) => m.id),
        fingerprint: all.map((m) => m.id + ':' + m.sha256).join('|'),
        path: basics.cfg().dlPath,
        count: needed.length,
        totalMB: needed.reduce((a, m) => a + (Number(m.sizeMB) || 0), 0)
      };
    }

    function startGuideBundle(plan) {
      if (state.authPaused || basics.anyActive() || !plan || plan.path !== basics.cfg().dlPath) throw new Error('下载状态或目录已变化，请重新预览');
      const all = state.mods.filter((m) => m.url);
      if (all.map((m) => m.id + ':' + m.sha256).join('|') !== plan.fingerprint) throw new Error('模组清单已更新，请重新预览');
      const ids = new Set(plan.ids || []);
      const targets = all.filter((m) => ids.has(m.id) && !m.guideVerified);
      if (targets.length !== (plan.ids || []).length) throw new Error('准备清单已变化，请重新预览');
      const n = getQueue().startMany(targets);
      table.renderTable();
      return n;
    }

    async function checkServerBundle(required) {
      const mods = await catalogue.currentManifest();
      return root.ModVersionPlan.plan(required, mods);
    }

    async function startServerBundle(required) {
      if (basics.anyActive() || state.authPaused) throw new Error('请先完成当前下载任务');
      if (!basics.cfg().dlPath) throw new Error('请先确认线上模组目录');
      const entries = await checkServerBundle(required);
      if (basics.anyActive() || state.authPaused) throw new Error('下载状态已变化，请重新准备进服');
      const q = getQueue();
      state.batch = { pending: entries.length, success: false, failed: false };
      for (const e of entries) {
        for (const t of state.tasks.filter((x) => x.modId === e.id)) state.tasks = rules.reduce(state.tasks, { type: 'remove', id: t.id });
        q.startTask(e, { deferPending: true });
      }
      table.renderTable();
      q.writePending();
      return entries.length;
    }

    function serverBundleStatus(required) {
      const found = [];
      for (const r of required || []) {
        const want = String((r && r.sha256) || '').toLowerCase();
        let hit = null;
        for (const t of state.tasks) {
          if (t.name === (r && r.name) && String((t.source && t.source.sha256) || '').toLowerCase() === want) hit = t;
        }
        found.push(hit);
      }
      if (found.some((t) => t && t.status === rules.ST.FAILED)) return { state: 'failed', message: '目标服务器版本下载失败；已停止自动进服，请查看失败原因。' };
      if (found.some((t) => t && t.status === rules.ST.PAUSED)) return { state: 'paused' };
      if (found.some((t) => t && rules.isActiveStatus(t.status))) return { state: 'downloading' };
      if (found.length && found.every((t) => t && t.status === rules.ST.DONE)) return { state: 'ready' };
      return { state: 'changed', message: '目标版本下载任务已移除，请重新准备进服' };
    }

    return { guideBundleSummary, startGuideBundle, checkServerBundle, startServerBundle, serverBundleStatus };
  };
})(typeof window !== 'undefined' ? window : globalThis);
