// The AI assistant page: its structure, composed from the parts loaded before it (ai-common.js
// … ai-local-access.js and the factories of the files beside this one, wired together only
// here), mounted into the toolbox's assistant tab, and its public face, window.AiAssistant.
(function () {
  'use strict';

  var AC = window.AiCommon;
  var UNSET = AC.UNSET, QUOTA_MESSAGE = AC.QUOTA_MESSAGE, wellFormed = AC.wellFormed, wellFormedJson = AC.wellFormedJson,
    excerpt = AC.excerpt, byteExcerpt = AC.byteExcerpt, historyBudget = AC.historyBudget, contextPlan = AC.contextPlan,
    context = AC.context, boundedTrace = AC.boundedTrace, durationText = AC.durationText,
    resetTime = AC.resetTime, stampText = AC.stampText, quotaFailure = AC.quotaFailure,
    site = AC.site, primeQuota = AC.primeQuota, el = AC.el;
  var AH = window.AiHistory;
  var newSession = AH.newSession, sessionTitle = AH.sessionTitle, sessionMeta = AH.sessionMeta,
    sessionBucket = AH.sessionBucket, localHistory = AH.localHistory, cleanMessages = AH.cleanMessages,
    chooseEnvelope = AH.chooseEnvelope, rebuildHistory = AH.rebuildHistory, createSaver = AH.createSaver;
  var AQ = window.AiQuota;
  var quotaReading = AQ.quotaReading, createQuota = AQ.createQuota;
  var AS = window.AiSupportPanel;
  var createSupportPanel = AS.createSupportPanel, openCase = AS.openCase;
  var createChatView = window.AiChatView.createChatView;

  // The page's public face once mounted, and the local access steps of a load or an account
  // change (switched off and restored by the mounted page's local access).
  var mounted = null;
  var localAccess = { off: function () {}, restore: function () {} };

  function createPage(container) {
    var parts = window.AiAssistantParts;
    var bridge = window.bridge;
    var workspace = container.closest('#page-toolbox') || container.parentNode || container;
    var sideHost = workspace.querySelector('#toolbox-sidebar-content') || workspace.querySelector('.tb-side-content') || container;
    // Parts made further down are reached through these once the page is built.
    var list, quota, support, view, access, composer, trash, rename, tips, answer, requests, history;

    function displayed() {
      var p = document.getElementById('page-toolbox');
      return (!p || p.classList.contains('active')) && !container.hidden;
    }
    function save() { history.save(); }
    function drawList() { list.draw(); }
    function paintControls() { composer.paint(); }
    function drawChat(s) { view.draw(s); }
    // A conversation's change shown everywhere it shows: its chat and support panel while it is
    // open, the controls and the list.
    function redrawAll(s) {
      if (st.ready && s.id === st.activeId) { view.draw(s); support.draw(s); }
      paintControls();
      drawList();
    }

    var state = parts.createState({
      displayed: displayed, tick: function () { view.tick(); },
      clearStatus: function () { composer.clearStatus(); }
    });
    var st = state.data;
    var info = state.info, active = state.active;

    var title = el('h2', 'ai-title', 'AI 问题助手');
    list = parts.createList(sideHost, st, {
      title: title, active: active, pinnedCount: state.pinnedCount, info: info, save: save,
      paintControls: paintControls, hideTips: function () { if (tips) tips.hide(); },
      openRename: function (s) { rename.open(s); }, openTrash: function () { trash.open(); },
      retry: function () { history.load(); },
      draft: function () { return composer.text(); },
      showDraft: function (t) { composer.setText(t); composer.size(); },
      focusComposer: function () { composer.focus(); },
      chatScroll: function () { return view.chat.scrollTop; },
      showChat: function (s) {
        support.draw(s);
        view.draw(s);
        if (s.followLatest === false) view.scrollToOffset(s.scroll || 0);
      }
    });
    var side = list.side;

    // Main column.
    var main = el('div', 'ai-main');
    var header = el('div', 'ai-header');
    header.appendChild(title);
    main.appendChild(header);
    container.appendChild(main);

    quota = createQuota({
      ready: function () { return st.ready; }, uid: function () { return st.userId; },
      epoch: function () { return st.accountEpoch; }, displayed: displayed, save: save
    });
    side.appendChild(quota.element);
    document.body.appendChild(quota.dialog);
    support = createSupportPanel({
      generating: function () { return !!st.answering; }, save: save,
      go: function (p) { if (window.App) window.App.go(p); },
      openJoin: function () { if (window.JoinServer && window.JoinServer.open) window.JoinServer.open(); }
    });
    main.appendChild(support.element);
    view = createChatView(main, {
      suggest: function (t) { composer.setText(t); composer.input(); composer.focus(); },
      answering: function (s) { return s === st.answering; },
      confirmCard: function (article, m) { access.drawCard(article, m); }
    });
    access = parts.createAccess(st, {
      save: save, info: info, active: active, drawChat: drawChat,
      stopForAccess: function (text) { answer.stopForAccess(text); },
      setStopStatus: function (text) { answer.setStopStatus(text); }
    });
    composer = parts.createComposer(main, st, {
      bridge: bridge, access: access, active: active,
      runningSession: function () { return answer.runningSession(); },
      send: function () { return answer.send(); }, stop: function () { return answer.stop(); },
      continueChain: function () { answer.continueChain(); },
      draftChanged: function () { drawList(); save(); }
    });
    trash = parts.createTrash(st, {
      bridge: bridge, envelope: function () { return history.envelope(); }, pinnedCount: state.pinnedCount,
      changed: function () { drawList(); save(); }
    });
    rename = parts.createRename(st, { renamed: function () { drawList(); save(); } });
    document.body.append(trash.dialog, rename.dialog, composer.excerptDialog, access.dialog);
    tips = parts.createTips([side]);

    requests = parts.createRequests(st, { bridge: bridge, access: access, info: info, redrawAll: redrawAll, save: save });
    answer = parts.createAnswer(st, {
      bridge: bridge, info: info, active: active, setAnswering: state.setAnswering, composer: composer,
      access: access, quota: quota, drawChat: drawChat, supportDraw: function (s) { support.draw(s); },
      paintControls: paintControls, drawList: drawList, redrawAll: redrawAll, save: save,
      showRetry: list.showRetry, serve: requests.serve
    });
    history = parts.createHistory(st, {
      bridge: bridge, quota: quota, access: access, info: info, active: active,
      showSession: list.showSession, drawList: drawList, paintControls: paintControls,
      showRetry: list.showRetry, abandon: answer.abandon, setAnswering: state.setAnswering,
      forgetEditing: function () { list.clearSearch(); rename.cancel(); },
      clearPage: function () {
        trash.close();
        view.clear();
        support.draw(null);
        composer.setText('');
        composer.size();
      }
    });

    window.addEventListener('qel:account-changed', function (ev) { history.accountChanged(ev.detail); });
    window.addEventListener('pagehide', function () { access.pagehide(); save(); });
    localAccess.off = function (o) { return access.off(o); };
    localAccess.restore = function (p, recovered) { return access.restore(p, recovered); };
    window.addEventListener('focus', function () { quota.due(true); });
    document.addEventListener('visibilitychange', function () { if (document.visibilityState === 'visible' && displayed()) quota.due(true); });
    setInterval(function () { quota.tick(); }, 5000);
    // The sidebar part shows only while the assistant's tab does.
    new MutationObserver(function () { side.hidden = container.hidden; }).observe(container, { attributes: true, attributeFilter: ['hidden'] });

    drawList();
    paintControls();
    history.load();

    return {
      state: st,
      load: history.load,
      save: save,
      select: list.select,
      quota: quota,
      composer: composer.element,
      sizeComposer: composer.size,
      flush: function () { composer.flushDraft(); return history.flush(); },
      settled: answer.settled,
      store: {
        ready: function () { return st.ready; }, load: history.load, sessions: function () { return st.sessions; },
        create: list.create, select: list.select, info: function (s, t) { info(t, false, s); },
        openTab: function () { openAssistant(); }
      },
      access: access,
      send: answer.send,
      stop: answer.stop
    };
  }

  function openAssistant() {
    if (window.App && typeof window.App.go === 'function') {
      try { window.App.go('toolbox'); } catch (e) { /* not booted */ }
    }
    if (window.ToolboxPage && typeof window.ToolboxPage.selectTab === 'function') window.ToolboxPage.selectTab(0);
  }

  function mount(container) {
    if (mounted) { mounted.quota.due(false); return; }
    if (!container) return;
    mounted = createPage(container);
  }

  function open() {
    openAssistant();
    var page = mounted;
    if (!page) return;
    page.sizeComposer();
    page.composer.focus();
  }

  function prepareAccountChange() {
    var page = mounted;
    if (!page) return Promise.resolve();
    // Switching local access off stops a running answer; the change waits for it to settle so
    // that it is saved for the account that asked it.
    return page.flush().then(function () { return localAccess.off({ stop: true }); })
      .then(function () { return page.settled(); })
      .then(function () { return page.flush(); });
  }

  window.AiAssistant = {
    excerpt: excerpt,
    byteExcerpt: byteExcerpt,
    contextPlan: contextPlan,
    context: context,
    boundedTrace: boundedTrace,
    durationText: durationText,
    resetTime: resetTime,
    quotaMessage: QUOTA_MESSAGE,
    quotaFailure: quotaFailure,
    primeQuota: primeQuota,
    localHistory: localHistory,
    sessionMeta: sessionMeta,
    sessionBucket: sessionBucket,
    mount: mount,
    open: open,
    prepareAccountChange: prepareAccountChange,
    openCase: function (record, isCurrent) {
      if (!mounted) { openAssistant(); }
      return mounted ? openCase(mounted.store, record, isCurrent) : Promise.resolve(false);
    },
    // Parts the page composes.
    parts: {
      historyBudget: historyBudget,
      wellFormed: wellFormed,
      wellFormedJson: wellFormedJson,
      site: site,
      quotaReading: quotaReading,
      createQuota: createQuota,
      createSupportPanel: createSupportPanel,
      openCase: openCase,
      createChatView: createChatView,
      stampText: stampText,
      sessionTitle: sessionTitle,
      newSession: newSession,
      cleanMessages: cleanMessages,
      chooseEnvelope: chooseEnvelope,
      rebuildHistory: rebuildHistory,
      createSaver: createSaver,
      UNSET: UNSET,
      localAccess: localAccess,
      page: function () { return mounted; }
    }
  };
})();
