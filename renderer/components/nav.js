// The left navigation column and the lazy, once-only initialisation of pages.
(function () {
  'use strict';

  var ICONS = {
    download: '<path d="M12 4v11m0 0l-4.5-4.5M12 15l4.5-4.5M5 19h14"/>',
    join: '<path d="M5 12h10m0 0l-4-4m4 4l-4 4"/><path d="M14 5h4a1 1 0 011 1v12a1 1 0 01-1 1h-4"/>',
    toolbox: '<path d="M4 9h16v10H4z"/><path d="M9 9V6.5A1.5 1.5 0 0110.5 5h3A1.5 1.5 0 0115 6.5V9M4 13h16"/>',
    guide: '<path d="M5 5.5A1.5 1.5 0 016.5 4H19v14H6.5A1.5 1.5 0 005 19.5z"/><path d="M5 19.5A1.5 1.5 0 006.5 21H19v-3M9 8h6"/>'
  };
  var ITEMS = [
    ['download', '下载站'],
    ['join', '一键进服'],
    ['toolbox', '工具箱'],
    ['guide', '联机教程']
  ];
  var LABELS = { download: '下载站', join: '一键进服', toolbox: '工具箱', guide: '联机教程', settings: '设置' };
  var INIT = { download: 'DownloadPage', settings: 'SettingsPage', join: 'JoinServer', toolbox: 'ToolboxPage' };

  var pending = Object.create(null);

  function svg(inner) {
    return '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.7" ' +
      'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' + inner + '</svg>';
  }

  // A page whose script is not part of this build says so in its own section.
  function missingPage(page) {
    var sentence = '「' + LABELS[page] + '」页面暂未提供';
    var section = document.getElementById('page-' + page);
    if (section && !section.querySelector('.page-missing')) {
      var card = document.createElement('div');
      card.className = 'card page-missing';
      var h = document.createElement('div');
      h.className = 'card-title';
      h.textContent = LABELS[page];
      var p = document.createElement('p');
      p.textContent = sentence + '，敬请期待后续版本。';
      card.appendChild(h);
      card.appendChild(p);
      section.appendChild(card);
    }
    return new Error(sentence);
  }

  function ensure(page) {
    var name = INIT[page];
    // The guide has no initialiser of its own, but it needs its script.
    if (page === 'guide' && !window.OnlineGuide) return Promise.reject(missingPage(page));
    if (!name) return Promise.resolve();
    if (pending[page]) return pending[page];
    var p = Promise.resolve().then(function () {
      var mod = window[name];
      if (!mod || typeof mod.init !== 'function') throw missingPage(page);
      return mod.init();
    });
    pending[page] = p;
    p.catch(function () { if (pending[page] === p) delete pending[page]; });
    return p;
  }

  function setActive(page) {
    var nav = document.getElementById('nav');
    if (nav && page !== 'settings') {
      nav.querySelectorAll('.nav-item').forEach(function (b) {
        var on = b.getAttribute('data-page') === page;
        b.classList.toggle('active', on);
        if (on) b.setAttribute('aria-current', 'page'); else b.removeAttribute('aria-current');
      });
    }
    var btn = document.getElementById('btn-settings');
    if (btn) btn.setAttribute('aria-pressed', page === 'settings' ? 'true' : 'false');
  }

  async function fillAccount(nav) {
    var acc;
    try { acc = await window.Api.getAccount(); } catch (e) { return; }
    if (!acc) return;
    if (acc.name) {
      var name = nav.querySelector('.nav-name');
      name.textContent = acc.name;
      // A narrow column cuts the nickname: the whole of it on hover.
      name.title = acc.name;
    }
    if (acc.avatarUrl) {
      var img = new Image();
      img.className = 'nav-avatar-img';
      img.alt = '';
      img.onload = function () {
        var holder = nav.querySelector('.nav-avatar');
        if (!holder) return;
        holder.appendChild(img);
        requestAnimationFrame(function () {
          requestAnimationFrame(function () { img.classList.add('is-loaded'); });
        });
      };
      img.src = acc.avatarUrl;
    }
  }

  function init(page) {
    var nav = document.getElementById('nav');
    nav.innerHTML = '';
    var avatar = document.createElement('button');
    avatar.type = 'button';
    avatar.className = 'nav-avatar';
    avatar.title = '退出登录';
    avatar.setAttribute('aria-label', '退出登录');
    avatar.innerHTML = '<span class="nav-avatar-default">' +
      svg('<circle cx="12" cy="8.5" r="3.6"/><path d="M4.8 20a7.2 7.2 0 0114.4 0"/>') + '</span>' +
      '<span class="nav-avatar-hint">退出登录</span>';
    avatar.addEventListener('click', function () { window.App.logout(); });
    var name = document.createElement('div');
    name.className = 'nav-name';
    name.textContent = '…';
    var list = document.createElement('nav');
    list.className = 'nav-items';
    ITEMS.forEach(function (item, i) {
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'nav-item' + (i === 0 ? ' active' : '');
      b.setAttribute('data-page', item[0]);
      b.innerHTML = svg(ICONS[item[0]]);
      var label = document.createElement('span');
      label.className = 'nav-label';
      label.textContent = item[1];
      b.appendChild(label);
      b.addEventListener('click', function () { window.App.go(item[0]); });
      list.appendChild(b);
    });
    nav.appendChild(avatar);
    nav.appendChild(name);
    nav.appendChild(list);
    fillAccount(nav);
    var ai = window.AiAssistant;
    if (ai && typeof ai.primeQuota === 'function') {
      try { Promise.resolve(ai.primeQuota()).catch(function () {}); } catch (e) { /* optional */ }
    }
    setActive(page);
    return ensure(page);
  }

  window.Nav = { init: init, ensure: ensure, setActive: setActive };
})();
