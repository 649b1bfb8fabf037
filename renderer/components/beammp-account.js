// The one BeamMP login dialog, shared by the join page and the settings page. The password
// and the key never stay in the page: the password field is cleared after every attempt and
// only the status object is kept. Every status read is published as `qel:beammp-account`.
(function () {
  'use strict';

  var el = window.Lib.el;

  var account = null;   // last status object, null after an account or installation change
  var epoch = 0;        // bumped by account and installation changes
  var busy = false;
  var onReady = null;
  var ui = null;        // the dialog and its parts, made on the first opening

  function message(e) {
    return e && e.message ? e.message : String(e);
  }

  function publish(status) {
    account = status || null;
    window.dispatchEvent(new CustomEvent('qel:beammp-account', { detail: account }));
  }

  function label(status) {
    var s = arguments.length ? status : account;
    return s && s.authorized ? 'BeamMP已登录' : 'BeamMP待登录';
  }

  async function status() {
    var started = epoch;
    var answer = await window.bridge.joinAccountStatus();
    if (epoch !== started) throw new Error('账号已变化，请重新打开');
    publish(answer);
    return answer;
  }

  function setError(text) {
    ui.error.textContent = text || '';
    ui.error.hidden = !text;
  }

  function draw() {
    if (!ui) return;
    var signedIn = !!(account && account.authorized);
    ui.summary.textContent = signedIn
      ? '已授权 ' + (account.username || 'BeamMP 账号') + '，后续进服自动复用。'
      : '使用你的 BeamMP 账号登录。仅加密保存可复用授权，不保存密码。';
    ui.links.hidden = !signedIn;
  }

  function setBusy(on) {
    busy = on;
    ui.dialog.querySelectorAll('button').forEach(function (b) { b.disabled = on; });
  }

  function close() {
    if (!ui) return;
    ui.password.value = '';
    onReady = null;
    if (ui.dialog.open) ui.dialog.close();
  }

  async function action(kind) {
    if (busy) return;
    var started = epoch;
    setBusy(true);
    setError('');
    try {
      var answer;
      if (kind === 'login') {
        var name = ui.username.value.trim();
        var password = ui.password.value;
        if (!name || !password) throw new Error('请输入 BeamMP 用户名和密码');
        answer = await window.bridge.joinAccountLogin(name, password, ui.remember.checked);
      } else {
        answer = await window.bridge.joinAccountForget();
      }
      if (epoch !== started) return;
      publish(answer);
      draw();
      ui.password.value = '';
      if (kind === 'login') {
        var resume = onReady;
        close();
        if (typeof resume === 'function') resume(false);
      }
    } catch (e) {
      if (epoch === started) setError(message(e));
    } finally {
      if (ui) ui.password.value = '';
      setBusy(false);
    }
  }

  function field(labelText, input) {
    var wrap = el('label', 'beammp-field');
    wrap.appendChild(el('span', 'beammp-field-label', labelText));
    wrap.appendChild(input);
    return wrap;
  }

  function build() {
    var dialog = el('dialog', 'beammp-login-shell');
    dialog.setAttribute('aria-labelledby', 'beammp-login-title');
    var card = el('div', 'beammp-login-card');

    var closeBtn = el('button', 'beammp-close', '×');
    closeBtn.type = 'button';
    closeBtn.setAttribute('aria-label', '关闭登录');
    var title = el('h3', 'beammp-title', '登录 BeamMP');
    title.id = 'beammp-login-title';
    var summary = el('p', 'beammp-summary');

    var form = el('form', 'beammp-form');
    form.noValidate = true;
    var username = el('input', 'input');
    username.type = 'text';
    username.name = 'username';
    username.placeholder = 'BeamMP 用户名';
    username.autocomplete = 'username';
    username.maxLength = 200;
    var password = el('input', 'input');
    password.type = 'password';
    password.name = 'password';
    password.placeholder = '密码';
    password.autocomplete = 'current-password';
    password.maxLength = 2048;
    var rememberRow = el('label', 'beammp-remember');
    var remember = el('input');
    remember.type = 'checkbox';
    remember.checked = true;
    rememberRow.appendChild(remember);
    rememberRow.appendChild(el('span', null, '记住本机授权'));
    var error = el('div', 'beammp-error');
    error.setAttribute('role', 'status');
    error.setAttribute('aria-live', 'polite');
    error.hidden = true;
    var foot = el('div', 'beammp-foot');
    var cancel = el('button', 'btn', '取消');
    cancel.type = 'button';
    var submit = el('button', 'btn primary', '登录');
    submit.type = 'submit';
    foot.appendChild(cancel);
    foot.appendChild(submit);
    form.appendChild(field('BeamMP 用户名', username));
    form.appendChild(field('BeamMP 密码', password));
    form.appendChild(rememberRow);
    form.appendChild(error);
    form.appendChild(foot);

    var links = el('div', 'beammp-links');
    var forget = el('button', 'beammp-link', '清除授权');
    forget.type = 'button';
    links.appendChild(forget);
    links.hidden = true;

    card.appendChild(closeBtn);
    card.appendChild(title);
    card.appendChild(summary);
    card.appendChild(form);
    card.appendChild(links);
    dialog.appendChild(card);
    document.body.appendChild(dialog);

    form.addEventListener('submit', function (ev) { ev.preventDefault(); action('login'); });
    form.addEventListener('input', function () { ui.typed = true; });
    forget.addEventListener('click', function () { action('forget'); });
    closeBtn.addEventListener('click', close);
    cancel.addEventListener('click', close);
    // Escape closes the dialog natively; the same clean-up follows. The event comes in a later
    // task, so a dialog opened again meanwhile keeps what it holds now.
    dialog.addEventListener('close', function () {
      if (dialog.open) return;
      password.value = '';
      onReady = null;
    });

    ui = { dialog: dialog, summary: summary, username: username, password: password, remember: remember,
      error: error, links: links, typed: false };
  }

  async function open(options) {
    if (!ui) build();
    onReady = options && typeof options.onReady === 'function' ? options.onReady : null;
    setError('');
    ui.password.value = '';
    draw();
    ui.typed = false;
    if (!ui.dialog.open) window.UI.openDialog(ui.dialog);
    try {
      var s = await status();
      draw();
      // What the user typed while the status was being read stays, and so does the focus.
      if (!ui.typed) {
        ui.username.value = (s && s.username) || '';
        ui.username.focus();
      }
    } catch (e) {
      setError(message(e));
    }
  }

  window.addEventListener('qel:account-changed', function () {
    epoch++;
    publish(null);
    if (!ui) return;
    ui.username.value = '';
    close();
  });
  window.addEventListener('qel:installation-changed', function () {
    epoch++;
    publish(null);
    if (!ui) return;
    ui.password.value = '';
    draw();
  });

  window.BeammpAccount = {
    status: status,
    label: label,
    open: open,
    get account() { return account; }
  };
})();
