// The assistant's weekly quota block with its reset request dialog.
(function () {
  'use strict';

  var AC = window.AiCommon;
  var WEEK_MS = AC.WEEK_MS, UNSET = AC.UNSET, str = AC.str, resetTime = AC.resetTime, errText = AC.errText,
    site = AC.site, dropPrimed = AC.dropPrimed, takePrimed = AC.takePrimed, el = AC.el, button = AC.button,
    setText = AC.setText, setProp = AC.setProp, setPhrases = window.Lib.setPhrases,
    dialogFrame = AC.dialogFrame, uuid = AC.uuid, overlayScroll = AC.overlayScroll;

  // ------------------------------------------------------------ quota block

  function percentText(p) {
    if (p > 0 && p < 0.1) return '<0.1';
    if (p > 0 && p < 1) return (Math.floor(p * 10) / 10).toFixed(1);
    return String(Math.floor(p));
  }
  function usedText(u) { return u > 0 && u < 0.1 ? '<0.1' : String(Math.floor(u)); }

  function quotaReading(data, now) {
    var d = data && typeof data === 'object' ? data : {};
    var baseTokens = Number(d.baseTokens) || 0;
    var buckets = Array.isArray(d.buckets) ? d.buckets : [];
    var base = (d.firstUsedAt == null ? baseTokens : 0) + buckets.reduce(function (sum, b) {
      if (!b || b.kind !== 'base') return sum;
      return sum + Math.max(0, (Number(b.granted) || 0) - (Number(b.spent) || 0) - (Number(b.held) || 0));
    }, 0);
    var percent = typeof d.remainingPercent === 'number' && isFinite(d.remainingPercent) ? d.remainingPercent
      : baseTokens > 0 ? base / baseTokens * 100 : 0;
    percent = Math.min(100, Math.max(0, percent));
    var until = Date.parse(str(d.nextResetAt));
    var apps = Array.isArray(d.applications) ? d.applications : [];
    return {
      percent: percent,
      remainingText: percentText(percent),
      usedText: usedText(100 - percent),
      remaining: typeof d.remainingTokens === 'number' && isFinite(d.remainingTokens) ? d.remainingTokens : base,
      baseTokens: baseTokens,
      until: isFinite(until) ? until : now + WEEK_MS,
      nextResetAt: d.nextResetAt,
      serverTime: typeof d.serverTime === 'number' && isFinite(d.serverTime) ? d.serverTime : null,
      pending: apps.some(function (a) { return a && a.status === 'pending'; }),
      applications: apps,
      resetSupported: d.resetSupported === true
    };
  }

  // `host`: { ready(), uid(), epoch(), displayed(), save(), now() }.
  function createQuota(host) {
    var now = host.now || Date.now;
    var s = {
      lastQuota: null, block: null, lastStart: -Infinity, refreshing: false, painted: false,
      eligible: false, pending: null, submitting: false, nextResetAt: null, readAt: false
    };
    var root = el('div', 'ai-quota');
    var head = el('div', 'ai-quota-head');
    head.appendChild(el('span', 'ai-quota-title', 'AI 周额度'));
    var resetBtn = button('ai-quota-reset', '申请重置');
    resetBtn.hidden = true;
    head.appendChild(resetBtn);
    // The block's lines wrap only between their phrases (a figure with its label, the time
    // left, the reset date).
    var usage = el('div', 'ai-quota-usage');
    setPhrases(usage, '已用 —% · 剩余 —%');
    var bar = el('div', 'ai-quota-bar');
    bar.setAttribute('role', 'progressbar');
    bar.setAttribute('aria-label', '周额度已用');
    bar.setAttribute('aria-valuemin', '0');
    bar.setAttribute('aria-valuemax', '100');
    var fill = el('div', 'ai-quota-fill');
    var barText = el('span', 'ai-quota-bar-text');
    bar.append(fill, barText);
    var resetLine = el('div', 'ai-quota-line');
    setPhrases(resetLine, '正在读取额度…');
    var status = el('div', 'ai-quota-status');
    var error = el('div', 'ai-quota-error');
    root.append(head, usage, bar, resetLine, status, error);

    // The reset request dialog.
    var frame = dialogFrame('ai-reset-dialog', '申请重置周额度', '继续解决还没处理好的问题');
    var dialog = frame.dialog, close = frame.close;
    var body = el('div', 'ai-dialog-body');
    var terms = el('dl', 'ai-reset-terms');
    [['审核通过', '额度恢复至 100%'], ['新的周期', '从批准时重新计算 7 天']].forEach(function (t) {
      var row = el('div', 'ai-reset-term');
      row.append(el('dt', '', t[0]), el('dd', '', t[1]));
      terms.appendChild(row);
    });
    var label = el('label', 'ai-reset-label');
    label.append(el('span', '', '申请理由'), el('span', 'ai-required', '必填'));
    var reason = el('textarea', 'ai-reset-reason');
    reason.maxLength = 2000;
    reason.required = true;
    reason.rows = 5;
    reason.placeholder = '请说明还没解决的问题、已经尝试的步骤，以及为什么需要继续排查。';
    reason.id = 'ai-reset-reason';
    label.htmlFor = reason.id;
    var counter = el('div', 'ai-reset-counter', '0 / 2000');
    var note = el('p', 'ai-reset-note', '请勿填写密码、验证码或 API 密钥');
    var history = el('details', 'ai-reset-history');
    history.appendChild(el('summary', '', '最近申请记录'));
    var historyList = el('ul', 'ai-reset-history-list');
    history.appendChild(historyList);
    var dialogError = el('div', 'ai-dialog-error');
    var foot = el('div', 'ai-dialog-foot');
    var cancel = button('btn', '取消');
    var submit = button('btn primary', '提交申请');
    foot.append(cancel, submit);
    body.append(terms, label, reason, counter, note, history, dialogError);
    dialog.append(body, foot);
    overlayScroll(body);
    overlayScroll(reason);

    function current(epoch) { return epoch === host.epoch(); }
    function unavailable() {
      return !!s.block || !!(s.lastQuota && s.lastQuota.remaining <= 0);
    }

    function paintButtons() {
      var pending = !!(s.lastQuota && s.lastQuota.pending);
      setText(resetBtn, pending ? '申请待审核' : '申请重置');
      setProp(resetBtn, 'disabled', !s.eligible);
      setProp(submit, 'disabled', !(host.ready() && s.eligible && !s.submitting && reason.value.trim()));
      setText(submit, s.submitting ? '正在提交…' : '提交申请');
    }

    var historyShown = null;
    function paintHistory(apps) {
      var lines = [];
      apps.slice(0, 5).forEach(function (a) {
        if (!a) return;
        var kind = Number(a.requestedTokens) === 0 || a.kind === 'reset' ? '周额度重置：' : '历史额度申请：';
        var st = a.status === 'pending' ? '待审核' : a.status === 'approved' ? '已批准' : '已拒绝';
        lines.push(kind + st + (a.reviewReason ? ' · ' + str(a.reviewReason) : ''));
      });
      // Each reading repeats the same list: it is rebuilt only when it changed.
      var key = JSON.stringify(lines);
      if (key !== historyShown) {
        historyShown = key;
        historyList.replaceChildren.apply(historyList, lines.map(function (t) { return el('li', '', t); }));
      }
      setProp(history, 'hidden', !lines.length);
    }

    function paint(q) {
      setPhrases(usage, '已用 ' + q.usedText + '% · 剩余 ' + q.remainingText + '%');
      var used = 100 - q.percent;
      if (bar.getAttribute('aria-valuenow') !== String(Math.floor(used))) bar.setAttribute('aria-valuenow', String(Math.floor(used)));
      setText(barText, '剩余 ' + q.remainingText + '%');
      if (!s.painted) fill.style.transition = 'none';
      if (fill.style.width !== used.toFixed(2) + '%') fill.style.width = used.toFixed(2) + '%';
      if (!s.painted) { void fill.offsetWidth; fill.style.transition = ''; }
      s.painted = true;
    }

    function apply(q) {
      paint(q);
      s.nextResetAt = q.nextResetAt;
      setPhrases(resetLine, resetTime(q.nextResetAt, now()));
      var firstReading = !s.readAt;
      if (s.block && firstReading && (s.block.remaining == null || s.block.remaining === UNSET)) {
        s.block.remaining = q.remaining;
      }
      if (s.block && (q.remaining >= q.baseTokens || (q.serverTime != null ? q.serverTime : now()) >= s.block.until ||
        q.remaining > s.block.remaining)) {
        s.block = null;
        host.save();
      }
      s.readAt = true;
      s.lastQuota = { remaining: q.remaining, until: q.until, pending: q.pending };
      s.eligible = q.resetSupported && unavailable() && !q.pending;
      setProp(resetBtn, 'hidden', !(q.resetSupported && (unavailable() || q.pending)));
      setText(status, q.pending ? '重置申请待审核' : '');
      if (dialog.open && !s.eligible && !s.submitting) dialog.close();
      paintHistory(q.applications);
      setText(error, '');
      paintButtons();
    }

    function refresh() {
      if (!host.ready() || s.refreshing) return Promise.resolve();
      var epoch = host.epoch();
      var uid = host.uid();
      s.lastStart = now();
      s.refreshing = true;
      var early = takePrimed();
      var useEarly = early && now() - early.at < 60000;
      var reading = (useEarly ? early.pending : Promise.resolve(null)).then(function (r) {
        if (r && r.uid === uid) return r.response;
        return site('GET', '/api/ai/quota');
      });
      return reading.then(function (body) {
        if (!current(epoch)) return;
        // The reading is the `data` of the site's answer body.
        apply(quotaReading(body && body.data, now()));
      }, function (e) {
        if (!current(epoch)) return;
        s.eligible = false;
        setProp(resetBtn, 'hidden', true);
        setText(error, errText(e));
        paintButtons();
      }).then(function () { if (current(epoch)) s.refreshing = false; });
    }

    function urgent() {
      return !!s.block || !!(s.lastQuota && (s.lastQuota.pending || s.lastQuota.remaining <= 0));
    }

    function due(force) {
      if (!host.ready() || document.visibilityState === 'hidden' || !host.displayed()) return Promise.resolve();
      if (force || now() - s.lastStart >= (urgent() ? 5000 : 60000)) return refresh();
      return Promise.resolve();
    }

    function tick() {
      if (!host.ready()) return;
      if (s.readAt) setPhrases(resetLine, resetTime(s.nextResetAt, now()));
      due(false);
    }

    function openDialog() {
      var epoch = host.epoch();
      return refresh().then(function () {
        if (!current(epoch) || !s.eligible) return;
        dialogError.textContent = '';
        paintButtons();
        if (!dialog.open) window.UI.openDialog(dialog);
        reason.focus();
      });
    }

    function submitRequest() {
      var text = reason.value.trim();
      if (!text) { dialogError.textContent = '请填写申请重置的理由'; reason.focus(); return Promise.resolve(); }
      if (!host.ready() || !s.eligible || s.submitting) return Promise.resolve();
      if (!s.pending || s.pending.signature !== text) s.pending = { signature: text, requestId: uuid() };
      var req = s.pending;
      var epoch = host.epoch();
      var uid = host.uid();
      s.submitting = true;
      paintButtons();
      return site('GET', '/api/auth/me').then(function (me) {
        if (!current(epoch)) return;
        if (!me || !me.user || String(me.user.uid) !== uid) return;
        return site('POST', '/api/ai/allowance-requests', { requestId: req.requestId, reason: text, action: 'reset-week' })
          .then(function () {
            if (!current(epoch)) return;
            s.pending = null;
            reason.value = '';
            counter.textContent = '0 / 2000';
            s.submitting = false;
            if (dialog.open) dialog.close();
            return refresh().then(function () { status.textContent = '申请已提交，等待管理员审核'; });
          });
      }).catch(function (e) {
        if (current(epoch)) dialogError.textContent = errText(e);
      }).then(function () {
        if (current(epoch)) { s.submitting = false; paintButtons(); }
      });
    }

    resetBtn.addEventListener('click', openDialog);
    close.addEventListener('click', function () { dialog.close(); });
    cancel.addEventListener('click', function () { dialog.close(); });
    submit.addEventListener('click', submitRequest);
    reason.addEventListener('input', function () {
      counter.textContent = reason.value.length + ' / 2000';
      dialogError.textContent = '';
      paintButtons();
    });

    return {
      element: root,
      dialog: dialog,
      refresh: refresh,
      due: due,
      tick: tick,
      openDialog: openDialog,
      state: s,
      // The service refused an answer for lack of allowance.
      exhausted: function () {
        s.block = {
          remaining: s.lastQuota ? s.lastQuota.remaining : UNSET,
          until: s.lastQuota ? s.lastQuota.until : now() + WEEK_MS
        };
      },
      block: function () { return s.block ? { remaining: s.block.remaining, until: s.block.until } : null; },
      restoreBlock: function (b) {
        if (b && typeof b.until === 'number' && b.until > now()) {
          s.block = { remaining: typeof b.remaining === 'number' ? b.remaining : 0, until: b.until };
        }
      },
      setBlock: function (b) { s.block = b; },
      // Account changed: everything of the old account goes.
      reset: function (line) {
        dropPrimed();
        s.lastQuota = null; s.block = null; s.lastStart = -Infinity; s.refreshing = false; s.painted = false;
        s.eligible = false; s.pending = null; s.submitting = false; s.nextResetAt = null; s.readAt = false;
        setPhrases(usage, '已用 —% · 剩余 —%');
        fill.style.width = '0%';
        barText.textContent = '';
        bar.removeAttribute('aria-valuenow');
        setPhrases(resetLine, line || '等待确认当前账号');
        status.textContent = '';
        error.textContent = '';
        resetBtn.hidden = true;
        historyList.replaceChildren();
        historyShown = null;
        history.hidden = true;
        if (dialog.open) dialog.close();
        paintButtons();
      }
    };
  }

  window.AiQuota = {
    quotaReading: quotaReading,
    createQuota: createQuota
  };
})();
