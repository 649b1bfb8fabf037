// The join flow: the account check, the preparation with its questions, the directory probe,
// the wait for the game, the download of missing mods with its continuation, and the help.
(function (J) {
  'use strict';

  var D = window.ServerCardData;
  var el = window.Lib.el;

  // ----------------------------------------------------------- join flow

  function uuid() {
    if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
    var b = new Uint8Array(16);
    window.crypto.getRandomValues(b);
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    var h = Array.from(b, function (x) { return (x + 256).toString(16).slice(1); }).join('');
    return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
  }

  function startAttempt(requestId) {
    var server = J.selectedServer();
    J.flow.attemptSeq += 1;
    J.flow.attempt = {
      id: requestId, serverId: J.selectedId, serverName: server ? D.mapTitle(server.name) : '',
      timings: [], phaseAt: Date.now(), missing: [], verification: null, preparation: null,
      message: '', gameTimings: [], failedPhase: '', endedAt: 0
    };
  }

  function dropAttempt() {
    J.flow.attempt = null;
    J.flow.missing = [];
    J.flow.queued = false;
    J.flow.continueAfterLogin = false;
    renderMissing();
  }

  function renderMissing() {
    if (!J.els.missingList) return;
    J.els.missingList.textContent = '';
    J.flow.missing.forEach(function (m) {
      var li = el('li');
      li.textContent = m && m.name != null ? String(m.name) : '';
      J.els.missingList.appendChild(li);
    });
    J.els.missingBlock.hidden = !J.flow.missing.length;
  }

  function controls() {
    if (!J.els.start) return;
    var active = J.joinActive();
    J.els.start.disabled = active || !J.catalogReady || !J.selectedId;
    var label = '一键进服';
    if (J.flow.directoryProbe) label = '正在验证游戏目录…';
    else if (J.flow.phase === 'preparing') label = '正在校验…';
    else if (J.flow.downloadContinuation) label = '下载后继续进服…';
    else if (J.flow.current) label = '等待游戏响应…';
    J.setText(J.els.start, label);
    J.els.cancel.disabled = !active;
    J.els.download.hidden = !J.flow.missing.length;
    J.els.download.disabled = active || !J.catalogReady || J.flow.queued || !!J.flow.versionConflict;
    J.setText(J.els.download, J.flow.queued ? '已加入下载' : '补齐并继续进服');
    J.els.exportBtn.disabled = J.flow.exporting;
  }

  function stopProgress() {
    var un = J.flow.unlistenProgress;
    J.flow.unlistenProgress = null;
    if (typeof un === 'function') { try { un(); } catch (e) { /* already gone */ } }
    if (J.els.check) J.els.check.hidden = true;
  }

  function listenProgress(requestId) {
    stopProgress();
    var cancelled = false;
    var holder = function () { cancelled = true; };
    J.flow.unlistenProgress = holder;
    Promise.resolve(window.bridge.joinListen(function (p) {
      if (!p || p.requestId !== requestId || J.flow.current !== requestId) return;
      var v = p.verification && typeof p.verification === 'object' ? p.verification : null;
      if (v) {
        if (J.flow.attempt) J.flow.attempt.verification = v;
        J.message('模组核验完成', false);
      } else {
        var n = p.completed != null ? p.completed : (Number(p.checked) || 0) + 1;
        J.message('正在核验 ' + n + '/' + p.total + '：' + p.name, false);
      }
      J.els.check.hidden = false;
      J.els.check.max = Math.max(1, (v && v.files) || p.total || 1);
      J.els.check.value = (v && v.files) || p.completed || p.checked || 0;
    })).then(function (un) {
      if (cancelled || J.flow.unlistenProgress !== holder) { if (typeof un === 'function') un(); return; }
      J.flow.unlistenProgress = un;
    }, function () {});
  }

  function sameContext(ctx) {
    return ctx.epoch === J.accountEpoch && ctx.continuation === J.flow.continuationEpoch && ctx.selected === J.selectedId;
  }

  function captureContext() {
    return { epoch: J.accountEpoch, continuation: J.flow.continuationEpoch, selected: J.selectedId };
  }

  async function readAccount() {
    var acc = window.BeammpAccount;
    var status = acc && typeof acc.status === 'function' ? await acc.status() : await window.bridge.joinAccountStatus();
    return status;
  }

  async function prepare(skipAccount, allowCreate, useCurrentLogin) {
    if (J.joinActive() || !J.catalogReady || !J.selectedId) return;
    var ctx = captureContext();
    if (!skipAccount) {
      var status;
      try {
        status = await readAccount();
      } catch (e) {
        if (sameContext(ctx)) J.reportError(J.errorText(e));
        controls();
        return;
      }
      if (!sameContext(ctx)) return;
      J.flow.account = status;
      J.relabelAccount(status);
      if (!status || (!status.authorized && !status.gameRunning)) {
        openLogin(true);
        return;
      }
      if (J.joinActive()) return;
    }
    J.flow.busy = true;
    J.flow.missing = [];
    J.flow.queued = false;
    J.flow.versionConflict = '';
    renderMissing();
    var requestId = uuid();
    J.flow.current = requestId;
    startAttempt(requestId);
    var mySeq = J.flow.attemptSeq;
    J.setPhase('preparing');
    J.message('正在检查下载任务和本机模组…', false);
    J.refreshControls();
    try {
      try { await window.bridge.joinCancel(); } catch (e) { /* nothing to drop */ }
      if (J.flow.current !== requestId) return;
      listenProgress(requestId);
      var res;
      try {
        res = await window.bridge.joinPrepare(J.selectedId, requestId, !!allowCreate, !!useCurrentLogin);
      } catch (e) {
        if (J.flow.current === requestId) {
          J.reportError(J.errorText(e));
          stop(true).catch(function () {});
        }
        return;
      }
      if (J.flow.current !== requestId) return;
      if (J.flow.attempt && res && res.preparation) J.flow.attempt.preparation = res.preparation;
      await handlePrepared(res || {}, requestId, ctx, useCurrentLogin);
    } finally {
      // A restart from inside (the helper setup) owns the flags from here on.
      if (J.flow.attemptSeq === mySeq) {
        J.flow.busy = false;
        if (J.els.check) J.els.check.hidden = true;
      }
      J.refreshControls();
    }
  }

  function endPreparation() {
    J.flow.current = null;
    J.flow.busy = false;
    stopProgress();
  }

  function confirmText(title, lines, okText) {
    return window.UI.confirm({ title: title, message: lines.join('\n'), okText: okText });
  }

  async function reRenderSettings() {
    var page = window.SettingsPage;
    if (page && typeof page.render === 'function') { try { await page.render(); } catch (e) { /* optional */ } }
  }

  async function handlePrepared(res, requestId, ctx, useCurrentLogin) {
    var show = window.Lib.displayPath;
    if (res.launcherDirectoryConfirmationRequired) {
      endPreparation();
      J.refreshControls();
      var okDir = await confirmText('确认 BeamMP 启动器工作目录', [String(res.message || ''),
        '待确认目录：' + show(res.workingDirectory),
        '应为当前启动器实际使用、包含 Resources 文件夹的目录。若不一致，请取消并到设置选择正确工作目录。'], '确认此目录');
      if (okDir && ctx.epoch === J.accountEpoch && ctx.selected === J.selectedId) {
        try {
          window.CFG = await window.bridge.setConfig('launcherWorkingDir', res.workingDirectory);
        } catch (e) { J.reportError(J.errorText(e)); return; }
        await reRenderSettings();
        J.setPhase('idle');
        J.announce('工作目录已确认，请再次点击一键进服；保存的 BeamMP 授权将正常复用。');
      } else if (ctx.epoch === J.accountEpoch) {
        J.setPhase('idle');
        J.message('未确认工作目录，未发送保存授权。请到设置核对后再进服。', false);
      }
      return;
    }
    if (res.directorySelectionRequired) {
      endPreparation();
      J.refreshControls();
      var okSel = await confirmText('使用已确认的游戏目录', [String(res.message || ''), show(res.detectedDirectory)], '使用此目录');
      if (okSel && ctx.epoch === J.accountEpoch) {
        try {
          window.CFG = await window.bridge.setConfig('offlineModsPath', res.detectedDirectory);
        } catch (e) { J.reportError(J.errorText(e)); return; }
        await reRenderSettings();
        J.setPhase('idle');
        J.announce('已保存实际游戏用户目录，请再次点击一键进服；首次安装辅助组件前需关闭游戏。');
      } else if (ctx.epoch === J.accountEpoch) {
        J.setPhase('idle');
        J.message('未更改游戏用户目录。', false);
      }
      return;
    }
    if (res.directoryVerificationRequired) {
      endPreparation();
      var probeId = res.probe && typeof res.probe.probeId === 'string' ? res.probe.probeId : '';
      if (probeId) {
        watchDirectoryProbe(probeId, J.accountEpoch);
        return;
      }
      J.reportError(res.message || '需要确认当前游戏用户目录。');
      J.refreshControls();
      // Several installations' folders compete and nothing tells which one is played: the
      // player chooses on the settings page, where each path names its installation.
      var choices = Array.isArray(res.installationChoices) ? res.installationChoices.filter(function (c) {
        return c && typeof c.directory === 'string' && typeof c.installation === 'string';
      }) : [];
      if (choices.length > 1) {
        var okChoose = await confirmText('选择你在用的游戏安装', [String(res.message || '')].concat(choices.map(function (c) {
          return c.installation + '：' + show(c.directory);
        })), '前往设置选择');
        if (okChoose && ctx.epoch === J.accountEpoch && window.App && typeof window.App.go === 'function') window.App.go('settings');
        return;
      }
      if (res.canProbe !== true) return;
      var okProbe = await confirmText('验证游戏用户目录', [String(res.message || '无法确认当前用户目录。'),
        '优先候选：' + show(res.candidate),
        '确认后只放置1个临时探针并打开BeamMP启动器，请自行选择游戏启动方式。探针只向游戏日志输出随机标识，不读取其他文件、不联网；验证成功后保存此目录。20分钟未确认或取消时仅清理登记且身份和内容匹配的探针；24小时最多尝试3个已有候选目录。'],
        '验证目录');
      if (!okProbe || ctx.selected !== J.selectedId || ctx.epoch !== J.accountEpoch || J.joinActive()) return;
      await startProbe();
      return;
    }
    if (res.setupRequired) {
      endPreparation();
      J.refreshControls();
      var okSetup = await confirmText('安装一键进服辅助组件', [String(res.message || '') + '：' + show(res.directory)], '安装并继续');
      if (okSetup && ctx.selected === J.selectedId && ctx.epoch === J.accountEpoch) {
        J.flow.busy = false;
        prepare(true, true, useCurrentLogin);
      } else if (ctx.epoch === J.accountEpoch) {
        J.setPhase('idle');
        J.message('已取消安装辅助组件，已下载的服务器模组保留。', false);
      }
      return;
    }
    if (res.ready === false) {
      J.flow.missing = Array.isArray(res.missing) ? res.missing.slice() : [];
      if (J.flow.attempt) J.flow.attempt.missing = J.flow.missing.map(function (m) { return m && m.name; });
      try {
        if (window.DownloadPage && typeof window.DownloadPage.checkServerBundle === 'function') {
          await window.DownloadPage.checkServerBundle(J.flow.missing);
        }
      } catch (e) {
        J.flow.versionConflict = J.errorText(e);
      }
      if (J.flow.current !== requestId) return;
      J.setPhase('missing');
      renderMissing();
      if (J.flow.versionConflict) J.message(J.flow.versionConflict, true);
      else J.message('还有 ' + J.flow.missing.length + ' 个模组需要补齐或更新。可下载完成后继续进服。', false);
      J.flow.current = null;
      stopProgress();
      return;
    }
    if (res.ready === true) {
      J.setPhase('waiting');
      J.message(res.message || '', false);
      stopProgress();
      poll(requestId);
      return;
    }
    endPreparation();
    J.reportError('进服准备结果无效');
  }

  async function startProbe() {
    var ctx = captureContext();
    J.flow.busy = true;
    J.refreshControls();
    try {
      var res = await window.bridge.gameDirectoryProbe('start');
      if (ctx.epoch !== J.accountEpoch || ctx.continuation !== J.flow.continuationEpoch) {
        try { await window.bridge.gameDirectoryProbe('cancel', res && res.probeId); } catch (e) {
          window.UI.toast('探针清理未确认：' + J.errorText(e) + '；不会新增探针。', 'err');
        }
        return;
      }
      J.message(res && res.message ? res.message : '', false);
      if (res && typeof res.probeId === 'string' && res.probeId) watchDirectoryProbe(res.probeId, J.accountEpoch);
    } catch (e) {
      if (ctx.epoch === J.accountEpoch) J.reportError(J.errorText(e));
    } finally {
      J.flow.busy = false;
      J.refreshControls();
    }
  }

  function watchDirectoryProbe(probeId, epoch) {
    clearTimeout(J.flow.probeTimer);
    J.flow.directoryProbe = probeId;
    J.flow.probeEpoch = epoch;
    J.refreshControls();
    var tick = async function () {
      J.flow.probeTimer = 0;
      if (J.flow.directoryProbe !== probeId || epoch !== J.accountEpoch || J.flow.probePolling) return;
      J.flow.probePolling = true;
      var res;
      try {
        res = await window.bridge.gameDirectoryProbe('status', probeId);
      } catch (e) {
        J.flow.probePolling = false;
        if (J.flow.directoryProbe !== probeId || epoch !== J.accountEpoch) return;
        J.reportError('目录验证暂停：' + J.errorText(e) + '。可关闭游戏后点击取消重试清理；不会新增探针。');
        J.refreshControls();
        return;
      }
      J.flow.probePolling = false;
      if (J.flow.directoryProbe !== probeId || epoch !== J.accountEpoch) return;
      res = res || {};
      J.message(res.message || '', res.state === 'unconfirmed');
      if (res.state === 'waiting') {
        J.flow.probeTimer = setTimeout(tick, 2000);
        return;
      }
      J.flow.directoryProbe = null;
      J.refreshControls();
      if (res.state === 'verified' && typeof res.directory === 'string' && res.directory) {
        try {
          var cfg = await window.bridge.setConfig('offlineModsPath', res.directory);
          if (epoch !== J.accountEpoch) return;
          if (!cfg || cfg.offlineModsPath !== res.directory) throw new Error('已验证目录未能保存，请到设置中核对。');
          window.CFG = cfg;
          J.announce(res.message || '');
          await reRenderSettings();
          J.setPhase('idle');
        } catch (e) {
          if (epoch !== J.accountEpoch) return;
          var text = J.errorText(e);
          J.reportError(text === '已验证目录未能保存，请到设置中核对。' ? text :
            '目录结果未能保存：' + text + '。临时探针已完成清理，请到设置中核对目录。');
        }
        J.refreshControls();
        return;
      }
      J.setPhase(res.state === 'verified' ? 'idle' : 'error');
      if (res.state !== 'verified') J.message(res.message || '', true);
      J.refreshControls();
    };
    tick();
  }

  function poll(requestId) {
    clearTimeout(J.flow.pollTimer);
    J.flow.waitProgress = { signature: '', at: Date.now() };
    var tick = async function () {
      J.flow.pollTimer = 0;
      if (J.flow.current !== requestId || J.flow.polling) return;
      J.flow.polling = true;
      var ans;
      try {
        ans = await window.bridge.joinStatus(requestId);
      } catch (e) {
        J.flow.polling = false;
        if (J.flow.current !== requestId) return;
        J.reportError(J.errorText(e));
        stop(true).catch(function () {});
        return;
      }
      J.flow.polling = false;
      if (J.flow.current !== requestId) return;
      ans = ans || {};
      var a = J.flow.attempt;
      if (a) {
        if (typeof ans.message === 'string') a.message = ans.message;
        if (Array.isArray(ans.timings)) a.gameTimings = ans.timings;
        if (typeof ans.failedPhase === 'string' && J.PHASE_LABELS[ans.failedPhase]) a.failedPhase = ans.failedPhase;
      }
      var state = typeof ans.state === 'string' ? ans.state : 'waiting_game';
      J.setPhase(state);
      showWaitStatus(ans, state);
      if (J.FINAL_PHASES[state]) {
        var epoch = J.accountEpoch;
        await stop(state !== 'connected').catch(function () {});
        if (state === 'connected' && epoch === J.accountEpoch) window.UI.toast(J.PHASE_LABELS.connected, 'ok');
        if (state === 'needs_login' && epoch === J.accountEpoch) openLogin(true);
        J.refreshControls();
        return;
      }
      J.flow.pollTimer = setTimeout(tick, 500);
    };
    tick();
  }

  function showWaitStatus(ans, state) {
    var sig = JSON.stringify([state, ans.loadingMessage || '', ans.checked, ans.total, ans.stage]);
    var t = Date.now();
    if (sig !== J.flow.waitProgress.signature) J.flow.waitProgress = { signature: sig, at: t };
    var threshold = state === 'loading_map' ? 180000 : (state === 'resources' || state === 'waiting' || state === 'waiting_game' ? 120000 : 90000);
    var idle = t - J.flow.waitProgress.at;
    var stalled = !!J.STALL_LABELS[state] && idle >= threshold;
    var text = String(ans.message || '');
    if (ans.warning) text += '；' + ans.warning;
    if (stalled) {
      text += '；' + J.STALL_LABELS[state] + '阶段已 ' + Math.floor(idle / 1000) + ' 秒未收到新的进度，可继续等待或导出进服诊断。尚不能判定失败。';
    }
    var asError = state === 'error' || state === 'expired';
    J.message(text, asError || stalled);
    if (stalled && !asError) {
      J.els.error.classList.add('is-note');
      J.showHelpButtons(true);
    }
  }

  async function stop(cancel) {
    if (cancel === undefined) cancel = true;
    clearTimeout(J.flow.probeTimer);
    J.flow.probeTimer = 0;
    if (J.flow.directoryProbe && cancel && J.flow.probeEpoch === J.accountEpoch) {
      try {
        await window.bridge.gameDirectoryProbe('cancel', J.flow.directoryProbe);
      } catch (e) {
        J.refreshControls();
        throw new Error('探针清理未确认：' + J.errorText(e) + '；不会自动新增探针。');
      }
    }
    J.flow.directoryProbe = null;
    if (J.flow.downloadContinuation) {
      J.flow.continuationEpoch += 1;
      J.flow.downloadContinuation = null;
    }
    clearTimeout(J.flow.contTimer);
    clearTimeout(J.flow.pollTimer);
    J.flow.contTimer = J.flow.pollTimer = 0;
    J.flow.current = null;
    stopProgress();
    try {
      return await (cancel ? window.bridge.joinCancel() : window.bridge.joinFinish());
    } finally {
      J.refreshControls();
    }
  }

  async function cancelWait() {
    var continuing = !!J.flow.downloadContinuation;
    try {
      var res = await stop(true);
      J.flow.queued = false;
      J.flow.continueAfterLogin = false;
      J.setPhase('cancelled');
      J.message(continuing ? '已取消下载后自动进服；下载任务仍保留在下载站。' :
        (res && res.message ? res.message : '已停止等待；如游戏已开始载入，请确认游戏中的连接状态。'), false);
    } catch (e) {
      J.reportError('取消失败：' + J.errorText(e));
    }
    J.refreshControls();
  }

  async function downloadMissing() {
    if (J.flow.busy || J.flow.current || !J.flow.missing.length) return;
    J.flow.busy = true;
    J.refreshControls();
    var plan = {
      generation: J.flow.continuationEpoch, serverId: J.selectedId, epoch: J.accountEpoch,
      path: (window.CFG && window.CFG.dlPath) || '', required: J.flow.missing.map(function (m) { return Object.assign({}, m); })
    };
    try {
      var n = await window.DownloadPage.startServerBundle(plan.required);
      if (plan.generation !== J.flow.continuationEpoch || plan.serverId !== J.selectedId || plan.epoch !== J.accountEpoch ||
          plan.path !== ((window.CFG && window.CFG.dlPath) || '')) return;
      J.flow.queued = true;
      J.flow.downloadContinuation = plan;
      J.setPhase('downloading');
      J.message('已安排 ' + n + ' 个模组下载，完成后会重新校验并继续进服；可随时取消等待。', false);
      J.flow.contTimer = setTimeout(function () { checkContinuation(plan); }, 1000);
    } catch (e) {
      J.reportError(J.errorText(e));
    } finally {
      J.flow.busy = false;
      J.refreshControls();
    }
  }

  function dropContinuation() {
    J.flow.continuationEpoch += 1;
    J.flow.downloadContinuation = null;
    clearTimeout(J.flow.contTimer);
    J.flow.contTimer = 0;
  }

  function checkContinuation(plan) {
    J.flow.contTimer = 0;
    if (J.flow.downloadContinuation !== plan || J.flow.contChecking) return;
    try {
      if (plan.epoch !== J.accountEpoch || plan.serverId !== J.selectedId || plan.path !== ((window.CFG && window.CFG.dlPath) || '')) {
        dropContinuation();
        J.setPhase('cancelled');
        J.message('账号、服务器或模组目录已变化，已取消下载后自动进服。', false);
        J.refreshControls();
        return;
      }
      var page = window.DownloadPage;
      var st = page.serverBundleStatus(plan.required) || {};
      if (st.state === 'ready') {
        var others = (page.state && page.state.tasks || []).some(function (t) {
          return t && (t.status === 'downloading' || t.status === 'queued' || t.status === 'paused');
        });
        if (others) {
          J.message('本服模组已下载完成；请先完成或取消其他下载任务，再继续进服。', false);
        } else {
          dropContinuation();
          J.message('模组下载完成，正在重新核验目标服务器…', false);
          J.refreshControls();
          prepare(false, false, false);
          return;
        }
      } else if (st.state === 'failed' || st.state === 'changed') {
        dropContinuation();
        J.setPhase('missing');
        J.message(st.message || '', true);
        J.refreshControls();
        return;
      } else if (st.state === 'paused') {
        J.message(st.message || '', false);
      } else {
        J.message('正在下载所需模组，完成后会重新校验并继续进服', false);
      }
      J.flow.contTimer = setTimeout(function () { checkContinuation(plan); }, 1000);
    } catch (e) {
      dropContinuation();
      J.reportError('下载续接检查失败：' + J.errorText(e));
      J.refreshControls();
    }
  }

  // The account panel; after a login the join continues without asking for the status again.
  function openLogin(continueAfter) {
    J.flow.continueAfterLogin = !!continueAfter;
    var acc = window.BeammpAccount;
    if (!acc || typeof acc.open !== 'function') {
      J.reportError('BeamMP 账号面板暂不可用');
      return;
    }
    var ctx = captureContext();
    acc.open({
      onReady: function (useCurrentLogin) {
        Promise.resolve().then(readAccount).then(function (status) {
          if (!sameContext(ctx)) return;
          J.flow.account = status;
          J.relabelAccount(status);
          if (J.flow.continueAfterLogin) {
            J.flow.continueAfterLogin = false;
            prepare(true, false, !!useCurrentLogin);
          }
        }, function (e) { if (sameContext(ctx)) J.reportError(J.errorText(e)); });
      }
    });
  }

  async function exportDiagnostics() {
    if (J.flow.exporting) return;
    J.flow.exporting = true;
    controls();
    try {
      var res = await window.bridge.exportDiagnostics(window.Api ? window.Api.LOCAL_VERSION : '');
      if (res && res.cancelled) return;
      if (res && res.ok) window.UI.toast('诊断包已导出到桌面。' + (res.warning || ''), 'ok');
      else window.UI.toast((res && res.error) || '导出失败', 'err');
    } catch (e) {
      window.UI.toast(J.errorText(e), 'err');
    } finally {
      J.flow.exporting = false;
      controls();
    }
  }

  function analyse() {
    try {
      var a = J.flow.attempt;
      var assistant = window.AiAssistant;
      if (!a || !window.SupportCase || typeof window.SupportCase.join !== 'function' || !assistant || typeof assistant.openCase !== 'function') {
        throw new Error('AI 助手暂不可用，可先导出进服诊断');
      }
      var timings = a.timings.slice();
      if (!a.endedAt) timings.push({ phase: J.flow.phase, elapsedMs: Math.max(0, Date.now() - a.phaseAt) });
      var caseData = window.SupportCase.join({
        id: a.id, serverId: a.serverId, serverName: a.serverName, missing: a.missing, verification: a.verification,
        preparation: a.preparation, failedPhase: a.failedPhase, phase: J.flow.phase,
        message: (J.els.info && J.els.info.textContent) || a.message, at: a.endedAt || Date.now(),
        timings: timings, gameTimings: a.gameTimings
      });
      var epoch = J.accountEpoch;
      var attempt = a;
      assistant.openCase(caseData, function () { return epoch === J.accountEpoch && J.flow.attempt === attempt; });
    } catch (e) {
      window.UI.toast(J.errorText(e), 'err');
    }
  }

  function resetFlow(accountChange) {
    dropAttempt();
    J.setPhase('idle');
    J.message('', false);
    J.flow.account = null;
    J.flow.continueAfterLogin = false;
    if (accountChange) {
      J.flow.busy = false;
      J.flow.versionConflict = '';
    }
    stop(true).catch(function () {});
    J.refreshControls();
  }

  Object.assign(J, { dropAttempt: dropAttempt, renderMissing: renderMissing, controls: controls,
    prepare: prepare, cancelWait: cancelWait, downloadMissing: downloadMissing,
    exportDiagnostics: exportDiagnostics, analyse: analyse, resetFlow: resetFlow });
})(window.JoinServerParts);
