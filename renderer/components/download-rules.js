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

  // A record's filter values per dimension, split once: chips filter every row on every click.
  const tagCache = new WeakMap();
  function tagsOf(m, key) {
    let t = tagCache.get(m);
    if (!t) { t = {}; tagCache.set(m, t); }
    if (!t[key]) t[key] = lib().filterValues(m[key], key);
    return t[key];
  }


  function sortValue(m, key) {
    return key === 'name' ? lowerName(m) : key === 'size' ? (Number(m.sizeMB) || 0) : timeKey(m);
  }

  // A catalogue's positions in ascending order of a header's key (equal keys in catalogue
  // order, records without a time last), worked out once per catalogue: a header sort then
  // walks this order instead of sorting every row again. `run[i]` is where the run of keys
  // equal to the i-th one begins, so that a descending walk keeps equal rows in catalogue order.
  const keyOrders = new WeakMap();   // catalogue array -> { name, size, time }
  function keyOrder(mods, key) {
    let orders = keyOrders.get(mods);
    if (!orders) { orders = {}; keyOrders.set(mods, orders); }
    if (orders[key]) return orders[key];
    const rows = mods.map((m, p) => ({ p, k: sortValue(m, key) }));
    rows.sort((a, b) => {
      const ha = a.k !== null, hb = b.k !== null;
      if (ha !== hb) return ha ? -1 : 1;
      if (ha && a.k !== b.k) {
        if (key === 'name') return a.k < b.k ? -1 : a.k > b.k ? 1 : 0;
        return a.k - b.k;
      }
      return a.p - b.p;
    });
    const pos = new Int32Array(rows.length);
    const run = new Int32Array(rows.length);
    let valued = rows.length;
    for (let i = 0; i < rows.length; i++) {
      pos[i] = rows[i].p;
      if (valued === rows.length && rows[i].k === null) valued = i;
      if (i < valued) run[i] = i > 0 && rows[i - 1].k === rows[i].k ? run[i - 1] : i;
    }
    orders[key] = { pos, run, valued };
    return orders[key];
  }

  // The ranks rows were placed with, by catalogue position (-1: not placed yet). A new
  // catalogue takes over the ranks of the ids it keeps.
  function anchorFor(st, mods) {
    let a = st.sortAnchor;
    if (a && a.mods === mods && a.ranks.length === mods.length) return a;
    const ranks = new Int8Array(mods.length).fill(-1);
    if (a && a.mods && a.ranks) {
      const before = new Map();
      a.mods.forEach((m, p) => { if (a.ranks[p] >= 0) before.set(m.id, a.ranks[p]); });
      if (before.size) mods.forEach((m, p) => { if (before.has(m.id)) ranks[p] = before.get(m.id); });
    }
    a = { mods, ranks };
    st.sortAnchor = a;
    return a;
  }

  // Row order: filter, then group rank (kept while downloads run), then header sort or drag order.
  // Ranks have three values: rows go into a bucket per rank in the order of the header's key
  // (or the catalogue's), so no operation sorts the whole catalogue.
  function visibleOrder(st) {
    const L = lib();
    const search = st.search || '';
    const mods = st.mods || [];
    const sel = st.sel || {};
    const active = (st.tasks || []).some((t) => isActiveStatus(t.status));
    const anchor = anchorFor(st, mods).ranks;
    const rank = new Int8Array(mods.length).fill(-1);   // this view's rows by position
    for (let p = 0; p < mods.length; p++) {
      const m = mods[p];
      if (!L.modPasses(m, sel, tagsOf)) continue;
      if (search && lowerName(m).indexOf(search) < 0) continue;
      if (!active || anchor[p] < 0) anchor[p] = groupRank(m.status);
      rank[p] = anchor[p];
    }
    const buckets = [[], [], []];
    const put = (p) => { if (rank[p] >= 0) buckets[rank[p]].push(mods[p]); };
    if (st.sortKey) {
      const { pos, run, valued } = keyOrder(mods, st.sortKey);
      if (st.sortDir === -1) {
        for (let i = valued - 1; i >= 0; i = run[i] - 1) for (let j = run[i]; j <= i; j++) put(pos[j]);
      } else {
        for (let i = 0; i < valued; i++) put(pos[i]);
      }
      for (let i = valued; i < pos.length; i++) put(pos[i]);
    } else {
      for (let p = 0; p < mods.length; p++) put(p);
    }
    if (Array.isArray(st.customOrder) && st.customOrder.length) {
      // The drag order within each rank; rows it does not name follow in the order above.
      const cpos = new Map(st.customOrder.map((id, i) => [id, i]));
      const at = (m) => (cpos.has(m.id) ? cpos.get(m.id) : 100000);
      for (const b of buckets) {
        const rows = b.map((m) => ({ m, c: at(m) }));
        rows.sort((x, y) => x.c - y.c);
        for (let i = 0; i < rows.length; i++) b[i] = rows[i].m;
      }
    }
    return buckets[0].concat(buckets[1], buckets[2]);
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
