// The pages' shell: notices and dialogs (window.UI) and the client's start-up, page switching,
// window frame and sign-out (window.App), wired from the parts under components/app/. Loaded
// last; its DOMContentLoaded handler starts everything.
(function () {
  'use strict';

  var parts = window.AppParts;

  var toasts = parts.createToasts();
  var dialogs = parts.createDialogs();
  var toast = toasts.toast;

  // A button that changes meaning under the pointer (start and cancel, send and stop, marked
  // `data-changes-meaning`) ignores the second click of a double click: it would undo what the
  // first one started. The click count is the platform's, so its double-click interval holds.
  document.addEventListener('click', function (ev) {
    if (!(ev.detail > 1) || !ev.target || !ev.target.closest) return;
    if (!ev.target.closest('[data-changes-meaning]')) return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
  }, true);

  window.UI = {
    toast: toast,
    confirm: dialogs.confirm,
    showModal: dialogs.showModal,
    closeModals: dialogs.closeModals,
    openDialog: dialogs.openDialog
  };

  var session = parts.createSession({ confirm: dialogs.confirm });
  var skipStartup = session.takeSkipStartup();
  if (skipStartup) document.body.classList.remove('startup-loading');

  var splash = parts.createSplash();
  var reveal = parts.createReveal({ skipStartup: skipStartup, mark: splash.mark });
  var nav = parts.createNavigation({ toast: toast, stopExpansion: reveal.stopExpansion });
  var frame = parts.createWindowFrame({ go: nav.go });
  var tray = parts.createTray({ toast: toast, go: nav.go });
  var startup = parts.createStartup({
    skipStartup: skipStartup,
    splash: splash,
    revealMain: reveal.revealMain,
    afterReveal: reveal.afterReveal,
    frame: frame,
    go: nav.go,
    startPage: nav.startPage,
    toast: toast,
    closeModals: dialogs.closeModals,
    onTrayCheckUpdate: tray.checkUpdate
  });

  window.App = {
    boot: startup.boot,
    go: nav.go,
    applyBg: frame.applyBg,
    currentPage: nav.currentPage,
    logout: session.logout,
    revealMain: reveal.revealMain,
    afterReveal: reveal.afterReveal,
    stopExpansion: reveal.stopExpansion
  };

  document.addEventListener('DOMContentLoaded', function () { startup.boot(); });
})();
