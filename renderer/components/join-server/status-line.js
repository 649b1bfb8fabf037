// The join page's info line and the join's phase.
(function (root) {
  'use strict';

  var PHASE_LABELS = {
    idle: '等待准备', preparing: '正在核验', downloading: '正在下载所需模组', missing: '需要补齐模组',
    waiting: '等待启动游戏', waiting_game: '等待游戏响应', switching: '正在切换服务器',
    authenticating: '正在登录 BeamMP', needs_login: '需要 BeamMP 登录', joining: '正在连接',
    resources: '正在准备模组', loading_map: '正在载入地图', connected: '已进入服务器',
    cancelled: '已取消', expired: '等待已超时', error: '需要处理'
  };
  var FINAL_PHASES = { error: 1, expired: 1, needs_login: 1, connected: 1, cancelled: 1 };
  var FAILED_PHASES = { error: 1, expired: 1, needs_login: 1 };
  var HELP_PHASES = { error: 1, expired: 1, needs_login: 1, missing: 1 };

  // deps: setText(node, text).
  function createStatusLine(state, deps) {
    var setText = deps.setText;

    function message(text, isError) {
      text = text || '';
      if (state.els.missingBlock) state.els.missingBlock.hidden = !state.flow.missing.length;
      if (state.els.error) {
        state.els.error.hidden = !isError;
        state.els.error.classList.remove('is-note');
        setText(state.els.error, isError ? text : '');
      }
      setText(state.els.info, text);
      if (state.els.info) state.els.info.setAttribute('data-error', isError ? 'true' : 'false');
      if (state.flow.attempt) state.flow.attempt.message = text;
      showHelpButtons(false);
      var v = state.flow.attempt && state.flow.attempt.verification;
      setText(state.els.timings, v ? '模组校验 ' + (Number(v.elapsedMs || 0) / 1000).toFixed(1) + 's · 复用 ' +
        (v.reused || 0) + '/' + (v.files || 0) + ' 项' : '');
    }

    // A success whose only sign would be the hidden info line is also said in a toast.
    function announce(text) {
      message(text, false);
      if (text && root.UI && root.UI.toast) root.UI.toast(text, 'ok');
    }

    function showHelpButtons(force) {
      if (!state.els.exportBtn) return;
      var show = force || !!(state.flow.attempt && HELP_PHASES[state.flow.phase]);
      state.els.exportBtn.hidden = !show;
      state.els.aiBtn.hidden = !show;
    }

    function setPhase(phase) {
      var a = state.flow.attempt;
      if (a && phase !== state.flow.phase) {
        var t = Date.now();
        a.timings.push({ phase: state.flow.phase, elapsedMs: Math.max(0, t - a.phaseAt) });
        if (a.timings.length > 20) a.timings.splice(0, a.timings.length - 20);
        a.phaseAt = t;
        if (FAILED_PHASES[phase] && !a.failedPhase) a.failedPhase = state.flow.phase;
        if (FINAL_PHASES[phase]) a.endedAt = t;
      }
      state.flow.phase = phase;
      if (state.els.runtime) {
        state.els.runtime.setAttribute('data-state', phase);
        setText(state.els.phase, PHASE_LABELS[phase] || '等待游戏响应');
        if (state.els.phase) state.els.phase.setAttribute('data-phase', phase);
      }
    }

    function reportError(text) {
      setPhase('error');
      message(text, true);
    }

    // The phase's label, '' for a phase the page does not know.
    function phaseLabel(phase) {
      return PHASE_LABELS[phase] || '';
    }

    // Whether the join ends in this phase.
    function isFinal(phase) {
      return !!FINAL_PHASES[phase];
    }

    return { message: message, announce: announce, showHelpButtons: showHelpButtons, setPhase: setPhase,
      reportError: reportError, phaseLabel: phaseLabel, isFinal: isFinal };
  }

  (root.JoinServerParts = root.JoinServerParts || {}).createStatusLine = createStatusLine;
})(window);
