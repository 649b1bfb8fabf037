// Short notices: on the download page they line up in its own strip (three at most), elsewhere
// in the corner. A notice already shown is not shown twice; its timer starts again.
(function () {
  'use strict';

  // A strip pill stays as long whatever its kind: a failure's sentence stays on in its download
  // row after the pill has gone.
  var INLINE_MS = 3200, FADE_MS = 240, CORNER_MS = 2600;

  function findByText(container, text) {
    var kids = container.children;
    for (var i = 0; i < kids.length; i++) {
      if (kids[i].getAttribute('data-text') === text) return kids[i];
    }
    return null;
  }

  function armInline(el) {
    clearTimeout(el._qelTimer);
    clearTimeout(el._qelOut);
    el.classList.remove('toast-out');
    el._qelTimer = setTimeout(function () {
      el.classList.add('toast-out');
      el._qelOut = setTimeout(function () { el.remove(); }, FADE_MS);
    }, INLINE_MS);
  }

  function armCorner(el) {
    clearTimeout(el._qelTimer);
    el._qelTimer = setTimeout(function () { el.remove(); }, CORNER_MS);
  }

  // Returns { toast(msg, type) }.
  function createToasts() {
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
        // A notice cut at its width still tells its whole text on hover (a failure's pill wraps
        // instead of being cut).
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

    return { toast: toast };
  }

  (window.AppParts = window.AppParts || {}).createToasts = createToasts;
})();
