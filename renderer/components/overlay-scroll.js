// A thin scroll bar drawn over scrolling areas whose native bar is hidden, so
// that tables reach the right edge of their cards. One binding per viewport.
(function () {
  'use strict';

  var bindings = new WeakMap();

  function mount(viewport, host) {
    if (!viewport) return null;
    var existing = bindings.get(viewport);
    if (existing) return existing;
    host = host || viewport.parentElement;
    var bar = document.createElement('div');
    bar.className = 'dl-scroll';
    bar.setAttribute('aria-hidden', 'true');
    var thumb = document.createElement('i');
    bar.appendChild(thumb);
    host.classList.add('scroll-host');
    viewport.classList.add('overlay-viewport');
    host.appendChild(bar);

    var b = { viewport: viewport, host: host, bar: bar, thumb: thumb, frame: 0, drag: null };

    function metrics() {
      var overflow = viewport.scrollHeight - viewport.clientHeight;
      var track = bar.clientHeight || viewport.clientHeight;
      var thumbH = thumb.offsetHeight;
      return { overflow: Math.max(0, overflow), track: track, thumbH: thumbH };
    }

    function sync() {
      var ch = viewport.clientHeight;
      var overflow = viewport.scrollHeight - ch;
      if (ch <= 0 || overflow <= 1) { bar.style.display = 'none'; return; }
      bar.style.display = '';
      var vr = viewport.getBoundingClientRect();
      var hr = host.getBoundingClientRect();
      var border = parseFloat(getComputedStyle(host).borderTopWidth) || 0;
      bar.style.top = (vr.top - hr.top - border + host.scrollTop) + 'px';
      bar.style.height = ch + 'px';
      var thumbH = Math.min(ch, Math.max(28, Math.round(ch * ch / viewport.scrollHeight)));
      var frac = Math.min(1, Math.max(0, viewport.scrollTop / overflow));
      thumb.style.height = thumbH + 'px';
      thumb.style.transform = 'translateY(' + Math.round(frac * (ch - thumbH)) + 'px)';
    }

    function request() {
      if (b.frame) return;
      b.frame = requestAnimationFrame(function () { b.frame = 0; sync(); });
    }

    function onMove(ev) {
      if (!b.drag) return;
      var m = metrics();
      var divisor = Math.max(1, m.track - m.thumbH);
      viewport.scrollTop = b.drag.top + (ev.clientY - b.drag.y) * m.overflow / divisor;
      ev.preventDefault();
      sync();
    }
    function endDrag() {
      if (!b.drag) return;
      b.drag = null;
      bar.classList.remove('active');
      window.removeEventListener('mousemove', onMove);
      window.removeEventListener('mouseup', endDrag);
      window.removeEventListener('blur', endDrag);
    }
    function onDown(ev) {
      if (ev.button !== 0) return;
      ev.preventDefault();
      b.drag = { y: ev.clientY, top: viewport.scrollTop };
      bar.classList.add('active');
      window.addEventListener('mousemove', onMove);
      window.addEventListener('mouseup', endDrag);
      window.addEventListener('blur', endDrag);
    }

    viewport.addEventListener('scroll', request, { passive: true });
    viewport.addEventListener('input', request);
    thumb.addEventListener('mousedown', onDown);
    b.resize = typeof ResizeObserver === 'function' ? new ResizeObserver(request) : null;
    if (b.resize) b.resize.observe(viewport);
    b.mutation = new MutationObserver(request);
    b.mutation.observe(viewport, { childList: true, subtree: true, characterData: true, attributes: true });

    b.sync = sync;
    b.destroy = function () {
      endDrag();
      if (b.frame) cancelAnimationFrame(b.frame);
      b.frame = 0;
      if (b.resize) b.resize.disconnect();
      b.mutation.disconnect();
      viewport.removeEventListener('scroll', request);
      viewport.removeEventListener('input', request);
      thumb.removeEventListener('mousedown', onDown);
      bar.remove();
      bindings.delete(viewport);
    };
    bindings.set(viewport, b);
    sync();
    return b;
  }

  window.OverlayScroll = { mount: mount };
})();
