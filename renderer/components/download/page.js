// The download page itself: it wires the parts together, and holds the first load, the update
// offer, the account change and the page's public face, window.DownloadPage.
(function (root) {
  'use strict';

  const parts = root.DownloadParts;
  const rules = root.DownloadRules;

  const data = parts.createData();
  const { state, els, session, ui } = data;
  const basics = parts.createBasics({ state, els }, { rules });
  const statistics = parts.createStatistics({ state, els }, { rules, basics });
  const table = parts.createTable({ state, els, session, ui }, { rules, basics, statistics });
  const digests = parts.createDigests({ state }, { rules, basics, table });

  let queue = null;
  function getQueue() {
    if (queue) return queue;
    queue = root.DownloadQueue.createQueue(state, {
      getCfg: basics.cfg,
      setConfig: (k, v) => basics.setConfigKey(k, v),
      api: {
        cloudDownload: (mod, opts) => root.Api.cloudDownload(mod, opts),
        downloadUrl: (mod) => root.Api.downloadUrl(mod),
        reauthenticate: () => root.Api.reauthenticate()
      },
      dlCancel: (url, name) => basics.bridge().dlCancel(url, name),
      toast: basics.toast,
      playDone: () => { if (root.Sounds && root.Sounds.playDone) root.Sounds.playDone(); },
      playError: () => { if (root.Sounds && root.Sounds.playError) root.Sounds.playError(); },
      now: () => Date.now(),
      owner: () => session.ownerUid,
      view: {
        row: table.updateRow,
        mainButton: table.updateMainButton,
        redraw: () => table.renderTable(),
        completed: (task, meta) => { statistics.refreshTraffic(); digests.rememberVerified(meta); }
      }
    });
    return queue;
  }

  const catalogue = parts.createCatalogue({ state, els, session }, { rules, basics, table, digests, getQueue });
  const actions = parts.createActions({ state, els, ui }, { rules, basics, table, catalogue, digests, getQueue });
  const bundles = parts.createBundles({ state, session }, { rules, basics, catalogue, table, digests, getQueue });

  let inited = false;
  let t0 = 0;
  let lastFocusAt = 0;

  const now = () => ((root.performance && root.performance.now) ? root.performance.now() : Date.now());
  function log(step) {
    try { Promise.resolve(basics.bridge().logStartup('dl: ' + step + ' +' + Math.round(now() - t0) + 'ms')).catch(() => {}); } catch (_) { /* no bridge */ }
  }

  function buildLayout(section) {
    table.buildLayout(section);
    actions.bindEvents();
    table.mountScroll();
  }

  function versionText(v) {
    const s = String(v == null ? '' : v);
    return /^[vV]/.test(s) ? s : 'v' + s;
  }

  async function offerUpdate() {
    try {
      const info = await root.Api.checkUpdate();
      if (!info || info.latest || !info.version) return;
      const msg = '当前版本 ' + versionText(info.current) + '。\n点击「立即更新」将直接下载、安装并重启软件；暂不更新不影响继续使用。';
      const ok = await root.UI.confirm({
        title: '发现新版本 ' + versionText(info.version),
        message: msg,
        okText: '立即更新',
        cancelText: '暂不更新'
      });
      if (ok && root.SettingsPage && root.SettingsPage.startUpdate) await root.SettingsPage.startUpdate(info, null, true);
    } catch (_) { /* silent */ }
  }

  async function init() {
    if (inited) return;
    inited = true;
    t0 = now();
    log('init start');
    const section = root.document.getElementById('page-download');
    buildLayout(section);
    getQueue();
    const cached = catalogue.readCachedRows();
    if (cached) {
      catalogue.applyMods(cached);
      table.buildChips();
    }
    table.renderTable();
    statistics.drawCharts();
    if (cached) log('cached table rendered');
    // The start-up reveal shows the page as drawn so far; the answers this page asks for, and
    // the drawing they bring, would take the reveal's frames: they come once it has ended.
    if (root.App && typeof root.App.afterReveal === 'function') await root.App.afterReveal();
    log('reveal ended');
    catalogue.readOwner();
    const trafficP = statistics.refreshTraffic();
    const localP = catalogue.readLocal();
    try {
      const mods = await catalogue.currentManifest();
      session.listFailure = '';
      if (catalogue.rememberManifest(mods)) {
        catalogue.applyMods(mods);
        catalogue.notifyNewMods(mods);
      }
    } catch (e) { catalogue.listFailed(e); }
    log('mods fetched');
    state.customOrder = [];
    table.buildChips();
    state.localList = await localP;
    log('local scan done');
    catalogue.runQuickStatus();
    table.renderTable();
    statistics.drawCharts();
    log('table rendered');
    await trafficP;
    log('traffic done');
    statistics.repeat(1000, statistics.sample, null, statistics.samplingWanted);
    statistics.wakeFrames();
    digests.refreshHashes();
    statistics.refreshOnline(true);
    // The heartbeat tells the site about a running download, seen or not.
    statistics.repeat(5000, () => statistics.refreshOnline(false), basics.anyDownloading);
    setTimeout(offerUpdate, 3000);
    if (state.contextReady) catalogue.restorePendingTasks();
    statistics.repeat(30000, catalogue.refreshDownloaded);
    statistics.repeat(30000, () => getQueue().recoveryCheck(), basics.anyActive);
    statistics.repeat(30000, catalogue.visibleRefresh);
    statistics.repeat(30000, statistics.refreshTraffic);
    statistics.syncRepeats();
    root.addEventListener('qel:download-page-shown', () => {
      // A folder chosen on another page meanwhile: shown and scanned at once.
      if ((basics.cfg().dlPath || '') !== table.shownPath()) catalogue.refreshDownloaded();
      catalogue.visibleRefresh();
    });
    root.addEventListener('online', catalogue.visibleRefresh);
    root.document.addEventListener('visibilitychange', catalogue.visibleRefresh);
    root.document.addEventListener('visibilitychange', statistics.onVisibility);
    root.addEventListener('focus', () => {
      const t = Date.now();
      if (t - lastFocusAt < 10000) return;
      lastFocusAt = t;
      catalogue.refreshDownloaded();
      catalogue.visibleRefresh();
    });
    root.addEventListener('resize', basics.syncScroll);
    root.addEventListener('qel:download-concurrency-changed', () => getQueue().reconcileConcurrency());
    root.document.addEventListener('click', (ev) => { if (ui.menu && !ui.menu.contains(ev.target)) actions.closeMenu(); });
    root.document.addEventListener('contextmenu', (ev) => { if (ui.menu && !ui.menu.contains(ev.target) && !(els.tbody && els.tbody.contains(ev.target))) actions.closeMenu(); });
    log('init done');
  }

  if (root.addEventListener) {
    root.addEventListener('qel:account-changed', (ev) => {
      const detail = ev && ev.detail;
      const uid = detail && detail.uid != null && /^\d+$/.test(String(detail.uid)) ? String(detail.uid) : '';
      const previous = session.ownerUid;
      session.ownerUid = uid;
      getQueue().accountChanged(previous, uid);
      catalogue.accountChanged();
    });
  }

  root.DownloadPage = {
    init,
    state,
    // Rows of an earlier signed-in session are kept for display: boot opens on them at once.
    hasCachedRows: () => !!catalogue.readCachedRows(),
    renderTable: table.renderTable,
    refreshTraffic: statistics.refreshTraffic,
    guideBundleSummary: bundles.guideBundleSummary,
    startGuideBundle: bundles.startGuideBundle,
    checkServerBundle: bundles.checkServerBundle,
    startServerBundle: bundles.startServerBundle,
    serverBundleStatus: bundles.serverBundleStatus,
    // The queue and the rules, built from their inputs so that they run outside the page too.
    createQueue: root.DownloadQueue.createQueue,
    rules: {
      normName: rules.normName, localIndex: rules.localIndex, quickStatus: rules.quickStatus, computeLocalOnly: rules.computeLocalOnly, groupRank: rules.groupRank, visibleOrder: rules.visibleOrder, hasStatus: rules.hasStatus, isLoginExpiry: rules.isLoginExpiry,
      isNetworkFailure: rules.isNetworkFailure, humanError: rules.humanError, parallelCap: rules.parallelCap, pendingTasksOf: rules.pendingTasksOf, totalProgress: rules.totalProgress, remainingText: rules.remainingText
    },
    // The wired parts' faces, for the page's tests.
    parts: { table, statistics, catalogue }
  };
})(typeof window !== 'undefined' ? window : globalThis);
