// The download page's rules: local status of a mod, the table's order, the reading of
// download errors, the parallel cap and the totals. Plain functions over their inputs.
(function (root) {
  'use strict';

  const ST = { DOWNLOADING: 'downloading', DONE: 'done', FAILED: 'failed', CANCELED: 'canceled', QUEUED: 'queued', PAUSED: 'paused' };
  const MAX_PARALLEL_FALLBACK = 4;
  const LOADING_TEXT = '模组清单仍在加载，请稍后再下载';
  const SHA_RE = /^[0-9a-f]{64}$/;

  function lib() { return root.Lib; }
  function maxParallel() { const L = lib(); return (L && L.MAX_PARALLEL) || MAX_PARALLEL_FALLBACK; }
  function reduce(tasks, action) { return lib().reduceTasks(tasks, action); }

  // ---------------------------------------------------------------- rules

  function normName(s) {
    return String(s == null ? '' : s).replace(/\.zip$/i, '').trim().toLowerCase();
  }

  // First local entry (in list order) per normalized name; marker entries of sub-folders have no path.
  function localIndex(localList) {
    const map = new Map();
    for (const e of Array.isArray(localList) ? localList : []) {
      if (!e || !e.path) continue;
      const k = normName(e.name);
      if (!map.has(k)) map.set(k, e);
    }
    return map;
  }

  function cachedDigest(cache, entry) {
    const c = cache && entry ? cache[entry.path] : null;
    if (!c || c.size !== entry.size || c.mtime !== entry.mtime) return '';
    const sha = typeof c.sha === 'string' ? c.sha.toLowerCase() : '';
    return SHA_RE.test(sha) ? sha : '';
  }

  // The native list gives names lower-cased; the prefix test counts letter case, so it reads
  // the file's own name from its path.
  function fileStem(e) {
    const parts = String(e.path || '').replace(/\\/g, '/').split('/');
    const leaf = parts[parts.length - 1] || String(e.name || '');
    return leaf.replace(/\.zip$/i, '');
  }

  function computeLocalOnly(mods, localList, downloaded) {
    const known = new Set((mods || []).map((m) => normName(m.name)));
    for (const d of Array.isArray(downloaded) ? downloaded : []) known.add(normName(d));
    const out = [];
    const seen = new Set();
    for (const e of Array.isArray(localList) ? localList : []) {
      if (!e || !e.path || !e.name || seen.has(e.path)) continue;
      if (!fileStem(e).startsWith('qel_')) continue;
      if (known.has(normName(e.name))) continue;
      seen.add(e.path);
      out.push(e);
    }
    return out;
  }

  // Local status without hashing; returns the cleanup candidates.
  function quickStatus(mods, localList, cfg) {
    const c = cfg || {};
    const idx = localIndex(localList);
    const cache = c.hashCache && typeof c.hashCache === 'object' ? c.hashCache : {};
    const downloaded = Array.isArray(c.downloaded) ? c.downloaded : [];
    const dlNames = new Set(downloaded.map(normName));
    for (const m of mods || []) {
      m.guideVerified = false;
      const e = idx.get(normName(m.name));
      if (e) {
        const sha = cachedDigest(cache, e);
        const want = String(m.sha256 || '').toLowerCase();
        if (sha && want) {
          m.guideVerified = sha === want;
          m.status = m.guideVerified ? 'ready' : 'update';
        } else {
          m.status = 'ready';
        }
      } else if (!c.dlPath && (downloaded.indexOf(m.id) >= 0 || dlNames.has(normName(m.name)))) {
        m.status = 'ready';
      } else {
        m.status = 'download';
      }
    }
    return computeLocalOnly(mods, localList, downloaded);
  }

  function groupRank(status) {
    return status === 'update' ? 0 : status === 'ready' ? 2 : 1;
  }

  function isActiveStatus(s) { return s === ST.DOWNLOADING || s === ST.QUEUED; }

  // A record's lower-cased name, worked out once per record: search and the name sort read it
  // for every row on every keystroke.
  const lowerNames = new WeakMap();
  function lowerName(m) {
    let s = lowerNames.get(m);
    if (s === undefined) { s = String(m.name || '').toLowerCase(); lowerNames.set(m, s); }
    return s;
  }

  function timeKey(m) {
    const t = m.displayTime;
    return t != null && Number.isFinite(Number(t)) ? Number(t) : null;
  }

  // Row order: filter, then group rank (kept while downloads run), then header sort or drag order.
  // Each row's keys are read once before sorting, not in every comparison.
  function visibleOrder(st) {
    const L = lib();
    const search = st.search || '';
    const mods = st.mods || [];
    const list = L.filterMods(mods, st.sel || {});
    const active = (st.tasks || []).some((t) => isActiveStatus(t.status));
    // A Map: a plain object keyed by thousands of ids is slow to probe.
    if (!(st.sortAnchor instanceof Map)) st.sortAnchor = new Map();
    const anchor = st.sortAnchor;
    // The filter keeps the catalogue's order, so a row's place in `list` orders it as its
    // place in the catalogue would.
    const rows = [];
    for (let p = 0; p < list.length; p++) {
      const m = list[p];
      if (search && lowerName(m).indexOf(search) < 0) continue;
      let r;
      if (active && anchor.has(m.id)) r = anchor.get(m.id);
      else { r = groupRank(m.status); anchor.set(m.id, r); }
      rows.push({ m, r, p });
    }
    rows.sort((a, b) => a.r - b.r || a.p - b.p);
    if (st.sortKey) {
      const key = st.sortKey, dir = st.sortDir === -1 ? -1 : 1;
      for (const x of rows) x.k = key === 'name' ? lowerName(x.m) : key === 'size' ? (Number(x.m.sizeMB) || 0) : timeKey(x.m);
      rows.sort((a, b) => {
        const g = a.r - b.r;
        if (g) return g;
        if (key === 'name') return (a.k < b.k ? -1 : a.k > b.k ? 1 : 0) * dir;
        if (key === 'size') return (a.k - b.k) * dir;
        const ha = a.k !== null, hb = b.k !== null;
        if (ha !== hb) return ha ? -1 : 1;
        if (!ha) return 0;
        return (a.k - b.k) * dir;
      });
    }
    if (Array.isArray(st.customOrder) && st.customOrder.length) {
      const cpos = new Map(st.customOrder.map((id, i) => [id, i]));
      for (const x of rows) x.c = cpos.has(x.m.id) ? cpos.get(x.m.id) : 100000;
      rows.sort((a, b) => a.r - b.r || a.c - b.c);
    }
    return rows.map((x) => x.m);
  }

  // A status code counts only as a whole token of a status line ("HTTP 401", "(401)", "状态码 401"),
  // never as digits inside byte counts or sizes such as "14013/…" or "0.401 GB".
  function hasStatus(msg, code) {
    const s = String(msg == null ? '' : msg);
    const c = String(code);
    return new RegExp('HTTP(?:/[0-9.]+)?\\s*' + c + '(?![0-9])', 'i').test(s) ||
      new RegExp('[(（]\\s*' + c + '\\s*[)）]').test(s) ||
      new RegExp('(?:状态码|status(?:\\s*code)?)\\s*[:：]?\\s*' + c + '(?![0-9])', 'i').test(s) ||
      new RegExp('^\\s*' + c + '(?:\\s+[A-Za-z][A-Za-z ]*)?\\s*$').test(s);
  }

  function isLoginExpiry(msg) {
    const s = String(msg == null ? '' : msg);
    return hasStatus(s, 401) || /登录.*(过期|失效)/.test(s);
  }

  const HTTP5 = /HTTP 5[0-9]{2}(?![0-9])/;

  function isNetworkFailure(msg) {
    const s = String(msg == null ? '' : msg);
    return /timeout|超时|connect|connection|refused|reset|下载中断|响应流中断|decoding response body|繁忙/i.test(s) || HTTP5.test(s);
  }

  function humanError(msg) {
    const s = String(msg == null ? '' : msg);
    if (/流量|配额|quota/i.test(s)) return '今日下载配额不足，请查看剩余流量';
    if (hasStatus(s, 403)) return '没有下载权限，请检查账号或联系管理员';
    if (hasStatus(s, 401) || s.indexOf('登录') >= 0) return '登录已过期，请退出重新登录';
    if (hasStatus(s, 404)) return '服务器上已找不到该文件';
    if (/timeout|超时|timed out/i.test(s)) return '连接超时，请检查网络后重试';
    if (/下载中断|响应流中断|decoding response body/i.test(s)) return '下载连接中断，进度已保留，可重试续传';
    if (/connect|connection|refused|reset|dns/i.test(s)) return '连接服务器失败（网络波动）';
    if (HTTP5.test(s) || s.indexOf('服务器繁忙') >= 0) return '服务暂时繁忙，请稍后重试';
    return s || '下载失败';
  }

  function configuredThreads(cfg) {
    const t = Number(cfg && cfg.dlThreads);
    if (!Number.isFinite(t) || t === 0 || (cfg && typeof cfg.dlThreads !== 'number')) return 4;
    return Math.max(1, Math.round(t));
  }

  function adaptiveCap(level) { return level >= 2 ? 1 : level === 1 ? 2 : Infinity; }

  function parallelCap(cfg, level) {
    return Math.min(maxParallel(), configuredThreads(cfg), adaptiveCap(level));
  }

  function pendingTasksOf(tasks) {
    return (tasks || []).filter((t) => !(t.source && t.source.joinVersion) &&
      (t.status === ST.DOWNLOADING || t.status === ST.QUEUED || t.status === ST.PAUSED || t.status === ST.FAILED))
      .map((t) => (t.owner ? { modId: t.modId, name: t.name, owner: t.owner } : { modId: t.modId, name: t.name }));
  }

  // Total bar value: never moves back within one task set; 100 only when every task is done.
  function totalProgress(tasks, prevKey, prevPeak) {
    let total = 0, done = 0, allDone = true;
    for (const t of tasks || []) {
      const size = Number(t.sizeMB) || 0;
      total += size;
      if (t.status === ST.DONE) done += size;
      else { allDone = false; done += size * (Number(t.progress) || 0) / 100; }
    }
    if (!(total > 0)) return { value: -1, key: null, peak: 0 };
    const key = JSON.stringify((tasks || []).map((t) => [t.id, Number(t.sizeMB) || 0]));
    let peak = key === prevKey ? (prevPeak || 0) : 0;
    const raw = Math.max(0, Math.min(100, done / total * 100));
    peak = Math.max(peak, raw);
    return { value: allDone ? 100 : Math.min(99, peak), key, peak };
  }

  function remainingText(tasks, mods) {
    let worst = -1;
    // Read every second: the catalogue is indexed only while something downloads.
    let byId = null;
    for (const t of tasks || []) {
      if (t.status !== ST.DOWNLOADING || t.progress == null || !Number.isFinite(Number(t.progress))) continue;
      if (!byId) byId = new Map((mods || []).map((m) => [m.id, m]));
      const m = byId.get(t.modId);
      const size = Number(t.sizeMB) > 0 ? Number(t.sizeMB) : Number(m && m.sizeMB) || 0;
      const speed = Number(t.speedMBs) || 0;
      if (!(size > 0) || !(speed > 0.01)) continue;
      const secs = size * (1 - Number(t.progress) / 100) / speed;
      if (secs > worst) worst = secs;
    }
    if (worst < 0) return '—';
    return worst >= 60 ? Math.round(worst / 60) + 'm' : Math.round(worst) + 's';
  }

  root.DownloadRules = {
    ST: ST,
    LOADING_TEXT: LOADING_TEXT,
    lib: lib,
    reduce: reduce,
    isActiveStatus: isActiveStatus,
    isLoginExpiry: isLoginExpiry,
    isNetworkFailure: isNetworkFailure,
    humanError: humanError,
    parallelCap: parallelCap,
    pendingTasksOf: pendingTasksOf,
    SHA_RE: SHA_RE,
    normName: normName,
    localIndex: localIndex,
    cachedDigest: cachedDigest,
    computeLocalOnly: computeLocalOnly,
    quickStatus: quickStatus,
    groupRank: groupRank,
    visibleOrder: visibleOrder,
    hasStatus: hasStatus,
    totalProgress: totalProgress,
    remainingText: remainingText
  };
})(typeof window !== 'undefined' ? window : globalThis);
