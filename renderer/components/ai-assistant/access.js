// The page's side of local access: what the picker reads of the page and may change in it, and
// what switches it off (an installation change, a load, an account change).
(function () {
  'use strict';

  // st: the page's state. deps: save(), info(text, error, session), active(),
  // drawChat(session), stopForAccess(text) (stops the running answer with that sentence),
  // setStopStatus(text) (the sentence a stopped answer ends with).
  function createAccess(st, deps) {
    var access = window.AiLocalAccess.createLocalAccess({
      ready: function () { return st.ready; }, uid: function () { return st.userId; },
      epoch: function () { return st.accountEpoch; },
      preference: function () { return st.permission; }, setPreference: function (p) { st.permission = p; },
      save: function () { deps.save(); }, info: function (t, e, s) { deps.info(t, e, s); },
      answering: function () { return st.answering; },
      stopAnswer: function (text) { deps.stopForAccess(text); },
      redraw: function () { var a = deps.active(); if (a && st.ready) deps.drawChat(a); }
    });

    window.addEventListener('qel:installation-changed', function () {
      var s = st.answering || deps.active();
      var mattered = access.enabled() || !!st.answering;
      access.off({ stop: true });
      var text = '安装目录已变化，本机授权已关闭；启用前请重新确认范围';
      deps.setStopStatus(text);
      if (mattered && s) deps.info(text, false, s);
    });
    return access;
  }

  (window.AiAssistantParts = window.AiAssistantParts || {}).createAccess = createAccess;
})();
