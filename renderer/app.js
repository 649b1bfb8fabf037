// UI (toasts, confirm dialog) and App: boot, the agreement and login gates,
// page switching, the title bar and the start-up reveal. Loaded last; its
// DOMContentLoaded handler starts everything.
(function () {
  'use strict';

  var PAGES = ['download', 'join', 'settings', 'toolbox', 'guide'];

  // ---------------------------------------------------------------- UI

  function findByText(container, text) {
    var kids = container.children;
    for (var i = 0; i < kids.length; i++) {
      if (kids[i].getAttribute('data-text') === text) return kids[i];
    }
    return null;
  }

  function toast(msg, type) {
    var text = msg == null ? '' : String(msg);
    var kind = type ? String(type).replace(/[^\w-]/g, '') : '';
    var strip = document.getElementById('dl-inline-toasts');
    var dlPage = document.getElementById('page-download');
    if (strip && dlPage && dlPage.classList.contains('active')) {
      var same = findByText(strip, text);
      if (same) { armInline(same); return; }
      var t = document.createElement('div');
      t.className = 'toast-inline' + (kind ? ' ' + kind : '');
      t.setAttribute('data-text', text);
      // A pill cut at its width still tells its whole text on hover (a failure's newest pill
      // wraps instead of being cut).
      t.title = text;
      t.textContent = text;
      strip.appendChild(t);
      while (strip.children.length > 3) strip.removeChild(strip.firstElementChild);
      armInline(t);
      return;
    }
    var root = document.getElementById('toast-root');
    if (!root) return;
    var old = findByText(root, text);
    if (old) { armCorner(old); return; }
    var el = document.createElement('div');
    el.className = 'toast' + (kind ? ' ' + kind : '');
    el.setAttribute('data-text', text);
    el.setAttribute('role', 'status');
    el.textContent = text;
    root.appendChild(el);
    armCorner(el);
  }

  // A failure's sentence needs longer to read than a short notice.
  var INLINE_MS = 3200, INLINE_FAILURE_MS = 8000;

  function armInline(el) {
    clearTimeout(el._qelTimer);
    clearTimeout(el._qelOut);
    el.classList.remove('toast-out');
    el._qelTimer = setTimeout(function () {
      el.classList.add('toast-out');
      el._qelOut = setTimeout(function () { el.remove(); }, 240);
    }, el.classList.contains('err') ? INLINE_FAILURE_MS : INLINE_MS);
  }

  function armCorner(el) {
    clearTimeout(el._qelTimer);
    el._qelTimer = setTimeout(function () { el.remove(); }, 2600);
  }

  // Open dialogs, the topmost last: Tab and Shift+Tab go round the topmost one's controls, so
  // the focus never reaches what lies behind its mask, and Escape answers its `cancel` (a
  // dialog without one, such as the agreement, ignores Escape).
  var traps = [];

  function focusables(rootEl) {
    return Array.prototype.filter.call(rootEl.querySelectorAll(
      'a[href], button, input, select, textarea, [tabindex]'), function (el) {
      return el.tabIndex >= 0 && !el.disabled && el.getClientRects().length > 0 && !el.closest('[inert]');
    });
  }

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

  // A button that changes meaning under the pointer (start and cancel, send and stop, marked
  // `data-changes-meaning`) ignores the second click of a double click: it would undo what the
  // first one started. The click count is the platform's, so its double-click interval holds.
  document.addEventListener('click', function (ev) {
    if (!(ev.detail > 1) || !ev.target || !ev.target.closest) return;
    if (!ev.target.closest('[data-changes-meaning]')) return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
  }, true);

  window.UI = { toast: toast, confirm: confirmDialog, showModal: showModal, closeModals: closeModals, openDialog: openDialog };

  // ------------------------------------------------------ start-up state

  var skipStartup = false;
  try {
    skipStartup = window.sessionStorage.getItem('qel_skip_startup_once') === 'logout';
    window.sessionStorage.removeItem('qel_skip_startup_once');
  } catch (e) { /* storage unavailable */ }
  if (skipStartup) document.body.classList.remove('startup-loading');

  var current = 'download';
  var bootStart = 0;

  function mark(label) {
    try {
      var ms = Math.round(performance.now() - bootStart);
      var p = window.bridge.logStartup(label + ' +' + ms + 'ms');
      if (p && p.catch) p.catch(function () {});
    } catch (e) { /* marks are best effort */ }
  }

  function byId(id) { return document.getElementById(id); }

  function showLogo(on) {
    var logo = byId('startup-logo');
    if (logo) logo.classList.toggle('is-visible', !!on);
  }

  function hideStatus() {
    var s = byId('startup-status');
    if (s) s.hidden = true;
  }

  // ------------------------------------------------------------- reveal

  var revealPromise = null;
  var finishPromise = null;
  var stopFn = function () {};
  var settledPromise = null;
  var markSettled = null;

  // Resolves once the reveal has ended (at once when there is none): pages put work that would
  // hold up the reveal's frames behind it.
  function afterReveal() {
    if (!settledPromise) settledPromise = new Promise(function (resolve) { markSettled = resolve; });
    return settledPromise;
  }
  function revealSettled() {
    afterReveal();
    markSettled();
  }

  function nativeFinish() {
    if (!finishPromise) {
      finishPromise = Promise.resolve().then(function () { return window.bridge.finishStartup(); })
        .catch(function (e) { console.warn('startup_finish:', e && e.message ? e.message : e); });
    }
    return finishPromise;
  }

  function nextFrames(n) {
    return new Promise(function (resolve) {
      if (document.hidden) { resolve(); return; }
      var left = n;
      var onVis = function () { if (document.hidden) done(); };
      var done = function () {
        document.removeEventListener('visibilitychange', onVis);
        resolve();
      };
      document.addEventListener('visibilitychange', onVis);
      (function step() {
        requestAnimationFrame(function () {
          if (--left <= 0) done(); else step();
        });
      })();
    });
  }

  function revealMain() {
    if (revealPromise) return revealPromise;
    revealPromise = (async function () {
      var body = document.body;
      if (skipStartup) { body.classList.remove('startup-loading'); revealSettled(); return; }
      await window.bridge.prepareMainWindow();
      var logo = byId('startup-logo');
      var img = logo ? logo.querySelector('img') : null;
      var box = (img || logo || body).getBoundingClientRect();
      var W = window.innerWidth;
      var H = window.innerHeight;
      var origin = { top: box.top, right: W - box.right, bottom: H - box.bottom, left: box.left };
      var startRadius = parseFloat(img ? getComputedStyle(img).getPropertyValue('--logo-radius') : '') || 31.2;
      body.style.setProperty('--startup-origin',
        origin.top + 'px ' + origin.right + 'px ' + origin.bottom + 'px ' + origin.left + 'px');
      body.style.setProperty('--startup-radius', startRadius + 'px');
      var finalRadius = parseFloat(getComputedStyle(body).borderTopLeftRadius) || 0;
      body.style.setProperty('--startup-final-radius', finalRadius + 'px');
      body.classList.add('startup-expanding');
      body.classList.remove('startup-loading');
      await window.bridge.showStartup();
      animate(origin, startRadius, finalRadius);
    })().catch(function (e) {
      // A failed native step must not leave the window clipped to the logo.
      console.warn('reveal:', errText(e));
      document.body.classList.remove('startup-loading', 'startup-expanding');
      stopFn();
      revealSettled();
      return Promise.resolve().then(function () { return window.bridge.showStartup(); })
        .catch(function () {}).then(nativeFinish);
    });
    return revealPromise;
  }

  function animate(origin, startRadius, finalRadius) {
    var body = document.body;
    var logo = byId('startup-logo');
    var clip = null, rimGeo = null, glow = null, fade = null, rim = null;
    var frame = 0, timer = 0;
    var inFlight = false;
    var lastRegion = Promise.resolve();
    var finished = false, cleaned = false;
    var keep = null;

    function onResize() { cleanup(); }
    function onVisibility() { if (document.hidden) cleanup(); }

    function finish() {
      if (finished) return;
      finished = true;
      [clip, rimGeo].forEach(function (a) {
        try { if (a && a.playState !== 'finished') a.finish(); } catch (e) { /* cancelled */ }
      });
      body.classList.add('startup-settled');
      body.classList.remove('startup-expanding');
      if (fade) { try { fade.cancel(); } catch (e) { /* ignore */ } }
      if (frame) { cancelAnimationFrame(frame); frame = 0; }
      var kept = keep;
      lastRegion.then(function () {
        if (!kept) return null;
        return nextFrames(2).then(function () {
          return window.bridge.setStartupRegion(0, 0, window.innerWidth, window.innerHeight, finalRadius)
            .catch(function (e) { console.warn('startup_region:', e && e.message ? e.message : e); });
        });
      }).then(nativeFinish, nativeFinish);
    }

    function cleanup() {
      if (cleaned) return;
      cleaned = true;
      clearTimeout(timer);
      if (frame) { cancelAnimationFrame(frame); frame = 0; }
      finish();
      [clip, rimGeo, glow].forEach(function (a) {
        try { if (a) a.cancel(); } catch (e) { /* ignore */ }
      });
      if (rim && rim.parentNode) rim.parentNode.removeChild(rim);
      body.classList.remove('startup-settled');
      body.style.removeProperty('--startup-origin');
      body.style.removeProperty('--startup-radius');
      body.style.removeProperty('--startup-final-radius');
      window.removeEventListener('resize', onResize);
      document.removeEventListener('visibilitychange', onVisibility);
      stopFn = function () {};
      // From here the window's edges and corners take presses (the clip is gone).
      mark('reveal settled');
      revealSettled();
    }
    stopFn = cleanup;

    function loop() {
      frame = 0;
      if (finished || cleaned) return;
      frame = requestAnimationFrame(loop);
      if (inFlight || !keep || !clip) return;
      var timing = clip.effect && clip.effect.getComputedTiming ? clip.effect.getComputedTiming() : null;
      var p = timing ? timing.progress : null;
      var t = clip.currentTime;
      if (p == null || !(p > 0) || t == null || t < 16) return;
      var r = 1 - p;
      var W = window.innerWidth;
      var H = window.innerHeight;
      inFlight = true;
      lastRegion = window.bridge.setStartupRegion(
        keep.left * r, keep.top * r,
        W - (keep.left + keep.right) * r, H - (keep.top + keep.bottom) * r,
        startRadius + (finalRadius - startRadius) * p
      ).then(function () { inFlight = false; }, function () { inFlight = false; cleanup(); });
    }

    try {
      window.addEventListener('resize', onResize);
      document.addEventListener('visibilitychange', onVisibility);
      if (window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches) {
        cleanup();
        return;
      }
      var timing = { duration: 360, easing: 'cubic-bezier(.32,0,.45,1)', fill: 'both' };
      var o = origin;
      var from = 'inset(' + o.top + 'px ' + o.right + 'px ' + o.bottom + 'px ' + o.left + 'px round ' + startRadius + 'px)';
      var to = 'inset(0px round ' + finalRadius + 'px)';
      var startTime = document.timeline.currentTime;
      clip = body.animate([{ clipPath: from }, { clipPath: to }], timing);
      rim = document.createElement('div');
      rim.className = 'startup-edge-light';
      rim.setAttribute('aria-hidden', 'true');
      document.body.appendChild(rim);
      rimGeo = rim.animate([
        { inset: o.top + 'px ' + o.right + 'px ' + o.bottom + 'px ' + o.left + 'px', borderRadius: startRadius + 'px' },
        { inset: '0px', borderRadius: finalRadius + 'px' }
      ], timing);
      var soft = 'inset 0 0 0 1px rgba(248,253,255,.98), inset 0 0 6px 2px rgba(255,255,255,.96), ' +
        'inset 0 0 22px 4px rgba(185,220,255,.85), inset 0 0 40px 8px rgba(123,190,255,.30)';
      var strong = 'inset 0 0 0 2px rgba(255,255,255,1), inset 0 0 10px 4px rgba(255,255,255,.98), ' +
        'inset 0 0 30px 7px rgba(185,220,255,.98), inset 0 0 60px 12px rgba(123,190,255,.48)';
      glow = rim.animate([
        { offset: 0, opacity: 0, boxShadow: soft },
        { offset: 80 / 940, opacity: 0.32 },
        { offset: 280 / 940, opacity: 0.48, boxShadow: soft },
        { offset: 380 / 940, opacity: 1, boxShadow: strong },
        { offset: 600 / 940, opacity: 1, boxShadow: strong },
        { offset: 1, opacity: 0, boxShadow: soft }
      ], { duration: 940, easing: 'linear', fill: 'both' });
      fade = logo ? logo.animate([{ opacity: 1 }, { opacity: 0 }], { duration: 130, fill: 'both' }) : null;
      [clip, rimGeo, glow, fade].forEach(function (a) { if (a && startTime != null) a.startTime = startTime; });
      if (!(window.CFG && window.CFG.bgMode === 'transparent')) {
        keep = { top: o.top, right: o.right, bottom: o.bottom, left: o.left };
        frame = requestAnimationFrame(loop);
      }
      clip.finished.then(finish, finish);
      glow.finished.then(cleanup, cleanup);
      timer = setTimeout(cleanup, 1290);
    } catch (e) {
      cleanup();
    }
  }

  function stopExpansion() { stopFn(); }

  // ---------------------------------------------------------- background

  // Escaped for a CSS url("…") so that no value can end the string or the rule.
  function cssUrl(value) {
    return 'url("' + String(value).replace(/[\\"\n\r\f]/g, function (c) {
      return '\\' + c.charCodeAt(0).toString(16) + ' ';
    }) + '")';
  }

  function applyBg() {
    var body = document.body;
    var cfg = window.CFG || {};
    body.classList.remove('bg-render', 'bg-transparent', 'mode-render', 'mode-transparent');
    body.classList.add(cfg.bgMode === 'transparent' ? 'mode-transparent' : 'mode-render');
    var layer = byId('bg-layer');
    if (cfg.bgMode === 'render' && typeof cfg.bgImage === 'string' && cfg.bgImage) {
      if (layer) layer.style.backgroundImage = cssUrl(cfg.bgImage);
      body.classList.add('bg-render');
    } else {
      if (layer) layer.style.backgroundImage = '';
      body.classList.add('bg-transparent');
    }
  }

  // ----------------------------------------------------------- title bar

  var MAX_ICON = '<svg viewBox="0 0 12 12" aria-hidden="true"><rect x="2" y="2" width="8" height="8" rx="1.2"/></svg>';
  var RESTORE_ICON = '<svg viewBox="0 0 12 12" aria-hidden="true"><rect x="1.5" y="3.5" width="7" height="7" rx="1.2"/>' +
    '<path d="M3.5 3.5V2.7a1.2 1.2 0 011.2-1.2h4.6a1.2 1.2 0 011.2 1.2v4.6a1.2 1.2 0 01-1.2 1.2h-.8"/></svg>';

  function showMaximized(on) {
    var btn = byId('btn-max');
    if (!btn) return;
    btn.innerHTML = on ? RESTORE_ICON : MAX_ICON;
    btn.title = on ? '还原' : '最大化';
  }

  function wireTitlebar() {
    var b = window.bridge;
    var settings = byId('btn-settings');
    if (settings) settings.addEventListener('click', function () { go('settings'); });
    var min = byId('btn-min');
    if (min) min.addEventListener('click', function () { b.minimize().catch(function () {}); });
    var max = byId('btn-max');
    if (max) max.addEventListener('click', function () { b.maxToggle().catch(function () {}); });
    var close = byId('btn-close');
    if (close) close.addEventListener('click', function () { b.quit().catch(function () {}); });
    b.onMaximized(showMaximized);
    b.getMaximized().then(function (v) { showMaximized(!!v); }, function () {});
  }

  function makeGrips() {
    if (document.querySelector('.resize-grip')) return;
    ['n', 's', 'e', 'w', 'ne', 'nw', 'se', 'sw'].forEach(function (dir) {
      var g = document.createElement('div');
      g.className = 'resize-grip g-' + dir;
      g.setAttribute('aria-hidden', 'true');
      g.addEventListener('mousedown', function (ev) {
        ev.preventDefault();
        window.bridge.resizeStart(dir);
      });
      document.body.appendChild(g);
    });
    window.addEventListener('mouseup', function () { window.bridge.resizeStop(); });
  }

  // --------------------------------------------------------------- pages

  var goToken = 0;

  function lensReady() {
    var ready = window.LensUIReady;
    return ready && typeof ready.then === 'function' ? ready : Promise.resolve(null);
  }

  function errText(e) { return e && e.message ? e.message : String(e); }

  async function go(page) {
    if (PAGES.indexOf(page) < 0) return;
    stopExpansion();
    var token = ++goToken;
    var active = document.querySelector('#content > section.page.active');
    var previous = active ? active.id.replace(/^page-/, '') : current;
    current = page;
    if (page === 'settings') {
      try {
        await window.Nav.ensure('settings');
        await lensReady();
      } catch (e) {
        if (current === 'settings') {
          current = previous;
          toast(errText(e), 'err');
        }
        return;
      }
      if (token !== goToken) return;
      // What other pages changed while it was hidden shows before the page does.
      if (window.SettingsPage && typeof window.SettingsPage.show === 'function') {
        try { window.SettingsPage.show(); } catch (e) { /* its last drawing stays */ }
      }
    }
    if (previous === 'guide' && page !== 'guide' && window.OnlineGuide &&
        typeof window.OnlineGuide.leavePage === 'function') {
      try { window.OnlineGuide.leavePage(); } catch (e) { /* guide is optional */ }
    }
    document.querySelectorAll('#content > section.page').forEach(function (s) {
      s.classList.toggle('active', s.id === 'page-' + page);
    });
    if (window.LensUI && typeof window.LensUI.flush === 'function') {
      try { window.LensUI.flush(); } catch (e) { /* optional */ }
    }
    window.Nav.setActive(page);
    if (page === 'guide' && window.OnlineGuide && typeof window.OnlineGuide.open === 'function') {
      try { window.OnlineGuide.open(null, { inline: true }); } catch (e) { toast(errText(e), 'err'); }
    }
    window.bridge.setPage(page).catch(function () {});
    try {
      await window.Nav.ensure(page);
    } catch (e) {
      if (token === goToken) toast(errText(e), 'err');
      return;
    }
    if (token !== goToken) return;
    if (page === 'download' && previous !== 'download') {
      window.dispatchEvent(new CustomEvent('qel:download-page-shown'));
    } else if (page === 'toolbox' && window.ToolboxPage && typeof window.ToolboxPage.show === 'function') {
      window.ToolboxPage.show();
    } else if (page === 'join' && window.JoinServer && typeof window.JoinServer.show === 'function') {
      window.JoinServer.show();
    }
  }

  // -------------------------------------------------------------- logout

  async function logout() {
    var ok = await confirmDialog({
      title: '退出登录',
      message: '退出后需要重新登录，并重新阅读、勾选同意用户协议。确定退出吗？',
      okText: '退出',
      danger: true
    });
    if (!ok) return;
    try { await window.Api.logout(); } catch (e) { /* ignored */ }
    try { window.CFG = await window.bridge.setConfig('authToken', ''); } catch (e) { /* ignored */ }
    try { window.CFG = await window.bridge.setConfig('agreed', false); } catch (e) { /* ignored */ }
    try { window.sessionStorage.setItem('qel_skip_startup_once', 'logout'); } catch (e) { /* ignored */ }
    window.location.reload();
  }

  // ---------------------------------------------------------------- boot

  function onTrayCheckUpdate() {
    Promise.resolve().then(function () { return window.Api.checkUpdate(); }).then(function (r) {
      var note = function () {
        var s = window.SettingsPage;
        if (s && typeof s.noteUpdate === 'function') s.noteUpdate(r);
      };
      note();
      if (r && r.latest === false) {
        toast('发现新版本 ' + r.version + '，请在设置页点「更新下载」', 'ok');
        go('settings').then(note);
      } else {
        toast('当前已是最新版本 ' + (r && r.current ? r.current : ''), 'ok');
      }
    }, function () { toast('检查更新失败，请检查网络', 'err'); });
  }

  function editable(t) {
    if (!t || !t.closest) return false;
    return !!t.closest('input, textarea, [contenteditable=""], [contenteditable="true"]');
  }

  function startPage() {
    var g = window.OnlineGuide;
    if (g && typeof g.consumeAfterLogin === 'function' && g.consumeAfterLogin()) return 'guide';
    try {
      var q = new URLSearchParams(window.location.search).get('page');
      if (q && PAGES.indexOf(q) >= 0) return q;
    } catch (e) { /* default */ }
    return 'download';
  }

  async function boot() {
    bootStart = performance.now();
    var modalRoot = byId('modal-root');
    var appRoot = byId('app-root');
    var observer = null;
    try {
      mark('boot start');
      observer = new MutationObserver(function () {
        if (modalRoot.children.length) {
          hideStatus();
          showLogo(false);
          revealMain().catch(function () {});
        } else if (appRoot.classList.contains('hidden') && !skipStartup) {
          showLogo(true);
        }
      });
      observer.observe(modalRoot, { childList: true });
      hideStatus();
      if (!skipStartup && !modalRoot.children.length && appRoot.classList.contains('hidden')) showLogo(true);

      if (!skipStartup) {
        var img = document.querySelector('#startup-logo img');
        if (img && img.decode) { try { await img.decode(); } catch (e) { /* ignored */ } }
        if (img) {
          var r = img.getBoundingClientRect();
          var dpr = window.devicePixelRatio || 1;
          var dx = Math.round(r.left * dpr) / dpr - r.left;
          var dy = Math.round(r.top * dpr) / dpr - r.top;
          img.style.transform = 'translate(' + dx + 'px,' + dy + 'px)';
        }
        await window.bridge.showStartup();
      }

      wireTitlebar();

      var both = await Promise.all([window.bridge.getConfig(), window.bridge.getAppInfo()]);
      window.CFG = both[0] || {};
      window.APP_INFO = both[1] || {};
      mark('config loaded');

      document.body.classList.add(window.APP_INFO.isWin11 ? 'win11' : 'win10');
      // Linux windows are frameless in every background mode: the grips are their only resize.
      document.body.classList.toggle('frameless', window.APP_INFO.platform === 'linux');
      // The Linux window paints without GPU compositing, where backdrop filters are not drawn.
      document.body.classList.toggle('no-blur', window.APP_INFO.platform === 'linux');
      applyBg();
      makeGrips();
      mark('background ready');

      var agreedAtStart = window.CFG.agreed === true;
      if (!agreedAtStart) { showLogo(false); hideStatus(); }
      var agreed = await window.Agreement.gate();
      mark('agreement done');
      if (!agreed) return;

      mark('checking session');
      if (!skipStartup && !modalRoot.children.length && appRoot.classList.contains('hidden')) showLogo(true);
      var session = window.Login.gate().then(function (yes) {
        mark('login done: ' + (yes ? 'yes' : 'no'));
        if (!yes) window.bridge.quit().catch(function () {});
        return yes;
      });
      // A returning user (the rows of an earlier signed-in session are kept, the agreement was
      // accepted before) does not wait for a slow or hanging site: the pages open at once on
      // what they have, and the session check goes on behind them; should it find no session,
      // its login dialog opens over the pages.
      var returning = !skipStartup && agreedAtStart && !!window.DownloadPage &&
        typeof window.DownloadPage.hasCachedRows === 'function' && window.DownloadPage.hasCachedRows();
      if (returning) session.catch(function () {});
      else if (!(await session)) return;

      // The start page draws what it has at once and fills in the rest as the answers come:
      // showing it waits for none of them.
      var first = startPage();
      try {
        window.Nav.init(first).catch(function () { /* go() reports it */ });
      } catch (e) {
        toast(errText(e), 'err');
      }
      // Built behind the current page so that its first opening is instant.
      window.Nav.ensure('settings').catch(function () {});

      document.addEventListener('contextmenu', function (ev) {
        if (!editable(ev.target)) ev.preventDefault();
      });

      appRoot.classList.remove('hidden');
      var settingsBtn = byId('btn-settings');
      if (settingsBtn) settingsBtn.disabled = false;
      go(first);
      showLogo(false);
      hideStatus();
      revealMain().catch(function () {});
      mark('page shown');

      window.bridge.onTrayCheckUpdate(onTrayCheckUpdate);
      window.bridge.onMenu(function () {});
    } catch (e) {
      console.warn('boot failed:', errText(e));
      closeModals();
      revealMain().catch(function () {});
      showLogo(false);
      var status = byId('startup-status');
      status.classList.add('is-error');
      status.textContent = '';
      var line = document.createElement('span');
      line.textContent = '启动遇到问题，请重试。';
      var retry = document.createElement('button');
      retry.type = 'button';
      retry.id = 'startup-retry';
      retry.className = 'btn primary';
      retry.textContent = '重试';
      retry.addEventListener('click', function () { window.location.reload(); });
      status.appendChild(line);
      status.appendChild(retry);
      status.hidden = false;
    } finally {
      if (observer) observer.disconnect();
    }
  }

  window.App = {
    boot: boot,
    go: go,
    applyBg: applyBg,
    currentPage: function () { return current; },
    logout: logout,
    revealMain: revealMain,
    afterReveal: afterReveal,
    stopExpansion: stopExpansion
  };

  document.addEventListener('DOMContentLoaded', function () { boot(); });
})();
