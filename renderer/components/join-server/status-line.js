// The join page's info line and the join's phase.
(function (J) {
  'use strict';

  // ----------------------------------------------------------- info line and phase

  function message(text, isError) {
    text = text || '';
    if (J.els.missingBlock) J.els.missingBlock.hidden = !J.flow.missing.length;
    if (J.els.error) {
      J.els.error.hidden = !isError;
      J.els.error.classList.remove('is-note');
      J.setText(J.els.error, isError ? text : '');
    }
    J.setText(J.els.info, text);
    if (J.els.info) J.els.info.setAttribute('data-error', isError ? 'true' : 'false');
    if (J.flow.attempt) J.flow.attempt.message = text;
    showHelpButtons(false);
    var v = J.flow.attempt && J.flow.attempt.verification;
    J.setText(J.els.timings, v ? '模组校验 ' + (Number(v.elapsedMs || 0) / 1000).toFixed(1) + 's · 复用 ' +
      (v.reused || 0) + '/' + (v.files || 0) + ' 项' : '');
  }

  // A success whose only sign would be the hidden info line is also said in a toast.
  function announce(text) {
    message(text, false);
    if (text && window.UI && window.UI.toast) window.UI.toast(text, 'ok');
  }

  function showHelpButtons(force) {
    if (!J.els.exportBtn) return;
    var show = force || !!(J.flow.attempt && J.HELP_PHASES[J.flow.phase]);
    J.els.exportBtn.hidden = !show;
    J.els.aiBtn.hidden = !show;
  }

  function setPhase(phase) {
    var a = J.flow.attempt;
    if (a && phase !== J.flow.phase) {
      var t = Date.now();
      a.timings.push({ phase: J.flow.phase, elapsedMs: Math.max(0, t - a.phaseAt) });
      if (a.timings.length > 20) a.timings.splice(0, a.timings.length - 20);
      a.phaseAt = t;
      if (J.FAILED_PHASES[phase] && !a.failedPhase) a.failedPhase = J.flow.phase;
      if (J.FINAL_PHASES[phase]) a.endedAt = t;
    }
    J.flow.phase = phase;
    if (J.els.runtime) {
      J.els.runtime.setAttribute('data-state', phase);
      J.setText(J.els.phase, J.PHASE_LABELS[phase] || '等待游戏响应');
      if (J.els.phase) J.els.phase.setAttribute('data-phase', phase);
    }
  }

  function reportError(text) {
    setPhase('error');
    message(text, true);
  }

  Object.assign(J, { message: message, announce: announce, showHelpButtons: showHelpButtons, setPhase: setPhase,
    reportError: reportError });
})(window.JoinServerParts);
