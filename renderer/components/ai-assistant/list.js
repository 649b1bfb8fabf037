// The assistant's conversation list in the sidebar: search, order by time or by hand, pinning,
// dragging, choosing, making and deleting a conversation. The header names the open one.
(function () {
  'use strict';

  var AC = window.AiCommon;
  var str = AC.str, el = AC.el, button = AC.button, overlayScroll = AC.overlayScroll;
  var AH = window.AiHistory;
  var newSession = AH.newSession, sessionTitle = AH.sessionTitle, sessionBucket = AH.sessionBucket;

  var BUCKETS = { pinned: '置顶', today: '今天', yesterday: '昨天', earlier: '更早' };
  var ORDER = ['pinned', 'today', 'yesterday', 'earlier'];

  function matches(s, q) {
    if (!q) return true;
    var has = function (t) { return str(t).toLocaleLowerCase().indexOf(q) >= 0; };
    return has(sessionTitle(s)) || has(s.draft) || s.messages.some(function (m) { return has(m.content); });
  }

  function dropAfter(row, ev) {
    var r = row.getBoundingClientRect();
    return ev.clientY > r.top + r.height / 2;
  }

  // Built into `sideHost`. st: the page's state. deps: title (the header's element), active(),
  // pinnedCount(), info(text, error, session), save(), paintControls(), hideTips(),
  // openRename(session), openTrash(), retry() (the retry button's load), draft() and
  // showDraft(text) (the composer's text), focusComposer(), chatScroll() (the chat's scroll
  // offset), showChat(session) (draws the conversation and its support panel).
  function createList(sideHost, st, deps) {
    var title = deps.title;
    var side = el('div', 'ai-side');
    var search = el('input', 'ai-search');
    search.type = 'search';
    search.placeholder = '搜索会话';
    search.setAttribute('aria-label', '搜索会话');
    var newBtn = button('btn primary ai-new', '新会话');
    var listHead = el('div', 'ai-list-head');
    listHead.appendChild(el('span', 'ai-list-title', '会话'));
    var orderBtn = button('ai-icon ai-order', '排序');
    var trashBtn = button('ai-icon ai-trash', '回收站');
    listHead.append(orderBtn, trashBtn);
    var list = el('div', 'ai-list');
    list.setAttribute('role', 'list');
    var retry = button('btn ai-retry', '重新连接');
    retry.hidden = true;
    side.append(search, newBtn, listHead, list, retry);
    sideHost.appendChild(side);

    var dragging = null;

    // Near the list's top or bottom edge a drag scrolls it.
    list.addEventListener('dragover', function (ev) {
      if (!dragging) return;
      var r = list.getBoundingClientRect();
      if (ev.clientY < r.top + 35) list.scrollTop -= 18;
      else if (ev.clientY > r.bottom - 35) list.scrollTop += 18;
    });
    list.addEventListener('dragleave', function (ev) { if (!list.contains(ev.relatedTarget)) clearDropMarks(); });

    newBtn.addEventListener('click', newConversation);
    search.addEventListener('input', function () { st.search = search.value; drawList(); });
    orderBtn.addEventListener('click', function () {
      st.sessionView = st.sessionView === 'time' ? 'custom' : 'time';
      drawList();
      deps.save();
    });
    trashBtn.addEventListener('click', function () { deps.openTrash(); });
    retry.addEventListener('click', function () { deps.retry(); });
    if (typeof ResizeObserver === 'function') new ResizeObserver(markOverflow).observe(list);
    overlayScroll(list);

    function rowNote(s) {
      var n = s === st.answering ? '正在回答…' : str(s.draft).trim() ? '有草稿' :
        s.messages.length ? Math.ceil(s.messages.length / 2) + ' 个问题' : '新会话';
      return (s.pinned ? '已置顶 · ' : '') + n;
    }

    function drawList() {
      // The header names the open conversation as its row does: the first question, a rename or
      // the draft change it.
      var open = deps.active();
      var heading = open ? sessionTitle(open) : 'AI 问题助手';
      if (title.textContent !== heading) title.textContent = heading;
      var q = st.search.toLocaleLowerCase();
      var shown = st.sessions.filter(function (s) { return matches(s, q); });
      deps.hideTips();
      list.replaceChildren();
      var ol = st.sessionView === 'time' ? '当前按时间分组，点击切换自定顺序' : '当前为自定顺序，点击按时间分组';
      orderBtn.setAttribute('aria-label', ol);
      orderBtn.dataset.tip = ol;
      trashBtn.setAttribute('aria-label', '回收站' + (st.trash.length ? '，' + st.trash.length + '个会话' : ''));
      if (!shown.length) { list.appendChild(el('div', 'ai-list-empty', '没有匹配的会话')); return; }
      var now = Date.now();
      if (st.sessionView === 'time') {
        var rank = function (s) { return ORDER.indexOf(sessionBucket(s, now)); };
        shown = shown.map(function (s, i) { return { s: s, i: i }; })
          .sort(function (a, b) { return rank(a.s) - rank(b.s) || a.i - b.i; }).map(function (x) { return x.s; });
      }
      var lastBucket = null;
      shown.forEach(function (s) {
        if (st.sessionView === 'time') {
          var b = sessionBucket(s, now);
          if (b !== lastBucket) { list.appendChild(el('div', 'ai-list-heading', BUCKETS[b])); lastBucket = b; }
        }
        list.appendChild(rowOf(s));
      });
      markOverflow();
    }

    function markOverflow() {
      list.querySelectorAll('.ai-row-title').forEach(function (t) { t.classList.toggle('overflow', t.scrollWidth > t.clientWidth); });
    }

    function rowOf(s) {
      var row = el('div', 'ai-row' + (s.id === st.activeId ? ' active' : ''));
      row.setAttribute('role', 'listitem');
      row.tabIndex = 0;
      row.dataset.id = s.id;
      var text = el('div', 'ai-row-text');
      var t = el('div', 'ai-row-title', sessionTitle(s));
      text.append(t, el('div', 'ai-row-note', rowNote(s)));
      var acts = el('div', 'ai-row-actions');
      var ren = button('ai-icon', '改', '重命名会话');
      var pin = button('ai-icon', s.pinned ? '★' : '☆', s.pinned ? '取消置顶' : '置顶会话');
      var del = button('ai-icon', '×', '删除会话');
      if (!st.ready || s === st.answering) { del.disabled = true; del.dataset.tip = '请先停止回答，再删除此会话'; }
      [ren, pin, del].forEach(function (b) { b.removeAttribute('title'); });
      acts.append(ren, pin, del);
      row.append(text, acts);
      row.draggable = true;
      row.addEventListener('dragstart', function (ev) {
        dragging = s;
        row.classList.add('dragging');
        if (ev.dataTransfer) { ev.dataTransfer.effectAllowed = 'move'; ev.dataTransfer.setData('text/plain', s.id); }
      });
      row.addEventListener('dragend', function () { dragging = null; row.classList.remove('dragging'); clearDropMarks(); });
      row.addEventListener('dragover', function (ev) {
        if (!dragging || dragging === s || dragging.pinned !== s.pinned) return;
        ev.preventDefault();
        if (ev.dataTransfer) ev.dataTransfer.dropEffect = 'move';
        var after = dropAfter(row, ev);
        clearDropMarks();
        row.classList.add(after ? 'drop-after' : 'drop-before');
      });
      row.addEventListener('drop', function (ev) {
        if (!dragging || dragging === s || dragging.pinned !== s.pinned) return;
        ev.preventDefault();
        var moved = dragging;
        dragging = null;
        clearDropMarks();
        moveNextTo(moved, s, dropAfter(row, ev));
      });
      row.addEventListener('click', function (ev) { if (!ev.target.closest('.ai-row-actions button')) select(s.id); });
      t.addEventListener('dblclick', function () { deps.openRename(s); });
      ren.addEventListener('click', function () { deps.openRename(s); });
      pin.addEventListener('click', function () { togglePin(s); });
      del.addEventListener('click', function () { remove(s); });
      row.addEventListener('keydown', function (ev) {
        if (!ev.altKey || (ev.key !== 'ArrowUp' && ev.key !== 'ArrowDown')) return;
        ev.preventDefault();
        move(s, ev.key === 'ArrowUp' ? -1 : 1);
      });
      return row;
    }

    // ---- drag and drop: only among conversations of the same pinned state

    function clearDropMarks() {
      list.querySelectorAll('.drop-before, .drop-after').forEach(function (r) { r.classList.remove('drop-before', 'drop-after'); });
    }
    function moveNextTo(s, target, after) {
      if (s === target || s.pinned !== target.pinned) return;
      var from = st.sessions.indexOf(s);
      if (from < 0 || st.sessions.indexOf(target) < 0) return;
      if (st.sessionView === 'time' && sessionBucket(s) !== sessionBucket(target)) st.sessionView = 'custom';
      st.sessions.splice(from, 1);
      st.sessions.splice(st.sessions.indexOf(target) + (after ? 1 : 0), 0, s);
      drawList();
      deps.save();
    }

    function move(s, dir) {
      var i = st.sessions.indexOf(s);
      var j = i + dir;
      var other = st.sessions[j];
      if (!other || other.pinned !== s.pinned) return;
      if (st.sessionView === 'time' && sessionBucket(s) !== sessionBucket(other)) st.sessionView = 'custom';
      st.sessions[i] = other;
      st.sessions[j] = s;
      drawList();
      var r = list.querySelector('.ai-row[data-id="' + s.id + '"]');
      if (r) r.focus();
      deps.save();
    }

    function togglePin(s) {
      var i = st.sessions.indexOf(s);
      if (i < 0) return;
      st.sessions.splice(i, 1);
      s.pinned = !s.pinned;
      st.sessions.splice(s.pinned ? 0 : deps.pinnedCount(), 0, s);
      drawList();
      if (s.pinned) list.scrollTop = 0;
      deps.save();
    }

    // ---- the open conversation

    function leaveActive() {
      var a = deps.active();
      if (!a) return;
      a.draft = deps.draft();
      a.scroll = deps.chatScroll();
    }

    function showSession(s) {
      title.textContent = sessionTitle(s);
      deps.showDraft(str(s.draft));
      deps.showChat(s);
      deps.info(s.status, s.error, s);
      deps.paintControls();
    }

    function select(id) {
      if (window.ToolboxPage && window.ToolboxPage.selectTab) window.ToolboxPage.selectTab(0);
      var s = st.sessions.find(function (x) { return x.id === id; });
      if (!s) return;
      if (s.id !== st.activeId) leaveActive();
      st.activeId = s.id;
      showSession(s);
      drawList();
      deps.save();
    }

    function create(fields) {
      var s = newSession(Date.now());
      Object.keys(fields || {}).forEach(function (k) { s[k] = fields[k]; });
      st.sessions.splice(deps.pinnedCount(), 0, s);
      return s;
    }

    function clearSearch() {
      st.search = '';
      search.value = '';
    }

    function newConversation() {
      if (!st.ready) return;
      clearSearch();
      var reuse = st.sessions.find(function (s) { return !s.messages.length && !str(s.draft).trim(); });
      var s = reuse || create({});
      select(s.id);
      list.scrollTop = 0;
      deps.focusComposer();
    }

    function remove(s) {
      if (!st.ready || s === st.answering) return;
      leaveActive();
      var i = st.sessions.indexOf(s);
      if (i < 0) return;
      var copy = Object.assign({}, s, { deletedAt: Date.now(), previousIndex: i });
      st.trash.unshift(copy);
      st.sessions.splice(i, 1);
      if (!st.sessions.length) st.sessions.push(newSession(Date.now()));
      if (s.id === st.activeId) {
        st.activeId = (st.sessions[i] || st.sessions[st.sessions.length - 1]).id;
        showSession(deps.active());
      }
      drawList();
      deps.save();
    }

    return {
      side: side, draw: drawList, showSession: showSession, select: select, create: create,
      clearSearch: clearSearch, showRetry: function (shown) { retry.hidden = !shown; }
    };
  }

  (window.AiAssistantParts = window.AiAssistantParts || {}).createList = createList;
})();
