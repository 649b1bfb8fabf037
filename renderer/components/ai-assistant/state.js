// The assistant page's shared state: the signed-in account and its conversations, the one
// question being answered, the page's elements and parts, and its small helpers. Every part of
// the page reads and changes it through window.AiAssistantParts.
(function () {
  'use strict';

  var P = window.AiAssistantParts = {};
  var str = window.AiCommon.str;

  P.st = {
    userId: '', accountEpoch: 0, ready: false, loading: null, sessions: [], trash: [], activeId: '',
    sessionView: 'time', search: '', damaged: false, permission: { mode: 'read', enabled: false, scopeId: '', fullConsentScope: '' },
    answering: null, unsaved: new Map(), lastToast: 0
  };

  // The one question in the page: null when idle.
  P.q = null;
  // The chain a continued answer joins; taken by the next question.
  P.pendingChain = null;
  // The conversation in the rename dialog, with the account epoch it was opened in.
  P.renaming = null;

  // Set when the page is made: its host element, the native bridge, its elements and the
  // parts it composes.
  P.container = null;
  P.bridge = null;
  P.els = {};
  P.quota = null;
  P.support = null;
  P.view = null;
  P.access = null;
  P.tips = null;
  P.saver = null;
  // The mounted page's public face.
  P.page = null;

  // Local access steps of a load or an account change; the broker fills these in.
  P.localAccess = { off: function () {}, restore: function () {} };

  // The duration line of the answer being generated is the only text that changes by itself:
  // its 1-second redraw runs only while there is such an answer, so an idle page sleeps.
  var durationTimer = 0;
  P.setAnswering = function setAnswering(s) {
    P.st.answering = s;
    if (s && !durationTimer) durationTimer = setInterval(function () { if (P.displayed()) P.view.tick(); }, 1000);
    if (!s && durationTimer) { clearInterval(durationTimer); durationTimer = 0; }
  };

  P.displayed = function displayed() {
    var p = document.getElementById('page-toolbox');
    return (!p || p.classList.contains('active')) && !P.container.hidden;
  };
  P.active = function active() { var st = P.st; return st.sessions.find(function (s) { return s.id === st.activeId; }) || null; };
  P.pinnedCount = function pinnedCount() { return P.st.sessions.filter(function (s) { return s.pinned; }).length; };

  // A conversation's status; an error also comes as a toast, at most one in ten seconds and
  // none while an answer runs.
  P.info = function info(text, error, session) {
    var st = P.st;
    var s = session || P.active();
    var t = !error && (text === '回答已完成' || text === '用途检查已完成') ? '' : str(text);
    if (s) { s.status = t; s.error = !!error; }
    P.els.statusLine.textContent = '';
    P.els.statusLine.hidden = true;
    if (error && t && !st.answering && Date.now() - st.lastToast > 10000) {
      st.lastToast = Date.now();
      if (window.UI) window.UI.toast(t, 'err');
    }
  };
})();
