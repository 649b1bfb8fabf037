// The assistant's front end of the native local authorization: the mode picker,
// the consent dialog, the remembered choice and the one waiting confirmation.
(function () {
  'use strict';

  var AC = window.AiCommon;
  var str = AC.str, errText = AC.errText, el = AC.el, button = AC.button, overlayScroll = AC.overlayScroll;
  var AH = window.AiHistory;
  var MODES = AH.MODES, isObj = AH.isObj;

  // ------------------------------------------------------------ local access

  var MODE_INFO = {
    read: {
      label: '仅可查看',
      consent: '可读取系统版本、内存、显卡与驱动，列出相关目录、读取最多末尾 12KB 日志或文本配置、校验 ZIP 和查看修复备份。此模式不会修改文件或运行环境修复命令。'
    },
    workspace: {
      label: '工作区内修改',
      consent: '可进行只读诊断、创建缺失的游戏 mods/settings 目录；支持隔离 ZIP 模组、重置游戏设置和恢复备份。删除或覆盖重要文件时会再次列出目标，等你确认并保留备份。'
    },
    full: {
      label: '完全权限',
      consent: '可自动读取相关日志与配置、检查设备和网络信息，并创建缺失的游戏 mods/settings 目录。隔离模组、重置游戏设置、恢复备份、清除 DNS 缓存及重置网络套接字，仍需逐次确认。'
    }
  };
  var ROOT_NAMES = [['game', '游戏用户目录'], ['launcher', 'BeamMP 启动器目录'], ['downloads', '下载目录']];
  var ACCESS_OFF = { enabled: false, grant: '', mode: 'read' };

  function svgIcon(cls, paths) {
    var ns = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 16 16');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('class', cls);
    paths.forEach(function (d) {
      var p = document.createElementNS(ns, 'path');
      p.setAttribute('d', d);
      svg.appendChild(p);
    });
    return svg;
  }
  var SHIELD = 'M8 1.5 13.5 3.5v4c0 3.4-2.3 5.9-5.5 7-3.2-1.1-5.5-3.6-5.5-7v-4z';
  var MODE_MARK = { read: 'M5.5 8.2h5', workspace: 'M5.5 8.3 7.3 10l3.3-3.6', full: 'M8 5v5.5M5.3 7.7h5.4' };
  function shieldIcon(mode) { return svgIcon('ai-shield ai-shield-' + mode, [SHIELD, MODE_MARK[mode]]); }

  function rootLines(roots) {
    var r = isObj(roots) ? roots : {};
    var show = window.Lib && window.Lib.displayPath ? window.Lib.displayPath : str;
    return ROOT_NAMES.filter(function (n) { return typeof r[n[0]] === 'string' && r[n[0]]; })
      .map(function (n) { return { name: n[1], path: show(r[n[0]]) }; });
  }

  // The page's front end of the native local authorization: the mode picker,
  // the consent dialog, the remembered choice and the one waiting confirmation.
  // `host`: { ready(), uid(), epoch(), preference(), setPreference(p), save(),
  // info(text, error, session), answering() (the sending conversation or null),
  // stopAnswer(status), redraw(), painted() }.
  function createLocalAccess(host) {
    var b = window.bridge;
    var s = { access: Object.assign({}, ACCESS_OFF), selectedMode: 'read', consentEpoch: 0, pending: null, confirmation: null };

    // The picker.
    var picker = el('div', 'ai-mode');
    var modeBtn = button('ai-mode-btn', '');
    modeBtn.setAttribute('aria-haspopup', 'menu');
    modeBtn.setAttribute('aria-expanded', 'false');
    var modeIcon = el('span', 'ai-mode-icon');
    var modeLabel = el('span', 'ai-mode-label');
    modeBtn.append(modeIcon, modeLabel, svgIcon('ai-chevron', ['M4.5 6.5 8 10l3.5-3.5']));
    var menu = el('div', 'ai-mode-menu');
    menu.setAttribute('role', 'menu');
    menu.setAttribute('aria-label', '本机访问权限');
    menu.hidden = true;
    menu.appendChild(el('div', 'ai-mode-menu-title', '本机访问权限'));
    var items = {};
    MODES.forEach(function (m) {
      var it = button('ai-mode-item', '');
      it.setAttribute('role', 'menuitemradio');
      it.dataset.mode = m;
      it.append(shieldIcon(m), el('span', '', MODE_INFO[m].label));
      it.addEventListener('click', function () { choose(m); });
      items[m] = it;
      menu.appendChild(it);
    });
    var more = el('details', 'ai-mode-more');
    more.appendChild(el('summary', '', '权限说明与访问范围'));
    var switchLabel = el('label', 'ai-mode-switch');
    var toggle = el('input');
    toggle.type = 'checkbox';
    toggle.setAttribute('role', 'switch');
    switchLabel.append(toggle, el('span', '', '本机访问'));
    var rootsLine = el('p', 'ai-mode-roots', '正在读取已配置目录…');
    more.append(switchLabel,
      el('p', '', '仅可查看：只读检查。工作区内修改：每次写入先确认。完全权限：可自动执行普通操作，重要文件及系统改动仍需确认。'),
      el('p', '', '诊断信息会发送给 AI；过滤常见凭据不代表识别全部敏感内容。记住当前账号的选择，已确认且范围未变时重启恢复；可在此随时关闭。'),
      rootsLine);
    menu.appendChild(more);
    picker.append(modeBtn, menu);

    // The consent dialog of a mode that asks for it.
    var frame = AC.dialogFrame('ai-consent-dialog', '启用本机诊断');
    var dialog = frame.dialog, dClose = frame.close, dTitle = frame.title;
    var dBody = el('div', 'ai-dialog-body');
    var dText = el('p', 'ai-consent-text');
    var dRoots = el('ul', 'ai-consent-roots');
    var tick = el('input');
    tick.type = 'checkbox';
    var tickLabel = el('label', 'ai-consent-tick');
    tickLabel.append(tick, el('span', '', '我已了解风险，并愿意继续'));
    dBody.append(dText, el('h4', 'ai-consent-heading', '可访问的游戏目录'), dRoots,
      el('p', '', '网络重置可能需要管理员权限和重启，并影响其他网络程序。不会自动提权或执行任意命令。'),
      el('p', '', '诊断时，环境信息、目录路径和必要文件片段会发送给 AI。程序会拦截已识别的凭据文件、过滤常见密钥，但不能保证识别全部敏感信息。'),
      el('p', '', 'AI 可能判断错误，请核对操作。记住当前账号的选择，已确认且范围未变时重启恢复；访问范围变化时需重新确认，可在权限说明中随时关闭。'),
      tickLabel);
    var dFoot = el('div', 'ai-dialog-foot');
    var dCancel = button('btn', '取消');
    var dOk = button('btn primary', '启用');
    dFoot.append(dCancel, dOk);
    dialog.append(dBody, dFoot);
    overlayScroll(dBody);

    function label(m) { return (MODE_INFO[m] || MODE_INFO.read).label; }
    function fail(e) { return errText(e); }

    function paint() {
      var m = s.selectedMode;
      modeIcon.replaceChildren(shieldIcon(m));
      modeLabel.textContent = label(m);
      var on = s.access.enabled;
      modeBtn.setAttribute('aria-label', label(m) + ' · ' + (on ? '本机访问已启用' : '本机访问未启用'));
      modeBtn.title = modeBtn.getAttribute('aria-label');
      modeBtn.classList.toggle('on', on);
      MODES.forEach(function (k) { items[k].setAttribute('aria-checked', k === m ? 'true' : 'false'); });
      toggle.checked = on;
      toggle.disabled = !host.ready();
      dOk.disabled = !tick.checked || !s.pending;
    }

    function closeMenu() {
      menu.hidden = true;
      modeBtn.setAttribute('aria-expanded', 'false');
    }

    function openMenu() {
      menu.hidden = false;
      modeBtn.setAttribute('aria-expanded', 'true');
      rootsLine.textContent = '正在读取已配置目录…';
      paint();
      var epoch = host.epoch();
      Promise.resolve(b.aiLocalStatus()).then(function (r) {
        if (epoch !== host.epoch()) return;
        var lines = rootLines(r && r.roots);
        rootsLine.textContent = lines.length ? lines.map(function (l) { return l.path; }).join('；') : '未发现已配置游戏目录，仅可检查环境';
      }, function (e) {
        if (epoch === host.epoch()) rootsLine.textContent = '范围读取失败：' + fail(e);
      });
    }

    function remember(enabled) {
      var p = host.preference();
      host.setPreference({ mode: s.selectedMode, enabled: enabled, scopeId: p.scopeId, fullConsentScope: p.fullConsentScope });
      host.save();
    }

    // Switches access off. `o.stop` (default true) also stops a running answer;
    // `o.remember` keeps the shown mode as not enabled. Resolves once the native side answered.
    function off(o) {
      var opts = o || {};
      if (opts.remember) remember(false);
      s.consentEpoch++;
      s.pending = null;
      s.access = Object.assign({}, ACCESS_OFF);
      var waiting = s.confirmation;
      s.confirmation = null;
      if (waiting) waiting.resolve(false);
      if (dialog.open) dialog.close();
      closeMenu();
      paint();
      var done = Promise.resolve().then(function () { return b.aiLocalSetEnabled(false, '', 'read'); }).catch(function () {});
      if (opts.stop !== false && host.answering()) host.stopAnswer('本机授权已关闭，当前诊断已停止');
      if (waiting) host.redraw();
      return done;
    }

    function enable(consent, fromDialog, restoring) {
      return Promise.resolve(b.aiLocalSetEnabled(true, consent.scopeId, consent.mode)).then(function (r) {
        if (consent.epoch !== s.consentEpoch || consent.uid !== host.uid() || consent.accountEpoch !== host.epoch()) {
          if (r && typeof r.grant === 'string' && r.grant) Promise.resolve(b.aiLocalRevoke(r.grant)).catch(function () {});
          return;
        }
        var mode = r && MODES.indexOf(r.mode) >= 0 ? r.mode : consent.mode;
        s.access = { enabled: !!(r && r.enabled), grant: r && typeof r.grant === 'string' ? r.grant : '', mode: mode };
        var p = host.preference();
        host.setPreference({
          mode: mode, enabled: true, scopeId: consent.scopeId,
          fullConsentScope: mode === 'full' ? consent.scopeId : p.fullConsentScope
        });
        s.selectedMode = mode;
        s.pending = null;
        host.save();
        if (dialog.open) dialog.close();
        paint();
        host.info(label(mode) + '已启用，可在权限说明中随时关闭', false);
      }, function (e) {
        if (consent.epoch !== s.consentEpoch || consent.accountEpoch !== host.epoch()) return;
        if (restoring) host.info('已记住' + label(consent.mode) + '，授权暂未恢复：' + fail(e), true);
        else host.info(fail(e), true);
        if (fromDialog) paint();
      });
    }

    function choose(mode) {
      if (s.access.enabled && s.access.mode === mode) { closeMenu(); return Promise.resolve(); }
      var accountEpoch = host.epoch();
      var uid = host.uid();
      return off({ stop: true }).then(function () {
        var epoch = s.consentEpoch;
        s.selectedMode = mode;
        remember(false);
        paint();
        return Promise.resolve(b.aiLocalStatus()).then(function (status) {
          if (epoch !== s.consentEpoch || accountEpoch !== host.epoch()) return;
          var scopeId = status && typeof status.scopeId === 'string' ? status.scopeId : '';
          s.pending = { epoch: epoch, accountEpoch: accountEpoch, uid: uid, scopeId: scopeId, mode: mode };
          if (mode !== 'full' || host.preference().fullConsentScope === scopeId) return enable(s.pending, false, false);
          openConsent(status);
        }).catch(function (e) {
          if (epoch === s.consentEpoch && accountEpoch === host.epoch()) host.info(fail(e), true);
        });
      });
    }

    function openConsent(status) {
      var m = s.pending.mode;
      dTitle.textContent = '启用' + label(m);
      dialog.setAttribute('aria-label', '启用' + label(m));
      dText.textContent = MODE_INFO[m].consent;
      dRoots.replaceChildren();
      var lines = rootLines(status && status.roots);
      if (!lines.length) dRoots.appendChild(el('li', '', '未发现可授权的游戏目录；当前只能检查电脑环境。'));
      lines.forEach(function (l) { dRoots.appendChild(el('li', '', l.name + '：' + l.path)); });
      tick.checked = false;
      closeMenu();
      paint();
      if (!dialog.open) window.UI.openDialog(dialog);
    }

    function cancelConsent() {
      s.consentEpoch++;
      s.pending = null;
      if (dialog.open) dialog.close();
      paint();
    }

    // The remembered choice after an account load.
    function restore(p, recovered) {
      s.selectedMode = p && MODES.indexOf(p.mode) >= 0 ? p.mode : 'read';
      paint();
      if (!p || !p.enabled || recovered) return Promise.resolve();
      var consent = { epoch: s.consentEpoch, accountEpoch: host.epoch(), uid: host.uid(), mode: s.selectedMode };
      return Promise.resolve(b.aiLocalStatus()).then(function (status) {
        if (consent.epoch !== s.consentEpoch || consent.accountEpoch !== host.epoch()) return;
        var scopeId = status && typeof status.scopeId === 'string' ? status.scopeId : '';
        if (scopeId !== p.scopeId || (p.mode === 'full' && p.fullConsentScope !== scopeId)) {
          host.info('已记住' + label(p.mode) + '；访问范围已变化，请重新确认后启用', false);
          return;
        }
        consent.scopeId = scopeId;
        return enable(consent, false, true);
      }, function (e) {
        if (consent.epoch === s.consentEpoch && consent.accountEpoch === host.epoch()) {
          host.info('已记住' + label(p.mode) + '，授权暂未恢复：' + fail(e), true);
        }
      });
    }

    // Waits for the user's decision on one proposal; a switch-off answers "refused".
    function confirm(proposal, session, answer, step) {
      return new Promise(function (resolve) {
        s.confirmation = { resolve: resolve, proposal: proposal, session: session, answer: answer, step: step };
        host.redraw();
      });
    }

    function decide(approved) {
      var w = s.confirmation;
      if (!w) return;
      s.confirmation = null;
      w.resolve(approved);
      host.redraw();
    }

    // The chat view asks for every drawn message.
    function drawCard(article, message) {
      var w = s.confirmation;
      window.AiChatDetails.renderConfirmation(article, w && w.answer === message ? w : null, {
        decide: decide,
        switchOff: function () { off({ stop: true, remember: true }); }
      });
    }

    modeBtn.addEventListener('click', function () { if (menu.hidden) openMenu(); else closeMenu(); });
    toggle.addEventListener('change', function () {
      if (toggle.checked) choose(s.selectedMode);
      else off({ stop: true, remember: true });
    });
    document.addEventListener('pointerdown', function (ev) { if (!menu.hidden && !picker.contains(ev.target)) closeMenu(); }, true);
    tick.addEventListener('change', paint);
    dOk.addEventListener('click', function () {
      if (!s.pending || !tick.checked) return;
      dOk.disabled = true;
      enable(s.pending, true, false);
    });
    [dCancel, dClose].forEach(function (x) { x.addEventListener('click', cancelConsent); });
    dialog.addEventListener('cancel', function (ev) { ev.preventDefault(); cancelConsent(); });
    paint();

    return {
      element: picker,
      dialog: dialog,
      state: s,
      paint: paint,
      off: off,
      choose: choose,
      restore: restore,
      confirm: confirm,
      drawCard: drawCard,
      enabled: function () { return s.access.enabled; },
      grant: function () { return s.access.grant; },
      mode: function () { return s.access.enabled ? s.access.mode : 'off'; },
      // Closing the window: only the switch-off goes out, without waiting.
      pagehide: function () {
        try { Promise.resolve(b.aiLocalSetEnabled(false, '', 'read')).catch(function () {}); } catch (e) { /* closing */ }
      }
    };
  }

  window.AiLocalAccess = {
    createLocalAccess: createLocalAccess
  };
})();
