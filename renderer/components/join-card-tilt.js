// The join page's card tilt: the card under the pointer or the focus leans toward it and
// grows a little; never on touch, and not at all when the system asks for reduced motion.
(function () {
  'use strict';

  function reducedMotion() {
    return !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
  }

  function mountTilt(grid) {
    var pointer = null;   // {x, y, card}
    var smooth = { x: 0, y: 0 };
    var hover = new Map(); // card -> amount
    var raf = 0;
    var last = 0;

    function cardAt(x, y) {
      var hit = document.elementFromPoint(x, y);
      var card = hit && hit.closest ? hit.closest('.server-entry') : null;
      return card && grid.contains(card) ? card : null;
    }

    function target() {
      if (reducedMotion()) return null;
      if (pointer && pointer.card) {
        var r = pointer.card.getBoundingClientRect();
        if (pointer.x >= r.left && pointer.x <= r.right && pointer.y >= r.top && pointer.y <= r.bottom) return pointer.card;
        pointer.card = null;
      }
      var focused = document.activeElement && document.activeElement.closest ? document.activeElement.closest('.server-entry') : null;
      if (focused && grid.contains(focused) && document.activeElement.matches(':focus-visible')) return focused;
      return null;
    }

    function frame(ts) {
      raf = 0;
      var dt = last ? Math.min((ts - last) / 1000, 0.06) : 1 / 60;
      last = ts;
      var a = 1 - Math.exp(-dt / 0.045);
      var t = target();
      var want = { x: 0, y: 0 };
      if (t && pointer && pointer.card === t) {
        var r = t.getBoundingClientRect();
        want.x = Math.max(-1, Math.min(1, ((pointer.x - r.left) / r.width) * 2 - 1));
        want.y = Math.max(-1, Math.min(1, ((pointer.y - r.top) / r.height) * 2 - 1));
      }
      smooth.x += (want.x - smooth.x) * a;
      smooth.y += (want.y - smooth.y) * a;
      if (Math.abs(want.x - smooth.x) < 0.001) smooth.x = want.x;
      if (Math.abs(want.y - smooth.y) < 0.001) smooth.y = want.y;
      var moving = smooth.x !== want.x || smooth.y !== want.y;
      if (t && !hover.has(t)) hover.set(t, 0);
      hover.forEach(function (h, card) {
        var goal = card === t ? 1 : 0;
        h += (goal - h) * a;
        if (Math.abs(goal - h) < 0.001) h = goal;
        var s = card.querySelector('.server-card-surface');
        card.classList.toggle('is-card-active', card === t);
        if (h === 0 && goal === 0) {
          hover.delete(card);
          if (s) s.style.transform = '';
          return;
        }
        if (h !== goal) moving = true;
        hover.set(card, h);
        var x = card === t ? smooth.x : 0;
        var y = card === t ? smooth.y : 0;
        if (s) {
          s.style.transform = 'translateY(' + (-6 * h) + 'px) rotateX(' + (-y * 2.2 * h) + 'deg) rotateY(' +
            (x * 2.2 * h) + 'deg) scale(' + (1 + 0.023 * h) + ')';
        }
      });
      if (moving) request();
      else last = 0;
    }

    function request() {
      if (!raf) raf = requestAnimationFrame(frame);
    }

    grid.addEventListener('pointermove', function (ev) {
      if (ev.pointerType === 'touch') return;
      pointer = { x: ev.clientX, y: ev.clientY, card: cardAt(ev.clientX, ev.clientY) };
      request();
    }, { passive: true });
    grid.addEventListener('pointerleave', function () { pointer = null; request(); }, { passive: true });
    grid.addEventListener('scroll', function () {
      if (pointer) pointer.card = cardAt(pointer.x, pointer.y);
      request();
    }, { passive: true });
    grid.addEventListener('focusin', request);
    grid.addEventListener('focusout', request);
    window.addEventListener('blur', function () { pointer = null; request(); });
  }

  window.JoinCardTilt = { mount: mountTilt };
})();
