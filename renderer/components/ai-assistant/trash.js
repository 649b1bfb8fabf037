// The assistant's trash: deleted conversations to restore or empty for good, and the export of
// a backup of all of them.
(function () {
  'use strict';

  var AC = window.AiCommon;
  var wellFormedJson = AC.wellFormedJson, errText = AC.errText, el = AC.el, button = AC.button,
    overlayScroll = AC.overlayScroll;
  var sessionTitle = window.AiHistory.sessionTitle;

  function two2(n) { return (n < 10 ? '0' : '') + n; }

  // st: the page's state. deps: bridge (aiHistoryExport), envelope() (the history to export),
  // pinnedCount(), changed() (redraws the list and saves).
  function createTrash(st, deps) {
    var trashFrame = AC.dialogFrame('ai-trash-dialog', '回收站', '0 个会话');
    var trashDialog = trashFrame.dialog;
    var trashClose = trashFrame.close;
    var trashCount = trashFrame.sub;
    var trashList = el('div', 'ai-trash-list');
    var trashStatus = el('div', 'ai-dialog-status');
    var confirmRow = el('div', 'ai-trash-confirm');
    confirmRow.hidden = true;
    var confirmText = el('span', '', '');
    var confirmCancel = button('btn', '取消');
    var confirmOk = button('btn danger', '确认清空');
    confirmRow.append(confirmText, confirmCancel, confirmOk);
    var trashFoot = el('div', 'ai-dialog-foot');
    var exportBtn = button('btn', '导出会话备份');
    var emptyBtn = button('btn danger', '清空回收站');
    trashFoot.append(exportBtn, emptyBtn);
    trashDialog.append(trashList, confirmRow, trashStatus, trashFoot);
    overlayScroll(trashList);

    function open() {
      confirmRow.hidden = true;
      trashStatus.textContent = '';
      drawTrash();
      window.UI.openDialog(trashDialog);
    }
    function close() { if (trashDialog.open) trashDialog.close(); }

    trashClose.addEventListener('click', function () { trashDialog.close(); });
    var emptyEpoch = 0;
    emptyBtn.addEventListener('click', function () {
      emptyEpoch = st.accountEpoch;
      confirmText.textContent = '永久删除这 ' + st.trash.length + ' 个会话？清空后无法恢复。';
      confirmRow.hidden = false;
      // The question starts on its safe answer: Enter alone never empties the trash.
      confirmCancel.focus();
    });
    confirmCancel.addEventListener('click', function () { confirmRow.hidden = true; });
    confirmOk.addEventListener('click', function () {
      confirmRow.hidden = true;
      if (emptyEpoch !== st.accountEpoch) return;
      st.trash = [];
      drawTrash();
      deps.changed();
    });
    exportBtn.addEventListener('click', function () {
      var epoch = st.accountEpoch;
      var uid = st.userId;
      // The shared confirm sits below the top layer: step out of the modal dialog while it asks.
      if (trashDialog.open) trashDialog.close();
      var ask = window.UI && window.UI.confirm ? window.UI.confirm({
        title: '导出会话备份',
        message: '导出的 JSON 包含明文聊天、草稿和排障记录，请保存在私人位置，不要公开分享。是否继续？',
        okText: '继续导出', cancelText: '取消'
      }) : Promise.resolve(true);
      Promise.resolve(ask).then(function (ok) {
        if (epoch !== st.accountEpoch) return;
        if (!trashDialog.open) window.UI.openDialog(trashDialog);
        if (!ok || !uid) return;
        return Promise.resolve(deps.bridge.aiHistoryExport(uid, wellFormedJson(deps.envelope()))).then(function (r) {
          if (epoch === st.accountEpoch) trashStatus.textContent = r && r.saved ? '会话备份已导出' : '已取消导出';
        }, function (e) {
          if (epoch === st.accountEpoch) trashStatus.textContent = errText(e);
        });
      });
    });

    function drawTrash() {
      trashCount.textContent = st.trash.length + ' 个会话';
      emptyBtn.disabled = !st.trash.length;
      trashList.replaceChildren();
      if (!st.trash.length) { trashList.appendChild(el('div', 'ai-list-empty', '回收站为空')); return; }
      st.trash.forEach(function (s) {
        var row = el('div', 'ai-trash-row');
        var d = new Date(s.deletedAt);
        var when = s.deletedAt > 0 && isFinite(d.getTime()) ? '删除于 ' + two2(d.getMonth() + 1) + '/' + two2(d.getDate()) + ' ' +
          two2(d.getHours()) + ':' + two2(d.getMinutes()) + ' · ' : '';
        var text = el('div', 'ai-row-text');
        text.append(el('div', 'ai-row-title', sessionTitle(s)), el('div', 'ai-row-note', when + s.messages.length + ' 条消息'));
        var restore = button('btn', '恢复');
        restore.addEventListener('click', function () { restoreSession(s); });
        row.append(text, restore);
        trashList.appendChild(row);
      });
    }

    function restoreSession(s) {
      if (st.sessions.some(function (x) { return x.id === s.id; })) return;
      var i = st.trash.indexOf(s);
      if (i < 0) return;
      st.trash.splice(i, 1);
      var prev = s.previousIndex || 0;
      delete s.deletedAt;
      delete s.previousIndex;
      var pins = deps.pinnedCount();
      var at = s.pinned ? Math.min(prev, pins) : Math.max(pins, Math.min(prev, st.sessions.length));
      st.sessions.splice(at, 0, s);
      drawTrash();
      deps.changed();
    }

    return { dialog: trashDialog, open: open, close: close };
  }

  (window.AiAssistantParts = window.AiAssistantParts || {}).createTrash = createTrash;
})();
