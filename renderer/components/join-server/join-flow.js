// The join flow: the account check, the preparation with its questions, the directory probe,
// the wait for the game, the download of missing mods with its continuation, and the help.
(function (root) {
  'use strict';

  var STALL_LABELS = {
    waiting: '等待启动游戏', waiting_game: '等待游戏响应', switching: '切换服务器', authenticating: 'BeamMP 登录',
    joining: '连接服务器', resources: '准备模组', loading_map: '载入地图'
  };

  // deps: joinActive(), selectedServer(), setText(node, text), errorText(e), the status line's
  // message(text, isError), announce(text), showHelpButtons(force), setPhase(phase),
  // reportError(text), phaseLabel(phase), isFinal(phase); refreshControls() (the whole page's
  // controls) and relabelAccount(status) (the BeamMP account button).
  function createJoinFlow(state, deps) {
    var D = root.ServerCardData;
    var el = root.Lib.el;
    var joinActive = deps.joinActive, selectedServer = deps.selectedServer, setText = deps.setText,
      errorText = deps.errorText, message = deps.message, announce = deps.announce,
      showHelpButtons = deps.showHelpButtons, setPhase = deps.setPhase, reportError = deps.reportError,
      phaseLabel = deps.phaseLabel, isFinal = deps.isFinal, refreshControls = deps.refreshControls,
      relabelAccount = deps.relabelAccount;

    function uuid() {
      if (root.crypto && typeof root.crypto.randomUUID === 'function') return root.crypto.randomUUID();
      var b = new Uint8Array(16);
      root.crypto.getRandomValues(b);
      b[6] = (b[6] & 0x0f) | 0x40;
      b[8] = (b[8] & 0x3f) | 0x80;
      var h = Array.from(b, function (x) { return (x + 256).toString(16).slice(1); }).join('');
      return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
    }

    function startAttempt(requestId) {
      var server = selectedServer();
      state.flow.attemptSeq += 1;
      state.flow.attempt = {
        id: requestId, serverId: state.selectedId, serverName: server ? D.mapTitle(server.name) : '',
        timings: [], phaseAt: Date.now(), missing: [], verification: null, preparation: null,
        message: '', gameTimings: [], failedPhase: '', endedAt: 0
      };
    }

    function dropAttempt() {
      state.flow.attempt = null;
      state.flow.missing = [];
      state.flow.queued = false;
      state.flow.continueAfterLogin = false;
      renderMissing();
    }

    function renderMissing() {
      if (!state.els.missingList) return;
      state.els.missingList.textContent = '';
      state.flow.missing.forEach(function (m) {
        var li = el('li');
        li.textContent = m && m.name != null ? String(m.name) : '';
        state.els.missingList.appendChild(li);
      });
      state.els.missingBlock.hidden = !state.flow.missing.length;
    }

    function controls() {
      if (!state.els.start) return;
      var active = joinActive();
      state.els.start.disabled = active || !state.catalogReady || !state.selectedId;
      var label = '一键进服';
      if (state.flow.directoryProbe) label = '正在验证游戏目录…';
      else if (state.flow.phase === 'preparing') label = '正在校验…';
      else if (state.flow.downloadContinuation) label = '下载后继续进服…';
      else if (state.flow.current) label = '等待游戏响应…';
      setText(state.els.start, label);
      state.els.cancel.disabled = !active;
      state.els.download.hidden = !state.flow.missing.length;
      state.els.download.disabled = active || !state.catalogReady || state.flow.queued || !!state.flow.versionConflict;
      setText(state.els.download, state.flow.queued ? '已加入下载' : '补齐并继续进服');
      state.els.exportBtn.disabled = state.flow.exporting;
    }

    function stopProgress() {
      var un = state.flow.unlistenProgress;
      state.flow.unlistenProgress = null;
      if (typeof un === 'function') { try { un(); } catch (e) { /* already gone */ } }
      if (state.els.check) state.els.check.hidden = true;
    }

    function listenProgress(requestId) {
      stopProgress();
      var cancelled = false;
      var holder = function () { cancelled = true; };
      state.flow.unlistenProgress = holder;
      Promise.resolve(root.bridge.joinListen(function (p) {
        if (!p || p.requestId !== requestId || state.flow.current !== requestId) return;
        var v = p.verification && typeof p.verification === 'object' ? p.verification : null;
        if (v) {
          if (state.flow.attempt) state.flow.attempt.verification = v;
          message('模组核验完成', false);
        } else {
          var n = p.completed != null ? p.completed : (Number(p.checked) || 0) + 1;
          message('正在核验 ' + n + '/' + p.total + '：' + p.name, false);
        }
        state.els.check.hidden = false;
        state.els.check.max = Math.max(1, (v && v.files) || p.total || 1);
        state.els.check.value = (v && v.files) || p.completed || p.checked || 0;
      })).then(function (un) {
        if (cancelled || state.flow.unlistenProgress !== holder) { if (typeof un === 'function') un(); return; }
        state.flow.unlistenProgress = un;
      }, function () {});
    }

    function sameContext(ctx) {
      return ctx.epoch === state.accountEpoch && ctx.continuation === state.flow.continuationEpoch && ctx.selected === state.selectedId;
    }

    function captureContext() {
      return { epoch: state.accountEpoch, continuation: state.flow.continuationEpoch, selected: state.selectedId };
    }

    async function readAccount() {
      var acc = root.BeammpAccount;
      var status = acc && typeof acc.status === 'function' ? await acc.status() : await root.bridge.joinAccountStatus();
      return status;
    }

    async function prepare(skipAccount, allowCreate, useCurrentLogin) {
      if (joinActive() || !state.catalogReady || !state.selectedId) return;
      var ctx = captureContext();
      if (!skipAccount) {
        var status;
        try {
          status = await readAccount();
        } catch (e) {
          if (sameContext(ctx)) reportError(errorText(e));
          controls();
          return;
        }
        if (!sameContext(ctx)) return;
        state.flow.account = status;
        relabelAccount(status);
        if (!status || (!status.authorized && !status.gameRunning)) {
          openLogin(true);
          return;
        }
        if (joinActive()) return;
      }
      state.flow.busy = true;
      state.flow.missing = [];
      state.flow.queued = false;
      state.flow.versionConflict = '';
      renderMissing();
      var requestId = uuid();
      state.flow.current = requestId;
      startAttempt(requestId);
      var mySeq = state.flow.attemptSeq;
      setPhase('preparing');
      message('正在检查下载任务和本机模组…', false);
      refreshControls();
      try {
        try { await root.bridge.joinCancel(); } catch (e) { /* nothing to drop */ }
        if (state.flow.current !== requestId) return;
        listenProgress(requestId);
        var res;
        try {
          res = await root.bridge.joinPrepare(state.selectedId, requestId, !!allowCreate, !!useCurrentLogin);
        } catch (e) {
          if (state.flow.current === requestId) {
            reportError(errorText(e));
            stop(true).catch(function () {});
          }
          return;
        }
        if (state.flow.current !== requestId) return;
        if (state.flow.attempt && res && res.preparation) state.flow.attempt.preparation = res.preparation;
        await handlePrepared(res || {}, requestId, ctx, useCurrentLogin);
      } finally {
        // A restart from inside (the helper setup) owns the flags from here on.
        if (state.flow.attemptSeq === mySeq) {
          state.flow.busy = false;
          if (state.els.check) state.els.check.hidden = true;
        }
        refreshControls();
      }
    }

    function endPreparation() {
      state.flow.current = null;
      state.flow.busy = false;
      stopProgress();
    }

    function confirmText(title, lines, okText) {
      return root.UI.confirm({ title: title, message: lines.join('\n'), okText: okText });
    }

    async function reRenderSettings() {
      var page = root.SettingsPage;
      if (page && typeof page.render === 'function') { try { await page.render(); } catch (e) { /* optional */ } }
    }

    // Asks the player to confirm a folder the preparation found and saves it; the join is then
    // started again by hand. ask: title, lines, okText, key, value, done, declined and
    // sameServer (the answer counts only while the same server is selected).
    async function confirmFolder(ctx, ask) {
      endPreparation();
      refreshControls();
      var ok = await confirmText(ask.title, ask.lines, ask.okText);
      if (ok && ctx.epoch === state.accountEpoch && (!ask.sameServer || ctx.selected === state.selectedId)) {
        try {
          root.CFG = await root.bridge.setConfig(ask.key, ask.value);
        } catch (e) { reportError(errorText(e)); return; }
        await reRenderSettings();
        setPhase('idle');
        announce(ask.done);
      } else if (ctx.epoch === state.accountEpoch) {
        setPhase('idle');
        message(ask.declined, false);
      }
    }

    async function handlePrepared(res, requestId, ctx, useCurrentLogin) {
      var show = root.Lib.displayPath;
      if (res.launcherDirectoryConfirmationRequired) {
        await confirmFolder(ctx, {
          title: '确认 BeamMP 启动器工作目录', okText: '确认此目录', sameServer: true,
          lines: [String(res.message || ''), '待确认目录：' + show(res.workingDirectory),
            '应为当前启动器实际使用、包含 Resources 文件夹的目录。若不一致，请取消并到设置选择正确工作目录。'],
          key: 'launcherWorkingDir', value: res.workingDirectory,
          done: '工作目录已确认，请再次点击一键进服；保存的 BeamMP 授权将正常复用。',
          declined: '未确认工作目录，未发送保存授权。请到设置核对后再进服。'
        });
        return;
      }
      if (res.directorySelectionRequired) {
        await confirmFolder(ctx, {
          title: '使用已确认的游戏目录', okText: '使用此目录', sameServer: false,
          lines: [String(res.message || ''), show(res.detectedDirectory)],
          key: 'offlineModsPath', value: res.detectedDirectory,
          done: '已保存实际游戏用户目录，请再次点击一键进服；首次安装辅助组件前需关闭游戏。',
          declined: '未更改游戏用户目录。'
        });
        return;
      }
      if (res.directoryVerificationRequired) {
        endPreparation();
        var probeId = res.probe && typeof res.probe.probeId === 'string' ? res.probe.probeId : '';
        if (probeId) {
          watchDirectoryProbe(probeId, state.accountEpoch);
          return;
        }
        reportError(res.message || '需要确认当前游戏用户目录。');
        refreshControls();
        // Several installations' folders compete and nothing tells which one is played: the
        // player chooses on the settings page, where each path names its installation.
        var choices = Array.isArray(res.installationChoices) ? res.installationChoices.filter(function (c) {
          return c && typeof c.directory === 'string' && typeof c.installation === 'string';
        }) : [];
        if (choices.length > 1) {
          var okChoose = await confirmText('选择你在用的游戏安装', [String(res.message || '')].concat(choices.map(function (c) {
            return c.installation + '：' + show(c.directory);
          })), '前往设置选择');
          if (okChoose && ctx.epoch === state.accountEpoch && root.App && typeof root.App.go === 'function') root.App.go('settings');
          return;
        }
        if (res.canProbe !== true) return;
        var okProbe = await confirmText('验证游戏用户目录', [String(res.message || '无法确认当前用户目录。'),
          '优先候选：' + show(res.candidate),
          '确认后只放置1个临时探针并打开BeamMP启动器，请自行选择游戏启动方式。探针只向游戏日志输出随机标识，不读取其他文件、不联网；验证成功后保存此目录。20分钟未确认或取消时仅清理登记且身份和内容匹配的探针；24小时最多尝试3个已有候选目录。'],
          '验证目录');
        if (!okProbe || ctx.selected !== state.selectedId || ctx.epoch !== state.accountEpoch || joinActive()) return;
        await startProbe();
        return;
      }
      if (res.setupRequired) {
        endPreparation();
        refreshControls();
        var okSetup = await confirmText('安装一键进服辅助组件', [String(res.message || '') + '：' + show(res.directory)], '安装并继续');
        if (okSetup && ctx.selected === state.selectedId && ctx.epoch === state.accountEpoch) {
          state.flow.busy = false;
          prepare(true, true, useCurrentLogin);
        } else if (ctx.epoch === state.accountEpoch) {
          setPhase('idle');
          message('已取消安装辅助组件，已下载的服务器模组保留。', false);
        }
        return;
      }
      if (res.ready === false) {
        state.flow.missing = Array.isArray(res.missing) ? res.missing.slice() : [];
        if (state.flow.attempt) state.flow.attempt.missing = state.flow.missing.map(function (m) { return m && m.name; });
        try {
          if (root.DownloadPage && typeof root.DownloadPage.checkServerBundle === 'function') {
            await root.DownloadPage.checkServerBundle(state.flow.missing);
          }
        } catch (e) {
          state.flow.versionConflict = errorText(e);
        }
        if (state.flow.current !== requestId) return;
        setPhase('missing');
        renderMissing();
        if (state.flow.versionConflict) message(state.flow.versionConflict, true);
        else message('还有 ' + state.flow.missing.length + ' 个模组需要补齐或更新。可下载完成后继续进服。', false);
        state.flow.current = null;
        stopProgress();
        return;
      }
      if (res.ready === true) {
        setPhase('waiting');
        message(res.message || '', false);
        stopProgress();
        poll(requestId);
        return;
      }
      endPreparation();
      reportError('进服准备结果无效');
    }

    async function startProbe() {
      var ctx = captureContext();
      state.flow.busy = true;
      refreshControls();
      try {
        var res = await root.bridge.gameDirectoryProbe('start');
        if (ctx.epoch !== state.accountEpoch || ctx.continuation !== state.flow.continuationEpoch) {
          try { await root.bridge.gameDirectoryProbe('cancel', res && res.probeId); } catch (e) {
            root.UI.toast('探针清理未确认：' + errorText(e) + '；不会新增探针。', 'err');
          }
          return;
        }
        message(res && res.message ? res.message : '', false);
        if (res && typeof res.probeId === 'string' && res.probeId) watchDirectoryProbe(res.probeId, state.accountEpoch);
      } catch (e) {
        if (ctx.epoch === state.accountEpoch) reportError(errorText(e));
      } finally {
        state.flow.busy = false;
        refreshControls();
      }
    }

    function watchDirectoryProbe(probeId, epoch) {
      clearTimeout(state.flow.probeTimer);
      state.flow.directoryProbe = probeId;
      state.flow.probeEpoch = epoch;
      refreshControls();
      var tick = async function () {
        state.flow.probeTimer = 0;
        if (state.flow.directoryProbe !== probeId || epoch !== state.accountEpoch || state.flow.probePolling) return;
        state.flow.probePolling = true;
        var res;
        try {
          res = await root.bridge.gameDirectoryProbe('status', probeId);
        } catch (e) {
          state.flow.probePolling = false;
          if (state.flow.directoryProbe !== probeId || epoch !== state.accountEpoch) return;
          reportError('目录验证暂停：' + errorText(e) + '。可关闭游戏后点击取消重试清理；不会新增探针。');
          refreshControls();
          return;
        }
        state.flow.probePolling = false;
        if (state.flow.directoryProbe !== probeId || epoch !== state.accountEpoch) return;
        res = res || {};
        message(res.message || '', res.state === 'unconfirmed');
        if (res.state === 'waiting') {
          state.flow.probeTimer = setTimeout(tick, 2000);
          return;
        }
        state.flow.directoryProbe = null;
        refreshControls();
        if (res.state === 'verified' && typeof res.directory === 'string' && res.directory) {
          try {
            var cfg = await root.bridge.setConfig('offlineModsPath', res.directory);
            if (epoch !== state.accountEpoch) return;
            if (!cfg || cfg.offlineModsPath !== res.directory) throw new Error('已验证目录未能保存，请到设置中核对。');
            root.CFG = cfg;
            announce(res.message || '');
            await reRenderSettings();
            setPhase('idle');
          } catch (e) {
            if (epoch !== state.accountEpoch) return;
            var text = errorText(e);
            reportError(text === '已验证目录未能保存，请到设置中核对。' ? text :
              '目录结果未能保存：' + text + '。临时探针已完成清理，请到设置中核对目录。');
          }
          refreshControls();
          return;
        }
        setPhase(res.state === 'verified' ? 'idle' : 'error');
        if (res.state !== 'verified') message(res.message || '', true);
        refreshControls();
      };
      tick();
    }

    function poll(requestId) {
      clearTimeout(state.flow.pollTimer);
      state.flow.waitProgress = { signature: '', at: Date.now() };
      var tick = async function () {
        state.flow.pollTimer = 0;
        if (state.flow.current !== requestId || state.flow.polling) return;
        state.flow.polling = true;
        var ans;
        try {
          ans = await root.bridge.joinStatus(requestId);
        } catch (e) {
          state.flow.polling = false;
          if (state.flow.current !== requestId) return;
          reportError(errorText(e));
          stop(true).catch(function () {});
          return;
        }
        state.flow.polling = false;
        if (state.flow.current !== requestId) return;
        ans = ans || {};
        var a = state.flow.attempt;
        if (a) {
          if (typeof ans.message === 'string') a.message = ans.message;
          if (Array.isArray(ans.timings)) a.gameTimings = ans.timings;
          if (typeof ans.failedPhase === 'string' && phaseLabel(ans.failedPhase)) a.failedPhase = ans.failedPhase;
        }
        var phase = typeof ans.state === 'string' ? ans.state : 'waiting_game';
        setPhase(phase);
        showWaitStatus(ans, phase);
        if (isFinal(phase)) {
          var epoch = state.accountEpoch;
          await stop(phase !== 'connected').catch(function () {});
          if (phase === 'connected' && epoch === state.accountEpoch) root.UI.toast(phaseLabel('connected'), 'ok');
          if (phase === 'needs_login' && epoch === state.accountEpoch) openLogin(true);
          refreshControls();
          return;
        }
        state.flow.pollTimer = setTimeout(tick, 500);
      };
      tick();
    }

    function showWaitStatus(ans, phase) {
      var sig = JSON.stringify([phase, ans.loadingMessage || '', ans.checked, ans.total, ans.stage]);
      var t = Date.now();
      if (sig !== state.flow.waitProgress.signature) state.flow.waitProgress = { signature: sig, at: t };
      var threshold = phase === 'loading_map' ? 180000 : (phase === 'resources' || phase === 'waiting' || phase === 'waiting_game' ? 120000 : 90000);
      var idle = t - state.flow.waitProgress.at;
      var stalled = !!STALL_LABELS[phase] && idle >= threshold;
      var text = String(ans.message || '');
      if (ans.warning) text += '；' + ans.warning;
      if (stalled) {
        text += '；' + STALL_LABELS[phase] + '阶段已 ' + Math.floor(idle / 1000) + ' 秒未收到新的进度，可继续等待或导出进服诊断。尚不能判定失败。';
      }
      var asError = phase === 'error' || phase === 'expired';
      message(text, asError || stalled);
      if (stalled && !asError) {
        state.els.error.classList.add('is-note');
        showHelpButtons(true);
      }
    }

    async function stop(cancel) {
      if (cancel === undefined) cancel = true;
      clearTimeout(state.flow.probeTimer);
      state.flow.probeTimer = 0;
      if (state.flow.directoryProbe && cancel && state.flow.probeEpoch === state.accountEpoch) {
        try {
          await root.bridge.gameDirectoryProbe('cancel', state.flow.directoryProbe);
        } catch (e) {
          refreshControls();
          throw new Error('探针清理未确认：' + errorText(e) + '；不会自动新增探针。');
        }
      }
      state.flow.directoryProbe = null;
      if (state.flow.downloadContinuation) {
        state.flow.continuationEpoch += 1;
        state.flow.downloadContinuation = null;
      }
      clearTimeout(state.flow.contTimer);
      clearTimeout(state.flow.pollTimer);
      state.flow.contTimer = state.flow.pollTimer = 0;
      state.flow.current = null;
      stopProgress();
      try {
        return await (cancel ? root.bridge.joinCancel() : root.bridge.joinFinish());
      } finally {
        refreshControls();
      }
    }

    async function cancelWait() {
      var continuing = !!state.flow.downloadContinuation;
      try {
        var res = await stop(true);
        state.flow.queued = false;
        state.flow.continueAfterLogin = false;
        setPhase('cancelled');
        message(continuing ? '已取消下载后自动进服；下载任务仍保留在下载站。' :
          (res && res.message ? res.message : '已停止等待；如游戏已开始载入，请确认游戏中的连接状态。'), false);
      } catch (e) {
        reportError('取消失败：' + errorText(e));
      }
      refreshControls();
    }

    async function downloadMissing() {
      if (state.flow.busy || state.flow.current || !state.flow.missing.length) return;
      state.flow.busy = true;
      refreshControls();
      var plan = {
        generation: state.flow.continuationEpoch, serverId: state.selectedId, epoch: state.accountEpoch,
        path: (root.CFG && root.CFG.dlPath) || '', required: state.flow.missing.map(function (m) { return Object.assign({}, m); })
      };
      try {
        var n = await root.DownloadPage.startServerBundle(plan.required);
        if (plan.generation !== state.flow.continuationEpoch || plan.serverId !== state.selectedId || plan.epoch !== state.accountEpoch ||
            plan.path !== ((root.CFG && root.CFG.dlPath) || '')) return;
        state.flow.queued = true;
        state.flow.downloadContinuation = plan;
        setPhase('downloading');
        message('已安排 ' + n + ' 个模组下载，完成后会重新校验并继续进服；可随时取消等待。', false);
        state.flow.contTimer = setTimeout(function () { checkContinuation(plan); }, 1000);
      } catch (e) {
        reportError(errorText(e));
      } finally {
        state.flow.busy = false;
        refreshControls();
      }
    }

    function dropContinuation() {
      state.flow.continuationEpoch += 1;
      state.flow.downloadContinuation = null;
      clearTimeout(state.flow.contTimer);
      state.flow.contTimer = 0;
    }

    function checkContinuation(plan) {
      state.flow.contTimer = 0;
      if (state.flow.downloadContinuation !== plan || state.flow.contChecking) return;
      try {
        if (plan.epoch !== state.accountEpoch || plan.serverId !== state.selectedId || plan.path !== ((root.CFG && root.CFG.dlPath) || '')) {
          dropContinuation();
          setPhase('cancelled');
          message('账号、服务器或模组目录已变化，已取消下载后自动进服。', false);
          refreshControls();
          return;
        }
        var page = root.DownloadPage;
        var st = page.serverBundleStatus(plan.required) || {};
        if (st.state === 'ready') {
          var others = (page.state && page.state.tasks || []).some(function (t) {
            return t && (t.status === 'downloading' || t.status === 'queued' || t.status === 'paused');
          });
          if (others) {
            message('本服模组已下载完成；请先完成或取消其他下载任务，再继续进服。', false);
          } else {
            dropContinuation();
            message('模组下载完成，正在重新核验目标服务器…', false);
            refreshControls();
            prepare(false, false, false);
            return;
          }
        } else if (st.state === 'failed' || st.state === 'changed') {
          dropContinuation();
          setPhase('missing');
          message(st.message || '', true);
          refreshControls();
          return;
        } else if (st.state === 'paused') {
          message(st.message || '', false);
        } else {
          message('正在下载所需模组，完成后会重新校验并继续进服', false);
        }
        state.flow.contTimer = setTimeout(function () { checkContinuation(plan); }, 1000);
      } catch (e) {
        dropContinuation();
        reportError('下载续接检查失败：' + errorText(e));
        refreshControls();
      }
    }

    // The account panel; after a login the join continues without asking for the status again.
    function openLogin(continueAfter) {
      state.flow.continueAfterLogin = !!continueAfter;
      var acc = root.BeammpAccount;
      if (!acc || typeof acc.open !== 'function') {
        reportError('BeamMP 账号面板暂不可用');
        return;
      }
      var ctx = captureContext();
      acc.open({
        onReady: function (useCurrentLogin) {
          Promise.resolve().then(readAccount).then(function (status) {
            if (!sameContext(ctx)) return;
            state.flow.account = status;
            relabelAccount(status);
            if (state.flow.continueAfterLogin) {
              state.flow.continueAfterLogin = false;
              prepare(true, false, !!useCurrentLogin);
            }
          }, function (e) { if (sameContext(ctx)) reportError(errorText(e)); });
        }
      });
    }

    async function exportDiagnostics() {
      if (state.flow.exporting) return;
      state.flow.exporting = true;
      controls();
      try {
        var res = await root.bridge.exportDiagnostics(root.Api ? root.Api.LOCAL_VERSION : '');
        if (res && res.cancelled) return;
        if (res && res.ok) root.UI.toast('诊断包已导出到桌面。' + (res.warning || ''), 'ok');
        else root.UI.toast((res && res.error) || '导出失败', 'err');
      } catch (e) {
        root.UI.toast(errorText(e), 'err');
      } finally {
        state.flow.exporting = false;
        controls();
      }
    }

    function analyse() {
      try {
        var a = state.flow.attempt;
        var assistant = root.AiAssistant;
        if (!a || !root.SupportCase || typeof root.SupportCase.join !== 'function' || !assistant || typeof assistant.openCase !== 'function') {
          throw new Error('AI 助手暂不可用，可先导出进服诊断');
        }
        var timings = a.timings.slice();
        if (!a.endedAt) timings.push({ phase: state.flow.phase, elapsedMs: Math.max(0, Date.now() - a.phaseAt) });
        var caseData = root.SupportCase.join({
          id: a.id, serverId: a.serverId, serverName: a.serverName, missing: a.missing, verification: a.verification,
          preparation: a.preparation, failedPhase: a.failedPhase, phase: state.flow.phase,
          message: (state.els.info && state.els.info.textContent) || a.message, at: a.endedAt || Date.now(),
          timings: timings, gameTimings: a.gameTimings
        });
        var epoch = state.accountEpoch;
        var attempt = a;
        assistant.openCase(caseData, function () { return epoch === state.accountEpoch && state.flow.attempt === attempt; });
      } catch (e) {
        root.UI.toast(errorText(e), 'err');
      }
    }

    function resetFlow(accountChange) {
      dropAttempt();
      setPhase('idle');
      message('', false);
      state.flow.account = null;
      state.flow.continueAfterLogin = false;
      if (accountChange) {
        state.flow.busy = false;
        state.flow.versionConflict = '';
      }
      stop(true).catch(function () {});
      refreshControls();
    }

    return { dropAttempt: dropAttempt, renderMissing: renderMissing, controls: controls,
      prepare: prepare, cancelWait: cancelWait, downloadMissing: downloadMissing,
      exportDiagnostics: exportDiagnostics, analyse: analyse, resetFlow: resetFlow };
  }

  (root.JoinServerParts = root.JoinServerParts || {}).createJoinFlow = createJoinFlow;
})(window);
