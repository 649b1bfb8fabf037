// One floating tooltip for the assistant list's action buttons and for titles cut off in
// their row. Elements carry their text in `data-tip` (else their accessible label); a title
// marked `overflow` shows its own text.
(function () {
  'use strict';

  var el = window.AiCommon.el;

  // roots: the elements whose descendants show tips.
  function createTips(roots) {
    var tip = el('div', 'ai-tip');
    tip.setAttribute('role', 'tooltip');
    tip.hidden = true;
    document.body.appendChild(tip);
    var timer = 0;
    var target = null;

    function source(node) {
      var t = node && node.closest ? node.closest('[data-tip], [aria-label].ai-icon, .ai-row-title.overflow') : null;
      return t && roots.some(function (r) { return r.contains(t); }) ? t : null;
    }
    function textOf(t) {
      if (t.classList.contains('ai-row-title')) return t.textContent;
      return t.getAttribute('data-tip') || t.getAttribute('aria-label') || '';
    }
    function place() {
      if (!target || !target.isConnected) { hide(); return; }
      var text = textOf(target);
      if (!text) { hide(); return; }
      tip.textContent = text;
      tip.hidden = false;
      var r = target.getBoundingClientRect();
      var w = tip.offsetWidth, h = tip.offsetHeight;
      var left = r.left + r.width / 2 - w / 2;
      var top = r.top - h - 6;
      tip.style.left = Math.max(8, Math.min(left, window.innerWidth - w - 8)) + 'px';
      tip.style.top = Math.max(8, Math.min(top, window.innerHeight - h - 8)) + 'px';
    }
    function hide() {
      clearTimeout(timer);
      timer = 0;
      target = null;
      tip.hidden = true;
    }
    function arm(t) {
      if (!t) return;
      if (t === target && (timer || !tip.hidden)) return;
      hide();
      target = t;
      timer = setTimeout(function () { timer = 0; place(); }, 250);
    }

    roots.forEach(function (r) {
      r.addEventListener('pointerover', function (ev) { arm(source(ev.target)); });
      r.addEventListener('pointerout', function (ev) {
        if (target && !(ev.relatedTarget && target.contains(ev.relatedTarget))) hide();
      });
      r.addEventListener('focusin', function (ev) { arm(source(ev.target)); });
      r.addEventListener('focusout', hide);
      r.addEventListener('pointerdown', hide);
      r.addEventListener('dragstart', hide);
    });
    document.addEventListener('scroll', hide, true);
    document.addEventListener('keydown', function (ev) { if (ev.key === 'Escape') hide(); });
    window.addEventListener('blur', hide);
    window.addEventListener('resize', hide);
    return { element: tip, hide: hide };
  }

  (window.AiAssistantParts = window.AiAssistantParts || {}).createTips = createTips;
})();
