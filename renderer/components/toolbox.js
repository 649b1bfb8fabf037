// The toolbox page: a vertical tab list beside the assistant, the BeamMP client card, the
// REZI mod card and the diagnostics card (network test, environment check, log export).
// The detections answer after the frame is up and fill the client card in place; a result the
// user asked for on the diagnostics card stays until the user starts another action or leaves it.
(function (root) {
  'use strict';

  var TABS = ['AI 问题助手', '客户端安装', 'REZI', '诊断'];
  var SPEED_TEST_BYTES = 10485760;

  var tabIndex = 0;
  var detection = { installed: false, launcherPath: '', localInstaller: '', localInstallerExists: false };
  var folders = null;
  var detecting = true;
  var last = { running: false, received: 0, total: 0, dest: '' };
  // The diagnostics result box as the user's latest action left it, so that a redraw of the card
  // shows it again; an earlier action's late answer no longer writes once another has started.
  var diag = { html: '', running: false };
  var exporting = false;
  var els = null;
  var initialised = null;

  function esc(s) { return root.Lib.escHtml(s == null ? '' : String(s)); }
  function toast(m, k) { if (root.UI && root.UI.toast) root.UI.toast(m, k); }
  function sound(name) { try { if (root.Sounds && root.Sounds[name]) root.Sounds[name](); } catch (_) { /* no cue */ } }
  function origin() { return root.Api.siteOrigin(); }
  function clientLink() { return origin() + '/.bmp'; }
  function speedTestUrl() { return origin() + '/downloads/' + encodeURIComponent('岚途客下载站.exe'); }
  function cfg() { return root.CFG || {}; }

  function reziUrl() { return root.Lib.reziUrl(cfg().reziUrl, origin()); }

  async function reziSha256() {
    try { return root.Lib.reziSha256(await root.Api.getMods()); } catch (_) { return null; }
  }

  function row(label, value, kind) {
    return '<div class="tb-row ' + kind + '"><span class="tb-row-label">' + esc(label) + '</span>：' +
      '<span class="tb-row-value">' + esc(value) + '</span></div>';
  }

  // ---------------------------------------------------------------- frame

  function buildFrame(section) {
    section.innerHTML = '';
    var side = document.createElement('div');
    side.className = 'card tb-side';
    var list = document.createElement('div');
    list.className = 'tb-tabs';
    list.setAttribute('role', 'tablist');
    list.setAttribute('aria-label', '工具箱');
    list.setAttribute('aria-orientation', 'vertical');
    list.setAttribute('data-idx', String(tabIndex));
    var buttons = TABS.map(function (label, i) {
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'tb-tab';
      b.id = 'toolbox-tab-' + i;
      b.setAttribute('role', 'tab');
      b.setAttribute('aria-controls', i === 0 ? 'toolbox-ai-area' : 'toolbox-card-area');
      b.setAttribute('data-tab', String(i));
      b.textContent = label;
      b.addEventListener('mouseenter', function () { list.setAttribute('data-idx', String(i)); });
      b.addEventListener('click', function () { selectTab(i); });
      b.addEventListener('keydown', function (e) {
        var next = null;
        if (e.key === 'ArrowRight' || e.key === 'ArrowDown') next = (tabIndex + 1) % TABS.length;
        else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') next = (tabIndex + TABS.length - 1) % TABS.length;
        else if (e.key === 'Home') next = 0;
        else if (e.key === 'End') next = TABS.length - 1;
        if (next === null) return;
        e.preventDefault();
        selectTab(next);
        buttons[next].focus();
      });
      list.appendChild(b);
      return b;
    });
    list.addEventListener('mouseleave', function () { list.setAttribute('data-idx', String(tabIndex)); });
    var sideBox = document.createElement('div');
    sideBox.className = 'tb-side-content';
    side.appendChild(list);
    side.appendChild(sideBox);

    var main = document.createElement('div');
    main.className = 'tb-main';
    var ai = document.createElement('div');
    ai.id = 'toolbox-ai-area';
    ai.className = 'tb-ai-area';
    ai.setAttribute('role', 'tabpanel');
    var cards = document.createElement('div');
    cards.id = 'toolbox-card-area';
    cards.className = 'tb-card-area';
    cards.setAttribute('role', 'tabpanel');
    cards.hidden = true;
    main.appendChild(ai);
    main.appendChild(cards);
    section.appendChild(side);
    section.appendChild(main);
    if (root.OverlayScroll && root.OverlayScroll.mount) {
      try { root.OverlayScroll.mount(cards, main); } catch (_) { /* plain scrolling */ }
      try { root.OverlayScroll.mount(sideBox, side); } catch (_) { /* plain scrolling */ }
    }
    els = { section: section, list: list, buttons: buttons, ai: ai, cards: cards };
  }

  function selectTab(index) {
    if (typeof index !== 'number' || !Number.isInteger(index) || index < 0 || index > 3) return;
    // Leaving the diagnostics card drops a finished result; an action still running shows its
    // answer when the user comes back.
    if (tabIndex === 3 && index !== 3 && !diag.running) diag = { html: '', running: false };
    tabIndex = index;
    if (!els) return;
    els.list.setAttribute('data-idx', String(index));
    els.buttons.forEach(function (b, i) {
      b.classList.toggle('active', i === index);
      b.setAttribute('aria-selected', i === index ? 'true' : 'false');
      b.tabIndex = i === index ? 0 : -1;
    });
    drawCard();
  }

  // The assistant's page when this build has it, else the card the navigation shows for
  // a page that is not part of the build.
  function mountAssistant() {
    if (root.AiAssistant && typeof root.AiAssistant.mount === 'function') {
      root.AiAssistant.mount(els.ai);
      return;
    }
    if (!els.ai.querySelector('.page-missing')) {
      els.ai.innerHTML = '<div class="card page-missing"><div class="card-title">AI 问题助手</div>' +
        '<p>「AI 问题助手」页面暂未提供，敬请期待后续版本。</p></div>';
    }
  }

  function drawCard() {
    if (!els) return;
    if (tabIndex === 0) {
      els.ai.hidden = false;
      els.cards.hidden = true;
      mountAssistant();
      return;
    }
    els.ai.hidden = true;
    els.cards.hidden = false;
    els.cards.setAttribute('aria-labelledby', 'toolbox-tab-' + tabIndex);
    if (tabIndex === 1) els.cards.innerHTML = clientCard();
    else if (tabIndex === 2) els.cards.innerHTML = reziCard();
    else els.cards.innerHTML = diagnosticsCard();
    bindCard();
    if (last.running) writeProgress();
  }

  // ---------------------------------------------------------------- cards

  function folderButton() {
    return last.dest ? '<button type="button" class="btn" data-act="reveal">打开所在文件夹</button>' : '';
  }

  function clientCard() {
    if (detecting) {
      return '<div class="card tb-card"><div class="card-title">客户端安装</div>' +
        '<p>正在检测 BeamMP 客户端…</p><p class="tb-hint">检测中…（通常 1~2 秒）</p></div>';
    }
    if (detection.installed) {
      return '<div class="card tb-card"><div class="card-title">BeamMP 客户端已安装</div>' +
        '<p class="tb-path" title="' + esc(root.Lib.displayPath(detection.launcherPath)) + '">' +
        esc(root.Lib.displayPath(detection.launcherPath)) + '</p>' +
        '<div class="tb-actions"><button type="button" class="btn primary" data-act="open-client">打开客户端</button></div></div>';
    }
    return '<div class="card tb-card"><div class="card-title">未检测到 BeamMP 客户端</div>' +
      '<p>请从BeamMP官方渠道获取当前安装包。安装完成后回到本页重新检测。</p>' +
      '<div class="tb-actions"><button type="button" class="btn primary" data-act="get-client"' +
      (last.running ? ' disabled' : '') + '>获取BeamMP</button>' +
      (detection.localInstallerExists ? '<button type="button" class="btn" data-act="local-installer">使用本地安装包</button>' : '') +
      folderButton() + '</div><div class="tb-progress" id="tb-client-progress"></div></div>';
  }

  function reziCard() {
    return '<div class="card tb-card"><div class="card-title">REZI 模组</div>' +
      '<p>REZI 首次通过可将安全分设为 700；A 组按 500 分门槛自动判定资格。下载模组后，按联机教程准备考核与提交审核。</p>' +
      '<div class="tb-actions"><button type="button" class="btn primary" data-act="rezi">下载 REZI 模组</button>' +
      folderButton() + '</div><div class="tb-progress" id="tb-evoc-progress"></div></div>';
  }

  function diagnosticsCard() {
    return '<div class="card tb-card"><div class="card-title">网络与诊断</div>' +
      '<p>检测与服务器的连接质量、一键导出游戏日志、检查游戏环境——遇到问题时把结果发给管理员即可快速定位。</p>' +
      '<div class="tb-actions"><button type="button" class="btn primary" data-act="net">网络诊断</button>' +
      '<button type="button" class="btn" data-act="env">环境体检</button>' +
      '<button type="button" class="btn" data-act="logs"' + (exporting ? ' disabled' : '') + '>导出游戏日志</button>' +
      '<button type="button" class="btn" data-act="ai">AI 问题助手</button></div>' +
      '<div class="tb-result" aria-live="polite">' + diag.html + '</div></div>';
  }

  function bindCard() {
    var on = function (act, fn) {
      var b = els.cards.querySelector('[data-act="' + act + '"]');
      if (b) b.addEventListener('click', function () { fn(b); });
    };
    var swallow = function () {};
    on('open-client', function () { root.bridge.openPath(detection.launcherPath).catch(function (e) { toast(String(e && e.message || e), 'err'); }); });
    on('get-client', function () { root.bridge.openExternal(clientLink()).catch(swallow); });
    on('local-installer', function () { root.bridge.openPath(detection.localInstaller).catch(function (e) { toast(String(e && e.message || e), 'err'); }); });
    on('reveal', function () { if (last.dest) root.bridge.showItemInFolder(last.dest).catch(swallow); });
    on('rezi', function () { downloadRezi(); });
    on('net', function () { runNetTest(); });
    on('env', function () { runEnvCheck(); });
    on('logs', function () { runPackLogs(); });
    on('ai', function () { selectTab(0); });
  }

  function resultBox() { return els && tabIndex === 3 ? els.cards.querySelector('.tb-result') : null; }
  function writeResult() { var box = resultBox(); if (box) box.innerHTML = diag.html; }

  // A user action takes the result box over and gets a token for its answer.
  function startResult(html) {
    diag = { html: html, running: true };
    writeResult();
    return diag;
  }

  function finishResult(mine, html) {
    if (mine !== diag) return;
    diag.html = html;
    diag.running = false;
    writeResult();
  }

  function writeExporting() {
    var b = els && els.cards.querySelector('[data-act="logs"]');
    if (b) b.disabled = exporting;
  }

  // ---------------------------------------------------------------- downloads

  function mib(bytes) { return (bytes / 1048576).toFixed(1); }

  function writeProgress(speedBps) {
    if (!els) return;
    var box = els.cards.querySelector('.tb-progress');
    if (!box) return;
    var pct = last.total > 0 ? Math.min(100, last.received / last.total * 100) : 0;
    box.innerHTML = '<div class="tb-bar"><i style="width:' + pct.toFixed(1) + '%"></i></div>' +
      '<div class="tb-progress-line">' + mib(last.received) + ' MB / ' + (last.total > 0 ? mib(last.total) : '?') +
      ' MB · ' + mib(Number(speedBps) || 0) + ' MB/s</div>';
  }

  async function downloadFile(url, folder, name, expectSha256) {
    if (last.running) return;
    last = { running: true, received: 0, total: 0, dest: '' };
    drawCard();
    var off = root.bridge.onDlProgress(function (p) {
      if (!p || p.filename !== name) return;
      last.received = Number(p.received) || 0;
      last.total = Number(p.total) || 0;
      writeProgress(p.speedBps);
    });
    try {
      var dir = folder || cfg().dlPath || '';
      var r = await root.bridge.dlFile(url, dir, name, expectSha256 || null);
      if (r && r.ok) {
        last.running = false;
        last.dest = r.path || '';
        sound('playDone');
        toast(name + ' 下载完成', 'ok');
      } else {
        last.running = false;
        sound('playError');
        toast('下载失败：' + ((r && r.error) || '未知错误') + '，任务中止', 'err');
      }
    } catch (e) {
      last.running = false;
      sound('playError');
      toast('下载出错：' + (e && e.message ? e.message : String(e)), 'err');
    } finally {
      try { off(); } catch (_) { /* gone */ }
      drawCard();
    }
  }

  var reziStarting = false;
  async function downloadRezi() {
    if (last.running || reziStarting) return;
    var url = reziUrl();
    if (!url) { toast('REZI 下载地址无效', 'err'); return; }
    var c = cfg();
    var folder = c.offlineModsPath || (folders && folders.offline) || c.dlPath || '';
    // The digest lookup is a site request: a second click meanwhile starts nothing.
    reziStarting = true;
    var sha;
    try { sha = await reziSha256(); } finally { reziStarting = false; }
    await downloadFile(url, folder, root.Lib.REZI_FILE, sha);
  }

  // ---------------------------------------------------------------- diagnostics

  function cleanError(e) {
    return String(e && e.message ? e.message : e).replace(/[<>&"']/g, '');
  }

  async function latencySample() {
    var t0 = performance.now();
    try {
      await root.fetch(origin() + '/api/live_map', { cache: 'no-store' });
      return Math.round(performance.now() - t0);
    } catch (_) {
      return -1;
    }
  }

  async function runNetTest() {
    var mine = startResult(row('状态', '正在测试…（约需 10 秒）', 'downloading'));
    var samples = [];
    for (var i = 0; i < 3; i++) samples.push(await latencySample());
    var good = samples.filter(function (s) { return s !== -1; });
    var avg = good.length ? Math.round(good.reduce(function (a, b) { return a + b; }, 0) / good.length) : -1;
    var latencyKind = avg < 0 ? 'err' : avg < 800 ? 'ok' : avg < 2500 ? 'update' : 'err';

    var bytes = 0;
    var seconds = 0;
    var error = '';
    var t0 = performance.now();
    try {
      var r = await root.bridge.speedTest(speedTestUrl(), SPEED_TEST_BYTES);
      bytes = Number(r && r.bytes) || 0;
      var ms = Number(r && r.ms);
      seconds = ms > 0 ? ms / 1000 : (performance.now() - t0) / 1000;
    } catch (e) {
      seconds = (performance.now() - t0) / 1000;
      error = cleanError(e);
      root.bridge.logStartup('speed-test failed: ' + error).catch(function () {});
    }
    if (bytes > 0) {
      root.bridge.apiRequest('POST', '/api/downloader/speedtest-report', { bytes: bytes }).catch(function () {});
    }
    var mbps = seconds > 0 ? bytes * 8 / seconds / 1000000 : 0;
    var speedText = (bytes > 0 ? mbps.toFixed(1) + ' Mbps' : '测试失败') + (error ? '（' + error + '）' : '');
    var speedKind = mbps > 8 ? 'ok' : mbps > 2 ? 'update' : 'err';
    var advice;
    if (avg === -1) advice = '无法连接服务器，请检查本机网络后重试。';
    else if (bytes <= 0) advice = '服务器可响应，但下载测速未完成；请查看上方错误信息，不能据此判断服务器繁忙。';
    else if (avg > 2500 || mbps < 2) advice = '本次连接延迟较高或下载速度较低，可稍后重试；原因可能涉及本机网络、线路或服务器。';
    else advice = '本次测速完成。若个别模组仍下载失败，请导出下载站诊断包排查。';
    finishResult(mine, row('服务器响应（3次平均）', avg < 0 ? '连接失败' : avg + ' ms', latencyKind) +
      row('下载速度（10MB 实测）', speedText, speedKind) +
      '<div class="tb-advice">' + esc('建议：' + advice) + '</div>');
  }

  function versionFromPath(p) {
    var m = /\d+\.\d+(?:\.\d+)?/.exec(String(p || ''));
    return m ? m[0] : '';
  }

  async function runEnvCheck() {
    var mine = startResult(row('状态', '检查中…', 'downloading'));
    var d = null;
    try { d = await root.bridge.detectBeamMP(); } catch (_) { d = null; }
    var f = null;
    try { f = await root.bridge.findModsFolders(); } catch (_) { f = null; }
    var c = cfg();
    var offline = c.offlineModsPath || (f && f.offline) || '';
    var online = c.dlPath || (f && f.online) || '';
    var version = (f && f.beamngVersion) || versionFromPath(offline || online);
    finishResult(mine,
      row('BeamMP 客户端', d && d.installed ? '已安装 ✓' : '未检测到（可在「客户端安装」页下载）', d && d.installed ? 'ok' : 'update') +
      row('线下模组目录', offline ? '已配置 ✓' : '未设置（建议到「设置」选择）', offline ? 'ok' : 'update') +
      row('线上模组目录', online ? '已配置 ✓' : '未设置', online ? 'ok' : 'update') +
      row('BeamNG 版本', version ? 'v' + version : '未能识别', version ? 'ok' : 'update'));
  }

  async function runPackLogs() {
    if (exporting) return;
    exporting = true;
    writeExporting();
    var mine = startResult('<div class="tb-note">正在收集进服诊断…</div>');
    var text;
    try {
      var r = await root.bridge.packGameLogs();
      if (r && r.cancelled) text = '已取消导出';
      else if (r && r.ok) {
        text = '诊断包已导出到桌面。' + (r.warning || '包含下载站、进服记录与所选游戏日志。');
        toast('诊断包已导出到桌面', 'ok');
      } else text = '导出失败：' + ((r && r.error) || '未知错误');
    } catch (e) {
      text = '导出失败：' + (e && e.message ? e.message : String(e));
    }
    exporting = false;
    writeExporting();
    finishResult(mine, '<div class="tb-note">' + esc(text) + '</div>');
  }

  // ---------------------------------------------------------------- page

  function render() {
    var section = document.getElementById('page-toolbox');
    if (!section) return;
    if (!els || !section.contains(els.list)) {
      buildFrame(section);
      selectTab(tabIndex);
    } else {
      drawCard();
    }
  }

  function init() {
    if (initialised) return initialised;
    render();
    var answer = function (p) { return Promise.resolve().then(p).catch(function () { return null; }); };
    initialised = Promise.resolve();
    Promise.all([answer(function () { return root.bridge.detectBeamMP(); }),
      answer(function () { return root.bridge.findModsFolders(); })]).then(function (got) {
      if (got[0] && typeof got[0] === 'object') detection = got[0];
      if (got[1] && typeof got[1] === 'object') folders = got[1];
      detecting = false;
      // Only the client card shows the detections; another card keeps what it holds.
      if (tabIndex === 1) drawCard();
    });
    return initialised;
  }

  root.ToolboxPage = {
    init: init,
    render: render,
    show: function () { selectTab(0); },
    selectTab: selectTab
  };
})(typeof window !== 'undefined' ? window : globalThis);
