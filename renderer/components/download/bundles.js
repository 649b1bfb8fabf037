// The mod bundles the guide and the join page ask the download page for.
(function (root) {
  'use strict';

  const D = root.DownloadPageParts;

  D.guideBundleSummary = async function guideBundleSummary() {
    if (D.anyActive()) throw new Error('已有下载任务，请先完成当前批次');
    if (!D.cfg().dlPath) throw new Error('请先确认线上模组目录');
    if (!D.state.mods.length || D.state.mods.some((m) => m.__cached)) {
      const mods = await D.currentManifest();
      D.applyMods(mods);
      D.state.contextReady = true;
      D.applied = null;
      D.appliedTag = '';
      if (!mods.length) throw new Error('暂时无法取得模组清单');
      D.buildChips();
    }
    const list = await D.bridge().listLocalMods();
    D.state.localList = Array.isArray(list) ? list : [];
    D.runQuickStatus();
    await D.refreshHashes();
    const all = D.state.mods.filter((m) => m.url);
    if (!all.length) throw new Error('当前模组清单为空');
    if (all.some((m) => !D.SHA_RE.test(String(m.sha256 || '').toLowerCase()))) throw new Error('清单缺少SHA256，无法安全准备全集');
    const needed = all.filter((m) => !m.guideVerified);
    return {
      ids: needed.map((m) => m.id),
      fingerprint: all.map((m) => m.id + ':' + m.sha256).join('|'),
      path: D.cfg().dlPath,
      count: needed.length,
      totalMB: needed.reduce((a, m) => a + (Number(m.sizeMB) || 0), 0)
    };
  };

  D.startGuideBundle = function startGuideBundle(plan) {
    if (D.state.authPaused || D.anyActive() || !plan || plan.path !== D.cfg().dlPath) throw new Error('下载状态或目录已变化，请重新预览');
    const all = D.state.mods.filter((m) => m.url);
    if (all.map((m) => m.id + ':' + m.sha256).join('|') !== plan.fingerprint) throw new Error('模组清单已更新，请重新预览');
    const ids = new Set(plan.ids || []);
    const targets = all.filter((m) => ids.has(m.id) && !m.guideVerified);
    if (targets.length !== (plan.ids || []).length) throw new Error('准备清单已变化，请重新预览');
    const n = D.getQueue().startMany(targets);
    D.renderTable();
    return n;
  };

  D.checkServerBundle = async function checkServerBundle(required) {
    const mods = await D.currentManifest();
    return root.ModVersionPlan.plan(required, mods);
  };

  D.startServerBundle = async function startServerBundle(required) {
    if (D.anyActive() || D.state.authPaused) throw new Error('请先完成当前下载任务');
    if (!D.cfg().dlPath) throw new Error('请先确认线上模组目录');
    const entries = await D.checkServerBundle(required);
    if (D.anyActive() || D.state.authPaused) throw new Error('下载状态已变化，请重新准备进服');
    const q = D.getQueue();
    D.state.batch = { pending: entries.length, success: false, failed: false };
    for (const e of entries) {
      for (const t of D.state.tasks.filter((x) => x.modId === e.id)) D.state.tasks = D.reduce(D.state.tasks, { type: 'remove', id: t.id });
      q.startTask(e, { deferPending: true });
    }
    D.renderTable();
    q.writePending();
    return entries.length;
  };

  D.serverBundleStatus = function serverBundleStatus(required) {
    const found = [];
    for (const r of required || []) {
      const want = String((r && r.sha256) || '').toLowerCase();
      let hit = null;
      for (const t of D.state.tasks) {
        if (t.name === (r && r.name) && String((t.source && t.source.sha256) || '').toLowerCase() === want) hit = t;
      }
      found.push(hit);
    }
    if (found.some((t) => t && t.status === D.ST.FAILED)) return { state: 'failed', message: '目标服务器版本下载失败；已停止自动进服，请查看失败原因。' };
    if (found.some((t) => t && t.status === D.ST.PAUSED)) return { state: 'paused' };
    if (found.some((t) => t && D.isActiveStatus(t.status))) return { state: 'downloading' };
    if (found.length && found.every((t) => t && t.status === D.ST.DONE)) return { state: 'ready' };
    return { state: 'changed', message: '目标版本下载任务已移除，请重新准备进服' };
  };
})(typeof window !== 'undefined' ? window : globalThis);
