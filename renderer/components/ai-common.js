// What the AI assistant's parts share: text that survives as JSON, the context
// budgets of a question, durations and stamps, the site's request form with the
// early quota reading, and small DOM helpers.
(function () {
  'use strict';

  var el = window.Lib.el;

  var HOUR_MS = 3600000;
  var WEEK_MS = 7 * 24 * HOUR_MS;
  var UNSET = Number.MAX_SAFE_INTEGER;
  var EMPTY_ANSWER = '[上次回答中断，尚未解决]';
  var QUOTA_MESSAGE = '本周可用额度不足，暂时无法继续回答。请在左侧「AI 周额度」右边申请重置，或等待额度自动重置。';
  var TRACE_TOO_LONG = '本轮思考或日志上下文过长，请分段继续；已有检查记录保留在本机，思考记录不会被截断后继续执行';
  var encoder = new TextEncoder();

  // ------------------------------------------------------------ text

  function str(v) { return typeof v === 'string' ? v : v == null ? '' : String(v); }
  function bytes(v) { return encoder.encode(typeof v === 'string' ? v : str(JSON.stringify(v))).length; }
  function isHigh(c) { return c >= 0xd800 && c <= 0xdbff; }
  function isLow(c) { return c >= 0xdc00 && c <= 0xdfff; }

  // First `n` units, never ending on half a surrogate pair.
  function headOf(s, n) {
    if (n <= 0) return '';
    if (n >= s.length) return s;
    return isHigh(s.charCodeAt(n - 1)) ? s.slice(0, n - 1) : s.slice(0, n);
  }
  // Last `n` units, never starting on half a surrogate pair.
  function tailOf(s, n) {
    if (n <= 0) return '';
    if (n >= s.length) return s;
    var from = s.length - n;
    return isLow(s.charCodeAt(from)) ? s.slice(from + 1) : s.slice(from);
  }

  // Lone surrogates become U+FFFD so that the text survives as JSON.
  function wellFormed(s) {
    s = str(s);
    if (typeof s.toWellFormed === 'function') return s.toWellFormed();
    return s.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(^|[^\ud800-\udbff])[\udc00-\udfff]/g, function (m, pre) {
      return pre === undefined ? '\ufffd' : pre + '\ufffd';
    });
  }

  // The same for every text inside a JSON value (depth bounded; deeper parts are dropped).
  function wellFormedJson(value, depth) {
    var d = depth === undefined ? 64 : depth;
    if (typeof value === 'string') return wellFormed(value);
    if (value === null || typeof value !== 'object') return value;
    if (d <= 0) return null;
    if (Array.isArray(value)) return value.map(function (v) { return wellFormedJson(v, d - 1); });
    var out = {};
    Object.keys(value).forEach(function (k) { out[wellFormed(k)] = wellFormedJson(value[k], d - 1); });
    return out;
  }

  // ------------------------------------------------------------ budgets

  var TELLING = /error|warn|fail|exception|version|\b0x[0-9a-f]+|报错|版本|路径|已经|已尝试|无效|仍然|成功|失败|结果|解决|配置|驱动|端口/i;

  function excerpt(text, limit) {
    var s = str(text);
    var max = Math.max(0, Math.floor(Number(limit) || 0));
    if (s.length <= max) return s;
    var headLen = Math.floor(0.3 * max);
    var tailLen = Math.floor(0.2 * max);
    var head = headOf(s, headLen);
    var tail = tailOf(s, tailLen);
    var middle = s.slice(headLen, s.length - tailLen);
    var kept = middle.split(/\r?\n/).filter(function (l) { return TELLING.test(l); }).join('\n');
    var out = head + '\n[中段关键行摘录，可能省略]\n' + headOf(kept, Math.max(0, max - headLen - tailLen - 50)) +
      '\n[末段]\n' + tail;
    return headOf(out, max);
  }

  function byteExcerpt(text, limit) {
    var s = str(text);
    if (bytes(s) <= limit) return s;
    var low = 0, high = s.length;
    while (low < high) {
      var mid = Math.ceil((low + high) / 2);
      if (bytes(excerpt(s, mid)) <= limit) low = mid; else high = mid - 1;
    }
    return excerpt(s, low);
  }

  function stepLines(steps) {
    return steps.slice(-12).map(function (st) {
      return [str(st.label), st.outcome ? str(st.outcome) : 'unknown', str(st.status), st.evidence ? str(st.evidence) : ''].join('：');
    }).join('\n');
  }

  function contextMessage(m) {
    var content = excerpt(str(m.content) === '' ? EMPTY_ANSWER : str(m.content), 8500);
    if (Array.isArray(m.localSteps) && m.localSteps.length) {
      content += '\n[先前实际工具记录；有时间差，只作历史证据，不代表本次仍成立]\n' + excerpt(stepLines(m.localSteps), 5000);
    }
    return { role: m.role, content: content };
  }

  function historyBudget(plan, maximum) {
    var max = typeof maximum === 'number' ? maximum : 32000;
    var total = bytes(plan.messages);
    for (var i = 0; i < plan.messages.length && total > max; i++) {
      var m = plan.messages[i];
      var size = bytes(m.content);
      m.content = byteExcerpt(m.content, Math.max(300, size - (total - max)));
      plan.compacted = true;
      total = bytes(plan.messages);
    }
    return plan;
  }

  function contextPlan(messages) {
    var list = Array.isArray(messages) ? messages : [];
    var pairs = [];
    var long = false;
    for (var i = 0; i + 1 < list.length; i += 2) {
      var u = list[i], a = list[i + 1];
      if (!u || !a || u.role !== 'user' || a.role !== 'assistant') continue;
      if (str(u.content).length > 8500 || str(a.content).length > 8500) long = true;
      pairs.push({ n: i + 1, items: [contextMessage(u), contextMessage(a)], source: [u, a] });
    }
    var tail = [];
    var taken = 0;
    while (taken < pairs.length) {
      var p = pairs[pairs.length - 1 - taken];
      var next = p.items.concat(tail);
      if (next.length > 24 || JSON.stringify(next).length > 14000) break;
      tail = next;
      taken++;
    }
    if (taken === pairs.length) return historyBudget({ messages: tail, compacted: long });
    var older = pairs.slice(0, pairs.length - taken);
    var budget = Math.max(1800, 24000 - JSON.stringify(tail).length);
    var count = older.length * 2;
    var each = Math.max(40, Math.floor((budget - 300) / count) - 18);
    var lines = [];
    older.forEach(function (p) {
      p.source.forEach(function (m, k) {
        lines.push((p.n + k) + '.' + (m.role === 'user' ? '玩家' : '助手') + '：' + excerpt(str(m.content), each));
      });
    });
    var digest = lines.join('\n');
    if (digest.length > budget - 200) digest = excerpt(digest, budget - 200);
    return historyBudget({
      messages: [
        { role: 'user', content: '[较早对话关键摘录，非完整日志；可能省略，必要时请要求我补充原文]\n' + digest },
        { role: 'assistant', content: '将这些摘录仅作为待核对的历史资料，结合最近对话继续排查。' }
      ].concat(tail),
      compacted: true
    });
  }

  function context(messages) { return contextPlan(messages).messages; }

  function boundedTrace(transcript, extraBytes) {
    var list = (Array.isArray(transcript) ? transcript : []).map(function (m) {
      return m && typeof m === 'object' ? Object.assign({}, m) : m;
    });
    var reasoning = list.some(function (m) { return m && typeof m.reasoning_content === 'string'; });
    var maximum = (reasoning ? 120000 : 76000) - (Number(extraBytes) || 0);
    var target = maximum - 2000;
    var total = bytes(list);
    for (var i = 0; i < list.length && total > target; i++) {
      var m = list[i];
      if (!m || m.role !== 'tool') continue;
      var text = str(m.content);
      m.content = byteExcerpt(text, Math.max(1000, bytes(text) - (total - target)));
      total = bytes(list);
    }
    if (total > maximum) throw new Error(TRACE_TOO_LONG);
    return list;
  }

  // ------------------------------------------------------------ times

  function two(n) { return (n < 10 ? '0' : '') + n; }

  function durationText(ms) {
    var s = Math.floor(Math.max(0, Number(ms) || 0) / 1000);
    return (s >= 60 ? Math.floor(s / 60) + '分钟' : '') + (s % 60) + '秒';
  }

  function resetTime(value, now) {
    var at = value instanceof Date ? value.getTime() : typeof value === 'number' ? value : Date.parse(str(value));
    if (value == null || value === '' || !isFinite(at)) return '首次提问后开始 7 天周期';
    var minutes = Math.max(0, Math.ceil((at - (now === undefined ? Date.now() : now)) / 60000));
    var d = new Date(at);
    return '额度重置' + Math.floor(minutes / 1440) + 'd ' + Math.floor((minutes % 1440) / 60) + 'h ' + (minutes % 60) +
      'm (' + two(d.getMonth() + 1) + '/' + two(d.getDate()) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes()) + ')';
  }

  function stampText(ms, now) {
    var d = new Date(ms);
    var n = new Date(now === undefined ? Date.now() : now);
    var hm = two(d.getHours()) + ':' + two(d.getMinutes());
    var today = d.getFullYear() === n.getFullYear() && d.getMonth() === n.getMonth() && d.getDate() === n.getDate();
    return today ? '今天' + hm : (d.getMonth() + 1) + '月' + d.getDate() + '日' + hm;
  }

  // ------------------------------------------------------------ site

  function quotaFailure(sentence) {
    var s = str(sentence);
    return /QUOTA_EXHAUSTED|剩余额度不足|可用额度不足|本周额度[\s\S]*不足/.test(s);
  }

  function errText(e) {
    if (typeof e === 'string') return e;
    return e && e.message ? String(e.message) : '连接失败，请稍后重试';
  }

  // Site requests through the bridge; only `ok` with `data.success` counts.
  function site(method, path, body) {
    var b = window.bridge;
    if (!b) return Promise.reject(new Error('连接失败，请稍后重试'));
    return Promise.resolve(b.apiRequest(method, path, body === undefined ? null : body)).then(function (r) {
      var data = r && r.data;
      if (r && r.ok && data && data.success) return data;
      var msg = data && typeof data.error === 'string' && data.error ? data.error : '连接失败，请稍后重试';
      if (data && data.code === 'QUOTA_EXHAUSTED') msg = '[QUOTA_EXHAUSTED] ' + msg;
      throw new Error(msg);
    });
  }

  var primeEpoch = 0;
  var primed = null;

  // The early quota reading the navigation starts before the page opens.
  function primeQuota() {
    var epoch = primeEpoch;
    var entry = { at: Date.now(), pending: null };
    entry.pending = Promise.resolve().then(function () {
      var api = window.Api;
      return api && typeof api.getAccount === 'function' ? api.getAccount() : null;
    }).then(function (account) {
      var uid = account && account.uid ? String(account.uid) : '';
      if (!uid || epoch !== primeEpoch) return null;
      return site('GET', '/api/ai/quota').then(function (res) {
        return epoch === primeEpoch ? { uid: uid, response: res } : null;
      });
    }).catch(function () { return null; });
    primed = entry;
    return entry.pending;
  }

  function dropPrimed() { primeEpoch++; primed = null; }
  function takePrimed() { var p = primed; primed = null; return p; }

  // ------------------------------------------------------------ DOM helpers

  // Writes only a changed value: an unchanged write still costs the page a layout and a paint.
  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }
  function setProp(node, name, value) {
    if (node[name] !== value) node[name] = value;
  }
  function button(cls, text, label) {
    var b = el('button', cls, text);
    b.type = 'button';
    if (label) { b.setAttribute('aria-label', label); b.title = label; }
    return b;
  }
  // The assistant's dialog frame: the closing ×, the title and, when given, the line under it,
  // already in the dialog; the caller appends the rest.
  function dialogFrame(kind, titleText, subText) {
    var dialog = el('dialog', 'ai-dialog ' + kind);
    dialog.setAttribute('aria-label', titleText);
    var frame = { dialog: dialog, close: button('ai-dialog-close', '×', '关闭'), title: el('h3', 'ai-dialog-title', titleText), sub: null };
    dialog.append(frame.close, frame.title);
    if (subText != null) {
      frame.sub = el('p', 'ai-dialog-sub', subText);
      dialog.appendChild(frame.sub);
    }
    return frame;
  }
  function uuid() {
    if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
    var h = Array.from(window.crypto.getRandomValues(new Uint8Array(16)), function (x) { return (x + 256).toString(16).slice(1); });
    return h.slice(0, 4).join('') + '-' + h.slice(4, 6).join('') + '-4' + h.slice(6, 8).join('').slice(1) + '-' +
      h.slice(8, 10).join('') + '-' + h.slice(10).join('');
  }
  function overlayScroll(node) {
    var o = window.OverlayScroll;
    if (o && typeof o.mount === 'function') { try { o.mount(node); } catch (e) { /* optional */ } }
  }

  window.AiCommon = {
    WEEK_MS: WEEK_MS,
    UNSET: UNSET,
    QUOTA_MESSAGE: QUOTA_MESSAGE,
    str: str,
    headOf: headOf,
    quotaFailure: quotaFailure,
    errText: errText,
    uuid: uuid,
    resetTime: resetTime,
    site: site,
    dropPrimed: dropPrimed,
    takePrimed: takePrimed,
    el: el,
    setText: setText,
    setProp: setProp,
    button: button,
    dialogFrame: dialogFrame,
    overlayScroll: overlayScroll,
    durationText: durationText,
    stampText: stampText,
    encoder: encoder,
    bytes: bytes,
    wellFormed: wellFormed,
    wellFormedJson: wellFormedJson,
    excerpt: excerpt,
    byteExcerpt: byteExcerpt,
    historyBudget: historyBudget,
    contextPlan: contextPlan,
    context: context,
    boundedTrace: boundedTrace,
    primeQuota: primeQuota
  };
})();
