// The start-up reveal: the window grows out of the logo to its full size, the native window's
// shape following the clip frame by frame, then hands over to the native side once.
(function () {
  'use strict';

  function nextFrames(n) {
    return new Promise(function (resolve) {
      if (document.hidden) { resolve(); return; }
      var left = n;
      var onVis = function () { if (document.hidden) done(); };
      var done = function () {
        document.removeEventListener('visibilitychange', onVis);
        resolve();
      };
      document.addEventListener('visibilitychange', onVis);
      (function step() {
        requestAnimationFrame(function () {
          if (--left <= 0) done(); else step();
        });
      })();
    });
  }

  // deps: skipStartup (the reload after signing out shows the page at once), mark(label) (a
  // start-up timing line). Returns { revealMain, afterReveal, stopExpansion }.
  function createReveal(deps) {
    var skipStartup = deps.skipStartup;
    var mark = deps.mark;

    function byId(id) { return document.getElementById(id); }

    var revealPromise = null;
    var finishPromise = null;
    var stopFn = function () {};
    var settledPromise = null;
    var markSettled = null;

    // Resolves once the reveal has ended (at once when there is none): pages put work that would
    // hold up the reveal's frames behind it.
    function afterReveal() {
      if (!settledPromise) settledPromise = new Promise(function (resolve) { markSettled = resolve; });
      return settledPromise;
    }
    function revealSettled() {
      afterReveal();
      markSettled();
    }

    function nativeFinish() {
      if (!finishPromise) {
        finishPromise = Promise.resolve().then(function () { return window.bridge.finishStartup(); })
          .catch(function (e) { console.warn('startup_finish:', e && e.message ? e.message : e); });
      }
      return finishPromise;
    }

    function revealMain() {
      if (revealPromise) return revealPromise;
      revealPromise = (async function () {
        var body = document.body;
        if (skipStartup) { body.classList.remove('startup-loading'); revealSettled(); return; }
        await window.bridge.prepareMainWindow();
        var logo = byId('startup-logo');
        var img = logo ? logo.querySelector('img') : null;
        var box = (img || logo || body).getBoundingClientRect();
        var W = window.innerWidth;
        var H = window.innerHeight;
        var origin = { top: box.top, right: W - box.right, bottom: H - box.bottom, left: box.left };
        var startRadius = parseFloat(img ? getComputedStyle(img).getPropertyValue('--logo-radius') : '') || 31.2;
        body.style.setProperty('--startup-origin',
          origin.top + 'px ' + origin.right + 'px ' + origin.bottom + 'px ' + origin.left + 'px');
        body.style.setProperty('--startup-radius', startRadius + 'px');
        var finalRadius = parseFloat(getComputedStyle(body).borderTopLeftRadius) || 0;
        body.style.setProperty('--startup-final-radius', finalRadius + 'px');
        body.classList.add('startup-expanding');
        body.classList.remove('startup-loading');
        // The page's first drawing lands in a frame of its own, under the logo, so that the
        // reveal's frames only move the clip.
        await nextFrames(2);
        await window.bridge.showStartup();
        animate(origin, startRadius, finalRadius);
      })().catch(function (e) {
        // A failed native step must not leave the window clipped to the logo.
        console.warn('reveal:', window.Lib.errorText(e));
        document.body.classList.remove('startup-loading', 'startup-expanding');
        stopFn();
        revealSettled();
        return Promise.resolve().then(function () { return window.bridge.showStartup(); })
          .catch(function () {}).then(nativeFinish);
      });
      return revealPromise;
    }

    function animate(origin, startRadius, finalRadius) {
      var body = document.body;
      var logo = byId('startup-logo');
      var clip = null, rimGeo = null, glow = null, fade = null, rim = null;
      var frame = 0, timer = 0;
      var inFlight = false;
      var lastRegion = Promise.resolve();
      var finished = false, cleaned = false;
      var keep = null;

      function onResize() { cleanup(); }
      function onVisibility() { if (document.hidden) cleanup(); }

      function finish() {
        if (finished) return;
        finished = true;
        [clip, rimGeo].forEach(function (a) {
          try { if (a && a.playState !== 'finished') a.finish(); } catch (e) { /* cancelled */ }
        });
        body.classList.add('startup-settled');
        body.classList.remove('startup-expanding');
        if (fade) { try { fade.cancel(); } catch (e) { /* ignore */ } }
        if (frame) { cancelAnimationFrame(frame); frame = 0; }
        var kept = keep;
        lastRegion.then(function () {
          if (!kept) return null;
          return nextFrames(2).then(function () {
            return window.bridge.setStartupRegion(0, 0, window.innerWidth, window.innerHeight, finalRadius)
              .catch(function (e) { console.warn('startup_region:', e && e.message ? e.message : e); });
          });
        }).then(nativeFinish, nativeFinish);
      }

      function cleanup() {
        if (cleaned) return;
        cleaned = true;
        clearTimeout(timer);
        if (frame) { cancelAnimationFrame(frame); frame = 0; }
        finish();
        [clip, rimGeo, glow].forEach(function (a) {
          try { if (a) a.cancel(); } catch (e) { /* ignore */ }
        });
        if (rim && rim.parentNode) rim.parentNode.removeChild(rim);
        body.classList.remove('startup-settled');
        body.style.removeProperty('--startup-origin');
        body.style.removeProperty('--startup-radius');
        body.style.removeProperty('--startup-final-radius');
        window.removeEventListener('resize', onResize);
        document.removeEventListener('visibilitychange', onVisibility);
        stopFn = function () {};
        // From here the window's edges and corners take presses (the clip is gone).
        mark('reveal settled');
        revealSettled();
      }
      stopFn = cleanup;

      function loop() {
        frame = 0;
        if (finished || cleaned) return;
        frame = requestAnimationFrame(loop);
        if (inFlight || !keep || !clip) return;
        var timing = clip.effect && clip.effect.getComputedTiming ? clip.effect.getComputedTiming() : null;
        var p = timing ? timing.progress : null;
        var t = clip.currentTime;
        if (p == null || !(p > 0) || t == null || t < 16) return;
        var r = 1 - p;
        var W = window.innerWidth;
        var H = window.innerHeight;
        inFlight = true;
        lastRegion = window.bridge.setStartupRegion(
          keep.left * r, keep.top * r,
          W - (keep.left + keep.right) * r, H - (keep.top + keep.bottom) * r,
          startRadius + (finalRadius - startRadius) * p
        ).then(function () { inFlight = false; }, function () { inFlight = false; cleanup(); });
      }

      try {
        mark('reveal started');
        window.addEventListener('resize', onResize);
        document.addEventListener('visibilitychange', onVisibility);
        if (window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches) {
          cleanup();
          return;
        }
        var timing = { duration: 360, easing: 'cubic-bezier(.32,0,.45,1)', fill: 'both' };
        var o = origin;
        var from = 'inset(' + o.top + 'px ' + o.right + 'px ' + o.bottom + 'px ' + o.left + 'px round ' + startRadius + 'px)';
        var to = 'inset(0px round ' + finalRadius + 'px)';
        var startTime = document.timeline.currentTime;
        clip = body.animate([{ clipPath: from }, { clipPath: to }], timing);
        rim = document.createElement('div');
        rim.className = 'startup-edge-light';
        rim.setAttribute('aria-hidden', 'true');
        document.body.appendChild(rim);
        rimGeo = rim.animate([
          { inset: o.top + 'px ' + o.right + 'px ' + o.bottom + 'px ' + o.left + 'px', borderRadius: startRadius + 'px' },
          { inset: '0px', borderRadius: finalRadius + 'px' }
        ], timing);
        var soft = 'inset 0 0 0 1px rgba(248,253,255,.98), inset 0 0 6px 2px rgba(255,255,255,.96), ' +
          'inset 0 0 22px 4px rgba(185,220,255,.85), inset 0 0 40px 8px rgba(123,190,255,.30)';
        var strong = 'inset 0 0 0 2px rgba(255,255,255,1), inset 0 0 10px 4px rgba(255,255,255,.98), ' +
          'inset 0 0 30px 7px rgba(185,220,255,.98), inset 0 0 60px 12px rgba(123,190,255,.48)';
        glow = rim.animate([
          { offset: 0, opacity: 0, boxShadow: soft },
          { offset: 80 / 940, opacity: 0.32 },
          { offset: 280 / 940, opacity: 0.48, boxShadow: soft },
          { offset: 380 / 940, opacity: 1, boxShadow: strong },
          { offset: 600 / 940, opacity: 1, boxShadow: strong },
          { offset: 1, opacity: 0, boxShadow: soft }
        ], { duration: 940, easing: 'linear', fill: 'both' });
        fade = logo ? logo.animate([{ opacity: 1 }, { opacity: 0 }], { duration: 130, fill: 'both' }) : null;
        [clip, rimGeo, glow, fade].forEach(function (a) { if (a && startTime != null) a.startTime = startTime; });
        if (!(window.CFG && window.CFG.bgMode === 'transparent')) {
          keep = { top: o.top, right: o.right, bottom: o.bottom, left: o.left };
          frame = requestAnimationFrame(loop);
        }
        clip.finished.then(finish, finish);
        glow.finished.then(cleanup, cleanup);
        timer = setTimeout(cleanup, 1290);
      } catch (e) {
        cleanup();
      }
    }

    function stopExpansion() { stopFn(); }

    return { revealMain: revealMain, afterReveal: afterReveal, stopExpansion: stopExpansion };
  }

  (window.AppParts = window.AppParts || {}).createReveal = createReveal;
})();
