// Helpers shared by the pages: tag filters, the download task list,
// concurrency, formatting, escaping and making an element. No native calls, and
// the document is touched only when an element is made, so the same file also
// runs outside the page (node tests load it into a context).
(function (root) {
  'use strict';

  var TASK_STATUS = Object.freeze({
    DOWNLOADING: 'downloading',
    DONE: 'done',
    FAILED: 'failed',
    CANCELED: 'canceled',
    QUEUED: 'queued',
    PAUSED: 'paused'
  });

  // The site streams each mod through one connection and books traffic as it
  // goes; more parallel streams only lower the total throughput.
  var MAX_PARALLEL = 4;

  function filterValues(value, key) {
    var text = value == null ? '' : String(value);
    var out = [];
    var seen = Object.create(null);
    function add(tag) {
      if (!seen[tag]) { seen[tag] = true; out.push(tag); }
    }
    text.split(/[,，]/).forEach(function (piece) {
      var tag = piece.trim();
      if (!tag) return;
      if (key === 'series' && tag.toLowerCase() === 'abcq') {
        add('A B');
        add('C Q');
        return;
      }
      add(tag);
    });
    return out;
  }

  // Whether a mod passes the chips of all three dimensions. `valuesOf(mod, key)` gives the
  // mod's values of a dimension: filterValues by default, a cache of them where a table asks
  // again on every click.
  function modPasses(mod, sel, valuesOf) {
    var s = sel || {};
    var values = valuesOf || function (m, key) { return filterValues(m && m[key], key); };
    return ['series', 'kind', 'visibility'].every(function (key) {
      var want = s[key];
      return !want || values(mod, key).indexOf(want) >= 0;
    });
  }

  function filterMods(mods, sel) {
    return (mods || []).filter(function (mod) { return modPasses(mod, sel); });
  }

  function sampleRate(prev, cur, dtMs) {
    if (!prev || !cur || !(dtMs > 0)) return 0;
    var a = Number(prev.rx) || 0;
    var b = Number(cur.rx) || 0;
    return Math.max(0, b - a) * 8 / (dtMs / 1000) / 1000000;
  }

  function speedOf(v) {
    var n = Number(v);
    return Number.isFinite(n) ? Math.max(0, n) : 0;
  }

  function reduceTasks(tasks, action) {
    var list = Array.isArray(tasks) ? tasks.slice() : [];
    var a = action || {};
    if (a.type === 'start') {
      list.push(Object.assign({ progress: 0, speedMBs: 0, status: TASK_STATUS.DOWNLOADING }, a.task));
      return list;
    }
    if (a.type === 'clear') return [];
    if (a.type === 'remove') {
      return list.filter(function (t) { return !t || t.id !== a.id; });
    }
    var task = null;
    for (var i = 0; i < list.length; i++) {
      if (list[i] && list[i].id === a.id) { task = list[i]; break; }
    }
    if (!task) return list;
    switch (a.type) {
      case 'activate':
        task.status = TASK_STATUS.DOWNLOADING;
        task.speedMBs = speedOf(a.speedMBs);
        break;
      case 'progress': {
        var p = Number(a.progress);
        task.progress = Number.isFinite(p) ? Math.min(100, Math.max(0, p)) : 0;
        task.speedMBs = speedOf(a.speedMBs);
        break;
      }
      case 'complete':
        task.status = TASK_STATUS.DONE;
        task.progress = 100;
        task.speedMBs = 0;
        break;
      case 'fail':
        task.status = TASK_STATUS.FAILED;
        task.speedMBs = 0;
        task.error = a.error || '下载失败';
        break;
      case 'cancel':
        task.status = TASK_STATUS.CANCELED;
        task.speedMBs = 0;
        task.error = '已取消';
        break;
      case 'pause':
        task.status = TASK_STATUS.PAUSED;
        task.speedMBs = 0;
        break;
      case 'resume':
        task.status = TASK_STATUS.DOWNLOADING;
        task.speedMBs = 0;
        break;
      default:
        break;
    }
    return list;
  }

  function threadsFor(n, threads) {
    if (!(n > 0)) return 0;
    var t = (typeof threads === 'number' && Number.isFinite(threads)) ? Math.round(threads) : MAX_PARALLEL;
    return Math.max(1, Math.min(n, MAX_PARALLEL, t));
  }

  function formatMB(mb) {
    var n = Number(mb);
    if (!Number.isFinite(n)) n = 0;
    if (n >= 1024) return (n / 1024).toFixed(2) + ' GB';
    if (n < 1) return Math.round(n * 1024) + ' KB';
    return Math.round(n) + ' MB';
  }

  function formatMbps(v) {
    var n = Number(v);
    if (!Number.isFinite(n)) n = 0;
    return (n >= 100 ? n.toFixed(0) : n.toFixed(1)) + ' Mbps';
  }

  var ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  function escHtml(s) {
    if (s == null) return '';
    return String(s).replace(/[&<>"']/g, function (c) { return ESC[c]; });
  }

  // Display only: native calls always get the path exactly as given.
  function displayPath(value) {
    if (typeof value !== 'string') return value == null ? '' : String(value);
    if (/^\\\\\?\\UNC\\/i.test(value)) return '\\\\' + value.slice(8);
    if (/^\\\\\?\\[A-Za-z]:\\/.test(value)) return value.slice(4);
    return value;
  }

  // A path shown in a box too narrow for it gives way in its middle: the start stays (where it
  // lies) and so does its last name (the folder itself); a cut shows as an ellipsis between
  // them, never over a letter. `box` gets two parts, the text before the last separator and the
  // separator with the last name; its whole text stays the path.
  function showPathEnds(box, text) {
    var value = text == null ? '' : String(text);
    var cut = value.replace(/[\\/]+$/, '');
    var at = Math.max(cut.lastIndexOf('/'), cut.lastIndexOf('\\'));
    // A start of a few characters (a root) is not worth an ellipsis of its own.
    var head = at >= 3 ? value.slice(0, at) : '';
    var tail = at >= 3 ? value.slice(at) : value;
    var parts = box.querySelectorAll(':scope > .path-head, :scope > .path-tail');
    if (parts.length !== 2) {
      box.textContent = '';
      box.classList.add('path-ends');
      box.appendChild(el('span', 'path-head'));
      box.appendChild(el('span', 'path-tail'));
      parts = box.children;
    }
    if (parts[0].textContent !== head) parts[0].textContent = head;
    if (parts[1].textContent !== tail) parts[1].textContent = tail;
  }

  // A line of a few phrases (a figure with its label, a date in brackets) that wraps only
  // between them: each phrase stays whole on one line while it fits one. The text stays the
  // node's text; one change of the node's children.
  function setPhrases(node, text) {
    var value = text == null ? '' : String(text);
    if (node.textContent === value) return;
    var doc = node.ownerDocument || document;
    var parts = value.split(/( · | (?=\())/).map(function (part, i) {
      if (i % 2) return doc.createTextNode(part);
      var phrase = doc.createElement('span');
      phrase.className = 'phrase';
      phrase.textContent = part;
      return phrase;
    });
    if (typeof node.replaceChildren === 'function') {
      node.replaceChildren.apply(node, parts);
    } else {
      node.textContent = '';
      parts.forEach(function (p) { node.appendChild(p); });
    }
  }

  // The REZI package comes only from the site's own https origin: the default address, or a
  // configured one on that origin; any other address is refused (null).
  var REZI_FILE = 'REZI_Mod.zip';
  function reziUrl(configured, origin) {
    var text = configured == null ? '' : String(configured);
    if (!text) return origin + '/.rezi';
    try {
      var u = new URL(text);
      if (u.protocol === 'https:' && u.origin === origin) return u.href;
    } catch (e) { /* refused below */ }
    return null;
  }
  // The digest the site's mod list gives the REZI package, when it lists one.
  function reziSha256(mods) {
    var list = Array.isArray(mods) ? mods : [];
    for (var i = 0; i < list.length; i++) {
      var m = list[i];
      if (m && m.name === REZI_FILE && /^[0-9a-f]{64}$/.test(m.sha256 || '')) return m.sha256;
    }
    return null;
  }

  // A new element with its class and, given an object, its attributes, otherwise its text.
  function el(tag, cls, content) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (content != null && typeof content === 'object') {
      Object.keys(content).forEach(function (k) { e.setAttribute(k, content[k]); });
    } else if (content != null) {
      e.textContent = content;
    }
    return e;
  }

  // Work that every key of a burst would ask for, done once for the burst: each `request`
  // moves the run to `quietMs` after it, and the run then waits for the page's next idle
  // moment, so that keys are taken as fast as they come. `flush` does pending work at once
  // (before something that must not miss it); `cancel` drops it.
  function idleWork(work, quietMs) {
    var timer = 0, idle = 0;
    function clear() {
      if (timer) clearTimeout(timer);
      if (idle && typeof root.cancelIdleCallback === 'function') root.cancelIdleCallback(idle);
      timer = idle = 0;
    }
    function run() { clear(); work(); }
    return {
      request: function () {
        clear();
        timer = setTimeout(function () {
          timer = 0;
          if (typeof root.requestIdleCallback === 'function') idle = root.requestIdleCallback(run, { timeout: 1000 });
          else run();
        }, quietMs);
      },
      flush: function () { if (timer || idle) run(); },
      cancel: clear
    };
  }

  // The sentence a failure carries: its message, or the failure itself when it is not an error.
  function errorText(e) {
    if (typeof e === 'string') return e;
    return e && e.message ? String(e.message) : String(e);
  }

  root.Lib = {
    el: el,
    errorText: errorText,
    idleWork: idleWork,
    REZI_FILE: REZI_FILE,
    reziUrl: reziUrl,
    reziSha256: reziSha256,
    filterValues: filterValues,
    modPasses: modPasses,
    filterMods: filterMods,
    sampleRate: sampleRate,
    reduceTasks: reduceTasks,
    TASK_STATUS: TASK_STATUS,
    formatMB: formatMB,
    formatMbps: formatMbps,
    displayPath: displayPath,
    showPathEnds: showPathEnds,
    setPhrases: setPhrases,
    threadsFor: threadsFor,
    escHtml: escHtml,
    MAX_PARALLEL: MAX_PARALLEL
  };
})(typeof window !== 'undefined' ? window : globalThis);
