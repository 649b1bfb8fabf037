// What the user does on the table: its events, drag order, the context menu, the main
// action, the folder and the cleanup.
(function (root) {
  'use strict';

  const D = root.DownloadPageParts;

  D.SEARCH_QUIET_MS = 150;

  D.modById = function modById(id) { return D.state.mods.find((m) => m.id === id) || null; };

  D.bindEvents = function bindEvents() {
    // Each key only notes the text: the table follows once the keys rest, so that a burst of
    // keys is taken as fast as it is typed instead of waiting for a redraw per key.
    const searchDraw = D.lib().idleWork(() => D.renderTable(), D.SEARCH_QUIET_MS);
    D.els.search.addEventListener('input', () => {
      D.state.search = D.els.search.value.trim().toLowerCase();
      D.state.sortAnchor = null;
      searchDraw.request();
    });
    for (const d of D.DIMS) {
      D.els.chips[d[0]].addEventListener('click', (ev) => {
        const b = ev.target.closest('.chip');
        if (!b) return;
        const v = b.getAttribute('data-value');
        D.state.sel[d[0]] = v === '' ? null : v;
        D.markChips(d[0]);
        D.state.sortAnchor = null;
        D.renderTable();
      });
    }
    D.els.thead.addEventListener('click', (ev) => {
      const th = ev.target.closest('th[data-sort]');
      if (!th) return;
      const key = th.getAttribute('data-sort');
      if (D.state.sortKey !== key) { D.state.sortKey = key; D.state.sortDir = 1; }
      else if (D.state.sortDir === 1) D.state.sortDir = -1;
      else { D.state.sortKey = null; D.state.sortDir = 1; }
      D.state.sorts = D.state.sortKey ? [{ key: D.state.sortKey, dir: D.state.sortDir }] : [];
      // A header click takes over from an earlier drag order.
      D.state.customOrder = [];
      D.state.sortAnchor = null;
      D.renderTable();
    });
    D.els.thead.addEventListener('change', (ev) => {
      if (!ev.target.classList.contains('check-all')) return;
      if (ev.target.checked) D.state.selected = new Set(D.shown.map((m) => m.id));
      else D.state.selected = new Set();
      D.drawTable(D.shown);
    });
    D.els.tbody.addEventListener('change', (ev) => {
      if (!ev.target.classList.contains('row-check')) return;
      const id = ev.target.closest('tr').getAttribute('data-id');
      if (ev.target.checked) D.state.selected.add(id); else D.state.selected.delete(id);
      const all = D.els.thead.querySelector('.check-all');
      const every = D.shown.length > 0 && D.shown.every((m) => D.state.selected.has(m.id));
      if (all && all.checked !== every) all.checked = every;
      D.updateSelection(D.shown);
    });
    D.els.tbody.addEventListener('dragstart', (ev) => {
      const tr = ev.target.closest && ev.target.closest('tr[data-id]');
      if (!tr) return;
      D.dragId = tr.getAttribute('data-id');
      try { ev.dataTransfer.effectAllowed = 'move'; ev.dataTransfer.setData('text/plain', D.dragId); } catch (_) { /* ignore */ }
    });
    D.els.tbody.addEventListener('dragover', (ev) => {
      const tr = ev.target.closest && ev.target.closest('tr[data-id]');
      if (!tr || D.dragId == null) return;
      ev.preventDefault();
      for (const r of D.els.tbody.querySelectorAll('tr.drag-over')) if (r !== tr) r.classList.remove('drag-over');
      tr.classList.add('drag-over');
    });
    D.els.tbody.addEventListener('dragleave', (ev) => {
      const tr = ev.target.closest && ev.target.closest('tr[data-id]');
      if (tr && !tr.contains(ev.relatedTarget)) tr.classList.remove('drag-over');
    });
    D.els.tbody.addEventListener('drop', (ev) => {
      const tr = ev.target.closest && ev.target.closest('tr[data-id]');
      ev.preventDefault();
      if (!tr || D.dragId == null) return;
      D.dropOn(D.dragId, tr.getAttribute('data-id'));
    });
    D.els.tbody.addEventListener('dragend', () => {
      D.dragId = null;
      for (const r of D.els.tbody.querySelectorAll('tr.drag-over')) r.classList.remove('drag-over');
    });
    D.els.tbody.addEventListener('contextmenu', (ev) => {
      const tr = ev.target.closest('tr[data-id]');
      if (!tr) return;
      ev.preventDefault();
      D.openMenu(tr.getAttribute('data-id'), ev.clientX, ev.clientY);
    });
    D.els.wrap.addEventListener('scroll', D.scheduleRows, { passive: true });
    // The viewport gets its height once the page is shown, and changes it with the window.
    if (typeof root.ResizeObserver === 'function') new root.ResizeObserver(D.scheduleRows).observe(D.els.wrap);
    D.els.wrap.addEventListener('mouseenter', () => { D.pointerInTable = true; });
    D.els.wrap.addEventListener('mouseleave', () => { D.pointerInTable = false; D.resortIfWaiting(); });
    D.els.pathBtn.addEventListener('click', D.chooseFolder);
    D.els.main.addEventListener('click', D.onMain);
    D.els.retry.addEventListener('click', () => { D.getQueue().retryFailed(); });
    D.els.clean.addEventListener('click', D.openCleanup);
  };

  // The drag order lives for the page's life; the configuration has no key for it.
  D.dropOn = function dropOn(fromId, toId) {
    D.dragId = null;
    const ids = D.shown.map((m) => m.id);
    const from = ids.indexOf(fromId), to = ids.indexOf(toId);
    if (from < 0 || to < 0 || from === to) { D.renderTable(); return; }
    ids.splice(from, 1);
    ids.splice(to, 0, fromId);
    D.state.customOrder = ids;
    // The dragged order replaces the header sort, so no header claims an order it no longer has.
    D.state.sortKey = null;
    D.state.sortDir = 1;
    D.state.sorts = [];
    D.renderTable();
  };

  D.closeMenu = function closeMenu() {
    if (D.ctxMenu) { D.ctxMenu.remove(); D.ctxMenu = null; D.resortIfWaiting(); }
  };

  D.openMenu = function openMenu(id, x, y) {
    D.closeMenu();
    const m = D.modById(id);
    if (!m) return;
    const t = D.taskOf(id);
    const q = D.getQueue();
    const local = D.localIndex(D.state.localList).get(D.normName(m.name));
    const items = [];
    if (t && t.status === D.ST.DOWNLOADING) items.push(['暂停下载', () => q.pause(t)]);
    if (t && t.status === D.ST.PAUSED) items.push(['继续下载', () => q.resume(t)]);
    if (t && (t.status === D.ST.FAILED || t.status === D.ST.CANCELED)) items.push(['重试', () => q.retry(t)]);
    if (m.status !== 'ready' && !(t && (D.isActiveStatus(t.status) || t.status === D.ST.PAUSED))) {
      items.push(['下载此模组', () => { if (m.__cached) D.toast(D.LOADING_TEXT, 'err'); else q.startSingle(m); }]);
    }
    items.push(['复制模组名', () => D.copyName(m.name)]);
    if (local) items.push(['打开文件所在位置', () => { Promise.resolve(D.bridge().showItemInFolder(local.path)).catch(() => {}); }]);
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
      b.addEventListener('click', (ev) => { ev.stopPropagation(); D.closeMenu(); it[1](); });
      menu.appendChild(b);
    }
    menu.style.left = '0px';
    menu.style.top = '0px';
    doc.body.appendChild(menu);
    const w = menu.offsetWidth, h = menu.offsetHeight;
    const vw = root.innerWidth, vh = root.innerHeight;
    menu.style.left = Math.max(8, Math.min(x, vw - w - 8)) + 'px';
    menu.style.top = Math.max(8, Math.min(y, vh - h - 8)) + 'px';
    D.ctxMenu = menu;
  };

  D.copyName = async function copyName(name) {
    try {
      await root.navigator.clipboard.writeText(name);
      D.toast('已复制：' + name, 'ok');
    } catch (_) {
      D.toast('复制失败', 'err');
    }
  };

  D.chooseFolder = async function chooseFolder() {
    let folder;
    try { folder = await D.bridge().pickDirectory(); } catch (e) { D.toast((e && e.message) || String(e), 'err'); return; }
    if (!folder) return;
    try {
      const answer = await D.bridge().setConfig('dlPath', folder);
      if (answer && typeof answer === 'object') root.CFG = answer;
    } catch (e) {
      D.toast((e && e.message) || String(e), 'err');
      return;
    }
    D.showPath();
    D.toast('下载路径已设置', 'ok');
    D.state.sortAnchor = null;
    await D.refreshDownloaded();
  };

  D.onMain = function onMain() {
    const q = D.getQueue();
    if (D.state.authPaused) { q.relogin(); return; }
    if (D.anyActive()) { q.cancelAll(); return; }
    q.startBatch(D.selectedVisible());
    D.renderTable();
  };

  // ----- cleanup

  D.openCleanup = async function openCleanup() {
    if (D.anyActive()) { D.toast('请先等待下载完成或取消下载，再清理文件', 'err'); return; }
    if (!D.state.contextReady || !D.state.mods.length || D.state.mods.some((m) => m.__cached)) {
      D.toast('请等待有效的服务器清单加载完成，再清理文件', 'err');
      return;
    }
    try {
      const list = await D.bridge().listLocalMods();
      D.state.localList = Array.isArray(list) ? list : [];
      D.runQuickStatus();
    } catch (_) {
      D.toast('读取本地文件失败，请稍后重试', 'err');
      return;
    }
    const seen = new Set();
    const files = [];
    for (const e of D.state.localOnly) {
      if (seen.has(e.path)) continue;
      seen.add(e.path);
      const parts = String(e.path).replace(/\\/g, '/').split('/');
      files.push({ path: e.path, name: parts[parts.length - 1], size: Number(e.size) || 0 });
    }
    if (!files.length) { D.toast('没有检测到可清理的本地文件', 'ok'); return; }
    const directory = D.cfg().dlPath || '';
    await root.ModCleanup.show({ files, directory, remove: (picked) => D.removeFiles(picked, directory) });
  };

  D.removeFiles = async function removeFiles(picked, directory) {
    const paths = (picked || []).map((f) => f.path);
    if (D.anyActive() || (D.cfg().dlPath || '') !== directory) throw new Error('下载任务或清理目录已变化，请关闭后重新检查。');
    let list;
    try { list = await D.bridge().listLocalMods(); } catch (_) { list = null; }
    if (!Array.isArray(list)) throw new Error('文件清单已变化，请关闭后重新检查。');
    D.state.localList = list;
    D.runQuickStatus();
    const candidates = new Set(D.state.localOnly.map((e) => e.path));
    if (paths.some((p) => !candidates.has(p))) throw new Error('文件清单已变化，请关闭后重新检查。');
    // A download started meanwhile must not see its folder change under it.
    if (D.anyActive()) throw new Error('下载任务或清理目录已变化，请关闭后重新检查。');
    let count = 0;
    let error = '';
    for (let i = 0; i < paths.length; i += 200) {
      try {
        const r = await D.bridge().deleteFiles(paths.slice(i, i + 200));
        count += Number(r && r.deleted) || 0;
      } catch (e) {
        error = (e && e.message) || String(e);
        break;
      }
    }
    let after;
    try {
      after = await D.bridge().listLocalMods();
      if (!Array.isArray(after)) throw new Error('bad list');
    } catch (_) {
      throw new Error('删除操作已提交，但无法重新读取目录确认结果；请关闭后重新检查。');
    }
    D.state.localList = after;
    D.runQuickStatus();
    D.renderTable();
    D.refreshHashes();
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
  };
})(typeof window !== 'undefined' ? window : globalThis);
