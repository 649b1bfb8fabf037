/* Owned, display-only game overlay. Stage progress; no commands or credentials. */
(function () {
  'use strict';
  var existing = window.__qelJoinProgress;
  if (existing && existing.version === 6) return;
  if (existing && typeof existing.destroy === 'function') {
    try { existing.destroy(); } catch (e) { /* an older overlay that cannot stop itself */ }
  }

  var STYLE_ID = 'qel-join-progress-style';
  var SECTION_ID = 'qel-join-progress';
  var CSS =
    '#qel-join-progress{position:fixed;z-index:2147483000;left:50%;transform:translateX(-50%);' +
    'bottom:max(32px,6vh);width:min(360px,calc(100vw - 48px));pointer-events:none;color:#f5f8fc;' +
    'font-weight:400;font-size:15px;line-height:1.5;font-family:"Microsoft YaHei",system-ui,sans-serif;' +
    'text-align:center}' +
    '#qel-join-progress[hidden]{display:none!important}' +
    '#qel-join-progress p{margin:0 0 11px;text-shadow:0 1px 3px #0009}' +
    '#qel-join-progress .qel-progress-track{height:4px;border-radius:4px;overflow:hidden;' +
    'background:rgba(255,255,255,.22)}' +
    '#qel-join-progress .qel-progress-fill{height:100%;width:0;border-radius:inherit;background:#e8f2ff;' +
    'transition:width .25s ease}' +
    '@media (prefers-reduced-motion:reduce){#qel-join-progress .qel-progress-fill{transition:none}}';
  var LABELS = {
    needs_login: 'BeamMP 登录未完成，请返回下载站处理',
    expired: '进服等待超时，请重新发起',
    error: '进服未完成，请返回下载站查看提示'
  };
  var JOINING = '正在进入服务器...';

  var section = null, label = null, track = null, fill = null;
  var expiryTimer = null, hideTimer = null;
  var previous = null, current = null, hideKey = '';

  function mount() {
    if (section && document.contains(section)) return;
    if (!document.body) return;
    [SECTION_ID, STYLE_ID].forEach(function (id) {
      var old = document.getElementById(id);
      if (old && old.parentNode) old.parentNode.removeChild(old);
    });
    var style = document.createElement('style');
    style.id = STYLE_ID;
    style.textContent = CSS;
    (document.head || document.documentElement).appendChild(style);
    section = document.createElement('section');
    section.id = SECTION_ID;
    section.setAttribute('role', 'status');
    label = document.createElement('p');
    label.textContent = JOINING;
    track = document.createElement('div');
    track.className = 'qel-progress-track';
    track.setAttribute('role', 'progressbar');
    track.setAttribute('aria-label', '进服阶段进度');
    track.setAttribute('aria-valuemin', '0');
    track.setAttribute('aria-valuemax', '6');
    fill = document.createElement('div');
    fill.className = 'qel-progress-fill';
    track.appendChild(fill);
    section.appendChild(label);
    section.appendChild(track);
    document.body.appendChild(section);
  }

  function hide() { if (section) section.setAttribute('hidden', ''); }

  function update(data) {
    if (!data || typeof data !== 'object' || typeof data.id !== 'string') return;
    previous = current;
    current = data;
    mount();
    if (!section) return;
    var key = data.id + ':' + data.state;
    clearTimeout(expiryTimer);
    expiryTimer = setTimeout(hide, 12000);
    if (data.visible === false || data.state === 'cancelled' || key === hideKey) { hide(); return; }
    section.removeAttribute('hidden');
    section.setAttribute('data-state', String(data.state));
    label.textContent = LABELS[data.state] || JOINING;
    var stage = Number(data.stage);
    if (!isFinite(stage)) stage = 0;
    stage = Math.max(0, Math.min(6, stage));
    fill.style.width = (stage / 6 * 100) + '%';
    track.setAttribute('aria-valuenow', String(stage));
    track.setAttribute('aria-valuetext', '进服阶段 ' + stage + ' / 6');
    var terminal = data.state === 'expired' || data.state === 'error' || data.state === 'needs_login';
    if (data.state === 'connected' || terminal) {
      if (!previous || previous.id !== data.id || previous.state !== data.state) {
        clearTimeout(hideTimer);
        var id = data.id, state = data.state;
        hideTimer = setTimeout(function () {
          if (current && current.id === id && current.state === state) {
            hideKey = id + ':' + state;
            hide();
          }
        }, data.state === 'connected' ? 1600 : 10000);
      }
    } else {
      clearTimeout(hideTimer);
      hideTimer = null;
      hideKey = '';
    }
  }

  function destroy() {
    clearTimeout(expiryTimer);
    clearTimeout(hideTimer);
    [SECTION_ID, STYLE_ID].forEach(function (id) {
      var el = document.getElementById(id);
      if (el && el.parentNode) el.parentNode.removeChild(el);
    });
    section = null;
  }

  window.__qelJoinProgress = { version: 6, update: update, destroy: destroy };
})();
