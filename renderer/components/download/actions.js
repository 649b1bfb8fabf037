// What the user does on the table: its events, drag order, the context menu, the main
// action, the folder and the cleanup.
(function (root) {
  'use strict';

  const parts = root.DownloadParts = root.DownloadParts || {};

  const SEARCH_QUIET_MS = 150;

  // data: {state, els, ui}; deps: {rules, basics, table: {renderTable, drawTable, markChips,
  // updateSelection, scheduleRows, resortIfWaiting, selectedVisible, showPath, shown},
  // catalogue: {refreshDownloaded, runQuickStatus}, digests: {refreshHashes}, getQueue}.
  parts.createActions = function createActions(data, deps) {
    const { state, els, ui } = data;
    const { rules, basics, table, catalogue, digests, getQueue } = deps;
    // The id of the row being dragged.
    let dragId = null;

    function modById(id) { return state.mods.find((m) => m.id === id) || null; }

    function bindEvents() {
      // Each key only notes the text: the table follows once the keys rest, so that a burst of
      // keys is taken as fast as it is typed instead of waiting for a redraw per key.
      const searchDraw = rules.lib().idleWork(() => table.renderTable(), SEARCH_QUIET_MS);
      els.search.addEventListener('input', () => {
        state.search = els.search.value.trim().toLowerCase();
        state.sortAnchor = null;
        searchDraw.request();
      });
      for (const key of Object.keys(els.chips)) {
        els.chips[key].addEventListener('click', (ev) => {
          const b = ev.target.closest('.chip');
          if (!b) return;
          const v = b.getAttribute('data-value');
          state.sel[key] = v === '' ? null : v;
          table.markChips(key);
          state.sortAnchor = null;
          table.renderTable();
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
        table.renderTable();
      });
      els.thead.addEventListener('change', (ev) => {
        if (!ev.target.classList.contains('check-all')) return;
        if (ev.target.checked) state.selected = new Set(table.shown().map((m) => m.id));
        else state.selected = new Set();
        table.drawTable(table.shown());
      });
      els.tbody.addEventListener('change', (ev) => {
        if (!ev.target.classList.contains('row-check')) return;
        const id = ev.target.closest('tr').getAttribute('data-id');
        if (ev.target.checked) state.selected.add(id); else state.selected.delete(id);
        const all = els.thead.querySelector('.check-all');
        const every = table.shown().length > 0 && table.shown().every((m) => state.selected.has(m.id));
        if (all && all.checked !== every) all.checked = every;
        table.updateSelection(table.shown());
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
      els.wrap.addEventListener('scroll', table.scheduleRows, { passive: true });
      // The viewport gets its height once the page is shown, and changes it with the window.
      if (typeof root.ResizeObserver === 'function') new root.ResizeObserver(table.scheduleRows).observe(els.wrap);
      els.wrap.addEventListener('mouseenter', () => { ui.pointerInTable = true; });
      els.wrap.addEventListener('mouseleave', () => { ui.pointerInTable = false; table.resortIfWaiting(); });
      els.pathBtn.addEventListener('click', chooseFolder);
      els.main.addEventListener('click', onMain);
      els.retry.addEventListener('click', () => { getQueue().retryFailed(); });
      els.clean.addEventListener('click', openCleanup);
    }

    // The drag order lives for the page's life; the configuration has no key for it.
    function dropOn(fromId, toId) {
      dragId = null;
      const ids = table.shown().map((m) => m.id);
      const from = ids.indexOf(fromId), to = ids.indexOf(toId);
      if (from < 0 || to < 0 || from === to) { table.renderTable(); return; }
      ids.splice(from, 1);
      ids.splice(to, 0, fromId);
      state.customOrder = ids;
      // The dragged order replaces the header sort, so no header claims an order it no longer has.
      state.sortKey = null;
      state.sortDir = 1;
      state.sorts = [];
      table.renderTable();
    }

    function closeMenu() {
      if (ui.menu) { ui.menu.remove(); ui.menu = null; table.resortIfWaiting(); }
    }

    function openMenu(id, x, y) {
      closeMenu();
      const m = modById(id);
      if (!m) return;
      const t = basics.taskOf(id);
      const q = getQueue();
      const local = rules.localIndex(state.localList).get(rules.normName(m.name));
      const items = [];
      if (t && t.status === rules.ST.DOWNLOADING) items.push(['暂停下载', () => q.pause(t)]);
      if (t && t.status === rules.ST.PAUSED) items.push(['继续下载', () => q.resume(t)]);
      if (t && (t.status === rules.ST.FAILED || t.status === rules.ST.CANCELED)) items.push(['重试', () => q.retry(t)]);
      if (m.status !== 'ready' && !(t && (rules.isActiveStatus(t.status) || t.status === rules.ST.PAUSED))) {
        items.push(['下载此模组', () => { if (m.__cached) basics.toast(rules.LOADING_TEXT, 'err'); else q.startSingle(m); }]);
      }
      items.push(['复制模组名', () => copyName(m.name)]);
      if (local) items.push(['打开文件所在位置', () => { Promise.resolve(basics.bridge().showItemInFolder(local.path)).catch(() => {}); }]);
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
      ui.menu = menu;
    }

    async function copyName(name) {
      try {
        await root.navigator.clipboard.writeText(name);
        basics.toast('已复制：' + name, 'ok');
      } catch (_) {
        basics.toast('复制失败', 'err');
      }
    }

    async function chooseFolder() {
      let folder;
      try { folder = await basics.bridge().pickDirectory(); } catch (e) { basics.toast((e && e.message) || String(e), 'err'); return; }
      if (!folder) return;
      try {
        const answer = await basics.bridge().setConfig('dlPath', folder);
        if (answer && typeof answer === 'object') root.CFG = answer;
      } catch (e) {
        basics.toast((e && e.message) || String(e), 'err');
        return;
      }
      table.showPath();
      basics.toast('下载路径已设置', 'ok');
      state.sortAnchor = null;
      await catalogue.refreshDownloaded();
    }

    function onMain() {
      const q = getQueue();
      if (state.authPaused) { q.relogin(); return; }
      if (basics.anyActive()) { q.cancelAll(); return; }
      q.startBatch(table.selectedVisible());
      table.renderTable();
    }

    // ----- cleanup

    async function openCleanup() {
      if (basics.anyActive()) { basics.toast('请先等待下载完成或取消下载，再清理文件', 'err'); return; }
      if (!state.contextReady || !state.mods.length || state.mods.some((m) => m.__cached)) {
        basics.toast('请等待有效的服务器清单加载完成，再清理文件', 'err');
        return;
      }
      try {
        const list = await basics.bridge().listLocalMods();
        state.localList = Array.isArray(list) ? list : [];
        catalogue.runQuickStatus();
      } catch (_) {
        basics.toast('读取本地文件失败，请稍后重试', 'err');
        return;
      }
      const seen = new Set();
      const files = [];
      for (const e of state.localOnly) {
        if (seen.has(e.path)) continue;
        seen.add(e.path);
        const pieces = String(e.path).replace(/\\/g, '/').split('/');
        files.push({ path: e.path, name: pieces[pieces.length - 1], size: Number(e.size) || 0 });
      }
      if (!files.length) { basics.toast('没有检测到可清理的本地文件', 'ok'); return; }
      const directory = basics.cfg().dlPath || '';
      await root.ModCleanup.show({ files, directory, remove: (picked) => removeFiles(picked, directory) });
    }

    async function removeFiles(picked, directory) {
      const paths = (picked || []).map((f) => f.path);
      if (basics.anyActive() || (basics.cfg().dlPath || '') !== directory) throw new Error('下载任务或清理目录已变化，请关闭后重新检查。');
      let list;
      try { list = await basics.bridge().listLocalMods(); } catch (_) { list = null; }
      if (!Array.isArray(list)) throw new Error('文件清单已变化，请关闭后重新检查。');
      state.localList = list;
      catalogue.runQuickStatus();
      const candidates = new Set(state.localOnly.map((e) => e.path));
      if (paths.some((p) => !candidates.has(p))) throw new Error('文件清单已变化，请关闭后重新检查。');
      // A download started meanwhile must not see its folder change under it.
      if (basics.anyActive()) throw new Error('下载任务或清理目录已变化，请关闭后重新检查。');
      let count = 0;
      let error = '';
      for (let i = 0; i < paths.length; i += 200) {
        try {
          const r = await basics.bridge().deleteFiles(paths.slice(i, i + 200));
          count += Number(r && r.deleted) || 0;
        } catch (e) {
          error = (e && e.message) || String(e);
          break;
        }
      }
      let after;
      try {
        after = await basics.bridge().listLocalMods();
        if (!Array.isArray(after)) throw new Error('bad list');
      } catch (_) {
        throw new Error('删除操作已提交，但无法重新读取目录确认结果；请关闭后重新检查。');
      }
      state.localList = after;
      catalogue.runQuickStatus();
      table.renderTable();
      digests.refreshHashes();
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

    return { bindEvents, closeMenu };
  };
})(typeof window !== 'undefined' ? window : globalThis);
