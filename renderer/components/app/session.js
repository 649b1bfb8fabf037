// Signing out: the session and the agreement are dropped and the client starts again, without
// the start-up animation for that one reload.
(function () {
  'use strict';

  var SKIP_KEY = 'qel_skip_startup_once';

  // deps: confirm(options) (resolves true when the user agrees). Returns { takeSkipStartup()
  // (true once after a sign-out's reload), logout() }.
  function createSession(deps) {
    function takeSkipStartup() {
      var skip = false;
      try {
        skip = window.sessionStorage.getItem(SKIP_KEY) === 'logout';
        window.sessionStorage.removeItem(SKIP_KEY);
      } catch (e) { /* storage unavailable */ }
      return skip;
    }

    async function logout() {
      var ok = await deps.confirm({
        title: '退出登录',
        message: '退出后需要重新登录，并重新阅读、勾选同意用户协议。确定退出吗？',
        okText: '退出',
        danger: true
      });
      if (!ok) return;
      try { await window.Api.logout(); } catch (e) { /* ignored */ }
      try { window.CFG = await window.bridge.setConfig('authToken', ''); } catch (e) { /* ignored */ }
      try { window.CFG = await window.bridge.setConfig('agreed', false); } catch (e) { /* ignored */ }
      try { window.sessionStorage.setItem(SKIP_KEY, 'logout'); } catch (e) { /* ignored */ }
      window.location.reload();
    }

    return { takeSkipStartup: takeSkipStartup, logout: logout };
  }

  (window.AppParts = window.AppParts || {}).createSession = createSession;
})();
