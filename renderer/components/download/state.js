// The download page's shared state: the table's, the queue's tasks and the statistics', the
// page's timers and elements, the rules and the queue loaded before it (download-rules.js,
// download-queue.js), and the page's small helpers. Every part of the page reads and changes it
// through window.DownloadPageParts.
(function (root) {
  'use strict';

  const D = root.DownloadPageParts = {};

  const R = root.DownloadRules;
  D.ST = R.ST, D.LOADING_TEXT = R.LOADING_TEXT, D.SHA_RE = R.SHA_RE, D.lib = R.lib, D.reduce = R.reduce,
    D.normName = R.normName, D.localIndex = R.localIndex, D.cachedDigest = R.cachedDigest,
    D.computeLocalOnly = R.computeLocalOnly, D.quickStatus = R.quickStatus, D.groupRank = R.groupRank,
    D.isActiveStatus = R.isActiveStatus, D.visibleOrder = R.visibleOrder, D.hasStatus = R.hasStatus,
    D.isLoginExpiry = R.isLoginExpiry, D.isNetworkFailure = R.isNetworkFailure, D.humanError = R.humanError,
    D.parallelCap = R.parallelCap, D.pendingTasksOf = R.pendingTasksOf, D.totalProgress = R.totalProgress,
    D.remainingText = R.remainingText;
  const Q = root.DownloadQueue;
  D.createQueue = Q.createQueue;

  // Status marks drawn, not typed: the fonts a Linux desktop brings have no pause or cross glyph.
  D.ICON_PAUSED = '<svg class="st-icon" viewBox="0 0 12 12" aria-hidden="true"><rect x="2.5" y="2" width="2.4" height="8" rx=".6"/><rect x="7.1" y="2" width="2.4" height="8" rx=".6"/></svg>';
  D.ICON_FAILED = '<svg class="st-icon" viewBox="0 0 12 12" aria-hidden="true"><path d="M3 3l6 6M9 3l-6 6" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/></svg>';

  D.state = {
    contextReady: false,
    // List answers that came after an account change and were dropped.
    staleLists: 0,
    mods: [],
    sel: { series: null, kind: null, visibility: null },
    search: '',
    selected: new Set(),
    sortKey: null,
    sortDir: 1,
    sorts: [],
    sortAnchor: null,
    customOrder: [],
    localList: [],
    localOnly: [],
    tasks: [],
    taskSeq: 0,
    batch: { pending: 0, success: false, failed: false },
    authPaused: false,
    adaptive: { level: 0, fails: [], lastDownAt: 0 },
    traffic: { usedGB: 0, quotaGB: 50 },
    quotaWarned: false,
    samples: [],
    liveSpeed: 0,
    gaugeVal: 0,
    gaugeDrawn: -1,
    lastFrameT: 0,
    samplesDirty: false,
    statsBusy: false,
    statsDirty: false,
    statsActive: false,
    totalProgressKey: null,
    totalProgressPeak: 0
  };

  D.DIMS = [['series', '分组'], ['kind', '分类'], ['visibility', '可见性']];
  D.SORT_TITLES = { name: '点击按文件名排序', size: '点击按大小排序', time: '点击按时间排序；历史记录使用首次收录时间' };
  D.SORT_LABELS = { name: '文件名', size: '大小', time: '时间' };

  D.inited = false;
  D.t0 = 0;
  D.epoch = 0;
  D.manifestReq = null;
  // The signed-in account's uid text ('' while unknown): tasks and the saved unfinished list
  // belong to it.
  D.ownerUid = '';
  D.ownerRead = null;
  // Until a live list arrives the table says it is on its way; when the request fails it says
  // so (with the site's sentence) instead of leaving rows that look like they are still loading.
  D.listFailure = '';
  // The manifest last applied (its records as the table holds them) and the native side's
  // tag for it: a refresh whose answer still has that tag changes nothing and costs nothing.
  D.applied = null;
  D.appliedTag = '';
  D.manifestTags = new WeakMap();
  D.chipOptions = { series: null, kind: null, visibility: null };
  D.resortTimer = null;
  D.resortWaiting = false;
  D.pointerInTable = false;
  D.fadeTimer = null;
  D.lastFocusAt = 0;
  D.frameReq = 0;
  // The table holds rows only for the part of the list in view (plus a margin); spacer rows
  // stand for the rest, so a large catalogue costs what a screenful does. `shown` is the list
  // in its drawn order; `slots` the drawn rows in order and `slotMods` the record each shows;
  // `rowEls` the same by mod id.
  D.shown = [];
  D.slots = [];
  D.slotMods = [];
  D.rowEls = new Map();
  D.rowHeight = 0;
  D.pads = null;
  D.emptyRow = null;
  D.rowsFrame = 0;
  D.drawn = { first: 0, last: 0 };
  // Repeating work of the page. While the window is hidden only what running downloads need
  // keeps going (`keep` says when); the rest stops and catches up once the page is seen again.
  D.repeats = [];
  D.queue = null;
  D.els = {};
  D.ctxMenu = null;
  D.dragId = null;

  D.bridge = () => root.bridge;
  D.cfg = () => { if (!root.CFG || typeof root.CFG !== 'object') root.CFG = {}; return root.CFG; };
  D.esc = (s) => D.lib().escHtml(s);
  D.toast = (m, k) => { if (root.UI && root.UI.toast) root.UI.toast(m, k); };
  D.log = (step) => {
    try { Promise.resolve(D.bridge().logStartup('dl: ' + step + ' +' + Math.round(D.now() - D.t0) + 'ms')).catch(() => {}); } catch (_) { /* no bridge */ }
  };
  D.now = function now() { return (root.performance && root.performance.now) ? root.performance.now() : Date.now(); };
  D.anyActive = function anyActive() { return D.state.tasks.some((t) => D.isActiveStatus(t.status)); };
  D.anyDownloading = function anyDownloading() { return D.state.tasks.some((t) => t.status === D.ST.DOWNLOADING); };
  D.taskOf = function taskOf(modId) { return D.state.tasks.find((t) => t.modId === modId) || null; };

  D.setConfigKey = async function setConfigKey(key, value) {
    const answer = await D.bridge().setConfig(key, value);
    if (answer && typeof answer === 'object' && key in answer) D.cfg()[key] = answer[key];
    return answer;
  };

  D.getQueue = function getQueue() {
    if (D.queue) return D.queue;
    D.queue = D.createQueue(D.state, {
      getCfg: D.cfg,
      setConfig: (k, v) => D.setConfigKey(k, v),
      api: {
        cloudDownload: (mod, opts) => root.Api.cloudDownload(mod, opts),
        downloadUrl: (mod) => root.Api.downloadUrl(mod),
        reauthenticate: () => root.Api.reauthenticate()
      },
      dlCancel: (url, name) => D.bridge().dlCancel(url, name),
      toast: D.toast,
      playDone: () => { if (root.Sounds && root.Sounds.playDone) root.Sounds.playDone(); },
      playError: () => { if (root.Sounds && root.Sounds.playError) root.Sounds.playError(); },
      now: () => Date.now(),
      owner: () => D.ownerUid,
      view: {
        row: D.updateRow,
        mainButton: D.updateMainButton,
        redraw: () => D.renderTable(),
        completed: (task, meta) => { D.refreshTraffic(); D.rememberVerified(meta); }
      }
    });
    return D.queue;
  };
})(typeof window !== 'undefined' ? window : globalThis);
