// An answer with local operation steps: the text before the first step, the
// steps disclosure, and the text after it, so the steps stay where the first
// operation began while the answer keeps growing below.
(function () {
  'use strict';

  var parts = new WeakMap();

  function starts(s, list) {
    return list.some(function (p) { return s.indexOf(p) === 0; });
  }

  function summaryOf(steps) {
    var checked = 0, repairs = 0, cancelled = 0, attention = false, running = false;
    steps.forEach(function (st) {
      var o = st && st.outcome;
      var s = st && typeof st.status === 'string' ? st.status : '';
      if (o === 'checked' || starts(s, ['已检查', '检查完成'])) checked++;
      if (o === 'verify' || starts(s, ['已执行'])) repairs++;
      if (o === 'failed' || o === 'pending' || o === 'unknown' || starts(s, ['等待你确认', '未完成', '尚未确认'])) attention = true;
      if (o === 'cancelled' || s === '已取消') cancelled++;
      if (o === 'running' || s === '正在执行') running = true;
    });
    if (attention) return { state: 'attention', text: '诊断操作 · 需要你查看' };
    if (running) return { state: 'running', text: '正在检查 · ' + steps.length + ' 项' };
    if (repairs) return { state: 'complete', text: '已完成 ' + checked + ' 项检查 · ' + repairs + ' 项修复待验证' };
    return { state: 'complete', text: '已完成 ' + checked + ' 项检查' + (cancelled ? ' · ' + cancelled + ' 项已取消' : '') };
  }

  function build(body) {
    var before = document.createElement('div');
    before.className = 'ai-text ai-text-before';
    var details = document.createElement('details');
    details.className = 'ai-steps';
    var summary = document.createElement('summary');
    details.appendChild(summary);
    var list = document.createElement('ol');
    list.className = 'ai-step-list';
    details.appendChild(list);
    var after = document.createElement('div');
    after.className = 'ai-text ai-text-after';
    var p = { before: before, details: details, summary: summary, list: list, after: after, userOpened: false };
    summary.addEventListener('click', function () { p.userOpened = !details.open; });
    body.replaceChildren(before, details, after);
    return p;
  }

  function renderSteps(item, message, text) {
    var steps = message && Array.isArray(message.localSteps) ? message.localSteps : [];
    if (!item || !steps.length) return;
    var body = item.querySelector('.ai-body') || item;
    var p = parts.get(body);
    if (!p || p.details.parentNode !== body) { p = build(body); parts.set(body, p); }
    var t = typeof text === 'string' ? text : '';
    var off = steps[0] && steps[0].textOffset;
    var split = Number.isSafeInteger(off) && off >= 0 ? Math.min(off, t.length) : 0;
    var fmt = window.AiMessageFormat;
    fmt.render(p.before, t.slice(0, split));
    fmt.render(p.after, t.slice(split));
    p.before.hidden = split === 0;
    p.after.hidden = split === t.length;
    var sum = summaryOf(steps);
    p.summary.textContent = sum.text;
    p.details.setAttribute('data-state', sum.state);
    p.details.open = sum.state === 'attention' || p.userOpened;
    var rows = p.list.children;
    steps.forEach(function (st, i) {
      var row = rows[i];
      if (!row) {
        row = document.createElement('li');
        row.className = 'ai-step';
        var label = document.createElement('span');
        label.className = 'ai-step-label';
        var status = document.createElement('span');
        status.className = 'ai-step-status';
        row.append(label, status);
        p.list.appendChild(row);
      }
      var l = st && typeof st.label === 'string' ? st.label : '';
      var s = st && typeof st.status === 'string' ? st.status : '';
      if (row.firstChild.textContent !== l) row.firstChild.textContent = l;
      if (row.lastChild.textContent !== s) row.lastChild.textContent = s;
      row.setAttribute('data-state', st && st.outcome ? String(st.outcome) : 'legacy');
    });
    while (p.list.children.length > steps.length) p.list.lastChild.remove();
  }

  window.AiChatDetails = { renderSteps: renderSteps, summaryOf: summaryOf };
})();
