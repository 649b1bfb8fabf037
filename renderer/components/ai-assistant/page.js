// The AI assistant page: its structure, composed from the parts loaded before it (ai-common.js
// … ai-local-access.js and the files beside this one), mounted into the toolbox's assistant
// tab, and its public face, window.AiAssistant.
(function (P) {
  'use strict';

  var AC = window.AiCommon;
  var UNSET = AC.UNSET, QUOTA_MESSAGE = AC.QUOTA_MESSAGE, wellFormed = AC.wellFormed, wellFormedJson = AC.wellFormedJson,
    excerpt = AC.excerpt, byteExcerpt = AC.byteExcerpt, historyBudget = AC.historyBudget, contextPlan = AC.contextPlan,
    context = AC.context, boundedTrace = AC.boundedTrace, durationText = AC.durationText,
    resetTime = AC.resetTime, stampText = AC.stampText, quotaFailure = AC.quotaFailure,
    site = AC.site, primeQuota = AC.primeQuota, el = AC.el, overlayScroll = AC.overlayScroll;
  var AH = window.AiHistory;
  var newSession = AH.newSession, sessionTitle = AH.sessionTitle, sessionMeta = AH.sessionMeta,
    sessionBucket = AH.sessionBucket, localHistory = AH.localHistory, cleanMessages = AH.cleanMessages,
    chooseEnvelope = AH.chooseEnvelope, rebuildHistory = AH.rebuildHistory, createSaver = AH.createSaver;
  var AQ = window.AiQuota;
  var quotaReading = AQ.quotaReading, createQuota = AQ.createQuota;
  var AS = window.AiSupportPanel;
  var createSupportPanel = AS.createSupportPanel, openCase = AS.openCase;
  var createChatView = window.AiChatView.createChatView;

  function createPage(container) {
    var st = P.st, E = P.els;
    P.container = container;
    P.bridge = window.bridge;
    P.saver = P.createPageSaver();
    var workspace = container.closest('#page-toolbox') || container.parentNode || container;
    var sideHost = workspace.querySelector('#toolbox-sidebar-content') || workspace.querySelector('.tb-side-content') || container;

    P.buildSide(sideHost);
    var side = E.side;

    // Main column.
    var main = el('div', 'ai-main');
    var header = el('div', 'ai-header');
    E.title = el('h2', 'ai-title', 'AI 问题助手');
    header.appendChild(E.title);
    main.appendChild(header);
    container.appendChild(main);

    var quota = P.quota = createQuota({
      ready: function () { return st.ready; }, uid: function () { return st.userId; },
      epoch: function () { return st.accountEpoch; }, displayed: P.displayed, save: P.save
    });
    side.appendChild(quota.element);
    document.body.appendChild(quota.dialog);
    var support = P.support = createSupportPanel({
      generating: function () { return !!st.answering; }, save: P.save,
      go: function (p) { if (window.App) window.App.go(p); },
      openJoin: function () { if (window.JoinServer && window.JoinServer.open) window.JoinServer.open(); }
    });
    main.appendChild(support.element);
    P.view = createChatView(main, {
      suggest: function (t) { E.composer.value = t; P.onComposerInput(); E.composer.focus(); },
      answering: function (s) { return s === st.answering; },
      confirmCard: function (article, m) { P.access.drawCard(article, m); }
    });
    var access = P.access = P.createAccess();
    P.buildComposer(main);

    P.buildExcerpt();
    P.buildTrash();
    P.buildRename();
    document.body.append(E.trashDialog, E.renameDialog, E.excerptDialog, access.dialog);
    P.tips = P.createTips([side]);

    E.retry.addEventListener('click', function () { P.load(); });
    window.addEventListener('qel:account-changed', function (ev) { P.accountChanged(ev.detail); });
    window.addEventListener('pagehide', function () { access.pagehide(); P.save(); });
    P.watchAccess();
    window.addEventListener('focus', function () { quota.due(true); });
    document.addEventListener('visibilitychange', function () { if (document.visibilityState === 'visible' && P.displayed()) quota.due(true); });
    setInterval(function () { quota.tick(); }, 5000);
    if (typeof ResizeObserver === 'function') new ResizeObserver(P.markOverflow).observe(E.list);
    overlayScroll(E.list);
    // The sidebar part shows only while the assistant's tab does.
    new MutationObserver(function () { side.hidden = container.hidden; }).observe(container, { attributes: true, attributeFilter: ['hidden'] });

    P.drawList();
    P.paintControls();
    P.load();

    return {
      state: st,
      load: P.load,
      save: P.save,
      select: P.select,
      quota: quota,
      composer: E.composer,
      sizeComposer: P.sizeComposer,
      flush: function () { P.draftWork.flush(); return P.saver.flush(); },
      settled: P.settled,
      store: {
        ready: function () { return st.ready; }, load: P.load, sessions: function () { return st.sessions; },
        create: P.create, select: P.select, info: function (s, t) { P.info(t, false, s); },
        openTab: function () { openAssistant(); }
      },
      access: access,
      send: P.send,
      stop: P.stop
    };
  }

  function openAssistant() {
    if (window.App && typeof window.App.go === 'function') {
      try { window.App.go('toolbox'); } catch (e) { /* not booted */ }
    }
    if (window.ToolboxPage && typeof window.ToolboxPage.selectTab === 'function') window.ToolboxPage.selectTab(0);
  }

  function mount(container) {
    if (P.page) { P.page.quota.due(false); return; }
    if (!container) return;
    P.page = createPage(container);
  }

  function open() {
    openAssistant();
    var page = P.page;
    if (!page) return;
    page.sizeComposer();
    page.composer.focus();
  }

  function prepareAccountChange() {
    var page = P.page;
    if (!page) return Promise.resolve();
    // Switching local access off stops a running answer; the change waits for it to settle so
    // that it is saved for the account that asked it.
    return page.flush().then(function () { return P.localAccess.off({ stop: true }); })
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
      if (!P.page) { openAssistant(); }
      return P.page ? openCase(P.page.store, record, isCurrent) : Promise.resolve(false);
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
      localAccess: P.localAccess,
      page: function () { return P.page; }
    }
  };
})(window.AiAssistantParts);
