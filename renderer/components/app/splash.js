// The start-up screen: the logo shown while the client starts, its status line, and the
// timing marks the native side writes to its start-up log.
(function () {
  'use strict';

  function byId(id) { return document.getElementById(id); }

  // Returns { begin() (marks count from here), mark(label), showLogo(on), hideStatus() }.
  function createSplash() {
    var bootStart = 0;

    function mark(label) {
      try {
        var ms = Math.round(performance.now() - bootStart);
        var p = window.bridge.logStartup(label + ' +' + ms + 'ms');
        if (p && p.catch) p.catch(function () {});
      } catch (e) { /* marks are best effort */ }
    }

    function showLogo(on) {
      var logo = byId('startup-logo');
      if (logo) logo.classList.toggle('is-visible', !!on);
    }

    function hideStatus() {
      var s = byId('startup-status');
      if (s) s.hidden = true;
    }

    return {
      begin: function () { bootStart = performance.now(); },
      mark: mark,
      showLogo: showLogo,
      hideStatus: hideStatus
    };
  }

  (window.AppParts = window.AppParts || {}).createSplash = createSplash;
})();
