// The site's mod manifest and the local folder: fetching and caching the list, the saved
// unfinished downloads and the quick local status.
(function (root) {
  'use strict';

  const parts = root.DownloadParts = root.DownloadParts || {};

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

  // data: {state, els, session}; deps: {rules, basics, table: {buildChips, renderTable,
  // showPath}, digests: {refreshHashes}, getQueue}.
  parts.createCatalogue = function createCatalogue(data, deps) {
    const { state, els, session } = data;
    const { rules, basics, table, digests, getQueue } = deps;
    // An account change starts a new epoch: answers asked for before it are dropped.
    let epoch = 0;
    let manifestReq = null;
    const manifestTags = new WeakMap();
    // Whose page this is, while it is being asked.
    let ownerRead = null;
    // What the last look at the folder saw: the folder, its files and the tasks' states. A
    // periodic look that finds the same redraws nothing (a large catalogue costs a full pass).
    let localSeen = '';

    // The rows of an earlier session's display cache, shown until the live list comes.
    function readCachedRows() {
      try {
        const raw = root.localStorage.getItem('qel_mods_cache');
        const rows = raw ? unpackCache(JSON.parse(raw)) : [];
        if (!rows.length) return null;
        return rows.map((r) =>
          Object.assign({}, r, root.Api.modTime(r), { __cached: true, status: 'download', sha256: '', url: '' }));
      } catch (_) { return null; }
    }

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
      if (session.applied && sameRecords(session.applied, mods)) { session.appliedTag = tag; return false; }
      session.applied = mods;
      session.appliedTag = tag;
      state.contextReady = true;
      try {
        root.localStorage.setItem('qel_mods_cache', packCache(mods));
      } catch (_) {
        // Too large even in compact form: an older cache would show a list that is not the last one.
        try { root.localStorage.removeItem('qel_mods_cache'); } catch (_e) { /* storage unavailable */ }
      }
      return true;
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
      basics.toast('服务器新增 ' + fresh.length + ' 个模组：' + names, 'ok');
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
      try { got = await root.Api.getModsSince(session.appliedTag); } catch (e) {
        if (ep === epoch) listFailed(e); else state.staleLists += 1;
        return false;
      }
      if (ep !== epoch) { state.staleLists += 1; return false; }
      if (got.unchanged) return false;
      session.listFailure = '';
      const mods = got.mods;
      manifestTags.set(mods, got.tag);
      if (!rememberManifest(mods)) return false;
      notifyNewMods(mods);
      applyMods(keepUnchanged(mods));
      // Compared with next time as the table holds it: kept records, not their new copies.
      session.applied = state.mods;
      table.buildChips();
      runQuickStatus();
      table.renderTable();
      digests.refreshHashes();
      if (!wasReady) restorePendingTasks();
      return true;
    }

    // Without a live list, a failed request is shown in the table; a live list already shown stays.
    function listFailed(e) {
      if (session.applied) return;
      session.listFailure = String((e && e.message) || '') || '暂时无法取得模组清单';
      table.renderTable();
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
        .then(() => table.renderTable()).catch(() => {});
    }

    // Whose page this is, asked once at the start; later changes come with their event.
    function readOwner() {
      const ep = epoch;
      ownerRead = Promise.resolve().then(() => basics.bridge().apiRequest('GET', '/api/auth/me', null)).then((res) => {
        const uid = res && res.ok && res.data && res.data.user ? res.data.user.uid : null;
        if (ep === epoch && (typeof uid === 'number' || typeof uid === 'string') && /^\d+$/.test(String(uid))) session.ownerUid = String(uid);
      }).catch(() => {});
      return ownerRead;
    }

    // ----- local status

    function runQuickStatus() {
      state.localOnly = rules.quickStatus(state.mods, state.localList, basics.cfg());
    }

    async function readLocal() {
      try {
        const list = await basics.bridge().listLocalMods();
        return Array.isArray(list) ? list : [];
      } catch (_) { return []; }
    }

    async function refreshDownloaded() {
      const list = await readLocal();
      const seen = JSON.stringify([basics.cfg().dlPath || '', list, state.tasks.map((t) => t.id + ':' + t.status)]);
      const same = seen === localSeen && !basics.anyActive();
      localSeen = seen;
      state.localList = list;
      table.showPath();
      if (same) return;
      runQuickStatus();
      if (!basics.anyActive()) state.sortAnchor = null;
      table.renderTable();
      digests.refreshHashes();
    }

    // The signed-in account changed: the list and answers on their way belong to the last one.
    function accountChanged() {
      epoch += 1;
      state.contextReady = false;
      manifestReq = null;
      session.applied = null;
      session.appliedTag = '';
    }

    return {
      readCachedRows, currentManifest, rememberManifest, notifyNewMods, applyMods, refreshMods, listFailed,
      visibleRefresh, restorePendingTasks, readOwner, runQuickStatus, readLocal, refreshDownloaded,
      accountChanged,
      // What the last look at the folder saw.
      localSeen: () => localSeen
    };
  };
})(typeof window !== 'undefined' ? window : globalThis);
