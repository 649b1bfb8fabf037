// The assistant's composer: the question field that grows with its text and keeps the open
// conversation's draft, the send, stop and continue buttons beside local access, and the
// dialog that offers an excerpt of a text too long to send whole.
(function () {
  'use strict';

  var AC = window.AiCommon;
  var excerpt = AC.excerpt, el = AC.el, button = AC.button, overlayScroll = AC.overlayScroll;

  // Built into `main`. st: the page's state. deps: bridge (getAppInfo), access (local access:
  // its element and paint()), active(), runningSession() (the session whose answer runs, null
  // when idle), send(), stop(), continueChain(), draftChanged() (redraws the list and saves).
  function createComposer(main, st, deps) {
    var composerBox = el('div', 'ai-composer');
    var composer = el('textarea', 'ai-input');
    composer.rows = 2;
    composer.placeholder = '描述问题，帮你解决';
    composer.setAttribute('aria-label', '问题');
    var statusLine = el('div', 'ai-status');
    statusLine.hidden = true;
    var composerBar = el('div', 'ai-composer-bar');
    var continueBtn = button('btn ai-continue', '继续排查');
    continueBtn.hidden = true;
    var stopBtn = button('btn ai-stop', '停止回答');
    stopBtn.hidden = true;
    var sendBtn = button('btn primary ai-send', '发送');
    // Send and stop take turns under the pointer.
    stopBtn.setAttribute('data-changes-meaning', '');
    sendBtn.setAttribute('data-changes-meaning', '');
    sendBtn.title = 'Enter 发送，Shift + Enter 换行';
    composerBar.append(deps.access.element, el('span', 'ai-composer-gap'), continueBtn, stopBtn, sendBtn);
    composerBox.append(composer, composerBar, statusLine);
    main.appendChild(composerBox);
    overlayScroll(composer);
    if (typeof ResizeObserver === 'function') new ResizeObserver(function () { sizeComposer(); }).observe(main);

    composer.addEventListener('input', onComposerInput);
    // A press on 发送 or 停止回答 leaves the keyboard in the composer: keys still on their way
    // land there, and so does what is typed while an answer runs.
    [sendBtn, stopBtn].forEach(function (b) {
      b.addEventListener('mousedown', function (ev) { ev.preventDefault(); });
    });
    sendBtn.addEventListener('click', function (ev) { sendWhenTyped(ev.timeStamp); });
    stopBtn.addEventListener('click', function () { deps.stop(); });
    continueBtn.addEventListener('click', function () { deps.continueChain(); });
    composer.addEventListener('keyup', keyTaken);
    composer.addEventListener('keydown', function (ev) {
      keyTaken(ev);
      if (ev.key !== 'Enter' || ev.shiftKey || ev.isComposing || ev.keyCode === 229) return;
      ev.preventDefault();
      // Keys reach the page in the order they were typed: Enter comes after all of them.
      waiting = null;
      deps.send();
    });

    // A page takes keys one at a time, each once it has handled the one before, while a click
    // goes straight in: on a busy page a click on 发送 can come before keys typed ahead of it.
    // Those keys already wait in the window, which takes input in the order it was typed and
    // hands the page the next key as soon as the page has handled the last. A call to the native
    // side goes out after that last key's note, so its answer comes back after the next key. A
    // click (events carry the time they were typed) therefore sends at the first key typed after
    // it, or once a call comes back with no key having come in meanwhile: however slow the
    // machine, what was typed before the click goes with it.
    var keysTaken = 0;   // key presses and releases the composer has taken
    var waiting = null;  // the click waiting for keys: when it was typed, its conversation

    function keyTaken(ev) {
      keysTaken++;
      // Typed after the click: every key typed before it is in.
      if (waiting && ev.timeStamp >= waiting.typed) sendWaiting(waiting);
    }

    function askForKeys(w) {
      var before = keysTaken;
      var answered = function () {
        if (waiting !== w) return;
        if (keysTaken !== before) askForKeys(w);
        else sendWaiting(w);
      };
      Promise.resolve().then(function () { return deps.bridge.getAppInfo(); }).then(answered, answered);
    }

    function sendWaiting(w) {
      if (waiting !== w) return;
      waiting = null;
      if (st.accountEpoch === w.epoch && st.activeId === w.id) deps.send();
    }

    function sendWhenTyped(typed) {
      var at = typeof typed === 'number' && typed > 0 ? typed : performance.now();
      waiting = { typed: at, epoch: st.accountEpoch, id: st.activeId };
      askForKeys(waiting);
    }

    // The composer grows with its text between the style's minimum and maximum
    // heights (48 and 168 pixels when the style sets none), keeping its scroll offset.
    // Laying out a long text is costly: nothing is measured again while the text and width
    // stay the same, and a text that only grew is measured without shrinking the box first.
    var sized = { value: null, width: -1 };
    function sizeComposer() {
      var value = composer.value;
      var width = composer.clientWidth;
      if (value === sized.value && width === sized.width) return;
      var grew = sized.value !== null && width === sized.width && value.length >= sized.value.length &&
        value.slice(0, sized.value.length) === sized.value;
      sized = { value: value, width: width };
      var cs = getComputedStyle(composer);
      var min = parseFloat(cs.minHeight) || 48;
      var max = parseFloat(cs.maxHeight) || 168;
      var frame = cs.boxSizing === 'border-box' ? (parseFloat(cs.borderTopWidth) || 0) + (parseFloat(cs.borderBottomWidth) || 0) : 0;
      var top = composer.scrollTop;
      if (!grew) composer.style.height = min + 'px';
      var want = composer.scrollHeight + frame;
      composer.style.height = Math.max(min, Math.min(max, want)) + 'px';
      composer.style.overflowY = want > max ? 'auto' : 'hidden';
      composer.scrollTop = top;
    }

    // Each key keeps the draft in the conversation at once; the list's note and the saved history
    // follow once the keys rest, so that a key never waits for them.
    function onComposerInput() {
      sizeComposer();
      var s = deps.active();
      if (!s) return;
      if (s.draft !== composer.value) { s.draft = composer.value; s.updatedAt = Date.now(); }
      draftWork.request();
    }
    // Not while a question waits for its keys: the question saves, and keys come in sooner.
    var draftWork = window.Lib.idleWork(function () {
      if (waiting) { draftWork.request(); return; }
      deps.draftChanged();
    }, 500);

    function paintControls() {
      var running = deps.runningSession();
      var busy = !!running;
      sendBtn.hidden = busy;
      sendBtn.disabled = !st.ready || busy;
      stopBtn.hidden = !busy;
      stopBtn.textContent = busy && running.id !== st.activeId ? '停止其他会话回答' : '停止回答';
      var a = st.ready ? deps.active() : null;
      var last = a && a.messages.length ? a.messages[a.messages.length - 1] : null;
      continueBtn.hidden = !(last && last.continuable === true);
      continueBtn.disabled = !st.ready || busy;
      deps.access.paint();
    }

    // ---- long-text excerpt dialog

    var excerptFrame = AC.dialogFrame('ai-excerpt-dialog', '检查长日志摘录',
        '内容超过单次长度，已提取开头、报错等关键行与末段。摘录可能遗漏线索，请检查并补充；原文在确认替换前仍保留在输入框中。');
    var excerptDialog = excerptFrame.dialog;
    var excerptClose = excerptFrame.close;
    var excerptField = el('textarea', 'ai-excerpt-field');
    excerptField.maxLength = 12000;
    excerptField.rows = 12;
    excerptField.setAttribute('aria-label', '摘录');
    var excerptUse = button('btn primary', '使用摘录，返回编辑');
    var excerptFoot = el('div', 'ai-dialog-foot');
    excerptFoot.appendChild(excerptUse);
    excerptDialog.append(excerptField, excerptFoot);
    overlayScroll(excerptField);

    excerptUse.addEventListener('click', function () {
      composer.value = excerptField.value;
      excerptDialog.close();
      onComposerInput();
      composer.focus();
    });
    excerptClose.addEventListener('click', function () { excerptDialog.close(); });

    function openExcerpt(text) {
      excerptField.value = excerpt(text, 11000);
      if (!excerptDialog.open) window.UI.openDialog(excerptDialog);
      excerptField.focus();
    }

    return {
      element: composer,
      excerptDialog: excerptDialog,
      text: function () { return composer.value; },
      setText: function (t) { composer.value = t; },
      input: onComposerInput,
      size: sizeComposer,
      focus: function () { composer.focus(); },
      paint: paintControls,
      clearStatus: function () { statusLine.textContent = ''; statusLine.hidden = true; },
      flushDraft: function () { draftWork.flush(); },
      openExcerpt: openExcerpt
    };
  }

  (window.AiAssistantParts = window.AiAssistantParts || {}).createComposer = createComposer;
})();
