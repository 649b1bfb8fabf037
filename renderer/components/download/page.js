// The download page itself: the cached rows it opens on, the first load, the update offer,
// the account change and the page's public face, window.DownloadPage.
(function (root) {
  'use strict';

  const D = root.DownloadPageParts;

  D.readCachedRows = function readCachedRows() {
    try {
      const raw = root.localStorage.getItem('qel_mods_cache');
      const rows = raw ? D.unpackCache(JSON.parse(raw)) : [];
      if (!rows.length) return null;
      return rows.map((r) =>
        Object.assign({}, r, root.Api.modTime(r), { __cached: true, status: 'download', sha256: '', url: '' }));
    } catch (_) { return null; }
  };

  D.drawCharts = function drawCharts() {
    if (!root.Charts) return;
    root.Charts.speedGauge(D.els.gauge, D.state.gaugeVal);
    D.state.gaugeDrawn = D.state.gaugeVal;
    root.Charts.lineChart(D.els.line, D.state.samples);
    root.Charts.trafficBar(D.els.quota, D.state.traffic.usedGB, D.state.traffic.quotaGB, { unavailable: !!D.state.traffic.unavailable });
  };

  D.versionText = function versionText(v) {
    const s = String(v == null ? '' : v);
    return /^[vV]/.test(s) ? s : 'v' + s;
  };

  D.offerUpdate = async function offerUpdate() {
    try {
      const info = await root.Api.checkUpdate();
      if (!info || info.latest || !info.version) return;
      const msg = '当前版本 ' + D.versionText(info.current) + '。\n点击「立即更新」将直接下载、安装并重启软件；暂不更新不影响继续使用。';
      const ok = await root.UI.confirm({
        title: '发现新版本 ' + D.versionText(info.version),
        message: msg,
        okText: '立即更新',
        cancelText: '暂不更新'
      });
      if (ok && root.SettingsPage && root.SettingsPage.startUpdate) await root.SettingsPage.startUpdate(info, null, true);
    } catch (_) { /* silent */ }
  };

  D.init = async function init() {
    if (D.inited) return;
    D.inited = true;
    D.t0 = D.now();
    D.log('init start');
    const section = root.document.getElementById('page-download');
    D.buildLayout(section);
    D.getQueue();
    const cached = D.readCachedRows();
    if (cached) {
      D.applyMods(cached);
      D.buildChips();
    }
    D.renderTable();
    D.drawCharts();
    if (cached) D.log('cached table rendered');
    // The start-up reveal shows the page as drawn so far; the answers this page asks for, and
    // the drawing they bring, would take the reveal's frames: they come once it has ended.
    if (root.App && typeof root.App.afterReveal === 'function') await root.App.afterReveal();
    D.log('reveal ended');
    D.ownerRead = D.readOwner();
    const trafficP = D.refreshTraffic();
    const localP = D.readLocal();
    try {
      const mods = await D.currentManifest();
      D.listFailure = '';
      if (D.rememberManifest(mods)) {
        D.applyMods(mods);
        D.notifyNewMods(mods);
      }
    } catch (e) { D.listFailed(e); }
    D.log('mods fetched');
    D.state.customOrder = [];
    D.buildChips();
    D.state.localList = await localP;
    D.log('local scan done');
    D.runQuickStatus();
    D.renderTable();
    D.drawCharts();
    D.log('table rendered');
    await trafficP;
    D.log('traffic done');
    D.repeat(1000, D.sample, null, D.samplingWanted);
    D.wakeFrames();
    D.refreshHashes();
    D.refreshOnline(true);
    // The heartbeat tells the site about a running download, seen or not.
    D.repeat(5000, () => D.refreshOnline(false), D.anyDownloading);
    setTimeout(D.offerUpdate, 3000);
    if (D.state.contextReady) D.restorePendingTasks();
    D.repeat(30000, D.refreshDownloaded);
    D.repeat(30000, () => D.getQueue().recoveryCheck(), D.anyActive);
    D.repeat(30000, D.visibleRefresh);
    D.repeat(30000, D.refreshTraffic);
    D.syncRepeats();
    root.addEventListener('qel:download-page-shown', () => {
      // A folder chosen on another page meanwhile: shown and scanned at once.
      if ((D.cfg().dlPath || '') !== D.shownPath) D.refreshDownloaded();
      D.visibleRefresh();
    });
    root.addEventListener('online', D.visibleRefresh);
    root.document.addEventListener('visibilitychange', D.visibleRefresh);
    root.document.addEventListener('visibilitychange', D.onVisibility);
    root.addEventListener('focus', () => {
      const t = Date.now();
      if (t - D.lastFocusAt < 10000) return;
      D.lastFocusAt = t;
      D.refreshDownloaded();
      D.visibleRefresh();
    });
    root.addEventListener('resize', D.syncScroll);
    root.addEventListener('qel:download-concurrency-changed', () => D.getQueue().reconcileConcurrency());
    root.document.addEventListener('click', (ev) => { if (D.ctxMenu && !D.ctxMenu.contains(ev.target)) D.closeMenu(); });
    root.document.addEventListener('contextmenu', (ev) => { if (D.ctxMenu && !D.ctxMenu.contains(ev.target) && !(D.els.tbody && D.els.tbody.contains(ev.target))) D.closeMenu(); });
    D.log('init done');
  };

  if (root.addEventListener) {
    root.addEventListener('qel:account-changed', (ev) => {
      const detail = ev && ev.detail;
      const uid = detail && detail.uid != null && /^\d+$/.test(String(detail.uid)) ? String(detail.uid) : '';
      const previous = D.ownerUid;
      D.ownerUid = uid;
      D.getQueue().accountChanged(previous, uid);
      D.epoch += 1;
      D.state.contextReady = false;
      D.manifestReq = null;
      D.applied = null;
      D.appliedTag = '';
    });
  }

  root.DownloadPage = {
    init: D.init,
    state: D.state,
    // Rows of an earlier signed-in session are kept for display: boot opens on them at once.
    hasCachedRows: () => !!D.readCachedRows(),
    renderTable: D.renderTable,
    refreshTraffic: D.refreshTraffic,
    guideBundleSummary: D.guideBundleSummary,
    startGuideBundle: D.startGuideBundle,
    checkServerBundle: D.checkServerBundle,
    startServerBundle: D.startServerBundle,
    serverBundleStatus: D.serverBundleStatus,
    // The queue and the rules, built from their inputs so that they run outside the page too.
    createQueue: D.createQueue,
    rules: {
      normName: D.normName, localIndex: D.localIndex, quickStatus: D.quickStatus, computeLocalOnly: D.computeLocalOnly, groupRank: D.groupRank, visibleOrder: D.visibleOrder, hasStatus: D.hasStatus, isLoginExpiry: D.isLoginExpiry,
      isNetworkFailure: D.isNetworkFailure, humanError: D.humanError, parallelCap: D.parallelCap, pendingTasksOf: D.pendingTasksOf, totalProgress: D.totalProgress, remainingText: D.remainingText
    }
  };
})(typeof window !== 'undefined' ? window : globalThis);
