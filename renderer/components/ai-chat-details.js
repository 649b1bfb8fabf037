// An answer with local operation steps: the text before the first step, the
// steps disclosure, and the text after it, so the steps stay where the first
// operation began while the answer keeps growing below.
(function () {
  'use strict';

  var el = window.Lib.el;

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

  // ---- results and the confirmation card of one modifying operation

  function changes(request) {
    var op = request && request.operation;
    if (op === 'create_directory' || op === 'quarantine_file' || op === 'reset_config' || op === 'restore_backup') return true;
    return op === 'environment_action' && request.action !== 'network_info';
  }

  // The step's status and outcome for a local operation's result; the first rule that holds decides.
  function resultState(request, result) {
    var r = result !== null && typeof result === 'object' ? result : {};
    if (r.cancelled) return { status: '已取消', outcome: 'cancelled' };
    if (r.error || r.completed === false) {
      var why = typeof r.error === 'string' && r.error ? r.error : r.error ? String(r.error)
        : typeof r.message === 'string' && r.message ? r.message : '操作未成功';
      return { status: '未完成：' + why, outcome: 'failed' };
    }
    var changing = changes(request);
    if (changing && (r.completed === true || r.created === true)) {
      return { status: '修复已执行，' + (r.requiresRestart ? '重启后等待你验证' : '等待你验证'), outcome: 'verify' };
    }
    if (changing && r.alreadyExisted !== true) return { status: '尚未确认操作已执行', outcome: 'unknown' };
    return { status: r.alreadyExisted ? '检查完成，目录已存在' : '检查完成', outcome: 'checked' };
  }

  var OPERATION_TEXT = {
    create_directory: '创建缺失目录，不覆盖已有文件',
    quarantine_file: '隔离模组，游戏将停止加载它',
    reset_config: '重置画面、声音等游戏设置',
    restore_backup: '用备份替换目标文件'
  };

  function cardFacts(step, proposal) {
    var op = step && typeof step.operation === 'string' ? step.operation : '';
    var target = typeof proposal.target === 'string' && proposal.target ? proposal.target : '';
    var backupDir = typeof proposal.backupDirectory === 'string' && proposal.backupDirectory ? proposal.backupDirectory : '';
    var system = proposal.systemChange === true;
    var show = window.Lib && window.Lib.displayPath ? window.Lib.displayPath : function (x) { return x; };
    return {
      operation: OPERATION_TEXT[op] || (step && step.label) || '受控本机操作',
      target: target ? show(target) : system ? '本机网络环境' : '以操作说明中的目标为准',
      targetTitle: target,
      backup: system ? '系统操作，无文件备份' : op === 'create_directory' ? '仅新建目录，无需备份'
        : backupDir ? '执行前创建可恢复备份' : '覆盖前备份当前文件',
      detail: (typeof proposal.description === 'string' ? proposal.description : '') + (target ? '\n完整目标：' + target : ''),
      note: system ? '这会修改电脑环境，没有文件备份，不会自动提权。' : backupDir ? '备份位置：' + backupDir
        : op === 'create_directory' ? '只创建上方列出的目录，不覆盖已有文件。' : '恢复前会备份已有文件。',
      open: system || !target
    };
  }

  var cards = new WeakMap();

  // Draws (or removes, when `waiting` is null) the card of the decision that
  // waits on this answer. `waiting`: { step, proposal }; `on`: { decide(approved), switchOff() }.
  function renderConfirmation(item, waiting, on) {
    if (!item) return;
    var old = cards.get(item);
    if (!waiting) {
      if (old) { old.card.remove(); cards.delete(item); }
      return;
    }
    var body = item.querySelector('.ai-body') || item;
    var steps = body.querySelector(':scope > .ai-steps');
    if (!old || old.proposal !== waiting.proposal) {
      if (old) old.card.remove();
      var f = cardFacts(waiting.step, waiting.proposal || {});
      var card = el('section', 'ai-confirm');
      card.setAttribute('role', 'region');
      card.setAttribute('aria-label', '允许本次本机操作');
      card.appendChild(el('h4', 'ai-confirm-title', '允许本次操作？'));
      var facts = el('dl', 'ai-confirm-facts');
      [['操作', f.operation, ''], ['目标', f.target, f.targetTitle], ['备份', f.backup, '']].forEach(function (x) {
        var row = el('div', 'ai-confirm-fact');
        var dd = el('dd', '', x[1]);
        if (x[2]) dd.title = x[2];
        row.append(el('dt', '', x[0]), dd);
        facts.appendChild(row);
      });
      var more = el('details', 'ai-confirm-more');
      more.open = f.open;
      more.append(el('summary', '', '查看完整路径与操作说明'), el('div', 'ai-confirm-detail', f.detail), el('p', 'ai-confirm-note', f.note));
      var actions = el('div', 'ai-confirm-actions');
      var off = el('button', 'btn ai-confirm-off', '关闭本机访问');
      var refuse = el('button', 'btn ai-confirm-refuse', '拒绝');
      var allow = el('button', 'btn primary ai-confirm-allow', '允许本次');
      [off, refuse, allow].forEach(function (b) { b.type = 'button'; });
      off.addEventListener('click', function () { on.switchOff(); });
      refuse.addEventListener('click', function () { on.decide(false); });
      allow.addEventListener('click', function () { on.decide(true); });
      actions.append(off, refuse, allow);
      card.append(facts, more, actions);
      old = { card: card, proposal: waiting.proposal };
      cards.set(item, old);
    }
    if (steps) { if (steps.nextSibling !== old.card) body.insertBefore(old.card, steps.nextSibling); }
    else if (item.lastChild !== old.card) item.appendChild(old.card);
  }

  window.AiChatDetails = {
    renderSteps: renderSteps, summaryOf: summaryOf, resultState: resultState, renderConfirmation: renderConfirmation
  };
})();
