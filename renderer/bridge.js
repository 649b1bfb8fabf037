// The only code that touches the shell's page API. Every page reaches the
// native side through window.bridge: one command per call, JSON in and out.
(function () {
  'use strict';

  var shell = window.__SHELL__;
  if (!shell) { window.bridge = null; return; }
  var rawInvoke = null;
  if (shell.core && typeof shell.core.invoke === 'function') {
    rawInvoke = shell.core.invoke.bind(shell.core);
  } else if (typeof shell.invoke === 'function') {
    rawInvoke = shell.invoke.bind(shell);
  }
  if (!rawInvoke) { window.bridge = null; return; }
  var listen = shell.event && typeof shell.event.listen === 'function'
    ? shell.event.listen.bind(shell.event) : null;

  var exportRunning = false;

  // Native failures arrive as the sentence itself; callers read .message.
  function toError(e) {
    if (e instanceof Error) return e;
    if (typeof e === 'string') return new Error(e);
    if (e && typeof e.message === 'string') return new Error(e.message);
    return new Error(String(e));
  }

  function pick(obj) {
    var out = {};
    Object.keys(obj).forEach(function (k) {
      if (obj[k] !== undefined) out[k] = obj[k];
    });
    return out;
  }

  function invoke(cmd, args) {
    var p;
    try {
      p = Promise.resolve(rawInvoke(cmd, args ? pick(args) : {}));
    } catch (e) {
      return Promise.reject(toError(e));
    }
    return p.then(function (v) { return v; }, function (e) { throw toError(e); });
  }

  function payloadOf(ev) {
    return ev && typeof ev === 'object' && 'payload' in ev ? ev.payload : undefined;
  }

  // Returns a cancel function at once; the shell's unlisten arrives later and
  // is called as soon as it does when the caller cancelled meanwhile.
  function subscribe(name, cb) {
    if (!listen) return function () {};
    var cancelled = false;
    var unlisten = null;
    try {
      Promise.resolve(listen(name, function (ev) {
        if (!cancelled) cb(payloadOf(ev));
      })).then(function (fn) {
        if (typeof fn !== 'function') return;
        if (cancelled) fn(); else unlisten = fn;
      }, function () {});
    } catch (e) { /* no event channel: nothing to cancel */ }
    return function () {
      if (cancelled) return;
      cancelled = true;
      if (unlisten) { var fn = unlisten; unlisten = null; fn(); }
    };
  }

  function nullIfEmpty(v) {
    return v === undefined || v === null || v === '' ? null : v;
  }

  function fmtLocal(sec) {
    var d = new Date(Number(sec) * 1000);
    if (!Number.isFinite(d.getTime())) return '';
    function two(n) { return (n < 10 ? '0' : '') + n; }
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' +
      two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }

  function exportBundle(appVersion) {
    if (exportRunning) return Promise.resolve({ ok: false, error: '已有诊断导出正在进行' });
    exportRunning = true;
    var run = (async function () {
      var report = (await invoke('diagnostic_sources')) || {};
      var sourceId = report.preferredId || null;
      var allowUnverified = false;
      if (!sourceId) {
        var esc = window.Lib.escHtml;
        var show = window.Lib.displayPath;
        var candidates = Array.isArray(report.candidates) ? report.candidates : [];
        var options = '<option value="">' + esc('仅导出下载站与最近进服记录') + '</option>' +
          candidates.map(function (c) {
            var log = (c && c.log) || {};
            var label = [c.historical ? '历史日志' : '待核对', log.version || '版本未知',
              log.date || '日期未知', show(c.root)].join(' · ');
            return '<option value="' + esc(c.id) + '">' + esc(label) + '</option>';
          }).join('');
        var html = esc(report.message || '') + '<br><br>' +
          '<label class="diag-source-label">游戏日志目录' +
          '<select id="diagnostic-source" class="diag-source-select">' + options + '</select></label>' +
          '<p id="diagnostic-source-detail" class="diag-source-detail">不会修改游戏文件，也不会读取账号认证文件。</p>';
        var picked = null;
        var onChange = function (ev) {
          if (!ev.target || ev.target.id !== 'diagnostic-source') return;
          var value = ev.target.value;
          picked = value || null;
          var detail = document.getElementById('diagnostic-source-detail');
          if (!detail) return;
          var c = candidates.filter(function (x) { return x && String(x.id) === value; })[0];
          if (!value || !c) {
            detail.textContent = '仅收集下载站与当前账号最近进服记录；包内将注明缺少本次游戏日志。';
            return;
          }
          var log = c.log || {};
          var when = log.modifiedAt ? '文件更新时间 ' + fmtLocal(log.modifiedAt) : '无法读取日志';
          detail.textContent = show(c.root) + ' · ' + (c.source || '') + ' · ' + when +
            (log.error ? ' · ' + log.error : '');
        };
        document.addEventListener('change', onChange, true);
        var ok;
        try {
          ok = await window.UI.confirm({
            title: '选择诊断日志来源', message: html, html: true, wide: true, okText: '导出所选记录'
          });
        } finally {
          document.removeEventListener('change', onChange, true);
        }
        if (!ok) return { ok: false, cancelled: true };
        sourceId = picked;
        allowUnverified = !!picked;
      }
      return invoke('export_diagnostics', {
        appVersion: appVersion == null ? '' : String(appVersion),
        sourceId: sourceId,
        allowUnverified: allowUnverified
      });
    })();
    return run.finally(function () { exportRunning = false; });
  }

  function assistantPrepare() {
    var ai = window.AiAssistant;
    if (ai && typeof ai.prepareAccountChange === 'function') {
      return Promise.resolve().then(function () { return ai.prepareAccountChange(); })
        .catch(function () {});
    }
    return Promise.resolve();
  }

  var swallow = function () {};

  window.bridge = {
    getConfig: function () { return invoke('get_config'); },
    setConfig: function (key, value) { return invoke('set_config', { key: key, value: value }); },
    logStartup: function (msg) { return invoke('log_startup', { msg: msg }); },
    apiRequest: function (method, apiPath, body, unchangedSince) {
      var args = { method: method, apiPath: apiPath, body: body };
      if (typeof unchangedSince === 'string') args.unchangedSince = unchangedSince;
      return invoke('api_request', args);
    },
    prepareMainWindow: function () { return invoke('startup_ready'); },
    showStartup: function () { return invoke('startup_show'); },
    setStartupRegion: function (x, y, width, height, radius) {
      return invoke('startup_region', { x: x, y: y, width: width, height: height, radius: radius });
    },
    finishStartup: function () { return invoke('startup_finish'); },
    minimize: function () { return invoke('window_minimize'); },
    maxToggle: function () { return invoke('window_max_toggle'); },
    getMaximized: function () { return invoke('window_get_maximized'); },
    resizeStart: function (dir) { return invoke('resize_start', { dir: dir }).then(swallow, swallow); },
    resizeStop: function () { return invoke('resize_stop').then(swallow, swallow); },
    quit: function () { return assistantPrepare().then(function () { return invoke('quit_app'); }); },
    setPage: function (page) { return invoke('set_page', { page: page }); },
    getAppInfo: function () { return invoke('get_app_info'); },
    getAgreement: function () { return invoke('get_agreement'); },
    openPath: function (p) { return invoke('open_path', { path: p }); },
    openExternal: function (u) { return invoke('open_external', { url: u }); },
    showItemInFolder: function (p) { return invoke('show_item_in_folder', { path: p }); },
    pickImage: function () { return invoke('pick_image'); },
    pickDirectory: function () { return invoke('pick_directory'); },
    updateInstall: function (tmpPath, expectVersion, expectSha256) {
      return invoke('update_install', {
        tmpPath: tmpPath, expectVersion: nullIfEmpty(expectVersion), expectSha256: nullIfEmpty(expectSha256)
      });
    },

    dlFile: function (url, dir, name, expectSha256) {
      return invoke('dl_file', { url: url, dir: dir, name: name, expectSha256: nullIfEmpty(expectSha256) });
    },
    dlCancel: function (url, name) { return invoke('dl_cancel', { url: url, name: name }); },
    listLocalMods: function () { return invoke('list_local_mods'); },
    hashFiles: function (paths) { return invoke('hash_files', { paths: paths }); },
    deleteFiles: function (paths) { return invoke('delete_files', { paths: paths }); },
    netStats: function () { return invoke('net_stats'); },
    speedTest: function (url, bytes) { return invoke('speed_test', { url: url, bytes: bytes }); },
    findModsFolders: function () { return invoke('find_mods_folders'); },
    gameDirectoryProbe: function (action, probeId) {
      return invoke('game_directory_probe', { action: action, probeId: probeId === undefined ? null : probeId });
    },
    guideApplyPath: function (path, expectedCurrent) {
      return invoke('guide_apply_path', { path: path, expectedCurrent: expectedCurrent });
    },
    guideDetect: function () { return invoke('guide_detect'); },
    guideLaunchBeamMP: function () { return invoke('guide_launch_beammp'); },
    detectBeamMP: function () { return invoke('detect_beammp'); },
    pickBeammpLauncher: function () { return invoke('pick_beammp_launcher'); },
    joinPrepare: function (serverId, requestId, allowCreate, useCurrentLogin) {
      return invoke('join_prepare', {
        serverId: serverId, requestId: requestId,
        allowCreate: !!allowCreate, useCurrentLogin: !!useCurrentLogin
      });
    },
    joinStatus: function (requestId) { return invoke('join_status', { requestId: requestId }); },
    joinCancel: function () { return invoke('join_cancel'); },
    joinFinish: function () { return invoke('join_finish'); },
    joinAccountStatus: function () { return invoke('join_account_status'); },
    joinAccountLogin: function (username, password, remember) {
      return invoke('join_account_login', { username: username, password: password, remember: remember });
    },
    joinAccountImport: function () { return invoke('join_account_import'); },
    joinAccountForget: function () { return invoke('join_account_forget'); },

    aiStream: function (body) { return invoke('ai_stream', { body: body }); },
    aiCancel: function (requestId) { return invoke('ai_cancel', { requestId: requestId }); },
    dshRun: function (requestId, messages, mode, ownerUid) {
      return invoke('dsh_run', { requestId: requestId, messages: messages, mode: mode, ownerUid: ownerUid });
    },
    dshReply: function (requestId, callId, result, error) {
      return invoke('dsh_reply', {
        requestId: requestId, callId: callId, result: result, error: error === undefined ? null : error
      });
    },
    dshCancel: function (requestId) { return invoke('dsh_cancel', { requestId: requestId }); },
    aiHistoryLoad: function (ownerUid) { return invoke('ai_history_load', { ownerUid: ownerUid }); },
    aiHistorySave: function (ownerUid, envelope) {
      return invoke('ai_history_save', { ownerUid: ownerUid, envelope: envelope });
    },
    aiHistoryExport: function (ownerUid, envelope) {
      return invoke('ai_history_export', { ownerUid: ownerUid, envelope: envelope });
    },
    aiLocalStatus: function () { return invoke('ai_local_status'); },
    aiLocalSetEnabled: function (enabled, scopeIdInput, mode) {
      return invoke('ai_local_set_enabled', {
        enabled: enabled,
        scopeIdInput: scopeIdInput === undefined ? '' : scopeIdInput,
        mode: mode === undefined ? 'read' : mode
      });
    },
    aiLocalRevoke: function (grant) { return invoke('ai_local_revoke', { grant: grant }); },
    aiLocalExecute: function (grant, request) {
      return invoke('ai_local_execute', { grant: grant, request: request });
    },
    aiLocalConfirm: function (grant, operationId, approved) {
      return invoke('ai_local_confirm', { grant: grant, operationId: operationId, approved: approved });
    },

    exportDiagnostics: function (appVersion) { return exportBundle(appVersion === undefined ? '' : appVersion); },
    packGameLogs: function () { return exportBundle(window.Api ? window.Api.LOCAL_VERSION : ''); },
    onDlProgress: function (cb) { return subscribe('dl:progress', cb); },
    onMaximized: function (cb) { return subscribe('win:maximized', function (p) { cb(!!p); }); },
    onMenu: function (cb) { return subscribe('menu:show', function () { cb(); }); },
    onTrayCheckUpdate: function (cb) { return subscribe('menu:check-update', function () { cb(); }); },
    dshListen: function (handler) {
      return shell.event.listen('dsh:event', function (ev) { handler(payloadOf(ev)); });
    },
    aiListen: function (cb) {
      if (!listen) return Promise.reject(new Error('事件通道不可用'));
      return listen('ai:stream', function (ev) { cb(payloadOf(ev)); });
    },
    joinListen: function (cb) {
      if (!listen) return Promise.resolve(function () {});
      return listen('join:progress', function (ev) { cb(payloadOf(ev)); });
    },
    nativeHistory: true
  };

  subscribe('account:changed', function (payload) {
    window.dispatchEvent(new CustomEvent('qel:account-changed', { detail: payload }));
  });
  subscribe('installation:changed', function () {
    window.dispatchEvent(new CustomEvent('qel:installation-changed'));
  });
})();
