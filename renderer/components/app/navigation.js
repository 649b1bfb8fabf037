// Page switching: which page shows, the pages built on first use, and the page to start on.
(function () {
  'use strict';

  var PAGES = ['download', 'join', 'settings', 'toolbox', 'guide'];

  function lensReady() {
    var ready = window.LensUIReady;
    return ready && typeof ready.then === 'function' ? ready : Promise.resolve(null);
  }


  // deps: toast(msg, kind), stopExpansion() (a page switch ends the start-up reveal at once).
  // Returns { go(page), currentPage(), startPage() }.
  function createNavigation(deps) {
    var toast = deps.toast;
    var current = 'download';
    var goToken = 0;

    async function go(page) {
      if (PAGES.indexOf(page) < 0) return;
      deps.stopExpansion();
      var token = ++goToken;
      var active = document.querySelector('#content > section.page.active');
      var previous = active ? active.id.replace(/^page-/, '') : current;
      current = page;
      if (page === 'settings') {
        try {
          await window.Nav.ensure('settings');
          await lensReady();
        } catch (e) {
          if (current === 'settings') {
            current = previous;
            toast(window.Lib.errorText(e), 'err');
          }
          return;
        }
        if (token !== goToken) return;
        // What other pages changed while it was hidden shows before the page does.
        if (window.SettingsPage && typeof window.SettingsPage.show === 'function') {
          try { window.SettingsPage.show(); } catch (e) { /* its last drawing stays */ }
        }
      }
      if (previous === 'guide' && page !== 'guide' && window.OnlineGuide &&
          typeof window.OnlineGuide.leavePage === 'function') {
        try { window.OnlineGuide.leavePage(); } catch (e) { /* guide is optional */ }
      }
      document.querySelectorAll('#content > section.page').forEach(function (s) {
        s.classList.toggle('active', s.id === 'page-' + page);
      });
      if (window.LensUI && typeof window.LensUI.flush === 'function') {
        try { window.LensUI.flush(); } catch (e) { /* optional */ }
      }
      window.Nav.setActive(page);
      if (page === 'guide' && window.OnlineGuide && typeof window.OnlineGuide.open === 'function') {
        try { window.OnlineGuide.open(null, { inline: true }); } catch (e) { toast(window.Lib.errorText(e), 'err'); }
      }
      window.bridge.setPage(page).catch(function () {});
      try {
        await window.Nav.ensure(page);
      } catch (e) {
        if (token === goToken) toast(window.Lib.errorText(e), 'err');
        return;
      }
      if (token !== goToken) return;
      if (page === 'download' && previous !== 'download') {
        window.dispatchEvent(new CustomEvent('qel:download-page-shown'));
      } else if (page === 'toolbox' && window.ToolboxPage && typeof window.ToolboxPage.show === 'function') {
        window.ToolboxPage.show();
      } else if (page === 'join' && window.JoinServer && typeof window.JoinServer.show === 'function') {
        window.JoinServer.show();
      }
    }

    function startPage() {
      var g = window.OnlineGuide;
      if (g && typeof g.consumeAfterLogin === 'function' && g.consumeAfterLogin()) return 'guide';
      try {
        var q = new URLSearchParams(window.location.search).get('page');
        if (q && PAGES.indexOf(q) >= 0) return q;
      } catch (e) { /* default */ }
      return 'download';
    }

    return { go: go, currentPage: function () { return current; }, startPage: startPage };
  }

  (window.AppParts = window.AppParts || {}).createNavigation = createNavigation;
})();
