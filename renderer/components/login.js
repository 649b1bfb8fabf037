// The site login gate and dialog. The same dialog serves later re-logins
// (Api.reauthenticate) through the login handler it registers.
(function () {
  'use strict';

  var openPromise = null;

  var el = window.Lib.el;

  function guideAvailable() {
    return window.OnlineGuide && typeof window.OnlineGuide.open === 'function';
  }

  function showDialog() {
    if (openPromise) return openPromise;
    openPromise = new Promise(function (resolve) {
      var mask = el('div', 'modal-mask login-mask');
      var card = el('div', 'modal-card login-card');
      card.setAttribute('role', 'dialog');
      card.setAttribute('aria-modal', 'true');
      card.setAttribute('aria-label', '登录岚途客下载站');

      card.appendChild(el('h3', 'modal-title login-title', '登录岚途客下载站'));
      // Between the title and the buttons, what does not fit the window scrolls: the buttons
      // stay in sight.
      var body = el('div', 'modal-body login-body');
      card.appendChild(body);
      body.appendChild(el('p', 'login-hint', '模组文件夹路径（识别不准时可手动选择，已保存的路径会回显）'));

      var rows = {};
      function folderRow(key, label, cfgKey) {
        var row = el('div', 'folder-row');
        row.appendChild(el('span', 'folder-label', label));
        var value = el('span', 'folder-value');
        var btn = el('button', 'btn small ghost folder-pick', '选择');
        btn.type = 'button';
        row.appendChild(value);
        row.appendChild(btn);
        var r = { row: row, value: value, chosen: false, shown: '' };
        r.show = function (path) {
          r.shown = path || '';
          if (path) {
            window.Lib.showPathEnds(value, window.Lib.displayPath(path));
            value.title = window.Lib.displayPath(path);
            row.classList.remove('missing');
          } else {
            value.textContent = '未设置（将自动检测）';
            value.title = '';
            row.classList.add('missing');
          }
        };
        r.show((window.CFG && window.CFG[cfgKey]) || '');
        btn.addEventListener('click', async function () {
          r.chosen = true;
          var picked = null;
          try { picked = await window.bridge.pickDirectory(); } catch (e) { picked = null; }
          if (typeof picked !== 'string' || !picked) return;
          try {
            window.CFG = await window.bridge.setConfig(cfgKey, picked);
          } catch (e) {
            window.UI.toast(e && e.message ? e.message : String(e), 'err');
            return;
          }
          window.UI.toast(key === 'offline' ? '线下模组路径已保存' : '线上模组路径已保存（与下载站下载路径同步）', 'ok');
          r.show(picked);
        });
        rows[key] = r;
        return row;
      }
      var folders = el('div', 'folder-rows');
      folders.appendChild(folderRow('offline', '线下模组文件夹', 'offlineModsPath'));
      folders.appendChild(folderRow('online', '线上模组文件夹', 'dlPath'));
      body.appendChild(folders);

      var newbie = el('button', 'btn ghost small login-newbie', '新人点我');
      newbie.type = 'button';
      newbie.addEventListener('click', function () {
        if (guideAvailable()) {
          window.OnlineGuide.open(newbie, { inline: false, allowModal: true });
        } else {
          window.UI.toast('联机教程暂未提供，请先使用账号登录', 'err');
        }
      });
      body.appendChild(newbie);

      var account = el('input', 'input login-input');
      account.id = 'lg-account';
      account.type = 'text';
      account.setAttribute('aria-label', '账号');
      account.placeholder = '账号（UID / 昵称 / 邮箱 / QQ号）';
      account.autocomplete = 'username';
      var password = el('input', 'input login-input');
      password.id = 'lg-password';
      password.type = 'password';
      password.setAttribute('aria-label', '密码');
      password.placeholder = '密码';
      password.autocomplete = 'current-password';
      var error = el('div', 'login-error');
      error.setAttribute('role', 'status');
      error.setAttribute('aria-live', 'polite');
      body.appendChild(account);
      body.appendChild(password);
      body.appendChild(error);

      var foot = el('div', 'modal-foot');
      var quitBtn = el('button', 'btn', '退出');
      quitBtn.type = 'button';
      var loginBtn = el('button', 'btn primary', '登 录');
      loginBtn.type = 'button';
      loginBtn.id = 'lg-submit';
      foot.appendChild(quitBtn);
      foot.appendChild(loginBtn);
      card.appendChild(foot);
      mask.appendChild(card);

      var closed = false;
      var busy = false;
      var slot = null;
      function close(user) {
        if (closed) return;
        closed = true;
        if (window.OnlineGuide && typeof window.OnlineGuide.close === 'function' &&
            window.OnlineGuide.isOpen && window.OnlineGuide.isOpen()) {
          try { window.OnlineGuide.close(); } catch (e) { /* guide is optional */ }
        }
        if (slot) slot.close();
        openPromise = null;
        resolve(user);
        // A later re-login while the application is open may continue into the guide.
        var app = document.getElementById('app-root');
        if (user && app && !app.classList.contains('hidden') && window.OnlineGuide &&
            typeof window.OnlineGuide.consumeAfterLogin === 'function' && window.OnlineGuide.consumeAfterLogin()) {
          window.App.go('guide');
          if (window.Nav) window.Nav.setActive('guide');
        }
      }

      async function submit() {
        if (busy || closed) return;
        var acc = account.value.trim();
        var pwd = password.value;
        if (!acc || !pwd) { error.textContent = '请输入账号和密码'; return; }
        busy = true;
        loginBtn.disabled = true;
        error.textContent = '登录中…';
        var res = null;
        try { res = await window.Api.login(acc, pwd); } catch (e) { res = null; }
        busy = false;
        loginBtn.disabled = false;
        if (closed) return;
        if (res && res.success && res.user) { close(res.user); return; }
        error.textContent = (res && res.error) || '登录失败';
      }

      loginBtn.addEventListener('click', submit);
      password.addEventListener('keydown', function (ev) {
        if (ev.key === 'Enter') { ev.preventDefault(); submit(); }
      });
      quitBtn.addEventListener('click', function () { close(null); });

      slot = window.UI.showModal(mask, {
        shown: function () {
          setTimeout(function () {
            if (closed) return;
            account.focus();
            // The start-up log shows when the user could first type: the field has the focus
            // and the window has the keyboard.
            var ready = function () {
              Promise.resolve().then(function () { return window.bridge.logStartup('login: dialog ready'); })
                .catch(function () {});
            };
            if (document.hasFocus()) ready();
            else window.addEventListener('focus', ready, { once: true });
          }, 50);
        },
        dismissed: function () { close(null); }
      });

      // Detected folders are only displayed; nothing is saved until the user picks.
      Promise.resolve().then(function () { return window.bridge.findModsFolders(); }).then(function (found) {
        if (closed || !found) return;
        [['offline', found.offline], ['online', found.online]].forEach(function (pair) {
          var r = rows[pair[0]];
          if (typeof pair[1] === 'string' && pair[1] && !r.chosen && !r.shown) r.show(pair[1]);
        });
      }, function () {});
    });
    return openPromise;
  }

  window.Login = {
    showDialog: showDialog,
    gate: async function () {
      window.Api.setLoginHandler(showDialog);
      var user = await window.Api.ensureLogin();
      return !!user;
    }
  };
})();
