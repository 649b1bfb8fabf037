// One conversation of the assistant drawn as a chat: messages, steps, cards and suggestions.
(function () {
  'use strict';

  var AC = window.AiCommon;
  var str = AC.str, durationText = AC.durationText, stampText = AC.stampText, el = AC.el, button = AC.button,
    overlayScroll = AC.overlayScroll;

  // ------------------------------------------------------------ chat view

  var SUGGESTIONS = ['模组下载失败，应该怎么排查？', '进服提示缺少模组，应该检查什么？',
    'BeamNG 启动后报错，需要提供哪些信息？', '进服后卡顿、掉帧，应该怎么排查？'];

  // One conversation drawn into `container`. `host`: { suggest(text),
  // answering(session) (true while that conversation is being answered),
  // confirmCard(item, message) (optional), now() }.
  function createChatView(container, host) {
    var now = host.now || Date.now;
    var root = el('div', 'ai-chat-wrap');
    var chat = el('div', 'ai-chat');
    chat.setAttribute('role', 'log');
    var latest = button('ai-latest', '回到最新消息');
    latest.title = '回到最新';
    latest.hidden = true;
    var turns = el('nav', 'ai-turns');
    turns.setAttribute('aria-label', '问题导航');
    turns.hidden = true;
    var preview = el('div', 'ai-turn-preview');
    preview.hidden = true;
    root.append(chat, turns, latest);
    container.appendChild(root);
    document.body.appendChild(preview);
    overlayScroll(chat);

    var items = new WeakMap();
    var shown = null;
    var welcome = null;
    var turnKey = null;
    var ownScroll = false;
    var previewTimer = 0;

    function atBottom() { return chat.scrollHeight - chat.scrollTop - chat.clientHeight <= 12; }
    function scrollTo(top) { ownScroll = true; chat.scrollTop = top; }
    function toBottom() { scrollTo(chat.scrollHeight); }

    function drawWelcome() {
      if (welcome) return;
      welcome = el('div', 'ai-welcome');
      welcome.appendChild(el('h2', 'ai-welcome-title', '描述问题，帮你解决'));
      var list = el('div', 'ai-suggestions');
      SUGGESTIONS.forEach(function (t) {
        var b = button('ai-suggestion', t);
        b.addEventListener('click', function () { host.suggest(t); });
        list.appendChild(b);
      });
      welcome.appendChild(list);
      chat.appendChild(welcome);
    }

    function itemOf(m) {
      var it = items.get(m);
      if (it) return it;
      var art = el('article', 'ai-message ' + (m.role === 'user' ? 'user' : 'assistant'));
      var dur = el('div', 'ai-duration');
      dur.hidden = true;
      var label = el('div', 'ai-label', m.role === 'user' ? '你' : '问题助手');
      var body = el('div', 'ai-body');
      var time = el('time', 'ai-time');
      time.hidden = true;
      art.append(dur, label, body, time);
      it = { article: art, duration: dur, body: body, time: time, userText: null };
      items.set(m, it);
      return it;
    }

    function durationLine(s, m, last) {
      var live = last && host.answering(s);
      if (live && typeof m.startedAt === 'number') return '正在处理 ' + durationText(now() - m.startedAt);
      if (typeof m.durationMs !== 'number') return '';
      return (m.interrupted ? '已停止 · 已处理 ' : '已处理 ') + durationText(m.durationMs);
    }

    function textOf(s, m, last) {
      if (str(m.content)) return str(m.content);
      if (last && host.answering(s)) {
        var steps = Array.isArray(m.localSteps) ? m.localSteps : [];
        if (steps.some(function (st) { return st && st.outcome === 'pending'; })) return '等待你确认本次操作';
        return steps.length ? '正在处理诊断…' : '正在思考…';
      }
      return '[回答未完成]';
    }

    function questions(s) {
      return s.messages.map(function (m, i) { return { m: m, i: i }; }).filter(function (x) { return x.m && x.m.role === 'user'; });
    }

    function drawTurns(s) {
      var qs = questions(s);
      var key = JSON.stringify([s.id, qs.map(function (q) { return str(q.m.content); })]);
      if (key !== turnKey) {
        turnKey = key;
        turns.replaceChildren();
        qs.forEach(function (q, n) {
          var b = button('ai-turn', '');
          b.setAttribute('aria-label', '第 ' + (n + 1) + ' 个问题：' + str(q.m.content).slice(0, 70));
          b.addEventListener('click', function () {
            s.followLatest = false;
            var it = items.get(q.m);
            if (it) scrollTo(it.article.offsetTop - chat.offsetTop);
          });
          var show = function () {
            clearTimeout(previewTimer);
            previewTimer = setTimeout(function () {
              var ans = s.messages[q.i + 1];
              preview.replaceChildren(el('div', 'ai-preview-q', str(q.m.content).slice(0, 180)),
                el('div', 'ai-preview-a', ans && ans.role === 'assistant' && str(ans.content) ? str(ans.content).slice(0, 240) : '等待回答'));
              preview.hidden = false;
              var r = b.getBoundingClientRect();
              var w = preview.offsetWidth, h = preview.offsetHeight;
              preview.style.left = Math.max(12, Math.min(r.right + 12, window.innerWidth - w - 12)) + 'px';
              preview.style.top = Math.max(12, Math.min(r.top + r.height / 2 - h / 2, window.innerHeight - h - 12)) + 'px';
            }, 180);
          };
          b.addEventListener('pointerenter', show);
          b.addEventListener('focus', show);
          b.addEventListener('pointerleave', hidePreview);
          b.addEventListener('blur', hidePreview);
          turns.appendChild(b);
        });
      }
      turns.hidden = !qs.length;
      markTurn();
    }

    function hidePreview() { clearTimeout(previewTimer); preview.hidden = true; }

    function markTurn() {
      if (!shown) return;
      var top = chat.getBoundingClientRect().top;
      var cur = -1;
      questions(shown).forEach(function (q, n) {
        var it = items.get(q.m);
        if (it && it.article.getBoundingClientRect().top - top <= 75) cur = n;
      });
      Array.prototype.forEach.call(turns.children, function (b, n) { b.classList.toggle('current', n === cur); });
    }

    function updateLatest() {
      latest.hidden = !(shown && shown.messages.length && shown.followLatest === false && !atBottom());
    }

    function draw(s) {
      if (!s) return;
      var msgs = Array.isArray(s.messages) ? s.messages : [];
      if (s !== shown || (!msgs.length && chat.querySelector('.ai-message'))) {
        chat.replaceChildren();
        welcome = null;
        turnKey = null;
      }
      shown = s;
      if (!msgs.length) drawWelcome();
      else if (welcome) { welcome.remove(); welcome = null; }
      msgs.forEach(function (m, i) {
        if (!m) return;
        var it = itemOf(m);
        if (it.article.parentNode !== chat || chat.children[i] !== it.article) {
          chat.insertBefore(it.article, chat.children[i] || null);
        }
        var last = i === msgs.length - 1;
        var text = textOf(s, m, last);
        if (m.role === 'user') {
          if (it.userText !== text) { it.body.textContent = text; it.userText = text; }
        } else if (Array.isArray(m.localSteps) && m.localSteps.length) {
          window.AiChatDetails.renderSteps(it.article, m, text);
        } else {
          window.AiMessageFormat.render(it.body, text);
        }
        if (host.confirmCard) host.confirmCard(it.article, m);
        if (m.role === 'assistant' && typeof m.completedAt === 'number') {
          it.time.dateTime = new Date(m.completedAt).toISOString();
          it.time.textContent = stampText(m.completedAt, now());
          it.time.hidden = false;
        } else {
          it.time.hidden = true;
        }
        var d = m.role === 'assistant' ? durationLine(s, m, last) : '';
        it.duration.textContent = d;
        it.duration.hidden = !d;
      });
      while (chat.children.length > msgs.length + (welcome ? 1 : 0)) chat.lastElementChild.remove();
      drawTurns(s);
      if (s.followLatest !== false) toBottom();
      updateLatest();
    }

    function tickDurations() {
      if (!shown) return;
      var msgs = shown.messages;
      msgs.forEach(function (m, i) {
        var it = m && m.role === 'assistant' ? items.get(m) : null;
        if (!it) return;
        var d = durationLine(shown, m, i === msgs.length - 1);
        if (it.duration.textContent !== d) it.duration.textContent = d;
        if (it.duration.hidden !== !d) it.duration.hidden = !d;
      });
    }

    function forgetOwn() { ownScroll = false; }
    ['wheel', 'touchstart', 'pointerdown', 'keydown'].forEach(function (t) {
      chat.addEventListener(t, forgetOwn, { passive: true });
    });
    chat.addEventListener('scroll', function () {
      hidePreview();
      if (!ownScroll && shown) {
        shown.followLatest = atBottom();
        shown.scroll = chat.scrollTop;
      }
      ownScroll = false;
      markTurn();
      updateLatest();
    });
    latest.addEventListener('click', function () {
      if (!shown) return;
      shown.followLatest = true;
      toBottom();
      updateLatest();
    });
    if (typeof ResizeObserver === 'function') {
      new ResizeObserver(function () { if (shown && shown.followLatest !== false) toBottom(); }).observe(chat);
    }
    window.addEventListener('resize', hidePreview);
    window.addEventListener('blur', hidePreview);

    return {
      element: root,
      chat: chat,
      draw: draw,
      tick: tickDurations,
      shown: function () { return shown; },
      scrollToLatest: function () { if (shown) { shown.followLatest = true; toBottom(); updateLatest(); } },
      scrollToOffset: function (top) { scrollTo(top); updateLatest(); },
      clear: function () { shown = null; chat.replaceChildren(); welcome = null; turnKey = null; turns.replaceChildren(); turns.hidden = true; updateLatest(); }
    };
  }

  window.AiChatView = {
    createChatView: createChatView
  };
})();
