// The table: layout, filter chips, the rows drawn for the part in view, sorting, selection and
// the main button.
(function (root) {
  'use strict';

  const D = root.DownloadPageParts;

  D.buildLayout = function buildLayout(section) {
    section.innerHTML =
      '<div class="dl-layout">' +
        '<aside class="card dl-side">' +
          '<div class="card-title">筛选</div>' +
          '<div class="dl-chips">' + D.DIMS.map((d) =>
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
            '<div class="dl-path"><span class="dl-path-title">设置下载路径</span><span class="dl-path-text" id="dl-path-text"></span><button type="button" class="btn ghost small" id="dl-path-btn">选择</button></div>' +
            '<div class="dl-actions">' +
              '<button type="button" class="btn ghost" id="dl-clean">删除无用模组</button>' +
              '<button type="button" class="btn ghost" id="dl-retry" hidden>重试失败项</button>' +
              '<button type="button" class="btn primary" id="dl-main" data-changes-meaning>更新/下载</button>' +
            '</div>' +
          '</div>' +
        '</section>' +
      '</div>';
    const q = (sel) => section.querySelector(sel);
    D.els = {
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
    for (const d of D.DIMS) D.els.chips[d[0]] = q('.chip-group[data-dim="' + d[0] + '"] .chips');
    D.showPath();
    D.bindEvents();
    if (root.OverlayScroll && root.OverlayScroll.mount) {
      try { D.els.scroll = root.OverlayScroll.mount(D.els.wrap); } catch (_) { D.els.scroll = null; }
    }
  };

  D.shownPath = null;

  D.showPath = function showPath() {
    if (!D.els.pathText) return;
    const p = D.cfg().dlPath;
    D.shownPath = p || '';
    D.lib().showPathEnds(D.els.pathText, p ? D.lib().displayPath(p) : '默认：系统下载文件夹');
    const title = p ? D.lib().displayPath(p) : '';
    if (D.els.pathText.title !== title) D.els.pathText.title = title;
  };

  // ----- chips

  D.collator = (typeof Intl !== 'undefined' && Intl.Collator) ? new Intl.Collator('zh-CN') : null;

  D.buildChips = function buildChips() {
    for (const d of D.DIMS) {
      const key = d[0];
      const set = [];
      for (const m of D.state.mods) for (const v of D.lib().filterValues(m[key], key)) if (set.indexOf(v) < 0) set.push(v);
      set.sort((a, b) => (D.collator ? D.collator.compare(a, b) : (a < b ? -1 : a > b ? 1 : 0)));
      if (D.state.sel[key] != null && set.indexOf(D.state.sel[key]) < 0) D.state.sel[key] = null;
      const sig = JSON.stringify(set);
      if (D.chipOptions[key] === sig) { D.markChips(key); continue; }
      D.chipOptions[key] = sig;
      const host = D.els.chips && D.els.chips[key];
      if (!host) continue;
      host.innerHTML = '<button type="button" class="chip" data-value="">全部</button>' +
        set.map((v) => '<button type="button" class="chip" data-value="' + D.esc(v) + '">' + D.esc(v) + '</button>').join('');
      D.markChips(key);
    }
  };

  D.markChips = function markChips(key) {
    const host = D.els.chips && D.els.chips[key];
    if (!host) return;
    for (const b of host.querySelectorAll('.chip')) {
      const v = b.getAttribute('data-value');
      const on = (D.state.sel[key] == null && v === '') || v === D.state.sel[key];
      b.classList.toggle('active', on);
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
    }
  };

  // ----- table

  D.statusCellHtml = function statusCellHtml(m) {
    if (m.__cached) {
      return D.listFailure ? '<span class="st st-unknown" title="' + D.esc(D.listFailure) + '">未能检测</span>'
        : '<span class="st st-checking">检测中…</span>';
    }
    const t = D.taskOf(m.id);
    const srcSha = t && t.source ? String(t.source.sha256 || '').toLowerCase() : '';
    if (!t || (t.status === D.ST.DONE && srcSha && srcSha !== String(m.sha256 || '').toLowerCase())) {
      if (m.status === 'ready') return '<span class="st st-ready">● 已就绪</span>';
      if (m.status === 'update') return '<span class="st st-update">● 需更新</span>';
      return '<span class="st st-download">● 需下载</span>';
    }
    switch (t.status) {
      case D.ST.QUEUED: return '<span class="st st-queued">排队中…</span>';
      case D.ST.PAUSED: return '<span class="st st-paused">' + (t.authPaused ? '等待重新登录' : D.ICON_PAUSED + '已暂停') + '</span>';
      case D.ST.DOWNLOADING:
        if (t.retryText) return '<span class="st st-retry">' + D.esc(t.retryText) + '</span>';
        if (t.progress == null) return '<span class="st st-connecting">连接中…</span>';
        return '<div class="cell-progress" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="' +
          Number(t.progress).toFixed(1) + '"><i style="width:' + Number(t.progress).toFixed(1) + '%"></i></div>';
      case D.ST.DONE: return '<span class="st st-done">✓ 已完成</span>';
      case D.ST.FAILED: return '<span class="st st-failed" title="' + D.esc(t.error || '失败') + '">' + D.ICON_FAILED + D.esc(t.error || '失败') + '</span>';
      case D.ST.CANCELED: return '<span class="st st-canceled">已取消</span>';
      default: return '';
    }
  };

  D.headHtml = function headHtml(visible) {
    const all = visible.length > 0 && visible.every((m) => D.state.selected.has(m.id));
    const th = (key) => {
      const mark = D.state.sortKey !== key ? ' ◆' : D.state.sortDir === 1 ? ' ▲' : ' ▼';
      return '<th class="sortable" data-sort="' + key + '" title="' + D.SORT_TITLES[key] + '">' + D.SORT_LABELS[key] +
        '<span class="sort-mark">' + mark + '</span></th>';
    };
    return '<tr><th class="col-check"><input type="checkbox" class="check-all" aria-label="全选"' + (all ? ' checked' : '') + '></th>' +
      th('name') + '<th class="col-tags">分类</th>' + th('size') + th('time') + '<th class="col-status">状态</th></tr>';
  };

  D.rowHtml = function rowHtml(m) {
    const t = D.taskOf(m.id);
    const hot = t && (D.isActiveStatus(t.status) || t.status === D.ST.PAUSED);
    const badge = (v, cls) => '<span class="badge ' + cls + '" title="' + D.esc(v || '') + '">' + D.esc(v || '—') + '</span>';
    return '<tr draggable="true" data-id="' + D.esc(m.id) + '"' + (hot ? ' class="row-active"' : '') + '>' +
      '<td class="col-check"><input type="checkbox" class="row-check" aria-label="选择 ' + D.esc(m.name) + '"' +
        (D.state.selected.has(m.id) ? ' checked' : '') + '></td>' +
      '<td class="col-name" title="' + D.esc(m.name) + '">' + D.esc(m.name) + '</td>' +
      '<td class="col-tags"><span class="tags">' + badge(m.series, 'b-series') + badge(m.kind, 'b-kind') + badge(m.visibility, 'b-vis') + '</span></td>' +
      '<td class="col-size">' + D.esc(D.lib().formatMB(m.sizeMB)) + '</td>' +
      '<td class="col-time">' + D.esc(m.updatedDate || '未知') + '</td>' +
      '<td class="col-status">' + D.statusCellHtml(m) + '</td></tr>';
  };

  D.renderTable = function renderTable() {
    if (!D.els.tbody) return;
    D.drawTable(D.visibleOrder(D.state));
  };

  // Draws rows already in order; a change of selection alone keeps the order it has.
  D.drawTable = function drawTable(visible) {
    D.shown = visible;
    const headBox = D.drawHead(visible);
    const rowBoxes = D.drawRows();
    if (headBox || rowBoxes) D.boxesSet();
    D.setText(D.els.count, '共 ' + visible.length + ' 项');
    D.updateSelection(visible);
    D.updateMainButton();
    D.els.wrap.classList.toggle('has-vscroll', D.els.wrap.scrollHeight - D.els.wrap.clientHeight > 1);
    D.syncScroll();
  };

  // Boxes set by a draw fire no change of their own: one from the body lets the check faces follow.
  D.boxesSet = function boxesSet() {
    D.els.tbody.dispatchEvent(new root.Event('change', { bubbles: true }));
  };

  // The header is built once; later draws set its box and sort marks in place, so that its
  // elements (the box's check face among them) stay. True when the box was set.
  D.drawHead = function drawHead(visible) {
    const all = visible.length > 0 && visible.every((m) => D.state.selected.has(m.id));
    if (!D.els.thead.firstChild) {
      D.els.thead.innerHTML = D.headHtml(visible);
      return false;
    }
    for (const th of D.els.thead.querySelectorAll('th[data-sort]')) {
      const key = th.getAttribute('data-sort');
      D.setText(th.querySelector('.sort-mark'), D.state.sortKey !== key ? ' ◆' : D.state.sortDir === 1 ? ' ▲' : ' ▼');
    }
    const box = D.els.thead.querySelector('.check-all');
    if (!box || box.checked === all) return false;
    box.checked = all;
    return true;
  };

  D.OVERSCAN = 20;
  D.FALLBACK_ROW_PX = 33;
  D.FALLBACK_VIEW_PX = 800;

  // The rows of `shown` that the viewport shows, with `margin` more on each side.
  D.rowWindow = function rowWindow(margin) {
    const h = D.rowHeight || D.FALLBACK_ROW_PX;
    const top = Math.max(0, D.els.wrap.scrollTop - D.els.thead.offsetHeight);
    const view = D.els.wrap.clientHeight > 0 ? D.els.wrap.clientHeight : D.FALLBACK_VIEW_PX;
    const first = Math.min(D.shown.length, Math.max(0, Math.floor(top / h) - margin));
    const last = Math.min(D.shown.length, Math.ceil((top + view) / h) + margin);
    return { first, last: Math.max(first, last) };
  };

  D.padRow = function padRow(which) {
    const tr = root.document.createElement('tr');
    tr.className = 'row-pad row-pad-' + which;
    tr.setAttribute('aria-hidden', 'true');
    const td = root.document.createElement('td');
    td.colSpan = 6;
    td.style.padding = '0';
    td.style.border = '0';
    tr.appendChild(td);
    return tr;
  };

  D.setPad = function setPad(tr, px) {
    const v = px + 'px';
    if (tr.firstChild.style.height !== v) tr.firstChild.style.height = v;
  };

  // Brings the table body to the rows in view. The drawn rows are slots that keep their place
  // and elements: a slot whose mod changed is filled with the new one in place, so a sort, a
  // filter or a scroll adds and removes no elements (and no check faces) beyond a change in the
  // number of rows. True when a drawn box's check state was set.
  D.drawRows = function drawRows(measured) {
    const tbody = D.els.tbody;
    D.drawn = { first: 0, last: 0 };
    if (!D.shown.length) {
      for (const tr of D.slots) tr.remove();
      D.slots = [];
      D.slotMods = [];
      D.rowEls.clear();
      if (D.pads) { D.pads.top.remove(); D.pads.bottom.remove(); }
      const text = D.state.mods.length > 0 ? '没有符合当前筛选或搜索条件的模组'
        : D.listFailure ? '模组清单读取失败：' + D.listFailure + '（稍后会自动重试）'
          : !D.applied ? '正在读取模组清单…'
            : '模组清单为空：请确认已登录且服务器已配置模组（网络异常请稍后重试）';
      if (!D.emptyRow || D.emptyRow.textContent !== text) {
        const tr = root.document.createElement('tr');
        tr.className = 'row-empty';
        const td = root.document.createElement('td');
        td.colSpan = 6;
        td.textContent = text;
        tr.appendChild(td);
        if (D.emptyRow) D.emptyRow.replaceWith(tr); else tbody.appendChild(tr);
        D.emptyRow = tr;
      }
      return false;
    }
    if (D.emptyRow) { D.emptyRow.remove(); D.emptyRow = null; }
    if (!D.pads) D.pads = { top: D.padRow('top'), bottom: D.padRow('bottom') };
    const { first, last } = D.rowWindow(D.OVERSCAN);
    D.drawn = { first, last };
    const h = D.rowHeight || D.FALLBACK_ROW_PX;
    const slots = D.slots, mods = D.slotMods;
    const count = last - first;
    // Keyboard focus stays with its mod, not with the slot that showed it.
    const active = root.document.activeElement;
    const focusAt = active && active !== tbody && tbody.contains(active) ? slots.findIndex((tr) => tr.contains(active)) : -1;
    const focusMod = focusAt >= 0 ? mods[focusAt] : null;
    for (let k = count; k < slots.length; k++) slots[k].remove();
    if (slots.length > count) { slots.length = count; mods.length = count; }
    let boxes = false;
    for (let k = 0; k < slots.length; k++) {
      const m = D.shown[first + k];
      if (mods[k] === m) boxes = D.refreshRow(slots[k], m) || boxes;
      else { boxes = D.fillRow(slots[k], m) || boxes; mods[k] = m; }
    }
    if (slots.length < count) {
      const fresh = D.shown.slice(first + slots.length, last);
      const box = root.document.createElement('tbody');
      box.innerHTML = fresh.map(D.rowHtml).join('');
      const rows = Array.from(box.rows);
      fresh.forEach((m, i) => {
        D.cellHtml.set(rows[i].querySelector('.col-status'), D.statusCellHtml(m));
        slots.push(rows[i]);
        mods.push(m);
      });
    }
    D.rowEls.clear();
    for (let k = 0; k < count; k++) D.rowEls.set(mods[k].id, { tr: slots[k], mod: mods[k] });
    if (focusMod && mods[focusAt] !== focusMod) {
      const to = mods.indexOf(focusMod);
      const box = to >= 0 ? slots[to].querySelector('.row-check') : null;
      if (box) box.focus({ preventScroll: true }); else active.blur();
    }
    const nodes = [];
    if (first > 0) { D.setPad(D.pads.top, first * h); nodes.push(D.pads.top); }
    for (const tr of slots) nodes.push(tr);
    if (last < D.shown.length) { D.setPad(D.pads.bottom, (D.shown.length - last) * h); nodes.push(D.pads.bottom); }
    const keep = new Set(nodes);
    for (const n of Array.from(tbody.childNodes)) if (!keep.has(n)) n.remove();
    let at = tbody.firstChild;
    for (const n of nodes) {
      if (n === at) at = at.nextSibling;
      else tbody.insertBefore(n, at);
    }
    // Rows are as high as the first drawn one; a first measure or a changed height redraws once.
    if (!measured && D.remeasured()) return D.drawRows(true) || boxes;
    return boxes;
  };

  // Measures a drawn row (a hidden page has none to measure); true when the height changed.
  D.remeasured = function remeasured() {
    const m = D.shown[D.drawn.first];
    const r = m && D.drawn.first < D.drawn.last ? D.rowEls.get(m.id) : null;
    const px = r ? r.tr.getBoundingClientRect().height : 0;
    if (!(px > 0) || Math.abs(px - D.rowHeight) <= 0.01) return false;
    D.rowHeight = px;
    return true;
  };

  // A drawn row that stays shows the current selection, status and activity; true when its box
  // was set.
  D.refreshRow = function refreshRow(tr, m) {
    const box = tr.querySelector('.row-check');
    const on = D.state.selected.has(m.id);
    const set = !!box && box.checked !== on;
    if (set) box.checked = on;
    D.setStatusCell(tr.querySelector('.col-status'), m);
    const t = D.taskOf(m.id);
    const hot = !!t && (D.isActiveStatus(t.status) || t.status === D.ST.PAUSED);
    if (tr.classList.contains('row-active') !== hot) tr.classList.toggle('row-active', hot);
    return set;
  };

  // A drawn row takes another mod: the same texts, titles and states a new row would have.
  D.fillRow = function fillRow(tr, m) {
    tr.setAttribute('data-id', m.id);
    if (tr.className) tr.className = '';
    const name = tr.querySelector('.col-name');
    D.setText(name, m.name);
    name.title = m.name;
    const box = tr.querySelector('.row-check');
    if (box) box.setAttribute('aria-label', '选择 ' + m.name);
    const badges = tr.querySelectorAll('.tags .badge');
    [m.series, m.kind, m.visibility].forEach((v, i) => {
      if (!badges[i]) return;
      badges[i].title = v || '';
      D.setText(badges[i], v || '—');
    });
    D.setText(tr.querySelector('.col-size'), D.lib().formatMB(m.sizeMB));
    D.setText(tr.querySelector('.col-time'), m.updatedDate || '未知');
    return D.refreshRow(tr, m);
  };

  // Scrolling and size changes draw the rows that came into view, once per frame, and only
  // when the drawn rows no longer cover the view.
  D.scheduleRows = function scheduleRows() {
    if (D.rowsFrame || !D.shown.length) return;
    D.rowsFrame = root.requestAnimationFrame(() => {
      D.rowsFrame = 0;
      const w = D.rowWindow(D.OVERSCAN / 4);
      if (w.first >= D.drawn.first && w.last <= D.drawn.last && !D.remeasured()) return;
      if (D.drawRows()) D.boxesSet();
      D.syncScroll();
    });
  };

  D.setText = function setText(el, text) {
    if (el && el.textContent !== text) el.textContent = text;
  };

  D.syncScroll = function syncScroll() {
    if (D.els.scroll && typeof D.els.scroll.sync === 'function') { try { D.els.scroll.sync(); } catch (_) { /* ignore */ } }
  };

  D.rowOf = function rowOf(id) {
    const r = D.rowEls.get(id);
    return r ? r.tr : null;
  };

  D.updateStatusCell = function updateStatusCell(m) {
    const tr = D.rowOf(m.id);
    if (!tr) return;
    D.setStatusCell(tr.querySelector('.col-status'), m);
  };

  // A status cell is written only when its markup changes.
  D.cellHtml = new WeakMap();
  D.setStatusCell = function setStatusCell(td, m) {
    if (!td) return;
    const html = D.statusCellHtml(m);
    if (D.cellHtml.get(td) === html) return;
    td.innerHTML = html;
    D.cellHtml.set(td, html);
  };

  D.updateRow = function updateRow(task) {
    const r = D.rowEls.get(task.modId);
    if (r) {
      D.setStatusCell(r.tr.querySelector('.col-status'), r.mod);
      const active = D.isActiveStatus(task.status) || task.status === D.ST.PAUSED;
      if (r.tr.classList.contains('row-active') !== active) r.tr.classList.toggle('row-active', active);
    }
    D.restartResort();
    D.updateTotal();
  };

  D.restartResort = function restartResort() {
    if (D.resortTimer) clearTimeout(D.resortTimer);
    D.resortTimer = setTimeout(() => {
      D.resortTimer = null;
      if (D.anyActive()) return;
      // Rows do not move under the pointer or an open menu: the regrouping waits until it leaves.
      if (D.pointerInTable || D.ctxMenu) { D.resortWaiting = true; return; }
      D.resort();
    }, 1500);
  };

  D.resort = function resort() {
    D.resortWaiting = false;
    D.state.sortAnchor = null;
    D.renderTable();
  };

  D.resortIfWaiting = function resortIfWaiting() {
    if (D.resortWaiting && !D.pointerInTable && !D.ctxMenu && !D.anyActive()) D.resort();
  };

  // In the order in which the ids entered the selection.
  D.selectedVisible = function selectedVisible(visible) {
    const byId = new Map((visible || D.visibleOrder(D.state)).map((m) => [m.id, m]));
    return Array.from(D.state.selected).filter((id) => byId.has(id)).map((id) => byId.get(id));
  };

  // Count and size only: no map of the whole view, and nothing to read with nothing selected.
  D.updateSelection = function updateSelection(visible) {
    if (!D.els.selinfo) return;
    const selected = D.state.selected;
    let count = 0, size = 0;
    if (selected.size) {
      for (const m of visible || D.visibleOrder(D.state)) {
        if (!selected.has(m.id)) continue;
        count++;
        size += Number(m.sizeMB) || 0;
      }
    }
    D.setText(D.els.selinfo, '已选 ' + count + ' 项 · 合计 ' + D.lib().formatMB(size));
  };

  D.updateMainButton = function updateMainButton() {
    if (!D.els.main) return;
    let text, cls;
    if (D.state.authPaused) { text = '重新登录并继续'; cls = 'primary'; }
    else if (D.anyActive()) { text = '取消下载'; cls = 'danger'; }
    else { text = '更新/下载'; cls = 'primary'; }
    D.setText(D.els.main, text);
    D.els.main.classList.toggle('primary', cls === 'primary');
    D.els.main.classList.toggle('danger', cls === 'danger');
    D.els.retry.hidden = D.state.authPaused || !D.state.tasks.some((t) => t.status === D.ST.FAILED);
    const downloading = D.anyDownloading();
    if (downloading !== D.state.statsActive) {
      D.state.statsActive = downloading;
      D.refreshOnline(true);
    }
    D.syncRepeats();
  };
})(typeof window !== 'undefined' ? window : globalThis);
