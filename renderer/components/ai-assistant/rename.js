// Renaming a conversation: the dialog, and the name it gives the row and the header. An empty
// name brings the automatic one back.
(function (P) {
  'use strict';

  var AC = window.AiCommon;
  var el = AC.el, button = AC.button;
  var AH = window.AiHistory;
  var normalTitle = AH.normalTitle, sessionTitle = AH.sessionTitle;

  var renameInput = null;

  P.buildRename = function buildRename() {
    var renameDialog = P.els.renameDialog = el('dialog', 'ai-dialog ai-rename-dialog');
    renameDialog.setAttribute('aria-label', '重命名会话');
    renameInput = el('input', 'ai-rename-input');
    renameInput.maxLength = 80;
    renameInput.placeholder = '留空恢复自动名称';
    var renameFoot = el('div', 'ai-dialog-foot');
    var renameCancel = button('btn', '取消');
    var renameSave = button('btn primary', '保存');
    renameFoot.append(renameCancel, renameSave);
    renameDialog.append(el('h3', 'ai-dialog-title', '重命名会话'), renameInput, renameFoot);

    renameSave.addEventListener('click', function () {
      var r = P.renaming;
      P.renaming = null;
      renameDialog.close();
      if (!r || r.epoch !== P.st.accountEpoch) return;
      r.session.customTitle = normalTitle(renameInput.value, 80);
      if (r.session.id === P.st.activeId) P.els.title.textContent = sessionTitle(r.session);
      P.drawList();
      P.save();
    });
    renameCancel.addEventListener('click', function () { P.renaming = null; renameDialog.close(); });
  };

  P.openRename = function openRename(s) {
    P.renaming = { session: s, epoch: P.st.accountEpoch };
    renameInput.value = s.customTitle || sessionTitle(s);
    window.UI.openDialog(P.els.renameDialog);
    renameInput.focus();
  };
})(window.AiAssistantParts);
