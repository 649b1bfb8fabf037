// The assistant's support record panel (the last join record) and the opening
// of a failed join's conversation.
(function () {
  'use strict';

  var AC = window.AiCommon;
  var str = AC.str, el = AC.el, button = AC.button, overlayScroll = AC.overlayScroll;

  // ------------------------------------------------------------ support panel

  var PHASE_NAMES = [['preparing', '模组校验'], ['switching', '退出旧服'], ['authenticating', '身份验证'],
    ['joining', '连接'], ['resources', '模组加载'], ['loading_map', '地图加载']];

  function joinTimingText(rec) {
    var game = rec.gameTimings && rec.gameTimings.length;
    var list = game ? rec.gameTimings : rec.timings || [];
    var parts = [];
    PHASE_NAMES.forEach(function (p) {
      list.forEach(function (t) {
        if (t.phase === p[0]) parts.push(p[1] + ' ' + (t.elapsedMs / 1000).toFixed(1) + 's');
      });
    });
    if (!parts.length) return '';
    return (game ? '游戏阶段记录：' : '客户端观察：') + parts.join(' · ');
  }

  // `host`: { generating(), save(), go(page), openJoin() }.
  function createSupportPanel(host) {
    var root = el('details', 'ai-support');
    root.hidden = true;
    root.appendChild(el('summary', 'ai-support-summary', '排障记录'));
    var body = el('div', 'ai-support-body');
    var label = el('label', 'ai-support-label', '保留的重要信息');
    var notes = el('textarea', 'ai-support-notes');
    notes.id = 'ai-support-notes';
    label.htmlFor = notes.id;
    notes.rows = 2;
    notes.maxLength = 2400;
    notes.placeholder = '例如：已清过 DNS，问题仍然存在。记录会随本会话发送给 AI。';
    var joinLine = el('div', 'ai-support-join');
    var timingLine = el('div', 'ai-support-timing');
    var obsLine = el('div', 'ai-support-observed');
    var actions = el('div', 'ai-support-actions');
    var settings = button('btn', '打开设置');
    var joinBtn = button('btn', '查看进服');
    actions.append(settings, joinBtn);
    body.append(label, notes, joinLine, timingLine, obsLine, actions);
    root.appendChild(body);
    overlayScroll(body);
    var session = null;

    notes.addEventListener('input', function () {
      if (!session) return;
      session.caseNotes = notes.value;
      host.save();
    });
    settings.addEventListener('click', function () { host.go('settings'); });
    joinBtn.addEventListener('click', function () { host.openJoin(); });

    function draw(s) {
      session = s || null;
      root.hidden = !session;
      if (!session) return;
      if (document.activeElement !== notes) notes.value = str(session.caseNotes);
      notes.disabled = !!host.generating();
      var rec = window.SupportCase.join(session.joinCase);
      joinLine.hidden = timingLine.hidden = !rec;
      if (rec) {
        joinLine.textContent = '进服记录：' + rec.serverName + ' · ' + rec.message;
        timingLine.textContent = joinTimingText(rec);
        timingLine.hidden = !timingLine.textContent;
      }
      var n = window.SupportCase.evidence(session).observations.length;
      obsLine.hidden = !n;
      obsLine.textContent = n ? '已保留 ' + n + ' 项历史检查或操作结果；是否已解决仍需验证。' : '';
    }

    return { element: root, draw: draw, notes: notes };
  }

  // Opens the conversation of a failed join. `store` is the page's conversation
  // store: { ready(), load(), sessions(), create(fields), select(id), info(session, text), openTab() }.
  function openCase(store, record, isCurrent) {
    var still = function () { try { return typeof isCurrent !== 'function' || !!isCurrent(); } catch (e) { return false; } };
    var rec = window.SupportCase.join(record);
    if (!rec || !rec.id || !still()) return Promise.resolve(false);
    store.openTab();
    return Promise.resolve(store.ready() ? null : store.load()).catch(function () {}).then(function () {
      if (!store.ready() || !still()) return false;
      var found = store.sessions().find(function (s) { return s && s.joinCase && s.joinCase.id === rec.id; });
      if (!found) {
        found = store.create({
          joinCase: rec,
          customTitle: ('进服排障 · ' + rec.serverName).replace(/\s+/g, ' ').trim().slice(0, 80),
          draft: '进入 ' + rec.serverName + ' 失败：' + rec.message + '。请结合带入的进服记录帮我排查。'
        });
      }
      store.select(found.id);
      store.info(found, '已带入进服检查记录，点击发送开始分析');
      return true;
    });
  }

  window.AiSupportPanel = {
    createSupportPanel: createSupportPanel,
    openCase: openCase
  };
})();
