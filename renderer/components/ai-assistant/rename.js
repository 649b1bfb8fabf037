// Renaming a conversation: the dialog, and the name it gives the row and the header. An empty
// name brings the automatic one back.
(function () {
  'use strict';

  var AC = window.AiCommon;
  var el = AC.el, button = AC.button;
  var AH = window.AiHistory;
  var normalTitle = AH.normalTitle, sessionTitle = AH.sessionTitle;

  // st: the page's state. deps: renamed() (redraws the list and saves).
  function createRename(st, deps) {
    // The conversation in the dialog, with the account epoch it was opened in.
    var renaming = null;
    var dialog = el('dialog', 'ai-dialog ai-rename-dialog');
    dialog.setAttribute('aria-label', '重命名会话');
    var input = el('input', 'ai-rename-input');
    input.maxLength = 80;
    input.placeholder = '留空恢复自动名称';
    var foot = el('div', 'ai-dialog-foot');
    var cancelBtn = button('btn', '取消');
    var saveBtn = button('btn primary', '保存');
    foot.append(cancelBtn, saveBtn);
    dialog.append(el('h3', 'ai-dialog-title', '重命名会话'), input, foot);

    saveBtn.addEventListener('click', function () {
      var r = renaming;
      renaming = null;
      dialog.close();
      if (!r || r.epoch !== st.accountEpoch) return;
      r.session.customTitle = normalTitle(input.value, 80);
      deps.renamed();
    });
    cancelBtn.addEventListener('click', function () { renaming = null; dialog.close(); });

    function open(s) {
      renaming = { session: s, epoch: st.accountEpoch };
      input.value = s.customTitle || sessionTitle(s);
      window.UI.openDialog(dialog);
      input.focus();
    }

    // An account change closes a rename left open.
    function cancel() {
      if (!renaming) return;
      renaming = null;
      dialog.close();
    }

    return { dialog: dialog, open: open, cancel: cancel };
  }

  (window.AiAssistantParts = window.AiAssistantParts || {}).createRename = createRename;
})();
