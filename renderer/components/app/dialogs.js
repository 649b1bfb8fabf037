// Dialogs: the line of modal dialogs in #modal-root, the confirm dialog, native <dialog>s
// opened the same way, and the focus kept inside the topmost one.
(function () {
  'use strict';

  function focusables(rootEl) {
    return Array.prototype.filter.call(rootEl.querySelectorAll(
      'a[href], button, input, select, textarea, [tabindex]'), function (el) {
      return el.tabIndex >= 0 && !el.disabled && el.getClientRects().length > 0 && !el.closest('[inert]');
    });
  }

  // Until the start-up reveal begins the page is hidden, and a hidden field cannot take the
  // focus: a dialog opened before then (the sign-in on a slow start) focuses its field once the
  // page shows.
  function whenPageShown(fn) {
    var body = document.body;
    if (!body.classList.contains('startup-loading')) { fn(); return; }
    var watch = new MutationObserver(function () {
      if (body.classList.contains('startup-loading')) return;
      watch.disconnect();
      fn();
    });
    watch.observe(body, { attributes: true, attributeFilter: ['class'] });
  }

  // Returns { showModal, closeModals, confirm, openDialog }; from its creation Tab, Shift+Tab
  // and Escape belong to the topmost open dialog.
  function createDialogs() {
    // Open dialogs, the topmost last: Tab and Shift+Tab go round the topmost one's controls, so
    // the focus never reaches what lies behind its mask, and Escape answers its `cancel` (a
    // dialog without one, such as the agreement, ignores Escape).
    var traps = [];

    function onTrapKey(ev) {
      var top = traps[traps.length - 1];
      // A layer above it (the guide over the login dialog) made it inert and owns the keys.
      if (!top || top.root.closest('[inert]')) return;
      if (ev.key === 'Escape') {
        if (!top.cancel) return;
        ev.preventDefault();
        ev.stopPropagation();
        top.cancel();
        return;
      }
      if (ev.key !== 'Tab') return;
      var list = focusables(top.root);
      var at = list.indexOf(document.activeElement);
      ev.preventDefault();
      if (!list.length) return;
      var next = ev.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : (at < 0 || at >= list.length - 1 ? 0 : at + 1);
      // Moved by the keyboard, so the ring shows: WebKit shows none for a focus set by script
      // unless asked, even when a key caused it.
      list[next].focus({ focusVisible: true });
    }
    document.addEventListener('keydown', onTrapKey, true);

    function trap(rootEl, cancel) {
      var t = { root: rootEl, cancel: cancel || null, before: document.activeElement };
      traps.push(t);
      return function release() {
        var i = traps.indexOf(t);
        if (i < 0) return;
        traps.splice(i, 1);
        // Back to where the user was, unless another dialog has the focus by now.
        var b = t.before;
        var a = document.activeElement;
        if (b && b.isConnected && typeof b.focus === 'function' && (!a || a === document.body || !a.isConnected || rootEl.contains(a))) {
          try { b.focus(); } catch (e) { /* ignore */ }
        }
      };
    }

    // Dialogs in #modal-root, one at a time: a dialog asked for while another is open waits
    // its turn instead of replacing one whose answer someone is waiting for. `showModal`
    // returns the dialog's slot; `slot.close()` takes it away (or out of the line) and shows
    // the next one. `hooks.shown` runs when it appears; `hooks.dismissed` when it is thrown away
    // unanswered (`closeModals`), so that its owner still settles; `hooks.cancel` is what
    // Escape does.
    var modalLine = [];
    var modalShown = null;

    function showModal(mask, hooks) {
      var h = hooks || {};
      var slot = {
        closed: false,
        close: function () {
          if (slot.closed) return;
          slot.closed = true;
          var i = modalLine.indexOf(slot);
          if (i >= 0) modalLine.splice(i, 1);
          if (mask.parentNode) mask.parentNode.removeChild(mask);
          if (slot.release) slot.release();
          if (modalShown === slot) {
            modalShown = null;
            showNextModal();
          }
        },
        _show: function () {
          modalShown = slot;
          var root = document.getElementById('modal-root');
          root.appendChild(mask);
          slot.release = trap(mask, h.cancel);
          if (h.shown) whenPageShown(function () { if (!slot.closed) h.shown(); });
        },
        _dismiss: function () { if (h.dismissed) h.dismissed(); }
      };
      modalLine.push(slot);
      if (!modalShown) showNextModal();
      return slot;
    }

    function showNextModal() {
      while (!modalShown && modalLine.length) modalLine.shift()._show();
    }

    // Throws every dialog away unanswered (a failed start-up); each owner hears of it.
    function closeModals() {
      var all = (modalShown ? [modalShown] : []).concat(modalLine);
      modalLine = [];
      all.forEach(function (slot) { slot.close(); slot._dismiss(); });
      var root = document.getElementById('modal-root');
      if (root) root.innerHTML = '';
    }

    // Resolves true (ok), false (cancel or the mask), or null when the dialog was thrown away
    // without an answer; callers that only test for ok treat both alike.
    function confirmDialog(options) {
      var o = options || {};
      var title = o.title != null ? String(o.title) : '确认操作';
      var message = o.message != null ? String(o.message) : '确定要执行吗？';
      var okText = o.okText != null ? String(o.okText) : '确定';
      var cancelText = o.cancelText != null ? String(o.cancelText) : '取消';
      var sections = Array.isArray(o.sections) ? o.sections : [];
      var summary = o.summary != null ? String(o.summary) : '';
      return new Promise(function (resolve) {
        var mask = document.createElement('div');
        mask.className = 'modal-mask';
        var card = document.createElement('div');
        card.className = 'modal-card confirm-card' + (o.wide ? ' wide' : '');
        card.setAttribute('role', 'dialog');
        card.setAttribute('aria-modal', 'true');
        card.setAttribute('aria-label', title);
        var h = document.createElement('h3');
        h.className = 'modal-title';
        h.textContent = title;
        var body = document.createElement('div');
        body.className = 'modal-body';
        if (sections.length) {
          sections.forEach(function (s) {
            var st = document.createElement('div');
            st.className = 'confirm-section-title';
            st.textContent = s && s.label != null ? String(s.label) : '';
            body.appendChild(st);
            var ul = document.createElement('div');
            ul.className = 'confirm-rows';
            ((s && s.items) || []).forEach(function (it) {
              var row = document.createElement('div');
              row.className = 'confirm-row';
              var n = document.createElement('span');
              n.className = 'confirm-name';
              n.textContent = it && it.name != null ? String(it.name) : '';
              n.title = n.textContent;
              var z = document.createElement('span');
              z.className = 'confirm-size';
              z.textContent = it && it.size != null ? String(it.size) : '';
              row.appendChild(n);
              row.appendChild(z);
              ul.appendChild(row);
            });
            body.appendChild(ul);
          });
          if (summary) {
            var sm = document.createElement('div');
            sm.className = 'confirm-summary';
            sm.textContent = summary;
            body.appendChild(sm);
          }
          if (message) {
            var note = document.createElement('div');
            note.className = 'confirm-note';
            note.textContent = message;
            body.appendChild(note);
          }
        } else {
          var box = document.createElement('div');
          box.className = 'confirm-text';
          // Markup only on explicit request; that caller escapes every outside value.
          if (o.html === true) box.innerHTML = message; else box.textContent = message;
          body.appendChild(box);
        }
        var foot = document.createElement('div');
        foot.className = 'modal-foot';
        var cancel = document.createElement('button');
        cancel.type = 'button';
        cancel.className = 'btn';
        cancel.textContent = cancelText;
        var ok = document.createElement('button');
        ok.type = 'button';
        ok.className = 'btn ' + (o.danger ? 'danger' : 'primary');
        ok.textContent = okText;
        foot.appendChild(cancel);
        foot.appendChild(ok);
        card.appendChild(h);
        card.appendChild(body);
        card.appendChild(foot);
        mask.appendChild(card);
        var settled = false;
        var slot = null;
        function finish(v) {
          if (settled) return;
          settled = true;
          if (slot) slot.close();
          resolve(v);
        }
        ok.addEventListener('click', function () { finish(true); });
        cancel.addEventListener('click', function () { finish(false); });
        mask.addEventListener('click', function (ev) { if (ev.target === mask) finish(false); });
        slot = showModal(mask, {
          // A destructive action (sign out, delete) is never what Enter alone does.
          shown: function () { (o.danger ? cancel : ok).focus(); },
          dismissed: function () { finish(null); },
          cancel: function () { finish(false); }
        });
      });
    }

    // A native <dialog> opened the way of the other dialogs: not in the top layer (where it
    // would cover the title bar and leave it dead), but over a mask below the title bar, with
    // the focus kept inside; Escape sends it the usual `cancel` and closes it unless refused.
    function openDialog(dialog) {
      if (!dialog || dialog.open) return;
      var mask = document.createElement('div');
      mask.className = 'dialog-mask' + (dialog.classList.length ? ' ' + dialog.classList[0] + '-mask' : '');
      mask.setAttribute('aria-hidden', 'true');
      dialog.classList.add('qel-dialog');
      dialog.setAttribute('aria-modal', 'true');
      dialog.parentNode.insertBefore(mask, dialog);
      dialog.show();
      var release = trap(dialog, function () {
        if (dialog.dispatchEvent(new Event('cancel', { cancelable: true })) && dialog.open) dialog.close();
      });
      dialog.addEventListener('close', function onClose() {
        dialog.removeEventListener('close', onClose);
        if (mask.parentNode) mask.parentNode.removeChild(mask);
        release();
      });
    }

    return { showModal: showModal, closeModals: closeModals, confirm: confirmDialog, openDialog: openDialog };
  }

  (window.AppParts = window.AppParts || {}).createDialogs = createDialogs;
})();
