// The settings page: background and cropper, about and self-update, behaviour switches,
// sound and download sliders, the folder rows and the BeamMP account row. Every change goes
// through set_config and the page takes the configuration it answers.
(function (root) {
  'use strict';

  var RATIO = 1316 / 794;               // the main window's inner size
  var STAGE_W = 560;
  var STAGE_H = 340;
  var OUT_W = 1920;
  var OUT_H = Math.round(OUT_W / RATIO);
  var KEEP_CHARS = 2.5 * 1024 * 1024;

  var SWITCHES = [
    { key: 'minimizeToTray', label: '最小化不隐藏', desc: '开启：最小化只缩到任务栏；关闭：最小化到托盘', invert: true },
    { key: 'closeToQuit', label: '关闭直接退出', desc: '开启：点关闭直接退出；关闭：关闭时缩到托盘' },
    { key: 'autostart', label: '开机自启动', desc: '' }
  ];

  var detected = null;       // find_mods_folders, read when the page loads and after a path changes here
  var heldUpdate = null;     // the newer version this render found
  var threads = { revision: 0, chain: Promise.resolve(), accepted: 4 };
  var els = null;

  function cfg() { return root.CFG || {}; }
  function esc(s) { return root.Lib.escHtml(s == null ? '' : String(s)); }
  function shown(p) { return esc(root.Lib.displayPath(p)); }
  function toast(m, k) { if (root.UI && root.UI.toast) root.UI.toast(m, k); }
  function message(e) { return e && e.message ? e.message : String(e); }
  function applyBg() { if (root.App && root.App.applyBg) root.App.applyBg(); }
  function isLinux() { return !!(root.APP_INFO && root.APP_INFO.platform === 'linux'); }
  function appVersion() { return (root.APP_INFO && root.APP_INFO.version) || root.Api.LOCAL_VERSION; }

  function siteHost() {
    try { return new URL(root.Api.siteOrigin()).host; } catch (_) { return ''; }
  }

  function autostartText() {
    return isLinux() ? '开启：登录桌面后自动运行' : '开启：登录 Windows 后自动运行';
  }

  // ---------------------------------------------------------------- layout

  var FOLDER_ROWS = [
    { key: 'offlineModsPath', label: '线下模组文件夹', empty: '未设置（自动检测 BeamNG.drive mods 目录）' },
    { key: 'dlPath', label: '线上模组文件夹', empty: '未设置（与下载站下载路径同步）' },
    { key: 'launcherPath', label: 'BeamMP 启动器', empty: '自动识别；绿色版或多套安装可手动选择' },
    { key: 'launcherWorkingDir', label: '启动器工作目录', empty: '由下载站启动时默认使用启动器所在文件夹' }
  ];

  function rowValue(key) {
    var v = cfg()[key];
    if (typeof v === 'string' && v) return v;
    if (key === 'offlineModsPath' && detected && typeof detected.offline === 'string') return detected.offline;
    return '';
  }

  // Where the game also runs under Wine (Proton, Lutris, Bottles), which installation a path
  // belongs to, as the native side names it; '' otherwise.
  function installationOf(p) {
    var of = detected && detected.installationOf;
    if (!p || !of || typeof of !== 'object' || !Object.prototype.hasOwnProperty.call(of, p)) return '';
    return typeof of[p] === 'string' ? of[p] : '';
  }

  // Each installation's folder in use, offered when those of several installations compete.
  function installationChoices() {
    var list = detected && Array.isArray(detected.installationChoices) ? detected.installationChoices : [];
    return list.filter(function (c) { return c && typeof c.path === 'string' && c.path && typeof c.installation === 'string'; });
  }

  function folderRow(row) {
    var value = rowValue(row.key);
    var text = value ? shown(value) : esc(row.empty);
    var place = installationOf(value);
    return '<div class="st-path-row' + (value ? '' : ' missing') + '" data-row="' + row.key + '">' +
      '<span class="st-path-label">' + esc(row.label) + '</span>' +
      '<span class="st-path-place" title="' + esc(place) + '"' + (place ? '' : ' hidden') + '>' + esc(place) + '</span>' +
      '<span class="st-path-value" title="' + text + '">' + text + '</span>' +
      '<button type="button" class="btn" data-pick="' + row.key + '">选择</button>' +
      '<button type="button" class="btn" data-open="' + row.key + '"' + (value ? '' : ' disabled') + '>打开</button></div>' +
      (row.key === 'offlineModsPath' ? '<div class="st-choices" id="st-choices" hidden></div>' : '');
  }

  function switchCell(s) {
    var c = cfg();
    var on = s.invert ? c[s.key] === false : c[s.key] === true;
    var desc = s.key === 'autostart' ? autostartText() : s.desc;
    return '<div class="st-switch-cell"><div class="st-switch-text"><div class="st-switch-label">' + esc(s.label) +
      '</div><div class="st-switch-desc">' + esc(desc) + '</div></div>' +
      '<label class="st-switch" data-lens-switch><input type="checkbox" class="switch" role="switch" aria-label="' +
      esc(s.label) + '" data-switch="' + s.key + '"' + (on ? ' checked' : '') +
      '><span class="st-track"><span class="st-thumb"></span></span></label></div>';
  }

  function pageHtml() {
    var c = cfg();
    var transparent = c.bgMode === 'transparent';
    var image = typeof c.bgImage === 'string' && c.bgImage ? c.bgImage : '';
    var volume = Math.round((Number(c.volume) || 0) * 100);
    var dlThreads = typeof c.dlThreads === 'number' ? c.dlThreads : 4;
    return '<div class="st-wrap">' +
      '<div class="card st-card st-bg-card"><div class="card-title">背景预览</div>' +
      '<div class="st-line"><span class="st-side">显示模式</span>' +
      '<button type="button" class="st-pill' + (transparent ? '' : ' active') + '" data-mode="render">渲染模式</button>' +
      '<button type="button" class="st-pill' + (transparent ? ' active' : '') + '" data-mode="transparent">透明背景模式</button></div>' +
      '<div class="st-line"><span class="st-side">自定义背景</span>' +
      '<button type="button" class="btn" data-act="pick-image">选择图片</button>' +
      '<button type="button" class="btn" data-act="reset-image">重置</button></div>' +
      '<div class="bg-preview" id="bg-preview">' + (image ? '' : '<span class="st-hint">拖放图片到此处，或点击「选择图片」自定义背景</span>') + '</div></div>' +

      '<div class="card st-card"><div class="card-title">关于</div>' +
      '<div class="st-info-row"><span>最新版本</span><span id="st-latest">尚未检查</span></div>' +
      '<div class="st-info-row"><span>当前版本</span><span>v' + esc(appVersion()) + '</span></div>' +
      '<div class="st-info-row"><span>支持系统</span><span>' + (isLinux() ? 'Linux x86_64' : 'Windows 10 / Windows 11') + '</span></div>' +
      '<div class="st-info-row"><span>官网</span><span>' + esc(siteHost()) + '</span></div>' +
      '<div class="st-actions"><button type="button" class="btn primary" data-act="check-update" data-changes-meaning>检查更新</button>' +
      '<button type="button" class="btn" data-act="agreement">查看协议</button>' +
      '<button type="button" class="btn" data-act="licenses">开源许可</button>' +
      '<button type="button" class="btn" data-act="diagnostics" title="遇到问题时导出日志发送给管理员">导出诊断日志</button></div></div>' +

      '<div class="card st-card"><div class="card-title">行为设置</div><div class="st-switches">' +
      SWITCHES.map(switchCell).join('') + '</div></div>' +

      '<div class="card st-card"><div class="card-title">声音与下载</div>' +
      '<div class="st-slider"><div class="st-slider-head"><span>提示音音量</span><span id="st-volume-label">' + volume + '%</span></div>' +
      '<input type="range" id="vol-slider" min="0" max="100" step="1" value="' + volume + '" aria-label="提示音音量"></div>' +
      '<div class="st-slider"><div class="st-slider-head"><span>下载线程数</span><span id="st-threads-label"></span></div>' +
      '<input type="range" id="thread-slider" min="1" max="' + root.Lib.MAX_PARALLEL + '" step="1" value="' + dlThreads +
      '" aria-label="下载线程数"></div></div>' +

      '<div class="card st-card"><div class="card-title">游戏路径与联机账号</div>' +
      '<div class="st-path-row st-account-row"><b>BeamMP 账号</b><span class="st-path-value" id="st-beammp-status">正在读取授权状态…</span>' +
      '<button type="button" class="btn" data-act="beammp">管理账号</button></div>' +
      FOLDER_ROWS.map(folderRow).join('') + '</div></div>';
  }

  // ---------------------------------------------------------------- render

  function render() {
    var section = document.getElementById('page-settings');
    if (!section) return;
    heldUpdate = null;
    section.innerHTML = pageHtml();
    var preview = section.querySelector('#bg-preview');
    var image = cfg().bgImage;
    if (typeof image === 'string' && image) preview.style.backgroundImage = 'url("' + image.replace(/["\\\n\r]/g, '') + '")';
    els = { section: section, preview: preview, checkBtn: section.querySelector('[data-act="check-update"]') };
    if (root.OverlayScroll && root.OverlayScroll.mount) {
      var wrap = section.querySelector('.st-wrap');
      try { root.OverlayScroll.mount(wrap, section); } catch (_) { /* plain scrolling */ }
    }
    bind(section);
    showChoices();
    silentCheck();
    readAccount();
  }

  function bind(section) {
    var on = function (sel, type, fn) {
      section.querySelectorAll(sel).forEach(function (el) { el.addEventListener(type, function (ev) { fn(el, ev); }); });
    };
    on('[data-mode]', 'click', function (b) { setMode(b.getAttribute('data-mode')); });
    on('[data-act="pick-image"]', 'click', pickImage);
    on('[data-act="reset-image"]', 'click', resetImage);
    on('[data-act="check-update"]', 'click', checkUpdateClick);
    on('[data-act="agreement"]', 'click', function () { root.Agreement.open({ readOnly: true }); });
    on('[data-act="licenses"]', 'click', function () { root.OpenSourceLicenses.open(); });
    on('[data-act="diagnostics"]', 'click', exportDiagnostics);
    on('[data-act="beammp"]', 'click', function () { root.BeammpAccount.open(); });
    on('[data-switch]', 'change', saveSwitch);
    on('[data-pick]', 'click', function (b) { pickFolder(b.getAttribute('data-pick')); });
    on('[data-open]', 'click', function (b) { openRow(b.getAttribute('data-open')); });
    bindPreviewDrop(els.preview);
    bindVolume(section.querySelector('#vol-slider'));
    bindThreads(section.querySelector('#thread-slider'));
  }

  // ---------------------------------------------------------------- background

  async function setMode(mode) {
    try {
      root.CFG = await root.bridge.setConfig('bgMode', mode);
    } catch (e) {
      toast(message(e), 'err');
      return;
    }
    applyBg();
    els.section.querySelectorAll('[data-mode]').forEach(function (b) {
      b.classList.toggle('active', b.getAttribute('data-mode') === (cfg().bgMode === 'transparent' ? 'transparent' : 'render'));
    });
  }

  async function pickImage() {
    var got = null;
    try { got = await root.bridge.pickImage(); } catch (e) { toast(message(e), 'err'); return; }
    if (!got || !got.dataUrl) return;
    await cropAndSave(got.dataUrl, got.name);
  }

  function bindPreviewDrop(preview) {
    preview.addEventListener('dragover', function (ev) { ev.preventDefault(); preview.classList.add('dragover'); });
    preview.addEventListener('dragleave', function () { preview.classList.remove('dragover'); });
    preview.addEventListener('drop', function (ev) {
      ev.preventDefault();
      preview.classList.remove('dragover');
      var file = ev.dataTransfer && ev.dataTransfer.files && ev.dataTransfer.files[0];
      if (!file || !/^image\//.test(file.type || '')) { toast('请拖入图片文件', 'err'); return; }
      var reader = new FileReader();
      reader.onload = function () { cropAndSave(String(reader.result), file.name); };
      reader.readAsDataURL(file);
    });
  }

  async function cropAndSave(dataUrl, name) {
    var cropped = await openCropper(dataUrl);
    if (!cropped) return;
    var image = await compressImage(cropped);
    if (!image) return;
    await saveImage(image, name);
  }

  async function saveImage(image, name) {
    try {
      root.CFG = await root.bridge.setConfig('bgImage', image);
    } catch (e) {
      toast(message(e), 'err');
      return;
    }
    applyBg();
    render();
    if (name) toast('背景已更新：' + name, 'ok');
  }

  async function resetImage() {
    try {
      root.CFG = await root.bridge.setConfig('bgImage', null);
    } catch (e) {
      toast(message(e), 'err');
      return;
    }
    applyBg();
    render();
    toast('背景已重置', 'ok');
  }

  function loadImage(src) {
    return new Promise(function (resolve) {
      var img = new Image();
      img.onload = function () { resolve(img); };
      img.onerror = function () { resolve(null); };
      img.src = src;
    });
  }

  // Keeps a small image as it is; a large one is redrawn with its longer side at 1920 px.
  async function compressImage(dataUrl) {
    var img = await loadImage(dataUrl);
    if (!img) return null;
    var w = img.naturalWidth;
    var h = img.naturalHeight;
    if (Math.max(w, h) <= OUT_W && dataUrl.length < KEEP_CHARS) return dataUrl;
    var scale = OUT_W / Math.max(w, h);
    var canvas = document.createElement('canvas');
    canvas.width = Math.round(w * scale);
    canvas.height = Math.round(h * scale);
    canvas.getContext('2d').drawImage(img, 0, 0, canvas.width, canvas.height);
    return canvas.toDataURL('image/jpeg', 0.85);
  }

  // The crop box geometry in stage pixels, kept to the window's ratio inside the drawn image.
  function cropGeometry(imageW, imageH) {
    var scale = Math.min(STAGE_W / imageW, STAGE_H / imageH);
    var drawn = { w: imageW * scale, h: imageH * scale };
    drawn.x = (STAGE_W - drawn.w) / 2;
    drawn.y = (STAGE_H - drawn.h) / 2;
    function clamp(box) {
      var w = Math.min(drawn.w, Math.max(120, 0.2 * drawn.w, box.w));
      var h = w / RATIO;
      if (h > drawn.h) { h = drawn.h; w = h * RATIO; }
      var x = Math.min(Math.max(box.x, drawn.x), drawn.x + drawn.w - w);
      var y = Math.min(Math.max(box.y, drawn.y), drawn.y + drawn.h - h);
      return { x: x, y: y, w: w, h: h };
    }
    var w0 = drawn.w;
    var h0 = w0 / RATIO;
    if (h0 > drawn.h) { h0 = drawn.h; w0 = h0 * RATIO; }
    var initial = { x: drawn.x + (drawn.w - w0) / 2, y: drawn.y + (drawn.h - h0) / 2, w: w0, h: h0 };
    return { scale: scale, drawn: drawn, initial: initial, clamp: clamp };
  }

  async function openCropper(dataUrl) {
    var img = await loadImage(dataUrl);
    if (!img) return null;
    var g = cropGeometry(img.naturalWidth, img.naturalHeight);
    var box = g.initial;
    return new Promise(function (resolve) {
      var mask = document.createElement('div');
      mask.className = 'modal-mask st-crop-mask';
      mask.innerHTML = '<div class="modal-card st-crop-card" role="dialog" aria-modal="true" aria-label="裁剪背景图片">' +
        '<h3 class="modal-title">裁剪背景图片（拖动选框/右下角缩放，半透明区域为将裁去的部分）</h3>' +
        '<div class="st-crop-stage" style="width:' + STAGE_W + 'px;height:' + STAGE_H + 'px"><img alt="" draggable="false">' +
        '<div class="st-crop-box"><span class="st-crop-handle"></span></div></div>' +
        '<div class="st-crop-tip">按窗口比例（1316:794）取景</div>' +
        '<div class="modal-foot"><button type="button" class="btn" data-crop="cancel">取消</button>' +
        '<button type="button" class="btn primary" data-crop="ok">确认裁剪</button></div></div>';
      var stageImg = mask.querySelector('.st-crop-stage img');
      stageImg.src = dataUrl;
      stageImg.style.cssText = 'position:absolute;left:' + g.drawn.x + 'px;top:' + g.drawn.y + 'px;width:' + g.drawn.w +
        'px;height:' + g.drawn.h + 'px';
      var boxEl = mask.querySelector('.st-crop-box');
      var handle = mask.querySelector('.st-crop-handle');
      function draw() {
        boxEl.style.left = box.x + 'px';
        boxEl.style.top = box.y + 'px';
        boxEl.style.width = box.w + 'px';
        boxEl.style.height = box.h + 'px';
      }
      draw();
      var drag = null;
      function point(ev) {
        var t = ev.touches && ev.touches[0] ? ev.touches[0] : (ev.changedTouches && ev.changedTouches[0]) || ev;
        return { x: t.clientX, y: t.clientY };
      }
      function start(kind) {
        return function (ev) {
          ev.stopPropagation();
          if (ev.type === 'touchstart') ev.preventDefault();
          var p = point(ev);
          drag = { kind: kind, x: p.x, y: p.y, box: box };
        };
      }
      function move(ev) {
        if (!drag) return;
        var p = point(ev);
        var dx = p.x - drag.x;
        var dy = p.y - drag.y;
        var b = drag.box;
        box = drag.kind === 'move' ? g.clamp({ x: b.x + dx, y: b.y + dy, w: b.w })
          : g.clamp({ x: b.x, y: b.y, w: b.w + dx });
        draw();
      }
      function end() { drag = null; }
      boxEl.addEventListener('mousedown', start('move'));
      boxEl.addEventListener('touchstart', start('move'), { passive: false });
      handle.addEventListener('mousedown', start('resize'));
      handle.addEventListener('touchstart', start('resize'), { passive: false });
      root.addEventListener('mousemove', move);
      root.addEventListener('touchmove', move);
      root.addEventListener('mouseup', end);
      root.addEventListener('touchend', end);
      var slot = null;
      function close(result) {
        root.removeEventListener('mousemove', move);
        root.removeEventListener('touchmove', move);
        root.removeEventListener('mouseup', end);
        root.removeEventListener('touchend', end);
        if (slot) slot.close();
        resolve(result);
      }
      // Only a press that began on the mask closes: a drag released outside the card does not.
      var pressedMask = false;
      mask.addEventListener('mousedown', function (ev) { pressedMask = ev.target === mask; });
      mask.addEventListener('click', function (ev) { if (ev.target === mask && pressedMask) close(null); });
      mask.querySelector('[data-crop="cancel"]').addEventListener('click', function () { close(null); });
      mask.querySelector('[data-crop="ok"]').addEventListener('click', function () {
        var canvas = document.createElement('canvas');
        canvas.width = OUT_W;
        canvas.height = OUT_H;
        canvas.getContext('2d').drawImage(img, (box.x - g.drawn.x) / g.scale, (box.y - g.drawn.y) / g.scale,
          box.w / g.scale, box.h / g.scale, 0, 0, OUT_W, OUT_H);
        close(canvas.toDataURL('image/jpeg', 0.88));
      });
      slot = window.UI.showModal(mask, {
        shown: function () { mask.querySelector('[data-crop="cancel"]').focus(); },
        dismissed: function () { close(null); },
        cancel: function () { close(null); }
      });
    });
  }

  // ---------------------------------------------------------------- about

  function latestText(r) {
    if (!r) return '暂时无法检查';
    if (r.testBuild) return '测试版不检查更新';
    if (r.version) return r.version;
    // The manifest answered and offers nothing newer: the running version is the newest.
    return r.latest && r.manifest && r.current ? r.current : '暂时无法检查';
  }

  function setLatest(text) {
    var el = els && els.section.querySelector('#st-latest');
    if (el) el.textContent = text;
  }

  function silentCheck() {
    var mine = els;
    Promise.resolve().then(function () { return root.Api.checkUpdate(); }).then(function (r) {
      if (els === mine) setLatest(latestText(r));
    }, function () { if (els === mine) setLatest('暂时无法检查'); });
  }

  async function checkUpdateClick() {
    var btn = els.checkBtn;
    if (heldUpdate) { await startUpdate(heldUpdate, btn); return; }
    var mine = els;
    btn.disabled = true;
    btn.textContent = '检查中…';
    try {
      var r = await root.Api.checkUpdate();
      if (els !== mine) return;
      setLatest(latestText(r));
      if (!r || r.latest || !r.version) {
        heldUpdate = null;
        btn.textContent = '检查更新';
        toast(r && r.testBuild ? '测试版不检查自动更新' : '当前已是最新版本 ' + ((r && r.current) || ''), 'ok');
      } else {
        heldUpdate = r;
        btn.textContent = '更新下载';
        toast('发现新版本 ' + r.version + '，点击「更新下载」下载并替换当前版本', 'ok');
      }
    } catch (_) {
      setLatest('暂时无法检查');
      btn.textContent = '检查更新';
      toast('暂时无法检查更新，请检查网络后重试', 'err');
    } finally {
      btn.disabled = false;
    }
  }

  function packageName(version) {
    return '岚途客下载站_' + String(version).replace(/[^A-Za-z0-9_.]/g, '_') + '.exe';
  }

  async function startUpdate(updateInfo, btn, confirmed) {
    btn = btn || null;
    if (!updateInfo || !updateInfo.url) { toast('服务器未提供下载地址', 'err'); return false; }
    if (root.__updating) { toast('正在更新，请稍候', 'ok'); return false; }
    root.__updating = true;
    var installed = false;
    var off = null;
    try {
      if (!confirmed) {
        var ok = await root.UI.confirm({
          title: '更新下载',
          message: '新版本 ' + updateInfo.version + ' 可用。下载完成后将自动替换当前程序并重新启动。',
          okText: '下载并更新'
        });
        if (!ok) return false;
      }
      var name = packageName(updateInfo.version);
      if (btn) { btn.disabled = true; btn.textContent = '下载中 0%'; }
      toast('正在下载新版本，完成后将自动更新并重启', 'ok');
      off = root.bridge.onDlProgress(function (p) {
        if (!p || p.url !== updateInfo.url || p.filename !== name || p.phase !== 'downloading' || !btn) return;
        var total = Number(p.total) || 0;
        var pct = total > 0 ? Math.min(100, Math.round((Number(p.received) || 0) / total * 100)) : 0;
        btn.textContent = '下载中 ' + pct + '%';
      });
      var sha = updateInfo.sha256 || null;
      var r = await root.bridge.dlFile(updateInfo.url, '', name, sha);
      if (!r || !r.ok) { toast('下载失败：' + ((r && r.error) || '未知'), 'err'); return false; }
      if (btn) btn.textContent = '校验并准备安装…';
      var inst = await root.bridge.updateInstall(r.path, updateInfo.version, sha);
      if (inst && inst.ok) {
        installed = true;
        toast('更新包已就绪，程序即将重启', 'ok');
        setTimeout(function () { root.bridge.quit().catch(function () {}); }, 800);
        return true;
      }
      toast('自动安装未完成：' + ((inst && inst.error) || '请检查下载文件'), 'err');
      root.bridge.showItemInFolder(r.path).catch(function () {});
      return false;
    } catch (e) {
      toast('更新出错：' + message(e), 'err');
      return false;
    } finally {
      if (off) { try { off(); } catch (_) { /* gone */ } }
      if (!installed) {
        root.__updating = false;
        if (btn) { btn.disabled = false; btn.textContent = '更新下载'; }
      }
    }
  }

  async function exportDiagnostics(btn) {
    btn.disabled = true;
    btn.textContent = '导出中…';
    try {
      var r = await root.bridge.exportDiagnostics(root.Api.LOCAL_VERSION);
      if (r && r.cancelled) { /* nothing to say */ } else if (r && r.ok) {
        // The package was still written: the warning also says where, or it reads like a failure.
        if (r.warning) toast(r.warning + (r.path ? '诊断包已保存到：' + root.Lib.displayPath(r.path) : ''), 'warn');
        else toast('诊断包已生成' + (r.copied ? '并复制到剪贴板' : '') + '：发送给管理员即可', 'ok');
      } else {
        toast('导出失败：' + ((r && r.error) || '未知错误'), 'err');
      }
    } catch (_) {
      toast('导出失败，请重试', 'err');
    } finally {
      btn.disabled = false;
      btn.textContent = '导出诊断日志';
    }
  }

  // ---------------------------------------------------------------- switches and sliders

  function switchValue(key, checked) { return key === 'minimizeToTray' ? !checked : checked; }

  // A refused save is reported, and the control goes back to what the configuration holds.
  async function saveSwitch(input) {
    var key = input.getAttribute('data-switch');
    try {
      root.CFG = await root.bridge.setConfig(key, switchValue(key, input.checked));
      toast('设置已保存', 'ok');
    } catch (e) {
      toast(message(e), 'err');
    }
    var held = cfg()[key];
    input.checked = key === 'minimizeToTray' ? held === false : held === true;
  }

  function bindVolume(range) {
    var label = els.section.querySelector('#st-volume-label');
    range.addEventListener('input', function () { label.textContent = range.value + '%'; });
    range.addEventListener('change', async function () {
      try {
        root.CFG = await root.bridge.setConfig('volume', Number(range.value) / 100);
        toast('提示音音量已保存', 'ok');
      } catch (e) {
        toast(message(e), 'err');
        var v = Math.round((Number(cfg().volume) || 0) * 100);
        range.value = String(v);
        label.textContent = v + '%';
      }
    });
  }

  function activeTasks() {
    var page = root.DownloadPage;
    var tasks = page && page.state && Array.isArray(page.state.tasks) ? page.state.tasks : [];
    return tasks.filter(function (t) { return t && (t.status === 'downloading' || t.status === 'queued'); }).length;
  }

  function concurrencyChanged() { root.dispatchEvent(new CustomEvent('qel:download-concurrency-changed')); }

  function bindThreads(range) {
    var label = els.section.querySelector('#st-threads-label');
    threads.accepted = typeof cfg().dlThreads === 'number' ? cfg().dlThreads : 4;
    function write() {
      var n = Number(range.value);
      var k = activeTasks();
      label.textContent = '设定 ' + n + ' 线程 · 当前任务 ' + k + ' 个 → 实际并发 ' + root.Lib.threadsFor(k, n) + ' 个';
    }
    write();
    range.addEventListener('input', write);
    range.addEventListener('change', function () {
      var n = Number(range.value);
      var revision = ++threads.revision;
      root.CFG = Object.assign({}, cfg(), { dlThreads: n });
      concurrencyChanged();
      threads.chain = threads.chain.then(function () {
        return root.bridge.setConfig('dlThreads', n).then(function () {
          threads.accepted = n;
          if (revision === threads.revision) toast('下载线程数已保存并生效', 'ok');
        }, function () {
          if (revision !== threads.revision) return;
          root.CFG = Object.assign({}, cfg(), { dlThreads: threads.accepted });
          concurrencyChanged();
          toast('下载线程数保存失败，请重试', 'err');
        });
      });
    });
  }

  // ---------------------------------------------------------------- folders and account

  var SAVED = {
    dlPath: '线上模组路径已保存（与下载站下载路径同步）',
    launcherWorkingDir: '启动器工作目录已确认',
    offlineModsPath: '线下模组路径已保存'
  };

  async function pickFolder(key) {
    if (key === 'launcherPath') { await pickLauncher(); return; }
    var folder = null;
    try { folder = await root.bridge.pickDirectory(); } catch (_) { folder = null; }
    if (!folder) return;
    try {
      root.CFG = await root.bridge.setConfig(key, folder);
    } catch (e) {
      toast(message(e), 'err');
      return;
    }
    toast(SAVED[key], 'ok');
    render();
    readDetected();
  }

  // The installations' folders to choose from: the one configured is marked, the others can be
  // taken with one click.
  function showChoices() {
    var box = els && els.section.querySelector('#st-choices');
    if (!box) return;
    var list = installationChoices();
    box.hidden = list.length < 2;
    if (box.hidden) { box.innerHTML = ''; return; }
    var current = cfg().offlineModsPath;
    box.innerHTML = '<div class="st-choices-title">检测到多套游戏安装，请选择你在用的那一套：</div>' +
      list.map(function (c, i) {
        var text = shown(c.path);
        var chosen = c.path === current;
        return '<div class="st-choice-row"><span class="st-path-place" title="' + esc(c.installation) + '">' +
          esc(c.installation) + '</span>' +
          '<span class="st-path-value" title="' + text + '">' + text + '</span>' +
          '<button type="button" class="btn" data-choose="' + i + '"' + (chosen ? ' disabled' : '') + '>' +
          (chosen ? '正在使用' : '使用此目录') + '</button></div>';
      }).join('');
    box.querySelectorAll('[data-choose]').forEach(function (b) {
      b.addEventListener('click', function () { chooseInstallation(list[Number(b.getAttribute('data-choose'))]); });
    });
  }

  async function chooseInstallation(choice) {
    if (!choice) return;
    try {
      root.CFG = await root.bridge.setConfig('offlineModsPath', choice.path);
    } catch (e) {
      toast(message(e), 'err');
      return;
    }
    toast(SAVED.offlineModsPath, 'ok');
    render();
    readDetected();
  }

  async function pickLauncher() {
    var answer;
    try {
      answer = await root.bridge.pickBeammpLauncher();
    } catch (e) {
      toast(message(e), 'err');
      return;
    }
    if (!answer) return;
    root.CFG = answer;
    render();
    readDetected();
    toast('启动器与默认工作目录已保存，可单独调整工作目录', 'ok');
  }

  function openRow(key) {
    var value = rowValue(key);
    if (!value) return;
    var call = key === 'launcherPath' ? root.bridge.showItemInFolder(value) : root.bridge.openPath(value);
    call.catch(function (e) { toast(message(e), 'err'); });
  }

  function showAccount(s) {
    var el = document.getElementById('st-beammp-status');
    if (!el || !s || typeof s !== 'object') return;
    el.textContent = s.authorized ? (s.username ? (s.saved ? '已保存 · ' : '本次已授权 · ') + s.username : 'BeamMP 授权')
      : '尚未保存授权';
  }

  function readAccount() {
    var acc = root.BeammpAccount;
    if (!acc || typeof acc.status !== 'function') return;
    Promise.resolve().then(function () { return acc.status(); }).then(showAccount, function () { /* label stays */ });
  }

  // Writes the folder rows from the configuration as it is now: other pages (the download
  // page, the login dialog, the guide, the join page) save folders too.
  function showFolders() {
    if (!els) return;
    FOLDER_ROWS.forEach(function (r) {
      var row = els.section.querySelector('[data-row="' + r.key + '"]');
      if (!row) return;
      var value = rowValue(r.key);
      var text = value ? root.Lib.displayPath(value) : r.empty;
      var span = row.querySelector('.st-path-value');
      if (span.textContent !== text) span.textContent = text;
      if (span.title !== text) span.title = text;
      var place = installationOf(value);
      var tag = row.querySelector('.st-path-place');
      if (tag.textContent !== place) tag.textContent = place;
      if (tag.title !== place) tag.title = place;
      tag.hidden = !place;
      row.classList.toggle('missing', !value);
      row.querySelector('[data-open]').disabled = !value;
    });
    showChoices();
  }

  // The rows' installations and the choices come with the detection, whatever is configured.
  function updateDetectedFolders() { showFolders(); }

  // Read when the script loads, and again once a path changed here (its installation with it).
  function readDetected() {
    if (!root.bridge || typeof root.bridge.findModsFolders !== 'function') return;
    Promise.resolve().then(function () { return root.bridge.findModsFolders(); }).then(function (f) {
      if (!f || typeof f !== 'object') return;
      detected = f;
      updateDetectedFolders();
    }, function () { /* the rows stay as rendered */ });
  }

  // An update check made elsewhere (the tray menu) is this page's too: its "最新版本" row, and
  // a newer version turns the check button into "更新下载" as the tray's message says.
  function noteUpdate(r) {
    if (!els || !r) return;
    setLatest(latestText(r));
    var btn = els.checkBtn;
    if (!r.latest && r.version && btn && !btn.disabled) {
      heldUpdate = r;
      btn.textContent = '更新下载';
    }
  }

  root.addEventListener('qel:beammp-account', function (ev) { showAccount(ev.detail); });

  readDetected();

  root.SettingsPage = {
    init: function () { render(); },
    render: render,
    show: showFolders,
    noteUpdate: noteUpdate,
    startUpdate: startUpdate,
    updateDetectedFolders: updateDetectedFolders
  };
})(typeof window !== 'undefined' ? window : globalThis);
