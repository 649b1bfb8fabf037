// The window's frame: its background, the title bar's buttons and, for a frameless window,
// the resize grips along its edges.
(function () {
  'use strict';

  function byId(id) { return document.getElementById(id); }

  // Escaped for a CSS url("…") so that no value can end the string or the rule.
  function cssUrl(value) {
    return 'url("' + String(value).replace(/[\\"\n\r\f]/g, function (c) {
      return '\\' + c.charCodeAt(0).toString(16) + ' ';
    }) + '")';
  }

  var MAX_ICON = '<svg viewBox="0 0 12 12" aria-hidden="true"><rect x="2" y="2" width="8" height="8" rx="1.2"/></svg>';
  var RESTORE_ICON = '<svg viewBox="0 0 12 12" aria-hidden="true"><rect x="1.5" y="3.5" width="7" height="7" rx="1.2"/>' +
    '<path d="M3.5 3.5V2.7a1.2 1.2 0 011.2-1.2h4.6a1.2 1.2 0 011.2 1.2v4.6a1.2 1.2 0 01-1.2 1.2h-.8"/></svg>';

  function showMaximized(on) {
    var btn = byId('btn-max');
    if (!btn) return;
    btn.innerHTML = on ? RESTORE_ICON : MAX_ICON;
    btn.title = on ? '还原' : '最大化';
  }

  // deps: go(page) (the title bar's settings button). Returns { applyBg, wireTitlebar,
  // makeGrips }.
  function createWindowFrame(deps) {
    var go = deps.go;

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

    return { applyBg: applyBg, wireTitlebar: wireTitlebar, makeGrips: makeGrips };
  }

  (window.AppParts = window.AppParts || {}).createWindowFrame = createWindowFrame;
})();
