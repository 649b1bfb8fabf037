// The assistant's answers are model output: markdown is rendered by marked,
// raw HTML and images never render, DOMPurify keeps an allow-list, and links
// open only in the external browser through the native side.
(function () {
  'use strict';

  var ALLOWED_TAGS = ['p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'strong', 'em', 'del', 'ul', 'ol', 'li', 'pre',
    'code', 'blockquote', 'hr', 'br', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'a'];
  var ALLOWED_ATTR = ['href', 'title', 'class', 'start', 'align'];
  var PATH_START = /^(?:[a-z]:[\\/]|\\\\|\/|%[^%\s]+%[\\/]|~[\\/])/i;
  var rendered = new WeakMap();
  var parser = null;

  function esc(s) {
    return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  function markdown() {
    if (parser) return parser;
    parser = new window.marked.Marked({ gfm: true, breaks: true, async: false });
    parser.use({
      renderer: {
        image: function (token) { return esc(token && token.text ? token.text : '图片'); },
        html: function (token) { return esc(token && typeof token.text === 'string' ? token.text : ''); }
      }
    });
    return parser;
  }

  function toast(msg) {
    if (window.UI && typeof window.UI.toast === 'function') window.UI.toast(msg, 'err');
  }

  function webUrl(href) {
    if (!/^[a-z][a-z0-9+.-]*:/i.test(href)) return null;
    try {
      var u = new URL(href);
      return u.protocol === 'https:' || u.protocol === 'http:' ? u : null;
    } catch (e) {
      return null;
    }
  }

  function openLink(url) {
    var b = window.bridge;
    var p = b && typeof b.openExternal === 'function' ? Promise.resolve().then(function () { return b.openExternal(url); })
      : Promise.reject(new Error('no bridge'));
    p.catch(function () { toast('无法打开链接'); });
  }

  function legacyCopy(text) {
    var ta = document.createElement('textarea');
    ta.value = text;
    ta.setAttribute('readonly', '');
    ta.style.position = 'fixed';
    ta.style.opacity = '0';
    ta.style.left = '-9999px';
    document.body.appendChild(ta);
    try {
      ta.select();
      if (!document.execCommand('copy')) throw new Error('复制失败');
    } finally {
      ta.remove();
    }
  }

  function copyText(text) {
    var clip = navigator.clipboard;
    if (clip && typeof clip.writeText === 'function') return clip.writeText(text);
    return new Promise(function (resolve) { legacyCopy(text); resolve(); });
  }

  function copyButton(label, textOf) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'ai-copy';
    b.textContent = label;
    b.setAttribute('aria-label', label);
    b.title = label;
    var timer = 0;
    b.addEventListener('click', function (ev) {
      ev.preventDefault();
      ev.stopPropagation();
      copyText(textOf()).then(function () {
        clearTimeout(timer);
        b.classList.add('copied');
        b.textContent = '已复制';
        timer = setTimeout(function () { b.classList.remove('copied'); b.textContent = label; }, 1200);
      }, function () { toast('复制失败，请手动选择内容复制'); });
    });
    return b;
  }

  function decorate(root) {
    root.querySelectorAll('a').forEach(function (a) {
      var href = a.getAttribute('href');
      var url = href == null ? null : webUrl(href.trim());
      if (!url) { a.removeAttribute('href'); return; }
      a.setAttribute('href', url.href);
      a.setAttribute('rel', 'noreferrer');
      a.addEventListener('click', function (ev) { ev.preventDefault(); openLink(url.href); });
    });
    root.querySelectorAll('pre > code').forEach(function (code) {
      var pre = code.parentNode;
      var lang = '';
      code.classList.forEach(function (c) { if (!lang && c.indexOf('language-') === 0) lang = c.slice(9); });
      var block = document.createElement('div');
      block.className = 'ai-code-block';
      var head = document.createElement('div');
      head.className = 'ai-code-heading';
      var name = document.createElement('span');
      name.textContent = lang || '代码';
      head.appendChild(name);
      head.appendChild(copyButton('复制代码', function () { return code.textContent.replace(/\n$/, ''); }));
      pre.parentNode.insertBefore(block, pre);
      block.appendChild(head);
      block.appendChild(pre);
    });
    root.querySelectorAll('code').forEach(function (code) {
      if (code.closest('pre') || !PATH_START.test(code.textContent)) return;
      var span = document.createElement('span');
      span.className = 'ai-inline-path';
      code.parentNode.insertBefore(span, code);
      span.appendChild(code);
      span.appendChild(copyButton('复制路径', function () { return code.textContent; }));
    });
  }

  function render(el, text) {
    if (!el) return;
    var md = typeof text === 'string' ? text : text == null ? '' : String(text);
    if (rendered.get(el) === md) return;
    var html = markdown().parse(md);
    var clean = window.DOMPurify.sanitize(html, {
      ALLOWED_TAGS: ALLOWED_TAGS, ALLOWED_ATTR: ALLOWED_ATTR, ALLOW_DATA_ATTR: false, ALLOW_ARIA_ATTR: false,
      RETURN_DOM_FRAGMENT: true
    });
    decorate(clean);
    el.replaceChildren(clean);
    rendered.set(el, md);
  }

  window.AiMessageFormat = { render: render, copyText: copyText };
})();
