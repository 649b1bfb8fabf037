// What the tray menu asks of the pages: "check for updates" answers with a notice, and a new
// version opens the settings page, where the update is downloaded.
(function () {
  'use strict';

  // deps: toast(msg, kind), go(page). Returns { checkUpdate() }.
  function createTray(deps) {
    var toast = deps.toast;

    function checkUpdate() {
      Promise.resolve().then(function () { return window.Api.checkUpdate(); }).then(function (r) {
        var note = function () {
          var s = window.SettingsPage;
          if (s && typeof s.noteUpdate === 'function') s.noteUpdate(r);
        };
        note();
        if (r && r.latest === false) {
          toast('发现新版本 ' + r.version + '，请在设置页点「更新下载」', 'ok');
          deps.go('settings').then(note);
        } else {
          toast('当前已是最新版本 ' + (r && r.current ? r.current : ''), 'ok');
        }
      }, function () { toast('检查更新失败，请检查网络', 'err'); });
    }

    return { checkUpdate: checkUpdate };
  }

  (window.AppParts = window.AppParts || {}).createTray = createTray;
})();
