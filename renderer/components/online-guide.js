// The online guide: walks the content of data/online-guide.js, inline on the guide page (with
// its progress kept in local storage) or as a modal over the login dialog. Gates decide their
// route from the local BeamMP detection and the configuration; late answers are made harmless
// by the detection epoch and the navigation token.
(function (root) {
  'use strict';

  var PROGRESS_KEY = 'qel_online_guide_progress_v1';
  var MAX_HISTORY = 500;
  var GOALS = ['first', 'install', 'mods', 'oopz'];
  var SERVERS = ['A', 'B', 'CQ'];
  var SERVER_TEXT = { A: 'A 服', B: 'B 服', CQ: 'C/Q 服' };
  var QQ_MAIL = 'https://mail.qq.com/';

  var s = {
    open: false, current: null, history: [], answers: {}, detection: null, folders: null, bundlePlan: null,
    opener: null, allowModal: false, inline: false, detectEpoch: 0, navToken: 0
  };
  var memory = null;          // the progress record of this page load
  var afterLogin = false;
  var ui = null;              // the frame of this opening
  var reziRunning = false;

  function data() { return root.OnlineGuideData; }
  function nodes() { return data().nodes; }
  function cfg() { return root.CFG || {}; }
  function esc(t) { return root.Lib.escHtml(t == null ? '' : String(t)); }
  function toast(m, k) { if (root.UI && root.UI.toast) root.UI.toast(m, k); }
  function message(e) { return e && e.message ? e.message : String(e); }
  function sound(name) { try { if (root.Sounds && root.Sounds[name]) root.Sounds[name](); } catch (_) { /* no cue */ } }
  function text(t) {
    var srv = SERVER_TEXT[s.answers.server] || SERVER_TEXT.B;
    return String(t == null ? '' : t).split('{srv}').join(srv);
  }
  function hostEl() { return document.getElementById(s.inline ? 'page-guide' : 'guide-root'); }
  function has(obj, key) { return Object.prototype.hasOwnProperty.call(obj, key); }

  function isVisible(id) {
    var n = typeof id === 'string' && has(nodes(), id) ? nodes()[id] : null;
    return !!n && n.kind !== 'gate' && id.indexOf('account_') !== 0;
  }

  function startNode() { return s.allowModal ? 'account_register' : data().start; }

  // ---------------------------------------------------------------- detection and gates

  async function detect() {
    var epoch = ++s.detectEpoch;
    var got = await Promise.all([
      Promise.resolve().then(function () { return root.bridge.guideDetect(); }).catch(function () { return { installed: false }; }),
      Promise.resolve().then(function () { return root.bridge.findModsFolders(); }).catch(function () { return null; })
    ]);
    if (epoch === s.detectEpoch) {
      s.detection = got[0] && typeof got[0] === 'object' ? got[0] : { installed: false };
      s.folders = got[1] && typeof got[1] === 'object' ? got[1] : null;
    }
    return s.detection;
  }

  function resolveGate(node) {
    var d = s.detection || {};
    switch (node.gate) {
      case 'launcher': return d.installed ? node.yes : node.no;
      case 'dir': return d.resourcesPath && d.resourcesPath === cfg().dlPath ? node.yes : node.no;
      case 'after_plugin': return s.answers.goal === 'install' ? 'done' : 'gate_dir';
      case 'after_mods': return s.answers.goal === 'first' ? 'step_oopz' : 'done';
      case 'after_oopz': return s.answers.goal === 'first' ? 'step_connect' : 'done';
      default: return 'done';
    }
  }

  async function go(id) {
    var token = ++s.navToken;
    for (var i = 0; i < 30; i++) {
      if (!has(nodes(), id)) id = 'done';
      var node = nodes()[id];
      if (node.kind !== 'gate') break;
      if (node.gate === 'launcher' || node.gate === 'dir') {
        await detect();
        if (token !== s.navToken) return;
      }
      id = resolveGate(node);
    }
    if (token !== s.navToken || !s.open) return;
    if (!has(nodes(), id) || nodes()[id].kind === 'gate') id = 'done';
    s.current = id;
    s.history.push(id);
    render();
  }

  function back() {
    if (s.history.length <= 1) return;
    s.history.pop();
    s.current = s.history[s.history.length - 1];
    s.navToken++;
    render();
  }

  function restart() {
    s.answers = {};
    s.bundlePlan = null;
    s.current = startNode();
    s.history = [s.current];
    s.navToken++;
    render();
  }

  // ---------------------------------------------------------------- progress

  function scrollTop() { return ui && ui.body ? ui.body.scrollTop : 0; }

  function saveProgress() {
    if (!s.inline || !s.open || !isVisible(s.current)) return;
    memory = { schema: 1, current: s.current, history: s.history.slice(), answers: Object.assign({}, s.answers), scrollTop: scrollTop() };
    try { root.localStorage.setItem(PROGRESS_KEY, JSON.stringify(memory)); } catch (_) { /* memory copy serves */ }
  }

  // A record the guide cannot trust is dropped, never repaired.
  function readProgress() {
    var rec = memory;
    if (!rec) {
      try { rec = JSON.parse(root.localStorage.getItem(PROGRESS_KEY) || 'null'); } catch (_) { rec = null; }
    }
    if (!rec || typeof rec !== 'object' || rec.schema !== 1 || !isVisible(rec.current)) return null;
    var h = rec.history;
    if (!Array.isArray(h) || h.length < 1 || h.length > MAX_HISTORY || h[h.length - 1] !== rec.current) return null;
    if (!h.every(isVisible)) return null;
    var a = rec.answers && typeof rec.answers === 'object' ? rec.answers : {};
    if (a.server === 'ACQ') return null;
    var answers = {};
    if (GOALS.indexOf(a.goal) >= 0) answers.goal = a.goal;
    if (SERVERS.indexOf(a.server) >= 0) answers.server = a.server;
    var top = typeof rec.scrollTop === 'number' && Number.isFinite(rec.scrollTop) && rec.scrollTop >= 0 ? rec.scrollTop : 0;
    return { current: rec.current, history: h.slice(), answers: answers, scrollTop: top };
  }

  // ---------------------------------------------------------------- frame

  function buildFrame() {
    var host = hostEl();
    host.innerHTML = '';
    var dialog = document.createElement('section');
    dialog.className = 'guide-dialog' + (s.inline ? ' card' : '');
    if (s.inline) {
      dialog.setAttribute('aria-label', '联机教程');
    } else {
      dialog.setAttribute('role', 'dialog');
      dialog.setAttribute('aria-modal', 'true');
      dialog.setAttribute('aria-label', '账号注册与登录教程');
      var head = document.createElement('div');
      head.className = 'guide-head';
      head.innerHTML = '<button type="button" class="guide-close" data-guide-act="close" aria-label="返回登录">×</button>';
      dialog.appendChild(head);
    }
    var reading = document.createElement('div');
    reading.className = 'guide-reading';
    var body = document.createElement('div');
    body.className = 'guide-body';
    body.tabIndex = 0;
    var bar = document.createElement('div');
    bar.className = 'guide-scroll';
    bar.hidden = true;
    bar.setAttribute('aria-hidden', 'true');
    var thumb = document.createElement('i');
    bar.appendChild(thumb);
    reading.appendChild(body);
    reading.appendChild(bar);
    // The section column: the steps walked so far, the current one marked.
    var sections = document.createElement('ol');
    sections.className = 'guide-sections';
    sections.setAttribute('aria-label', '教程进度');
    var main = document.createElement('div');
    main.className = 'guide-main';
    main.appendChild(sections);
    main.appendChild(reading);
    var foot = document.createElement('div');
    foot.className = 'guide-foot';
    foot.innerHTML = '<div class="guide-foot-left"><button type="button" class="btn" data-guide-act="back">上一步</button>' +
      '<button type="button" class="btn" data-guide-act="restart">重新开始</button></div><div class="guide-forward"></div>';
    dialog.appendChild(main);
    dialog.appendChild(foot);
    if (!s.inline) {
      var backdrop = document.createElement('div');
      backdrop.className = 'guide-backdrop';
      var mask = document.createElement('div');
      mask.className = 'guide-mask';
      mask.appendChild(dialog);
      host.appendChild(backdrop);
      host.appendChild(mask);
    } else {
      host.appendChild(dialog);
    }
    ui = { host: host, dialog: dialog, body: body, bar: bar, thumb: thumb, sections: sections, back: foot.querySelector('[data-guide-act="back"]'),
      forward: foot.querySelector('.guide-forward'), scroll: null };
  }

  // ---------------------------------------------------------------- views

  function localModsFolder() {
    return cfg().offlineModsPath || (s.folders && s.folders.offline) || '';
  }

  function extraBlock(id) {
    var d = s.detection;
    if (id === 'step_install') {
      var line = !d ? '正在识别本机 BeamMP…' : d.installed ? '本机已找到 BeamMP 启动器。'
        : '本机未找到可识别的 BeamMP 启动器；装在别处也可以继续。';
      return '<p class="guide-detect">' + esc(line) + '</p>';
    }
    if (id === 'step_plugin') {
      var local = localModsFolder();
      return local ? '<p class="guide-detect">识别到的本地模组文件夹：<code>' + esc(local) + '</code></p>' : '';
    }
    if (id === 'step_dir') {
      var html;
      if (d && d.resourcesPath) {
        html = '<p class="guide-detect">识别到的 BeamMP 资源目录：<code>' + esc(d.resourcesPath) + '</code>' +
          (d.evidence ? esc('（' + d.evidence + '）') : '') + '</p>';
      } else {
        html = '<p class="guide-detect">' + esc('未能自动确认 BeamMP 资源目录，请在启动器安装位置或 Launcher.cfg 中确认，再到下载站底部手动选择。') + '</p>';
      }
      return html + '<p class="guide-muted">' + esc('当前下载路径：' + (cfg().dlPath || '尚未设置') + '。') + '</p>';
    }
    if (hasStatus(id)) return '<div class="guide-status" aria-live="polite"></div>';
    return '';
  }

  // The cards whose status box shows what the user asked for (the mods check, the REZI download);
  // nothing else on them comes from the detection.
  function hasStatus(id) { return id === 'step_mods' || id === 'rezi_mod'; }

  function askView(id, node) {
    var goals = id === data().start;
    return '<h2 class="guide-q">' + esc(text(node.q)) + '</h2>' +
      (node.lead ? '<p class="guide-lead">' + esc(text(node.lead)) + '</p>' : '') +
      '<div class="guide-choices ' + (goals ? 'goals' : 'one') + '">' +
      node.options.map(function (o, i) {
        return '<button type="button" class="guide-choice" data-choice="' + i + '"><b>' + esc(text(o.t)) + '</b></button>';
      }).join('') + '</div>';
  }

  function cardView(id, node) {
    var actions = (node.actions || []).filter(function (a) {
      return s.inline || (a.id !== 'review-bundle' && a.id !== 'download-page');
    });
    return '<div class="guide-eyebrow">该动手了</div><h2 class="guide-title">' + esc(text(node.title)) + '</h2>' +
      (node.lead ? '<p class="guide-lead">' + esc(text(node.lead)) + '</p>' : '') +
      '<div class="guide-task"><h3>怎么做</h3><ol>' +
      (node.steps || []).map(function (t) { return '<li>' + esc(text(t)) + '</li>'; }).join('') + '</ol></div>' +
      (actions.length ? '<div class="guide-actions">' + actions.map(function (a, i) {
        return '<button type="button" class="btn' + (i === 0 ? ' primary' : '') + '" data-guide-act="' + esc(a.id) + '">' +
          esc(text(a.label)) + '</button>';
      }).join('') + '</div>' : '') +
      (node.note ? '<div class="guide-note">' + esc(text(node.note)) + '</div>' : '') +
      extraBlock(id);
  }

  function renderSections(currentId) {
    var all = nodes();
    ui.sections.innerHTML = s.history.map(function (hid, i) {
      var n = has(all, hid) ? all[hid] : null;
      if (!n) return '';
      var here = i === s.history.length - 1 && hid === currentId;
      return '<li' + (here ? ' aria-current="step"' : '') + '>' + esc(text(n.kind === 'ask' ? n.q : n.title)) + '</li>';
    }).join('');
    var mark = ui.sections.querySelector('[aria-current]');
    if (mark && mark.scrollIntoView) mark.scrollIntoView({ block: 'nearest' });
  }

  function render(keepScroll) {
    if (!s.open) return;
    if (!ui || !ui.host.contains(ui.dialog)) buildFrame();
    var id = has(nodes(), s.current) ? s.current : 'done';
    var node = nodes()[id];
    ui.body.className = 'guide-body' + (id === data().start ? ' guide-goals' : '');
    ui.body.setAttribute('data-node', id);
    ui.body.innerHTML = node.kind === 'ask' ? askView(id, node) : cardView(id, node);
    ui.body.scrollTop = typeof keepScroll === 'number' ? keepScroll : 0;
    renderSections(id);
    saveProgress();
    setupScroll();
    root.requestAnimationFrame(syncScroll);
    ui.back.disabled = s.history.length <= 1;
    ui.forward.innerHTML = node.kind === 'card'
      ? '<button type="button" class="btn primary" data-guide-act="next">' + esc(text(node.nextLabel || '下一步')) + '</button>' : '';
  }

  // ---------------------------------------------------------------- scroll bar

  function syncScroll() {
    if (!ui || !s.open) return;
    saveProgress();
    var body = ui.body;
    var h = body.clientHeight;
    var content = body.scrollHeight;
    var show = content - h > 1;
    ui.bar.hidden = !show;
    if (!show) return;
    var thumbH = Math.max(28, h * h / content);
    var travel = Math.max(1, h - thumbH);
    ui.thumb.style.height = thumbH + 'px';
    ui.thumb.style.transform = 'translateY(' + (body.scrollTop / Math.max(1, content - h) * travel) + 'px)';
    ui.bar.style.top = body.offsetTop + 'px';
    ui.bar.style.height = h + 'px';
  }

  function setupScroll() {
    if (ui.scroll) return;
    var drag = null;
    var onScroll = function () { syncScroll(); };
    var onResize = function () { syncScroll(); };
    var observer = typeof ResizeObserver === 'function' ? new ResizeObserver(function () { syncScroll(); }) : null;
    var onDown = function (ev) {
      if (ev.button !== 0) return;
      ev.preventDefault();
      drag = { y: ev.clientY, top: ui.body.scrollTop };
      ui.bar.classList.add('active');
    };
    var onMove = function (ev) {
      if (!drag) return;
      var h = ui.body.clientHeight;
      var content = ui.body.scrollHeight;
      var thumbH = Math.max(28, h * h / content);
      ui.body.scrollTop = drag.top + (ev.clientY - drag.y) * (content - h) / Math.max(1, h - thumbH);
    };
    var onUp = function () { if (drag) { drag = null; ui.bar.classList.remove('active'); } };
    ui.body.addEventListener('scroll', onScroll);
    root.addEventListener('resize', onResize);
    if (observer) observer.observe(ui.body);
    ui.thumb.addEventListener('pointerdown', onDown);
    root.addEventListener('pointermove', onMove);
    root.addEventListener('pointerup', onUp);
    ui.scroll = function () {
      ui.body.removeEventListener('scroll', onScroll);
      root.removeEventListener('resize', onResize);
      if (observer) observer.disconnect();
      root.removeEventListener('pointermove', onMove);
      root.removeEventListener('pointerup', onUp);
    };
  }

  // ---------------------------------------------------------------- actions

  function statusBox() { return ui && ui.body.querySelector('.guide-status'); }

  function external(url) { root.bridge.openExternal(url).catch(function (e) { toast(message(e), 'err'); }); }

  function clickDownloadNav() {
    var item = document.querySelector('#nav .nav-item[data-page="download"]');
    if (item) item.click();
  }

  async function applyPath(btn) {
    var d = s.detection || {};
    var current = cfg().dlPath || d.currentPath || '';
    if (!d.resourcesPath) { toast('未识别到可用目录，请先重新检测', 'err'); return; }
    btn.disabled = true;
    try {
      var answer = await root.bridge.guideApplyPath(d.resourcesPath, current);
      root.CFG = answer;
      if (!s.open) return;
      s.bundlePlan = null;
      if (s.detection) s.detection.currentPath = answer.dlPath;
      render(scrollTop());
      toast('下载路径已设为 BeamMP 资源目录', 'ok');
    } catch (e) {
      toast('设置失败：' + message(e), 'err');
      btn.disabled = false;
    }
  }

  async function reviewBundle(btn) {
    var d = s.detection || {};
    if (d.resourcesPath && cfg().dlPath !== d.resourcesPath) { toast('请先确认并设置 BeamMP 资源目录', 'err'); return; }
    var node = s.current;
    btn.disabled = true;
    btn.textContent = '正在核对…';
    try {
      var plan = await root.DownloadPage.guideBundleSummary();
      if (!s.open || s.current !== node || node !== 'step_mods') return;
      s.bundlePlan = plan;
      var box = statusBox();
      if (box) {
        box.innerHTML = esc('目标目录：' + plan.path + '；待下载或更新' + plan.count + '项，约' +
          Math.round(Number(plan.totalMB) || 0) + 'MB。') +
          (plan.count > 0 ? ' <button type="button" class="btn primary" data-guide-act="start-bundle">确认并开始下载</button>'
            : esc(' 所有清单模组均已就绪。'));
      }
      btn.textContent = '重新核对';
      btn.disabled = false;
    } catch (e) {
      toast('核对失败：' + message(e), 'err');
      btn.textContent = '核对待下载清单';
      btn.disabled = false;
    }
  }

  function startBundle() {
    var n;
    try {
      n = root.DownloadPage.startGuideBundle(s.bundlePlan);
    } catch (e) {
      toast('启动失败：' + message(e), 'err');
      return;
    }
    close();
    clickDownloadNav();
    toast('已开始下载' + n + '项模组，可在下载站查看进度', 'ok');
  }

  async function launch() {
    try {
      var r = await root.bridge.guideLaunchBeamMP();
      toast(r && r.alreadyRunning ? 'BeamMP 已在运行' : 'BeamMP 已启动', 'ok');
    } catch (e) {
      toast('启动失败：' + message(e), 'err');
    }
  }

  function mib(bytes) { return (bytes / 1048576).toFixed(1); }

  // The site's own address only, with the digest the site lists for the file.
  async function downloadRezi() {
    if (reziRunning) { toast('REZI 模组正在下载中', 'err'); return; }
    var rezi = data().rezi;
    var url = root.Lib.reziUrl(cfg().reziUrl, root.Api.siteOrigin());
    if (!url) { toast('REZI 下载地址无效', 'err'); return; }
    reziRunning = true;
    var off = null;
    try {
      var folder = localModsFolder();
      if (!folder) {
        var picked = null;
        try { picked = await root.bridge.pickDirectory(); } catch (_) { picked = null; }
        if (!picked) { toast('未选择下载目录', 'err'); reziRunning = false; return; }
        folder = picked;
        try { root.CFG = await root.bridge.setConfig('offlineModsPath', folder); } catch (_) { /* kept for this download */ }
      }
      var sha = null;
      try { sha = root.Lib.reziSha256(await root.Api.getMods()); } catch (_) { sha = null; }
      var write = function (html) { var box = statusBox(); if (box && s.current === 'rezi_mod') box.innerHTML = html; };
      var bar = function (pct, line) {
        return '<div class="tb-bar"><i style="width:' + pct.toFixed(1) + '%"></i></div><div class="guide-progress-line">' + esc(line) + '</div>';
      };
      write(bar(0, '正在连接…'));
      off = root.bridge.onDlProgress(function (p) {
        if (!p || p.filename !== rezi.file) return;
        var total = Number(p.total) || 0;
        var got = Number(p.received) || 0;
        write(bar(total > 0 ? Math.min(100, got / total * 100) : 0,
          mib(got) + ' MB / ' + (total > 0 ? mib(total) : '?') + ' MB · ' + mib(Number(p.speedBps) || 0) + ' MB/s'));
      });
      var r;
      try {
        r = await root.bridge.dlFile(url, folder, rezi.file, sha);
      } finally {
        reziRunning = false;
      }
      if (r && r.ok) {
        sound('playDone');
        write('<p>已下载到：<code>' + esc(r.path) + '</code></p><button type="button" class="btn" data-guide-act="rezi-reveal" data-path="' +
          esc(r.path) + '">打开所在文件夹</button>');
        toast('REZI 模组下载完成', 'ok');
      } else {
        var t = '下载失败：' + ((r && r.error) || '未知错误');
        sound('playError');
        write('<p class="guide-error">' + esc(t) + '</p>');
        toast(t, 'err');
      }
    } catch (e) {
      reziRunning = false;
      sound('playError');
      var box = statusBox();
      if (box) box.innerHTML = '<p class="guide-error">' + esc('下载出错：' + message(e)) + '</p>';
      toast('下载出错：' + message(e), 'err');
    } finally {
      if (off) { try { off(); } catch (_) { /* gone */ } }
    }
  }

  function onNext() {
    var node = nodes()[s.current] || nodes().done;
    if (node.kind !== 'card') return;
    if (node.done) {
      if (s.inline) {
        s.answers = {};
        s.bundlePlan = null;
        s.current = data().start;
        s.history = [s.current];
        if (ui) ui.body.scrollTop = 0;
        saveProgress();
      }
      close();
      return;
    }
    go(node.next);
  }

  function onClick(ev) {
    var btn = ev.target.closest && ev.target.closest('button');
    if (!btn || !ui || !ui.host.contains(btn) || btn.disabled) return;
    if (btn.hasAttribute('data-choice')) {
      var node = nodes()[s.current];
      var o = node && node.options && node.options[Number(btn.getAttribute('data-choice'))];
      if (!o) return;
      if (o.set) Object.assign(s.answers, o.set);
      go(o.to);
      return;
    }
    var links = data().links;
    var d = s.detection || {};
    switch (btn.getAttribute('data-guide-act')) {
      case 'close': close(); break;
      case 'back': back(); break;
      case 'restart': restart(); break;
      case 'next': onNext(); break;
      case 'skip-launcher': go('gate_plugin'); break;
      case 'skip-dir': go('gate_mods'); break;
      case 'apply-path': applyPath(btn); break;
      case 'review-bundle': if (s.inline) reviewBundle(btn); break;
      case 'start-bundle': startBundle(); break;
      case 'download-page': close(); clickDownloadNav(); break;
      case 'launch': launch(); break;
      case 'rezi-download': downloadRezi(); break;
      case 'rezi-reveal': root.bridge.showItemInFolder(btn.getAttribute('data-path')).catch(function () {}); break;
      case 'open-local': if (localModsFolder()) root.bridge.openPath(localModsFolder()).catch(function () {}); break;
      case 'open-online': {
        var folder = cfg().dlPath || d.resourcesPath;
        if (folder) root.bridge.openPath(folder).catch(function () {});
        break;
      }
      case 'register': external(links.website + '/register'); break;
      case 'qq-mail': external(QQ_MAIL); break;
      case 'oopz': external(links.oopz); break;
      case 'beammp': external(links.beammp); break;
      case 'website': external(links.website); break;
      case 'beammp-guide': external(links.beammpGuide); break;
      default: break;
    }
  }

  // Modal form: Escape closes; Tab and Shift+Tab stay among the guide's buttons.
  function onKey(ev) {
    if (!s.open || s.inline) return;
    if (ev.key === 'Escape') { ev.preventDefault(); close(); return; }
    if (ev.key !== 'Tab') return;
    var buttons = Array.from(ui.host.querySelectorAll('button')).filter(function (b) {
      return !b.disabled && b.offsetParent !== null;
    });
    if (!buttons.length) return;
    var first = buttons[0];
    var last = buttons[buttons.length - 1];
    var active = document.activeElement;
    var inside = buttons.indexOf(active) >= 0;
    if (ev.shiftKey && (active === first || !inside)) { ev.preventDefault(); last.focus(); }
    else if (!ev.shiftKey && (active === last || !inside)) { ev.preventDefault(); first.focus(); }
  }

  function setInert(on) {
    ['modal-root', 'app-root'].forEach(function (id) {
      var el = document.getElementById(id);
      if (el) el.inert = on;
    });
  }

  // ---------------------------------------------------------------- open and close

  function open(opener, options) {
    if (s.open) return;
    var o = options || {};
    var modal = !!o.allowModal;
    if (!modal) {
      var mr = document.getElementById('modal-root');
      if (mr && mr.querySelector('[role="dialog"], dialog, .modal-mask')) {
        toast('请先处理当前弹窗，再打开联机教程');
        return;
      }
    }
    s.allowModal = modal;
    s.inline = !modal;
    s.opener = opener || null;
    s.answers = {};
    s.bundlePlan = null;
    s.detection = null;
    s.folders = null;
    s.detectEpoch++;
    s.navToken++;
    var start = startNode();
    var restored = s.inline ? readProgress() : null;
    if (restored) {
      s.current = restored.current;
      s.history = restored.history;
      s.answers = restored.answers;
    } else {
      s.current = start;
      s.history = [start];
    }
    s.open = true;
    ui = null;
    if (modal) {
      afterLogin = true;
      setInert(true);
      document.body.classList.add('guide-open');
      document.addEventListener('keydown', onKey, true);
    }
    render(restored ? restored.scrollTop : 0);
    ui.host.addEventListener('click', onClick);
    ui.click = onClick;
    if (restored) { ui.body.scrollTop = restored.scrollTop; saveProgress(); }
    var focus = modal ? ui.host.querySelector('.guide-close') : ui.body;
    if (focus) focus.focus();
    if (s.inline) {
      var token = s.navToken;
      detect().then(function () {
        if (!s.open || token !== s.navToken) return;
        // A late detection leaves a status box and its card as they are.
        if (!hasStatus(s.current)) render(scrollTop());
        saveProgress();
      });
    }
  }

  function leavePage() {
    if (!s.open) return;
    saveProgress();
    s.open = false;
    s.detectEpoch++;
    s.navToken++;
    if (ui) {
      if (ui.scroll) ui.scroll();
      ui.host.removeEventListener('click', onClick);
      ui.host.innerHTML = '';
    }
    document.body.classList.remove('guide-open');
    document.removeEventListener('keydown', onKey, true);
    setInert(false);
    if (s.opener && document.contains(s.opener)) {
      try { s.opener.focus(); } catch (_) { /* gone */ }
    }
    if (!s.inline && root.Nav && root.Nav.setActive) {
      var page = root.App && root.App.currentPage ? root.App.currentPage() : null;
      root.Nav.setActive(page || 'download');
    }
    s.opener = null;
    ui = null;
  }

  function close() {
    var inline = s.inline;
    leavePage();
    if (inline) {
      if (root.App && root.App.go) root.App.go('download');
      if (root.Nav && root.Nav.setActive) root.Nav.setActive('download');
    } else {
      var account = document.getElementById('lg-account');
      if (account) account.focus();
    }
  }

  function consumeAfterLogin() {
    var was = afterLogin;
    afterLogin = false;
    return was;
  }

  root.OnlineGuide = {
    open: open,
    close: close,
    leavePage: leavePage,
    consumeAfterLogin: consumeAfterLogin,
    isOpen: function () { return s.open; },
    go: go,
    back: back,
    restart: restart
  };
})(typeof window !== 'undefined' ? window : globalThis);
