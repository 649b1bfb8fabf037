// A snapshot of the client's own state for the assistant: which page is open,
// the download list's counts, which settings are set and the join page's
// state. Only flags, counts and short names; no paths, account data or page text.
(function () {
  'use strict';

  var previousPage = 'download';

  function short(v) {
    return typeof v === 'string' ? v.replace(/[\u0000-\u001f]/g, ' ').slice(0, 160) : '';
  }

  document.addEventListener('click', function (ev) {
    var t = ev.target && ev.target.closest ? ev.target : null;
    if (!t) return;
    var item = t.closest('.nav-item');
    if (item) {
      var page = item.getAttribute('data-page');
      if (page && page !== 'toolbox') previousPage = page;
    } else if (t.closest('#btn-settings')) {
      previousPage = 'settings';
    }
  }, true);

  function downloadPart() {
    var page = window.DownloadPage;
    var st = page && page.state;
    var trusted = !!(st && st.contextReady);
    var mods = trusted && Array.isArray(st.mods) ? st.mods : [];
    var counts = { ready: 0, update: 0, download: 0 };
    var attention = [];
    mods.forEach(function (m) {
      if (!m || !Object.prototype.hasOwnProperty.call(counts, m.status)) return;
      counts[m.status]++;
      if ((m.status === 'update' || m.status === 'download') && attention.length < 12) {
        var groups = Array.isArray(m.series) ? m.series.map(short) : short(m.series);
        attention.push({ name: short(m.name), status: m.status, groups: groups });
      }
    });
    var sel = (st && st.sel) || {};
    var tasks = trusted && Array.isArray(st.tasks) ? st.tasks.slice(0, 12).map(function (t) {
      return {
        name: short(t && t.name), status: short(t && t.status),
        progress: t && typeof t.progress === 'number' && isFinite(t.progress) ? Math.round(t.progress) : null
      };
    }) : [];
    var traffic = trusted && st.traffic ? {
      usedGB: Math.round((Number(st.traffic.usedGB) || 0) * 100) / 100, quotaGB: Number(st.traffic.quotaGB) || 0
    } : null;
    return {
      loaded: trusted && mods.length > 0 && !mods.some(function (m) { return m && m.__cached; }),
      total: mods.length,
      counts: counts,
      selected: trusted && st.selected && typeof st.selected.size === 'number' ? st.selected.size : 0,
      filters: { series: short(sel.series), kind: short(sel.kind), visibility: short(sel.visibility) },
      search: short(st && st.search),
      tasks: tasks,
      attention: attention,
      traffic: traffic
    };
  }

  function joinPart() {
    var j = window.JoinServer;
    if (!j || typeof j.supportSnapshot !== 'function') return { loaded: false };
    try {
      var s = j.supportSnapshot() || {};
      return {
        loaded: !!s.loaded, selectedId: short(s.selectedId == null ? '' : String(s.selectedId)),
        selectedName: short(s.selectedName), phase: short(s.phase),
        missing: Array.isArray(s.missing) ? s.missing.slice(0, 20).map(short) : [], group: short(s.group)
      };
    } catch (e) {
      return { loaded: false };
    }
  }

  function capture() {
    var cfg = window.CFG || {};
    var page = 'unknown';
    try { if (window.App && typeof window.App.currentPage === 'function') page = short(window.App.currentPage()) || 'unknown'; } catch (e) { /* unknown */ }
    return {
      schema: 1,
      version: short(window.Api && window.Api.LOCAL_VERSION),
      capturedAt: Date.now(),
      page: page,
      previousPage: short(previousPage),
      download: downloadPart(),
      settings: {
        downloadPathConfigured: !!cfg.dlPath,
        offlinePathConfigured: !!cfg.offlineModsPath,
        launcherConfigured: !!cfg.launcherPath,
        threads: Number(cfg.dlThreads) || 4,
        background: cfg.bgMode === 'transparent' ? 'transparent' : 'render'
      },
      join: joinPart()
    };
  }

  window.AiProductContext = { capture: capture };
})();
