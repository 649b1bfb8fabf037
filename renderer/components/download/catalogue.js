// The site's mod manifest and the local folder: fetching and caching the list, the saved
// unfinished downloads, the quick local status and the verified digests.
(function (root) {
  'use strict';

  const D = root.DownloadPageParts;

  D.currentManifest = function currentManifest() {
    if (D.manifestReq) return D.manifestReq;
    const ep = D.epoch;
    const p = (async () => {
      const got = await root.Api.getModsSince('');
      if (ep !== D.epoch) throw new Error('账号已变化，请重新读取清单');
      D.manifestTags.set(got.mods, got.tag);
      return got.mods;
    })();
    D.manifestReq = p;
    const forget = () => { if (ep === D.epoch && D.manifestReq === p) D.manifestReq = null; };
    p.then(forget, forget);
    return p;
  };

  // A record as the site gave it: everything but the page's own status fields. Made when
  // needed, not kept: a large catalogue would hold its whole text a second time.
  D.recordSig = function recordSig(m) {
    const o = Object.assign({}, m);
    delete o.status;
    delete o.guideVerified;
    return JSON.stringify(o);
  };

  D.sameRecords = function sameRecords(a, b) {
    if (a === b) return true;
    if (!a || !b || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i] && D.recordSig(a[i]) !== D.recordSig(b[i])) return false;
    return true;
  };

  // Records that did not change keep their objects (and status), so their drawn rows stay.
  D.keepUnchanged = function keepUnchanged(mods) {
    const old = new Map();
    for (const m of D.state.mods) if (!m.__cached) old.set(m.id, m);
    if (!old.size) return mods;
    return mods.map((m) => {
      const o = old.get(m.id);
      return o && D.recordSig(o) === D.recordSig(m) ? o : m;
    });
  };

  D.rememberManifest = function rememberManifest(mods) {
    const tag = D.manifestTags.get(mods) || '';
    if (D.applied && D.sameRecords(D.applied, mods)) { D.appliedTag = tag; return false; }
    D.applied = mods;
    D.appliedTag = tag;
    D.state.contextReady = true;
    try {
      root.localStorage.setItem('qel_mods_cache', D.packCache(mods));
    } catch (_) {
      // Too large even in compact form: an older cache would show a list that is not the last one.
      try { root.localStorage.removeItem('qel_mods_cache'); } catch (_e) { /* storage unavailable */ }
    }
    return true;
  };

  // The display cache holds what the first paint needs, compactly, so that a large catalogue
  // still fits the page's storage: {form: 2, texts, rows}. `texts` lists every folder and tag
  // text once; a row is [folder, name, series, kind, visibility, bytes, content time, first
  // time], the folder and tags as positions in `texts` (the id is folder + name; an id that
  // does not end in its name is kept whole), the first time left out when it equals the
  // content time.
  D.CACHE_FORM = 2;
  D.packCache = function packCache(mods) {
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
    return JSON.stringify({ form: D.CACHE_FORM, texts, rows });
  };

  const text = (v) => (typeof v === 'string' ? v : '');
  D.stampOrNull = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

  // Rows of the display cache in either form (the earlier one was an array of whole records);
  // anything malformed is skipped.
  D.unpackCache = function unpackCache(v) {
    if (Array.isArray(v)) return v.filter((r) => r && typeof r === 'object' && r.id != null);
    if (!v || v.form !== D.CACHE_FORM || !Array.isArray(v.texts) || !Array.isArray(v.rows)) return [];
    const t = (i) => (Number.isInteger(i) && i >= 0 && i < v.texts.length ? text(v.texts[i]) : '');
    const out = [];
    for (const r of v.rows) {
      if (!Array.isArray(r) || typeof r[1] !== 'string' || !(typeof r[0] === 'string' || Number.isInteger(r[0]))) continue;
      const ct = D.stampOrNull(r[6]);
      out.push({
        id: typeof r[0] === 'string' ? r[0] : t(r[0]) + r[1],
        name: r[1], series: t(r[2]), kind: t(r[3]), visibility: t(r[4]),
        sizeMB: typeof r[5] === 'number' && Number.isFinite(r[5]) ? r[5] / 1048576 : 0,
        contentUpdatedAt: ct, firstRecordedAt: r.length > 7 ? D.stampOrNull(r[7]) : ct
      });
    }
    return out;
  };

  D.notifyNewMods = function notifyNewMods(mods) {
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
    D.toast('服务器新增 ' + fresh.length + ' 个模组：' + names, 'ok');
  };

  D.applyMods = function applyMods(mods) {
    D.state.mods = mods;
    const ids = new Set(mods.map((m) => m.id));
    for (const id of Array.from(D.state.selected)) if (!ids.has(id)) D.state.selected.delete(id);
  };

  D.refreshMods = async function refreshMods() {
    const wasReady = D.state.contextReady;
    const ep = D.epoch;
    let got;
    try { got = await root.Api.getModsSince(D.appliedTag); } catch (e) {
      if (ep === D.epoch) D.listFailed(e); else D.state.staleLists += 1;
      return false;
    }
    if (ep !== D.epoch) { D.state.staleLists += 1; return false; }
    if (got.unchanged) return false;
    D.listFailure = '';
    const mods = got.mods;
    D.manifestTags.set(mods, got.tag);
    if (!D.rememberManifest(mods)) return false;
    D.notifyNewMods(mods);
    D.applyMods(D.keepUnchanged(mods));
    // Compared with next time as the table holds it: kept records, not their new copies.
    D.applied = D.state.mods;
    D.buildChips();
    D.runQuickStatus();
    D.renderTable();
    D.refreshHashes();
    if (!wasReady) D.restorePendingTasks();
    return true;
  };

  // Without a live list, a failed request is shown in the table; a live list already shown stays.
  D.listFailed = function listFailed(e) {
    if (D.applied) return;
    D.listFailure = String((e && e.message) || '') || '暂时无法取得模组清单';
    D.renderTable();
  };

  D.visibleRefresh = function visibleRefresh() {
    const doc = root.document;
    if (!doc || doc.visibilityState === 'hidden') return;
    if (!D.els.section || !D.els.section.classList.contains('active')) return;
    D.refreshMods();
  };

  D.restorePendingTasks = function restorePendingTasks() {
    const confirmFn = (o) => (root.UI && root.UI.confirm ? root.UI.confirm(o) : Promise.resolve(false));
    const ep = D.epoch;
    Promise.resolve(D.ownerRead).then(() => (ep === D.epoch ? D.getQueue().restorePending(confirmFn) : 0))
      .then(() => D.renderTable()).catch(() => {});
  };

  // Whose page this is, asked once at the start; later changes come with their event.
  D.readOwner = function readOwner() {
    const ep = D.epoch;
    return Promise.resolve().then(() => D.bridge().apiRequest('GET', '/api/auth/me', null)).then((res) => {
      const uid = res && res.ok && res.data && res.data.user ? res.data.user.uid : null;
      if (ep === D.epoch && (typeof uid === 'number' || typeof uid === 'string') && /^\d+$/.test(String(uid))) D.ownerUid = String(uid);
    }).catch(() => {});
  };

  // ----- local status and hashes

  D.runQuickStatus = function runQuickStatus() {
    D.state.localOnly = D.quickStatus(D.state.mods, D.state.localList, D.cfg());
  };

  D.readLocal = async function readLocal() {
    try {
      const list = await D.bridge().listLocalMods();
      return Array.isArray(list) ? list : [];
    } catch (_) { return []; }
  };

  // What the last look at the folder saw: the folder, its files and the tasks' states. A
  // periodic look that finds the same redraws nothing (a large catalogue costs a full pass).
  D.localSeen = '';
  D.refreshDownloaded = async function refreshDownloaded() {
    const list = await D.readLocal();
    const seen = JSON.stringify([D.cfg().dlPath || '', list, D.state.tasks.map((t) => t.id + ':' + t.status)]);
    const same = seen === D.localSeen && !D.anyActive();
    D.localSeen = seen;
    D.state.localList = list;
    D.showPath();
    if (same) return;
    D.runQuickStatus();
    if (!D.anyActive()) D.state.sortAnchor = null;
    D.renderTable();
    D.refreshHashes();
  };

  D.hashCacheObj = function hashCacheObj() {
    const c = D.cfg();
    if (!c.hashCache || typeof c.hashCache !== 'object' || Array.isArray(c.hashCache)) c.hashCache = {};
    return c.hashCache;
  };

  // The cache only grows: a folder switched back to is not hashed again. An entry is
  // replaced in place when its file changes, so it grows only with new file paths.
  D.saveHashCache = function saveHashCache() {
    return D.setConfigKey('hashCache', Object.assign({}, D.hashCacheObj())).catch(() => {});
  };

  // A download verified by its digest leaves that digest with the file's size and time: the
  // next rescan finds it in the cache instead of reading the file again.
  D.rememberVerified = function rememberVerified(meta) {
    const m = meta || {};
    const sha = String(m.sha256 || '').toLowerCase();
    if (!m.verified || !m.path || !D.SHA_RE.test(sha) || !Number.isSafeInteger(m.size) || !Number.isSafeInteger(m.mtime)) return;
    const cache = D.hashCacheObj();
    cache[m.path] = { size: m.size, mtime: m.mtime, sha };
    D.setConfigKey('hashCache', cache).catch(() => {});
  };

  D.refreshHashes = async function refreshHashes() {
    const idx = D.localIndex(D.state.localList);
    const todo = D.state.mods.filter((m) => m.sha256 && idx.has(D.normName(m.name)));
    let stored = false;
    for (const m of todo) {
      const e = idx.get(D.normName(m.name));
      const cache = D.hashCacheObj();
      let sha = D.cachedDigest(cache, e);
      if (!sha) {
        try {
          const r = await D.bridge().hashFiles([e.path]);
          sha = r && r[0] && r[0].sha256 ? String(r[0].sha256).toLowerCase() : '';
        } catch (_) { sha = ''; }
        if (sha) { D.hashCacheObj()[e.path] = { size: e.size, mtime: e.mtime, sha }; stored = true; }
      }
      if (sha) {
        const before = m.status;
        m.guideVerified = sha === String(m.sha256).toLowerCase();
        m.status = m.guideVerified ? 'ready' : 'update';
        if (before !== m.status) D.restartResort();
      }
      const t = D.taskOf(m.id);
      if (!t || !D.isActiveStatus(t.status)) D.updateStatusCell(m);
    }
    if (stored) await D.saveHashCache();
  };
})(typeof window !== 'undefined' ? window : globalThis);
