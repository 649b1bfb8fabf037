// The assistant page's state: the signed-in account and its conversations as plain data, and
// the few things every part asks of them (the open conversation, the pinned count, a
// conversation's status line, the answer being generated).
(function () {
  'use strict';

  var str = window.AiCommon.str;

  // deps: displayed() (the page is on screen), tick() (redraws the running answer's
  // duration), clearStatus() (empties the composer's status line).
  function createState(deps) {
    var st = {
      userId: '', accountEpoch: 0, ready: false, loading: null, sessions: [], trash: [], activeId: '',
      sessionView: 'time', search: '', damaged: false, permission: { mode: 'read', enabled: false, scopeId: '', fullConsentScope: '' },
      answering: null, unsaved: new Map(), lastToast: 0
    };

    // The duration line of the answer being generated is the only text that changes by itself:
    // its 1-second redraw runs only while there is such an answer, so an idle page sleeps.
    var durationTimer = 0;
    function setAnswering(s) {
      st.answering = s;
      if (s && !durationTimer) durationTimer = setInterval(function () { if (deps.displayed()) deps.tick(); }, 1000);
      if (!s && durationTimer) { clearInterval(durationTimer); durationTimer = 0; }
    }

    function active() { return st.sessions.find(function (s) { return s.id === st.activeId; }) || null; }
    function pinnedCount() { return st.sessions.filter(function (s) { return s.pinned; }).length; }

    // A conversation's status; an error also comes as a toast, at most one in ten seconds and
    // none while an answer runs.
    function info(text, error, session) {
      var s = session || active();
      var t = !error && (text === '回答已完成' || text === '用途检查已完成') ? '' : str(text);
      if (s) { s.status = t; s.error = !!error; }
      deps.clearStatus();
      if (error && t && !st.answering && Date.now() - st.lastToast > 10000) {
        st.lastToast = Date.now();
        if (window.UI) window.UI.toast(t, 'err');
      }
    }

    return { data: st, active: active, pinnedCount: pinnedCount, info: info, setAnswering: setAnswering };
  }

  (window.AiAssistantParts = window.AiAssistantParts || {}).createState = createState;
})();
