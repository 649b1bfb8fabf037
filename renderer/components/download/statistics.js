// The statistics column: total progress, speed samples and frames, the page's repeating work
// and the online count and traffic.
(function (root) {
  'use strict';

  const D = root.DownloadPageParts;

  D.updateTotal = function updateTotal() {
    if (!D.els.total) return;
    const r = D.totalProgress(D.state.tasks, D.state.totalProgressKey, D.state.totalProgressPeak);
    D.state.totalProgressKey = r.key;
    D.state.totalProgressPeak = r.peak;
    const running = D.anyDownloading();
    const busy = D.state.tasks.some((t) => D.isActiveStatus(t.status) || t.status === D.ST.PAUSED);
    if (D.fadeTimer) { clearTimeout(D.fadeTimer); D.fadeTimer = null; }
    D.drawTotal(r.value, running, busy);
    if (r.value >= 0) D.updateEta();
    // A batch that ended with a failure fades too; the failed rows and the retry button remain.
    if (!busy && r.value >= 0) {
      D.fadeTimer = setTimeout(() => { D.fadeTimer = null; D.drawTotal(-1, false, false); }, 2500);
    }
  };

  D.drawTotal = function drawTotal(value, running, busy) {
    const bar = D.els.total;
    bar.setAttribute('data-progress', String(value));
    bar.setAttribute('data-running', running ? 'true' : 'false');
    if (value < 0) {
      D.els.totalFill.style.width = '0%';
      bar.classList.remove('active', 'shown');
      bar.removeAttribute('title');
    } else {
      D.els.totalFill.style.width = value.toFixed(1) + '%';
      bar.classList.add('shown');
      bar.classList.toggle('active', busy);
      bar.title = '下载总进度 ' + Math.round(value) + '%';
    }
    if (root.LensUI && typeof root.LensUI.setProgress === 'function') {
      try { root.LensUI.setProgress(bar, value, running); } catch (_) { /* optional adapter */ }
    }
  };

  D.updateEta = function updateEta() {
    D.setText(D.els.eta, '剩余 ' + D.remainingText(D.state.tasks, D.state.mods));
  };

  D.sample = function sample() {
    const v = D.state.tasks.filter((t) => t.status === D.ST.DOWNLOADING).reduce((a, t) => a + (Number(t.speedMBs) || 0), 0);
    const before = D.state.samples.slice();
    D.state.samples.push(v);
    while (D.state.samples.length > 60) D.state.samples.shift();
    D.state.liveSpeed = v;
    // An idle minute of zeros stays the same line: nothing to redraw.
    if (before.length !== D.state.samples.length || before.some((x, i) => x !== D.state.samples[i])) {
      D.state.samplesDirty = true;
    }
    if (D.state.samplesDirty || D.state.gaugeVal !== v) D.wakeFrames();
    D.updateEta();
    D.syncScroll();
    if (!D.samplingWanted()) D.syncRepeats();
  };

  // The sampler runs while a download runs and until its speeds have left the line's minute;
  // after that every sample would be the same zero. A starting download wakes it again.
  D.samplingWanted = function samplingWanted() {
    return D.anyDownloading() || D.state.samples.length < 60 || D.state.samples.some((x) => x !== 0);
  };

  // The frame loop runs only while the gauge eases or the line waits to be drawn.
  D.wakeFrames = function wakeFrames() {
    if (D.frameReq || (root.document && root.document.visibilityState === 'hidden')) return;
    D.frameReq = root.requestAnimationFrame(D.frame);
  };

  D.frame = function frame(ts) {
    D.frameReq = 0;
    const dt = D.state.lastFrameT ? Math.max(0, Math.min(100, ts - D.state.lastFrameT)) : 0;
    D.state.lastFrameT = ts;
    const k = 1 - Math.exp(-dt / 120);
    const target = D.state.liveSpeed;
    if (Math.abs(target - D.state.gaugeVal) <= 0.005) D.state.gaugeVal = target;
    else D.state.gaugeVal += (target - D.state.gaugeVal) * k;
    if (Math.abs(D.state.gaugeVal - D.state.gaugeDrawn) > 0.05 || D.state.gaugeDrawn < 0) {
      D.state.gaugeDrawn = D.state.gaugeVal;
      if (root.Charts) root.Charts.speedGauge(D.els.gauge, D.state.gaugeVal);
    }
    if (D.state.samplesDirty) {
      D.state.samplesDirty = false;
      if (root.Charts) root.Charts.lineChart(D.els.line, D.state.samples);
    }
    if (D.state.gaugeVal !== D.state.liveSpeed) {
      D.wakeFrames();
    } else {
      D.state.lastFrameT = 0;  // the next run starts with a frame of no elapsed time
    }
  };

  // `when` says whether the work is wanted at all; `keep` whether it goes on while hidden.
  D.repeat = function repeat(ms, fn, keep, when) { D.repeats.push({ ms, fn, keep: keep || null, when: when || null, id: 0 }); };

  D.syncRepeats = function syncRepeats() {
    const hidden = root.document && root.document.visibilityState === 'hidden';
    for (const r of D.repeats) {
      const run = (r.when === null || r.when()) && (!hidden || (r.keep !== null && r.keep()));
      if (run && !r.id) r.id = setInterval(r.fn, r.ms);
      else if (!run && r.id) { clearInterval(r.id); r.id = 0; }
    }
  };

  D.onVisibility = function onVisibility() {
    D.syncRepeats();
    if (root.document.visibilityState === 'hidden') return;
    // Seen again: the samples resume and anything that changed meanwhile is drawn.
    D.sample();
    D.wakeFrames();
  };

  D.showOnline = function showOnline(v) {
    if (!D.els.online) return;
    const n = Number(v);
    D.setText(D.els.online, '并行下载 ' + (v != null && v !== '' && Number.isFinite(n) && n >= 0 ? String(n) : '—') + ' 人');
  };

  D.refreshOnline = function refreshOnline(force) {
    if (D.state.statsBusy) { if (force) D.state.statsDirty = true; return; }
    D.state.statsBusy = true;
    D.state.statsDirty = false;
    const downloading = D.anyDownloading();
    const p = downloading ? root.Api.dlHeartbeat() : root.Api.getServerStats();
    Promise.resolve(p).then((data) => {
      if (D.state.statsDirty || downloading !== D.anyDownloading()) return;
      D.showOnline(data && data.activeDownloaders);
    }, () => {
      if (D.state.statsDirty || downloading !== D.anyDownloading()) return;
      D.showOnline(null);
    }).finally(() => {
      D.state.statsBusy = false;
      if (D.state.statsDirty) D.refreshOnline(true);
    });
  };

  D.refreshTraffic = async function refreshTraffic() {
    let t;
    try { t = await root.Api.getTraffic(); } catch (_) { t = null; }
    const used = t && Number.isFinite(Number(t.usedGB)) ? Number(t.usedGB) : 0;
    const quota = t && Number.isFinite(Number(t.quotaGB)) ? Number(t.quotaGB) : 0;
    const unavailable = !t || !!t.unavailable;
    const same = D.state.traffic.usedGB === used && D.state.traffic.quotaGB === quota &&
      !!D.state.traffic.unavailable === unavailable && D.els.quota && D.els.quota.firstChild;
    D.state.traffic = unavailable ? { usedGB: used, quotaGB: quota, unavailable: true } : { usedGB: used, quotaGB: quota };
    if (root.Charts && D.els.quota && !same) root.Charts.trafficBar(D.els.quota, used, quota, { unavailable });
    if (!D.state.quotaWarned && quota > 0 && used / quota >= 0.9) {
      D.state.quotaWarned = true;
      D.toast('今日下载流量即将用完，请留意', 'err');
    }
    return D.state.traffic;
  };
})(typeof window !== 'undefined' ? window : globalThis);
