// The table: layout, filter chips, the rows drawn for the part in view, sorting, selection and
// the main button.
(function (root) {
  'use strict';

  const parts = root.DownloadParts = root.DownloadParts || {};

  const DIMS = [['series', '分组'], ['kind', '分类'], ['visibility', '可见性']];
  const SORT_TITLES = { name: '点击按文件名排序', size: '点击按大小排序', time: '点击按时间排序；历史记录使用首次收录时间' };
  const SORT_LABELS = { name: '文件名', size: '大小', time: '时间' };
  // Status marks drawn, not typed: the fonts a Linux desktop brings have no pause or cross glyph.
  const ICON_PAUSED = '<svg class="st-icon" viewBox="0 0 12 12" aria-hidden="true"><rect x="2.5" y="2" width="2.4" height="8" rx=".6"/><rect x="7.1" y="2" width="2.4" height="8" rx=".6"/></svg>';
  const ICON_FAILED = '<svg class="st-icon" viewBox="0 0 12 12" aria-hidden="true"><path d="M3 3l6 6M9 3l-6 6" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/></svg>';
  const OVERSCAN = 20;
  const FALLBACK_ROW_PX = 33;
  const FALLBACK_VIEW_PX = 800;
  const collator = (typeof Intl !== 'undefined' && Intl.Collator) ? new Intl.Collator('zh-CN') : null;

  // data: {state, els, session, ui}; deps: {rules, basics, statistics: {updateTotal,
  // refreshOnline, syncRepeats}}.
  parts.createTable = function createTable(data, deps) {
    const { state, els, session, ui } = data;
    const { rules, basics, statistics } = deps;
    // The folder the footer shows.
    let shownPath = null;
    // The chips' options as last drawn, by dimension.
    const chipOptions = { series: null, kind: null, visibility: null };
    let resortTimer = null;
    let resortWaiting = false;
    // The table holds rows only for the part of the list in view (plus a margin); spacer rows
    // stand for the rest, so a large catalogue costs what a screenful does. `shown` is the list
    // in its drawn order; `slots` the drawn rows in order and `slotMods` the record each shows;
    // `rowEls` the same by mod id.
    let shown = [];
    let slots = [];
    let slotMods = [];
    const rowEls = new Map();
    let rowHeight = 0;
    let pads = null;
    let emptyRow = null;
    let rowsFrame = 0;
    let drawn = { first: 0, last: 0 };
    // A status cell is written only when its markup changes.
    const cellHtml = new WeakMap();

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
      Object.assign(els, {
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
      });
      for (const d of DIMS) els.chips[d[0]] = q('.chip-group[data-dim="' + d[0] + '"] .chips');
      showPath();
    }

    // The overlay scroll bar, once the table's events are bound.
    function mountScroll() {
      if (root.OverlayScroll && root.OverlayScroll.mount) {
        try { els.scroll = root.OverlayScroll.mount(els.wrap); } catch (_) { els.scroll = null; }
      }
    }

    function showPath() {
      if (!els.pathText) return;
      const p = basics.cfg().dlPath;
      shownPath = p || '';
      rules.lib().showPathEnds(els.pathText, p ? rules.lib().displayPath(p) : '默认：系统下载文件夹');
      const title = p ? rules.lib().displayPath(p) : '';
      if (els.pathText.title !== title) els.pathText.title = title;
    }

    // ----- chips

    function buildChips() {
      for (const d of DIMS) {
        const key = d[0];
        const set = [];
        for (const m of state.mods) for (const v of rules.lib().filterValues(m[key], key)) if (set.indexOf(v) < 0) set.push(v);
        set.sort((a, b) => (collator ? collator.compare(a, b) : (a < b ? -1 : a > b ? 1 : 0)));
        if (state.sel[key] != null && set.indexOf(state.sel[key]) < 0) state.sel[key] = null;
        const sig = JSON.stringify(set);
        if (chipOptions[key] === sig) { markChips(key); continue; }
        chipOptions[key] = sig;
        const host = els.chips && els.chips[key];
        if (!host) continue;
        host.innerHTML = '<button type="button" class="chip" data-value="">全部</button>' +
          set.map((v) => '<button type="button" class="chip" data-value="' + basics.esc(v) + '">' + basics.esc(v) + '</button>').join('');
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
        return session.listFailure ? '<span class="st st-unknown" title="' + basics.esc(session.listFailure) + '">未能检测</span>'
          : '<span class="st st-checking">检测中…</span>';
      }
      const t = basics.taskOf(m.id);
      const srcSha = t && t.source ? String(t.source.sha256 || '').toLowerCase() : '';
      if (!t || (t.status === rules.ST.DONE && srcSha && srcSha !== String(m.sha256 || '').toLowerCase())) {
        if (m.status === 'ready') return '<span class="st st-ready">● 已就绪</span>';
        if (m.status === 'update') return '<span class="st st-update">● 需更新</span>';
        return '<span class="st st-download">● 需下载</span>';
      }
      switch (t.status) {
        case rules.ST.QUEUED: return '<span class="st st-queued">排队中…</span>';
        case rules.ST.PAUSED: return '<span class="st st-paused">' + (t.authPaused ? '等待重新登录' : ICON_PAUSED + '已暂停') + '</span>';
        case rules.ST.DOWNLOADING:
          if (t.retryText) return '<span class="st st-retry">' + basics.esc(t.retryText) + '</span>';
          if (t.progress == null) return '<span class="st st-connecting">连接中…</span>';
          return '<div class="cell-progress" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="' +
            Number(t.progress).toFixed(1) + '"><i style="width:' + Number(t.progress).toFixed(1) + '%"></i></div>';
        case rules.ST.DONE: return '<span class="st st-done">✓ 已完成</span>';
        case rules.ST.FAILED: return '<span class="st st-failed" title="' + basics.esc(t.error || '失败') + '">' + ICON_FAILED + basics.esc(t.error || '失败') + '</span>';
        case rules.ST.CANCELED: return '<span class="st st-canceled">已取消</span>';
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
      const t = basics.taskOf(m.id);
      const hot = t && (rules.isActiveStatus(t.status) || t.status === rules.ST.PAUSED);
      const badge = (v, cls) => '<span class="badge ' + cls + '" title="' + basics.esc(v || '') + '">' + basics.esc(v || '—') + '</span>';
      return '<tr draggable="true" data-id="' + basics.esc(m.id) + '"' + (hot ? ' class="row-active"' : '') + '>' +
        '<td class="col-check"><input type="checkbox" class="row-check" aria-label="选择 ' + basics.esc(m.name) + '"' +
          (state.selected.has(m.id) ? ' checked' : '') + '></td>' +
        '<td class="col-name" title="' + basics.esc(m.name) + '">' + basics.esc(m.name) + '</td>' +
        '<td class="col-tags"><span class="tags">' + badge(m.series, 'b-series') + badge(m.kind, 'b-kind') + badge(m.visibility, 'b-vis') + '</span></td>' +
        '<td class="col-size">' + basics.esc(rules.lib().formatMB(m.sizeMB)) + '</td>' +
        '<td class="col-time">' + basics.esc(m.updatedDate || '未知') + '</td>' +
        '<td class="col-status">' + statusCellHtml(m) + '</td></tr>';
    }

    function renderTable() {
      if (!els.tbody) return;
      drawTable(rules.visibleOrder(state));
    }

    // Draws rows already in order; a change of selection alone keeps the order it has.
    function drawTable(visible) {
      shown = visible;
      const headBox = drawHead(visible);
      const rowBoxes = drawRows();
      if (headBox || rowBoxes) boxesSet();
      basics.setText(els.count, '共 ' + visible.length + ' 项');
      updateSelection(visible);
      updateMainButton();
      els.wrap.classList.toggle('has-vscroll', els.wrap.scrollHeight - els.wrap.clientHeight > 1);
      basics.syncScroll();
    }

    // Boxes set by a draw fire no change of their own: one from the body lets the check faces follow.
    function boxesSet() {
      els.tbody.dispatchEvent(new root.Event('change', { bubbles: true }));
    }

    // The header is built once; later draws set its box and sort marks in place, so that its
    // elements (the box's check face among them) stay. True when the box was set.
    function drawHead(visible) {
      const all = visible.length > 0 && visible.every((m) => state.selected.has(m.id));
      if (!els.thead.firstChild) {
        els.thead.innerHTML = headHtml(visible);
        return false;
      }
      for (const th of els.thead.querySelectorAll('th[data-sort]')) {
        const key = th.getAttribute('data-sort');
        basics.setText(th.querySelector('.sort-mark'), state.sortKey !== key ? ' ◆' : state.sortDir === 1 ? ' ▲' : ' ▼');
      }
      const box = els.thead.querySelector('.check-all');
      if (!box || box.checked === all) return false;
      box.checked = all;
      return true;
    }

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

    // Brings the table body to the rows in view. The drawn rows are slots that keep their place
    // and elements: a slot whose mod changed is filled with the new one in place, so a sort, a
    // filter or a scroll adds and removes no elements (and no check faces) beyond a change in the
    // number of rows. True when a drawn box's check state was set.
    function drawRows(measured) {
      const tbody = els.tbody;
      drawn = { first: 0, last: 0 };
      if (!shown.length) {
        for (const tr of slots) tr.remove();
        slots = [];
        slotMods = [];
        rowEls.clear();
        if (pads) { pads.top.remove(); pads.bottom.remove(); }
        const text = state.mods.length > 0 ? '没有符合当前筛选或搜索条件的模组'
          : session.listFailure ? '模组清单读取失败：' + session.listFailure + '（稍后会自动重试）'
            : !session.applied ? '正在读取模组清单…'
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
        return false;
      }
      if (emptyRow) { emptyRow.remove(); emptyRow = null; }
      if (!pads) pads = { top: padRow('top'), bottom: padRow('bottom') };
      const { first, last } = rowWindow(OVERSCAN);
      drawn = { first, last };
      const h = rowHeight || FALLBACK_ROW_PX;
      const mods = slotMods;
      const count = last - first;
      // Keyboard focus stays with its mod, not with the slot that showed it.
      const active = root.document.activeElement;
      const focusAt = active && active !== tbody && tbody.contains(active) ? slots.findIndex((tr) => tr.contains(active)) : -1;
      const focusMod = focusAt >= 0 ? mods[focusAt] : null;
      for (let k = count; k < slots.length; k++) slots[k].remove();
      if (slots.length > count) { slots.length = count; mods.length = count; }
      let boxes = false;
      for (let k = 0; k < slots.length; k++) {
        const m = shown[first + k];
        if (mods[k] === m) boxes = refreshRow(slots[k], m) || boxes;
        else { boxes = fillRow(slots[k], m) || boxes; mods[k] = m; }
      }
      if (slots.length < count) {
        const fresh = shown.slice(first + slots.length, last);
        const box = root.document.createElement('tbody');
        box.innerHTML = fresh.map(rowHtml).join('');
        const rows = Array.from(box.rows);
        fresh.forEach((m, i) => {
          cellHtml.set(rows[i].querySelector('.col-status'), statusCellHtml(m));
          slots.push(rows[i]);
          mods.push(m);
        });
      }
      rowEls.clear();
      for (let k = 0; k < count; k++) rowEls.set(mods[k].id, { tr: slots[k], mod: mods[k] });
      if (focusMod && mods[focusAt] !== focusMod) {
        const to = mods.indexOf(focusMod);
        const box = to >= 0 ? slots[to].querySelector('.row-check') : null;
        if (box) box.focus({ preventScroll: true }); else active.blur();
      }
      const nodes = [];
      if (first > 0) { setPad(pads.top, first * h); nodes.push(pads.top); }
      for (const tr of slots) nodes.push(tr);
      if (last < shown.length) { setPad(pads.bottom, (shown.length - last) * h); nodes.push(pads.bottom); }
      const keep = new Set(nodes);
      for (const n of Array.from(tbody.childNodes)) if (!keep.has(n)) n.remove();
      let at = tbody.firstChild;
      for (const n of nodes) {
        if (n === at) at = at.nextSibling;
        else tbody.insertBefore(n, at);
      }
      // Rows are as high as the first drawn one; a first measure or a changed height redraws once.
      if (!measured && remeasured()) return drawRows(true) || boxes;
      return boxes;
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

    // A drawn row that stays shows the current selection, status and activity; true when its box
    // was set.
    function refreshRow(tr, m) {
      const box = tr.querySelector('.row-check');
      const on = state.selected.has(m.id);
      const set = !!box && box.checked !== on;
      if (set) box.checked = on;
      setStatusCell(tr.querySelector('.col-status'), m);
      const t = basics.taskOf(m.id);
      const hot = !!t && (rules.isActiveStatus(t.status) || t.status === rules.ST.PAUSED);
      if (tr.classList.contains('row-active') !== hot) tr.classList.toggle('row-active', hot);
      return set;
    }

    // A drawn row takes another mod: the same texts, titles and states a new row would have.
    function fillRow(tr, m) {
      tr.setAttribute('data-id', m.id);
      if (tr.className) tr.className = '';
      const name = tr.querySelector('.col-name');
      basics.setText(name, m.name);
      name.title = m.name;
      const box = tr.querySelector('.row-check');
      if (box) box.setAttribute('aria-label', '选择 ' + m.name);
      const badges = tr.querySelectorAll('.tags .badge');
      [m.series, m.kind, m.visibility].forEach((v, i) => {
        if (!badges[i]) return;
        badges[i].title = v || '';
        basics.setText(badges[i], v || '—');
      });
      basics.setText(tr.querySelector('.col-size'), rules.lib().formatMB(m.sizeMB));
      basics.setText(tr.querySelector('.col-time'), m.updatedDate || '未知');
      return refreshRow(tr, m);
    }

    // Scrolling and size changes draw the rows that came into view, once per frame, and only
    // when the drawn rows no longer cover the view.
    function scheduleRows() {
      if (rowsFrame || !shown.length) return;
      rowsFrame = root.requestAnimationFrame(() => {
        rowsFrame = 0;
        const w = rowWindow(OVERSCAN / 4);
        if (w.first >= drawn.first && w.last <= drawn.last && !remeasured()) return;
        if (drawRows()) boxesSet();
        basics.syncScroll();
      });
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
        const active = rules.isActiveStatus(task.status) || task.status === rules.ST.PAUSED;
        if (r.tr.classList.contains('row-active') !== active) r.tr.classList.toggle('row-active', active);
      }
      restartResort();
      statistics.updateTotal();
    }

    function restartResort() {
      if (resortTimer) clearTimeout(resortTimer);
      resortTimer = setTimeout(() => {
        resortTimer = null;
        if (basics.anyActive()) return;
        // Rows do not move under the pointer or an open menu: the regrouping waits until it leaves.
        if (ui.pointerInTable || ui.menu) { resortWaiting = true; return; }
        resort();
      }, 1500);
    }

    function resort() {
      resortWaiting = false;
      state.sortAnchor = null;
      renderTable();
    }

    function resortIfWaiting() {
      if (resortWaiting && !ui.pointerInTable && !ui.menu && !basics.anyActive()) resort();
    }

    // In the order in which the ids entered the selection.
    function selectedVisible(visible) {
      const byId = new Map((visible || rules.visibleOrder(state)).map((m) => [m.id, m]));
      return Array.from(state.selected).filter((id) => byId.has(id)).map((id) => byId.get(id));
    }

    // Count and size only: no map of the whole view, and nothing to read with nothing selected.
    function updateSelection(visible) {
      if (!els.selinfo) return;
      const selected = state.selected;
      let count = 0, size = 0;
      if (selected.size) {
        for (const m of visible || rules.visibleOrder(state)) {
          if (!selected.has(m.id)) continue;
          count++;
          size += Number(m.sizeMB) || 0;
        }
      }
      basics.setText(els.selinfo, '已选 ' + count + ' 项 · 合计 ' + rules.lib().formatMB(size));
    }

    function updateMainButton() {
      if (!els.main) return;
      let text, cls;
      if (state.authPaused) { text = '重新登录并继续'; cls = 'primary'; }
      else if (basics.anyActive()) { text = '取消下载'; cls = 'danger'; }
      else { text = '更新/下载'; cls = 'primary'; }
      basics.setText(els.main, text);
      els.main.classList.toggle('primary', cls === 'primary');
      els.main.classList.toggle('danger', cls === 'danger');
      els.retry.hidden = state.authPaused || !state.tasks.some((t) => t.status === rules.ST.FAILED);
      const downloading = basics.anyDownloading();
      if (downloading !== state.statsActive) {
        state.statsActive = downloading;
        statistics.refreshOnline(true);
      }
      statistics.syncRepeats();
    }

    return {
      buildLayout, mountScroll, showPath, buildChips, markChips, renderTable, drawTable, rowHtml,
      updateRow, updateStatusCell, updateMainButton, updateSelection, selectedVisible, scheduleRows,
      restartResort, resortIfWaiting,
      // The folder the footer shows, the list in its drawn order, the measured row height and
      // whether a regrouping is due.
      shownPath: () => shownPath,
      shown: () => shown,
      rowHeight: () => rowHeight,
      resortPending: () => resortTimer !== null
    };
  };
})(typeof window !== 'undefined' ? window : globalThis);
