// The licence notices of the outside software the pages ship, in one modal
// dialog opened from the settings page.
(function () {
  'use strict';

  var dialog = null;
  var pane = null;
  var list = null;

  function notices() {
    var src = window.DshOpenSource;
    return src && Array.isArray(src.notices) ? src.notices : [];
  }

  function select(index) {
    var all = notices();
    var n = all[index];
    if (!n) { pane.textContent = '没有可显示的许可信息。'; return; }
    pane.textContent = (n.name || '') + ' ' + (n.version || '') + '\n' + (n.url || '') + '\n' +
      '许可：' + (n.license || '') + '\n\n' + (n.text || '');
    pane.scrollTop = 0;
    list.querySelectorAll('button').forEach(function (b, i) {
      b.setAttribute('aria-current', i === index ? 'true' : 'false');
    });
  }

  function build() {
    dialog = document.createElement('dialog');
    dialog.className = 'open-source-dialog';
    dialog.setAttribute('aria-labelledby', 'open-source-title');
    var head = document.createElement('div');
    head.className = 'os-head';
    var titles = document.createElement('div');
    var h = document.createElement('h3');
    h.id = 'open-source-title';
    h.textContent = '开源许可与版权声明';
    titles.appendChild(h);
    // Only a build that carries the agent runtime names it.
    if (window.DshOpenSource && window.DshOpenSource.manifest) {
      var line = document.createElement('p');
      line.className = 'os-sub';
      line.textContent = '内置精简运行时基于 DeepSeek Harness，保留原始版权及许可。';
      titles.appendChild(line);
    }
    var close = document.createElement('button');
    close.type = 'button';
    close.className = 'os-close';
    close.textContent = '×';
    close.setAttribute('aria-label', '关闭许可');
    close.addEventListener('click', function () { dialog.close(); });
    head.appendChild(titles);
    head.appendChild(close);

    var body = document.createElement('div');
    body.className = 'os-body';
    list = document.createElement('div');
    list.className = 'os-list';
    list.setAttribute('role', 'navigation');
    list.setAttribute('aria-label', '开源组件');
    notices().forEach(function (n, i) {
      var b = document.createElement('button');
      b.type = 'button';
      b.textContent = n.name || '';
      b.addEventListener('click', function () { select(i); });
      list.appendChild(b);
    });
    var listWrap = document.createElement('div');
    listWrap.className = 'os-list-wrap';
    listWrap.appendChild(list);
    var paneWrap = document.createElement('div');
    paneWrap.className = 'os-pane-wrap';
    pane = document.createElement('pre');
    pane.className = 'os-pane';
    pane.tabIndex = 0;
    paneWrap.appendChild(pane);
    body.appendChild(listWrap);
    body.appendChild(paneWrap);
    dialog.appendChild(head);
    dialog.appendChild(body);
    document.body.appendChild(dialog);
    if (window.OverlayScroll) {
      window.OverlayScroll.mount(pane, paneWrap);
      window.OverlayScroll.mount(list, listWrap);
    }
  }

  window.OpenSourceLicenses = {
    open: function () {
      if (!dialog) build();
      select(0);
      if (!dialog.open) {
        window.UI.openDialog(dialog);
      }
      pane.scrollTop = 0;
    }
  };
})();
