// The assistant's conversation list in the sidebar: search, order by time or by hand, pinning,
// dragging, choosing, making and deleting a conversation. The header names the open one.
(function (P) {
  'use strict';

  var AC = window.AiCommon;
  var str = AC.str, el = AC.el, button = AC.button;
  var AH = window.AiHistory;
  var newSession = AH.newSession, sessionTitle = AH.sessionTitle, sessionBucket = AH.sessionBucket;

  P.buildSide = function buildSide(sideHost) {
    var E = P.els;
    var side = E.side = el('div', 'ai-side');
    var search = E.search = el('input', 'ai-search');
    search.type = 'search';
    search.placeholder = '搜索会话';
    search.setAttribute('aria-label', '搜索会话');
    var newBtn = button('btn primary ai-new', '新会话');
    var listHead = el('div', 'ai-list-head');
    listHead.appendChild(el('span', 'ai-list-title', '会话'));
    var orderBtn = E.orderBtn = button('ai-icon ai-order', '排序');
    var trashBtn = E.trashBtn = button('ai-icon ai-trash', '回收站');
    listHead.append(orderBtn, trashBtn);
    var list = E.list = el('div', 'ai-list');
    list.setAttribute('role', 'list');
    var retry = E.retry = button('btn ai-retry', '重新连接');
    retry.hidden = true;
    side.append(search, newBtn, listHead, list, retry);
    sideHost.appendChild(side);

    // Near the list's top or bottom edge a drag scrolls it.
    list.addEventListener('dragover', function (ev) {
      if (!dragging) return;
      var r = list.getBoundingClientRect();
      if (ev.clientY < r.top + 35) list.scrollTop -= 18;
      else if (ev.clientY > r.bottom - 35) list.scrollTop += 18;
    });
    list.addEventListener('dragleave', function (ev) { if (!list.contains(ev.relatedTarget)) clearDropMarks(); });

    newBtn.addEventListener('click', P.newConversation);
    search.addEventListener('input', function () { P.st.search = search.value; P.drawList(); });
    orderBtn.addEventListener('click', function () {
      var st = P.st;
      st.sessionView = st.sessionView === 'time' ? 'custom' : 'time';
      P.drawList();
      P.save();
    });
  };

  function rowNote(s) {
    var n = s === P.st.answering ? '正在回答…' : str(s.draft).trim() ? '有草稿' :
      s.messages.length ? Math.ceil(s.messages.length / 2) + ' 个问题' : '新会话';
    return (s.pinned ? '已置顶 · ' : '') + n;
  }

  function matches(s, q) {
    if (!q) return true;
    var has = function (t) { return str(t).toLocaleLowerCase().indexOf(q) >= 0; };
    return has(sessionTitle(s)) || has(s.draft) || s.messages.some(function (m) { return has(m.content); });
  }

  var BUCKETS = { pinned: '置顶', today: '今天', yesterday: '昨天', earlier: '更早' };
  var ORDER = ['pinned', 'today', 'yesterday', 'earlier'];

  P.drawList = function drawList() {
    var st = P.st, E = P.els, list = E.list;
    // The header names the open conversation as its row does: the first question, a rename or
    // the draft change it.
    var open = P.active();
    var heading = open ? sessionTitle(open) : 'AI 问题助手';
    if (E.title.textContent !== heading) E.title.textContent = heading;
    var q = st.search.toLocaleLowerCase();
    var shown = st.sessions.filter(function (s) { return matches(s, q); });
    if (P.tips) P.tips.hide();
    list.replaceChildren();
    var ol = st.sessionView === 'time' ? '当前按时间分组，点击切换自定顺序' : '当前为自定顺序，点击按时间分组';
    E.orderBtn.setAttribute('aria-label', ol);
    E.orderBtn.dataset.tip = ol;
    E.trashBtn.setAttribute('aria-label', '回收站' + (st.trash.length ? '，' + st.trash.length + '个会话' : ''));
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
    P.markOverflow();
  };

  P.markOverflow = function markOverflow() {
    P.els.list.querySelectorAll('.ai-row-title').forEach(function (t) { t.classList.toggle('overflow', t.scrollWidth > t.clientWidth); });
  };

  function rowOf(s) {
    var st = P.st;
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
    row.addEventListener('click', function (ev) { if (!ev.target.closest('.ai-row-actions button')) P.select(s.id); });
    t.addEventListener('dblclick', function () { P.openRename(s); });
    ren.addEventListener('click', function () { P.openRename(s); });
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

  var dragging = null;
  function dropAfter(row, ev) {
    var r = row.getBoundingClientRect();
    return ev.clientY > r.top + r.height / 2;
  }
  function clearDropMarks() {
    P.els.list.querySelectorAll('.drop-before, .drop-after').forEach(function (r) { r.classList.remove('drop-before', 'drop-after'); });
  }
  function moveNextTo(s, target, after) {
    var st = P.st;
    if (s === target || s.pinned !== target.pinned) return;
    var from = st.sessions.indexOf(s);
    if (from < 0 || st.sessions.indexOf(target) < 0) return;
    if (st.sessionView === 'time' && sessionBucket(s) !== sessionBucket(target)) st.sessionView = 'custom';
    st.sessions.splice(from, 1);
    st.sessions.splice(st.sessions.indexOf(target) + (after ? 1 : 0), 0, s);
    P.drawList();
    P.save();
  }

  function move(s, dir) {
    var st = P.st;
    var i = st.sessions.indexOf(s);
    var j = i + dir;
    var other = st.sessions[j];
    if (!other || other.pinned !== s.pinned) return;
    if (st.sessionView === 'time' && sessionBucket(s) !== sessionBucket(other)) st.sessionView = 'custom';
    st.sessions[i] = other;
    st.sessions[j] = s;
    P.drawList();
    var r = P.els.list.querySelector('.ai-row[data-id="' + s.id + '"]');
    if (r) r.focus();
    P.save();
  }

  function togglePin(s) {
    var st = P.st;
    var i = st.sessions.indexOf(s);
    if (i < 0) return;
    st.sessions.splice(i, 1);
    s.pinned = !s.pinned;
    st.sessions.splice(s.pinned ? 0 : P.pinnedCount(), 0, s);
    P.drawList();
    if (s.pinned) P.els.list.scrollTop = 0;
    P.save();
  }

  // ---- the open conversation

  function leaveActive() {
    var a = P.active();
    if (!a) return;
    a.draft = P.els.composer.value;
    a.scroll = P.view.chat.scrollTop;
  }

  P.showSession = function showSession(s) {
    P.els.title.textContent = sessionTitle(s);
    P.els.composer.value = str(s.draft);
    P.sizeComposer();
    P.support.draw(s);
    P.view.draw(s);
    if (s.followLatest === false) P.view.scrollToOffset(s.scroll || 0);
    P.info(s.status, s.error, s);
    P.paintControls();
  };

  P.select = function select(id) {
    var st = P.st;
    if (window.ToolboxPage && window.ToolboxPage.selectTab) window.ToolboxPage.selectTab(0);
    var s = st.sessions.find(function (x) { return x.id === id; });
    if (!s) return;
    if (s.id !== st.activeId) leaveActive();
    st.activeId = s.id;
    P.showSession(s);
    P.drawList();
    P.save();
  };

  P.create = function create(fields) {
    var s = newSession(Date.now());
    Object.keys(fields || {}).forEach(function (k) { s[k] = fields[k]; });
    P.st.sessions.splice(P.pinnedCount(), 0, s);
    return s;
  };

  P.newConversation = function newConversation() {
    var st = P.st;
    if (!st.ready) return;
    st.search = '';
    P.els.search.value = '';
    var reuse = st.sessions.find(function (s) { return !s.messages.length && !str(s.draft).trim(); });
    var s = reuse || P.create({});
    P.select(s.id);
    P.els.list.scrollTop = 0;
    P.els.composer.focus();
  };

  function remove(s) {
    var st = P.st;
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
      P.showSession(P.active());
    }
    P.drawList();
    P.save();
  }
})(window.AiAssistantParts);
