// Start-up: the agreement and sign-in gates, the first page, then the reveal; a start-up that
// fails shows a line with a retry button instead.
(function () {
  'use strict';

  function byId(id) { return document.getElementById(id); }


  function editable(t) {
    if (!t || !t.closest) return false;
    return !!t.closest('input, textarea, [contenteditable=""], [contenteditable="true"]');
  }

  // deps: skipStartup (the reload after signing out: no logo, no animation), splash (the start-up
  // screen: begin, mark, showLogo, hideStatus), revealMain(), afterReveal(), frame (wireTitlebar, applyBg,
  // makeGrips), go(page), startPage(), toast(msg, kind), closeModals(), onTrayCheckUpdate().
  // Returns { boot() }.
  function createStartup(deps) {
    var skipStartup = deps.skipStartup;
    var splash = deps.splash;
    var mark = splash.mark, showLogo = splash.showLogo, hideStatus = splash.hideStatus;
    var revealMain = deps.revealMain, afterReveal = deps.afterReveal;
    var wireTitlebar = deps.frame.wireTitlebar, applyBg = deps.frame.applyBg, makeGrips = deps.frame.makeGrips;
    var go = deps.go, startPage = deps.startPage, toast = deps.toast, closeModals = deps.closeModals;
    var onTrayCheckUpdate = deps.onTrayCheckUpdate;

    async function boot() {
      splash.begin();
      var modalRoot = byId('modal-root');
      var appRoot = byId('app-root');
      var observer = null;
      var dialogRevealed = false;
      try {
        mark('boot start');
        observer = new MutationObserver(function () {
          if (modalRoot.children.length) {
            hideStatus();
            showLogo(false);
            dialogRevealed = true;
            revealMain().catch(function () {});
          } else if (appRoot.classList.contains('hidden') && !skipStartup) {
            showLogo(true);
          }
        });
        observer.observe(modalRoot, { childList: true });
        hideStatus();
        if (!skipStartup && !modalRoot.children.length && appRoot.classList.contains('hidden')) showLogo(true);

        if (!skipStartup) {
          var img = document.querySelector('#startup-logo img');
          if (img && img.decode) { try { await img.decode(); } catch (e) { /* ignored */ } }
          if (img) {
            var r = img.getBoundingClientRect();
            var dpr = window.devicePixelRatio || 1;
            var dx = Math.round(r.left * dpr) / dpr - r.left;
            var dy = Math.round(r.top * dpr) / dpr - r.top;
            img.style.transform = 'translate(' + dx + 'px,' + dy + 'px)';
          }
          await window.bridge.showStartup();
        }

        wireTitlebar();

        var both = await Promise.all([window.bridge.getConfig(), window.bridge.getAppInfo()]);
        window.CFG = both[0] || {};
        window.APP_INFO = both[1] || {};
        mark('config loaded');

        document.body.classList.add(window.APP_INFO.isWin11 ? 'win11' : 'win10');
        // Linux windows are frameless in every background mode: the grips are their only resize.
        document.body.classList.toggle('frameless', window.APP_INFO.platform === 'linux');
        // The Linux window paints without GPU compositing, where backdrop filters are not drawn.
        document.body.classList.toggle('no-blur', window.APP_INFO.platform === 'linux');
        applyBg();
        makeGrips();
        mark('background ready');

        var agreedAtStart = window.CFG.agreed === true;
        if (!agreedAtStart) { showLogo(false); hideStatus(); }
        var agreed = await window.Agreement.gate();
        mark('agreement done');
        if (!agreed) return;

        mark('checking session');
        if (!skipStartup && !modalRoot.children.length && appRoot.classList.contains('hidden')) showLogo(true);
        var session = window.Login.gate().then(function (yes) {
          mark('login done: ' + (yes ? 'yes' : 'no'));
          if (!yes) window.bridge.quit().catch(function () {});
          return yes;
        });
        // A returning user (the rows of an earlier signed-in session are kept, the agreement was
        // accepted before) does not wait for a slow or hanging site: the pages open at once on
        // what they have, and the session check goes on behind them; should it find no session,
        // its login dialog opens over the pages.
        var returning = !skipStartup && agreedAtStart && !!window.DownloadPage &&
          typeof window.DownloadPage.hasCachedRows === 'function' && window.DownloadPage.hasCachedRows();
        if (returning) session.catch(function () {});
        else if (!(await session)) return;

        // The start page draws what it has at once and fills in the rest as the answers come:
        // showing it waits for none of them. A reveal already under way (a dialog showed the
        // window) ends first: the page's work would take its frames.
        if (dialogRevealed) await afterReveal();
        var first = startPage();
        try {
          window.Nav.init(first).catch(function () { /* go() reports it */ });
        } catch (e) {
          toast(window.Lib.errorText(e), 'err');
        }
        // Built behind the current page so that its first opening is instant.
        window.Nav.ensure('settings').catch(function () {});

        document.addEventListener('contextmenu', function (ev) {
          if (!editable(ev.target)) ev.preventDefault();
        });

        appRoot.classList.remove('hidden');
        var settingsBtn = byId('btn-settings');
        if (settingsBtn) settingsBtn.disabled = false;
        go(first);
        showLogo(false);
        hideStatus();
        revealMain().catch(function () {});
        mark('page shown');

        window.bridge.onTrayCheckUpdate(onTrayCheckUpdate);
        window.bridge.onMenu(function () {});
      } catch (e) {
        console.warn('boot failed:', window.Lib.errorText(e));
        closeModals();
        revealMain().catch(function () {});
        showLogo(false);
        var status = byId('startup-status');
        status.classList.add('is-error');
        status.textContent = '';
        var line = document.createElement('span');
        line.textContent = '启动遇到问题，请重试。';
        var retry = document.createElement('button');
        retry.type = 'button';
        retry.id = 'startup-retry';
        retry.className = 'btn primary';
        retry.textContent = '重试';
        retry.addEventListener('click', function () { window.location.reload(); });
        status.appendChild(line);
        status.appendChild(retry);
        status.hidden = false;
      } finally {
        if (observer) observer.disconnect();
      }
    }

    return { boot: boot };
  }

  (window.AppParts = window.AppParts || {}).createStartup = createStartup;
})();
