// The download page: the site's mod manifest as a table with local status, filters, sorting,
// drag order and selection, the statistics column, over the rules and the queue loaded before
// it (download-rules.js, download-queue.js). The table, its interaction and the statistics
// share the page's one state and its timers, so they stay together in this file.
(function (root) {
  'use strict';

  const R = root.DownloadRules;
  const ST = R.ST, LOADING_TEXT = R.LOADING_TEXT, SHA_RE = R.SHA_RE, lib = R.lib, reduce = R.reduce,
    normName = R.normName, localIndex = R.localIndex, cachedDigest = R.cachedDigest,
    computeLocalOnly = R.computeLocalOnly, quickStatus = R.quickStatus, groupRank = R.groupRank,
    isActiveStatus = R.isActiveStatus, visibleOrder = R.visibleOrder, hasStatus = R.hasStatus,
    isLoginExpiry = R.isLoginExpiry, isNetworkFailure = R.isNetworkFailure, humanError = R.humanError,
    parallelCap = R.parallelCap, pendingTasksOf = R.pendingTasksOf, totalProgress = R.totalProgress,
    remainingText = R.remainingText;
  const Q = root.DownloadQueue;
  const createQueue = Q.createQueue;

  // Status marks drawn, not typed: the fonts a Linux desktop brings have no pause or cross glyph.
  const ICON_PAUSED = '<svg class="st-icon" viewBox="0 0 12 12" aria-hidden="true"><rect x="2.5" y="2" width="2.4" height="8" rx=".6"/><rect x="7.1" y="2" width="2.4" height="8" rx=".6"/></svg>';
  const ICON_FAILED = '<svg class="st-icon" viewBox="0 0 12 12" aria-hidden="true"><path d="M3 3l6 6M9 3l-6 6" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/></svg>';

  // ---------------------------------------------------------------- page

  const state = {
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

  const DIMS = [['series', '分组'], ['kind', '分类'], ['visibility', '可见性']];
  const SORT_TITLES = { name: '点击按文件名排序', size: '点击按大小排序', time: '点击按时间排序；历史记录使用首次收录时间' };
  const SORT_LABELS = { name: '文件名', size: '大小', time: '时间' };

  let inited = false;
  let t0 = 0;
  let epoch = 0;
  let manifestReq = null;
  // The signed-in account's uid text ('' while unknown): tasks and the saved unfinished list
  // belong to it.
  let ownerUid = '';
  let ownerRead = null;
  // Until a live list arrives the table says it is on its way; when the request fails it says
  // so (with the site's sentence) instead of leaving rows that look like they are still loading.
  let listFailure = '';
  // The manifest last applied (its records as the table holds them) and the native side's
  // tag for it: a refresh whose answer still has that tag changes nothing and costs nothing.
  let applied = null;
  let appliedTag = '';
  const manifestTags = new WeakMap();
  let chipOptions = { series: null, kind: null, visibility: null };
  let resortTimer = null;
  let resortWaiting = false;
  let pointerInTable = false;
  let fadeTimer = null;
  let lastFocusAt = 0;
  let frameReq = 0;
  // The table holds rows only for the part of the list in view (plus a margin); spacer rows
  // stand for the rest, so a large catalogue costs what a screenful does. `shown` is the list
  // in its drawn order; `rowEls` the drawn rows by mod id, each with the record it shows.
  let shown = [];
  const rowEls = new Map();
  let headDrawn = null;
  let rowHeight = 0;
  let pads = null;
  let emptyRow = null;
  let rowsFrame = 0;
  let drawn = { first: 0, last: 0 };
  // Repeating work of the page. While the window is hidden only what running downloads need
  // keeps going (`keep` says when); the rest stops and catches up once the page is seen again.
  const repeats = [];
  let queue = null;
  let els = {};
  let ctxMenu = null;
  let dragId = null;

  const bridge = () => root.bridge;
  const cfg = () => { if (!root.CFG || typeof root.CFG !== 'object') root.CFG = {}; return root.CFG; };
  const esc = (s) => lib().escHtml(s);
  const toast = (m, k) => { if (root.UI && root.UI.toast) root.UI.toast(m, k); };
  const log = (step) => {
    try { Promise.resolve(bridge().logStartup('dl: ' + step + ' +' + Math.round(now() - t0) + 'ms')).catch(() => {}); } catch (_) { /* no bridge */ }
  };
  function now() { return (root.performance && root.performance.now) ? root.performance.now() : Date.now(); }
  function anyActive() { return state.tasks.some((t) => isActiveStatus(t.status)); }
  function anyDownloading() { return state.tasks.some((t) => t.status === ST.DOWNLOADING); }
  function taskOf(modId) { return state.tasks.find((t) => t.modId === modId) || null; }

  async function setConfigKey(key, value) {
    const answer = await bridge().setConfig(key, value);
    if (answer && typeof answer === 'object' && key in answer) cfg()[key] = answer[key];
    return answer;
  }

  function getQueue() {
    if (queue) return queue;
    queue = createQueue(state, {
      getCfg: cfg,
      setConfig: (k, v) => setConfigKey(k, v),
      api: {
        cloudDownload: (mod, opts) => root.Api.cloudDownload(mod, opts),
        downloadUrl: (mod) => root.Api.downloadUrl(mod),
        reauthenticate: () => root.Api.reauthenticate()
      },
      dlCancel: (url, name) => bridge().dlCancel(url, name),
      toast,
      playDone: () => { if (root.Sounds && root.Sounds.playDone) root.Sounds.playDone(); },
      playError: () => { if (root.Sounds && root.Sounds.playError) root.Sounds.playError(); },
      now: () => Date.now(),
      owner: () => ownerUid,
      view: {
        row: updateRow,
        mainButton: updateMainButton,
        redraw: () => renderTable(),
        completed: (task, meta) => { refreshTraffic(); rememberVerified(meta); }
      }
    });
    return queue;
  }

  // ----- manifest

  function currentManifest() {
    if (manifestReq) return manifestReq;
    const ep = epoch;
    const p = (async () => {
      const got = await root.Api.getModsSince('');
      if (ep !== epoch) throw new Error('账号已变化，请重新读取清单');
      manifestTags.set(got.mods, got.tag);
      return got.mods;
    })();
    manifestReq = p;
    const forget = () => { if (ep === epoch && manifestReq === p) manifestReq = null; };
    p.then(forget, forget);
    return p;
  }

  // A record as the site gave it: everything but the page's own status fields. Made when
  // needed, not kept: a large catalogue would hold its whole text a second time.
  function recordSig(m) {
    const o = Object.assign({}, m);
    delete o.status;
    delete o.guideVerified;
    return JSON.stringify(o);
  }

  function sameRecords(a, b) {
    if (a === b) return true;
    if (!a || !b || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i] && recordSig(a[i]) !== recordSig(b[i])) return false;
    return true;
  }

  // Records that did not change keep their objects (and status), so their drawn rows stay.
  function keepUnchanged(mods) {
    const old = new Map();
    for (const m of state.mods) if (!m.__cached) old.set(m.id, m);
    if (!old.size) return mods;
    return mods.map((m) => {
      const o = old.get(m.id);
      return o && recordSig(o) === recordSig(m) ? o : m;
    });
  }

  function rememberManifest(mods) {
    const tag = manifestTags.get(mods) || '';
    if (applied && sameRecords(applied, mods)) { appliedTag = tag; return false; }
    applied = mods;
    appliedTag = tag;
    state.contextReady = true;
    try {
      root.localStorage.setItem('qel_mods_cache', packCache(mods));
    } catch (_) {
      // Too large even in compact form: an older cache would show a list that is not the last one.
      try { root.localStorage.removeItem('qel_mods_cache'); } catch (_e) { /* storage unavailable */ }
    }
    return true;
  }

  // The display cache holds what the first paint needs, compactly, so that a large catalogue
  // still fits the page's storage: {form: 2, texts, rows}. `texts` lists every folder and tag
  // text once; a row is [folder, name, series, kind, visibility, bytes, content time, first
  // time], the folder and tags as positions in `texts` (the id is folder + name; an id that
  // does not end in its name is kept whole), the first time left out when it equals the
  // content time.
  const CACHE_FORM = 2;
  function packCache(mods) {
    const texts = [];
    const at = new Map();
    const ref = (v) => {
      const k = v == null ? '' : String(v);
      let i = at.get(k);
      if (i === undefined) { i = texts.length; texts.push(k); at.set(k, i); }
      return i;
    };
    const rows = mods.map((m) => {
      const id = String(m.id), name = String(m.name == null ? '' : m.name);
      const folder = name && id.endsWith(name) ? ref(id.slice(0, id.length - name.length)) : id;
      const ct = m.contentUpdatedAt == null ? null : m.contentUpdatedAt;
      const ft = m.firstRecordedAt == null ? null : m.firstRecordedAt;
      const row = [folder, name, ref(m.series), ref(m.kind), ref(m.visibility), (Number(m.sizeMB) || 0) * 1048576, ct];
      if (ft !== ct) row.push(ft);
      return row;
    });
    return JSON.stringify({ form: CACHE_FORM, texts, rows });
  }

  const text = (v) => (typeof v === 'string' ? v : '');
  const stampOrNull = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

  // Rows of the display cache in either form (the earlier one was an array of whole records);
  // anything malformed is skipped.
  function unpackCache(v) {
    if (Array.isArray(v)) return v.filter((r) => r && typeof r === 'object' && r.id != null);
    if (!v || v.form !== CACHE_FORM || !Array.isArray(v.texts) || !Array.isArray(v.rows)) return [];
    const t = (i) => (Number.isInteger(i) && i >= 0 && i < v.texts.length ? text(v.texts[i]) : '');
    const out = [];
    for (const r of v.rows) {
      if (!Array.isArray(r) || typeof r[1] !== 'string' || !(typeof r[0] === 'string' || Number.isInteger(r[0]))) continue;
      const ct = stampOrNull(r[6]);
      out.push({
        id: typeof r[0] === 'string' ? r[0] : t(r[0]) + r[1],
        name: r[1], series: t(r[2]), kind: t(r[3]), visibility: t(r[4]),
        sizeMB: typeof r[5] === 'number' && Number.isFinite(r[5]) ? r[5] / 1048576 : 0,
        contentUpdatedAt: ct, firstRecordedAt: r.length > 7 ? stampOrNull(r[7]) : ct
      });
    }
    return out;
  }

  function notifyNewMods(mods) {
    let before = null;
    try {
      const raw = root.localStorage.getItem('qel_mods_seen');
      const v = raw ? JSON.parse(raw) : null;
      if (Array.isArray(v)) before = new Set(v.map(String));
    } catch (_) { before = null; }
    try { root.localStorage.setItem('qel_mods_seen', JSON.stringify(mods.map((m) => String(m.id)))); } catch (_) { /* ignore */ }
    if (!before) return;
    const fresh = mods.filter((m) => !before.has(String(m.id)));
    if (!fresh.length) return;
    const names = fresh.slice(0, 3).map((m) => m.name).join('、') + (fresh.length > 3 ? ' 等' : '');
    toast('服务器新增 ' + fresh.length + ' 个模组：' + names, 'ok');
  }

  function applyMods(mods) {
    state.mods = mods;
    const ids = new Set(mods.map((m) => m.id));
    for (const id of Array.from(state.selected)) if (!ids.has(id)) state.selected.delete(id);
  }

  async function refreshMods() {
    const wasReady = state.contextReady;
    const ep = epoch;
    let got;
    try { got = await root.Api.getModsSince(appliedTag); } catch (e) {
      if (ep === epoch) listFailed(e); else state.staleLists += 1;
      return false;
    }
    if (ep !== epoch) { state.staleLists += 1; return false; }
    if (got.unchanged) return false;
    listFailure = '';
    const mods = got.mods;
    manifestTags.set(mods, got.tag);
    if (!rememberManifest(mods)) return false;
    notifyNewMods(mods);
    applyMods(keepUnchanged(mods));
    // Compared with next time as the table holds it: kept records, not their new copies.
    applied = state.mods;
    buildChips();
    runQuickStatus();
    renderTable();
    refreshHashes();
    if (!wasReady) restorePendingTasks();
    return true;
  }

  // Without a live list, a failed request is shown in the table; a live list already shown stays.
  function listFailed(e) {
    if (applied) return;
    listFailure = String((e && e.message) || '') || '暂时无法取得模组清单';
    renderTable();
  }

  function visibleRefresh() {
    const doc = root.document;
    if (!doc || doc.visibilityState === 'hidden') return;
    if (!els.section || !els.section.classList.contains('active')) return;
    refreshMods();
  }

  function restorePendingTasks() {
    const confirmFn = (o) => (root.UI && root.UI.confirm ? root.UI.confirm(o) : Promise.resolve(false));
    const ep = epoch;
    Promise.resolve(ownerRead).then(() => (ep === epoch ? getQueue().restorePending(confirmFn) : 0))
      .then(() => renderTable()).catch(() => {});
  }

  // Whose page this is, asked once at the start; later changes come with their event.
  function readOwner() {
    const ep = epoch;
    return Promise.resolve().then(() => bridge().apiRequest('GET', '/api/auth/me', null)).then((res) => {
      const uid = res && res.ok && res.data && res.data.user ? res.data.user.uid : null;
      if (ep === epoch && (typeof uid === 'number' || typeof uid === 'string') && /^\d+$/.test(String(uid))) ownerUid = String(uid);
    }).catch(() => {});
  }

  // ----- local status and hashes

  function runQuickStatus() {
    state.localOnly = quickStatus(state.mods, state.localList, cfg());
  }

  async function readLocal() {
    try {
      const list = await bridge().listLocalMods();
      return Array.isArray(list) ? list : [];
    } catch (_) { return []; }
  }

  // What the last look at the folder saw: the folder, its files and the tasks' states. A
  // periodic look that finds the same redraws nothing (a large catalogue costs a full pass).
  let localSeen = '';
  async function refreshDownloaded() {
    const list = await readLocal();
    const seen = JSON.stringify([cfg().dlPath || '', list, state.tasks.map((t) => t.id + ':' + t.status)]);
    const same = seen === localSeen && !anyActive();
    localSeen = seen;
    state.localList = list;
    showPath();
    if (same) return;
    runQuickStatus();
    if (!anyActive()) state.sortAnchor = null;
    renderTable();
    refreshHashes();
  }

  function hashCacheObj() {
    const c = cfg();
    if (!c.hashCache || typeof c.hashCache !== 'object' || Array.isArray(c.hashCache)) c.hashCache = {};
    return c.hashCache;
  }

  // The cache only grows: a folder switched back to is not hashed again. An entry is
  // replaced in place when its file changes, so it grows only with new file paths.
  function saveHashCache() {
    return setConfigKey('hashCache', Object.assign({}, hashCacheObj())).catch(() => {});
  }

  // A download verified by its digest leaves that digest with the file's size and time: the
  // next rescan finds it in the cache instead of reading the file again.
  function rememberVerified(meta) {
    const m = meta || {};
    const sha = String(m.sha256 || '').toLowerCase();
    if (!m.verified || !m.path || !SHA_RE.test(sha) || !Number.isSafeInteger(m.size) || !Number.isSafeInteger(m.mtime)) return;
    const cache = hashCacheObj();
    cache[m.path] = { size: m.size, mtime: m.mtime, sha };
    setConfigKey('hashCache', cache).catch(() => {});
  }

  async function refreshHashes() {
    const idx = localIndex(state.localList);
    const todo = state.mods.filter((m) => m.sha256 && idx.has(normName(m.name)));
    let stored = false;
    for (const m of todo) {
      const e = idx.get(normName(m.name));
      const cache = hashCacheObj();
      let sha = cachedDigest(cache, e);
      if (!sha) {
        try {
          const r = await bridge().hashFiles([e.path]);
          sha = r && r[0] && r[0].sha256 ? String(r[0].sha256).toLowerCase() : '';
        } catch (_) { sha = ''; }
        if (sha) { hashCacheObj()[e.path] = { size: e.size, mtime: e.mtime, sha }; stored = true; }
      }
      if (sha) {
        const before = m.status;
        m.guideVerified = sha === String(m.sha256).toLowerCase();
        m.status = m.guideVerified ? 'ready' : 'update';
        if (before !== m.status) restartResort();
      }
      const t = taskOf(m.id);
      if (!t || !isActiveStatus(t.status)) updateStatusCell(m);
    }
    if (stored) await saveHashCache();
  }

  // ----- layout

  function buildLayout(section) {
    section.innerHTML =
      '<div class="dl-layout">' +
        '<aside class="card dl-side">' +
          '<div class="card-title">筛选</div>' +
          '<div class="dl-chips">' + DIMS.map((d) =>
            '<div class="chip-group" data-dim="' + d[0] + '"><div class="chip-label">' + d[1] + '</div><div class="chips"></div></div>').join('') +
          '</div>' +
          '<div class="dl-stats">' +
            '<div class="stat-block stat-speed"><div class="stat-head"><span class="stat-title">下载速度</span><span class="stat-note" id="dl-eta">剩余 —</span></div><div class="stat-gauge" id="dl-gauge"></div></div>' +
            '<div class="stat-block stat-line"><div class="stat-head"><span class="stat-title">网速折线图</span><span class="stat-note" id="dl-online">并行下载 — 人</span></div><div class="stat-chart" id="dl-line"></div></div>' +
            '<div class="stat-block stat-quota"><div class="stat-head"><span class="stat-title">今日流量上限</span></div><div class="stat-quota-bar" id="dl-quota"></div></div>' +
          '</div>' +
        '</aside>' +
        '<section class="card dl-main">' +
          '<div class="dl-head">' +
            '<div class="dl-caption">模组列表</div>' +
            '<span class="dl-count" id="dl-count">共 0 项</span>' +
            '<div class="dl-inline-toasts" id="dl-inline-toasts"></div>' +
            '<input class="dl-search" id="dl-search" type="search" placeholder="搜索" autocomplete="off" spellcheck="false">' +
          '</div>' +
          '<div class="mods-table-wrap" id="mods-table-wrap"><table class="mods-table"><colgroup>' +
            '<col class="c-check"><col class="c-name"><col class="c-tags"><col class="c-size"><col class="c-time"><col class="c-status">' +
          '</colgroup><thead></thead><tbody></tbody></table></div>' +
          '<div class="dl-total" id="dl-total" data-progress="-1" data-running="false"><div class="dl-total-fill"><i class="dl-total-spot"></i></div></div>' +
          '<div class="dl-footer">' +
            '<div class="dl-selinfo" id="dl-selinfo">已选 0 项 · 合计 0 KB</div>' +
            '<div class="dl-path"><span class="dl-path-title">设置下载路径</span><span class="dl-path-text" id="dl-path-text"><bdi></bdi></span><button type="button" class="btn ghost small" id="dl-path-btn">选择</button></div>' +
            '<div class="dl-actions">' +
              '<button type="button" class="btn ghost" id="dl-clean">删除无用模组</button>' +
              '<button type="button" class="btn ghost" id="dl-retry" hidden>重试失败项</button>' +
              '<button type="button" class="btn primary" id="dl-main" data-changes-meaning>更新/下载</button>' +
            '</div>' +
          '</div>' +
        '</section>' +
      '</div>';
    const q = (sel) => section.querySelector(sel);
    els = {
      section,
      wrap: q('#mods-table-wrap'),
      table: q('.mods-table'),
      thead: q('.mods-table thead'),
      tbody: q('.mods-table tbody'),
      count: q('#dl-count'),
      search: q('#dl-search'),
      selinfo: q('#dl-selinfo'),
      pathText: q('#dl-path-text'),
      pathBtn: q('#dl-path-btn'),
      clean: q('#dl-clean'),
      retry: q('#dl-retry'),
      main: q('#dl-main'),
      total: q('#dl-total'),
      totalFill: q('.dl-total-fill'),
      eta: q('#dl-eta'),
      online: q('#dl-online'),
      gauge: q('#dl-gauge'),
      line: q('#dl-line'),
      quota: q('#dl-quota'),
      chips: {}
    };
    for (const d of DIMS) els.chips[d[0]] = q('.chip-group[data-dim="' + d[0] + '"] .chips');
    showPath();
    bindEvents();
    if (root.OverlayScroll && root.OverlayScroll.mount) {
      try { els.scroll = root.OverlayScroll.mount(els.wrap); } catch (_) { els.scroll = null; }
    }
  }

  let shownPath = null;

  function showPath() {
    if (!els.pathText) return;
    const p = cfg().dlPath;
    shownPath = p || '';
    setText(els.pathText.firstChild, p ? lib().displayPath(p) : '默认：系统下载文件夹');
    const title = p ? lib().displayPath(p) : '';
    if (els.pathText.title !== title) els.pathText.title = title;
  }

  // ----- chips

  const collator = (typeof Intl !== 'undefined' && Intl.Collator) ? new Intl.Collator('zh-CN') : null;

  function buildChips() {
    for (const d of DIMS) {
      const key = d[0];
      const set = [];
      for (const m of state.mods) for (const v of lib().filterValues(m[key], key)) if (set.indexOf(v) < 0) set.push(v);
      set.sort((a, b) => (collator ? collator.compare(a, b) : (a < b ? -1 : a > b ? 1 : 0)));
      if (state.sel[key] != null && set.indexOf(state.sel[key]) < 0) state.sel[key] = null;
      const sig = JSON.stringify(set);
      if (chipOptions[key] === sig) { markChips(key); continue; }
      chipOptions[key] = sig;
      const host = els.chips && els.chips[key];
      if (!host) continue;
      host.innerHTML = '<button type="button" class="chip" data-value="">全部</button>' +
        set.map((v) => '<button type="button" class="chip" data-value="' + esc(v) + '">' + esc(v) + '</button>').join('');
      markChips(key);
    }
  }

  function markChips(key) {
    const host = els.chips && els.chips[key];
    if (!host) return;
    for (const b of host.querySelectorAll('.chip')) {
      const v = b.getAttribute('data-value');
      const on = (state.sel[key] == null && v === '') || v === state.sel[key];
      b.classList.toggle('active', on);
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
    }
  }

  // ----- table

  function statusCellHtml(m) {
    if (m.__cached) {
      return listFailure ? '<span class="st st-unknown" title="' + esc(listFailure) + '">未能检测</span>'
        : '<span class="st st-checking">检测中…</span>';
    }
    const t = taskOf(m.id);
    const srcSha = t && t.source ? String(t.source.sha256 || '').toLowerCase() : '';
    if (!t || (t.status === ST.DONE && srcSha && srcSha !== String(m.sha256 || '').toLowerCase())) {
      if (m.status === 'ready') return '<span class="st st-ready">● 已就绪</span>';
      if (m.status === 'update') return '<span class="st st-update">● 需更新</span>';
      return '<span class="st st-download">● 需下载</span>';
    }
    switch (t.status) {
      case ST.QUEUED: return '<span class="st st-queued">排队中…</span>';
      case ST.PAUSED: return '<span class="st st-paused">' + (t.authPaused ? '等待重新登录' : ICON_PAUSED + '已暂停') + '</span>';
      case ST.DOWNLOADING:
        if (t.retryText) return '<span class="st st-retry">' + esc(t.retryText) + '</span>';
        if (t.progress == null) return '<span class="st st-connecting">连接中…</span>';
        return '<div class="cell-progress" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="' +
          Number(t.progress).toFixed(1) + '"><i style="width:' + Number(t.progress).toFixed(1) + '%"></i></div>';
      case ST.DONE: return '<span class="st st-done">✓ 已完成</span>';
      case ST.FAILED: return '<span class="st st-failed" title="' + esc(t.error || '失败') + '">' + ICON_FAILED + esc(t.error || '失败') + '</span>';
      case ST.CANCELED: return '<span class="st st-canceled">已取消</span>';
      default: return '';
    }
  }

  function headHtml(visible) {
    const all = visible.length > 0 && visible.every((m) => state.selected.has(m.id));
    const th = (key) => {
      const mark = state.sortKey !== key ? ' ◆' : state.sortDir === 1 ? ' ▲' : ' ▼';
      return '<th class="sortable" data-sort="' + key + '" title="' + SORT_TITLES[key] + '">' + SORT_LABELS[key] +
        '<span class="sort-mark">' + mark + '</span></th>';
    };
    return '<tr><th class="col-check"><input type="checkbox" class="check-all" aria-label="全选"' + (all ? ' checked' : '') + '></th>' +
      th('name') + '<th class="col-tags">分类</th>' + th('size') + th('time') + '<th class="col-status">状态</th></tr>';
  }

  function rowHtml(m) {
    const t = taskOf(m.id);
    const hot = t && (isActiveStatus(t.status) || t.status === ST.PAUSED);
    const badge = (v, cls) => '<span class="badge ' + cls + '" title="' + esc(v || '') + '">' + esc(v || '—') + '</span>';
    return '<tr draggable="true" data-id="' + esc(m.id) + '"' + (hot ? ' class="row-active"' : '') + '>' +
      '<td class="col-check"><input type="checkbox" class="row-check" aria-label="选择 ' + esc(m.name) + '"' +
        (state.selected.has(m.id) ? ' checked' : '') + '></td>' +
      '<td class="col-name" title="' + esc(m.name) + '">' + esc(m.name) + '</td>' +
      '<td class="col-tags"><span class="tags">' + badge(m.series, 'b-series') + badge(m.kind, 'b-kind') + badge(m.visibility, 'b-vis') + '</span></td>' +
      '<td class="col-size">' + esc(lib().formatMB(m.sizeMB)) + '</td>' +
      '<td class="col-time">' + esc(m.updatedDate || '未知') + '</td>' +
      '<td class="col-status">' + statusCellHtml(m) + '</td></tr>';
  }

  function renderTable() {
    if (!els.tbody) return;
    drawTable(visibleOrder(state));
  }

  // Draws rows already in order; a change of selection alone keeps the order it has.
  function drawTable(visible) {
    shown = visible;
    const head = headHtml(visible);
    if (head !== headDrawn) {
      els.thead.innerHTML = head;
      headDrawn = head;
    }
    drawRows();
    setText(els.count, '共 ' + visible.length + ' 项');
    updateSelection(visible);
    updateMainButton();
    els.wrap.classList.toggle('has-vscroll', els.wrap.scrollHeight - els.wrap.clientHeight > 1);
    syncScroll();
  }

  const OVERSCAN = 20;
  const FALLBACK_ROW_PX = 33;
  const FALLBACK_VIEW_PX = 800;

  // The rows of `shown` that the viewport shows, with `margin` more on each side.
  function rowWindow(margin) {
    const h = rowHeight || FALLBACK_ROW_PX;
    const top = Math.max(0, els.wrap.scrollTop - els.thead.offsetHeight);
    const view = els.wrap.clientHeight > 0 ? els.wrap.clientHeight : FALLBACK_VIEW_PX;
    const first = Math.min(shown.length, Math.max(0, Math.floor(top / h) - margin));
    const last = Math.min(shown.length, Math.ceil((top + view) / h) + margin);
    return { first, last: Math.max(first, last) };
  }

  function padRow(which) {
    const tr = root.document.createElement('tr');
    tr.className = 'row-pad row-pad-' + which;
    tr.setAttribute('aria-hidden', 'true');
    const td = root.document.createElement('td');
    td.colSpan = 6;
    td.style.padding = '0';
    td.style.border = '0';
    tr.appendChild(td);
    return tr;
  }

  function setPad(tr, px) {
    const v = px + 'px';
    if (tr.firstChild.style.height !== v) tr.firstChild.style.height = v;
  }

  // Brings the table body to the rows in view: rows that stay keep their elements (and their
  // check faces) and are only updated; rows that leave are removed, new ones built together.
  function drawRows(measured) {
    const tbody = els.tbody;
    drawn = { first: 0, last: 0 };
    if (!shown.length) {
      for (const r of rowEls.values()) r.tr.remove();
      rowEls.clear();
      if (pads) { pads.top.remove(); pads.bottom.remove(); }
      const text = state.mods.length > 0 ? '没有符合当前筛选或搜索条件的模组'
        : listFailure ? '模组清单读取失败：' + listFailure + '（稍后会自动重试）'
          : !applied ? '正在读取模组清单…'
            : '模组清单为空：请确认已登录且服务器已配置模组（网络异常请稍后重试）';
      if (!emptyRow || emptyRow.textContent !== text) {
        const tr = root.document.createElement('tr');
        tr.className = 'row-empty';
        const td = root.document.createElement('td');
        td.colSpan = 6;
        td.textContent = text;
        tr.appendChild(td);
        if (emptyRow) emptyRow.replaceWith(tr); else tbody.appendChild(tr);
        emptyRow = tr;
      }
      return;
    }
    if (emptyRow) { emptyRow.remove(); emptyRow = null; }
    if (!pads) pads = { top: padRow('top'), bottom: padRow('bottom') };
    const { first, last } = rowWindow(OVERSCAN);
    drawn = { first, last };
    const h = rowHeight || FALLBACK_ROW_PX;
    const want = new Map();
    for (let i = first; i < last; i++) want.set(shown[i].id, shown[i]);
    for (const [id, r] of rowEls) {
      if (want.get(id) !== r.mod) { r.tr.remove(); rowEls.delete(id); }
    }
    const fresh = [];
    for (let i = first; i < last; i++) if (!rowEls.has(shown[i].id)) fresh.push(shown[i]);
    if (fresh.length) {
      const box = root.document.createElement('tbody');
      box.innerHTML = fresh.map(rowHtml).join('');
      fresh.forEach((m, i) => {
        const tr = box.rows[i];
        cellHtml.set(tr.querySelector('.col-status'), statusCellHtml(m));
        rowEls.set(m.id, { tr, mod: m, fresh: true });
      });
    }
    const nodes = [];
    if (first > 0) { setPad(pads.top, first * h); nodes.push(pads.top); }
    for (let i = first; i < last; i++) {
      const r = rowEls.get(shown[i].id);
      if (r.fresh) r.fresh = false; else refreshRow(r.tr, r.mod);
      nodes.push(r.tr);
    }
    if (last < shown.length) { setPad(pads.bottom, (shown.length - last) * h); nodes.push(pads.bottom); }
    const keep = new Set(nodes);
    for (const n of Array.from(tbody.childNodes)) if (!keep.has(n)) n.remove();
    let at = tbody.firstChild;
    for (const n of nodes) {
      if (n === at) at = at.nextSibling;
      else tbody.insertBefore(n, at);
    }
    // Rows are as high as the first drawn one; a first measure or a changed height redraws once.
    if (!measured && remeasured()) drawRows(true);
  }

  // Measures a drawn row (a hidden page has none to measure); true when the height changed.
  function remeasured() {
    const m = shown[drawn.first];
    const r = m && drawn.first < drawn.last ? rowEls.get(m.id) : null;
    const px = r ? r.tr.getBoundingClientRect().height : 0;
    if (!(px > 0) || Math.abs(px - rowHeight) <= 0.01) return false;
    rowHeight = px;
    return true;
  }

  // A drawn row that stays shows the current selection, status and activity.
  function refreshRow(tr, m) {
    const box = tr.querySelector('.row-check');
    const on = state.selected.has(m.id);
    if (box && box.checked !== on) box.checked = on;
    setStatusCell(tr.querySelector('.col-status'), m);
    const t = taskOf(m.id);
    const hot = !!t && (isActiveStatus(t.status) || t.status === ST.PAUSED);
    if (tr.classList.contains('row-active') !== hot) tr.classList.toggle('row-active', hot);
  }

  // Scrolling and size changes draw the rows that came into view, once per frame, and only
  // when the drawn rows no longer cover the view.
  function scheduleRows() {
    if (rowsFrame || !shown.length) return;
    rowsFrame = root.requestAnimationFrame(() => {
      rowsFrame = 0;
      const w = rowWindow(OVERSCAN / 4);
      if (w.first >= drawn.first && w.last <= drawn.last && !remeasured()) return;
      drawRows();
      syncScroll();
    });
  }

  function setText(el, text) {
    if (el && el.textContent !== text) el.textContent = text;
  }

  function syncScroll() {
    if (els.scroll && typeof els.scroll.sync === 'function') { try { els.scroll.sync(); } catch (_) { /* ignore */ } }
  }

  function rowOf(id) {
    const r = rowEls.get(id);
    return r ? r.tr : null;
  }

  function updateStatusCell(m) {
    const tr = rowOf(m.id);
    if (!tr) return;
    setStatusCell(tr.querySelector('.col-status'), m);
  }

  // A status cell is written only when its markup changes.
  const cellHtml = new WeakMap();
  function setStatusCell(td, m) {
    if (!td) return;
    const html = statusCellHtml(m);
    if (cellHtml.get(td) === html) return;
    td.innerHTML = html;
    cellHtml.set(td, html);
  }

  function updateRow(task) {
    const r = rowEls.get(task.modId);
    if (r) {
      setStatusCell(r.tr.querySelector('.col-status'), r.mod);
      const active = isActiveStatus(task.status) || task.status === ST.PAUSED;
      if (r.tr.classList.contains('row-active') !== active) r.tr.classList.toggle('row-active', active);
    }
    restartResort();
    updateTotal();
  }

  function restartResort() {
    if (resortTimer) clearTimeout(resortTimer);
    resortTimer = setTimeout(() => {
      resortTimer = null;
      if (anyActive()) return;
      // Rows do not move under the pointer or an open menu: the regrouping waits until it leaves.
      if (pointerInTable || ctxMenu) { resortWaiting = true; return; }
      resort();
    }, 1500);
  }

  function resort() {
    resortWaiting = false;
    state.sortAnchor = null;
    renderTable();
  }

  function resortIfWaiting() {
    if (resortWaiting && !pointerInTable && !ctxMenu && !anyActive()) resort();
  }

  // In the order in which the ids entered the selection.
  function selectedVisible(visible) {
    const shown = new Map((visible || visibleOrder(state)).map((m) => [m.id, m]));
    return Array.from(state.selected).filter((id) => shown.has(id)).map((id) => shown.get(id));
  }

  function updateSelection(visible) {
    if (!els.selinfo) return;
    const sel = selectedVisible(visible);
    const size = sel.reduce((a, m) => a + (Number(m.sizeMB) || 0), 0);
    setText(els.selinfo, '已选 ' + sel.length + ' 项 · 合计 ' + lib().formatMB(size));
  }

  function updateMainButton() {
    if (!els.main) return;
    let text, cls;
    if (state.authPaused) { text = '重新登录并继续'; cls = 'primary'; }
    else if (anyActive()) { text = '取消下载'; cls = 'danger'; }
    else { text = '更新/下载'; cls = 'primary'; }
    setText(els.main, text);
    els.main.classList.toggle('primary', cls === 'primary');
    els.main.classList.toggle('danger', cls === 'danger');
    els.retry.hidden = state.authPaused || !state.tasks.some((t) => t.status === ST.FAILED);
    const downloading = anyDownloading();
    if (downloading !== state.statsActive) {
      state.statsActive = downloading;
      refreshOnline(true);
    }
    syncRepeats();
  }

  // ----- statistics column

  function updateTotal() {
    if (!els.total) return;
    const r = totalProgress(state.tasks, state.totalProgressKey, state.totalProgressPeak);
    state.totalProgressKey = r.key;
    state.totalProgressPeak = r.peak;
    const running = anyDownloading();
    const busy = state.tasks.some((t) => isActiveStatus(t.status) || t.status === ST.PAUSED);
    if (fadeTimer) { clearTimeout(fadeTimer); fadeTimer = null; }
    drawTotal(r.value, running, busy);
    if (r.value >= 0) updateEta();
    // A batch that ended with a failure fades too; the failed rows and the retry button remain.
    if (!busy && r.value >= 0) {
      fadeTimer = setTimeout(() => { fadeTimer = null; drawTotal(-1, false, false); }, 2500);
    }
  }

  function drawTotal(value, running, busy) {
    const bar = els.total;
    bar.setAttribute('data-progress', String(value));
    bar.setAttribute('data-running', running ? 'true' : 'false');
    if (value < 0) {
      els.totalFill.style.width = '0%';
      bar.classList.remove('active', 'shown');
      bar.removeAttribute('title');
    } else {
      els.totalFill.style.width = value.toFixed(1) + '%';
      bar.classList.add('shown');
      bar.classList.toggle('active', busy);
      bar.title = '下载总进度 ' + Math.round(value) + '%';
    }
    if (root.LensUI && typeof root.LensUI.setProgress === 'function') {
      try { root.LensUI.setProgress(bar, value, running); } catch (_) { /* optional adapter */ }
    }
  }

  function updateEta() {
    setText(els.eta, '剩余 ' + remainingText(state.tasks, state.mods));
  }

  function sample() {
    const v = state.tasks.filter((t) => t.status === ST.DOWNLOADING).reduce((a, t) => a + (Number(t.speedMBs) || 0), 0);
    const before = state.samples.slice();
    state.samples.push(v);
    while (state.samples.length > 60) state.samples.shift();
    state.liveSpeed = v;
    // An idle minute of zeros stays the same line: nothing to redraw.
    if (before.length !== state.samples.length || before.some((x, i) => x !== state.samples[i])) {
      state.samplesDirty = true;
    }
    if (state.samplesDirty || state.gaugeVal !== v) wakeFrames();
    updateEta();
    syncScroll();
    if (!samplingWanted()) syncRepeats();
  }

  // The sampler runs while a download runs and until its speeds have left the line's minute;
  // after that every sample would be the same zero. A starting download wakes it again.
  function samplingWanted() {
    return anyDownloading() || state.samples.length < 60 || state.samples.some((x) => x !== 0);
  }

  // The frame loop runs only while the gauge eases or the line waits to be drawn.
  function wakeFrames() {
    if (frameReq || (root.document && root.document.visibilityState === 'hidden')) return;
    frameReq = root.requestAnimationFrame(frame);
  }

  function frame(ts) {
    frameReq = 0;
    const dt = state.lastFrameT ? Math.max(0, Math.min(100, ts - state.lastFrameT)) : 0;
    state.lastFrameT = ts;
    const k = 1 - Math.exp(-dt / 120);
    const target = state.liveSpeed;
    if (Math.abs(target - state.gaugeVal) <= 0.005) state.gaugeVal = target;
    else state.gaugeVal += (target - state.gaugeVal) * k;
    if (Math.abs(state.gaugeVal - state.gaugeDrawn) > 0.05 || state.gaugeDrawn < 0) {
      state.gaugeDrawn = state.gaugeVal;
      if (root.Charts) root.Charts.speedGauge(els.gauge, state.gaugeVal);
    }
    if (state.samplesDirty) {
      state.samplesDirty = false;
      if (root.Charts) root.Charts.lineChart(els.line, state.samples);
    }
    if (state.gaugeVal !== state.liveSpeed) {
      wakeFrames();
    } else {
      state.lastFrameT = 0;  // the next run starts with a frame of no elapsed time
    }
  }

  // `when` says whether the work is wanted at all; `keep` whether it goes on while hidden.
  function repeat(ms, fn, keep, when) { repeats.push({ ms, fn, keep: keep || null, when: when || null, id: 0 }); }

  function syncRepeats() {
    const hidden = root.document && root.document.visibilityState === 'hidden';
    for (const r of repeats) {
      const run = (r.when === null || r.when()) && (!hidden || (r.keep !== null && r.keep()));
      if (run && !r.id) r.id = setInterval(r.fn, r.ms);
      else if (!run && r.id) { clearInterval(r.id); r.id = 0; }
    }
  }

  function onVisibility() {
    syncRepeats();
    if (root.document.visibilityState === 'hidden') return;
    // Seen again: the samples resume and anything that changed meanwhile is drawn.
    sample();
    wakeFrames();
  }

  function showOnline(v) {
    if (!els.online) return;
    const n = Number(v);
    setText(els.online, '并行下载 ' + (v != null && v !== '' && Number.isFinite(n) && n >= 0 ? String(n) : '—') + ' 人');
  }

  function refreshOnline(force) {
    if (state.statsBusy) { if (force) state.statsDirty = true; return; }
    state.statsBusy = true;
    state.statsDirty = false;
    const downloading = anyDownloading();
    const p = downloading ? root.Api.dlHeartbeat() : root.Api.getServerStats();
    Promise.resolve(p).then((data) => {
      if (state.statsDirty || downloading !== anyDownloading()) return;
      showOnline(data && data.activeDownloaders);
    }, () => {
      if (state.statsDirty || downloading !== anyDownloading()) return;
      showOnline(null);
    }).finally(() => {
      state.statsBusy = false;
      if (state.statsDirty) refreshOnline(true);
    });
  }

  async function refreshTraffic() {
    let t;
    try { t = await root.Api.getTraffic(); } catch (_) { t = null; }
    const used = t && Number.isFinite(Number(t.usedGB)) ? Number(t.usedGB) : 0;
    const quota = t && Number.isFinite(Number(t.quotaGB)) ? Number(t.quotaGB) : 0;
    const unavailable = !t || !!t.unavailable;
    const same = state.traffic.usedGB === used && state.traffic.quotaGB === quota &&
      !!state.traffic.unavailable === unavailable && els.quota && els.quota.firstChild;
    state.traffic = unavailable ? { usedGB: used, quotaGB: quota, unavailable: true } : { usedGB: used, quotaGB: quota };
    if (root.Charts && els.quota && !same) root.Charts.trafficBar(els.quota, used, quota, { unavailable });
    if (!state.quotaWarned && quota > 0 && used / quota >= 0.9) {
      state.quotaWarned = true;
      toast('今日下载流量即将用完，请留意', 'err');
    }
    return state.traffic;
  }

  // ----- interaction

  function modById(id) { return state.mods.find((m) => m.id === id) || null; }

  function bindEvents() {
    els.search.addEventListener('input', () => {
      state.search = els.search.value.trim().toLowerCase();
      state.sortAnchor = null;
      renderTable();
    });
    for (const d of DIMS) {
      els.chips[d[0]].addEventListener('click', (ev) => {
        const b = ev.target.closest('.chip');
        if (!b) return;
        const v = b.getAttribute('data-value');
        state.sel[d[0]] = v === '' ? null : v;
        markChips(d[0]);
        state.sortAnchor = null;
        renderTable();
      });
    }
    els.thead.addEventListener('click', (ev) => {
      const th = ev.target.closest('th[data-sort]');
      if (!th) return;
      const key = th.getAttribute('data-sort');
      if (state.sortKey !== key) { state.sortKey = key; state.sortDir = 1; }
      else if (state.sortDir === 1) state.sortDir = -1;
      else { state.sortKey = null; state.sortDir = 1; }
      state.sorts = state.sortKey ? [{ key: state.sortKey, dir: state.sortDir }] : [];
      // A header click takes over from an earlier drag order.
      state.customOrder = [];
      state.sortAnchor = null;
      renderTable();
    });
    els.thead.addEventListener('change', (ev) => {
      if (!ev.target.classList.contains('check-all')) return;
      if (ev.target.checked) state.selected = new Set(shown.map((m) => m.id));
      else state.selected = new Set();
      drawTable(shown);
    });
    els.tbody.addEventListener('change', (ev) => {
      if (!ev.target.classList.contains('row-check')) return;
      const id = ev.target.closest('tr').getAttribute('data-id');
      if (ev.target.checked) state.selected.add(id); else state.selected.delete(id);
      const all = els.thead.querySelector('.check-all');
      const every = shown.length > 0 && shown.every((m) => state.selected.has(m.id));
      if (all && all.checked !== every) {
        all.checked = every;
        // The header's markup says what it shows: the next redraw compares against it.
        headDrawn = headHtml(shown);
      }
      updateSelection(shown);
    });
    els.tbody.addEventListener('dragstart', (ev) => {
      const tr = ev.target.closest && ev.target.closest('tr[data-id]');
      if (!tr) return;
      dragId = tr.getAttribute('data-id');
      try { ev.dataTransfer.effectAllowed = 'move'; ev.dataTransfer.setData('text/plain', dragId); } catch (_) { /* ignore */ }
    });
    els.tbody.addEventListener('dragover', (ev) => {
      const tr = ev.target.closest && ev.target.closest('tr[data-id]');
      if (!tr || dragId == null) return;
      ev.preventDefault();
      for (const r of els.tbody.querySelectorAll('tr.drag-over')) if (r !== tr) r.classList.remove('drag-over');
      tr.classList.add('drag-over');
    });
    els.tbody.addEventListener('dragleave', (ev) => {
      const tr = ev.target.closest && ev.target.closest('tr[data-id]');
      if (tr && !tr.contains(ev.relatedTarget)) tr.classList.remove('drag-over');
    });
    els.tbody.addEventListener('drop', (ev) => {
      const tr = ev.target.closest && ev.target.closest('tr[data-id]');
      ev.preventDefault();
      if (!tr || dragId == null) return;
      dropOn(dragId, tr.getAttribute('data-id'));
    });
    els.tbody.addEventListener('dragend', () => {
      dragId = null;
      for (const r of els.tbody.querySelectorAll('tr.drag-over')) r.classList.remove('drag-over');
    });
    els.tbody.addEventListener('contextmenu', (ev) => {
      const tr = ev.target.closest('tr[data-id]');
      if (!tr) return;
      ev.preventDefault();
      openMenu(tr.getAttribute('data-id'), ev.clientX, ev.clientY);
    });
    els.wrap.addEventListener('scroll', scheduleRows, { passive: true });
    // The viewport gets its height once the page is shown, and changes it with the window.
    if (typeof root.ResizeObserver === 'function') new root.ResizeObserver(scheduleRows).observe(els.wrap);
    els.wrap.addEventListener('mouseenter', () => { pointerInTable = true; });
    els.wrap.addEventListener('mouseleave', () => { pointerInTable = false; resortIfWaiting(); });
    els.pathBtn.addEventListener('click', chooseFolder);
    els.main.addEventListener('click', onMain);
    els.retry.addEventListener('click', () => { getQueue().retryFailed(); });
    els.clean.addEventListener('click', openCleanup);
  }

  // The drag order lives for the page's life; the configuration has no key for it.
  function dropOn(fromId, toId) {
    dragId = null;
    const ids = shown.map((m) => m.id);
    const from = ids.indexOf(fromId), to = ids.indexOf(toId);
    if (from < 0 || to < 0 || from === to) { renderTable(); return; }
    ids.splice(from, 1);
    ids.splice(to, 0, fromId);
    state.customOrder = ids;
    // The dragged order replaces the header sort, so no header claims an order it no longer has.
    state.sortKey = null;
    state.sortDir = 1;
    state.sorts = [];
    renderTable();
  }

  function closeMenu() {
    if (ctxMenu) { ctxMenu.remove(); ctxMenu = null; resortIfWaiting(); }
  }

  function openMenu(id, x, y) {
    closeMenu();
    const m = modById(id);
    if (!m) return;
    const t = taskOf(id);
    const q = getQueue();
    const local = localIndex(state.localList).get(normName(m.name));
    const items = [];
    if (t && t.status === ST.DOWNLOADING) items.push(['暂停下载', () => q.pause(t)]);
    if (t && t.status === ST.PAUSED) items.push(['继续下载', () => q.resume(t)]);
    if (t && (t.status === ST.FAILED || t.status === ST.CANCELED)) items.push(['重试', () => q.retry(t)]);
    if (m.status !== 'ready' && !(t && (isActiveStatus(t.status) || t.status === ST.PAUSED))) {
      items.push(['下载此模组', () => { if (m.__cached) toast(LOADING_TEXT, 'err'); else q.startSingle(m); }]);
    }
    items.push(['复制模组名', () => copyName(m.name)]);
    if (local) items.push(['打开文件所在位置', () => { Promise.resolve(bridge().showItemInFolder(local.path)).catch(() => {}); }]);
    const doc = root.document;
    const menu = doc.createElement('div');
    menu.className = 'ctx-menu';
    menu.setAttribute('role', 'menu');
    for (const it of items) {
      const b = doc.createElement('button');
      b.type = 'button';
      b.className = 'ctx-item';
      b.setAttribute('role', 'menuitem');
      b.textContent = it[0];
      b.addEventListener('click', (ev) => { ev.stopPropagation(); closeMenu(); it[1](); });
      menu.appendChild(b);
    }
    menu.style.left = '0px';
    menu.style.top = '0px';
    doc.body.appendChild(menu);
    const w = menu.offsetWidth, h = menu.offsetHeight;
    const vw = root.innerWidth, vh = root.innerHeight;
    menu.style.left = Math.max(8, Math.min(x, vw - w - 8)) + 'px';
    menu.style.top = Math.max(8, Math.min(y, vh - h - 8)) + 'px';
    ctxMenu = menu;
  }

  async function copyName(name) {
    try {
      await root.navigator.clipboard.writeText(name);
      toast('已复制：' + name, 'ok');
    } catch (_) {
      toast('复制失败', 'err');
    }
  }

  async function chooseFolder() {
    let folder;
    try { folder = await bridge().pickDirectory(); } catch (e) { toast((e && e.message) || String(e), 'err'); return; }
    if (!folder) return;
    try {
      const answer = await bridge().setConfig('dlPath', folder);
      if (answer && typeof answer === 'object') root.CFG = answer;
    } catch (e) {
      toast((e && e.message) || String(e), 'err');
      return;
    }
    showPath();
    toast('下载路径已设置', 'ok');
    state.sortAnchor = null;
    await refreshDownloaded();
  }

  function onMain() {
    const q = getQueue();
    if (state.authPaused) { q.relogin(); return; }
    if (anyActive()) { q.cancelAll(); return; }
    q.startBatch(selectedVisible());
    renderTable();
  }

  // ----- cleanup

  async function openCleanup() {
    if (anyActive()) { toast('请先等待下载完成或取消下载，再清理文件', 'err'); return; }
    if (!state.contextReady || !state.mods.length || state.mods.some((m) => m.__cached)) {
      toast('请等待有效的服务器清单加载完成，再清理文件', 'err');
      return;
    }
    try {
      const list = await bridge().listLocalMods();
      state.localList = Array.isArray(list) ? list : [];
      runQuickStatus();
    } catch (_) {
      toast('读取本地文件失败，请稍后重试', 'err');
      return;
    }
    const seen = new Set();
    const files = [];
    for (const e of state.localOnly) {
      if (seen.has(e.path)) continue;
      seen.add(e.path);
      const parts = String(e.path).replace(/\\/g, '/').split('/');
      files.push({ path: e.path, name: parts[parts.length - 1], size: Number(e.size) || 0 });
    }
    if (!files.length) { toast('没有检测到可清理的本地文件', 'ok'); return; }
    const directory = cfg().dlPath || '';
    await root.ModCleanup.show({ files, directory, remove: (picked) => removeFiles(picked, directory) });
  }

  async function removeFiles(picked, directory) {
    const paths = (picked || []).map((f) => f.path);
    if (anyActive() || (cfg().dlPath || '') !== directory) throw new Error('下载任务或清理目录已变化，请关闭后重新检查。');
    let list;
    try { list = await bridge().listLocalMods(); } catch (_) { list = null; }
    if (!Array.isArray(list)) throw new Error('文件清单已变化，请关闭后重新检查。');
    state.localList = list;
    runQuickStatus();
    const candidates = new Set(state.localOnly.map((e) => e.path));
    if (paths.some((p) => !candidates.has(p))) throw new Error('文件清单已变化，请关闭后重新检查。');
    // A download started meanwhile must not see its folder change under it.
    if (anyActive()) throw new Error('下载任务或清理目录已变化，请关闭后重新检查。');
    let count = 0;
    let error = '';
    for (let i = 0; i < paths.length; i += 200) {
      try {
        const r = await bridge().deleteFiles(paths.slice(i, i + 200));
        count += Number(r && r.deleted) || 0;
      } catch (e) {
        error = (e && e.message) || String(e);
        break;
      }
    }
    let after;
    try {
      after = await bridge().listLocalMods();
      if (!Array.isArray(after)) throw new Error('bad list');
    } catch (_) {
      throw new Error('删除操作已提交，但无法重新读取目录确认结果；请关闭后重新检查。');
    }
    state.localList = after;
    runQuickStatus();
    renderTable();
    refreshHashes();
    const still = new Set(after.filter((e) => e && e.path).map((e) => e.path));
    const removed = paths.filter((p) => !still.has(p));
    if (count !== removed.length) {
      return { removed: [], message: '删除操作已提交，但接口结果与目录复查不一致；请关闭后重新检查，暂不标记文件已删除。' };
    }
    let message = '已删除 ' + removed.length + ' 项。';
    const left = paths.length - removed.length;
    if (left > 0) message += ' ' + left + ' 项未删除，可关闭后检查文件占用或权限再重试。';
    if (error) message += ' 本次操作遇到错误：' + error;
    return { removed, message };
  }

  // ----- bundles for the guide and the join page

  async function guideBundleSummary() {
    if (anyActive()) throw new Error('已有下载任务，请先完成当前批次');
    if (!cfg().dlPath) throw new Error('请先确认线上模组目录');
    if (!state.mods.length || state.mods.some((m) => m.__cached)) {
      const mods = await currentManifest();
      applyMods(mods);
      state.contextReady = true;
      applied = null;
      appliedTag = '';
      if (!mods.length) throw new Error('暂时无法取得模组清单');
      buildChips();
    }
    const list = await bridge().listLocalMods();
    state.localList = Array.isArray(list) ? list : [];
    runQuickStatus();
    await refreshHashes();
    const all = state.mods.filter((m) => m.url);
    if (!all.length) throw new Error('当前模组清单为空');
    if (all.some((m) => !SHA_RE.test(String(m.sha256 || '').toLowerCase()))) throw new Error('清单缺少SHA256，无法安全准备全集');
    const needed = all.filter((m) => !m.guideVerified);
    return {
      ids: needed.map((m) => m.id),
      fingerprint: all.map((m) => m.id + ':' + m.sha256).join('|'),
      path: cfg().dlPath,
      count: needed.length,
      totalMB: needed.reduce((a, m) => a + (Number(m.sizeMB) || 0), 0)
    };
  }

  function startGuideBundle(plan) {
    if (state.authPaused || anyActive() || !plan || plan.path !== cfg().dlPath) throw new Error('下载状态或目录已变化，请重新预览');
    const all = state.mods.filter((m) => m.url);
    if (all.map((m) => m.id + ':' + m.sha256).join('|') !== plan.fingerprint) throw new Error('模组清单已更新，请重新预览');
    const ids = new Set(plan.ids || []);
    const targets = all.filter((m) => ids.has(m.id) && !m.guideVerified);
    if (targets.length !== (plan.ids || []).length) throw new Error('准备清单已变化，请重新预览');
    const n = getQueue().startMany(targets);
    renderTable();
    return n;
  }

  async function checkServerBundle(required) {
    const mods = await currentManifest();
    return root.ModVersionPlan.plan(required, mods);
  }

  async function startServerBundle(required) {
    if (anyActive() || state.authPaused) throw new Error('请先完成当前下载任务');
    if (!cfg().dlPath) throw new Error('请先确认线上模组目录');
    const entries = await checkServerBundle(required);
    if (anyActive() || state.authPaused) throw new Error('下载状态已变化，请重新准备进服');
    const q = getQueue();
    state.batch = { pending: entries.length, success: false, failed: false };
    for (const e of entries) {
      for (const t of state.tasks.filter((x) => x.modId === e.id)) state.tasks = reduce(state.tasks, { type: 'remove', id: t.id });
      q.startTask(e, { deferPending: true });
    }
    renderTable();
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
    if (found.some((t) => t && t.status === ST.FAILED)) return { state: 'failed', message: '目标服务器版本下载失败；已停止自动进服，请查看失败原因。' };
    if (found.some((t) => t && t.status === ST.PAUSED)) return { state: 'paused' };
    if (found.some((t) => t && isActiveStatus(t.status))) return { state: 'downloading' };
    if (found.length && found.every((t) => t && t.status === ST.DONE)) return { state: 'ready' };
    return { state: 'changed', message: '目标版本下载任务已移除，请重新准备进服' };
  }

  // ----- start

  function readCachedRows() {
    try {
      const raw = root.localStorage.getItem('qel_mods_cache');
      const rows = raw ? unpackCache(JSON.parse(raw)) : [];
      if (!rows.length) return null;
      return rows.map((r) =>
        Object.assign({}, r, root.Api.modTime(r), { __cached: true, status: 'download', sha256: '', url: '' }));
    } catch (_) { return null; }
  }

  function drawCharts() {
    if (!root.Charts) return;
    root.Charts.speedGauge(els.gauge, state.gaugeVal);
    state.gaugeDrawn = state.gaugeVal;
    root.Charts.lineChart(els.line, state.samples);
    root.Charts.trafficBar(els.quota, state.traffic.usedGB, state.traffic.quotaGB, { unavailable: !!state.traffic.unavailable });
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
    ownerRead = readOwner();
    const trafficP = refreshTraffic();
    const localP = readLocal();
    const cached = readCachedRows();
    if (cached) {
      applyMods(cached);
      buildChips();
    }
    renderTable();
    drawCharts();
    if (cached) log('cached table rendered');
    try {
      const mods = await currentManifest();
      listFailure = '';
      if (rememberManifest(mods)) {
        applyMods(mods);
        notifyNewMods(mods);
      }
    } catch (e) { listFailed(e); }
    log('mods fetched');
    state.customOrder = [];
    buildChips();
    state.localList = await localP;
    log('local scan done');
    runQuickStatus();
    renderTable();
    drawCharts();
    log('table rendered');
    await trafficP;
    log('traffic done');
    repeat(1000, sample, null, samplingWanted);
    wakeFrames();
    refreshHashes();
    refreshOnline(true);
    // The heartbeat tells the site about a running download, seen or not.
    repeat(5000, () => refreshOnline(false), anyDownloading);
    setTimeout(offerUpdate, 3000);
    if (state.contextReady) restorePendingTasks();
    repeat(30000, refreshDownloaded);
    repeat(30000, () => getQueue().recoveryCheck(), anyActive);
    repeat(30000, visibleRefresh);
    repeat(30000, refreshTraffic);
    syncRepeats();
    root.addEventListener('qel:download-page-shown', () => {
      // A folder chosen on another page meanwhile: shown and scanned at once.
      if ((cfg().dlPath || '') !== shownPath) refreshDownloaded();
      visibleRefresh();
    });
    root.addEventListener('online', visibleRefresh);
    root.document.addEventListener('visibilitychange', visibleRefresh);
    root.document.addEventListener('visibilitychange', onVisibility);
    root.addEventListener('focus', () => {
      const t = Date.now();
      if (t - lastFocusAt < 10000) return;
      lastFocusAt = t;
      refreshDownloaded();
      visibleRefresh();
    });
    root.addEventListener('resize', syncScroll);
    root.addEventListener('qel:download-concurrency-changed', () => getQueue().reconcileConcurrency());
    root.document.addEventListener('click', (ev) => { if (ctxMenu && !ctxMenu.contains(ev.target)) closeMenu(); });
    root.document.addEventListener('contextmenu', (ev) => { if (ctxMenu && !ctxMenu.contains(ev.target) && !(els.tbody && els.tbody.contains(ev.target))) closeMenu(); });
    log('init done');
  }

  if (root.addEventListener) {
    root.addEventListener('qel:account-changed', (ev) => {
      const detail = ev && ev.detail;
      const uid = detail && detail.uid != null && /^\d+$/.test(String(detail.uid)) ? String(detail.uid) : '';
      const previous = ownerUid;
      ownerUid = uid;
      getQueue().accountChanged(previous, uid);
      epoch += 1;
      state.contextReady = false;
      manifestReq = null;
      applied = null;
      appliedTag = '';
    });
  }

  root.DownloadPage = {
    init,
    state,
    // Rows of an earlier signed-in session are kept for display: boot opens on them at once.
    hasCachedRows: () => !!readCachedRows(),
    renderTable,
    refreshTraffic,
    guideBundleSummary,
    startGuideBundle,
    checkServerBundle,
    startServerBundle,
    serverBundleStatus,
    // The queue and the rules, built from their inputs so that they run outside the page too.
    createQueue,
    rules: {
      normName, localIndex, quickStatus, computeLocalOnly, groupRank, visibleOrder, hasStatus, isLoginExpiry,
      isNetworkFailure, humanError, parallelCap, pendingTasksOf, totalProgress, remainingText
    }
  };
})(typeof window !== 'undefined' ? window : globalThis);
