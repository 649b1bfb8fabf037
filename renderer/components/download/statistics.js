// The statistics column: total progress, speed samples and frames, the page's repeating work
// and the online count and traffic.
(function (root) {
  'use strict';

  const parts = root.DownloadParts = root.DownloadParts || {};

  // data: {state, els}; deps: {rules, basics}.
  parts.createStatistics = function createStatistics(data, deps) {
    const { state, els } = data;
    const { rules, basics } = deps;
    let fadeTimer = null;
    let frameReq = 0;
    // Repeating work of the page. While the window is hidden only what running downloads need
    // keeps going (`keep` says when); the rest stops and catches up once the page is seen again.
    const repeats = [];

    function drawCharts() {
      if (!root.Charts) return;
      root.Charts.speedGauge(els.gauge, state.gaugeVal);
      state.gaugeDrawn = state.gaugeVal;
      root.Charts.lineChart(els.line, state.samples);
      root.Charts.trafficBar(els.quota, state.traffic.usedGB, state.traffic.quotaGB, { unavailable: !!state.traffic.unavailable });
    }

    function updateTotal() {
      if (!els.total) return;
      const r = rules.totalProgress(state.tasks, state.totalProgressKey, state.totalProgressPeak);
      state.totalProgressKey = r.key;
      state.totalProgressPeak = r.peak;
      const running = basics.anyDownloading();
      const busy = state.tasks.some((t) => rules.isActiveStatus(t.status) || t.status === rules.ST.PAUSED);
      if (fadeTimer) { clearTimeout(fadeTimer); fadeTimer = null; }
      drawTotal(r.value, running, busy);
      if (r.value >= 0) updateEta();
      // A batch that ended with a failure fades too; the failed rows and the retry button remain.
      if (!busy && r.value >= 0) {
        fadeTimer = setTimeout(() => { fadeTimer = null; drawTotal(-1, false, false); }, 2500);
      }
    }

    function drawTotal(value, running, busy) {
      const bar = els.total;
      bar.setAttribute('data-progress', String(value));
      bar.setAttribute('data-running', running ? 'true' : 'false');
      if (value < 0) {
        els.totalFill.style.width = '0%';
        bar.classList.remove('active', 'shown');
        bar.removeAttribute('title');
      } else {
        els.totalFill.style.width = value.toFixed(1) + '%';
        bar.classList.add('shown');
        bar.classList.toggle('active', busy);
        bar.title = '下载总进度 ' + Math.round(value) + '%';
      }
      if (root.LensUI && typeof root.LensUI.setProgress === 'function') {
        try { root.LensUI.setProgress(bar, value, running); } catch (_) { /* optional adapter */ }
      }
    }

    function updateEta() {
      basics.setText(els.eta, '剩余 ' + rules.remainingText(state.tasks, state.mods));
    }

    function sample() {
      const v = state.tasks.filter((t) => t.status === rules.ST.DOWNLOADING).reduce((a, t) => a + (Number(t.speedMBs) || 0), 0);
      const before = state.samples.slice();
      state.samples.push(v);
      while (state.samples.length > 60) state.samples.shift();
      state.liveSpeed = v;
      // An idle minute of zeros stays the same line: nothing to redraw.
      if (before.length !== state.samples.length || before.some((x, i) => x !== state.samples[i])) {
        state.samplesDirty = true;
      }
      if (state.samplesDirty || state.gaugeVal !== v) wakeFrames();
      updateEta();
      basics.syncScroll();
      if (!samplingWanted()) syncRepeats();
    }

    // The sampler runs while a download runs and until its speeds have left the line's minute;
    // after that every sample would be the same zero. A starting download wakes it again.
    function samplingWanted() {
      return basics.anyDownloading() || state.samples.length < 60 || state.samples.some((x) => x !== 0);
    }

    // The frame loop runs only while the gauge eases or the line waits to be drawn.
    function wakeFrames() {
      if (frameReq || (root.document && root.document.visibilityState === 'hidden')) return;
      frameReq = root.requestAnimationFrame(frame);
    }

    function frame(ts) {
      frameReq = 0;
      const dt = state.lastFrameT ? Math.max(0, Math.min(100, ts - state.lastFrameT)) : 0;
      state.lastFrameT = ts;
      const k = 1 - Math.exp(-dt / 120);
      const target = state.liveSpeed;
      if (Math.abs(target - state.gaugeVal) <= 0.005) state.gaugeVal = target;
      else state.gaugeVal += (target - state.gaugeVal) * k;
      if (Math.abs(state.gaugeVal - state.gaugeDrawn) > 0.05 || state.gaugeDrawn < 0) {
        state.gaugeDrawn = state.gaugeVal;
        if (root.Charts) root.Charts.speedGauge(els.gauge, state.gaugeVal);
      }
      if (state.samplesDirty) {
        state.samplesDirty = false;
        if (root.Charts) root.Charts.lineChart(els.line, state.samples);
      }
      if (state.gaugeVal !== state.liveSpeed) {
        wakeFrames();
      } else {
        state.lastFrameT = 0;  // the next run starts with a frame of no elapsed time
      }
    }

    // `when` says whether the work is wanted at all; `keep` whether it goes on while hidden.
    function repeat(ms, fn, keep, when) { repeats.push({ ms, fn, keep: keep || null, when: when || null, id: 0 }); }

    function syncRepeats() {
      const hidden = root.document && root.document.visibilityState === 'hidden';
      for (const r of repeats) {
        const run = (r.when === null || r.when()) && (!hidden || (r.keep !== null && r.keep()));
        if (run && !r.id) r.id = setInterval(r.fn, r.ms);
        else if (!run && r.id) { clearInterval(r.id); r.id = 0; }
      }
    }

    function onVisibility() {
      syncRepeats();
      if (root.document.visibilityState === 'hidden') return;
      // Seen again: the samples resume and anything that changed meanwhile is drawn.
      sample();
      wakeFrames();
    }

    function showOnline(v) {
      if (!els.online) return;
      const n = Number(v);
      basics.setText(els.online, '并行下载 ' + (v != null && v !== '' && Number.isFinite(n) && n >= 0 ? String(n) : '—') + ' 人');
    }

    function refreshOnline(force) {
      if (state.statsBusy) { if (force) state.statsDirty = true; return; }
      state.statsBusy = true;
      state.statsDirty = false;
      const downloading = basics.anyDownloading();
      const p = downloading ? root.Api.dlHeartbeat() : root.Api.getServerStats();
      Promise.resolve(p).then((data) => {
        if (state.statsDirty || downloading !== basics.anyDownloading()) return;
        showOnline(data && data.activeDownloaders);
      }, () => {
        if (state.statsDirty || downloading !== basics.anyDownloading()) return;
        showOnline(null);
      }).finally(() => {
        state.statsBusy = false;
        if (state.statsDirty) refreshOnline(true);
      });
    }

    async function refreshTraffic() {
      let t;
      try { t = await root.Api.getTraffic(); } catch (_) { t = null; }
      const used = t && Number.isFinite(Number(t.usedGB)) ? Number(t.usedGB) : 0;
      const quota = t && Number.isFinite(Number(t.quotaGB)) ? Number(t.quotaGB) : 0;
      const unavailable = !t || !!t.unavailable;
      const same = state.traffic.usedGB === used && state.traffic.quotaGB === quota &&
        !!state.traffic.unavailable === unavailable && els.quota && els.quota.firstChild;
      state.traffic = unavailable ? { usedGB: used, quotaGB: quota, unavailable: true } : { usedGB: used, quotaGB: quota };
      if (root.Charts && els.quota && !same) root.Charts.trafficBar(els.quota, used, quota, { unavailable });
      if (!state.quotaWarned && quota > 0 && used / quota >= 0.9) {
        state.quotaWarned = true;
        basics.toast('今日下载流量即将用完，请留意', 'err');
      }
      return state.traffic;
    }

    return {
      drawCharts, updateTotal, sample, samplingWanted, wakeFrames, repeat, syncRepeats, onVisibility,
      refreshOnline, refreshTraffic,
      // A frame asked for and not yet drawn.
      framePending: () => frameReq !== 0
    };
  };
})(typeof window !== 'undefined' ? window : globalThis);
