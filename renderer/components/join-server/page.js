// The join page: its structure, the BeamMP account button, the account and installation
// changes, and window.JoinServer. The one place that wires the page's parts together.
// Site texts always go in as text.
(function (root) {
  'use strict';

  var GROUPS = [['all', '全部'], ['a', 'A 组'], ['b', 'B 组'], ['c', 'C 组'], ['q', 'Q 组'], ['g', 'G 组']];
  var CATALOGUE_MAX_AGE_MS = 60000;

  var el = root.Lib.el;
  var parts = root.JoinServerParts;
  var state = parts.createState();

  var basics = parts.createBasics(state);
  var joinActive = basics.joinActive, pageActive = basics.pageActive, docVisible = basics.docVisible,
    selectedServer = basics.selectedServer, setText = basics.setText;

  var statusLine = parts.createStatusLine(state, { setText: setText });
  var message = statusLine.message, setPhase = statusLine.setPhase;

  // The join's and the live details' calls to refresh the page's controls reach the cards,
  // which are made after them.
  var cards = null;
  function refreshControls() { cards.refreshControls(); }

  var liveDetails = parts.createLiveDetails(state, {
    api: basics.api, pageActive: pageActive, docVisible: docVisible, selectedServer: selectedServer,
    setText: setText, refreshControls: refreshControls
  });
  var details = liveDetails.details;

  var flow = parts.createJoinFlow(state, {
    joinActive: joinActive, selectedServer: selectedServer, setText: setText, errorText: basics.errorText,
    message: message, announce: statusLine.announce, showHelpButtons: statusLine.showHelpButtons, setPhase: setPhase,
    reportError: statusLine.reportError, phaseLabel: statusLine.phaseLabel, isFinal: statusLine.isFinal,
    refreshControls: refreshControls, relabelAccount: relabelAccount
  });

  cards = parts.createServerCards(state, {
    joinActive: joinActive, reducedMotion: basics.reducedMotion, setText: setText, message: message,
    setPhase: setPhase, dropAttempt: flow.dropAttempt, controls: flow.controls, details: details
  });
  var renderServers = cards.renderServers;

  var catalogue = parts.createCatalogue(state, {
    api: basics.api, joinActive: joinActive, pageActive: pageActive, docVisible: docVisible, message: message,
    setPhase: setPhase, reportError: statusLine.reportError, renderServers: renderServers,
    refreshControls: refreshControls, details: details, renderMissing: flow.renderMissing
  });
  var load = catalogue.load, schedulePopulation = catalogue.schedulePopulation;

  // ----------------------------------------------------------- BeamMP account button

  // "登录 BeamMP" until a status is known, then the panel's own label.
  function relabelAccount(status) {
    if (status !== undefined) state.beammp = status;
    state.flow.account = state.beammp;
    var acc = root.BeammpAccount;
    var text = '登录 BeamMP';
    if (state.beammp) text = acc && typeof acc.label === 'function' ? acc.label(state.beammp) : (state.beammp.authorized ? 'BeamMP已登录' : 'BeamMP待登录');
    setText(state.els.beammpLabel, text);
  }

  function openAccount() {
    state.flow.continueAfterLogin = false;
    var acc = root.BeammpAccount;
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

    state.els = {
      section: section, side: side, search: search, chips: chips, live: live, beammp: accountBtn, beammpLabel: accountLabel,
      liveName: liveName, mode: mode, playerCount: playerCount, players: players, playerNote: note, footer: footer,
      error: error, dirCard: dirCard, head: head, count: count, refresh: refresh, grid: grid, runtime: runtime,
      phase: phase, info: info, timings: timings, missingBlock: missingBlock, missingList: missingList, check: check,
      exportBtn: exportBtn, aiBtn: aiBtn, download: download, start: start, cancel: cancel
    };

    if (root.OverlayScroll && root.OverlayScroll.mount) {
      [[grid, gridWrap], [players, playersWrap], [missingList, missingWrap]].forEach(function (pair) {
        try { root.OverlayScroll.mount(pair[0], pair[1]); } catch (e) { /* plain scrolling */ }
      });
    }

    search.addEventListener('input', function () { renderServers(true); });
    chips.forEach(function (chip) {
      chip.addEventListener('click', function () {
        if (joinActive()) return;
        state.group = chip.getAttribute('data-group');
        chips.forEach(function (c) {
          var on = c === chip;
          c.classList.toggle('active', on);
          c.setAttribute('aria-pressed', on ? 'true' : 'false');
        });
        renderServers(true);
      });
    });
    refresh.addEventListener('click', function () { load(); });
    start.addEventListener('click', function () { flow.prepare(false, false, false); });
    cancel.addEventListener('click', flow.cancelWait);
    download.addEventListener('click', flow.downloadMissing);
    exportBtn.addEventListener('click', flow.exportDiagnostics);
    aiBtn.addEventListener('click', flow.analyse);
    accountBtn.addEventListener('click', openAccount);
    root.JoinCardTilt.mount(grid);
  }

  function observe() {
    document.addEventListener('visibilitychange', function () {
      schedulePopulation();
      if (docVisible() && pageActive()) details();
    });
    new MutationObserver(function () { schedulePopulation(); }).observe(state.els.section, { attributes: true, attributeFilter: ['class'] });
    if (root.ResizeObserver) {
      var ro = new ResizeObserver(function () { cards.fitTitles(); cards.alignBounds(); });
      ro.observe(state.els.grid);
      ro.observe(state.els.search);
      ro.observe(state.els.section);
    }
    root.addEventListener('qel:beammp-account', function (ev) { relabelAccount(ev.detail || null); });
  }

  function resetForAccount(uid) {
    state.accountEpoch += 1;
    state.loadEpoch += 1;
    state.detailEpoch += 1;
    catalogue.clearPopulationTimer();
    state.population.lastAttempt = 0;
    state.population.running = false;
    state.population.request = null;
    state.loading = false;
    state.flow.busy = false;
    state.catalogReady = false;
    state.everReceived = false;
    state.lastLoaded = 0;
    state.servers = [];
    state.directory = new Map();
    liveDetails.clearDetailTimers();
    state.shownDetailId = null;
    if (!state.built) return;
    state.els.live.hidden = true;
    setText(state.els.liveName, '');
    setText(state.els.mode, '');
    setText(state.els.playerCount, '');
    liveDetails.renderPlayers(null, []);
    liveDetails.showNote('');
    state.els.dirCard.removeAttribute('aria-busy');
    flow.resetFlow(true);
    relabelAccount(null);
    if (uid && pageActive()) load();
    else renderServers(false);
  }

  root.addEventListener('qel:account-changed', function (ev) {
    resetForAccount(ev && ev.detail ? ev.detail.uid : '');
  });
  root.addEventListener('qel:installation-changed', function () {
    if (!state.built) return;
    flow.resetFlow(false);
    relabelAccount(null);
  });

  function init() {
    if (state.built) return;
    var section = document.getElementById('page-join');
    if (!section) return;
    build(section);
    state.motion = root.ServerListMotion.create(state.els.grid);
    state.built = true;
    observe();
    setPhase('idle');
    requestAnimationFrame(cards.alignBounds);
    var acc = root.BeammpAccount;
    if (acc && typeof acc.status === 'function') {
      Promise.resolve().then(function () { return acc.status(); }).then(function (s) { relabelAccount(s); }, function () {});
    }
    renderServers(false);
    load();
  }

  function show() {
    if (!state.built) return;
    if (!joinActive() && Date.now() - state.lastLoaded > CATALOGUE_MAX_AGE_MS) load();
    else if (!state.loading) details();
    schedulePopulation();
  }

  function open() {
    if (root.App && typeof root.App.go === 'function') return root.App.go('join');
    return undefined;
  }

  function supportSnapshot() {
    var s = selectedServer();
    return {
      loaded: state.catalogReady,
      selectedId: state.selectedId,
      selectedName: s ? s.name : '',
      phase: state.flow.phase,
      missing: state.flow.missing.slice(0, 20).map(function (m) { return m && m.name; }),
      group: state.group
    };
  }

  root.JoinServer = {
    init: init,
    show: show,
    open: open,
    supportSnapshot: supportSnapshot
  };
})(window);
