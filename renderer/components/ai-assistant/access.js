// The page's side of local access: what the picker reads of the page and may change in it, and
// what switches it off (an installation change, a load, an account change).
(function (P) {
  'use strict';

  P.createAccess = function createAccess() {
    var st = P.st;
    return window.AiLocalAccess.createLocalAccess({
      ready: function () { return st.ready; }, uid: function () { return st.userId; },
      epoch: function () { return st.accountEpoch; },
      preference: function () { return st.permission; }, setPreference: function (p) { st.permission = p; },
      save: P.save, info: function (t, e, s) { P.info(t, e, s); },
      answering: function () { return st.answering; },
      stopAnswer: function (text) { P.stopForAccess(text); },
      redraw: function () { var a = P.active(); if (a && st.ready) P.view.draw(a); }
    });
  };

  P.watchAccess = function watchAccess() {
    var st = P.st;
    window.addEventListener('qel:installation-changed', function () {
      var s = st.answering || P.active();
      var mattered = P.access.enabled() || !!st.answering;
      P.access.off({ stop: true });
      var text = '安装目录已变化，本机授权已关闭；启用前请重新确认范围';
      if (P.q) P.q.stopStatus = text;
      if (mattered && s) P.info(text, false, s);
    });
    P.localAccess.off = function (o) { return P.access.off(o); };
    P.localAccess.restore = function (p, recovered) { return P.access.restore(p, recovered); };
  };
})(window.AiAssistantParts);
