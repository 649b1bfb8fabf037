// The join page: the server directory (catalogue, live player counts, cards with
// map artwork, filters, live details of the selected server) and the join flow's
// state that the directory respects. Site texts always go in as text.
// The directory and the join flow read and change one page state (selection,
// catalogue readiness, the account epoch, the running attempt) in both directions,
// so they stay in one file; the card data rules, the list motion and the card tilt have their own.
(function () {
  'use strict';

  var el = window.Lib.el;

  var POPULATION_REFRESH_MS = 30000;
  var DETAILS_REFRESH_MS = 5000;
  var PENDING_VIEW_DELAY_MS = 180;
  var CATALOGUE_MAX_AGE_MS = 60000;
  var CATALOGUE_PATH = '/api/downloader/join-servers';
  var GROUPS = [['all', '全部'], ['a', 'A 组'], ['b', 'B 组'], ['c', 'C 组'], ['q', 'Q 组'], ['g', 'G 组']];
  var READY_INFO = '准备完成后，请在官方 BeamNG 启动器自行选择启动方式。';
  var SELECT_INFO = '选择服务器后点击“一键进服”，先检查所需模组。';
  var BAD_LIST = '服务器清单格式异常，请刷新重试';
  var LIST_UNAVAILABLE = '无法读取服务器清单，请稍后重试';
  var PHASE_LABELS = {
    idle: '等待准备', preparing: '正在核验', downloading: '正在下载所需模组', missing: '需要补齐模组',
    waiting: '等待启动游戏', waiting_game: '等待游戏响应', switching: '正在切换服务器',
    authenticating: '正在登录 BeamMP', needs_login: '需要 BeamMP 登录', joining: '正在连接',
    resources: '正在准备模组', loading_map: '正在载入地图', connected: '已进入服务器',
    cancelled: '已取消', expired: '等待已超时', error: '需要处理'
  };

  var D = window.ServerCardData;
  var built = false;
  var els = {};
  var motion = null;

  // Directory state.
  var servers = [];
  var directory = new Map();
  var selectedId = null;
  var group = 'all';
  var catalogReady = false;
  var everReceived = false;
  var loading = false;
  var lastLoaded = 0;
  var serverCards = new Map();
  var accountEpoch = 0;
  var loadEpoch = 0;
  var detailEpoch = 0;
  var population = { timer: 0, lastAttempt: 0, running: false, request: null, requestEpoch: -1 };
  var detailTimers = { pending: 0, next: 0 };
  var shownDetailId = null;
  var beammp = null;
  var lastKnown = Object.create(null);  // id -> "host:port", for the copy failure sentence

  // Join flow state; the directory stays still while a join is active.
  var flow = {
    busy: false, current: null, missing: [], versionConflict: '', queued: false, downloadContinuation: null,
    directoryProbe: null, probeEpoch: -1, continueAfterLogin: false, account: null,
    waitProgress: { signature: '', at: 0 }, continuationEpoch: 0, attemptSeq: 0, phase: 'idle', attempt: null,
    pollTimer: 0, polling: false, probeTimer: 0, probePolling: false, contTimer: 0, contChecking: false,
    unlistenProgress: null, exporting: false, refreshed: false
  };
  var STALL_LABELS = {
    waiting: '等待启动游戏', waiting_game: '等待游戏响应', switching: '切换服务器', authenticating: 'BeamMP 登录',
    joining: '连接服务器', resources: '准备模组', loading_map: '载入地图'
  };
  var FINAL_PHASES = { error: 1, expired: 1, needs_login: 1, connected: 1, cancelled: 1 };
  var FAILED_PHASES = { error: 1, expired: 1, needs_login: 1 };
  var HELP_PHASES = { error: 1, expired: 1, needs_login: 1, missing: 1 };

  function joinActive() {
    return !!(flow.busy || flow.current || flow.downloadContinuation || flow.directoryProbe);
  }

  function pageActive() {
    return !!(els.section && els.section.classList.contains('active'));
  }

  function docVisible() {
    return document.visibilityState !== 'hidden';
  }

  function reducedMotion() {
    return !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
  }

  function setText(node, text) {
    if (node && node.textContent !== text) node.textContent = text;
  }

  function errorText(e) {
    if (typeof e === 'string') return e;
    return e && e.message ? e.message : String(e);
  }

  async function api(path) {
    try {
      var res = await window.bridge.apiRequest('GET', path, null);
      return res && typeof res === 'object' ? res : { ok: false, status: 0, data: null };
    } catch (e) {
      return { ok: false, status: 0, data: { error: errorText(e) } };
    }
  }

  // ----------------------------------------------------------- info line and phase

  function message(text, isError) {
    text = text || '';
    if (els.missingBlock) els.missingBlock.hidden = !flow.missing.length;
    if (els.error) {
      els.error.hidden = !isError;
      els.error.classList.remove('is-note');
      setText(els.error, isError ? text : '');
    }
    setText(els.info, text);
    if (els.info) els.info.setAttribute('data-error', isError ? 'true' : 'false');
    if (flow.attempt) flow.attempt.message = text;
    showHelpButtons(false);
    var v = flow.attempt && flow.attempt.verification;
    setText(els.timings, v ? '模组校验 ' + (Number(v.elapsedMs || 0) / 1000).toFixed(1) + 's · 复用 ' +
      (v.reused || 0) + '/' + (v.files || 0) + ' 项' : '');
  }

  // A success whose only sign would be the hidden info line is also said in a toast.
  function announce(text) {
    message(text, false);
    if (text && window.UI && window.UI.toast) window.UI.toast(text, 'ok');
  }

  function showHelpButtons(force) {
    if (!els.exportBtn) return;
    var show = force || !!(flow.attempt && HELP_PHASES[flow.phase]);
    els.exportBtn.hidden = !show;
    els.aiBtn.hidden = !show;
  }

  function setPhase(phase) {
    var a = flow.attempt;
    if (a && phase !== flow.phase) {
      var t = Date.now();
      a.timings.push({ phase: flow.phase, elapsedMs: Math.max(0, t - a.phaseAt) });
      if (a.timings.length > 20) a.timings.splice(0, a.timings.length - 20);
      a.phaseAt = t;
      if (FAILED_PHASES[phase] && !a.failedPhase) a.failedPhase = flow.phase;
      if (FINAL_PHASES[phase]) a.endedAt = t;
    }
    flow.phase = phase;
    if (els.runtime) {
      els.runtime.setAttribute('data-state', phase);
      setText(els.phase, PHASE_LABELS[phase] || '等待游戏响应');
      if (els.phase) els.phase.setAttribute('data-phase', phase);
    }
  }

  function reportError(text) {
    setPhase('error');
    message(text, true);
  }

  // ----------------------------------------------------------- catalogue

  async function catalogue(query) {
    var res = await api(CATALOGUE_PATH + query);
    var data = res.data && typeof res.data === 'object' ? res.data : {};
    if (res.ok === true && data.success === true) return { ok: true, list: data.data };
    return { ok: false, error: typeof data.error === 'string' && data.error ? data.error : LIST_UNAVAILABLE };
  }

  function unverified(record) {
    var copy = Object.assign({}, record);
    copy.populationVerified = false;
    copy.statusVerified = false;
    return copy;
  }

  function markAllUnverified() {
    var out = new Map();
    directory.forEach(function (rec, id) { out.set(id, unverified(rec)); });
    return out;
  }

  // One directory request at a time per account; callers that come meanwhile share it.
  function readPopulation() {
    if (population.request && population.requestEpoch === accountEpoch) return population.request;
    population.lastAttempt = Date.now();
    population.requestEpoch = accountEpoch;
    var req = api('/api/web-map/servers').then(function (res) {
      var data = res.data;
      if (res.ok !== true || !data || !Array.isArray(data.servers)) throw new Error('实时目录暂不可用');
      var map = new Map();
      data.servers.forEach(function (s) {
        if (s && typeof s === 'object' && typeof s.id === 'string') map.set(s.id, s);
      });
      return map;
    });
    population.request = req;
    var clear = function () { if (population.request === req) population.request = null; };
    req.then(clear, clear);
    return req;
  }

  function clearPopulationTimer() {
    if (population.timer) clearTimeout(population.timer);
    population.timer = 0;
  }

  function schedulePopulation() {
    clearPopulationTimer();
    if (!built || !pageActive() || !docVisible() || !servers.length || loading || population.running) return;
    var wait = Math.max(0, POPULATION_REFRESH_MS - (Date.now() - population.lastAttempt));
    population.timer = setTimeout(refreshPopulation, wait);
  }

  async function refreshPopulation() {
    population.timer = 0;
    if (!pageActive() || !docVisible() || !servers.length || loading || population.running) return;
    var acct = accountEpoch;
    var myLoad = loadEpoch;
    population.running = true;
    var fresh;
    try { fresh = await readPopulation(); } catch (e) { fresh = new Map(); }
    population.running = false;
    if (acct !== accountEpoch || myLoad !== loadEpoch || !pageActive() || !docVisible() || loading) {
      schedulePopulation();
      return;
    }
    var next = new Map();
    servers.forEach(function (s) {
      if (fresh.has(s.id)) next.set(s.id, fresh.get(s.id));
      else if (directory.has(s.id)) next.set(s.id, unverified(directory.get(s.id)));
    });
    directory = next;
    var top = els.grid.scrollTop;
    renderServers(false);
    els.grid.scrollTop = top;
    schedulePopulation();
  }

  function accept(list, records, myLoad, acct, attemptAtStart) {
    if (myLoad !== loadEpoch || acct !== accountEpoch) return false;
    if (joinActive() || flow.attemptSeq !== attemptAtStart) return false;
    var accepted = D.acceptCatalogue(list);
    if (!accepted) {
      reportError(BAD_LIST);
      return false;
    }
    servers = accepted;
    servers.forEach(function (s) { lastKnown[s.id] = s.host + ':' + s.port; });
    everReceived = true;
    if (!servers.some(function (s) { return s.id === selectedId; })) selectedId = servers[0].id;
    directory = records;
    catalogReady = true;
    lastLoaded = Date.now();
    flow.missing = [];
    flow.versionConflict = '';
    renderMissing();
    setPhase('idle');
    message(READY_INFO, false);
    renderServers(false);
    details();
    return true;
  }

  async function load() {
    if (!built || joinActive() || loading) return;
    var myLoad = ++loadEpoch;
    var acct = accountEpoch;
    var attemptAtStart = flow.attemptSeq;
    loading = true;
    refreshControls();
    if (!servers.length) {
      message('正在读取服务器清单…', false);
      renderServers(false);
    }
    clearPopulationTimer();
    els.dirCard.setAttribute('aria-busy', 'true');
    var current = function () { return myLoad === loadEpoch && acct === accountEpoch; };
    var joinStarted = function () { return joinActive() || flow.attemptSeq !== attemptAtStart; };

    var preview = catalogue('?view=directory');
    var strict = catalogue('');
    var records = readPopulation().then(function (fresh) { return fresh; }, function () { return markAllUnverified(); });
    var displayed = false;

    var first = await Promise.all([preview, records]);
    if (current() && first[0].ok) displayed = accept(first[0].list, first[1], myLoad, acct, attemptAtStart) || displayed;

    var last = await strict;
    if (current() && !joinStarted()) {
      if (last.ok) {
        if (!displayed) accept(last.list, first[1], myLoad, acct, attemptAtStart);
      } else {
        if (!everReceived && !servers.length) catalogReady = false;
        reportError(last.error);
      }
    }
    if (!current()) return;
    loading = false;
    els.dirCard.removeAttribute('aria-busy');
    renderServers(false);
    refreshControls();
    schedulePopulation();
  }

  // ----------------------------------------------------------- cards

  function cardFor(server) {
    var card = el('div', 'join-server-option server-entry', { 'data-selected': 'false', 'data-artwork': 'false' });
    card.dataset.id = server.id;
    var surface = el('div', 'server-card-surface');
    var row = el('button', 'server-row', { type: 'button', 'data-server': server.id, 'aria-pressed': 'false' });
    var nameLine = el('span', 'server-name');
    var dot = el('span', 'server-status', { 'data-status': 'unknown', role: 'img' });
    var groupLabel = el('span', 'server-group');
    var title = el('span', 'server-title');
    nameLine.appendChild(dot);
    nameLine.appendChild(groupLabel);
    nameLine.appendChild(title);
    var pill = el('span', 'server-population');
    var map = el('span', 'join-server-name server-map');
    row.appendChild(nameLine);
    row.appendChild(pill);
    row.appendChild(map);
    var copy = el('button', 'server-copy', { type: 'button', 'aria-label': '复制服务器地址', title: '复制服务器地址' });
    copy.innerHTML = '<svg viewBox="0 0 24 24" aria-hidden="true"><rect x="8" y="8" width="12" height="12" rx="2"/>' +
      '<path d="M16 8V6a2 2 0 00-2-2H6a2 2 0 00-2 2v8a2 2 0 002 2h2"/></svg>';
    copy.appendChild(document.createTextNode('复制'));
    surface.appendChild(row);
    surface.appendChild(copy);
    card.appendChild(surface);
    row.addEventListener('click', function () { select(card.dataset.id); });
    copy.addEventListener('click', function (ev) { ev.stopPropagation(); copyAddress(card.dataset.id, copy, ev); });
    card._qel = { surface: surface, row: row, dot: dot, groupLabel: groupLabel, title: title, pill: pill, map: map, copy: copy, wanted: null, img: null, last: {} };
    setArtwork(card, D.serverMapImage(directory.get(server.id) || {}), true);
    return card;
  }

  function setArtwork(card, path, lazy) {
    var c = card._qel;
    if (c.wanted === path && (c.img || !path)) return;
    c.wanted = path;
    if (!path) {
      if (c.img) c.img.remove();
      c.img = null;
      card.setAttribute('data-artwork', 'false');
      return;
    }
    var img = new Image();
    img.className = 'server-artwork';
    img.alt = '';
    img.decoding = 'async';
    if (!c.img) {
      if (lazy) img.loading = 'lazy';
      img.onload = function () { if (c.img === img) card.setAttribute('data-artwork', 'true'); };
      img.onerror = function () { if (c.img === img) { img.hidden = true; card.setAttribute('data-artwork', 'false'); } };
      c.img = img;
      c.surface.insertBefore(img, c.surface.firstChild);
      img.src = path;
      return;
    }
    // Swap only once the new picture has loaded; a failed replacement keeps the old one.
    img.onload = function () {
      if (!card.isConnected || c.wanted !== path) return;
      if (c.img) c.img.replaceWith(img); else c.surface.insertBefore(img, c.surface.firstChild);
      c.img = img;
      card.setAttribute('data-artwork', 'true');
    };
    img.src = path;
  }

  function updateCard(card, server) {
    var c = card._qel;
    var rec = directory.get(server.id) || null;
    var title = D.serverTitle(server.name);
    var status = D.statusOf(rec);
    setText(c.title, title);
    setText(c.groupLabel, server.id.charAt(0).toUpperCase() + '组');
    setText(c.map, D.mapTitle(server.name));
    setText(c.pill, D.populationText(rec));
    if (c.dot.getAttribute('data-status') !== status) c.dot.setAttribute('data-status', status);
    if (c.dot.getAttribute('aria-label') !== D.STATUS_LABELS[status]) c.dot.setAttribute('aria-label', D.STATUS_LABELS[status]);
    if (c.row.getAttribute('aria-label') !== title) c.row.setAttribute('aria-label', title);
    var selected = server.id === selectedId ? 'true' : 'false';
    if (card.getAttribute('data-selected') !== selected) card.setAttribute('data-selected', selected);
    if (c.row.getAttribute('aria-pressed') !== selected) c.row.setAttribute('aria-pressed', selected);
    setArtwork(card, D.serverMapImage(rec || {}), false);
  }

  function shownServers() {
    var q = els.search ? els.search.value.trim().toLowerCase() : '';
    var list = servers.filter(function (s) {
      if (group !== 'all' && s.id.charAt(0) !== group) return false;
      return !q || (s.name.toLowerCase() + ' ' + s.id).indexOf(q) >= 0;
    });
    var items = list.map(function (s) {
      var rec = directory.get(s.id);
      return { server: s, current: rec && rec.populationVerified === true ? rec.currentPlayers : null };
    });
    return D.sortServersByPopulation(items).map(function (x) { return x.server; });
  }

  function columnsOf(grid) {
    return Math.max(1, getComputedStyle(grid).gridTemplateColumns.split(' ').filter(Boolean).length);
  }

  function renderServers(filtering) {
    if (!built) return;
    var grid = els.grid;
    var shown = shownServers();
    var cards = Array.prototype.filter.call(grid.children, function (n) { return n.classList.contains('server-entry'); });
    var orderChanged = cards.length !== grid.children.length || cards.length !== shown.length ||
      shown.some(function (s, i) { return cards[i] !== serverCards.get(s.id); });
    var animateFilter = filtering && orderChanged && !reducedMotion();
    var poses = motion.capture(animateFilter, orderChanged);
    var columns = columnsOf(grid);
    var listed = new Set(servers.map(function (s) { return s.id; }));
    var shownIds = new Set(shown.map(function (s) { return s.id; }));

    serverCards.forEach(function (card, id) {
      if (!listed.has(id)) { motion.forget(card); serverCards.delete(id); }
    });
    var exitRank = 0;
    serverCards.forEach(function (card, id) {
      if (shownIds.has(id) || card.parentElement !== grid) return;
      var pose = poses.get(card);
      if (animateFilter && pose) {
        var visible = motion.isVisible(pose);
        motion.retire(card, pose, visible ? exitRank++ : 0, columns, visible);
      } else {
        motion.forget(card);
      }
    });

    var created = new Set();
    var ordered = [];
    var empty = grid.querySelector('.join-empty');
    if (empty && shown.length) empty.remove();
    shown.forEach(function (s, i) {
      var card = serverCards.get(s.id);
      if (card) motion.reclaim(card, animateFilter);
      else {
        card = cardFor(s);
        serverCards.set(s.id, card);
        created.add(card);
      }
      updateCard(card, s);
      if (grid.children[i] !== card) grid.insertBefore(card, grid.children[i] || null);
      ordered.push(card);
    });
    while (grid.children.length > shown.length) grid.lastElementChild.remove();
    if (!shown.length) {
      var note = el('div', 'join-empty');
      note.textContent = loading ? '正在读取服务器…' : (catalogReady ? '没有匹配的服务器' : '服务器清单暂不可用，请刷新重试');
      grid.appendChild(note);
    }
    motion.finish(ordered, poses, animateFilter, created);
    requestAnimationFrame(fitTitles);
    setText(els.count, catalogReady ? shown.length + ' / ' + servers.length + ' 个服务器' : '等待清单');
    refreshControls();
  }

  function fitTitles() {
    serverCards.forEach(function (card) {
      var t = card._qel.map;
      if (!t.isConnected) return;
      t.style.fontSize = '13px';
      var cs = getComputedStyle(t);
      var available = t.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      var width = t.scrollWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      if (width > available && width > 0) t.style.fontSize = (13 * (available - 0.5) / width) + 'px';
    });
  }

  function alignBounds() {
    if (!els.head || !els.search) return;
    var want = els.search.getBoundingClientRect().top - els.head.getBoundingClientRect().top;
    var have = els.head.getBoundingClientRect().height;
    if (want > 0 && Math.abs(want - have) > 0.25) els.head.style.height = want + 'px';
  }

  function refreshControls() {
    if (!built) return;
    var active = joinActive();
    els.refresh.disabled = active || loading;
    els.beammp.disabled = active;
    els.chips.forEach(function (chip) { chip.disabled = active; });
    serverCards.forEach(function (card) {
      card._qel.row.disabled = active;
      card._qel.copy.disabled = active;
    });
    controls();
  }

  // ----------------------------------------------------------- selection and copy

  function select(id) {
    if (joinActive() || id === selectedId) return;
    selectedId = id;
    dropAttempt();
    setPhase('idle');
    message(SELECT_INFO, false);
    serverCards.forEach(function (card, cid) {
      var on = cid === id ? 'true' : 'false';
      card.setAttribute('data-selected', on);
      card._qel.row.setAttribute('aria-pressed', on);
    });
    details();
  }

  function writeClipboard(text) {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      return navigator.clipboard.writeText(text).catch(function () { return copyFallback(text); });
    }
    return copyFallback(text);
  }

  function copyFallback(text) {
    var field = el('textarea', 'join-copy-field', { 'aria-hidden': 'true', readonly: '' });
    field.value = text;
    document.body.appendChild(field);
    field.select();
    var ok = false;
    try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
    field.remove();
    return ok ? Promise.resolve() : Promise.reject(new Error('无法复制地址'));
  }

  async function copyAddress(id, button, ev) {
    var server = servers.find(function (s) { return s.id === id; });
    try {
      if (!server) throw new Error('服务器已移除');
      await writeClipboard(server.host + ':' + server.port);
      ripple(button, ev);
    } catch (e) {
      message('复制失败，服务器地址：' + (lastKnown[id] || ''), true);
    }
  }

  function ripple(button, ev) {
    var r = button.getBoundingClientRect();
    var x = ev && ev.detail > 0 ? ev.clientX - r.left : r.width / 2;
    var y = ev && ev.detail > 0 ? ev.clientY - r.top : r.height / 2;
    var radius = Math.max(Math.hypot(x, y), Math.hypot(r.width - x, y), Math.hypot(x, r.height - y), Math.hypot(r.width - x, r.height - y));
    var old = button.querySelector('.server-copy-ripple');
    if (old) { old.getAnimations().forEach(function (a) { a.cancel(); }); old.remove(); }
    var dot = el('span', 'server-copy-ripple', { 'aria-hidden': 'true' });
    dot.style.left = (x - radius) + 'px';
    dot.style.top = (y - radius) + 'px';
    dot.style.width = dot.style.height = (radius * 2) + 'px';
    button.appendChild(dot);
    var a = dot.animate([{ opacity: 0.9, transform: 'scale(0.04)' }, { opacity: 0, transform: 'scale(1)' }],
      { duration: reducedMotion() ? 180 : 620, easing: 'cubic-bezier(.2,.65,.25,1)', fill: 'forwards' });
    a.onfinish = function () { dot.remove(); };
  }

  // ----------------------------------------------------------- live details

  function clearDetailTimers() {
    clearTimeout(detailTimers.pending);
    clearTimeout(detailTimers.next);
    detailTimers.pending = detailTimers.next = 0;
  }

  function selectedServer() {
    return servers.find(function (s) { return s.id === selectedId; }) || null;
  }

  function showPending(server) {
    setText(els.liveName, D.mapTitle(server.name));
    setText(els.mode, '正在读取…');
    setText(els.playerCount, '');
    renderPlayers(null, []);
    showNote('正在读取玩家名单…');
    shownDetailId = server.id;
  }

  function showNote(text) {
    setText(els.playerNote, text);
    els.playerNote.hidden = !text;
  }

  function renderPlayers(serverId, labels) {
    var list = els.players;
    var prev = list._qel || { id: undefined, labels: [] };
    var same = prev.id === serverId && prev.labels.length === labels.length &&
      prev.labels.every(function (l, i) { return l === labels[i]; });
    if (same) return;
    var top = list.scrollTop;
    list.textContent = '';
    labels.forEach(function (label) {
      var li = el('li', 'join-player');
      li.textContent = label;
      list.appendChild(li);
    });
    list._qel = { id: serverId, labels: labels.slice() };
    list.scrollTop = top;
  }

  function applyDetails(server, res) {
    var data = res && res.data && typeof res.data === 'object' ? res.data : null;
    var inner = data && data.data && typeof data.data === 'object' ? data.data : null;
    var good = !!(res && res.ok === true && data && inner && data.serverId === server.id && inner.serverId === server.id &&
      inner.connected === true && inner.stale !== true && data.status === 'live');
    setText(els.liveName, D.mapTitle(server.name));
    shownDetailId = server.id;
    if (!good) {
      setText(els.mode, '玩法暂不可用');
      setText(els.playerCount, '');
      renderPlayers(server.id, []);
      showNote('玩家名单暂不可用，稍后自动重试');
      return;
    }
    var caps = data.capabilities && typeof data.capabilities === 'object' ? data.capabilities : {};
    setText(els.mode, caps.mode && inner.modeSyncAvailable && inner.serverMode ? D.modeLabel(inner.serverMode) : '玩法暂未同步');
    var count = inner.playerCount;
    var countOk = typeof count === 'number' && Number.isInteger(count) && count >= 0;
    setText(els.playerCount, countOk ? count + ' 人' : '');
    var entries = Array.isArray(inner.players) ? inner.players.filter(function (p) { return p && typeof p.name === 'string'; }) : [];
    renderPlayers(server.id, entries.map(function (p) {
      return typeof p.displayName === 'string' && p.displayName.trim() ? p.displayName : p.name;
    }));
    var note = '';
    if (countOk && count === 0) note = '当前暂无在线玩家';
    else if (!entries.length) note = '玩家名单暂未同步';
    else if (countOk && entries.length < count) note = '部分玩家名单暂未同步';
    showNote(note);
  }

  async function details() {
    if (!built) return;
    refreshControls();
    var epoch = ++detailEpoch;
    clearDetailTimers();
    var server = selectedServer();
    if (!server) {
      els.live.hidden = true;
      return;
    }
    if (!catalogReady) return;
    els.live.hidden = false;
    els.live.setAttribute('aria-busy', 'true');
    if (shownDetailId === null) showPending(server);
    else if (shownDetailId !== server.id) {
      detailTimers.pending = setTimeout(function () {
        if (epoch === detailEpoch && selectedId === server.id) showPending(server);
      }, PENDING_VIEW_DELAY_MS);
    }
    if (!pageActive() || !docVisible()) return;
    var res = await api('/api/web-map/server-state?server=' + encodeURIComponent(server.id));
    if (epoch !== detailEpoch || selectedId !== server.id) return;
    clearTimeout(detailTimers.pending);
    applyDetails(server, res);
    els.live.removeAttribute('aria-busy');
    detailTimers.next = setTimeout(function () {
      if (epoch !== detailEpoch) return;
      if (!pageActive() || !docVisible()) return;
      details();
    }, DETAILS_REFRESH_MS);
  }

  // ----------------------------------------------------------- join flow

  function uuid() {
    if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
    var b = new Uint8Array(16);
    window.crypto.getRandomValues(b);
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    var h = Array.from(b, function (x) { return (x + 256).toString(16).slice(1); }).join('');
    return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
  }

  function startAttempt(requestId) {
    var server = selectedServer();
    flow.attemptSeq += 1;
    flow.attempt = {
      id: requestId, serverId: selectedId, serverName: server ? D.mapTitle(server.name) : '',
      timings: [], phaseAt: Date.now(), missing: [], verification: null, preparation: null,
      message: '', gameTimings: [], failedPhase: '', endedAt: 0
    };
  }

  function dropAttempt() {
    flow.attempt = null;
    flow.missing = [];
    flow.queued = false;
    flow.continueAfterLogin = false;
    renderMissing();
  }

  function renderMissing() {
    if (!els.missingList) return;
    els.missingList.textContent = '';
    flow.missing.forEach(function (m) {
      var li = el('li');
      li.textContent = m && m.name != null ? String(m.name) : '';
      els.missingList.appendChild(li);
    });
    els.missingBlock.hidden = !flow.missing.length;
  }

  function controls() {
    if (!els.start) return;
    var active = joinActive();
    els.start.disabled = active || !catalogReady || !selectedId;
    var label = '一键进服';
    if (flow.directoryProbe) label = '正在验证游戏目录…';
    else if (flow.phase === 'preparing') label = '正在校验…';
    else if (flow.downloadContinuation) label = '下载后继续进服…';
    else if (flow.current) label = '等待游戏响应…';
    setText(els.start, label);
    els.cancel.disabled = !active;
    els.download.hidden = !flow.missing.length;
    els.download.disabled = active || !catalogReady || flow.queued || !!flow.versionConflict;
    setText(els.download, flow.queued ? '已加入下载' : '补齐并继续进服');
    els.exportBtn.disabled = flow.exporting;
  }

  function stopProgress() {
    var un = flow.unlistenProgress;
    flow.unlistenProgress = null;
    if (typeof un === 'function') { try { un(); } catch (e) { /* already gone */ } }
    if (els.check) els.check.hidden = true;
  }

  function listenProgress(requestId) {
    stopProgress();
    var cancelled = false;
    var holder = function () { cancelled = true; };
    flow.unlistenProgress = holder;
    Promise.resolve(window.bridge.joinListen(function (p) {
      if (!p || p.requestId !== requestId || flow.current !== requestId) return;
      var v = p.verification && typeof p.verification === 'object' ? p.verification : null;
      if (v) {
        if (flow.attempt) flow.attempt.verification = v;
        message('模组核验完成', false);
      } else {
        var n = p.completed != null ? p.completed : (Number(p.checked) || 0) + 1;
        message('正在核验 ' + n + '/' + p.total + '：' + p.name, false);
      }
      els.check.hidden = false;
      els.check.max = Math.max(1, (v && v.files) || p.total || 1);
      els.check.value = (v && v.files) || p.completed || p.checked || 0;
    })).then(function (un) {
      if (cancelled || flow.unlistenProgress !== holder) { if (typeof un === 'function') un(); return; }
      flow.unlistenProgress = un;
    }, function () {});
  }

  function sameContext(ctx) {
    return ctx.epoch === accountEpoch && ctx.continuation === flow.continuationEpoch && ctx.selected === selectedId;
  }

  function captureContext() {
    return { epoch: accountEpoch, continuation: flow.continuationEpoch, selected: selectedId };
  }

  async function readAccount() {
    var acc = window.BeammpAccount;
    var status = acc && typeof acc.status === 'function' ? await acc.status() : await window.bridge.joinAccountStatus();
    return status;
  }

  async function prepare(skipAccount, allowCreate, useCurrentLogin) {
    if (joinActive() || !catalogReady || !selectedId) return;
    var ctx = captureContext();
    if (!skipAccount) {
      var status;
      try {
        status = await readAccount();
      } catch (e) {
        if (sameContext(ctx)) reportError(errorText(e));
        controls();
        return;
      }
      if (!sameContext(ctx)) return;
      flow.account = status;
      relabelAccount(status);
      if (!status || (!status.authorized && !status.gameRunning)) {
        openLogin(true);
        return;
      }
      if (joinActive()) return;
    }
    flow.busy = true;
    flow.missing = [];
    flow.queued = false;
    flow.versionConflict = '';
    renderMissing();
    var requestId = uuid();
    flow.current = requestId;
    startAttempt(requestId);
    var mySeq = flow.attemptSeq;
    setPhase('preparing');
    message('正在检查下载任务和本机模组…', false);
    refreshControls();
    try {
      try { await window.bridge.joinCancel(); } catch (e) { /* nothing to drop */ }
      if (flow.current !== requestId) return;
      listenProgress(requestId);
      var res;
      try {
        res = await window.bridge.joinPrepare(selectedId, requestId, !!allowCreate, !!useCurrentLogin);
      } catch (e) {
        if (flow.current === requestId) {
          reportError(errorText(e));
          stop(true).catch(function () {});
        }
        return;
      }
      if (flow.current !== requestId) return;
      if (flow.attempt && res && res.preparation) flow.attempt.preparation = res.preparation;
      await handlePrepared(res || {}, requestId, ctx, useCurrentLogin);
    } finally {
      // A restart from inside (the helper setup) owns the flags from here on.
      if (flow.attemptSeq === mySeq) {
        flow.busy = false;
        if (els.check) els.check.hidden = true;
      }
      refreshControls();
    }
  }

  function endPreparation() {
    flow.current = null;
    flow.busy = false;
    stopProgress();
  }

  function confirmText(title, lines, okText) {
    return window.UI.confirm({ title: title, message: lines.join('\n'), okText: okText });
  }

  async function reRenderSettings() {
    var page = window.SettingsPage;
    if (page && typeof page.render === 'function') { try { await page.render(); } catch (e) { /* optional */ } }
  }

  async function handlePrepared(res, requestId, ctx, useCurrentLogin) {
    var show = window.Lib.displayPath;
    if (res.launcherDirectoryConfirmationRequired) {
      endPreparation();
      refreshControls();
      var okDir = await confirmText('确认 BeamMP 启动器工作目录', [String(res.message || ''),
        '待确认目录：' + show(res.workingDirectory),
        '应为当前启动器实际使用、包含 Resources 文件夹的目录。若不一致，请取消并到设置选择正确工作目录。'], '确认此目录');
      if (okDir && ctx.epoch === accountEpoch && ctx.selected === selectedId) {
        try {
          window.CFG = await window.bridge.setConfig('launcherWorkingDir', res.workingDirectory);
        } catch (e) { reportError(errorText(e)); return; }
        await reRenderSettings();
        setPhase('idle');
        announce('工作目录已确认，请再次点击一键进服；保存的 BeamMP 授权将正常复用。');
      } else if (ctx.epoch === accountEpoch) {
        setPhase('idle');
        message('未确认工作目录，未发送保存授权。请到设置核对后再进服。', false);
      }
      return;
    }
    if (res.directorySelectionRequired) {
      endPreparation();
      refreshControls();
      var okSel = await confirmText('使用已确认的游戏目录', [String(res.message || ''), show(res.detectedDirectory)], '使用此目录');
      if (okSel && ctx.epoch === accountEpoch) {
        try {
          window.CFG = await window.bridge.setConfig('offlineModsPath', res.detectedDirectory);
        } catch (e) { reportError(errorText(e)); return; }
        await reRenderSettings();
        setPhase('idle');
        announce('已保存实际游戏用户目录，请再次点击一键进服；首次安装辅助组件前需关闭游戏。');
      } else if (ctx.epoch === accountEpoch) {
        setPhase('idle');
        message('未更改游戏用户目录。', false);
      }
      return;
    }
    if (res.directoryVerificationRequired) {
      endPreparation();
      var probeId = res.probe && typeof res.probe.probeId === 'string' ? res.probe.probeId : '';
      if (probeId) {
        watchDirectoryProbe(probeId, accountEpoch);
        return;
      }
      reportError(res.message || '需要确认当前游戏用户目录。');
      refreshControls();
      if (res.canProbe !== true) return;
      var okProbe = await confirmText('验证游戏用户目录', [String(res.message || '无法确认当前用户目录。'),
        '优先候选：' + show(res.candidate),
        '确认后只放置1个临时探针并打开BeamMP启动器，请自行选择游戏启动方式。探针只向游戏日志输出随机标识，不读取其他文件、不联网；验证成功后保存此目录。20分钟未确认或取消时仅清理登记且身份和内容匹配的探针；24小时最多尝试3个已有候选目录。'],
        '验证目录');
      if (!okProbe || ctx.selected !== selectedId || ctx.epoch !== accountEpoch || joinActive()) return;
      await startProbe();
      return;
    }
    if (res.setupRequired) {
      endPreparation();
      refreshControls();
      var okSetup = await confirmText('安装一键进服辅助组件', [String(res.message || '') + '：' + show(res.directory)], '安装并继续');
      if (okSetup && ctx.selected === selectedId && ctx.epoch === accountEpoch) {
        flow.busy = false;
        prepare(true, true, useCurrentLogin);
      } else if (ctx.epoch === accountEpoch) {
        setPhase('idle');
        message('已取消安装辅助组件，已下载的服务器模组保留。', false);
      }
      return;
    }
    if (res.ready === false) {
      flow.missing = Array.isArray(res.missing) ? res.missing.slice() : [];
      if (flow.attempt) flow.attempt.missing = flow.missing.map(function (m) { return m && m.name; });
      try {
        if (window.DownloadPage && typeof window.DownloadPage.checkServerBundle === 'function') {
          await window.DownloadPage.checkServerBundle(flow.missing);
        }
      } catch (e) {
        flow.versionConflict = errorText(e);
      }
      if (flow.current !== requestId) return;
      setPhase('missing');
      renderMissing();
      if (flow.versionConflict) message(flow.versionConflict, true);
      else message('还有 ' + flow.missing.length + ' 个模组需要补齐或更新。可下载完成后继续进服。', false);
      flow.current = null;
      stopProgress();
      return;
    }
    if (res.ready === true) {
      setPhase('waiting');
      message(res.message || '', false);
      stopProgress();
      poll(requestId);
      return;
    }
    endPreparation();
    reportError('进服准备结果无效');
  }

  async function startProbe() {
    var ctx = captureContext();
    flow.busy = true;
    refreshControls();
    try {
      var res = await window.bridge.gameDirectoryProbe('start');
      if (ctx.epoch !== accountEpoch || ctx.continuation !== flow.continuationEpoch) {
        try { await window.bridge.gameDirectoryProbe('cancel', res && res.probeId); } catch (e) {
          window.UI.toast('探针清理未确认：' + errorText(e) + '；不会新增探针。', 'err');
        }
        return;
      }
      message(res && res.message ? res.message : '', false);
      if (res && typeof res.probeId === 'string' && res.probeId) watchDirectoryProbe(res.probeId, accountEpoch);
    } catch (e) {
      if (ctx.epoch === accountEpoch) reportError(errorText(e));
    } finally {
      flow.busy = false;
      refreshControls();
    }
  }

  function watchDirectoryProbe(probeId, epoch) {
    clearTimeout(flow.probeTimer);
    flow.directoryProbe = probeId;
    flow.probeEpoch = epoch;
    refreshControls();
    var tick = async function () {
      flow.probeTimer = 0;
      if (flow.directoryProbe !== probeId || epoch !== accountEpoch || flow.probePolling) return;
      flow.probePolling = true;
      var res;
      try {
        res = await window.bridge.gameDirectoryProbe('status', probeId);
      } catch (e) {
        flow.probePolling = false;
        if (flow.directoryProbe !== probeId || epoch !== accountEpoch) return;
        reportError('目录验证暂停：' + errorText(e) + '。可关闭游戏后点击取消重试清理；不会新增探针。');
        refreshControls();
        return;
      }
      flow.probePolling = false;
      if (flow.directoryProbe !== probeId || epoch !== accountEpoch) return;
      res = res || {};
      message(res.message || '', res.state === 'unconfirmed');
      if (res.state === 'waiting') {
        flow.probeTimer = setTimeout(tick, 2000);
        return;
      }
      flow.directoryProbe = null;
      refreshControls();
      if (res.state === 'verified' && typeof res.directory === 'string' && res.directory) {
        try {
          var cfg = await window.bridge.setConfig('offlineModsPath', res.directory);
          if (epoch !== accountEpoch) return;
          if (!cfg || cfg.offlineModsPath !== res.directory) throw new Error('已验证目录未能保存，请到设置中核对。');
          window.CFG = cfg;
          announce(res.message || '');
          await reRenderSettings();
          setPhase('idle');
        } catch (e) {
          if (epoch !== accountEpoch) return;
          var text = errorText(e);
          reportError(text === '已验证目录未能保存，请到设置中核对。' ? text :
            '目录结果未能保存：' + text + '。临时探针已完成清理，请到设置中核对目录。');
        }
        refreshControls();
        return;
      }
      setPhase(res.state === 'verified' ? 'idle' : 'error');
      if (res.state !== 'verified') message(res.message || '', true);
      refreshControls();
    };
    tick();
  }

  function poll(requestId) {
    clearTimeout(flow.pollTimer);
    flow.waitProgress = { signature: '', at: Date.now() };
    var tick = async function () {
      flow.pollTimer = 0;
      if (flow.current !== requestId || flow.polling) return;
      flow.polling = true;
      var ans;
      try {
        ans = await window.bridge.joinStatus(requestId);
      } catch (e) {
        flow.polling = false;
        if (flow.current !== requestId) return;
        reportError(errorText(e));
        stop(true).catch(function () {});
        return;
      }
      flow.polling = false;
      if (flow.current !== requestId) return;
      ans = ans || {};
      var a = flow.attempt;
      if (a) {
        if (typeof ans.message === 'string') a.message = ans.message;
        if (Array.isArray(ans.timings)) a.gameTimings = ans.timings;
        if (typeof ans.failedPhase === 'string' && PHASE_LABELS[ans.failedPhase]) a.failedPhase = ans.failedPhase;
      }
      var state = typeof ans.state === 'string' ? ans.state : 'waiting_game';
      setPhase(state);
      showWaitStatus(ans, state);
      if (FINAL_PHASES[state]) {
        var epoch = accountEpoch;
        await stop(state !== 'connected').catch(function () {});
        if (state === 'connected' && epoch === accountEpoch) window.UI.toast(PHASE_LABELS.connected, 'ok');
        if (state === 'needs_login' && epoch === accountEpoch) openLogin(true);
        refreshControls();
        return;
      }
      flow.pollTimer = setTimeout(tick, 500);
    };
    tick();
  }

  function showWaitStatus(ans, state) {
    var sig = JSON.stringify([state, ans.loadingMessage || '', ans.checked, ans.total, ans.stage]);
    var t = Date.now();
    if (sig !== flow.waitProgress.signature) flow.waitProgress = { signature: sig, at: t };
    var threshold = state === 'loading_map' ? 180000 : (state === 'resources' || state === 'waiting' || state === 'waiting_game' ? 120000 : 90000);
    var idle = t - flow.waitProgress.at;
    var stalled = !!STALL_LABELS[state] && idle >= threshold;
    var text = String(ans.message || '');
    if (ans.warning) text += '；' + ans.warning;
    if (stalled) {
      text += '；' + STALL_LABELS[state] + '阶段已 ' + Math.floor(idle / 1000) + ' 秒未收到新的进度，可继续等待或导出进服诊断。尚不能判定失败。';
    }
    var asError = state === 'error' || state === 'expired';
    message(text, asError || stalled);
    if (stalled && !asError) {
      els.error.classList.add('is-note');
      showHelpButtons(true);
    }
  }

  async function stop(cancel) {
    if (cancel === undefined) cancel = true;
    clearTimeout(flow.probeTimer);
    flow.probeTimer = 0;
    if (flow.directoryProbe && cancel && flow.probeEpoch === accountEpoch) {
      try {
        await window.bridge.gameDirectoryProbe('cancel', flow.directoryProbe);
      } catch (e) {
        refreshControls();
        throw new Error('探针清理未确认：' + errorText(e) + '；不会自动新增探针。');
      }
    }
    flow.directoryProbe = null;
    if (flow.downloadContinuation) {
      flow.continuationEpoch += 1;
      flow.downloadContinuation = null;
    }
    clearTimeout(flow.contTimer);
    clearTimeout(flow.pollTimer);
    flow.contTimer = flow.pollTimer = 0;
    flow.current = null;
    stopProgress();
    try {
      return await (cancel ? window.bridge.joinCancel() : window.bridge.joinFinish());
    } finally {
      refreshControls();
    }
  }

  async function cancelWait() {
    var continuing = !!flow.downloadContinuation;
    try {
      var res = await stop(true);
      flow.queued = false;
      flow.continueAfterLogin = false;
      setPhase('cancelled');
      message(continuing ? '已取消下载后自动进服；下载任务仍保留在下载站。' :
        (res && res.message ? res.message : '已停止等待；如游戏已开始载入，请确认游戏中的连接状态。'), false);
    } catch (e) {
      reportError('取消失败：' + errorText(e));
    }
    refreshControls();
  }

  async function downloadMissing() {
    if (flow.busy || flow.current || !flow.missing.length) return;
    flow.busy = true;
    refreshControls();
    var plan = {
      generation: flow.continuationEpoch, serverId: selectedId, epoch: accountEpoch,
      path: (window.CFG && window.CFG.dlPath) || '', required: flow.missing.map(function (m) { return Object.assign({}, m); })
    };
    try {
      var n = await window.DownloadPage.startServerBundle(plan.required);
      if (plan.generation !== flow.continuationEpoch || plan.serverId !== selectedId || plan.epoch !== accountEpoch ||
          plan.path !== ((window.CFG && window.CFG.dlPath) || '')) return;
      flow.queued = true;
      flow.downloadContinuation = plan;
      setPhase('downloading');
      message('已安排 ' + n + ' 个模组下载，完成后会重新校验并继续进服；可随时取消等待。', false);
      flow.contTimer = setTimeout(function () { checkContinuation(plan); }, 1000);
    } catch (e) {
      reportError(errorText(e));
    } finally {
      flow.busy = false;
      refreshControls();
    }
  }

  function dropContinuation() {
    flow.continuationEpoch += 1;
    flow.downloadContinuation = null;
    clearTimeout(flow.contTimer);
    flow.contTimer = 0;
  }

  function checkContinuation(plan) {
    flow.contTimer = 0;
    if (flow.downloadContinuation !== plan || flow.contChecking) return;
    try {
      if (plan.epoch !== accountEpoch || plan.serverId !== selectedId || plan.path !== ((window.CFG && window.CFG.dlPath) || '')) {
        dropContinuation();
        setPhase('cancelled');
        message('账号、服务器或模组目录已变化，已取消下载后自动进服。', false);
        refreshControls();
        return;
      }
      var page = window.DownloadPage;
      var st = page.serverBundleStatus(plan.required) || {};
      if (st.state === 'ready') {
        var others = (page.state && page.state.tasks || []).some(function (t) {
          return t && (t.status === 'downloading' || t.status === 'queued' || t.status === 'paused');
        });
        if (others) {
          message('本服模组已下载完成；请先完成或取消其他下载任务，再继续进服。', false);
        } else {
          dropContinuation();
          message('模组下载完成，正在重新核验目标服务器…', false);
          refreshControls();
          prepare(false, false, false);
          return;
        }
      } else if (st.state === 'failed' || st.state === 'changed') {
        dropContinuation();
        setPhase('missing');
        message(st.message || '', true);
        refreshControls();
        return;
      } else if (st.state === 'paused') {
        message(st.message || '', false);
      } else {
        message('正在下载所需模组，完成后会重新校验并继续进服', false);
      }
      flow.contTimer = setTimeout(function () { checkContinuation(plan); }, 1000);
    } catch (e) {
      dropContinuation();
      reportError('下载续接检查失败：' + errorText(e));
      refreshControls();
    }
  }

  // The account panel; after a login the join continues without asking for the status again.
  function openLogin(continueAfter) {
    flow.continueAfterLogin = !!continueAfter;
    var acc = window.BeammpAccount;
    if (!acc || typeof acc.open !== 'function') {
      reportError('BeamMP 账号面板暂不可用');
      return;
    }
    var ctx = captureContext();
    acc.open({
      onReady: function (useCurrentLogin) {
        Promise.resolve().then(readAccount).then(function (status) {
          if (!sameContext(ctx)) return;
          flow.account = status;
          relabelAccount(status);
          if (flow.continueAfterLogin) {
            flow.continueAfterLogin = false;
            prepare(true, false, !!useCurrentLogin);
          }
        }, function (e) { if (sameContext(ctx)) reportError(errorText(e)); });
      }
    });
  }

  async function exportDiagnostics() {
    if (flow.exporting) return;
    flow.exporting = true;
    controls();
    try {
      var res = await window.bridge.exportDiagnostics(window.Api ? window.Api.LOCAL_VERSION : '');
      if (res && res.cancelled) return;
      if (res && res.ok) window.UI.toast('诊断包已导出到桌面。' + (res.warning || ''), 'ok');
      else window.UI.toast((res && res.error) || '导出失败', 'err');
    } catch (e) {
      window.UI.toast(errorText(e), 'err');
    } finally {
      flow.exporting = false;
      controls();
    }
  }

  function analyse() {
    try {
      var a = flow.attempt;
      var assistant = window.AiAssistant;
      if (!a || !window.SupportCase || typeof window.SupportCase.join !== 'function' || !assistant || typeof assistant.openCase !== 'function') {
        throw new Error('AI 助手暂不可用，可先导出进服诊断');
      }
      var timings = a.timings.slice();
      if (!a.endedAt) timings.push({ phase: flow.phase, elapsedMs: Math.max(0, Date.now() - a.phaseAt) });
      var caseData = window.SupportCase.join({
        id: a.id, serverId: a.serverId, serverName: a.serverName, missing: a.missing, verification: a.verification,
        preparation: a.preparation, failedPhase: a.failedPhase, phase: flow.phase,
        message: (els.info && els.info.textContent) || a.message, at: a.endedAt || Date.now(),
        timings: timings, gameTimings: a.gameTimings
      });
      var epoch = accountEpoch;
      var attempt = a;
      assistant.openCase(caseData, function () { return epoch === accountEpoch && flow.attempt === attempt; });
    } catch (e) {
      window.UI.toast(errorText(e), 'err');
    }
  }

  function resetFlow(accountChange) {
    dropAttempt();
    setPhase('idle');
    message('', false);
    flow.account = null;
    flow.continueAfterLogin = false;
    if (accountChange) {
      flow.busy = false;
      flow.versionConflict = '';
    }
    stop(true).catch(function () {});
    refreshControls();
  }

  // ----------------------------------------------------------- BeamMP account button

  // "登录 BeamMP" until a status is known, then the panel's own label.
  function relabelAccount(status) {
    if (status !== undefined) beammp = status;
    flow.account = beammp;
    var acc = window.BeammpAccount;
    var text = '登录 BeamMP';
    if (beammp) text = acc && typeof acc.label === 'function' ? acc.label(beammp) : (beammp.authorized ? 'BeamMP已登录' : 'BeamMP待登录');
    setText(els.beammpLabel, text);
  }

  function openAccount() {
    flow.continueAfterLogin = false;
    var acc = window.BeammpAccount;
    if (acc && typeof acc.open === 'function') acc.open({ onReady: null });
    else message('BeamMP 账号面板暂不可用', true);
  }

  // ----------------------------------------------------------- page structure

  function build(section) {
    section.textContent = '';
    var layout = el('div', 'join-layout');

    var side = el('aside', 'card join-sidebar');
    var filter = el('div', 'join-filter');
    var filterTitle = el('div', 'card-title');
    filterTitle.textContent = '筛选服务器';
    var search = el('input', 'join-search', { type: 'search', 'data-search': '', placeholder: '搜索服务器', 'aria-label': '搜索服务器' });
    var chipRow = el('div', 'join-chips', { role: 'group', 'aria-label': '服务器分组' });
    var chips = GROUPS.map(function (g) {
      var chip = el('button', 'chip', { type: 'button', 'data-group': g[0], 'aria-pressed': g[0] === 'all' ? 'true' : 'false' });
      chip.textContent = g[1];
      if (g[0] === 'all') chip.classList.add('active');
      chipRow.appendChild(chip);
      return chip;
    });
    filter.appendChild(filterTitle);
    filter.appendChild(search);
    filter.appendChild(chipRow);

    var live = el('div', 'join-live', { 'data-live-details': '', 'aria-label': '所选服务器信息', role: 'region' });
    live.hidden = true;
    var accountBtn = el('button', 'join-beammp-account', { type: 'button', 'data-beammp-account': '' });
    var accountLabel = el('span');
    accountLabel.textContent = '登录 BeamMP';
    accountBtn.appendChild(accountLabel);
    var liveName = el('div', 'join-live-name', { 'data-live-name': '' });
    var modeRow = el('div', 'join-live-row');
    var modeKey = el('span');
    modeKey.textContent = '玩法模式';
    var mode = el('span', 'join-live-value', { 'data-mode': '' });
    modeRow.appendChild(modeKey);
    modeRow.appendChild(mode);
    var countRow = el('div', 'join-live-row');
    var countKey = el('span');
    countKey.textContent = '在线玩家';
    var playerCount = el('span', 'join-live-value', { 'data-player-count': '' });
    countRow.appendChild(countKey);
    countRow.appendChild(playerCount);
    var playersWrap = el('div', 'join-players-wrap');
    var players = el('ul', 'join-players', { 'data-players': '', 'aria-label': '在线玩家名单' });
    playersWrap.appendChild(players);
    var note = el('div', 'join-player-note', { 'data-player-note': '', role: 'status' });
    note.hidden = true;
    live.appendChild(accountBtn);
    live.appendChild(liveName);
    live.appendChild(modeRow);
    live.appendChild(countRow);
    live.appendChild(playersWrap);
    live.appendChild(note);

    var footer = el('div', 'join-footer');
    var missingBlock = el('details', 'join-missing', { open: '' });
    missingBlock.hidden = true;
    var missingTitle = el('summary');
    missingTitle.textContent = '需要补齐的模组';
    var missingWrap = el('div', 'join-missing-wrap');
    var missingList = el('ul', 'join-missing-list', { 'data-missing': '' });
    missingWrap.appendChild(missingList);
    missingBlock.appendChild(missingTitle);
    missingBlock.appendChild(missingWrap);
    var error = el('div', 'join-error', { role: 'alert' });
    error.hidden = true;
    var check = el('progress', 'join-check', { max: '1', value: '0', 'aria-label': '模组核验进度' });
    check.hidden = true;
    var help = el('div', 'join-help');
    var exportBtn = el('button', 'btn small', { type: 'button', 'data-join-export': '' });
    exportBtn.textContent = '导出进服诊断';
    exportBtn.hidden = true;
    var aiBtn = el('button', 'btn small', { type: 'button', 'data-join-ai': '' });
    aiBtn.textContent = '让 AI 分析';
    aiBtn.hidden = true;
    help.appendChild(exportBtn);
    help.appendChild(aiBtn);
    var download = el('button', 'btn ghost', { type: 'button', 'data-join-download': '' });
    download.textContent = '补齐这些模组';
    download.hidden = true;
    var actions = el('div', 'join-actions');
    var start = el('button', 'btn primary', { type: 'button', 'data-join-start': '' });
    start.textContent = '准备并启动';
    start.disabled = true;
    var cancel = el('button', 'btn', { type: 'button', 'data-join-cancel': '' });
    cancel.textContent = '取消等待';
    cancel.disabled = true;
    actions.appendChild(start);
    actions.appendChild(cancel);
    footer.appendChild(missingBlock);
    footer.appendChild(error);
    footer.appendChild(check);
    footer.appendChild(help);
    footer.appendChild(download);
    footer.appendChild(actions);

    side.appendChild(filter);
    side.appendChild(live);
    side.appendChild(footer);

    var dirCard = el('section', 'card join-directory');
    var head = el('div', 'join-directory-head');
    var headTitle = el('div', 'card-title');
    headTitle.textContent = '选择服务器';
    var count = el('span', 'join-count', { 'data-count': '' });
    count.textContent = '等待清单';
    var refresh = el('button', 'join-refresh', { type: 'button', 'data-refresh': '', title: '刷新清单', 'aria-label': '刷新清单' });
    refresh.innerHTML = '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M20 11a8 8 0 00-14.9-3.5M4 4v4h4"/>' +
      '<path d="M4 13a8 8 0 0014.9 3.5M20 20v-4h-4"/></svg>';
    head.appendChild(headTitle);
    head.appendChild(count);
    head.appendChild(refresh);
    var gridWrap = el('div', 'join-servers-wrap');
    var grid = el('div', 'join-servers', { 'data-servers': '', 'aria-label': '服务器列表', role: 'list' });
    gridWrap.appendChild(grid);
    dirCard.appendChild(head);
    dirCard.appendChild(gridWrap);

    var runtime = el('div', 'join-runtime', { 'data-join-runtime': '', 'aria-hidden': 'true' });
    runtime.hidden = true;
    var phase = el('span', 'join-phase', { 'data-phase': 'idle' });
    var info = el('span', 'join-info', { 'data-info': '', 'data-error': 'false' });
    var timings = el('span', 'join-timings', { 'data-timings': '' });
    runtime.appendChild(phase);
    runtime.appendChild(info);
    runtime.appendChild(timings);

    layout.appendChild(side);
    layout.appendChild(dirCard);
    section.appendChild(layout);
    section.appendChild(runtime);

    els = {
      section: section, side: side, search: search, chips: chips, live: live, beammp: accountBtn, beammpLabel: accountLabel,
      liveName: liveName, mode: mode, playerCount: playerCount, players: players, playerNote: note, footer: footer,
      error: error, dirCard: dirCard, head: head, count: count, refresh: refresh, grid: grid, runtime: runtime,
      phase: phase, info: info, timings: timings, missingBlock: missingBlock, missingList: missingList, check: check,
      exportBtn: exportBtn, aiBtn: aiBtn, download: download, start: start, cancel: cancel
    };

    if (window.OverlayScroll && window.OverlayScroll.mount) {
      [[grid, gridWrap], [players, playersWrap], [missingList, missingWrap]].forEach(function (pair) {
        try { window.OverlayScroll.mount(pair[0], pair[1]); } catch (e) { /* plain scrolling */ }
      });
    }

    search.addEventListener('input', function () { renderServers(true); });
    chips.forEach(function (chip) {
      chip.addEventListener('click', function () {
        if (joinActive()) return;
        group = chip.getAttribute('data-group');
        chips.forEach(function (c) {
          var on = c === chip;
          c.classList.toggle('active', on);
          c.setAttribute('aria-pressed', on ? 'true' : 'false');
        });
        renderServers(true);
      });
    });
    refresh.addEventListener('click', function () { load(); });
    start.addEventListener('click', function () { prepare(false, false, false); });
    cancel.addEventListener('click', cancelWait);
    download.addEventListener('click', downloadMissing);
    exportBtn.addEventListener('click', exportDiagnostics);
    aiBtn.addEventListener('click', analyse);
    accountBtn.addEventListener('click', openAccount);
    window.JoinCardTilt.mount(grid);
  }

  function observe() {
    document.addEventListener('visibilitychange', function () {
      schedulePopulation();
      if (docVisible() && pageActive()) details();
    });
    new MutationObserver(function () { schedulePopulation(); }).observe(els.section, { attributes: true, attributeFilter: ['class'] });
    if (window.ResizeObserver) {
      var ro = new ResizeObserver(function () { fitTitles(); alignBounds(); });
      ro.observe(els.grid);
      ro.observe(els.search);
      ro.observe(els.section);
    }
    window.addEventListener('qel:beammp-account', function (ev) { relabelAccount(ev.detail || null); });
  }

  function resetForAccount(uid) {
    accountEpoch += 1;
    loadEpoch += 1;
    detailEpoch += 1;
    clearPopulationTimer();
    population.lastAttempt = 0;
    population.running = false;
    population.request = null;
    loading = false;
    flow.busy = false;
    catalogReady = false;
    everReceived = false;
    lastLoaded = 0;
    servers = [];
    directory = new Map();
    clearDetailTimers();
    shownDetailId = null;
    if (!built) return;
    els.live.hidden = true;
    setText(els.liveName, '');
    setText(els.mode, '');
    setText(els.playerCount, '');
    renderPlayers(null, []);
    showNote('');
    els.dirCard.removeAttribute('aria-busy');
    resetFlow(true);
    relabelAccount(null);
    if (uid && pageActive()) load();
    else renderServers(false);
  }

  window.addEventListener('qel:account-changed', function (ev) {
    resetForAccount(ev && ev.detail ? ev.detail.uid : '');
  });
  window.addEventListener('qel:installation-changed', function () {
    if (!built) return;
    resetFlow(false);
    relabelAccount(null);
  });

  function init() {
    if (built) return;
    var section = document.getElementById('page-join');
    if (!section) return;
    build(section);
    motion = window.ServerListMotion.create(els.grid);
    built = true;
    observe();
    setPhase('idle');
    requestAnimationFrame(alignBounds);
    var acc = window.BeammpAccount;
    if (acc && typeof acc.status === 'function') {
      Promise.resolve().then(function () { return acc.status(); }).then(function (s) { relabelAccount(s); }, function () {});
    }
    renderServers(false);
    load();
  }

  function show() {
    if (!built) return;
    if (!joinActive() && Date.now() - lastLoaded > CATALOGUE_MAX_AGE_MS) load();
    else if (!loading) details();
    schedulePopulation();
  }

  function open() {
    if (window.App && typeof window.App.go === 'function') return window.App.go('join');
    return undefined;
  }

  function supportSnapshot() {
    var s = selectedServer();
    return {
      loaded: catalogReady,
      selectedId: selectedId,
      selectedName: s ? s.name : '',
      phase: flow.phase,
      missing: flow.missing.slice(0, 20).map(function (m) { return m && m.name; }),
      group: group
    };
  }

  window.JoinServer = {
    init: init,
    show: show,
    open: open,
    supportSnapshot: supportSnapshot
  };
})();
